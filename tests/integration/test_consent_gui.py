"""A page of an origin the gateway does not know, against the real gateway
and the real dialog program on a virtual X display (Xvfb with openbox): its
first request shows the consent dialog, the user allows it once, and the
session opens. While the dialog waits, allowed pages are answered and the
site asks no second time; once denied, no variant of the site asks again.

Environment: KELVANE_BUILD_DIR (the build tree), KELVANE_CONSENT_SHOTS
(folder for the screenshot; the test's own folder when unset).
"""

import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from display import VirtualDisplay, headless_gtk_environment  # noqa: E402
from gateway import Gateway, IsolatedEnvironment, call, session_request  # noqa: E402

UNKNOWN_ORIGIN = "https://unknown.example"
CONSENT_TITLE = "Website Access Request"
SHOTS = os.environ.get("KELVANE_CONSENT_SHOTS", "")


class ConsentGuiTest(unittest.TestCase):
    def setUp(self):
        for tool in ("Xvfb", "openbox", "xdotool", "xprop", "import"):
            if not shutil.which(tool):
                self.fail("%s is needed: run scripts/setup-deps.sh" % tool)
        self.env = IsolatedEnvironment()
        self.env.enable_logging()
        headless_gtk_environment(self.env.env, self.env.root)
        self.display = VirtualDisplay(self.env.env)
        self.gateway = Gateway(self.env).start()
        self.shots = SHOTS or os.path.join(self.env.root, "shots")
        os.makedirs(self.shots, exist_ok=True)

    def tearDown(self):
        self.gateway.stop()
        self.display.close()
        self.env.cleanup()

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env.env, capture_output=True,
                              text=True, timeout=20)

    def consent_window(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % CONSENT_TITLE)
            if found.stdout.split():
                window = found.stdout.split()[-1]
                self.xdotool("windowactivate", "--sync", window)
                time.sleep(0.5)
                return window
            time.sleep(0.1)
        self.fail("the consent dialog did not appear")

    def consent_windows(self):
        found = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % CONSENT_TITLE)
        return found.stdout.split()

    def click_allow_once(self, window):
        """Clicks "Allow Once": the middle one of the three buttons of equal
        width in the row just above the countdown line at the bottom of the
        window. A click that misses leaves the page without a session (or
        stores an approval), which the test sees."""
        self.click_button(window, 1)

    def click_deny(self, window):
        """Clicks "Deny", the right one of the three buttons."""
        self.click_button(window, 2)

    def click_button(self, window, index):
        geometry = dict(line.split("=", 1) for line in
                        self.xdotool("getwindowgeometry", "--shell", window).stdout.split())
        # Relative to the window itself: its reported place on the screen
        # depends on the window manager's frame.
        x = int(geometry["WIDTH"]) * (2 * index + 1) // 6
        y = int(geometry["HEIGHT"]) - 50
        self.xdotool("mousemove", "--window", window, str(x), str(y))
        time.sleep(0.2)
        self.xdotool("click", "1")

    def test_unknown_origin_is_asked_and_allowed_once(self):
        replies = []

        def page():
            connection = self.gateway.connection(timeout=120)
            try:
                replies.append(call(connection, session_request("KelvaneEcho"), UNKNOWN_ORIGIN))
            finally:
                connection.close()

        thread = threading.Thread(target=page)
        thread.start()
        window = self.consent_window()
        shot = os.path.join(self.shots, "origin_consent.png")
        subprocess.run(["import", "-window", "root", shot], env=self.env.env, check=True,
                       capture_output=True, timeout=30)
        self.click_allow_once(window)
        thread.join(60)
        self.assertFalse(thread.is_alive(), "the page got no answer")

        self.assertEqual(len(replies), 1)
        reply = replies[0]
        self.assertEqual(reply["result"], "0", reply)
        self.assertIn("SessionID", reply)
        # Once is not for good: nothing was stored for the user.
        with open(os.path.join(self.env.env["XDG_CONFIG_HOME"], "MZTKelvane", "registry"),
                  errors="replace") as registry:
            self.assertNotIn("ApprovedOrigins", registry.read())
        self.assertIn("Origin consent: allowed once: " + UNKNOWN_ORIGIN, self.env.log_text())
        self.assertTrue(os.path.getsize(shot) > 0)

    def test_allowed_pages_are_answered_while_a_site_is_asked_once(self):
        replies = {}

        def page(name, origin):
            connection = self.gateway.connection(timeout=120)
            try:
                replies[name] = call(connection, session_request("KelvaneEcho"), origin)
            finally:
                connection.close()

        asking = threading.Thread(target=page, args=("first", "https://shop.pushy.example"))
        asking.start()
        window = self.consent_window()
        # The same site asks again from another page while the dialog is open:
        # it waits for the open dialog instead of opening a second one.
        waiting = threading.Thread(target=page, args=("second", "https://www.pushy.example:8443"))
        waiting.start()

        # A page the gateway knows is answered meanwhile, session and all.
        started = time.time()
        connection = self.gateway.connection(timeout=30)
        try:
            opened = call(connection, session_request("KelvaneEcho"))
            self.assertEqual(opened["result"], "0", opened)
            version = call(connection, {"FunctionName": "RQ_GETVersion", "flag": "0",
                                        "SessionId": opened["SessionID"]})
        finally:
            connection.close()
        self.assertEqual(version, {"result": "2.0.23.1107"})
        self.assertLess(time.time() - started, 10)
        time.sleep(1)
        self.assertEqual(len(self.consent_windows()), 1)
        subprocess.run(["import", "-window", "root",
                        os.path.join(self.shots, "origin_consent_while_pages_answered.png")],
                       env=self.env.env, check=True, capture_output=True, timeout=30)

        self.click_deny(window)
        asking.join(60)
        waiting.join(60)
        self.assertEqual(replies, {"first": {"result": "61020"}, "second": {"result": "61020"}})

        # Every variant of the denied site is refused without a question.
        for variant in ("https://pushy.example", "http://shop.pushy.example:8080",
                        "https://a.b.pushy.example"):
            with self.subTest(variant=variant):
                page(variant, variant)
                self.assertEqual(replies[variant], {"result": "61020"})
        self.assertEqual(self.consent_windows(), [])
        log = self.env.log_text()
        self.assertEqual(log.count("Origin consent: asking the user about"), 1, log)
        self.assertIn("Origin consent: denied: https://shop.pushy.example", log)


if __name__ == "__main__":
    unittest.main()
