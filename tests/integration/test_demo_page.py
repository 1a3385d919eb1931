"""The demo page of the README, in headless Chromium against the real
gateway: it opens a session, lists the user's certificate imported from a
PKCS#12 file, signs its preset text, and shows a PKCS#7 that openssl
accepts over exactly that text."""

import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from gateway import PORTS, Gateway, IsolatedEnvironment  # noqa: E402
from pki import Pki, cms_verify  # noqa: E402

BROWSER_DIR = os.path.join(os.path.dirname(__file__), "..", "browser")
DEMO_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "demo")


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class DemoPageTest(unittest.TestCase):
    def setUp(self):
        if not shutil.which("chromium") or not os.path.isdir(
                os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
            self.fail("chromium and playwright-core are needed: run scripts/setup-deps.sh")
        self.env = IsolatedEnvironment()
        self.pki = Pki(os.path.join(self.env.root, "pki"), self.env.env)
        self.cert = self.pki.import_software("demo", "/O=Kelvane Demo/CN=Demo User", "ec")
        self.gateway = Gateway(self.env).start()
        nssdb = os.path.join(self.env.home, ".pki", "nssdb")
        os.makedirs(nssdb, mode=0o700)
        subprocess.run(["certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"], check=True)
        subprocess.run(["certutil", "-A", "-d", "sql:" + nssdb, "-n", "MZTKelvane authority",
                        "-t", "C,,", "-i", self.env.authority_path()], check=True)
        handler = functools.partial(QuietHandler, directory=DEMO_DIR)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.env.allow_origins("http://127.0.0.1:%d" % self.server.server_address[1])
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()
        self.gateway.stop()
        self.env.cleanup()

    def test_demo_lists_and_signs(self):
        url = "http://127.0.0.1:%d/index.html?gateway=%d" % (self.server.server_address[1],
                                                             PORTS[0])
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
