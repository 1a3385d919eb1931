"""Certificates and keys for the signing tests, made with openssl,
softhsm2-util and pkcs11-tool inside an IsolatedEnvironment.

A small authority issues signing certificates; software ones go into the
user's store through MZTKelvaneImportPfx (as a user would import a PKCS#12
file), token ones live on a SoftHSM2 token that stands in for a smart card.
"""

import base64
import os
import re
import subprocess

from gateway import PROGRAM_DIR

SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
IMPORT_PFX = os.path.join(PROGRAM_DIR, "MZTKelvaneImportPfx")
SIGNING_USAGE = "critical,digitalSignature,nonRepudiation"


def run(args, env=None, stdin=None):
    done = subprocess.run(args, env=env, input=stdin, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError("%s failed (%d): %s%s" % (" ".join(args[:3]), done.returncode,
                                                     done.stdout, done.stderr))
    return done.stdout


class Pki:
    """An authority in `folder` and the certificates it issues."""

    def __init__(self, folder, env):
        self.folder = folder
        self.env = env
        os.makedirs(folder, mode=0o700, exist_ok=True)
        self.ca_key = self.path("ca.key.pem")
        self.ca_cert = self.path("ca.cert.pem")
        run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", self.ca_key])
        run(["openssl", "req", "-x509", "-new", "-key", self.ca_key, "-subj",
             "/O=Kelvane Test/CN=Kelvane Test Authority", "-days", "3650", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-out", self.ca_cert])
        self.serial = 0x5B00

    def path(self, name):
        return os.path.join(self.folder, name)

    def new_key(self, name, kind):
        key = self.path(name + ".key.pem")
        if kind == "rsa":
            run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                 "-out", key])
        else:
            run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-out", key])
        return key

    def issue(self, name, subject, key, public_key=None, days=365):
        """Signs a certificate for `key` (or for the public key PEM
        `public_key`, whose private half lives elsewhere). Returns the
        certificate's PEM path; its serial number is in `serial_of`."""
        self.serial += 1
        csr = self.path(name + ".csr")
        run(["openssl", "req", "-new", "-utf8", "-key", key, "-subj", subject, "-out", csr])
        ext = self.path(name + ".ext")
        with open(ext, "w") as f:
            f.write("[ ext ]\nbasicConstraints = CA:FALSE\nkeyUsage = %s\n" % SIGNING_USAGE)
        cert = self.path(name + ".cert.pem")
        args = ["openssl", "x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", self.ca_key,
                "-set_serial", "0x%X" % self.serial, "-days", str(days), "-extfile", ext,
                "-extensions", "ext", "-out", cert]
        if public_key:
            args += ["-force_pubkey", public_key]
        run(args)
        return cert

    def serial_of(self, cert):
        text = run(["openssl", "x509", "-noout", "-serial", "-in", cert])
        return text.strip().split("=", 1)[1]

    def import_software(self, name, subject, kind, days=365):
        """A software certificate and key, imported into the user's store
        from a PKCS#12 file the way the README tells a user to."""
        key = self.new_key(name, kind)
        cert = self.issue(name, subject, key, days=days)
        p12 = self.path(name + ".p12")
        password = "import-" + name
        run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-passout",
             "pass:" + password, "-out", p12])
        run([IMPORT_PFX, p12], env=self.env, stdin=password + "\n")
        return cert


class SoftToken:
    """A SoftHSM2 token in the environment's own token folder, found by the
    gateway through MZTKELVANE_PKCS11_MODULE."""

    PIN = "246810"
    SO_PIN = "13579111"

    def __init__(self, root, env, label):
        self.env = env
        self.label = label
        tokens = os.path.join(root, "tokens")
        os.makedirs(tokens, mode=0o700, exist_ok=True)
        conf = os.path.join(root, "softhsm2.conf")
        with open(conf, "w") as f:
            f.write("directories.tokendir = %s\nobjectstore.backend = file\n"
                    "log.level = ERROR\nslots.removable = false\n" % tokens)
        env["SOFTHSM2_CONF"] = conf
        env["MZTKELVANE_PKCS11_MODULE"] = SOFTHSM_MODULE
        run(["softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", self.SO_PIN,
             "--pin", self.PIN], env=env)

    def tool(self, *args):
        return run(["pkcs11-tool", "--module", SOFTHSM_MODULE, "--token-label", self.label,
                    *args], env=self.env)

    def issue(self, pki, name, subject, key_id="01"):
        """A key pair made on the token and its certificate written beside it."""
        self.tool("--login", "--pin", self.PIN, "--keypairgen", "--key-type", "rsa:2048", "--id",
                  key_id, "--label", name)
        der = pki.path(name + ".pub.der")
        public_pem = pki.path(name + ".pub.pem")
        self.tool("--read-object", "--type", "pubkey", "--id", key_id, "-o", der)
        run(["openssl", "pkey", "-pubin", "-inform", "DER", "-in", der, "-out", public_pem])
        # The request is signed by a throw-away key; the certificate carries
        # the token's public key.
        throwaway = pki.new_key(name + ".throwaway", "ec")
        cert = pki.issue(name, subject, throwaway, public_key=public_pem)
        cert_der = pki.path(name + ".cert.der")
        run(["openssl", "x509", "-in", cert, "-outform", "DER", "-out", cert_der])
        self.tool("--login", "--pin", self.PIN, "--write-object", cert_der, "--type", "cert",
                  "--id", key_id, "--label", name)
        return cert


def cms_verify(pki, p7_base64, data):
    """`openssl cms -verify` of a base64 PKCS#7 over exactly `data` (bytes)
    against the test authority; returns the content it vouches for."""
    p7 = pki.path("verify.p7")
    content = pki.path("verify.data")
    out = pki.path("verify.out")
    body = re.sub(r"\s", "", p7_base64)
    with open(p7, "w") as f:
        f.write("-----BEGIN PKCS7-----\n")
        f.write("".join(body[i:i + 64] + "\n" for i in range(0, len(body), 64)))
        f.write("-----END PKCS7-----\n")
    with open(content, "wb") as f:
        f.write(data)
    args = ["openssl", "cms", "-verify", "-binary", "-CAfile", pki.ca_cert, "-inform", "PEM",
            "-in", p7, "-out", out]
    done = subprocess.run(args + ["-content", content], capture_output=True, timeout=60)
    if done.returncode != 0:
        # An attached PKCS#7 carries its content and takes no -content.
        done = subprocess.run(args, capture_output=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("openssl cms -verify refused the PKCS#7: %s" % done.stderr.decode())
    with open(out, "rb") as f:
        return f.read()


def signer_of(pki, p7_base64, data):
    """The certificate (PEM body) that signed a base64 PKCS#7 over `data`
    (bytes), after `openssl cms -verify` accepted it against the test
    authority."""
    p7 = pki.path("signer.p7")
    content = pki.path("signer.data")
    signer = pki.path("signer.pem")
    with open(p7, "wb") as f:
        f.write(base64.b64decode(p7_base64))
    with open(content, "wb") as f:
        f.write(data)
    done = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", p7,
                           "-content", content, "-CAfile", pki.ca_cert, "-signer", signer, "-out",
                           "/dev/null"], capture_output=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("openssl cms -verify refused the PKCS#7: %s" % done.stderr.decode())
    return pem_body(signer)


def pem_body(path):
    """The base64 body of the first certificate in a PEM file, without line breaks."""
    with open(path) as f:
        text = f.read()
    start = text.index("-----BEGIN CERTIFICATE-----") + len("-----BEGIN CERTIFICATE-----")
    return "".join(text[start:text.index("-----END CERTIFICATE-----")].split())
