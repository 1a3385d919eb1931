"""Starting the real gateway while one already runs for the same user."""

import glob
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from gateway import (GATEWAY, Gateway, IsolatedEnvironment,  # noqa: E402
                     call, session_request)

# The exit code of a start refused because another instance runs.
ALREADY_RUNNING = 3


def run_second_gateway(env):
    """Starts the gateway program in `env` and waits for it to end; a second
    instance must give up at once, so it gets no listening ports to wait for."""
    return subprocess.run([GATEWAY], env=env.env, capture_output=True, text=True, timeout=60)


def data_folder_state(env):
    """Every path below the data folder with its modification time."""
    state = {}
    for folder, _, files in os.walk(env.data_folder):
        for name in [""] + files:
            path = os.path.join(folder, name)
            state[path] = os.lstat(path).st_mtime_ns
    return state


class SecondStartTest(unittest.TestCase):
    def setUp(self):
        self.env = IsolatedEnvironment()
        self.addCleanup(self.env.cleanup)
        self.first = Gateway(self.env).start()
        self.addCleanup(self.first.stop)

    def open_session(self):
        connection = self.first.connection()
        self.addCleanup(connection.close)
        reply = call(connection, session_request("KelvaneEcho"))
        self.assertEqual(reply["result"], "0", reply)
        return connection, reply["SessionID"]

    def test_second_start_touches_nothing_and_leaves_the_first_serving(self):
        connection, session_id = self.open_session()
        copies = glob.glob(os.path.join(self.env.data_folder, "Tempfile", "Session_*", "*.so"))
        self.assertTrue(copies, "the session made no adapter copy")
        before = data_folder_state(self.env)

        second = run_second_gateway(self.env)

        self.assertEqual(second.returncode, ALREADY_RUNNING, second.stderr)
        lock = os.path.join(self.env.runtime_folder, "MZTKelvane.instance.lock")
        self.assertEqual(second.stderr,
                         "MZTKelvane is already running for this user (lock %s)\n" % lock)
        self.assertEqual(second.stdout, "")
        self.assertEqual(data_folder_state(self.env), before)
        reply = call(connection, {"SessionId": session_id, "FunctionName": "RQ_GETVersion",
                                  "flag": "0"})
        self.assertEqual(reply, {"result": "2.0.23.1107"})

    def test_a_gateway_that_died_does_not_block_the_next_start(self):
        self.first.process.send_signal(signal.SIGKILL)
        self.first.process.wait()
        # A fresh start in the same environment serves again.
        Gateway(self.env).start().stop()


if __name__ == "__main__":
    unittest.main()
