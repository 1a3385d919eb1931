"""A page verifies signatures through the real gateway and has signed
content written to a file:

- a message made by `openssl cms -sign` and the gateway's own RQCAPIAuth
  signature both verify with RQCAPIVerify, which then names the signer;
  changed data does not verify and leaves no signer to read back;
- RQCAPIVerifiedContent2File writes the signed content into the user's
  Documents folder and refuses a path outside the allowed folders with 5906.
"""

import base64
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from gateway import Gateway, IsolatedEnvironment, call, session_request  # noqa: E402
from pki import Pki, pem_body  # noqa: E402

ORIGIN = "https://trade.example"
TEXT = "Order 5521: buy 40 shares"
SUBJECT = "CN=Verify Signer"
PATH_REFUSED = 5906


class VerificationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        env = cls.env = IsolatedEnvironment()
        cls.gateway = None
        try:
            cls.pki = Pki(os.path.join(env.root, "pki"), env.env)
            cls.cert = cls.pki.import_software("signer", "/O=Kelvane Verify/" + SUBJECT, "rsa")
            cls.documents = os.path.join(env.home, "Documents")
            os.makedirs(cls.documents, mode=0o700, exist_ok=True)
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
        self.connection = self.gateway.connection(timeout=60)
        reply = call(self.connection, session_request("KelvaneEcho"), ORIGIN)
        self.assertEqual(reply.get("result"), "0", reply)
        self.session_id = reply["SessionID"]
        self.assertEqual(self.on("SetCodePage", codepage="65001"), {"result": "0"})

    def on(self, function, **keys):
        return call(self.connection,
                    dict(SessionId=self.session_id, FunctionName=function, **keys), ORIGIN)

    def verify(self, p7_base64, data):
        reply = self.on("RQCAPIVerify", strSignature=p7_base64, bData=data, strSubject="",
                        Flags="0", iKeyUsage="0", nTime="0")
        return int(reply["result"])

    def signer(self):
        return "".join(self.on("GetVerifyRtnCert").get("result", "").split())

    def openssl_message(self, data):
        """An attached PKCS#7 of `data` (bytes) by the imported certificate,
        as base64."""
        path = self.pki.path("message.data")
        with open(path, "wb") as f:
            f.write(data)
        der = subprocess.run(["openssl", "cms", "-sign", "-binary", "-nodetach", "-md", "sha256",
                              "-signer", self.cert, "-inkey", self.pki.path("signer.key.pem"),
                              "-in", path, "-outform", "DER"],
                             capture_output=True, check=True, timeout=60).stdout
        return base64.b64encode(der).decode()

    def test_openssl_and_own_signatures_verify(self):
        signed = self.on("RQCAPIAuth", strData=TEXT, strSubject=SUBJECT, strProvider="",
                         strPin="", iFlags="0", iKeyUsage="0")
        own = signed.get("result", "")
        self.assertTrue(own, signed)
        for name, p7 in (("openssl", self.openssl_message(TEXT.encode())), ("own", own)):
            with self.subTest(name):
                self.assertEqual(self.verify(p7, TEXT), 0)
                self.assertEqual(self.signer(), pem_body(self.cert))
                self.assertNotEqual(self.verify(p7, TEXT.replace("40", "41")), 0)
                self.assertEqual(self.on("GetVerifyRtnCert").get("result", ""), "")

    def test_content_goes_to_documents_and_not_outside(self):
        content = "Signed content \u7c3d\u7ae0\n".encode()
        p7 = self.openssl_message(content)
        inside = os.path.join(self.documents, "content.txt")
        reply = self.on("RQCAPIVerifiedContent2File", pkcs7signature=p7, reserved="", Flags="0",
                        outfile=inside)
        self.assertEqual(reply, {"result": "0"})
        with open(inside, "rb") as f:
            self.assertEqual(f.read(), content)

        outside = os.path.join(self.env.root, "outside.txt")
        reply = self.on("RQCAPIVerifiedContent2File", pkcs7signature=p7, reserved="", Flags="0",
                        outfile=outside)
        self.assertEqual(reply, {"result": str(PATH_REFUSED)})
        self.assertFalse(os.path.exists(outside))


if __name__ == "__main__":
    unittest.main()
