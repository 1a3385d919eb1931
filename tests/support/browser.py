"""What the browser tests share: a page folder served on a loopback origin
that the gateway lets in, and a browser profile that trusts the gateway's
authority."""

import functools
import http.server
import os
import shutil
import subprocess
import threading

BROWSER_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "browser"))
TEST_PAGE_DIR = os.path.join(BROWSER_DIR, "page")
HOSTILE_PAGE_DIR = os.path.join(BROWSER_DIR, "hostile")


def require_browser():
    if not shutil.which("chromium") or not os.path.isdir(
            os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        raise AssertionError("chromium and playwright-core are needed: run scripts/setup-deps.sh")


def trust_authority(env):
    """Checks that the gateway, at its start, made Chromium of `env`'s HOME
    trust its authority (the NSS database ~/.pki/nssdb)."""
    nssdb = os.path.join(env.home, ".pki", "nssdb")
    listed = subprocess.run(["certutil", "-L", "-d", "sql:" + nssdb, "-n", "MZTKelvane authority",
                             "-a"], capture_output=True, text=True)
    if listed.returncode != 0:
        raise AssertionError("the gateway did not add its authority to %s: %s"
                             % (nssdb, listed.stdout + listed.stderr))


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class PageServer:
    """Serves `folder` on http://<host>:<free port> (host 127.0.0.1 or
    localhost), an origin that `env`'s gateway allows unless `allow` is
    false."""

    def __init__(self, env, folder=TEST_PAGE_DIR, host="127.0.0.1", allow=True):
        handler = functools.partial(_QuietHandler, directory=folder)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.origin = "http://%s:%d" % (host, self.server.server_address[1])
        if allow:
            env.allow_origins(self.origin)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path="index.html"):
        return "%s/%s" % (self.origin, path)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
