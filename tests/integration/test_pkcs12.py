"""A page moves PKCS#12 files in and out through the real gateway, checked
with the openssl command line and pkcs11-tool on the other side:

- files made by `openssl pkcs12 -export` (AES-256 with PBKDF2, `-legacy`,
  with a chain and a friendly name, without a password) import through a
  page, and the imported certificate then signs (`openssl cms -verify`);
- an exported file opens with `openssl pkcs12` under AES-256/PBKDF2 and
  holds the key and the chain; a re-protected file opens with the new
  password and holds the same certificates and key;
- counting and checking; a wrong password, a truncated file and a file
  without a key give their codes and change no store and no key folder;
- the same file imported onto a SoftHSM2 token: certificate, private and
  public key under one ID, no software copy of the key, and it signs.
"""

import base64
import hashlib
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from page_session import PageSessionTest  # noqa: E402
from pki import Pki, SoftToken, cms_verify, run  # noqa: E402

PASSWORD = "p12-Pass-7731"
CARD_PROVIDER = "Microsoft Smart Card Key Storage Provider"
NO_PROMPT = 0x1000
EXPORTABLE = 0x1
CHAIN = 0x200
PASSWORD_GIVEN = 0x10
WRONG_PASSWORD = 5071
MALFORMED = 5046
NO_KEY = 5204
NOT_EXPORTABLE = 5205


