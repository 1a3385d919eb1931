"""The gateway's final release, as a signal, the monitor's or worker's stop
message (by the channel socket or the lock path) or the desktop session
brings it: every session released once, oldest first, under the request
lock; a call that waits on a dialog ends cleanly; no adapter copy and no
channel socket is left; the exit status is 0. Forged, stale and future stop
messages change nothing."""

import glob
import os
import re
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from gateway import Gateway, IsolatedEnvironment, call, session_request  # noqa: E402
from kelvane_message import (GATEWAY_CHANNEL, SUICIDE, message_text, send_by_channel,  # noqa: E402
                             signal_by_lock)
from page_session import RESPONDER  # noqa: E402

ORIGIN = "https://trade.example"


class FinalReleaseTest(unittest.TestCase):
    def setUp(self):
        self.env = IsolatedEnvironment()
        self.env.enable_logging(5)
        self.scenario = os.path.join(self.env.root, "scenario")
        os.makedirs(self.scenario)
        self.env.env["MZTKELVANE_SCRIPTED_DIALOG"] = self.scenario
        self.env.set_registry("user", "Software\\MZTKelvane\\Component", "DialogProgram",
                              RESPONDER)
        self.gateway = Gateway(self.env).start()

    def tearDown(self):
        self.gateway.stop()
        self.env.cleanup()

    def open_session(self):
        connection = self.gateway.connection(timeout=60)
        reply = call(connection, session_request("KelvaneEcho"), ORIGIN)
        self.assertEqual(reply.get("result"), "0", reply)
        return connection, reply["SessionID"]

    def slot_of(self, session_text):
        """The slot of the last session the log saw created."""
        found = re.findall(r"Session index: (\d+)", session_text)
        return int(found[-1]) if found else None

    def copies(self):
        data = self.env.data_folder
        return (glob.glob(os.path.join(data, "*.so")) +
                glob.glob(os.path.join(data, "Tempfile", "*", "*.so")))

    def stop_and_wait(self, how="signal"):
        if how == "signal":
            self.gateway.process.send_signal(signal.SIGTERM)
        elif how == "channel":
            self.assertTrue(send_by_channel(self.env, GATEWAY_CHANNEL,
                                            message_text(self.env, GATEWAY_CHANNEL, SUICIDE)))
        else:
            signal_by_lock(self.env, GATEWAY_CHANNEL, SUICIDE)
        return self.gateway.process.wait(30)

    def socket_path(self):
        return os.path.join(self.env.runtime_folder, GATEWAY_CHANNEL + ".sock")

    def test_sessions_released_oldest_first_and_nothing_left(self):
        created = []
        for _ in range(3):
            connection, session = self.open_session()
            created.append((connection, session))
        # The oldest goes; a new session takes its slot but is the newest.
        call(created[0][0], session_request("KelvaneForceRelease", created[0][1]), ORIGIN)
        self.open_session()
        log_before = self.env.log_text()
        planted = os.path.join(self.env.data_folder, "left-over.so")
        with open(planted, "wb") as f:
            f.write(b"not a library")
        self.assertTrue(self.copies())

        self.assertEqual(self.stop_and_wait(), 0)
        final = self.env.log_text()[len(log_before):]
        self.assertIn("Start release all adapters", final)
        released = [int(n) for n in re.findall(r"Release session index: (\d+)", final)]
        # Slots 1 and 2 were made before slot 0 was taken again.
        self.assertEqual(released, [1, 2, 0])
        self.assertEqual(self.copies(), [])
        self.assertIn("Ready to suicide", final)

    def test_a_call_waiting_on_a_dialog_ends_cleanly(self):
        for how in ("signal", "channel", "lock"):
            with self.subTest(how=how):
                if how != "signal":
                    self.restart()
                self.stop_during_a_slow_call(how)

    def restart(self):
        self.gateway.stop()
        for name in os.listdir(self.scenario):
            os.unlink(os.path.join(self.scenario, name))
        self.log_offset = len(self.env.log_text())
        self.gateway = type(self.gateway)(self.env).start()

    def stop_during_a_slow_call(self, how):
        offset = getattr(self, "log_offset", 0)
        connection, session = self.open_session()
        with open(os.path.join(self.scenario, "answers"), "w") as f:
            f.write('{"status": 0, "folder": "/nowhere", "password": "", "mode": 1, '
                    '"delay": 60}\n')
        answers = []

        def slow_call():
            try:
                answers.append(call(connection, session_request(
                    "RQCAPICertConfig", session, bUserID="A123456789", bConsoleCode="WPZ",
                    iFlags="0"), ORIGIN))
            except Exception as error:  # the connection may close without a reply
                answers.append(error)

        caller = threading.Thread(target=slow_call)
        caller.start()
        deadline = time.time() + 20
        while not os.path.exists(os.path.join(self.scenario, "request-1.json")):
            self.assertLess(time.time(), deadline, "the dialog never started")
            time.sleep(0.05)
        self.assertTrue(os.path.exists(self.socket_path()))
        started = time.time()
        self.assertEqual(self.stop_and_wait(how), 0)
        self.assertLess(time.time() - started, 15, "the stop waited for the dialog")
        caller.join(30)
        self.assertFalse(caller.is_alive())
        log = self.env.log_text()[offset:]
        released = re.findall(r"Release session index: (\d+)", log)
        self.assertEqual(len(released), 1, released)
        self.assertEqual(self.copies(), [])
        self.assertFalse(os.path.exists(self.socket_path()), "the channel socket is left")

    def test_forged_and_stale_stop_messages_change_nothing(self):
        now = time.time()
        cases = [
            ("three seconds old", message_text(self.env, GATEWAY_CHANNEL, SUICIDE,
                                               moment=now - 3)),
            ("from the future", message_text(self.env, GATEWAY_CHANNEL, SUICIDE,
                                             moment=now + 2)),
            ("another secret", message_text(self.env, GATEWAY_CHANNEL, SUICIDE,
                                            secret=b"x" * 71)),
        ]
        for label, text in cases:
            with self.subTest(label):
                send_by_channel(self.env, GATEWAY_CHANNEL, text)
                time.sleep(0.3)
                self.assertIsNone(self.gateway.process.poll(), "the gateway stopped")
        self.assertIn("Verify KelvaneMessage fail", self.env.log_text())
        self.open_session()

if __name__ == "__main__":
    unittest.main()
