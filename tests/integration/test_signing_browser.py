"""A page in headless Chromium picks a certificate and signs through the real
gateway. The dialog program is replaced by a scripted responder
(MZTQoCAPIATLNQD/dialog_tests/scripted_dialog.py) that answers from a
scenario folder and records what each dialog was asked to show.

The certificates: two software ones imported from PKCS#12 files into the
user's store and one on a SoftHSM2 token with its key, all issued by a test
authority that `openssl cms -verify` trusts.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from browser import BROWSER_DIR, PageServer, require_browser, trust_authority  # noqa: E402
from gateway import PORTS, Gateway, IsolatedEnvironment, session_request  # noqa: E402
from pki import Pki, SoftToken, cms_verify, pem_body, signer_of  # noqa: E402
RESPONDER = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "MZTQoCAPIATLNQD",
                                         "dialog_tests", "scripted_dialog.py"))

TEXT = "簽章測試資料 order 8801"
CODE_PAGE_BYTES = {"65001": TEXT.encode("utf-8"), "950": TEXT.encode("big5")}
SELECT = 0x1
CONFIRM = 0x8000


class SigningFromPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_browser()
        env = cls.env = IsolatedEnvironment()
        try:
            cls.pki = Pki(os.path.join(env.root, "pki"), env.env)
            cls.rsa = cls.pki.import_software("rsa", "/O=Kelvane Signers/CN=簽章者 RSA", "rsa")
            cls.ec = cls.pki.import_software("ec", "/O=Kelvane Signers/CN=Signer EC", "ec")
            cls.token = SoftToken(env.root, env.env, "signcard")
            cls.card = cls.token.issue(cls.pki, "card", "/O=Kelvane Cards/CN=Card Holder")
            cls.scenario = os.path.join(env.root, "scenario")
            env.env["MZTKELVANE_SCRIPTED_DIALOG"] = cls.scenario
            env.set_registry("user", "Software\\MZTKelvane\\Component", "DialogProgram", RESPONDER)
            cls.gateway = Gateway(env).start()
            trust_authority(env)
            cls.server = PageServer(env)
        except BaseException:
            if getattr(cls, "gateway", None):
                cls.gateway.stop()
            env.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.gateway.stop()
        cls.env.cleanup()

    def setUp(self):
        shutil.rmtree(self.scenario, ignore_errors=True)
        os.makedirs(self.scenario)

    # ---- helpers ---------------------------------------------------------

    def script(self, *answers):
        with open(os.path.join(self.scenario, "answers"), "w") as f:
            f.write("".join(json.dumps(answer) + "\n" for answer in answers))

    def dialogs(self):
        """The requests the dialogs received, in order."""
        found = []
        for number in range(1, 100):
            path = os.path.join(self.scenario, "request-%d.json" % number)
            if not os.path.exists(path):
                return found
            with open(path) as f:
                found.append(json.load(f))
        return found

    def run_page(self, requests):
        """One page session: KelvaneEcho, then `requests`; the replies after the echo."""
        session = [session_request("KelvaneEcho")] + list(requests)
        done = subprocess.run(["node", "run_page.mjs", self.server.url(), str(PORTS[0]), json.dumps(session)],
                              cwd=BROWSER_DIR, env=self.env.env, capture_output=True, text=True,
                              timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        replies = json.loads(done.stdout.strip().splitlines()[-1])
        self.assertEqual(replies[0].get("result"), "0", replies[0])
        return replies[1:]

    def auth(self, subject, flags, pin=""):
        return {"FunctionName": "RQCAPIAuth", "strData": TEXT, "strSubject": subject,
                "strProvider": "", "strPin": pin, "iFlags": str(flags), "iKeyUsage": "0"}

    def assert_refused(self, replies, code):
        """An auth reply without a signature, then GetErrorCode with `code`."""
        signed, status = replies
        self.assertIn(signed.get("result", ""), ("", None), "a signature came back")
        self.assertEqual(status, {"result": str(code)})

    # ---- tests -----------------------------------------------------------

    def test_software_certificate_chosen_in_dialog_signs_code_page_bytes(self):
        # Both code pages in one page session: the selection dialog lists the
        # two software certificates, the user takes the second (EC), confirms
        # with the picture code, and the PKCS#7 covers the code page's bytes.
        steps = []
        for code_page in ("65001", "950"):
            steps += [
                {"FunctionName": "SetCodePage", "codepage": code_page},
                {"FunctionName": "RQXCAPISelectCert", "subject": "O=Kelvane Signers",
                 "Flags": str(SELECT), "iKeyUsage": "0"},
            ]
        self.script({"status": 0, "index": 1}, {"status": 0, "index": 0})
        replies = self.run_page(steps)
        serials = [replies[1]["result"], replies[3]["result"]]
        self.assertEqual(serials, [self.pki.serial_of(self.ec), self.pki.serial_of(self.rsa)])
        shown = self.dialogs()
        self.assertEqual([d["kind"] for d in shown], ["selectOne", "selectOne"])
        self.assertEqual([c["subject"] for c in shown[0]["certificates"]],
                         ["O=Kelvane Signers; CN=簽章者 RSA", "O=Kelvane Signers; CN=Signer EC"])

        for code_page, serial, cert in (("65001", serials[0], self.ec),
                                        ("950", serials[1], self.rsa)):
            with self.subTest(code_page=code_page):
                self.setUp()
                self.script({"status": 0})
                replies = self.run_page([
                    {"FunctionName": "SetCodePage", "codepage": code_page},
                    self.auth("SN=" + serial, CONFIRM),
                    {"FunctionName": "GetErrorCode"},
                ])
                p7 = replies[1]["result"]
                self.assertEqual(replies[2], {"result": "0"})
                self.assertEqual(cms_verify(self.pki, p7, CODE_PAGE_BYTES[code_page]),
                                 CODE_PAGE_BYTES[code_page])
                self.assertEqual(signer_of(self.pki, p7, CODE_PAGE_BYTES[code_page]),
                                 pem_body(cert))
                # The user confirmed a picture code the component drew for this
                # signature, and nothing else was asked.
                confirm, = self.dialogs()
                self.assertEqual(confirm["kind"], "confirmCode")
                self.assertRegex(confirm["code"], r"^\w{4,6}$")
                # certtool reads the same PKCS#7.
                if shutil.which("certtool"):
                    der = self.pki.path("gnutls.p7")
                    data = self.pki.path("gnutls.data")
                    with open(der, "wb") as f:
                        f.write(base64.b64decode(p7))
                    with open(data, "wb") as f:
                        f.write(CODE_PAGE_BYTES[code_page])
                    done = subprocess.run(
                        ["certtool", "--p7-verify", "--inder", "--infile", der, "--load-data",
                         data, "--load-ca-certificate", self.pki.ca_cert],
                        capture_output=True, text=True)
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_token_certificate_signs_with_pin_from_pin_dialog(self):
        self.script({"status": 0, "index": 0}, {"status": 0, "password": SoftToken.PIN})
        replies = self.run_page([
            {"FunctionName": "SetCodePage", "codepage": "65001"},
            self.auth("O=Kelvane Cards", SELECT),
            {"FunctionName": "GetErrorCode"},
        ])
        p7 = replies[1]["result"]
        self.assertEqual(replies[2], {"result": "0"})
        data = CODE_PAGE_BYTES["65001"]
        self.assertEqual(cms_verify(self.pki, p7, data), data)
        self.assertEqual(signer_of(self.pki, p7, data), pem_body(self.card))
        self.assertEqual([d["kind"] for d in self.dialogs()], ["selectOne", "pinPad"])

    def test_user_refusals_and_failures_give_their_code_and_no_signature(self):
        cases = [
            ("selection cancelled", "O=Kelvane Signers", SELECT, [{"status": 5070}], 5070),
            ("confirmation cancelled", "CN=Signer EC", CONFIRM, [{"status": 5070}], 5070),
            ("wrong picture code", "CN=Signer EC", CONFIRM, [{"status": 5038}], 5038),
            ("confirmation timed out", "CN=Signer EC", CONFIRM, [{"status": 5078}], 5078),
            ("selection timed out", "O=Kelvane Signers", SELECT, [{"status": 5078}], 5078),
            ("PIN cancelled", "O=Kelvane Cards", 0, [{"status": 5070}], 5070),
            ("wrong PIN", "O=Kelvane Cards", 0, [{"status": 0, "password": "135790"}], 5071),
            ("dialog program gave no answer", "CN=Signer EC", CONFIRM, [], 5001),
        ]
        for name, subject, flags, answers, code in cases:
            with self.subTest(name):
                self.setUp()
                self.script(*answers)
                replies = self.run_page([
                    {"FunctionName": "SetCodePage", "codepage": "65001"},
                    self.auth(subject, flags),
                    {"FunctionName": "GetErrorCode"},
                ])
                self.assert_refused(replies[1:], code)
                self.assertEqual(len(self.dialogs()), max(len(answers), 1))

    def test_compose_pkcs7_around_a_raw_signature(self):
        # A raw signature made outside (as a card terminal would) becomes a
        # PKCS#7 through the page; openssl checks both.
        data = CODE_PAGE_BYTES["65001"]
        data_path = self.pki.path("raw.data")
        signature_path = self.pki.path("raw.sig")
        with open(data_path, "wb") as f:
            f.write(data)
        subprocess.run(["openssl", "dgst", "-sha1", "-sign", self.pki.path("rsa.key.pem"), "-out",
                        signature_path, data_path], check=True)
        public = self.pki.path("rsa.pub.pem")
        subprocess.run(["openssl", "x509", "-in", self.rsa, "-pubkey", "-noout", "-out", public],
                       check=True)
        digest = self.pki.path("raw.sha1")
        subprocess.run(["openssl", "dgst", "-sha1", "-binary", "-out", digest, data_path],
                       check=True)
        subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", public, "-pkeyopt",
                        "digest:sha1", "-in", digest, "-sigfile", signature_path], check=True,
                       capture_output=True)
        with open(signature_path, "rb") as f:
            raw = base64.b64encode(f.read()).decode()
        with open(self.rsa) as f:
            cert_text = f.read()
        replies = self.run_page([
            {"FunctionName": "SetCodePage", "codepage": "65001"},
            {"FunctionName": "RQCAPIComposePKCS7", "strCert": cert_text, "B64RawSignature": raw,
             "bData": TEXT, "iFlags": "0"},
            {"FunctionName": "GetErrorCode"},
        ])
        self.assertEqual(replies[2], {"result": "0"})
        self.assertEqual(cms_verify(self.pki, replies[1]["result"], data), data)
        self.assertEqual(self.dialogs(), [])

    def test_page_verifies_its_own_signature_and_messages_made_by_openssl(self):
        signed = self.run_page([{"FunctionName": "SetCodePage", "codepage": "65001"},
                                self.auth("CN=Signer EC", 0), {"FunctionName": "GetErrorCode"}])
        self.assertEqual(signed[2], {"result": "0"})
        own = signed[1]["result"]

        data = CODE_PAGE_BYTES["65001"]
        data_path = self.pki.path("verify.data")
        with open(data_path, "wb") as f:
            f.write(data)

        def openssl_message(*options):
            der = subprocess.run(["openssl", "cms", "-sign", "-binary", "-in", data_path,
                                  "-signer", self.rsa, "-inkey", self.pki.path("rsa.key.pem"),
                                  "-outform", "DER"] + list(options),
                                 check=True, capture_output=True).stdout
            return base64.b64encode(der).decode()

        attached = openssl_message("-nodetach", "-md", "sha384")
        detached = openssl_message("-noattr")

        def verify(message, text, flags=0):
            return {"FunctionName": "RQCAPIVerify", "strSignature": message, "bData": text,
                    "strSubject": "", "Flags": str(flags), "iKeyUsage": "0", "nTime": "0"}

        detached_flag = 0x4000
        replies = self.run_page([
            {"FunctionName": "SetCodePage", "codepage": "65001"},
            verify(own, TEXT), {"FunctionName": "GetVerifyRtnCert"},
            verify(attached, TEXT), {"FunctionName": "GetVerifyRtnCert"},
            verify(detached, TEXT, detached_flag),
            # Other content, and a detached signature over other data.
            verify(attached, TEXT + "!"), {"FunctionName": "GetVerifyRtnCert"},
            verify(detached, TEXT + "!", detached_flag),
        ])
        self.assertEqual(replies[1], {"result": "0"})
        self.assertEqual("".join(replies[2]["result"].split()), pem_body(self.ec))
        self.assertEqual(replies[3], {"result": "0"})
        self.assertEqual("".join(replies[4]["result"].split()), pem_body(self.rsa))
        self.assertEqual(replies[5], {"result": "0"})
        self.assertEqual(replies[6], {"result": "5037"})
        # A failed verification leaves no signer to be read back.
        self.assertIn(replies[7].get("result", ""), ("", None))
        self.assertEqual(replies[8], {"result": "5036"})
        self.assertEqual(self.dialogs(), [])

    def test_page_opens_an_openssl_envelope_and_encrypts_for_openssl(self):
        data = CODE_PAGE_BYTES["65001"]
        data_path = self.pki.path("envelope.data")
        with open(data_path, "wb") as f:
            f.write(data)
        envelope = base64.b64encode(subprocess.run(
            ["openssl", "cms", "-encrypt", "-binary", "-aes-256-cbc", "-in", data_path,
             "-outform", "DER", self.rsa], check=True, capture_output=True).stdout).decode()
        replies = self.run_page([
            {"FunctionName": "SetCodePage", "codepage": "65001"},
            {"FunctionName": "RQCAPIDecrypt", "strCipher": envelope, "Flags": "0",
             "iKeyUsage": "0"},
            {"FunctionName": "GetDecrypRtnCert"},
            {"FunctionName": "RQCAPICertEncrypt", "strCert": pem_body(self.rsa), "bData": TEXT,
             "iFlags": "7"},
        ])
        self.assertEqual(replies[1], {"result": TEXT})
        self.assertEqual("".join(replies[2]["result"].split()), pem_body(self.rsa))
        opened = subprocess.run(
            ["openssl", "cms", "-decrypt", "-inform", "DER", "-inkey",
             self.pki.path("rsa.key.pem"), "-recip", self.rsa],
            input=base64.b64decode(replies[3]["result"]), check=True, capture_output=True).stdout
        self.assertEqual(opened, data)
        self.assertEqual(self.dialogs(), [])


if __name__ == "__main__":
    unittest.main()
