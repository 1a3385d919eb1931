"""A page encrypts and decrypts through the real gateway, checked against the
openssl command line on the other side:

- envelopes for every envelope code, made by the gateway and opened by
  `openssl cms -decrypt`, and made by `openssl cms -encrypt` and opened by
  the gateway, with a software key and with the key of a SoftHSM2 token
  (its PIN asked through the dialog program);
- RQCAPIDecrypt2File writes the content's bytes unchanged, only where the
  page-path policy allows, never through a link, and leaves the target as
  it was when the envelope is tampered with;
- the password-based and raw-key ciphers equal `openssl enc` given the key
  `openssl kdf` derives, for data and for files; a wrong password gives no
  plaintext and leaves the target file alone;
- decrypted text never reaches the log.
"""

import base64
import os
import random
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from page_session import PageSessionTest  # noqa: E402
from pki import Pki, SoftToken, pem_body  # noqa: E402

TEXT = "Order 7730: sell 15 shares \u59d4\u8a17"
BAD_ARGUMENT = 5005
BAD_HEX = 5009
DECRYPT_FAILED = 5064
PATH_REFUSED = 5906

# Envelope codes and the cipher `openssl cms` names for each.
ENVELOPES = {0: "rc4", 1: "des-cbc", 2: "des-ede3-cbc", 4: "rc4", 5: "aes-128-cbc",
             6: "aes-192-cbc", 7: "aes-256-cbc"}
LEGACY = ["-provider", "legacy", "-provider", "default"]
# Symmetric codes: openssl cipher, key and IV lengths.
SYMMETRIC = {1: ("des-cbc", 8, 8), 2: ("des-ede3-cbc", 24, 8), 4: ("rc4", 16, 0),
             5: ("aes-128-cbc", 16, 16), 6: ("aes-192-cbc", 24, 16), 7: ("aes-256-cbc", 32, 16)}
# The default of the "PasswordCipherIV" setting (README).
FIXED_IV = bytes.fromhex("4B454C56414E45315057444349504852")


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True,
                          timeout=60).stdout


def pbkdf2_key_iv(password, key_length, iv_length):
    """The password scheme's derivation: PBKDF2-HMAC-SHA1, no salt, one
    iteration, key then IV."""
    out = openssl("kdf", "-binary", "-keylen", str(key_length + iv_length), "-kdfopt",
                  "digest:SHA1", "-kdfopt", "pass:" + password, "-kdfopt", "hexsalt:",
                  "-kdfopt", "iter:1", "PBKDF2")
    return out[:key_length], out[key_length:]


def openssl_enc(cipher, key, iv, data, decrypt=False):
    args = ["enc", "-" + cipher, "-K", key.hex()] + LEGACY
    if iv:
        args += ["-iv", iv.hex()]
    if decrypt:
        args.append("-d")
    return openssl(*args, data=data)


