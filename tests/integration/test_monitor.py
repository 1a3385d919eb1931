"""The monitor's keeper with stand-ins for the gateway and the worker (copies
of one small program that record how they were started), the real monitor
started from a program folder of its own:

- a gateway that keeps ending is started exactly 8 times (arguments 0 to
  7), then the keeper gives up and the monitor runs on;
- a restart ends the gateway and starts a fresh series (argument 0 again);
- a stop ends the running gateway and nothing starts it again until a start;
- the watchdog is started once; a second monitor ends without a second keeper;
- a settings file holding only "silentmode=true" keeps it and gains the
  other two keys;
- a locked desktop (logind stand-in) puts the keeper to sleep once the
  gateway ends, and unlocking starts it again with argument 0.
"""

import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from gateway import (BUILD_DIR, PROGRAM_DIR, IsolatedEnvironment,  # noqa: E402
                     end_processes_running)
from kelvane_message import message_text, send_by_channel  # noqa: E402
from logind_mock import PrivateLogind, have_logind_mock  # noqa: E402

MONITOR = os.path.join(PROGRAM_DIR, "MZTKelvaneMonitor")
STAND_IN = os.path.join(BUILD_DIR, "Monitor", "tests", "kelvane_monitor_stand_in")
WINDOW_CHANNEL = "MZTKelvaneMonitor.exe"


class MonitorTest(unittest.TestCase):
    def setUp(self):
        self.env = IsolatedEnvironment(register=False)
        self.env.enable_logging(5)
        programs = os.path.join(self.env.root, "programs")
        os.makedirs(programs)
        self.monitor = os.path.join(programs, "MZTKelvaneMonitor")
        shutil.copy(MONITOR, self.monitor)
        for name in ("MZTKelvane", "MZTKelvaneWorker"):
            shutil.copy(STAND_IN, os.path.join(programs, name))
        self.record = os.path.join(self.env.root, "started")
        self.stay = os.path.join(self.env.root, "stay")
        self.env.env.update(KELVANE_STAND_IN_RECORD=self.record, KELVANE_STAND_IN_STAY=self.stay)
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        # A stand-in gateway left running goes too.
        self.end_stand_in_gateway()
        self.env.cleanup()

    def end_stand_in_gateway(self):
        end_processes_running(os.path.join(self.env.root, "programs", "MZTKelvane"))

    def start_monitor(self):
        process = subprocess.Popen([self.monitor], env=self.env.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def started(self, name="MZTKelvane"):
        try:
            with open(self.record) as f:
                return [line.split(" ", 1)[1].strip() if " " in line else ""
                        for line in f.read().splitlines() if line.split(" ")[0] == name]
        except FileNotFoundError:
            return []

    def wait_for(self, predicate, seconds=20, what="the condition"):
        deadline = time.time() + seconds
        while not predicate():
            self.assertLess(time.time(), deadline, "timed out waiting for " + what)
            time.sleep(0.05)

    def instruct(self, instruction):
        self.assertTrue(send_by_channel(self.env, WINDOW_CHANNEL,
                                        message_text(self.env, WINDOW_CHANNEL, instruction)))

    def test_keeper_gives_up_after_eight_starts(self):
        monitor = self.start_monitor()
        series = [str(n) for n in range(8)]
        self.wait_for(lambda: self.started() == series, what="eight starts")
        self.wait_for(lambda: "Restart main program too many times" in self.env.log_text(),
                      what="the keeper's last line")
        time.sleep(1)
        self.assertEqual(self.started(), series, "the keeper started a ninth time")
        self.assertIsNone(monitor.poll(), "the monitor ended with its keeper")
        self.assertEqual(self.started("MZTKelvaneWorker"), ["-watchdog"])

        # A second monitor of the same user ends at once and starts nothing.
        second = self.start_monitor()
        self.assertEqual(second.wait(10), 0)
        self.assertEqual(self.started(), series)

        # The monitor still obeys: a stop message ends it.
        self.instruct("KelvaneInstruction_Suicide")
        self.assertEqual(monitor.wait(20), 0)

    def test_stop_holds_the_gateway_until_start(self):
        open(self.stay, "w").close()
        monitor = self.start_monitor()
        self.wait_for(lambda: self.started() == ["0"], what="the first start")
        self.instruct("KelvaneInstruction_Stop")
        self.wait_for(lambda: "Kelvane main program ended" in self.env.log_text(),
                      what="the gateway's end")
        time.sleep(1.5)
        self.assertEqual(self.started(), ["0"], "a stopped keeper started the gateway")
        self.instruct("KelvaneInstruction_Start")
        self.wait_for(lambda: self.started() == ["0", "0"], what="the start after the stop")

        # A restart ends the running gateway and starts a fresh series: the
        # new start is attempt 0 again.
        self.instruct("KelvaneInstruction_Restart")
        self.wait_for(lambda: self.started() == ["0", "0", "0"], what="the restart")
        self.instruct("KelvaneInstruction_Suicide")
        self.assertEqual(monitor.wait(20), 0)

    def test_settings_file_keeps_what_the_user_set(self):
        data = self.env.data_folder
        os.makedirs(data, mode=0o700, exist_ok=True)
        settings = os.path.join(data, "MZTKelvaneConfig")
        with open(settings, "w") as f:
            f.write("silentmode=true\n")
        monitor = self.start_monitor()
        self.wait_for(lambda: self.started(), what="the first start")
        with open(settings) as f:
            self.assertEqual(f.read(),
                             "isScreenShot=false\nsilentmode=true\nautocheckupdate=true\n")
        self.assertEqual(os.stat(settings).st_mode & 0o777, 0o600)
        monitor.terminate()
        self.assertEqual(monitor.wait(20), 0)

    @unittest.skipUnless(have_logind_mock(), "dbus-daemon or python3-dbusmock is missing")
    def test_a_locked_desktop_puts_the_keeper_to_sleep(self):
        logind = PrivateLogind()
        try:
            self.env.env.update(logind.environment)
            open(self.stay, "w").close()
            monitor = self.start_monitor()
            self.wait_for(lambda: self.started() == ["0"], what="the first start")
            self.wait_for(lambda: "Following the desktop session" in self.env.log_text(),
                          what="the session watch")
            logind.signal("Lock")
            # The real gateway ends itself on the same event; the stand-in is
            # ended here.
            self.wait_for(lambda: "Receive windows lock signal" in self.env.log_text(),
                          what="the lock")
            self.end_stand_in_gateway()
            self.wait_for(lambda: "into sleep mode" in self.env.log_text(), what="the sleep")
            time.sleep(1.5)
            self.assertEqual(self.started(), ["0"], "the keeper started while locked")
            logind.signal("Unlock")
            self.wait_for(lambda: self.started() == ["0", "0"], what="the start after unlock")
            self.instruct("KelvaneInstruction_Suicide")
            self.assertEqual(monitor.wait(20), 0)
        finally:
            logind.stop()


if __name__ == "__main__":
    unittest.main()
