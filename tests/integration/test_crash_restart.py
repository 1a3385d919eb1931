"""A crash of the gateway, as a user would live it: the monitor keeps the
gateway running from a program folder of the test's own, where a stand-in
adapter crashes when a page calls "CrashHere". The crash leaves a 0600
minidump in the dumps folder that lldb opens at the crashing thread, the
monitor starts the gateway again with the crash argument, the new gateway
logs "Detected Kelvane crash", and the page's next request works."""

import glob
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from gateway import (BUILD_DIR, GATEWAY, PORTS, PROGRAM_DIR, IsolatedEnvironment, call,  # noqa: E402
                     port_listens, session_request)
from kelvane_message import message_text, send_by_channel  # noqa: E402

MONITOR = os.path.join(PROGRAM_DIR, "MZTKelvaneMonitor")
STAND_IN = os.path.join(BUILD_DIR, "Monitor", "tests", "kelvane_monitor_stand_in")
CRASHING_ADAPTER = os.path.join(BUILD_DIR, "KelvaneSession", "tests", "fake_version_adapter.so")
LLDB = shutil.which("lldb-14") or shutil.which("lldb")


class CrashRestartTest(unittest.TestCase):
    def setUp(self):
        self.env = IsolatedEnvironment(register=False)
        self.env.enable_logging(5)
        self.env.install_identity()
        self.programs = os.path.join(self.env.root, "programs")
        os.makedirs(os.path.join(self.programs, "MZT"))
        for source, name in ((MONITOR, "MZTKelvaneMonitor"), (GATEWAY, "MZTKelvane"),
                             (STAND_IN, "MZTKelvaneWorker"),
                             (CRASHING_ADAPTER, "MZT/MZTQoCAPIATLNQDAdapter.so")):
            shutil.copy(source, os.path.join(self.programs, name))
        # Support turns dumps on by making the folder.
        self.dumps = os.path.join(self.env.data_folder, "dumps")
        os.makedirs(self.dumps, mode=0o700)
        self.monitor = subprocess.Popen([os.path.join(self.programs, "MZTKelvaneMonitor")],
                                        env=self.env.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def tearDown(self):
        send_by_channel(self.env, "MZTKelvaneMonitor.exe",
                        message_text(self.env, "MZTKelvaneMonitor.exe",
                                     "KelvaneInstruction_Suicide"))
        try:
            self.monitor.wait(20)
        except subprocess.TimeoutExpired:
            self.monitor.kill()
            self.monitor.wait()
        self.env.cleanup()

    def wait_for(self, predicate, what, seconds=30):
        deadline = time.time() + seconds
        while not predicate():
            self.assertLess(time.time(), deadline, "timed out waiting for " + what)
            time.sleep(0.05)

    def connection(self):
        from gateway import Gateway
        return Gateway(self.env, install_identity=False).connection(timeout=30)

    def test_a_crash_leaves_a_dump_and_the_gateway_comes_back(self):
        self.wait_for(lambda: port_listens(PORTS[0]), "the gateway")
        reply = call(self.connection(), session_request("KelvaneEcho"))
        self.assertEqual(reply.get("result"), "0", reply)
        session = reply["SessionID"]
        try:
            call(self.connection(), session_request("CrashHere", session))
        except Exception:
            pass  # the gateway died under the request

        self.wait_for(lambda: glob.glob(os.path.join(self.dumps, "MZTKelvane*.dmp")), "a dump")
        dump = glob.glob(os.path.join(self.dumps, "MZTKelvane*.dmp"))[0]
        self.assertRegex(os.path.basename(dump), r"^MZTKelvane\d{10}(_\d)?\.dmp$")
        self.assertEqual(os.stat(dump).st_mode & 0o777, 0o600)

        self.wait_for(lambda: "Detected Kelvane crash" in self.env.log_text(), "the restart")
        self.wait_for(lambda: port_listens(PORTS[0]), "the gateway again")
        reply = call(self.connection(), session_request("KelvaneEcho"))
        self.assertEqual(reply.get("result"), "0", reply)
        reply = call(self.connection(), session_request("Count", reply["SessionID"]))
        self.assertEqual(reply.get("result"), "1", reply)

        if LLDB:
            # The adapter's copy went with the restart: lldb is given the
            # library it was copied from, which it matches by build id.
            done = subprocess.run(
                [LLDB, "--batch", "-o",
                 "target create %s --core %s" % (os.path.join(self.programs, "MZTKelvane"), dump),
                 "-o", "target modules add %s" % CRASHING_ADAPTER, "-o", "bt"],
                capture_output=True, text=True, timeout=120)
            self.assertIn("stop reason = signal SIGSEGV", done.stdout)
            self.assertIn("crashInAdapter", done.stdout)


if __name__ == "__main__":
    unittest.main()
