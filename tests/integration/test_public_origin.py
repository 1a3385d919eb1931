"""A firm's page is a public https site; Chromium lets such a page reach the
gateway on 127.0.0.1 only after the user allowed the site to access apps and
services on this device. Headless Chromium against the real gateway:

- the page is served over HTTPS by a local server whose certificate for
  trade.example.com comes from a throw-away authority, trusted like the
  gateway's in the browser profile; the host resolver maps the name to
  127.0.0.1 and the server's address is declared public;
- without the permission the browser blocks the call itself: the page sees
  a failed fetch and the gateway is never asked;
- a public page over plain http cannot be granted the permission at all;
- with it the page opens a session (its origin is on the machine's
  allow-list) and signs with an imported software certificate without any
  dialog; openssl verifies the PKCS#7.
"""

import functools
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from browser import (BROWSER_DIR, TEST_PAGE_DIR, PageServer, require_browser,  # noqa: E402
                     trust_authority)
from gateway import PORTS, Gateway, IsolatedEnvironment, session_request  # noqa: E402
from pki import Pki, cms_verify, run  # noqa: E402

SITE = "trade.example.com"
TEXT = "Public page order 4417: sell 200 shares"


def make_site_certificate(folder, nssdb):
    """A throw-away authority and its server certificate for SITE; the
    authority is trusted in the browser's NSS database. Returns (cert, key)."""
    os.makedirs(folder, mode=0o700)
    ca_key, ca_cert = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr = os.path.join(folder, "site.key"), os.path.join(folder, "site.csr")
    cert, ext = os.path.join(folder, "site.pem"), os.path.join(folder, "site.ext")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", ca_key, "-out", ca_cert, "-subj", "/CN=Throw-away Site Authority",
         "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign"])
    run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", csr, "-subj", "/CN=" + SITE])
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n"
                % SITE)
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
         "-set_serial", "0x5E11", "-days", "2", "-extfile", ext, "-out", cert])
    run(["certutil", "-A", "-d", "sql:" + nssdb, "-n", "Throw-away site authority", "-t", "C,,",
         "-i", ca_cert])
    return cert, key


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class HttpsPageServer:
    """Serves the test page over HTTPS on 127.0.0.1 with SITE's certificate."""

    def __init__(self, cert, key):
        handler = functools.partial(_QuietHandler, directory=TEST_PAGE_DIR)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.origin = "https://%s:%d" % (SITE, self.port)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class PublicOriginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_browser()
        env = cls.env = IsolatedEnvironment()
        cls.gateway = cls.server = None
        try:
            cls.pki = Pki(os.path.join(env.root, "pki"), env.env)
            cls.cert = cls.pki.import_software("public", "/O=Kelvane Public/CN=Public Signer", "ec")
            env.enable_logging()
            cls.gateway = Gateway(env).start()
            trust_authority(env)
            site_cert, site_key = make_site_certificate(os.path.join(env.root, "site"),
                                                        os.path.join(env.home, ".pki", "nssdb"))
            cls.server = HttpsPageServer(site_cert, site_key)
            env.allow_origins(cls.server.origin)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.server:
            cls.server.close()
        if cls.gateway:
            cls.gateway.stop()
        cls.env.cleanup()

    def run_page(self, permission, requests, origin=None, port=None):
        """Runs `requests` as one session of the public page (by default the
        https one); returns what the page saw and the gateway's log lines
        written meanwhile."""
        log_before = len(self.env.log_text())
        done = subprocess.run(
            ["node", "run_public.mjs", "%s/index.html" % (origin or self.server.origin),
             str(port or self.server.port), str(PORTS[0]), permission, json.dumps(requests)],
            cwd=BROWSER_DIR, env=self.env.env, capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout.strip().splitlines()[-1]), self.env.log_text()[log_before:]

    def test_without_the_permission_the_browser_blocks_the_call(self):
        shown, log = self.run_page("deny", [session_request("KelvaneEcho")])
        self.assertEqual(shown["states"]["loopback-network"], "prompt")
        self.assertEqual(shown.get("error"), "TypeError: Failed to fetch", shown)
        self.assertTrue(any("Permission was denied" in line and "loopback" in line
                            for line in shown["console"]), shown["console"])
        # The request never left the browser: the gateway checked no origin.
        self.assertNotIn("Origin consent", log)

    def test_a_public_page_over_plain_http_cannot_be_allowed(self):
        # The gateway would let it in, but the browser offers the permission
        # to secure pages only and blocks the call.
        server = PageServer(self.env, TEST_PAGE_DIR, host=SITE)
        try:
            port = server.server.server_address[1]
            shown, log = self.run_page("grant", [session_request("KelvaneEcho")],
                                       origin=server.origin, port=port)
        finally:
            server.close()
        self.assertIn("can't be granted", shown["grantError"] or "")
        self.assertEqual(shown.get("error"), "TypeError: Failed to fetch", shown)
        self.assertTrue(any("not a secure context" in line for line in shown["console"]),
                        shown["console"])
        self.assertNotIn("Origin consent", log)

    def test_with_the_permission_the_page_opens_a_session_and_signs(self):
        shown, log = self.run_page("grant", [
            session_request("KelvaneEcho"),
            {"FunctionName": "SetCodePage", "codepage": "65001"},
            {"FunctionName": "RQCAPIAuth", "strData": TEXT, "strSubject": "CN=Public Signer",
             "strProvider": "", "strPin": "", "iFlags": "0", "iKeyUsage": "0"},
            {"FunctionName": "GetErrorCode"},
        ])
        self.assertEqual(shown["states"]["loopback-network"], "granted")
        self.assertNotIn("error", shown)
        self.assertIsNone(shown.get("grantError"))
        echo, _, signed, status = shown["replies"]
        self.assertEqual(echo["result"], "0", echo)
        self.assertRegex(echo["SessionID"], r"^[0-9A-Z]{8}_SID$")
        self.assertIn("Origin consent: on the machine's allow-list: " + self.server.origin, log)
        self.assertEqual(status, {"result": "0"})
        self.assertEqual(cms_verify(self.pki, signed["result"], TEXT.encode()), TEXT.encode())


if __name__ == "__main__":
    unittest.main()
