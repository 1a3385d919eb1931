"""A whole signing from a web page with the real dialog program on a virtual
X display: a page in headless Chromium asks the real gateway for a PKCS#7
with interactive selection and picture-code confirmation; the person (xdotool)
types the code drawn in the picture and picks the second of two certificates.
A second run lets the confirmation's countdown run out on a shortened clock.

The registered dialog program is a wrapper the test writes: it keeps a copy of
each request (so the test learns the kind and the picture code), shortens the
confirmation's countdown where the test asks for it, sets the geometry file
that the component keeps from its dialogs, and then becomes the real
MZTKelvaneDialog.

Environment: KELVANE_BUILD_DIR (the build tree), KELVANE_SIGNING_SHOTS
(folder for the screenshots; the test's own folder when unset).
"""

import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from browser import BROWSER_DIR, PageServer, require_browser, trust_authority  # noqa: E402
from display import VirtualDisplay, headless_gtk_environment  # noqa: E402
from gateway import PORTS, PROGRAM_DIR, Gateway, IsolatedEnvironment, session_request  # noqa: E402
from pki import Pki, cms_verify, pem_body, signer_of  # noqa: E402

DIALOG_PROGRAM = os.path.abspath(os.path.join(PROGRAM_DIR, "MZTKelvaneDialog"))
SHOTS = os.environ.get("KELVANE_SIGNING_SHOTS", "")

TEXT = "Kelvane GUI 簽章: buy 1,000 × 2330 at 580"
DATA = TEXT.encode("utf-8")
SELECT_TITLE = "Select Certificate"
CONFIRM_TITLE = "Confirmation Code"
# The picture-code confirmation (0x8000) before anything else, then the
# interactive selection (0x1).
AUTH_FLAGS = str(0x1 | 0x8000)
SHORT_COUNTDOWN = 4

WRAPPER = """#!%(python)s
# Stands in for the dialog program: records the request, then runs the real one.
import json, os, sys

FOLDER = %(folder)r
PROGRAM = %(program)r
CONFIRM_TIMEOUT = %(timeout)r

raw = sys.stdin.buffer.read()
request = json.loads(raw)
number = len([name for name in os.listdir(FOLDER) if name.endswith(".json")])
base = os.path.join(FOLDER, "%%02d-%%s" %% (number + 1, request.get("kind")))
shown = raw
if CONFIRM_TIMEOUT is not None and request.get("kind") == "confirmCode":
    request["timeout"] = CONFIRM_TIMEOUT
    shown = json.dumps(request, ensure_ascii=False).encode()
for name, data in ((".shown", shown), (".pid", str(os.getpid()).encode()), (".json", raw)):
    fd = os.open(base + name + ".part", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, data)
    os.close(fd)
    os.rename(base + name + ".part", base + name)
stdin = os.open(base + ".shown", os.O_RDONLY)
os.dup2(stdin, 0)
os.close(stdin)
env = dict(os.environ, MZTKELVANE_DIALOG_TEST_GEOMETRY=base + ".geometry")
os.execve(PROGRAM, [PROGRAM], env)
"""


class SigningGuiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "openbox", "xdotool", "xprop", "import", "node", "certutil"):
            if not shutil.which(tool):
                raise AssertionError("%s is needed: run scripts/setup-deps.sh" % tool)
        require_browser()
        if not os.access(DIALOG_PROGRAM, os.X_OK):
            raise AssertionError("%s is missing: build the whole tree first" % DIALOG_PROGRAM)
        env = cls.env = IsolatedEnvironment()
        cls.display = cls.gateway = cls.server = None
        try:
            headless_gtk_environment(env.env, env.root)
            cls.pki = Pki(os.path.join(env.root, "pki"), env.env)
            # Two certificates the filter lists, in this order, and one it leaves out.
            cls.first = cls.pki.import_software("first", "/O=Kelvane GUI/CN=GUI Signer One",
                                                "rsa")
            cls.second = cls.pki.import_software("second", "/O=Kelvane GUI/CN=GUI Signer Two",
                                                 "ec")
            cls.pki.import_software("other", "/O=Kelvane Elsewhere/CN=Not Listed", "ec")
            cls.display = VirtualDisplay(env.env)
            cls.gateway = Gateway(env).start()
            trust_authority(env)
            cls.server = PageServer(env)
            cls.shots = SHOTS or os.path.join(env.root, "shots")
            os.makedirs(cls.shots, exist_ok=True)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.server:
            cls.server.close()
        if cls.gateway:
            cls.gateway.stop()
        if cls.display:
            cls.display.close()
        cls.env.cleanup()

    # ---- helpers ---------------------------------------------------------

    def use_wrapper(self, confirm_timeout=None):
        """Registers a fresh wrapper and its folder of recorded requests."""
        self.folder = os.path.join(self.env.root, "dialogs-" + self._testMethodName)
        os.makedirs(self.folder, mode=0o700)
        wrapper = os.path.join(self.folder, "dialog-wrapper")
        with open(wrapper, "w") as f:
            f.write(WRAPPER % {"python": sys.executable, "folder": self.folder,
                               "program": DIALOG_PROGRAM, "timeout": confirm_timeout})
        os.chmod(wrapper, 0o700)
        self.env.set_registry("user", "Software\\MZTKelvane\\Component", "DialogProgram",
                              wrapper)
        self.addCleanup(self.end_left_dialogs)

    def end_left_dialogs(self):
        """A failed test may leave a dialog open; ends the ones this test started."""
        for pid_file in glob.glob(os.path.join(self.folder, "*.pid")):
            with open(pid_file) as f:
                pid = int(f.read())
            try:
                if os.path.basename(os.readlink("/proc/%d/exe" % pid)) == "MZTKelvaneDialog":
                    os.kill(pid, signal.SIGTERM)
            except OSError:
                pass

    def start_page(self):
        """The page's session runs in the background while the test plays the person."""
        url = self.server.url()
        session = [
            session_request("KelvaneEcho"),
            {"FunctionName": "SetCodePage", "codepage": "65001"},
            {"FunctionName": "RQCAPIAuth", "strData": TEXT, "strSubject": "O=Kelvane GUI",
             "strProvider": "", "strPin": "", "iFlags": AUTH_FLAGS, "iKeyUsage": "0"},
            {"FunctionName": "GetErrorCode"},
        ]
        page = subprocess.Popen(["node", "run_page.mjs", url, str(PORTS[0]), json.dumps(session)],
                                cwd=BROWSER_DIR, env=self.env.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

        def stop():
            if page.poll() is None:
                page.terminate()
            try:
                page.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                page.kill()
                page.communicate()
            except ValueError:  # already read to the end
                pass

        self.addCleanup(stop)
        return page

    def page_replies(self, page, timeout=60):
        try:
            out, err = page.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail("the page got no answer within %d s" % timeout)
        self.assertEqual(page.returncode, 0, err)
        echo, code_page, auth, status = json.loads(out.strip().splitlines()[-1])
        self.assertEqual((echo.get("result"), code_page), ("0", {"result": "0"}), echo)
        return auth, status

    def request_of(self, kind, timeout=30):
        """The request the dialog of that kind received (waits for it)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = sorted(glob.glob(os.path.join(self.folder, "*-%s.json" % kind)))
            if found:
                with open(found[-1], encoding="utf-8") as f:
                    return found[-1][:-len(".json")], json.load(f)
            time.sleep(0.1)
        self.fail("no %s dialog was started; recorded: %s" % (kind, os.listdir(self.folder)))

    def kinds(self):
        return [os.path.basename(path)[3:-len(".json")]
                for path in sorted(glob.glob(os.path.join(self.folder, "*.json")))]

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env.env, capture_output=True,
                              text=True, timeout=20)

    def window(self, title, timeout=30):
        """Waits for the visible window of that title and activates it."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % title).stdout.split()
            if found:
                self.xdotool("windowactivate", "--sync", found[-1])
                time.sleep(0.3)
                return found[-1]
            time.sleep(0.1)
        self.fail("no window titled %r appeared" % title)

    def window_gone(self, title, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if not self.xdotool("search", "--onlyvisible", "--name", "^%s$" % title).stdout.split():
                return True
            time.sleep(0.2)
        return False

    def places(self, base, wanted, timeout=15):
        """Centres of the dialog's named widgets from its geometry file."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                with open(base + ".geometry") as f:
                    lines = f.read().split("\n")
            except FileNotFoundError:
                lines = []
            result = {}
            for line in lines:
                if line.strip():
                    name, x, y, w, h = line.split()
                    result[name] = (int(x) + int(w) // 2, int(y) + int(h) // 2)
            if all(name in result for name in wanted):
                return result
            time.sleep(0.1)
        self.fail("the dialog %s never placed %s" % (os.path.basename(base), wanted))

    def click(self, point):
        self.xdotool("mousemove", str(point[0]), str(point[1]))
        time.sleep(0.1)
        self.xdotool("click", "1")
        time.sleep(0.2)

    def shot(self, name):
        # Off the dialog: a pointer over a control would show it hovered.
        self.xdotool("mousemove", "1", "767")
        time.sleep(0.2)
        path = os.path.join(self.shots, name + ".png")
        subprocess.run(["import", "-window", "root", path], env=self.env.env, check=True,
                       capture_output=True, timeout=30)
        self.assertGreater(os.path.getsize(path), 0)

    def choose_second_certificate(self, shot_name):
        """Plays the person at the selection dialog; returns the request it showed."""
        base, request = self.request_of("selectOne")
        self.window(SELECT_TITLE)
        places = self.places(base, ["ok"])
        # The list keeps the order the certificates were found in (no column
        # sorted yet), and the cursor starts on the first row.
        self.assertEqual(request["sort"]["column"], -1)
        self.xdotool("key", "Down")
        time.sleep(0.3)
        self.shot(shot_name)
        self.click(places["ok"])
        self.assertTrue(self.window_gone(SELECT_TITLE, 15), "the selection dialog stayed open")
        return request

    # ---- tests -----------------------------------------------------------

    def test_person_types_the_picture_code_and_picks_second_certificate(self):
        self.use_wrapper()
        page = self.start_page()
        # The confirmation comes before anything else, the selection after it.
        base, confirm = self.request_of("confirmCode")
        self.assertEqual(confirm["timeout"], 600)
        self.assertRegex(confirm["code"], r"^[2-9a-zA-Z]{6}$")
        self.window(CONFIRM_TITLE)
        places = self.places(base, ["field", "ok"])
        self.click(places["field"])
        self.xdotool("type", "--delay", "60", confirm["code"])
        time.sleep(0.3)
        self.shot("signing_1_confirm_code")
        self.click(places["ok"])
        self.assertTrue(self.window_gone(CONFIRM_TITLE, 15), "the confirmation stayed open")

        listed = self.choose_second_certificate("signing_2_select_certificate")
        self.assertEqual(listed["timeout"], 600)
        self.assertEqual([c["subject"] for c in listed["certificates"]],
                         ["O=Kelvane GUI; CN=GUI Signer One", "O=Kelvane GUI; CN=GUI Signer Two"])
        self.assertEqual(listed["certificates"][1]["serial"], self.pki.serial_of(self.second))

        auth, status = self.page_replies(page)
        self.assertEqual(status, {"result": "0"})
        p7 = auth.get("result") or ""
        self.assertTrue(p7, "the page got no PKCS#7: %r" % auth)
        self.assertEqual(cms_verify(self.pki, p7, DATA), DATA)
        self.assertEqual(signer_of(self.pki, p7, DATA), pem_body(self.second))
        self.assertEqual(self.kinds(), ["confirmCode", "selectOne"])

    def test_confirmation_countdown_runs_out(self):
        self.use_wrapper(confirm_timeout=SHORT_COUNTDOWN)
        page = self.start_page()
        base, confirm = self.request_of("confirmCode")
        # The component asks for the full countdown; the wrapper shortened it.
        self.assertEqual(confirm["timeout"], 600)
        self.window(CONFIRM_TITLE)
        shown = time.time()
        self.shot("timeout_confirm_code")
        # Nobody types: the dialog ends itself and the page hears of it, long
        # before the component would give up on the dialog program.
        auth, status = self.page_replies(page, timeout=SHORT_COUNTDOWN + 30)
        self.assertLess(time.time() - shown, SHORT_COUNTDOWN + 20)
        self.assertTrue(self.window_gone(CONFIRM_TITLE, 5), "the confirmation stayed open")
        self.assertIn(auth.get("result", ""), ("", None), "a signature came back")
        self.assertEqual(status, {"result": "5078"})
        # The sign operation stopped there: no selection was offered.
        self.assertEqual(self.kinds(), ["confirmCode"])


if __name__ == "__main__":
    unittest.main()
