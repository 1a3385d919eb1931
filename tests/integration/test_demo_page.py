"""The demo page of the README, in headless Chromium against the real
gateway: it opens a session, lists the user's certificate imported from a
PKCS#12 file, signs its preset text through the certificate dialog that
shows that text, and shows a PKCS#7 that openssl accepts over exactly that
text; a cancelled dialog shows the cancel message, not a bare code.

The dialog program is replaced by the scripted responder
(MZTQoCAPIATLNQD/dialog_tests/scripted_dialog.py), which answers from a
scenario folder and records what each dialog was asked to show."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from browser import BROWSER_DIR, PageServer, require_browser, trust_authority  # noqa: E402
from gateway import PORTS, Gateway, IsolatedEnvironment  # noqa: E402
from pki import Pki, cms_verify  # noqa: E402

DEMO_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "demo")
RESPONDER = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "MZTQoCAPIATLNQD",
                                         "dialog_tests", "scripted_dialog.py"))

# What the page says for a code: the component's message (its own mapping of
# many codes to few messages), the cancel note, and the gateway's refusals.
MESSAGES = [
    (5010, "The certificate cannot be found.", "error"),
    (5046, "The certificate file is damaged.", "error"),
    (5071, "Wrong certificate password.", "error"),
    (5903, "Certificate file not found; choose the path again.", "error"),
    (5016, "Certificate error.", "error"),
    (5053, "Certificate error.", "error"),
    (5078, "Signing failed.", "error"),
    (5070, "Cancelled: nothing was signed.", "note"),
    (61020, "This site was denied", "error"),
    (61021, "You could not be asked whether this site may use the gateway", "error"),
    (61905, "The signing component cannot be created", "error"),
    (61999, "The signing component reported an error.", "error"),
]


class DemoPageTest(unittest.TestCase):
    def setUp(self):
        require_browser()
        self.env = IsolatedEnvironment()
        self.pki = Pki(os.path.join(self.env.root, "pki"), self.env.env)
        self.cert = self.pki.import_software("demo", "/O=Kelvane Demo/CN=Demo User", "ec")
        self.scenario = os.path.join(self.env.root, "scenario")
        os.makedirs(self.scenario)
        self.env.env["MZTKELVANE_SCRIPTED_DIALOG"] = self.scenario
        self.env.set_registry("user", "Software\\MZTKelvane\\Component", "DialogProgram", RESPONDER)
        self.gateway = Gateway(self.env).start()
        trust_authority(self.env)
        self.server = PageServer(self.env, DEMO_DIR)

    def tearDown(self):
        self.server.close()
        self.gateway.stop()
        self.env.cleanup()

    def dialogs(self):
        """The requests the dialogs received, in order."""
        found = []
        while os.path.exists(os.path.join(self.scenario, "request-%d.json" % (len(found) + 1))):
            with open(os.path.join(self.scenario, "request-%d.json" % (len(found) + 1))) as f:
                found.append(json.load(f))
        return found

    def test_demo_signs_in_the_dialog_that_shows_the_text_and_names_refusals(self):
        # The user picks the certificate in the first dialog and cancels the second.
        with open(os.path.join(self.scenario, "answers"), "w") as f:
            f.write(json.dumps({"status": 0, "index": 0}) + "\n" + json.dumps({"status": 5070}) + "\n")
        url = self.server.url("index.html?gateway=%d" % PORTS[0])
        codes = [code for code, _, _ in MESSAGES]
        done = subprocess.run(["node", "run_demo.mjs", url, "2", json.dumps(codes)], cwd=BROWSER_DIR,
                              env=self.env.env, capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        shown = json.loads(done.stdout.strip().splitlines()[-1])

        # Flags and code page are there for developers, folded away.
        self.assertEqual(shown["advanced"], {"open": False, "flagsVisible": False, "flags": "1"})
        self.assertRegex(shown["session"], r"^session [0-9A-Z]{8}_SID, gateway ")
        serial = self.pki.serial_of(self.cert)
        self.assertEqual(shown["certificates"],
                         ["CN=Demo User, O=Kelvane Demo  (serial %s)" % serial])

        signed, cancelled = shown["signed"]
        data = shown["data"].encode()
        self.assertEqual(signed["message"], "Signed.")
        self.assertEqual(cms_verify(self.pki, signed["result"], data), data)
        self.assertEqual(cancelled, {"message": "Cancelled: nothing was signed. (code 5070)",
                                     "messageClass": "note", "result": ""})

        # Both signatures went through the selection dialog, which showed the
        # exact text to be signed.
        dialogs = self.dialogs()
        self.assertEqual([d["kind"] for d in dialogs], ["selectOne", "selectOne"])
        for dialog in dialogs:
            self.assertEqual(dialog["displayText"], shown["data"])

        for (code, text, kind), message in zip(MESSAGES, shown["messages"]):
            with self.subTest(code=code):
                self.assertTrue(message["text"].startswith(text), message)
                self.assertEqual(message["failed"], kind == "error")


if __name__ == "__main__":
    unittest.main()
