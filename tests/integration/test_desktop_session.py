"""The gateway follows the desktop session through logind: python3-dbusmock's
logind template on a private system bus stands in for logind. Locking the
session ends the gateway through its final release (it keeps no sleep
flag); unlocking changes nothing; without a system bus it runs on and says
so in its log."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from gateway import Gateway, IsolatedEnvironment, call, session_request  # noqa: E402

SYSTEM_PYTHON = "/usr/bin/python3"
DBUS_DAEMON = "/usr/bin/dbus-daemon"
SESSION = "c7"
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""
# Calls on the mock through the system interpreter, which has dbus-python.
MOCK_CALL = """
import dbus, sys
bus = dbus.bus.BusConnection(sys.argv[1])
path, method = sys.argv[2], sys.argv[3]
mock = dbus.Interface(bus.get_object("org.freedesktop.login1", path), "org.freedesktop.DBus.Mock")
if method == "AddSession":
    mock.AddSession(sys.argv[4], "seat0", dbus.UInt32(int(sys.argv[5])), "tester", True)
else:
    mock.EmitSignal("", method, "", [])
"""


def have_logind_mock():
    if not os.path.exists(DBUS_DAEMON) or not os.path.exists(SYSTEM_PYTHON):
        return False
    return subprocess.run([SYSTEM_PYTHON, "-c", "import dbusmock"],
                          capture_output=True).returncode == 0


@unittest.skipUnless(have_logind_mock(), "dbus-daemon or python3-dbusmock is missing")
class DesktopSessionTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kelvane-bus-")
        config = os.path.join(self.folder, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG % self.folder)
        self.daemon = subprocess.Popen([DBUS_DAEMON, "--config-file=" + config, "--nofork",
                                        "--print-address=1"], stdout=subprocess.PIPE, text=True)
        self.address = self.daemon.stdout.readline().strip()
        environment = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.mock = subprocess.Popen([SYSTEM_PYTHON, "-m", "dbusmock", "--template", "logind"],
                                     env=environment, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while not self.mock_call("/org/freedesktop/login1", "AddSession", SESSION,
                                 str(os.getuid())):
            self.assertLess(time.time(), deadline, "the logind stand-in did not appear")
            time.sleep(0.1)
        self.env = IsolatedEnvironment()
        self.env.enable_logging(5)
        self.env.env.update(DBUS_SYSTEM_BUS_ADDRESS=self.address, XDG_SESSION_ID=SESSION)
        self.gateway = Gateway(self.env).start()
        self.wait_for_log("Following the desktop session")

    def tearDown(self):
        self.gateway.stop()
        self.env.cleanup()
        for process in (self.mock, self.daemon):
            process.terminate()
            process.wait(10)
        self.daemon.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def mock_call(self, path, method, *args):
        done = subprocess.run([SYSTEM_PYTHON, "-c", MOCK_CALL, self.address, path, method, *args],
                              capture_output=True, timeout=30)
        return done.returncode == 0

    def session_signal(self, name):
        self.assertTrue(self.mock_call("/org/freedesktop/login1/session/" + SESSION, name))

    def wait_for_log(self, text, seconds=10):
        deadline = time.time() + seconds
        while text not in self.env.log_text():
            self.assertLess(time.time(), deadline, "never logged: " + text)
            time.sleep(0.05)

    def test_unlock_keeps_and_lock_ends_the_gateway(self):
        connection = self.gateway.connection(timeout=30)
        reply = call(connection, session_request("KelvaneEcho"), "https://trade.example")
        self.assertEqual(reply.get("result"), "0", reply)

        self.session_signal("Unlock")
        time.sleep(0.5)
        self.assertIsNone(self.gateway.process.poll())

        self.session_signal("Lock")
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
