"""The worker's -importRootCACert makes the browsers of the user's HOME trust
the gateway with no other step: Chromium through ~/.pki/nssdb, Firefox
through each profile's database. The gateway's own start would add the same
trust, so it is started only after the worker and must find nothing to do;
browsers of a HOME and a profile without the import are refused, which shows
that the checks see a missing trust."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from browser import BROWSER_DIR, PageServer, require_browser  # noqa: E402
from firefox import FIREFOX, Firefox  # noqa: E402
from gateway import PORTS, PROGRAM_DIR, Gateway, IsolatedEnvironment  # noqa: E402

WORKER = os.path.join(PROGRAM_DIR, "MZTKelvaneWorker")
CERTUTIL = "/usr/bin/certutil"
NICKNAME = "MZTKelvane authority"
# Any reply shows that the page reached the gateway: this one names no
# adapter location.
REQUEST = {"Function": "KelvaneEcho", "PathID": "1"}
REPLY = {"result": "61009"}
CALL_FROM_PAGE = """
const [port, request, done] = arguments;
window.callGateway(port, request).then(reply => done(JSON.stringify(reply)),
                                       error => done("refused: " + error));
"""


def entries_of_our_name(nssdb):
    listed = subprocess.run([CERTUTIL, "-L", "-d", "sql:" + nssdb], capture_output=True,
                            text=True, check=True)
    return [line for line in listed.stdout.splitlines() if line.startswith(NICKNAME)]


def make_database(folder):
    os.makedirs(folder, mode=0o700)
    subprocess.run([CERTUTIL, "-N", "-d", "sql:" + folder, "--empty-password"], check=True,
                   capture_output=True)


@unittest.skipUnless(FIREFOX and os.path.exists(CERTUTIL), "firefox-esr or certutil is missing")
class RootTrustTest(unittest.TestCase):
    def setUp(self):
        require_browser()
        self.env = IsolatedEnvironment(register=False)
        self.addCleanup(self.env.cleanup)
        self.env.install_identity()
        firefox = os.path.join(self.env.home, ".mozilla", "firefox")
        self.profile = os.path.join(firefox, "k3lv.default-release")
        make_database(self.profile)
        with open(os.path.join(firefox, "profiles.ini"), "w") as f:
            f.write("[Profile0]\nName=default-release\nIsRelative=1\n"
                    "Path=k3lv.default-release\nDefault=1\n")
        self.chromium_db = os.path.join(self.env.home, ".pki", "nssdb")

    def import_root(self):
        done = subprocess.run([WORKER, "-importRootCACert"], env=self.env.env,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def chromium_call(self, page, home):
        done = subprocess.run(["node", "run_page.mjs", page, str(PORTS[0]), json.dumps(REQUEST)],
                              cwd=BROWSER_DIR, env=dict(self.env.env, HOME=home),
                              capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            return "refused: " + done.stderr
        return json.loads(done.stdout.strip().splitlines()[-1])

    def firefox_call(self, page, profile):
        firefox = Firefox(profile, self.env.env)
        try:
            error = firefox.visit(page)
            self.assertIsNone(error)
            error, reply = firefox.run_async(CALL_FROM_PAGE, PORTS[0], REQUEST)
            self.assertIsNone(error)
            return json.loads(reply) if not reply.startswith("refused") else reply
        finally:
            firefox.close()

    def test_both_browsers_trust_the_gateway_after_the_import_and_a_second_run_adds_nothing(self):
        self.import_root()
        self.assertEqual(len(entries_of_our_name(self.chromium_db)), 1)
        self.assertEqual(len(entries_of_our_name(self.profile)), 1)
        self.import_root()
        self.assertEqual(len(entries_of_our_name(self.chromium_db)), 1)
        self.assertEqual(len(entries_of_our_name(self.profile)), 1)

        gateway = Gateway(self.env, install_identity=False).start()
        self.addCleanup(gateway.stop)
        server = PageServer(self.env)
        self.addCleanup(server.close)

        self.assertEqual(self.chromium_call(server.url(), self.env.home), REPLY)
        self.assertEqual(self.firefox_call(server.url(), self.profile), REPLY)

        # Made after the gateway's start, which would have trusted them.
        bare_home = os.path.join(self.env.root, "bare-home")
        make_database(os.path.join(bare_home, ".pki", "nssdb"))
        self.assertIn("refused", self.chromium_call(server.url(), bare_home))
        bare_profile = os.path.join(self.env.root, "bare-profile")
        make_database(bare_profile)
        self.assertIn("refused", self.firefox_call(server.url(), bare_profile))

        self.assertNotIn("trust the authority", gateway.stop().decode())


if __name__ == "__main__":
    unittest.main()
