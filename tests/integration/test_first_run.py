"""What a new user meets: the gateway's command line, what it says on the
terminal, the browsers' trust in its authority, the component registered at
the first start, a failed start, a stop while a dialog is open, and the
answer when no question could be asked."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from gateway import (COMPONENT, GATEWAY, PORTS, PROGRAM_DIR, REGISTER,  # noqa: E402
                     Gateway, IsolatedEnvironment, call, port_listens, session_request)

CERTUTIL = "/usr/bin/certutil"
NICKNAME = "MZTKelvane authority"
# Exit codes of a start that cannot serve.
EXIT_USAGE = 2
EXIT_NO_PORT_FREE = 5
# An origin on no allow-list: its first session asks the user.
NEW_SITE = "https://newsite.example"


def without_display(env):
    return {k: v for k, v in env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}


def run_gateway(env, *args, program=GATEWAY):
    return subprocess.run([program, *args], env=env, capture_output=True, text=True,
                          timeout=60)


def entries_of_our_name(nssdb):
    """The PEM blocks certutil lists under our name (empty when none)."""
    done = subprocess.run([CERTUTIL, "-L", "-d", "sql:" + nssdb, "-n", NICKNAME, "-a"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        return []
    text = done.stdout.replace("\r", "")
    end = "-----END CERTIFICATE-----\n"
    return [block + end for block in text.split(end) if "BEGIN CERTIFICATE" in block]


def files_below(folder):
    return sorted(os.path.join(d, f) for d, _, files in os.walk(folder) for f in files)


def occupy(port, family):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1" if family == socket.AF_INET else "::1", port))
    s.listen(1)
    return s


def process_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def read_pids(path):
    try:
        with open(path) as f:
            return [int(p) for p in f.read().split()]
    except (FileNotFoundError, ValueError):
        return []


def wait_for(predicate, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.env = IsolatedEnvironment(register=False)
        self.addCleanup(self.env.cleanup)

    def test_help_and_version_print_and_touch_nothing_even_beside_a_running_gateway(self):
        before = files_below(self.env.root)
        for option, expected in (("--help", "Usage: MZTKelvane"), ("-h", "Usage: MZTKelvane"),
                                 ("--version", "MZTKelvane 1.0.23.0510\n")):
            with self.subTest(option=option):
                done = run_gateway(self.env.env, option)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(expected, done.stdout)
                self.assertEqual(done.stderr, "")
        self.assertEqual(files_below(self.env.root), before)

        gateway = Gateway(self.env).start()
        self.addCleanup(gateway.stop)
        # The instance lock is not asked for: no "already running".
        done = run_gateway(self.env.env, "--version")
        self.assertEqual((done.returncode, done.stdout), (0, "MZTKelvane 1.0.23.0510\n"))

    def test_an_unknown_option_is_refused_before_anything_starts(self):
        done = run_gateway(self.env.env, "--frobnicate")
        self.assertEqual(done.returncode, EXIT_USAGE)
        self.assertIn("unknown option --frobnicate", done.stderr)
        self.assertFalse(os.path.exists(self.env.data_folder))


class FirstStartTest(unittest.TestCase):
    def setUp(self):
        self.env = IsolatedEnvironment(register=False)
        self.addCleanup(self.env.cleanup)
        self.nssdb = os.path.join(self.env.home, ".pki", "nssdb")

    def run_once(self, env=None):
        if env is not None:
            self.env.env = env
        gateway = Gateway(self.env).start()
        pid = gateway.process.pid
        out = gateway.stop().decode()
        return pid, gateway.process.returncode, out

    def test_first_start_says_what_it_serves_and_makes_chromium_trust_the_authority(self):
        pid, code, said = self.run_once(without_display(self.env.env))
        self.assertEqual(code, 0, said)
        self.assertIn("serves https://127.0.0.1 and https://[::1] on ports 56312 56322 56342", said)
        self.assertIn("certificate authority " + self.env.authority_path(), said)
        self.assertIn("stop with Ctrl+C or kill %d" % pid, said)
        self.assertIn("neither DISPLAY nor WAYLAND_DISPLAY is set", said)
        self.assertIn("sql:%s now trust the authority" % self.nssdb, said)
        with open(self.env.authority_path()) as f:
            authority = f.read()
        self.assertEqual(entries_of_our_name(self.nssdb), [authority])

        # A second start finds the browsers trusting it and changes nothing.
        database = os.path.join(self.nssdb, "cert9.db")
        with open(database, "rb") as f:
            before = f.read()
        _, code, said = self.run_once(dict(self.env.env, DISPLAY=":99"))
        self.assertEqual(code, 0, said)
        self.assertNotIn("trust the authority", said)
        self.assertNotIn("DISPLAY", said)
        with open(database, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_a_new_authority_replaces_the_old_one_in_every_database(self):
        xdg_nssdb = os.path.join(self.env.env["XDG_DATA_HOME"], "pki", "nssdb")
        os.makedirs(xdg_nssdb, mode=0o700)
        subprocess.run([CERTUTIL, "-N", "-d", "sql:" + xdg_nssdb, "--empty-password"],
                       check=True, capture_output=True)
        self.run_once()
        with open(self.env.authority_path()) as f:
            old = f.read()
        self.assertEqual(entries_of_our_name(xdg_nssdb), [old])
        # Only the database that exists is used: none is made up beside it.
        self.assertFalse(os.path.exists(self.nssdb))

        # Without its files the authority is made anew (slow: new keys).
        shutil.rmtree(os.path.join(self.env.data_folder, "https"))
        gateway = Gateway(self.env, install_identity=False).start(timeout=180)
        said = gateway.stop().decode()
        with open(self.env.authority_path()) as f:
            new = f.read()
        self.assertNotEqual(new, old)
        self.assertIn("made a new certificate authority", said)
        self.assertIn("replaced an older", said)
        self.assertEqual(entries_of_our_name(xdg_nssdb), [new])


class ComponentRegistrationTest(unittest.TestCase):
    """A user who never ran the register program: the gateway registers the
    component beside it, and leaves a registration of another library on
    disk alone."""

    def setUp(self):
        self.env = IsolatedEnvironment(register=False)
        self.addCleanup(self.env.cleanup)
        self.env.enable_logging()
        self.registry = os.path.join(self.env.env["XDG_CONFIG_HOME"], "MZTKelvane", "registry")

    def registered_library(self):
        """The library path the user's registry names, of the candidates."""
        with open(self.registry, errors="replace") as f:
            text = f.read()
        return [path for path in (self.own, self.other) if path in text]

    def serve_once(self):
        """Starts the gateway, opens a page's session, stops; returns what
        the gateway said and the session's answer."""
        gateway = Gateway(self.env).start()
        connection = gateway.connection()
        try:
            reply = call(connection, session_request("KelvaneEcho"))
        finally:
            connection.close()
            said = gateway.stop().decode()
        return said, reply["result"]

    def test_first_start_registers_and_later_starts_keep_the_registration(self):
        self.own = os.path.realpath(COMPONENT)
        # Another build of the component, as a developer may have registered.
        self.other = os.path.join(self.env.root, "other", "MZTQoCAPIATLNQD.so")
        os.makedirs(os.path.dirname(self.other))
        shutil.copy(COMPONENT, self.other)

        said, result = self.serve_once()
        self.assertEqual(result, "0", said)
        self.assertIn("registered the component %s for this user" % self.own, said)
        self.assertEqual(self.registered_library(), [self.own])
        self.assertIn("Registered component: ", self.env.log_text())

        cases = [
            # (what happens before the start, library registered after it, says so)
            ("nothing", self.own, False),
            ("another library is registered", self.other, False),
            ("the registered library is deleted", self.own, True),
        ]
        for before, expected, announces in cases:
            with self.subTest(before=before):
                if before == "another library is registered":
                    subprocess.run([REGISTER, self.other], env=self.env.env, check=True,
                                   timeout=60)
                elif before == "the registered library is deleted":
                    os.remove(self.other)
                said, result = self.serve_once()
                self.assertEqual(result, "0", said)
                self.assertEqual(self.registered_library(), [expected])
                self.assertEqual("registered the component" in said, announces, said)


