"""python3-dbusmock's logind template on a private system bus, standing in
for logind in the tests of the programs that follow the desktop session."""

import os
import shutil
import subprocess
import tempfile
import time

SYSTEM_PYTHON = "/usr/bin/python3"
DBUS_DAEMON = "/usr/bin/dbus-daemon"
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


class PrivateLogind:
    """A private system bus with the logind stand-in and one session of this
    user; `environment` holds what a program needs to find them."""

    def __init__(self, session="c7"):
        self.session = session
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
        while not self._call("/org/freedesktop/login1", "AddSession", session,
                             str(os.getuid())):
            if time.time() > deadline:
                self.stop()
                raise RuntimeError("the logind stand-in did not appear")
            time.sleep(0.1)
        self.environment = {"DBUS_SYSTEM_BUS_ADDRESS": self.address, "XDG_SESSION_ID": session}

    def _call(self, path, method, *args):
        done = subprocess.run([SYSTEM_PYTHON, "-c", MOCK_CALL, self.address, path, method, *args],
                              capture_output=True, timeout=30)
        return done.returncode == 0

    def signal(self, name):
        """Emits Lock or Unlock on the session, as logind does."""
        if not self._call("/org/freedesktop/login1/session/" + self.session, name):
            raise RuntimeError("the logind stand-in did not emit " + name)

    def stop(self):
        for process in (self.mock, self.daemon):
            process.terminate()
            process.wait(10)
        self.daemon.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)
