"""The gateway follows the desktop session through logind: python3-dbusmock's
logind template on a private system bus stands in for logind. Locking the
session ends the gateway through its final release (it keeps no sleep
flag); unlocking changes nothing; without a system bus it runs on and says
so in its log."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from gateway import Gateway, IsolatedEnvironment, call, session_request  # noqa: E402
from logind_mock import PrivateLogind, have_logind_mock  # noqa: E402


@unittest.skipUnless(have_logind_mock(), "dbus-daemon or python3-dbusmock is missing")
class DesktopSessionTest(unittest.TestCase):
    def setUp(self):
        # Cleanups, not tearDown: a failed start must not leave the bus
        # daemon holding the test's output open.
        self.logind = PrivateLogind()
        self.addCleanup(self.logind.stop)
        self.env = IsolatedEnvironment()
        self.addCleanup(self.env.cleanup)
        self.env.enable_logging(5)
        self.env.env.update(self.logind.environment)
        self.gateway = Gateway(self.env)
        self.addCleanup(self.gateway.stop)
        self.gateway.start()
        self.wait_for_log("Following the desktop session")

    def wait_for_log(self, text, seconds=10):
        deadline = time.time() + seconds
        while text not in self.env.log_text():
            self.assertLess(time.time(), deadline, "never logged: " + text)
            time.sleep(0.05)

    def test_unlock_keeps_and_lock_ends_the_gateway(self):
        connection = self.gateway.connection(timeout=30)
        reply = call(connection, session_request("KelvaneEcho"), "https://trade.example")
        self.assertEqual(reply.get("result"), "0", reply)

        self.logind.signal("Unlock")
        time.sleep(0.5)
        self.assertIsNone(self.gateway.process.poll())

        self.logind.signal("Lock")
        self.assertEqual(self.gateway.process.wait(20), 0)
        log = self.env.log_text()
        self.assertIn("Receive windows lock signal", log)
        self.assertIn("Start release all adapters", log)
        self.assertEqual(log.count("Release session index: "), 1)


class WithoutSystemBusTest(unittest.TestCase):
    def test_the_gateway_runs_on(self):
        env = IsolatedEnvironment()
        try:
            env.enable_logging(5)
            env.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(env.root, "no-bus")
            with Gateway(env) as gateway:
                connection = gateway.connection(timeout=30)
                reply = call(connection, session_request("KelvaneEcho"), "https://trade.example")
                self.assertEqual(reply.get("result"), "0", reply)
                self.assertIn("cannot follow the desktop session", env.log_text())
        finally:
            env.cleanup()


if __name__ == "__main__":
    unittest.main()