class EncryptionTest(PageSessionTest):
    @classmethod
    def prepare(cls, env):
        cls.pki = Pki(os.path.join(env.root, "pki"), env.env)
        cls.cert = cls.pki.import_software("recipient", "/O=Kelvane Crypt/CN=Recipient", "rsa")
        cls.key = cls.pki.path("recipient.key.pem")
        cls.token = SoftToken(env.root, env.env, "cryptcard")
        cls.card = cls.token.issue(cls.pki, "card", "/O=Kelvane Cards/CN=Card Recipient")
        env.enable_logging(5)

    # ---- helpers ---------------------------------------------------------

    def openssl_envelope(self, cert, cipher, data):
        path = self.pki.path("envelope.in")
        with open(path, "wb") as f:
            f.write(data)
        der = openssl("cms", "-encrypt", "-binary", *LEGACY, "-" + cipher, "-in", path,
                      "-outform", "DER", cert)
        return base64.b64encode(der).decode()

    def openssl_open(self, envelope_base64):
        return openssl("cms", "-decrypt", *LEGACY, "-inform", "DER", "-inkey", self.key, "-recip",
                       self.cert, data=base64.b64decode(envelope_base64))

    def decrypt(self, envelope):
        return self.result("RQCAPIDecrypt", strCipher=envelope, Flags="0", iKeyUsage="0")

    def pin_dialog(self):
        self.script({"status": 0, "password": SoftToken.PIN})

    # ---- envelopes ---------------------------------------------------------

    def test_envelopes_of_every_code_both_ways_with_software_key(self):
        for code, cipher in ENVELOPES.items():
            with self.subTest(code=code):
                made = self.result("RQCAPICertEncrypt", strCert=pem_body(self.cert), bData=TEXT,
                                   iFlags=str(code))
                self.assertTrue(made, self.last_error())
                self.assertEqual(self.openssl_open(made), TEXT.encode())

                theirs = self.openssl_envelope(self.cert, cipher, TEXT.encode())
                self.assertEqual(self.decrypt(theirs), TEXT)
                self.assertEqual("".join(self.result("GetDecrypRtnCert").split()),
                                 pem_body(self.cert))

        self.assertEqual(self.result("RQCAPICertEncrypt", strCert=pem_body(self.cert), bData=TEXT,
                                     iFlags="3"), "")
        self.assertEqual(self.last_error(), BAD_ARGUMENT)

    def test_token_key_opens_envelopes_of_every_code_after_its_pin(self):
        for code, cipher in ENVELOPES.items():
            for name, envelope in (
                    ("openssl", self.openssl_envelope(self.card, cipher, TEXT.encode())),
                    ("own", self.result("RQCAPICertEncrypt", strCert=pem_body(self.card),
                                        bData=TEXT, iFlags=str(code)))):
                with self.subTest(code=code, made_by=name):
                    self.pin_dialog()
                    self.assertEqual(self.decrypt(envelope), TEXT, self.last_error())
                    self.assertEqual("".join(self.result("GetDecrypRtnCert").split()),
                                     pem_body(self.card))

    def test_recipient_selected_from_the_stores(self):
        # The personal store (0x400), the certificate named by its subject.
        made = self.result("RQCAPIEncrypt", strSubject="CN=Recipient", istore="1024",
                           iSelCertFlags="0", bData=TEXT, Flags="5", iKeyUsage="0")
        self.assertTrue(made, self.last_error())
        self.assertEqual(self.openssl_open(made), TEXT.encode())
        self.assertEqual(self.result("RQCAPIEncrypt", strSubject="CN=Nobody Here", istore="1024",
                                     iSelCertFlags="0", bData=TEXT, Flags="5", iKeyUsage="0"), "")
        self.assertNotEqual(self.last_error(), 0)

    def test_tampered_envelope_gives_no_content_and_forgets_the_recipient(self):
        envelope = bytearray(base64.b64decode(
            self.openssl_envelope(self.cert, "aes-128-cbc", TEXT.encode())))
        self.assertEqual(self.decrypt(base64.b64encode(bytes(envelope)).decode()), TEXT)
        # In CBC a byte of the next-to-last block flips the same byte of the
        # last plaintext block: here the padding length, which then reads
        # past the block. (Flipping a byte of the last block itself garbles
        # it at random, and one time in 256 the padding still looks right.)
        envelope[-17] ^= 0x55
        self.assertEqual(self.decrypt(base64.b64encode(bytes(envelope)).decode()), "")
        self.assertEqual(self.last_error(), DECRYPT_FAILED)
        self.assertEqual(self.result("GetDecrypRtnCert"), "")
        self.assertEqual(self.decrypt(base64.b64encode(bytes(envelope[:-40])).decode()), "")
        self.assertEqual(self.last_error(), DECRYPT_FAILED)

    def test_content_file_is_exact_and_written_only_where_allowed(self):
        content = bytes(range(256)) + b"\r\n\x00tail"
        envelope = self.openssl_envelope(self.cert, "aes-256-cbc", content)
        target = os.path.join(self.documents, "content.bin")
        reply = self.on("RQCAPIDecrypt2File", strCipher=envelope, strOutFilePath=target,
                        Flags="0", iKeyUsage="0")
        self.assertEqual(reply, {"result": "0"})
        with open(target, "rb") as f:
            self.assertEqual(f.read(), content)

        tampered = bytearray(base64.b64decode(envelope))
        tampered[-17] ^= 0x55  # the padding length byte, as above
        reply = self.on("RQCAPIDecrypt2File", strCipher=base64.b64encode(bytes(tampered)).decode(),
                        strOutFilePath=target, Flags="0", iKeyUsage="0")
        self.assertEqual(reply, {"result": str(DECRYPT_FAILED)})
        with open(target, "rb") as f:
            self.assertEqual(f.read(), content)

        outside = os.path.join(self.env.root, "outside.bin")
        link = os.path.join(self.documents, "link.bin")
        os.symlink(outside, link)
        for path in (outside, link):
            with self.subTest(path=path):
                reply = self.on("RQCAPIDecrypt2File", strCipher=envelope, strOutFilePath=path,
                                Flags="0", iKeyUsage="0")
                self.assertEqual(reply, {"result": str(PATH_REFUSED)})
                self.assertFalse(os.path.exists(outside))

    # ---- password-based and raw-key ciphers ----------------------------------------------

    def test_password_ciphers_equal_openssl_enc(self):
        password = "pass phrase \u5bc6\u78bc"
        for code, (cipher, key_length, iv_length) in SYMMETRIC.items():
            with self.subTest(code=code):
                key, _ = pbkdf2_key_iv(password, key_length, iv_length)
                expected = openssl_enc(cipher, key, FIXED_IV[:iv_length], TEXT.encode())
                made = self.result("RQCAPISymmetricEncrypt", iAlgor=str(code), strPasswd=password,
                                   bData=TEXT)
                self.assertEqual(base64.b64decode(made), expected)
                self.assertEqual(self.result("RQCAPISymmetricDecrypt", iAlgor=str(code),
                                             strPasswd=password, cipher=made), TEXT)

        made = self.result("RQCAPISymmetricEncrypt", iAlgor="5", strPasswd=password, bData=TEXT)
        self.assertEqual(self.result("RQCAPISymmetricDecrypt", iAlgor="5",
                                     strPasswd="not the password", cipher=made), "")
        self.assertEqual(self.last_error(), DECRYPT_FAILED)

    def test_raw_key_ciphers_equal_openssl_enc(self):
        key = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
        iv = bytes.fromhex("f0e0d0c0b0a090807060504030201000")
        made = self.result("RQCAPISymmetricRawKeyEncrypt", iAlgor="5", bRawKey=key.hex(),
                           bRawIV=iv.hex(), bData=TEXT)
        self.assertEqual(base64.b64decode(made), openssl_enc("aes-128-cbc", key, iv, TEXT.encode()))
        self.assertEqual(self.result("RQCAPISymmetricRawKeyDecrypt", iAlgor="5", bRawKey=key.hex(),
                                     bRawIV=iv.hex(), bCipher=made), TEXT)
        self.assertEqual(self.result("RQCAPISymmetricRawKeyEncrypt", iAlgor="5",
                                     bRawKey="zz" + key.hex()[2:], bRawIV=iv.hex(), bData=TEXT), "")
        self.assertEqual(self.last_error(), BAD_HEX)

    def test_files_through_the_password_cipher(self):
        password = "file password"
        # Fixed content: the scheme is deterministic, so the wrong password
        # below fails its padding check on every run, not just 255 in 256.
        content = random.Random(15).randbytes(100_000) + b"\x00end"
        source = os.path.join(self.documents, "plain.bin")
        sealed = os.path.join(self.documents, "sealed.bin")
        opened = os.path.join(self.documents, "opened.bin")
        with open(source, "wb") as f:
            f.write(content)
        reply = self.on("RQCAPISymmetricEncryptFile", iAlgor="7", strPasswd=password,
                        bSrcPath=source, bDstPath=sealed)
        self.assertEqual(reply, {"result": "0"})
        key, _ = pbkdf2_key_iv(password, 32, 16)
        with open(sealed, "rb") as f:
            self.assertEqual(openssl_enc("aes-256-cbc", key, FIXED_IV, f.read(), decrypt=True),
                             content)
        reply = self.on("RQCAPISymmetricDecryptFile", iAlgor="7", strPasswd=password,
                        bSrcPath=sealed, bDstPath=opened)
        self.assertEqual(reply, {"result": "0"})
        with open(opened, "rb") as f:
            self.assertEqual(f.read(), content)

        # A wrong password leaves the earlier result in place.
        reply = self.on("RQCAPISymmetricDecryptFile", iAlgor="7", strPasswd="wrong",
                        bSrcPath=sealed, bDstPath=opened)
        self.assertNotEqual(reply, {"result": "0"})
        with open(opened, "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertEqual(sorted(os.listdir(self.documents)),
                         sorted(n for n in os.listdir(self.documents) if ".tmp-" not in n))

        outside = os.path.join(self.env.root, "sealed-outside.bin")
        reply = self.on("RQCAPISymmetricEncryptFile", iAlgor="7", strPasswd=password,
                        bSrcPath=source, bDstPath=outside)
        self.assertEqual(reply, {"result": str(PATH_REFUSED)})
        self.assertFalse(os.path.exists(outside))

    def test_decrypted_text_stays_out_of_the_log(self):
        # Made outside the gateway, so that only an answer could log it.
        secret = "plaintext C0FFEE-%s" % os.urandom(6).hex()
        key, _ = pbkdf2_key_iv("pw", 16, 16)
        made = base64.b64encode(openssl_enc("aes-128-cbc", key, FIXED_IV, secret.encode()))
        self.assertEqual(self.result("RQCAPISymmetricDecrypt", iAlgor="5", strPasswd="pw",
                                     cipher=made.decode()), secret)
        envelope = self.openssl_envelope(self.cert, "aes-128-cbc", secret.encode())
        self.assertEqual(self.decrypt(envelope), secret)
        log = ""
        for folder, _, names in os.walk(self.env.root):
            if os.path.basename(folder) == "log":
                for name in names:
                    with open(os.path.join(folder, name), errors="replace") as f:
                        log += f.read()
        self.assertIn("Component result: ****", log)
        self.assertNotIn(secret, log)

if __name__ == "__main__":
    unittest.main()
