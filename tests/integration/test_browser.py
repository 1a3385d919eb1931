"""A page in headless Chromium calls the real gateway."""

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
from gateway import (ADAPTER_VERSION, PORTS, SERVER_VERSION, Gateway,  # noqa: E402
                     IsolatedEnvironment, session_request)

BROWSER_DIR = os.path.join(os.path.dirname(__file__), "..", "browser")


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class BrowserTest(unittest.TestCase):
    def setUp(self):
        if not shutil.which("chromium") or not os.path.isdir(
                os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
            self.fail("chromium and playwright-core are needed: run scripts/setup-deps.sh")
        self.env = IsolatedEnvironment()
        self.gateway = Gateway(self.env).start()
        self.trust_authority()
        handler = functools.partial(QuietHandler, directory=os.path.join(BROWSER_DIR, "page"))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.env.allow_origins("http://127.0.0.1:%d" % self.server.server_address[1])
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()
        self.gateway.stop()
        self.env.cleanup()

    def trust_authority(self):
        nssdb = os.path.join(self.env.home, ".pki", "nssdb")
        os.makedirs(nssdb, mode=0o700)
        subprocess.run(["certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"], check=True)
        subprocess.run(["certutil", "-A", "-d", "sql:" + nssdb, "-n", "MZTKelvane authority",
                        "-t", "C,,", "-i", self.env.authority_path()], check=True)

    def run_page(self, request):
        url = "http://127.0.0.1:%d/index.html" % self.server.server_address[1]
        result = subprocess.run(["node", "run_page.mjs", url, str(PORTS[0]), json.dumps(request)],
                                cwd=BROWSER_DIR, env=self.env.env, capture_output=True,
                                text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout.strip().splitlines()[-1])

    def test_page_fetch_reaches_gateway(self):
        # Through every check of the front end to the session layer, which
        # refuses a request that names no adapter location.
        reply = self.run_page({"Function": "KelvaneEcho", "PathID": "1"})
        self.assertEqual(reply, {"result": "61009"})

    def test_page_session_from_echo_to_force_release(self):
        replies = self.run_page([
            session_request("KelvaneEcho", KelvaneMode="true"),
            {"FunctionName": "RQ_GETVersion", "flag": "0"},
            {"FunctionName": "SetCodePage", "codepage": "950"},
            {"FunctionName": "GetErrorCode"},
            {"FunctionName": "PutHashAlgorithm", "pVal": "SHA256"},
            {"FunctionName": "GetHashAlgorithm"},
            {"FunctionName": "KelvaneClose"},
            {"FunctionName": "GetHashAlgorithm"},
            {"FunctionName": "KelvaneForceRelease"},
            {"FunctionName": "RQ_GETVersion", "flag": "0"},
        ])
        echo, version = replies[:2]
        # Settings and properties round-trip through the page.
        self.assertEqual(replies[2:6], [{"result": "0"}, {"result": "0"}, {"result": "0"},
                                        {"result": "SHA256"}])
        # Browser mode: closing keeps the session and its component state.
        self.assertEqual(replies[6:8], [{}, {"result": "SHA256"}])
        release, after = replies[8:]
        self.assertRegex(echo.pop("SessionID"), r"^[0-9A-Z]{8}_SID$")
        self.assertEqual(echo, {"ServerVersion": SERVER_VERSION, "LibVersion": ADAPTER_VERSION,
                                "result": "0"})
        self.assertEqual(version, {"result": "2.0.23.1107"})
        self.assertEqual(release, {})
        # The session is gone: the id alone, without adapter keys, opens none.
        self.assertEqual(after, {"result": "61009"})
        temp = os.path.join(self.env.data_folder, "Tempfile")
        self.assertEqual([name for folder in os.listdir(temp)
                          for name in os.listdir(os.path.join(temp, folder))], [])


if __name__ == "__main__":
    unittest.main()
