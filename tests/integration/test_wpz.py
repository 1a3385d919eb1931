"""The second firm's sign flows through a page and the real gateway, checked
with the openssl command line on the other side:

- a certsig.p12 made by `openssl pkcs12 -export` is configured through
  RQCAPICertConfig (the scripted dialog answers), then P7 and P1
  signatures (RQCAPIMZTSign, RQCAPIMZTSign_eDDA) verify with `openssl cms
  -verify` and `openssl pkeyutl -verify`, and the serial number and
  certificate of the signer are read back once;
- RQCAPIMZT_PFXSign on the same file;
- the store flow picks the right one of several certificates by OU and by
  not-after date;
- a file replaced on disk is read again; a wrong password, a missing file,
  a corrupt record and hostile user IDs give their codes and messages.
"""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from gateway import call, session_request  # noqa: E402
from page_session import ORIGIN, PageSessionTest  # noqa: E402
from pki import Pki, cms_verify, run, signer_of, pem_body  # noqa: E402

USER = "A123456789"
PASSWORD = "wpz-Pass-2468"
WRONG_PASSWORD = 5071
NO_FILE = 5902
BAD_ARGUMENT = 5005
NO_CERTIFICATE = 5010
CONFIG_KEY = "SOFTWARE\\Brellix\\CA_Config\\%s"


