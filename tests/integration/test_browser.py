"""A page in headless Chromium calls the real gateway."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from browser import BROWSER_DIR, PageServer, require_browser, trust_authority  # noqa: E402
from gateway import (ADAPTER_VERSION, PORTS, SERVER_VERSION, Gateway,  # noqa: E402
                     IsolatedEnvironment, session_request)


class BrowserTest(unittest.TestCase):
    def setUp(self):
        require_browser()
        self.env = IsolatedEnvironment()
        self.gateway = Gateway(self.env).start()
        trust_authority(self.env)
        self.server = PageServer(self.env)

    def tearDown(self):
        self.server.close()
        self.gateway.stop()
        self.env.cleanup()

    def run_page(self, request):
        result = subprocess.run(["node", "run_page.mjs", self.server.url(), str(PORTS[0]), json.dumps(request)],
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
