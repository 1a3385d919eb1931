"""Starts the real MZTKelvane in an isolated environment and talks to it.

Every test gets its own HOME, XDG folders, TMPDIR and machine folder, so
nothing outside them is read or written. The HTTPS identity (whose RSA 4096
key takes seconds to make) is made once per test run and copied into each
environment.
"""

import base64
import glob
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

PORTS = (56312, 56322, 56342)
BUILD_DIR = os.environ.get("KELVANE_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
PROGRAM_DIR = os.path.join(BUILD_DIR, "bin")
GATEWAY = os.path.join(PROGRAM_DIR, "MZTKelvane")
REGISTER = os.path.join(PROGRAM_DIR, "MZTKelvaneRegister")
COMPONENT = os.path.join(PROGRAM_DIR, "MZT", "MZTQoCAPIATLNQD.so")
REGSET = os.path.join(BUILD_DIR, "KelvaneSession", "consent_tests", "kelvane_regset")
IDENTITY_CACHE = os.path.join(BUILD_DIR, "test-identity")


# Origins of the pages the tests play.
DEFAULT_ORIGINS = ("https://trade.example", "https://other.example")


class IsolatedEnvironment:
    """A private HOME with XDG folders, TMPDIR and machine folder, in which
    the crypto component is registered as the installer would do it."""

    def __init__(self, register=True):
        self.root = tempfile.mkdtemp(prefix="kelvane-test-")
        os.chmod(self.root, 0o700)
        self.home = self._folder("home")
        self.env = dict(os.environ)
        self.env.update(
            HOME=self.home,
            XDG_DATA_HOME=self._folder("home/.local/share"),
            XDG_CONFIG_HOME=self._folder("home/.config"),
            XDG_RUNTIME_DIR=self._folder("runtime"),
            TMPDIR=self._folder("tmp"),
            MZTKELVANE_MACHINE_DIR=self._folder("machine"),
        )
        self.data_folder = os.path.join(self.env["XDG_DATA_HOME"], "MZTKelvane")
        self.user_temp = os.path.join(self.env["TMPDIR"], "MZTKelvane-%d" % os.getuid())
        self.runtime_folder = os.path.join(self.env["XDG_RUNTIME_DIR"], "MZTKelvane")
        self.log_base = os.path.join(self.root, "log", "gateway.log")
        # The origins the tests' pages use open sessions without asking.
        self.allowed_origins = []
        self.allow_origins(*DEFAULT_ORIGINS)
        if register:
            self.register_component()

    def allow_origins(self, *origins):
        """Adds origins to the machine's allow-list of this environment."""
        self.allowed_origins.extend(origins)
        self.set_registry("machine", "Software\\MZTKelvane\\Gateway", "AllowedOrigins",
                          "\n".join(self.allowed_origins))

    def set_registry(self, hive, key, name, text):
        """Writes a string value into this environment's registry ("machine" or "user")."""
        if not os.path.exists(REGSET):
            self.cleanup()
            raise RuntimeError("%s is missing: build the whole tree first" % REGSET)
        done = subprocess.run([REGSET, hive, key, name, text], env=self.env,
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError("kelvane_regset failed (%d): %s" % (done.returncode, done.stderr))

    def register_component(self):
        """Registers the component of the build tree for this environment."""
        for path in (REGISTER, COMPONENT):
            if not os.path.exists(path):
                self.cleanup()
                raise RuntimeError("%s is missing: build the whole tree first" % path)
        done = subprocess.run([os.path.abspath(REGISTER), os.path.abspath(COMPONENT)],
                              env=self.env, capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            self.cleanup()
            raise RuntimeError("registering the component failed (%d): %s%s"
                               % (done.returncode, done.stdout, done.stderr))

    def _folder(self, relative):
        path = os.path.join(self.root, relative)
        os.makedirs(path, mode=0o700, exist_ok=True)
        return path

    def enable_logging(self, level=5):
        """Places MZTKelvane.ini in the user's temporary folder."""
        os.makedirs(os.path.dirname(self.log_base), exist_ok=True)
        os.makedirs(self.user_temp, mode=0o700, exist_ok=True)
        with open(os.path.join(self.user_temp, "MZTKelvane.ini"), "w") as ini:
            ini.write("[MZTKelvane]\nLog File=%s\nLog Level=%d\n" % (self.log_base, level))

    def log_text(self):
        text = ""
        for path in sorted(glob.glob(os.path.join(os.path.dirname(self.log_base), "gateway_*.log"))):
            with open(path, errors="replace") as f:
                text += f.read()
        return text

    def authority_path(self):
        return os.path.join(self.data_folder, "https", "authority.pem")

    def install_identity(self):
        """Copies the identity made once for the test run into this HOME."""
        if not os.path.isdir(IDENTITY_CACHE):
            make_identity_cache()
        target = os.path.join(self.data_folder, "https")
        if os.path.isdir(target):
            return
        os.makedirs(self.data_folder, mode=0o700, exist_ok=True)
        shutil.copytree(IDENTITY_CACHE, target)
        os.chmod(target, 0o700)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def make_identity_cache():
    """Starts the gateway once in a fresh HOME so that it makes its identity."""
    env = IsolatedEnvironment()
    try:
        gateway = Gateway(env, install_identity=False)
        gateway.start(timeout=120)
        gateway.stop()
        tmp = IDENTITY_CACHE + ".tmp"
        shutil.rmtree(tmp, ignore_errors=True)
        shutil.copytree(os.path.join(env.data_folder, "https"), tmp)
        os.rename(tmp, IDENTITY_CACHE)
    finally:
        env.cleanup()


TCP_STATES = {"01": "ESTABLISHED", "06": "TIME_WAIT", "08": "CLOSE_WAIT", "0A": "LISTEN"}


def tcp_entries(tables=("/proc/net/tcp", "/proc/net/tcp6")):
    """(table, local port, remote port, state code) of each line of the
    kernel's connection tables, the tables the gateway's own probe reads."""
    for table in tables:
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            words = line.split()
            if len(words) > 3:
                yield (table, int(words[1].split(":")[1], 16), int(words[2].split(":")[1], 16),
                       words[3])


def port_users(ports=PORTS):
    """The connections on `ports`, for a start that failed."""
    found = ["%s %d->%d %s" % (table[10:], local, remote, TCP_STATES.get(state, state))
             for table, local, remote, state in tcp_entries()
             if local in ports or remote in ports]
    return ", ".join(found) or "none"


def port_listens(port, family=socket.AF_INET):
    """Whether something listens on `port`, read from the kernel's table.
    Not by connecting: the ports lie in the ephemeral range, and a connect to
    one that nothing listens on can pick that very port as its source and
    connect to itself; that connection makes the gateway's own probe find the
    port in use, and the gateway then skips it for its whole run."""
    table = "/proc/net/tcp" if family == socket.AF_INET else "/proc/net/tcp6"
    return any(local == port and state == "0A" for _, local, _, state in tcp_entries((table,)))


def end_processes_running(program):
    """Sends SIGTERM to every process whose program file is `program` (a
    stand-in a test's monitor started and left running)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/exe" % pid) == program:
                os.kill(int(pid), signal.SIGTERM)
        except OSError:
            pass


class Gateway:
    """The gateway program running in an isolated environment."""

    def __init__(self, env=None, install_identity=True):
        self.own_env = env is None
        self.env = env or IsolatedEnvironment()
        if install_identity:
            self.env.install_identity()
        self.process = None

    def start(self, args=(), timeout=30, wait_port=PORTS[0], ports_taken_on_purpose=False):
        for port in () if ports_taken_on_purpose else PORTS:
            if port_listens(port) or port_listens(port, socket.AF_INET6):
                raise RuntimeError("port %d is already taken: is another gateway running?" % port)
        self.process = subprocess.Popen([GATEWAY, *args], env=self.env.env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if wait_port is None:
            return self
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("gateway ended at start with code %d" % self.process.returncode)
            if port_listens(wait_port):
                return self
            time.sleep(0.05)
        # A gateway left running would take the ports of every later test.
        users = port_users()
        self.process.kill()
        self.process.wait()
        raise RuntimeError("gateway did not listen on %d within %d s (connections on its ports: %s)"
                           % (wait_port, timeout, users))

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        out = b""
        if self.process and not self.process.stdout.closed:  # a second stop reads nothing
            out = self.process.stdout.read() + self.process.stderr.read()
            self.process.stdout.close()
            self.process.stderr.close()
        if self.own_env:
            self.env.cleanup()
        return out

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def rss_kib(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    # ---- clients ----------------------------------------------------------

    def tls_context(self, **versions):
        context = ssl.create_default_context(cafile=self.env.authority_path())
        for key, value in versions.items():
            setattr(context, key, value)
        return context

    def connection(self, port=PORTS[0], host="127.0.0.1", context=None, timeout=10):
        return http.client.HTTPSConnection(host, port, context=context or self.tls_context(),
                                           timeout=timeout)


class GatewayTestCase(unittest.TestCase):
    """Tests that share one logging gateway in a fresh environment."""

    @classmethod
    def setUpClass(cls):
        cls.env = IsolatedEnvironment()
        cls.env.enable_logging()
        cls.gateway = Gateway(cls.env).start()

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()
        cls.env.cleanup()


def encode_parameter(request):
    """The form body a page sends: the JSON in Base64 in the field "Parameter"."""
    text = request if isinstance(request, (str, bytes)) else json.dumps(request)
    if isinstance(text, str):
        text = text.encode()
    return base64.b64encode(text).decode()


def form_body(request, field="Parameter"):
    from urllib.parse import quote
    return "%s=%s" % (field, quote(encode_parameter(request), safe=""))


# The adapter of the path table and the versions of this build.
NQD_PATH_ID = "DDAC1D6CB4FC417BB421BAEC84687B04"
SERVER_VERSION = "1.0.23.0510"
ADAPTER_VERSION = "2,0,23,1107"


def session_request(function, session_id=None, **keys):
    """A page's request on the component's adapter, with the version keys
    a page sends at its first request."""
    request = {"FunctionName": function, "PathID": NQD_PATH_ID,
               "minServerVersion": SERVER_VERSION, "minLibVersion": "2.0.23.1107"}
    if session_id is not None:
        request["SessionId"] = session_id
    request.update(keys)
    return request


def call(connection, request, origin="https://trade.example"):
    """POSTs one request as a page of `origin` and returns the decoded reply."""
    response, raw = post(connection, form_body(request), {"Origin": origin})
    if response.status != 200:
        raise AssertionError("status %d" % response.status)
    return decode_reply(raw)


def decode_reply(body):
    """Reply values are Base64: decode them all."""
    reply = json.loads(body)
    return {key: base64.b64decode(value).decode() for key, value in reply.items()}


class Closed(Exception):
    """The gateway closed the connection without a reply."""


def post(connection, body, headers=None, path="/", content_type="application/x-www-form-urlencoded"):
    """POSTs a body; returns (response, raw body) or raises Closed."""
    all_headers = {"Content-Type": content_type, "Origin": "https://trade.example"}
    if headers:
        all_headers.update(headers)
    all_headers = {k: v for k, v in all_headers.items() if v is not None}
    try:
        connection.request("POST", path, body=body, headers=all_headers)
        response = connection.getresponse()
        return response, response.read()
    except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError,
            http.client.BadStatusLine, ssl.SSLEOFError) as error:
        raise Closed(str(error))
