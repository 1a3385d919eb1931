"""A page in headless Chromium calls the real gateway."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from browser import (BROWSER_DIR, HOSTILE_PAGE_DIR, PageServer, require_browser,  # noqa: E402
                     trust_authority)
from gateway import (ADAPTER_VERSION, PORTS, SERVER_VERSION, Gateway,  # noqa: E402
                     IsolatedEnvironment, session_request)


class BrowserTest(unittest.TestCase):
    def setUp(self):
        require_browser()
        self.env = IsolatedEnvironment()
        self.env.enable_logging()
        # No dialog can be shown: a consent question fails and is remembered.
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.env.pop(name, None)
        self.gateway = Gateway(self.env).start()
        trust_authority(self.env)
        self.server = PageServer(self.env)

    def tearDown(self):
        self.server.close()
        self.gateway.stop()
        self.env.cleanup()

    def run_page(self, request, url=None):
        result = subprocess.run(["node", "run_page.mjs", url or self.server.url(), str(PORTS[0]),
                                 json.dumps(request)],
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

    def test_page_of_another_origin_cannot_pass_as_an_allowed_one(self):
        # The hostile page is served from localhost, a site of its own that no
        # list allows; the page the gateway allows is on 127.0.0.1.
        hostile = PageServer(self.env, HOSTILE_PAGE_DIR, host="localhost", allow=False)
        try:
            reply = self.run_page(session_request("RQCAPIAuth", data="buy 1000", Flags="0",
                                                  spoofedOrigin=self.server.origin),
                                  url=hostile.url())
        finally:
            hostile.close()
        self.assertEqual(reply, {"sent": 6})
        log = self.env.log_text()
        # No session was opened, so no component ran and nothing was signed.
        self.assertNotIn("Session index: ", log)
        temp = os.path.join(self.env.data_folder, "Tempfile")
        self.assertEqual([name for folder in os.listdir(temp)
                          for name in os.listdir(os.path.join(temp, folder))], [])
        # Every request was taken for what it was: the hostile page's own
        # origin, asked about once at most (no dialog can be shown here) and
        # refused from then on.
        self.assertNotIn("Origin: " + self.server.origin, log)
        self.assertNotIn("on the machine's allow-list", log)
        self.assertLessEqual(log.count("Origin consent: asking the user about"), 1)
        self.assertGreaterEqual(log.count("Origin: " + hostile.origin), 6)


if __name__ == "__main__":
    unittest.main()
