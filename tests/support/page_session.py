"""What the end-to-end tests of the component's members share: an isolated
environment running the real gateway, the scripted stand-in for the dialog
program (MZTQoCAPIATLNQD/dialog_tests/scripted_dialog.py), a Documents
folder, and one page session per test in code page 65001."""

import json
import os
import shutil
import unittest

from gateway import Gateway, IsolatedEnvironment, call, session_request

RESPONDER = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "MZTQoCAPIATLNQD",
                                         "dialog_tests", "scripted_dialog.py"))
ORIGIN = "https://trade.example"


class PageSessionTest(unittest.TestCase):
    @classmethod
    def prepare(cls, env):
        """Certificates, tokens and settings a test class needs before the
        gateway starts."""

    @classmethod
    def setUpClass(cls):
        env = cls.env = IsolatedEnvironment()
        cls.gateway = None
        try:
            cls.scenario = os.path.join(env.root, "scenario")
            env.env["MZTKELVANE_SCRIPTED_DIALOG"] = cls.scenario
            env.set_registry("user", "Software\\MZTKelvane\\Component", "DialogProgram", RESPONDER)
            cls.documents = os.path.join(env.home, "Documents")
            os.makedirs(cls.documents, mode=0o700, exist_ok=True)
            cls.prepare(env)
            cls.gateway = Gateway(env).start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.gateway:
            cls.gateway.stop()
        cls.env.cleanup()

    def setUp(self):
        shutil.rmtree(self.scenario, ignore_errors=True)
        os.makedirs(self.scenario)
        self.connection = self.gateway.connection(timeout=120)
        reply = call(self.connection, session_request("KelvaneEcho"), ORIGIN)
        self.assertEqual(reply.get("result"), "0", reply)
        self.session_id = reply["SessionID"]
        self.assertEqual(self.on("SetCodePage", codepage="65001"), {"result": "0"})

    def on(self, function, **keys):
        """One call as a browser sends it: UTF-8 text, not JSON escapes
        (which the gateway's map keeps as written)."""
        request = dict(SessionId=self.session_id, FunctionName=function, **keys)
        return call(self.connection, json.dumps(request, ensure_ascii=False), ORIGIN)

    def result(self, function, **keys):
        return self.on(function, **keys).get("result", "")

    def last_error(self):
        return int(self.result("GetErrorCode"))

    def script(self, *answers):
        """The dialogs' answers, one per dialog, in order."""
        with open(os.path.join(self.scenario, "answers"), "w") as f:
            f.write("".join(json.dumps(answer) + "\n" for answer in answers))