class CannotServeTest(unittest.TestCase):
    def setUp(self):
        self.env = IsolatedEnvironment(register=False)
        self.addCleanup(self.env.cleanup)
        self.env.install_identity()

    def test_all_ports_taken_ends_with_a_message_and_a_code(self):
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for port in PORTS:
            held += [occupy(port, socket.AF_INET), occupy(port, socket.AF_INET6)]
        done = run_gateway(self.env.env)
        self.assertEqual(done.returncode, EXIT_NO_PORT_FREE, done.stderr)
        self.assertIn("all ports 56312 56322 56342 are taken", done.stderr)
        self.assertNotIn("stop with Ctrl+C", done.stderr)


class DialogProgramTest(unittest.TestCase):
    """The gateway run from a copy of the program folder whose dialog program
    is a script."""

    def setUp(self):
        self.env = IsolatedEnvironment(register=False)
        self.addCleanup(self.env.cleanup)
        self.program_dir = os.path.join(self.env.root, "program")
        shutil.copytree(PROGRAM_DIR, self.program_dir, symlinks=True)
        self.pid_file = os.path.join(self.env.root, "dialog.pids")

    def use_dialog_script(self, body):
        path = os.path.join(self.program_dir, "MZTKelvaneDialog")
        os.remove(path)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o700)

    def start(self):
        self.env.install_identity()
        gateway = Gateway(self.env, install_identity=False)
        # Started like Gateway.start, from the copied folder.
        gateway.process = subprocess.Popen([os.path.join(self.program_dir, "MZTKelvane")],
                                           env=self.env.env, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
        self.assertTrue(wait_for(lambda: port_listens(PORTS[0]), 30), "the gateway did not listen")
        return gateway

    def test_sigterm_ends_an_open_dialog_and_the_gateway_at_once(self):
        # The dialog never answers, and starts a child of its own.
        self.use_dialog_script('sleep 600 &\necho "$$ $!" > "%s"\nwait' % self.pid_file)
        gateway = self.start()
        self.addCleanup(gateway.stop)

        def ask():
            try:
                connection = gateway.connection(timeout=30)
                call(connection, session_request("KelvaneEcho"), origin=NEW_SITE)
            except Exception:
                pass  # closed without a reply: the gateway stopped

        page = threading.Thread(target=ask, daemon=True)
        page.start()
        self.assertTrue(wait_for(lambda: len(read_pids(self.pid_file)) == 2, 20),
                        "the dialog program did not start")
        dialog, child = read_pids(self.pid_file)

        started = time.time()
        gateway.process.send_signal(signal.SIGTERM)
        gateway.process.wait(10)
        self.assertLess(time.time() - started, 3.0)
        self.assertEqual(gateway.process.returncode, 0)
        self.assertTrue(wait_for(lambda: process_gone(dialog) and process_gone(child), 2),
                        "a dialog process is left")

    def test_a_question_that_cannot_be_asked_answers_61021(self):
        # The dialog program ends without an answer, as without a desktop.
        self.use_dialog_script("exit 1")
        gateway = self.start()
        self.addCleanup(gateway.stop)
        connection = gateway.connection()
        self.addCleanup(connection.close)
        reply = call(connection, session_request("KelvaneEcho"), origin=NEW_SITE)
        self.assertEqual(reply, {"result": "61021"})


if __name__ == "__main__":
    unittest.main()