class WpzTest(PageSessionTest):
    @classmethod
    def prepare(cls, env):
        cls.pki = Pki(os.path.join(env.root, "pki"), env.env)
        # The store flow's user: certificates of several units and ends.
        cls.store_certs = {
            "mzt02": cls.pki.import_software("b-mzt02", "/CN=B223456789/OU=MZT/OU=MZT_02", "rsa",
                                             days=900),
            "mzt": cls.pki.import_software("b-mzt", "/CN=B223456789/OU=MZT", "rsa", days=200),
            "lvtn": cls.pki.import_software("b-lvtn", "/CN=B223456789/OU=LVTN", "ec", days=400),
            "d-mzt": cls.pki.import_software("d-mzt", "/CN=D423456789/OU=MZT", "rsa", days=600),
            "d-lvtn": cls.pki.import_software("d-lvtn", "/CN=D423456789/OU=LVTN", "rsa",
                                              days=100),
        }

    # ---- helpers -----------------------------------------------------------

    def folder(self, user=USER):
        return os.path.join(self.documents, "certs", user)

    def make_certsig(self, user=USER, password=PASSWORD, name=None):
        """certsig.p12 in the user's folder, by `openssl pkcs12 -export`;
        returns the certificate's PEM path."""
        name = name or "certsig-" + user
        key = self.pki.new_key(name, "rsa")
        cert = self.pki.issue(name, "/CN=%s/OU=MZT" % user, key)
        os.makedirs(self.folder(user), exist_ok=True)
        run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-passout",
             "pass:" + password, "-out", os.path.join(self.folder(user), "certsig.p12")])
        return cert

    def configure(self, user=USER, password=PASSWORD, mode=1, folder=None):
        """RQCAPICertConfig with the dialog answered; the last error."""
        self.script({"status": 0, "folder": folder or self.folder(user), "password": password,
                     "mode": mode})
        self.on("RQCAPICertConfig", bUserID=user + " trailing text", bConsoleCode="WPZ",
                iFlags="0")
        return self.last_error()

    def request(self, number):
        with open(os.path.join(self.scenario, "request-%d.json" % number)) as f:
            return json.load(f)

    def requests(self):
        return sorted(name for name in os.listdir(self.scenario) if name.startswith("request-"))

    def sign(self, data, sign_type="P7", ca_type="1", user=USER):
        return self.result("RQCAPIMZTSign", UserID=user, plaindata=data, Sign_Type=sign_type,
                           CA_Type=ca_type)

    def pkeyutl_verifies(self, cert, signature_b64, digest, digest_name):
        sig = self.pki.path("p1.sig")
        dgst = self.pki.path("p1.dgst")
        with open(sig, "wb") as f:
            f.write(base64.b64decode(signature_b64))
        with open(dgst, "wb") as f:
            f.write(digest)
        done = subprocess.run(["openssl", "pkeyutl", "-verify", "-certin", "-inkey", cert,
                               "-in", dgst, "-sigfile", sig, "-pkeyopt",
                               "digest:" + digest_name], capture_output=True, timeout=60)
        return done.returncode == 0

    # ---- the PKCS#12 file --------------------------------------------------

    def test_configured_file_signs_p7_and_p1(self):
        cert = self.make_certsig()
        self.assertEqual(self.configure(), 0)
        shown = self.request(1)
        # The user ID is cut at its first space; no record yet: mode 2, the
        # default folder under Documents, no password.
        self.assertEqual(shown["kind"], "certConfig")
        self.assertEqual(shown["userId"], USER)
        self.assertEqual(shown["mode"], 2)
        self.assertEqual(shown["folder"], os.path.join(self.documents, "ekey", "940", USER, "S"))
        self.assertEqual(shown.get("password", ""), "")

        # Mode 1: no dialog while signing.
        self.script()
        p7 = self.sign("order 1 buy 100")
        self.assertTrue(p7, self.last_error())
        self.assertEqual(cms_verify(self.pki, p7, b"order 1 buy 100"), b"order 1 buy 100")
        serial = self.pki.serial_of(cert)
        self.assertEqual(self.result("RQCAPIMZTGetSN").upper(), serial.upper())
        self.assertEqual(self.result("RQCAPIMZTGetSN"), "")
        self.assertEqual(self.last_error(), NO_CERTIFICATE)
        self.assertEqual("".join(self.result("RQCAPIMZTGetCert").split()), pem_body(cert))

        p1 = self.sign("order 2 sell 5", sign_type="P1")
        self.assertTrue(p1, self.last_error())
        self.assertTrue(self.pkeyutl_verifies(cert, p1, hashlib.sha1(b"order 2 sell 5").digest(),
                                              "sha1"))
        self.assertEqual(self.result("RQCAPIMZTGetSN").upper(), serial.upper())

        # eDDA: SHA-256 over the UTF-16LE form of the text.
        text = "訂單 3 買進"
        p1 = self.result("RQCAPIMZTSign_eDDA", UserID=USER, plaindata=text, Sign_Type="p1",
                         CA_Type="1", iHashFlags="4", iInputEncodingFlag="1")
        self.assertTrue(p1, self.last_error())
        self.assertTrue(self.pkeyutl_verifies(
            cert, p1, hashlib.sha256(text.encode("utf-16-le")).digest(), "sha256"))
        self.assertEqual(self.requests(), ["request-1.json"], "no dialog after configuring")

        # A call that fails leaves nothing of the last signature behind.
        self.assertEqual(self.sign("order 4", ca_type="5"), "")
        self.assertEqual(self.result("RQCAPIMZTGetCert"), "")
        self.assertEqual(self.last_error(), NO_CERTIFICATE)

    def test_pfx_sign_with_a_named_file(self):
        self.make_certsig(user="E523456789")
        path = os.path.join(self.folder("E523456789"), "certsig.p12")
        p7 = self.result("RQCAPIMZT_PFXSign", sPFXfilepath=path, strPasswd=PASSWORD,
                         data="order 7", iFlags="0", iKeyUsage="0")
        self.assertTrue(p7, self.last_error())
        self.assertEqual(cms_verify(self.pki, p7, b"order 7"), b"order 7")
        self.assertEqual(self.result("RQCAPIMZT_PFXSign", sPFXfilepath=path, strPasswd="wrong",
                                     data="order 7", iFlags=str(0x1000), iKeyUsage="0"), "")
        self.assertEqual(self.last_error(), WRONG_PASSWORD)

    def test_replaced_file_is_read_again(self):
        user = "F623456789"
        first = self.make_certsig(user=user, name="first")
        self.assertEqual(self.configure(user=user), 0)
        self.script()
        p7 = self.sign("order 8", user=user)
        self.assertEqual(signer_of(self.pki, p7, b"order 8"), pem_body(first))

        # Same password, another key: the cached one must not sign.
        second = self.make_certsig(user=user, name="second")
        p7 = self.sign("order 9", user=user)
        self.assertEqual(signer_of(self.pki, p7, b"order 9"), pem_body(second))

        # Another password: the stored one fails, the user is asked once more
        # and the new password is kept.
        third = self.make_certsig(user=user, password="other-Pass-1", name="third")
        self.script({"status": 0, "folder": self.folder(user), "password": "other-Pass-1",
                     "mode": 1})
        p7 = self.sign("order 10", user=user)
        self.assertTrue(p7, self.last_error())
        self.assertEqual(signer_of(self.pki, p7, b"order 10"), pem_body(third))
        self.assertEqual(self.request(1)["kind"], "certConfig")
        self.script()
        self.assertTrue(self.sign("order 11", user=user), self.last_error())

    def test_mode_three_asks_every_time(self):
        user = "G723456789"
        self.make_certsig(user=user)
        self.assertEqual(self.configure(user=user, mode=3), 0)
        for number in (1, 2):
            self.script({"status": 0, "folder": self.folder(user), "password": PASSWORD,
                         "mode": 3})
            self.assertTrue(self.sign("order %d" % number, user=user), self.last_error())
            shown = self.request(number + 1)
            self.assertEqual(shown["kind"], "certConfig")
            self.assertEqual(shown.get("password", ""), "", "mode 3 keeps no password")

    def test_mode_two_asks_once_until_the_session_ends(self):
        user = "K023456789"
        self.make_certsig(user=user)
        self.assertEqual(self.configure(user=user, mode=2), 0)
        answer = {"status": 0, "folder": self.folder(user), "password": PASSWORD, "mode": 2}
        self.script(answer)
        self.assertTrue(self.sign("order 20", user=user), self.last_error())
        self.assertEqual(self.request(2)["kind"], "certConfig")
        self.script()
        self.assertTrue(self.sign("order 21", user=user), self.last_error())
        self.assertEqual(len(self.requests()), 2, "the opened file serves the second order")

        # A new session of the page after this one ended asks again.
        self.on("KelvaneForceRelease")
        reply = call(self.connection, session_request("KelvaneEcho"), ORIGIN)
        self.session_id = reply["SessionID"]
        self.assertEqual(self.on("SetCodePage", codepage="65001"), {"result": "0"})
        self.script(answer)
        self.assertTrue(self.sign("order 22", user=user), self.last_error())
        self.assertEqual(self.request(3)["kind"], "certConfig")

    def test_failures_give_their_code_and_message(self):
        user = "H823456789"
        self.make_certsig(user=user)
        cases = [
            # (what the dialog answers, the status)
            ({"status": 0, "folder": self.folder(user), "password": "wrong", "mode": 1},
             WRONG_PASSWORD),
            ({"status": 0, "folder": os.path.join(self.documents, "nowhere"),
              "password": PASSWORD, "mode": 1}, 5903),
            ({"status": 0, "folder": self.documents, "password": PASSWORD, "mode": 1}, NO_FILE),
            ({"status": 0, "folder": "/etc", "password": PASSWORD, "mode": 1}, 5906),
        ]
        for answer, status in cases:
            with self.subTest(status=status):
                shutil.rmtree(self.scenario)
                os.makedirs(self.scenario)
                self.script(answer, {"status": 0, "button": "ok"})
                self.on("RQCAPICertConfig", bUserID=user, bConsoleCode="WPZ", iFlags="0")
                self.assertEqual(self.last_error(), status)
                message = self.request(2)
                self.assertEqual(message["kind"], "message")
                self.assertTrue(message["text"].startswith("[%d]" % status), message["text"])
                if status == WRONG_PASSWORD:
                    self.assertEqual(message["text"], "[5071]憑證密碼錯誤。")

    def test_corrupt_record_and_hostile_user_ids(self):
        self.env.set_registry("user", CONFIG_KEY % "J923456789", "WPZ", "bm90IGEgcmVjb3Jk")
        self.script({"status": 0, "button": "ok"})
        self.assertEqual(self.sign("order 12", user="J923456789"), "")
        self.assertNotEqual(self.last_error(), 0)
        self.assertEqual(self.request(1)["kind"], "message")

        for user in ("..\\..\\Gateway", "A1\nOU=LVTN", "A1,OU=LVTN", "A" * 20, "*", "/tmp/x"):
            with self.subTest(user=user):
                shutil.rmtree(self.scenario)
                os.makedirs(self.scenario)
                self.script({"status": 0, "button": "ok"})
                self.assertEqual(self.sign("order 13", user=user), "")
                self.assertEqual(self.last_error(), BAD_ARGUMENT)
                self.assertEqual([self.request(1)["kind"]], ["message"])
                self.on("RQCAPICertConfig", bUserID=user, bConsoleCode="WPZ", iFlags="0")
                self.assertEqual(self.last_error(), BAD_ARGUMENT)

        # An unknown CA type or sign type: no work, no message.
        shutil.rmtree(self.scenario)
        os.makedirs(self.scenario)
        self.assertEqual(self.sign("order 14", ca_type="5"), "")
        self.assertEqual(self.last_error(), BAD_ARGUMENT)
        self.assertEqual(self.sign("order 14", sign_type="P9"), "")
        self.assertEqual(self.last_error(), BAD_ARGUMENT)
        self.assertEqual(self.requests(), [])

    # ---- the stores --------------------------------------------------------

    def test_store_flow_chooses_by_unit_and_end_date(self):
        certs = self.store_certs
        cases = [
            ("B223456789", "2", "mzt"),    # MZT but not MZT_02
            ("B223456789", "OU02", "mzt02"),
            ("B223456789", "3", "lvtn"),
            ("B223456789", "4", "lvtn"),   # LVTN ends later
            ("D423456789", "4", "d-mzt"),  # MZT ends later
        ]
        for user, ca_type, expected in cases:
            with self.subTest(user=user, ca_type=ca_type):
                data = ("order for %s by %s" % (user, ca_type)).encode()
                p7 = self.sign(data.decode(), ca_type=ca_type, user=user)
                self.assertTrue(p7, self.last_error())
                self.assertEqual(signer_of(self.pki, p7, data), pem_body(certs[expected]))


if __name__ == "__main__":
    unittest.main()
