"""A page signs with a software key (RQCAPIAuth, no dialog flags) while the
key's container changes on disk between its requests. The gateway keeps
decoded keys between signatures; the next signature must come from what the
container holds then:

- the key and its certificate renewed in place (the same container, a new
  key): the next signature verifies with the new public key and not with
  the old one, checked by openssl outside the gateway;
- the container's key file deleted: the next request is refused with an
  error code and no signature.
"""

import base64
import hashlib
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from gateway import Gateway, IsolatedEnvironment, call, session_request  # noqa: E402
from pki import Pki, cms_verify, pem_body, run, signer_of  # noqa: E402

ORIGIN = "https://trade.example"
TEXT = "Order 5521: buy 40 shares"
KEY_CANNOT_BE_OPENED = 5203

# Digest algorithms a SignerInfo may name (DER contents of the OID).
DIGESTS = {bytes.fromhex("2b0e03021a"): "sha1", bytes.fromhex("608648016503040201"): "sha256",
           bytes.fromhex("608648016503040202"): "sha384",
           bytes.fromhex("608648016503040203"): "sha512"}


def der_elements(data, start=0, end=None):
    """(tag, header start, content start, content end) of each DER element
    in data[start:end]."""
    end = len(data) if end is None else end
    while start < end:
        tag, length, at = data[start], data[start + 1], start + 2
        if length & 0x80:
            count = length & 0x7F
            length = int.from_bytes(data[at:at + count], "big")
            at += count
        yield tag, start, at, at + length
        start = at + length


def children(data, element):
    return list(der_elements(data, element[2], element[3]))


def signer_signature(p7_der):
    """(digest name, signed bytes, signature) of the first SignerInfo of a
    PKCS#7 SignedData, read from its DER without any crypto library."""
    content_info = next(der_elements(p7_der))
    signed_data = children(p7_der, children(p7_der, content_info)[1])[0]
    signer_infos = children(p7_der, signed_data)[-1]
    signer_info = children(p7_der, signer_infos)[0]
    fields = children(p7_der, signer_info)
    digest_oid = children(p7_der, fields[2])[0]
    digest = DIGESTS[p7_der[digest_oid[2]:digest_oid[3]]]
    attributes = [f for f in fields if f[0] == 0xA0]
    if attributes:
        # Signed attributes are signed as a SET, not under their [0] tag.
        tag, header, _, end = attributes[0]
        signed = b"\x31" + p7_der[header + 1:end]
    else:
        signed = None  # the content itself
    octets = [f for f in fields if f[0] == 0x04][0]
    return digest, signed, p7_der[octets[2]:octets[3]]


def public_key_verifies(folder, public_pem, digest, message, signature):
    """openssl pkeyutl -verify of `signature` over the `digest` of `message`."""
    digest_file = os.path.join(folder, "verify.digest")
    signature_file = os.path.join(folder, "verify.sig")
    with open(digest_file, "wb") as f:
        f.write(hashlib.new(digest, message).digest())
    with open(signature_file, "wb") as f:
        f.write(signature)
    done = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", public_pem,
                           "-pkeyopt", "digest:" + digest, "-in", digest_file, "-sigfile",
                           signature_file], capture_output=True, timeout=60)
    return done.returncode == 0


def replace_file(path, data):
    """Writes a new file and renames it over `path`, as a tool writing a key
    or a certificate would."""
    temporary = path + ".new"
    with open(temporary, "wb") as f:
        f.write(data)
    os.chmod(temporary, 0o600)
    os.replace(temporary, path)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wait_until_settled(paths):
    """The gateway reuses a decoded key only once its files' times are two
    seconds past (a quicker rewrite could leave the same times)."""
    while True:
        newest = max(max(os.stat(p).st_mtime, os.stat(p).st_ctime) for p in paths)
        if int(time.time()) - int(newest) >= 2:
            return
        time.sleep(0.1)


class KeyReplacementTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        env = cls.env = IsolatedEnvironment()
        cls.gateway = None
        try:
            cls.pki = Pki(os.path.join(env.root, "pki"), env.env)
            cls.certs = {}
            for name in ("renewed", "deleted"):
                cls.certs[name] = cls.pki.import_software(
                    name, "/O=Kelvane Keys/CN=%s Signer" % name.capitalize(), "rsa")
            cls.store_folder = os.path.join(env.data_folder, "CertStores", "My")
            cls.key_files = [os.path.join(folder, name) for folder, _, names
                             in os.walk(os.path.join(env.data_folder, "Keys")) for name in names]
            wait_until_settled(cls.key_files)
            cls.gateway = Gateway(env).start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.gateway:
            cls.gateway.stop()
        cls.env.cleanup()

    def der_of(self, cert_pem):
        return subprocess.run(["openssl", "x509", "-in", cert_pem, "-outform", "DER"],
                              capture_output=True, check=True).stdout

    def file_holding(self, paths, content):
        """The one of `paths` whose bytes are `content`."""
        for path in paths:
            if read(path) == content:
                return path
        self.fail("no file holds the certificate")

    def container_of(self, cert_pem):
        """The container's file stem: its certificate is stored beside its key."""
        cert = self.file_holding([p for p in self.key_files if p.endswith(".cer")],
                                 self.der_of(cert_pem))
        return cert[:-len(".cer")]

    def public_key(self, name):
        path = self.pki.path(name + ".pub.pem")
        run(["openssl", "pkey", "-in", self.pki.path(name + ".key.pem"), "-pubout", "-out", path])
        return path

    def open_session(self, connection):
        reply = call(connection, session_request("KelvaneEcho"), ORIGIN)
        self.assertEqual(reply.get("result"), "0", reply)
        session_id = reply["SessionID"]
        self.assertEqual(self.on(connection, session_id, "SetCodePage", codepage="65001"),
                         {"result": "0"})
        return session_id

    def on(self, connection, session_id, function, **keys):
        return call(connection, dict(SessionId=session_id, FunctionName=function, **keys), ORIGIN)

    def sign(self, connection, session_id, subject):
        """RQCAPIAuth without dialogs; (PKCS#7 base64 or "", error code)."""
        signed = self.on(connection, session_id, "RQCAPIAuth", strData=TEXT, strSubject=subject,
                         strProvider="", strPin="", iFlags="0", iKeyUsage="0")
        status = self.on(connection, session_id, "GetErrorCode")
        return signed.get("result", ""), int(status["result"])

    def raw_signature_verifies(self, p7_base64, public_pem):
        digest, signed, signature = signer_signature(base64.b64decode(p7_base64))
        message = TEXT.encode() if signed is None else signed
        return public_key_verifies(self.pki.folder, public_pem, digest, message, signature)

    # ---- tests -----------------------------------------------------------

    def test_a_renewed_key_signs_the_next_request(self):
        subject = "CN=Renewed Signer"
        old_cert = self.certs["renewed"]
        old_public = self.public_key("renewed")
        connection = self.gateway.connection(timeout=60)
        session_id = self.open_session(connection)
        # Twice: the second signature uses the key kept from the first.
        for _ in range(2):
            p7, status = self.sign(connection, session_id, subject)
            self.assertEqual(status, 0)
            self.assertEqual(signer_of(self.pki, p7, TEXT.encode()), pem_body(old_cert))
            self.assertTrue(self.raw_signature_verifies(p7, old_public))

        # The same container gets a new key, and the store and the container
        # the certificate issued for it.
        old_der = self.der_of(old_cert)
        container = self.container_of(old_cert)
        store_cert = self.file_holding(
            [os.path.join(self.store_folder, name) for name in os.listdir(self.store_folder)],
            old_der)
        new_key = self.pki.new_key("renewed-2", "rsa")
        new_cert = self.pki.issue("renewed-2", "/O=Kelvane Keys/CN=Renewed Signer", new_key)
        new_public = self.public_key("renewed-2")
        new_p8 = subprocess.run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-outform", "DER",
                                 "-in", new_key], capture_output=True, check=True).stdout
        replace_file(container + ".p8", new_p8)
        replace_file(container + ".cer", self.der_of(new_cert))
        replace_file(store_cert, self.der_of(new_cert))

        p7, status = self.sign(connection, session_id, subject)
        self.assertEqual(status, 0)
        self.assertEqual(cms_verify(self.pki, p7, TEXT.encode()), TEXT.encode())
        self.assertEqual(signer_of(self.pki, p7, TEXT.encode()), pem_body(new_cert))
        self.assertTrue(self.raw_signature_verifies(p7, new_public))
        self.assertFalse(self.raw_signature_verifies(p7, old_public))
        connection.close()

    def test_a_deleted_key_is_refused(self):
        subject = "CN=Deleted Signer"
        connection = self.gateway.connection(timeout=60)
        session_id = self.open_session(connection)
        for _ in range(2):
            p7, status = self.sign(connection, session_id, subject)
            self.assertEqual(status, 0)
            self.assertTrue(self.raw_signature_verifies(p7, self.public_key("deleted")))

        os.remove(self.container_of(self.certs["deleted"]) + ".p8")

        p7, status = self.sign(connection, session_id, subject)
        self.assertEqual(p7, "", "a signature came back")
        self.assertEqual(status, KEY_CANNOT_BE_OPENED)
        connection.close()


if __name__ == "__main__":
    unittest.main()
