"""Sessions of the real gateway with the real adapter and component, over
real HTTPS on loopback."""

import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from gateway import (GatewayTestCase, ADAPTER_VERSION, PORTS, PROGRAM_DIR, SERVER_VERSION,  # noqa: E402
                     Gateway, IsolatedEnvironment, call, port_listens, session_request)

ORIGIN = "https://trade.example"
OTHER_ORIGIN = "https://other.example"
ADAPTER_FILE = "MZTQoCAPIATLNQDAdapter.so"


class SessionTest(GatewayTestCase):
    def setUp(self):
        self.connection = self.gateway.connection()
        self.opened = []

    def tearDown(self):
        for session_id, origin in self.opened:
            try:
                self.ask(session_request("KelvaneForceRelease", session_id), origin)
            except Exception:
                pass
        self.connection.close()

    def ask(self, request, origin=ORIGIN):
        return call(self.connection, request, origin)

    def open_session(self, origin=ORIGIN, **keys):
        reply = self.ask(session_request("KelvaneEcho", **keys), origin)
        self.assertEqual(reply["result"], "0", reply)
        self.opened.append((reply["SessionID"], origin))
        return reply["SessionID"]

    def on(self, session_id, function, origin=ORIGIN, **keys):
        """A later request of the page: the session id, no adapter keys."""
        request = {"SessionId": session_id, "FunctionName": function}
        request.update(keys)
        return self.ask(request, origin)

    def session_copies(self):
        """Adapter copies now in the session folders, and those the gateway maps."""
        temp = os.path.join(self.env.data_folder, "Tempfile")
        on_disk = set()
        for folder in sorted(os.listdir(temp)):
            if os.path.exists(os.path.join(temp, folder, ADAPTER_FILE)):
                on_disk.add(os.path.join(temp, folder, ADAPTER_FILE))
        with open("/proc/%d/maps" % self.gateway.process.pid) as f:
            mapped = {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}
        return on_disk, {path for path in mapped if "/Tempfile/" in path}

    def test_first_echo_creates_session_and_later_calls_reach_the_component(self):
        reply = self.ask(session_request("KelvaneEcho"))
        self.assertEqual(set(reply), {"SessionID", "ServerVersion", "LibVersion", "result"})
        self.assertRegex(reply["SessionID"], r"^[0-9A-Z]{8}_SID$")
        self.assertEqual(reply["ServerVersion"], SERVER_VERSION)
        self.assertEqual(reply["LibVersion"], ADAPTER_VERSION)
        self.assertEqual(reply["result"], "0")
        session_id = reply["SessionID"]
        self.opened.append((session_id, ORIGIN))

        self.assertEqual(self.on(session_id, "RQ_GETVersion", flag="0"), {"result": "2.0.23.1107"})
        self.assertEqual(self.on(session_id, "SetCodePage", codepage="950"), {"result": "0"})
        self.assertEqual(self.on(session_id, "GetErrorCode"), {"result": "0"})
        self.assertEqual(self.on(session_id, "PutHashAlgorithm", pVal="SHA256"), {"result": "0"})
        self.assertEqual(self.on(session_id, "GetHashAlgorithm"), {"result": "SHA256"})
        self.assertEqual(self.on(session_id, "KelvaneProperty_propput_providerType",
                                 PropertyParameter="24"), {"result": "0"})
        self.assertEqual(self.on(session_id, "KelvaneProperty_propget_providerType"),
                         {"result": "24"})
        # A live echo reports the versions again, without a new id.
        self.assertEqual(self.on(session_id, "Echo"),
                         {"ServerVersion": SERVER_VERSION, "LibVersion": ADAPTER_VERSION,
                          "result": "0"})

    def test_each_session_has_its_own_component_object(self):
        first = self.open_session()
        second = self.open_session()
        self.on(first, "PutHashAlgorithm", pVal="SHA512")
        self.assertEqual(self.on(first, "GetHashAlgorithm"), {"result": "SHA512"})
        self.assertEqual(self.on(second, "GetHashAlgorithm"), {"result": ""})
        self.on(second, "PutHashAlgorithm", pVal="SHA1")
        self.assertEqual(self.on(first, "GetHashAlgorithm"), {"result": "SHA512"})

    def test_close_in_browser_mode_keeps_session_force_release_ends_it(self):
        session_id = self.open_session(KelvaneMode="true")
        self.on(session_id, "PutHashAlgorithm", pVal="SHA384")
        on_disk, mapped = self.session_copies()
        self.assertEqual(len(on_disk), 1)
        self.assertEqual(mapped, on_disk)

        for function in ("KelvaneClose", "KelvaneRelease"):
            self.assertEqual(self.on(session_id, function), {})
            self.assertEqual(self.on(session_id, "GetHashAlgorithm"), {"result": "SHA384"})

        self.assertEqual(self.on(session_id, "KelvaneForceRelease"), {})
        # The copy is deleted and unloaded; the installed adapter stays.
        self.assertEqual(self.session_copies(), (set(), set()))
        self.assertTrue(os.path.exists(os.path.join(os.path.dirname(self.gateway_program()),
                                                    "MZT", ADAPTER_FILE)))
        # The id now names no session: without adapter keys nothing is made.
        self.assertEqual(self.on(session_id, "GetHashAlgorithm"), {"result": "61009"})
        # With them, a new session under the old id starts from a new object.
        reply = self.ask(session_request("GetHashAlgorithm", session_id))
        self.assertEqual(reply["result"], "")
        self.assertNotIn("SessionID", reply)

    def test_close_without_browser_mode_ends_the_session(self):
        session_id = self.open_session()
        self.assertEqual(self.on(session_id, "KelvaneClose"), {})
        self.assertEqual(self.session_copies(), (set(), set()))

    def test_another_origin_never_selects_the_session(self):
        session_id = self.open_session(ORIGIN)
        self.on(session_id, "PutHashAlgorithm", pVal="SHA256")

        # Knowing the id is not enough: a request without adapter keys from
        # another origin is refused, and its releases release nothing.
        self.assertEqual(self.on(session_id, "GetHashAlgorithm", OTHER_ORIGIN),
                         {"result": "61009"})
        for function in ("KelvaneForceRelease", "KelvaneClose"):
            self.assertEqual(self.on(session_id, function, OTHER_ORIGIN), {})
        # With adapter keys it gets a session of its own under that id.
        reply = self.ask(session_request("GetHashAlgorithm", session_id), OTHER_ORIGIN)
        self.assertEqual(reply, {"ServerVersion": SERVER_VERSION, "LibVersion": ADAPTER_VERSION,
                                 "result": ""})
        self.opened.append((session_id, OTHER_ORIGIN))
        self.assertEqual(self.on(session_id, "GetHashAlgorithm", ORIGIN), {"result": "SHA256"})
        # An origin is the whole text: another port or scheme is another page.
        for near in ("https://trade.example:8443", "http://trade.example"):
            self.assertEqual(self.on(session_id, "GetHashAlgorithm", near), {"result": "61009"})
        self.assertEqual(self.on(session_id, "GetHashAlgorithm", ORIGIN), {"result": "SHA256"})

    def test_version_checks_and_rejected_locations(self):
        cases = [
            ({"minServerVersion": "1.0.23.0511"}, "61203"),
            ({"minServerVersion": "1.0.23"}, "61203"),
            ({"minLibVersion": "2.0.23.1108"}, "61204"),
            ({"PathID": "", "LibDir": "MZT", "ComName": "Unknown"}, "61009"),
            ({"PathID": "", "LibDir": "..", "ComName": "MZTQoCAPIATLNQDAdapter"}, "61009"),
            # An unlisted PathID is no PathID: the pair must be in the path
            # table, so another library of the folder is never loaded.
            ({"PathID": "UNLISTED", "LibDir": "MZT", "ComName": "MZTQoCAPIATLNQD"}, "61009"),
            ({"PathID": "UNLISTED", "LibDir": "MZT", "ComName": "Absent"}, "61009"),
        ]
        for keys, expected in cases:
            with self.subTest(keys=keys):
                self.assertEqual(self.ask(session_request("KelvaneEcho", **keys)),
                                 {"result": expected})
        self.assertEqual(self.session_copies()[1], set())

    def gateway_program(self):
        return os.readlink("/proc/%d/exe" % self.gateway.process.pid)


class UnregisteredComponentTest(unittest.TestCase):
    def test_session_creation_answers_the_adapters_init_failure(self):
        # A program folder without the component: the gateway cannot register
        # it at its start, says so and serves on.
        env = IsolatedEnvironment(register=False)
        self.addCleanup(env.cleanup)
        programs = os.path.join(env.root, "program")
        shutil.copytree(PROGRAM_DIR, programs, symlinks=True)
        os.remove(os.path.join(programs, "MZT", "MZTQoCAPIATLNQD.so"))
        gateway = Gateway(env)
        gateway.process = subprocess.Popen([os.path.join(programs, "MZTKelvane")], env=env.env,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(gateway.stop)
        deadline = time.time() + 30
        while not port_listens(PORTS[0]):
            self.assertIsNone(gateway.process.poll(), "the gateway ended at its start")
            self.assertLess(time.time(), deadline, "the gateway did not listen")
            time.sleep(0.05)
        connection = gateway.connection()
        try:
            self.assertEqual(call(connection, session_request("KelvaneEcho")),
                             {"result": "61905"})
        finally:
            connection.close()
        self.assertIn("cannot register the component", gateway.stop().decode())


if __name__ == "__main__":
    unittest.main()