class Pkcs12Test(PageSessionTest):
    @classmethod
    def prepare(cls, env):
        cls.pki = Pki(os.path.join(env.root, "pki"), env.env)
        cls.token = SoftToken(env.root, env.env, "p12card")

    # ---- helpers ---------------------------------------------------------

    def make_p12(self, name, subject, *options, password=PASSWORD, keys=True):
        """A PKCS#12 of a new RSA certificate made by `openssl pkcs12
        -export`, in Documents; returns its path."""
        key = self.pki.new_key(name, "rsa")
        cert = self.pki.issue(name, subject, key)
        path = os.path.join(self.documents, name + ".p12")
        args = ["openssl", "pkcs12", "-export", "-in", cert, "-out", path,
                "-passout", "pass:" + password, *options]
        args += ["-inkey", key] if keys else ["-nokeys"]
        run(args)
        return path

    def import_file(self, path, password=PASSWORD, flags=0, friendly=""):
        return int(self.result("RQCAPIImportPKCS12Ex", strPwd=password,
                               strFilePath=os.path.dirname(path) + "/",
                               strFileName=os.path.basename(path), friendly_name=friendly,
                               iFlags=str(flags | NO_PROMPT)))

    def signs(self, subject):
        """RQCAPIAuth with the certificate of `subject`; true when openssl
        verifies the signature."""
        p7 = self.result("RQCAPIAuth", strData="order 42", strSubject=subject, strProvider="",
                         strPin="", iFlags="0", iKeyUsage="0")
        return bool(p7) and cms_verify(self.pki, p7, b"order 42") == b"order 42"

    def state(self):
        """Every certificate store entry and key container file of the user
        and the machine: what a failed import must leave as it was."""
        found = {}
        for folder, _, names in os.walk(self.env.root):
            if "/CertStores/" not in folder + "/" and "/Keys/" not in folder + "/":
                continue
            for name in names:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    found[path] = hashlib.sha256(f.read()).hexdigest()
        return found

    def token_objects(self):
        return self.token.tool("--login", "--pin", SoftToken.PIN, "--list-objects")

    # ---- tests -----------------------------------------------------------

    def test_openssl_files_of_each_protection_import_and_sign(self):
        cases = [
            ("aes", "/O=Kelvane P12/CN=P12 Aes", ["-certfile", self.pki.ca_cert, "-name",
                                                  "Trading key"]),
            ("legacy", "/O=Kelvane P12/CN=P12 Legacy", ["-legacy"]),
            ("nopass", "/O=Kelvane P12/CN=P12 Open", []),
        ]
        for name, subject, options in cases:
            with self.subTest(name):
                password = "" if name == "nopass" else PASSWORD
                path = self.make_p12(name, subject, *options, password=password)
                # A root in the file asks before it joins the Root store.
                self.script({"status": 0})
                self.assertEqual(self.import_file(path, password=password), 0)
                self.assertTrue(self.signs(subject.rsplit("/", 1)[1]))
        # Importing again replaces the earlier import.
        path = os.path.join(self.documents, "aes.p12")
        self.assertEqual(self.import_file(path), 0)
        self.assertTrue(self.signs("CN=P12 Aes"))

    def test_export_reimport_and_reprotect(self):
        path = self.make_p12("exp", "/O=Kelvane P12/CN=P12 Export", "-certfile",
                             self.pki.ca_cert)
        self.script({"status": 0})  # the authority joins the Root store
        self.assertEqual(self.import_file(path, flags=EXPORTABLE), 0)
        reply = self.on("RQCAPIExportPKCS12", strSubject="CN=P12 Export",
                        Flags=str(CHAIN | NO_PROMPT), iKeyUsage="0", strPassword="new-Export-9",
                        strFilePath=self.documents + "/", strFileName="exported.pfx")
        self.assertEqual(reply, {"result": "0"})
        exported = os.path.join(self.documents, "exported.pfx")
        info = subprocess.run(["openssl", "pkcs12", "-info", "-noout", "-in", exported,
                               "-passin", "pass:new-Export-9"], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertIn("PBES2, PBKDF2, AES-256-CBC", info.stderr)
        self.assertIn("sha256", info.stderr.lower())
        pem = run(["openssl", "pkcs12", "-in", exported, "-passin", "pass:new-Export-9",
                   "-nodes"])
        self.assertEqual(pem.count("BEGIN CERTIFICATE"), 2)  # the certificate and the root
        self.assertEqual(pem.count("BEGIN PRIVATE KEY"), 1)

        # Re-protection keeps what the file held.
        reply = self.on("RQCAPI_ChangeP12Pwd", strPFXFilepath=exported, strOldPwd="new-Export-9",
                        strNewPwd="third-Pass-3", iFlags="0")
        self.assertEqual(reply, {"result": "0"})
        again = run(["openssl", "pkcs12", "-in", exported, "-passin", "pass:third-Pass-3",
                     "-nodes"])
        self.assertEqual(sorted(block for block in again.split("-----END") if "BEGIN" in block),
                         sorted(block for block in pem.split("-----END") if "BEGIN" in block))
        self.assertEqual(int(self.result("RQCAPI_GetPFXCertCount", sPFXfilepath=exported,
                                         strPasswd="third-Pass-3")), 2)
        with open(exported, "rb") as f:
            b64 = base64.b64encode(f.read()).decode()
        self.assertEqual(self.result("RQCAPI_CheckPFX", sB64PFX=b64, strPasswd="third-Pass-3",
                                     strSubject="CN=P12 Export", iFlags="0", iKeyUsage="0"), "0")
        self.assertNotEqual(self.result("RQCAPI_CheckPFX", sB64PFX=b64, strPasswd="third-Pass-3",
                                        strSubject="CN=Somebody Else", iFlags="0",
                                        iKeyUsage="0"), "0")
        self.assertEqual(self.import_file(exported, password="third-Pass-3"), 0)
        self.assertTrue(self.signs("CN=P12 Export"))

        # A key imported as not exportable stays in.
        locked = self.make_p12("locked", "/O=Kelvane P12/CN=P12 Locked")
        self.assertEqual(self.import_file(locked), 0)
        reply = self.on("RQCAPIExportPKCS12", strSubject="CN=P12 Locked", Flags=str(NO_PROMPT),
                        iKeyUsage="0", strPassword="x-Export-1", strFilePath=self.documents + "/",
                        strFileName="locked-out.pfx")
        self.assertEqual(reply, {"result": str(NOT_EXPORTABLE)})
        self.assertFalse(os.path.exists(os.path.join(self.documents, "locked-out.pfx")))

    def test_failures_leave_stores_and_key_folders_as_they_were(self):
        good = self.make_p12("fail", "/O=Kelvane P12/CN=P12 Failure")
        with open(good, "rb") as f:
            data = f.read()
        truncated = os.path.join(self.documents, "truncated.p12")
        with open(truncated, "wb") as f:
            f.write(data[:len(data) // 2])
        keyless = self.make_p12("keyless", "/O=Kelvane P12/CN=P12 Keyless", keys=False)
        before = self.state()
        for path, password, code in ((good, "wrong", WRONG_PASSWORD),
                                     (truncated, PASSWORD, MALFORMED),
                                     (keyless, PASSWORD, NO_KEY)):
            with self.subTest(os.path.basename(path)):
                self.assertEqual(self.import_file(path, password=password), code)
                self.assertEqual(self.state(), before)
        self.assertFalse(self.signs("CN=P12 Failure"))

    def test_card_import_writes_one_id_and_no_software_key(self):
        path = self.make_p12("card", "/O=Kelvane Cards/CN=P12 Card Holder")
        with open(path, "rb") as f:
            b64 = base64.b64encode(f.read()).decode()
        keys_before = {p for p in self.state() if p.endswith(".p8")}
        objects_before = self.token_objects()
        self.script({"status": 0, "password": SoftToken.PIN})
        reply = self.on("RQCAPIPFXImportSCEx", sPFXfilepath=b64, strPasswd=PASSWORD,
                        strCSP=CARD_PROVIDER, strPin="", iFlags=str(PASSWORD_GIVEN))
        self.assertEqual(reply, {"result": "0"}, self.last_error())
        self.assertEqual({p for p in self.state() if p.endswith(".p8")}, keys_before)
        objects = self.token_objects()
        self.assertNotEqual(objects, objects_before)
        ids = {}  # CKA_ID -> the kinds of object under it
        kind = None
        for line in objects.splitlines():
            if line and not line[0].isspace():
                kind = line.split(";", 1)[0].strip()
            elif line.strip().startswith("ID:"):
                ids.setdefault(line.split(":", 1)[1].strip(), set()).add(kind)
        self.assertIn({"Private Key Object", "Public Key Object", "Certificate Object"},
                      list(ids.values()), objects)
        # The card's certificate signs with the card's key after its PIN.
        self.script({"status": 0, "password": SoftToken.PIN})
        self.assertTrue(self.signs("CN=P12 Card Holder"))


if __name__ == "__main__":
    unittest.main()
