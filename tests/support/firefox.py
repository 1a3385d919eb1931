"""Headless Firefox driven through its Marionette protocol, to see whether a
profile accepts a server's certificate. No driver program is needed: the
protocol is JSON over a local socket, each message prefixed by its length."""

import json
import os
import shutil
import socket
import subprocess
import time

FIREFOX = shutil.which("firefox-esr") or shutil.which("firefox")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Firefox:
    """Firefox on `profile` (a folder) with the environment `env`."""

    def __init__(self, profile, env):
        self.port = free_port()
        with open(os.path.join(profile, "user.js"), "w") as f:
            f.write('user_pref("marionette.port", %d);\n' % self.port)
            # Nothing that reaches the network by itself.
            f.write('user_pref("app.update.disabledForTesting", true);\n')
            f.write('user_pref("browser.safebrowsing.update.enabled", false);\n')
            f.write('user_pref("network.captive-portal-service.enabled", false);\n')
        self.process = subprocess.Popen(
            [FIREFOX, "--headless", "--marionette", "--no-remote", "--profile", profile,
             "about:blank"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.sock = self._connect(60)
        self.next_id = 0
        self._read()  # the greeting
        error, _ = self.call("WebDriver:NewSession",
                             {"capabilities": {"alwaysMatch": {"acceptInsecureCerts": False}}})
        if error:
            raise RuntimeError("Firefox refused a session: %s" % error)

    def _connect(self, seconds):
        deadline = time.time() + seconds
        while True:
            try:
                return socket.create_connection(("127.0.0.1", self.port), timeout=60)
            except OSError:
                if time.time() > deadline or self.process.poll() is not None:
                    self.close()
                    raise RuntimeError("Firefox did not open its Marionette port")
                time.sleep(0.2)

    def _read(self):
        length = b""
        while not length.endswith(b":"):
            byte = self.sock.recv(1)
            if not byte:
                raise EOFError("Firefox closed the Marionette connection")
            length += byte
        size = int(length[:-1])
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise EOFError("Firefox closed the Marionette connection")
            data += chunk
        return json.loads(data)

    def call(self, command, parameters=None):
        """Returns (error or None, result)."""
        self.next_id += 1
        body = json.dumps([0, self.next_id, command, parameters or {}]).encode()
        self.sock.sendall(b"%d:%s" % (len(body), body))
        _, _, error, result = self._read()
        return error, result

    def visit(self, url):
        """None when the page loaded, else Firefox's error text."""
        error, _ = self.call("WebDriver:Navigate", {"url": url})
        return None if error is None else "%s: %s" % (error.get("error"), error.get("message"))

    def run_async(self, script, *args):
        """Runs `script` in the page; it ends by calling its last argument
        with the result. Returns (error text or None, result)."""
        error, result = self.call("WebDriver:ExecuteAsyncScript",
                                  {"script": script, "args": list(args)})
        if error is not None:
            return "%s: %s" % (error.get("error"), error.get("message")), None
        return None, result.get("value")

    def close(self):
        if getattr(self, "sock", None) is not None:
            self.sock.close()
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
