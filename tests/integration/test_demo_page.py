"""The demo page of the README, in headless Chromium against the real
gateway: it opens a session, lists the user's certificate imported from a
PKCS#12 file, signs its preset text, and shows a PKCS#7 that openssl
accepts over exactly that text."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from browser import BROWSER_DIR, PageServer, require_browser, trust_authority  # noqa: E402
from gateway import PORTS, Gateway, IsolatedEnvironment  # noqa: E402
from pki import Pki, cms_verify  # noqa: E402

DEMO_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "demo")


class DemoPageTest(unittest.TestCase):
    def setUp(self):
        require_browser()
        self.env = IsolatedEnvironment()
        self.pki = Pki(os.path.join(self.env.root, "pki"), self.env.env)
        self.cert = self.pki.import_software("demo", "/O=Kelvane Demo/CN=Demo User", "ec")
        self.gateway = Gateway(self.env).start()
        trust_authority(self.env)
        self.server = PageServer(self.env, DEMO_DIR)

    def tearDown(self):
        self.server.close()
        self.gateway.stop()
        self.env.cleanup()

    def test_demo_lists_and_signs(self):
        url = self.server.url("index.html?gateway=%d" % PORTS[0])
        done = subprocess.run(["node", "run_demo.mjs", url], cwd=BROWSER_DIR, env=self.env.env,
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        shown = json.loads(done.stdout.strip().splitlines()[-1])
        self.assertRegex(shown["session"], r"^session [0-9A-Z]{8}_SID, gateway ")
        serial = self.pki.serial_of(self.cert)
        self.assertEqual(shown["certificates"],
                         ["CN=Demo User, O=Kelvane Demo  (serial %s)" % serial])
        data = shown["data"].encode()
        self.assertEqual(cms_verify(self.pki, shown["result"], data), data)


if __name__ == "__main__":
    unittest.main()
