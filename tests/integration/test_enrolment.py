"""A whole enrolment through a page against a test authority run with
`openssl ca`: the page sets the provider properties, asks for a PKCS#10
request (checked with `openssl req -verify` and `-text`), the authority
issues it, the page installs the certificate, and the new certificate then
signs (`openssl cms -verify`). The same with a SoftHSM2 token, where the key
is made on the token and never leaves it; the certificate is written next to
it. Also: a refused Root confirmation adds nothing, and deleting a user
certificate removes its key.
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from page_session import PageSessionTest  # noqa: E402
from pki import Pki, SoftToken, cms_verify, pem_body, run  # noqa: E402

SOFTWARE_PROVIDER = "Microsoft Enhanced RSA and AES Cryptographic Provider"
CARD_PROVIDER = "Microsoft Smart Card Key Storage Provider"
SIGNATURE_KEY = 2
NO_PENDING_KEY = 5060


class EnrolmentTest(PageSessionTest):
    @classmethod
    def prepare(cls, env):
        cls.pki = Pki(os.path.join(env.root, "pki"), env.env)
        cls.token = SoftToken(env.root, env.env, "enrolcard")
        cls.authority = cls.make_authority(os.path.join(env.root, "authority"))

    @classmethod
    def make_authority(cls, folder):
        """An `openssl ca` configuration around the test authority that keeps
        the request's subject and extensions."""
        os.makedirs(os.path.join(folder, "issued"))
        with open(os.path.join(folder, "index.txt"), "w"):
            pass
        with open(os.path.join(folder, "serial"), "w") as f:
            f.write("1000\n")
        config = os.path.join(folder, "ca.cnf")
        with open(config, "w") as f:
            f.write("[ ca ]\ndefault_ca = test\n[ test ]\ndir = %s\ndatabase = $dir/index.txt\n"
                    "new_certs_dir = $dir/issued\nserial = $dir/serial\ndefault_md = sha256\n"
                    "policy = any\ncopy_extensions = copy\ndefault_days = 30\n"
                    "unique_subject = no\n[ any ]\ncommonName = supplied\n"
                    "organizationName = optional\ncountryName = optional\n" % folder)
        return config

    # ---- helpers ---------------------------------------------------------

    def put(self, name, value):
        self.assertEqual(self.on("KelvaneProperty_propput_" + name, PropertyParameter=str(value)),
                         {"result": "0"})

    def request(self, dn, alt_names):
        """createPKCS10 through the page; the request as PEM, checked by
        `openssl req -verify`; returns (pem path, `openssl req -text`)."""
        b64 = self.result("createPKCS10", dn=dn, bOID=alt_names)
        self.assertTrue(b64, "no request: %d" % self.last_error())
        path = os.path.join(self.env.root, "request-%d.pem" % len(os.listdir(self.env.root)))
        body = "".join(b64.split())
        with open(path, "w") as f:
            f.write("-----BEGIN CERTIFICATE REQUEST-----\n")
            f.write("".join(body[i:i + 64] + "\n" for i in range(0, len(body), 64)))
            f.write("-----END CERTIFICATE REQUEST-----\n")
        verified = subprocess.run(["openssl", "req", "-verify", "-noout", "-in", path],
                                  capture_output=True, text=True, timeout=60)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        return path, run(["openssl", "req", "-text", "-noout", "-in", path])

    def issue(self, request_path):
        cert = request_path.replace(".pem", ".cert.pem")
        run(["openssl", "ca", "-batch", "-config", self.authority, "-cert", self.pki.ca_cert,
             "-keyfile", self.pki.ca_key, "-preserveDN", "-notext", "-in", request_path, "-out",
             cert])
        return cert

    def signs(self, subject):
        p7 = self.result("RQCAPIAuth", strData="order 77", strSubject=subject, strProvider="",
                         strPin="", iFlags="0", iKeyUsage="0")
        return bool(p7) and cms_verify(self.pki, p7, b"order 77") == b"order 77"

    def key_files(self):
        found = set()
        for folder, _, names in os.walk(self.env.root):
            if "/Keys/" in folder + "/":
                found.update(os.path.join(folder, n) for n in names if n.endswith(".p8"))
        return found

    # ---- tests -----------------------------------------------------------

    def test_software_enrolment_from_request_to_signature(self):
        self.put("providerName", SOFTWARE_PROVIDER)
        self.put("providerType", 24)
        self.put("KeySpec", SIGNATURE_KEY)
        self.put("GenKeyFlags", 0)
        self.put("HashAlgorithm", "SHA256")
        keys_before = self.key_files()
        request, text = self.request("CN=Enrol User, O=Kelvane Enrol, C=TW",
                                     "DNS:enrol.example, Email:enrol@example.com")
        self.assertIn("Subject: CN = Enrol User, O = Kelvane Enrol, C = TW", text)
        self.assertIn("X509v3 Key Usage: critical", text)
        self.assertIn("Digital Signature", text)
        self.assertIn("DNS:enrol.example", text)
        self.assertIn("email:enrol@example.com", text)
        self.assertIn("sha256WithRSAEncryption", text)
        self.assertEqual(len(self.key_files() - keys_before), 1)

        cert = self.issue(request)
        # The authority's root joins the Root store with the user's consent.
        self.script({"status": 0})
        self.assertEqual(self.result("RQCAPI_InstallCert", strCertificate=pem_body(self.pki.ca_cert),
                                     iFlags="0"), "0")
        self.put("DeleteRequestCert", 1)
        self.assertEqual(self.on("acceptPKCS7", strCert=pem_body(cert)), {"result": "0"})
        self.assertEqual(self.last_error(), 0)
        self.assertTrue(self.signs("CN=Enrol User"))
        # A certificate whose key is nowhere is refused: the call fails with
        # the system's error (61011 to the page) and the status says why.
        self.assertEqual(self.result("RQCAPI_AcceptPKCS7", strCertificate=pem_body(self.pki.ca_cert),
                                     iFlags="0"), "61011")
        self.assertEqual(self.last_error(), NO_PENDING_KEY)

        # Deleting the certificate takes its key with it.
        self.assertEqual(self.result("RQCAPI_DeleteUsrCert", subject="CN=Enrol User",
                                     flag="0", keyUsage="0"), "0")
        self.assertEqual(self.key_files(), keys_before)
        self.assertFalse(self.signs("CN=Enrol User"))

    def test_card_enrolment_keeps_the_key_on_the_card(self):
        # The present card's provider is offered with the software ones.
        self.put("providerType", 0)
        names = []
        while len(names) < 20:
            name = self.result("enumProviders", dwIndex=str(len(names)), dwFlags="0")
            if not name:
                break
            names.append(name)
        self.assertIn(CARD_PROVIDER, names)
        self.assertIn("Microsoft Software Key Storage Provider", names)
        self.put("providerName", CARD_PROVIDER)
        self.put("KeySpec", SIGNATURE_KEY)
        self.put("GenKeyFlags", 256 << 16)  # EC P-256
        self.put("HashAlgorithm", "SHA256")
        keys_before = self.key_files()
        pin = {"status": 0, "password": SoftToken.PIN}
        self.script(pin, pin, pin)
        request, text = self.request("CN=Card Enrolee, O=Kelvane Enrol", "")
        self.assertIn("ecdsa-with-SHA256", text)
        self.assertEqual(self.key_files(), keys_before)  # nothing in software
        cert = self.issue(request)
        self.put("WriteCertToCSP", 1)
        self.script(pin, pin)
        self.assertEqual(self.on("acceptPKCS7", strCert=pem_body(cert)), {"result": "0"})
        self.assertEqual(self.last_error(), 0)
        objects = self.token.tool("--login", "--pin", SoftToken.PIN, "--list-objects")
        ids = {}
        kind = None
        for line in objects.splitlines():
            if line and not line[0].isspace():
                kind = line.split(";", 1)[0].strip()
            elif line.strip().startswith("ID:"):
                ids.setdefault(line.split(":", 1)[1].strip(), set()).add(kind)
        self.assertIn({"Private Key Object", "Public Key Object", "Certificate Object"},
                      list(ids.values()), objects)
        self.script(pin)
        self.assertTrue(self.signs("CN=Card Enrolee"))
        self.assertEqual(self.key_files(), keys_before)

        # The card's certificates copied into the personal store and out.
        self.assertEqual(self.result("RQCAPIRegisterCertificate", strProvider=CARD_PROVIDER), "0")
        self.assertEqual(self.result("RQCAPIUnRegisterCertificateEx", bProvider=CARD_PROVIDER,
                                     iFlags="0"), "0")
        self.assertEqual(self.result("RQCAPIUnRegisterCertificateEx", bProvider=CARD_PROVIDER,
                                     iFlags="0"), "5010")

    def test_refused_root_adds_nothing_and_a_failed_request_leaves_no_key(self):
        self.script({"status": 5070})
        self.assertEqual(self.result("RQCAPI_InstallCert", strCertificate=pem_body(self.pki.ca_cert),
                                     iFlags="0"), "5070")
        keys_before = self.key_files()
        self.put("providerName", SOFTWARE_PROVIDER)
        self.put("providerType", 24)
        reply = self.on("createPKCS10", dn="nothing=here", bOID="")
        self.assertEqual(reply.get("result", ""), "61011")  # a failed call
        self.assertEqual(self.key_files(), keys_before)
        self.assertEqual(self.result("enumProviders", dwIndex="0", dwFlags="0"), SOFTWARE_PROVIDER)
        self.assertEqual(self.result("enumProviders", dwIndex="99", dwFlags="0"), "")
        self.assertEqual(self.last_error(), 5001)


if __name__ == "__main__":
    unittest.main()
