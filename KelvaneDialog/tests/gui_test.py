"""End-to-end tests of MZTKelvaneDialog on a virtual X display.

Each test starts the real program with a JSON request on its standard
input, finds its window with xdotool, takes a screenshot of the screen with
ImageMagick's `import` and drives the dialog with key presses and clicks.
Buttons whose places are random (the PIN pad's digits, the picture-code
controls) are found through the geometry file the program writes when
MZTKELVANE_DIALOG_TEST_GEOMETRY is set.

Environment: KELVANE_DIALOG_PROGRAM (the program), KELVANE_DIALOG_SHOTS
(folder for the screenshots; a temporary one when unset).
"""

import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
from display import VirtualDisplay, headless_gtk_environment  # noqa: E402

PROGRAM = os.environ.get("KELVANE_DIALOG_PROGRAM", "")
SHOTS = os.environ.get("KELVANE_DIALOG_SHOTS", "")


def certificate(owner, not_before, not_after, issuer="Test CA", email=""):
    return {
        "subject": "CN=%s; OU=Trading; O=Example Securities; C=TW" % owner,
        "issuer": "CN=%s; O=Example Root; C=TW" % issuer,
        "notBefore": not_before,
        "notAfter": not_after,
        "serial": "%X" % (abs(hash(owner)) % (1 << 48)),
        "email": email,
        "owner": owner,
        "issuerShort": issuer,
    }


# List order Delta, Bravo, Charlie, Alpha: sorted by owner the second row
# is Bravo (1) ascending and Charlie (2) descending, neither of them the
# second certificate of the list.
CERTIFICATES = [
    certificate("Delta", "2024/03/01 09:00:00", "2026/03/01 09:00:00", email="delta@example.com"),
    certificate("Bravo", "2024/01/02 08:00:00", "2026/01/02 08:00:00"),
    certificate("Charlie 王小明", "2023/06/15 10:30:00", "2025/06/15 10:30:00", "Other CA"),
    certificate("Alpha", "2024/02/01 00:00:00", "2027/02/01 00:00:00"),
]


# Words a page hid with style: each must be readable in the dialog.
HIDDEN_WORDS = ["HIDDENNONE", "HIDDENWHITE", "HIDDENCLASS", "HIDDENZERO", "HIDDENATTR"]
HIDDEN_HTML = (
    "<style>.quiet{display:none}</style>"
    "<p>Buy <b>1,000</b> shares of 2330 at 580.</p>"
    "<p>Account <span style=\"display:none\">HIDDENNONE </span>9876-5432100</p>"
    "<p><font color=\"#ffffff\">HIDDENWHITE</font> <span class=\"quiet\">HIDDENCLASS</span> "
    "<span style=\"font-size:0\">HIDDENZERO</span> <i hidden>HIDDENATTR</i></p>"
)

# Origins a page or a broken caller could send to make the consent dialog
# name another site, or push its buttons off the screen.
HOSTILE_ORIGINS = [
    ("newline", "https://bank.example\nhttps://trade.example.com"),
    ("bidi_override", "https://evil.example/\u202emoc.elpmaxe.knab//:sptth"),
    ("long_3000", "https://" + "a" * 2984 + ".example"),
    ("newlines_80", "https://trade.example.com" + "\n" * 80 + "https://evil.example"),
]
# The longest host a plain origin may have: shown, cut in the middle.
LONG_PLAIN_ORIGIN = "https://" + ".".join(["a" * 62] * 4) + ":8443"
SCREEN = (1024, 768)


class CountingServer:
    """Counts every request that reaches it: the HTML view must send none."""

    def __init__(self):
        self.paths = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.paths.append(self.path)
                self.send_response(404)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class DialogGuiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PROGRAM or not os.access(PROGRAM, os.X_OK):
            raise unittest.SkipTest("KELVANE_DIALOG_PROGRAM not set")
        cls.root = tempfile.mkdtemp(prefix="kelvane_dialog_gui_")
        cls.shots = SHOTS or os.path.join(cls.root, "shots")
        os.makedirs(cls.shots, exist_ok=True)
        env = dict(os.environ)
        for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"),
                          ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                          ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "runtime"),
                          ("TMPDIR", "tmp"), ("MZTKELVANE_MACHINE_DIR", "machine")):
            path = os.path.join(cls.root, sub)
            os.makedirs(path, mode=0o700)
            env[name] = path
        headless_gtk_environment(env, cls.root)
        cls.geometry = os.path.join(cls.root, "geometry")
        env["MZTKELVANE_DIALOG_TEST_GEOMETRY"] = cls.geometry
        cls.env = env
        cls.display = VirtualDisplay(env)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "display", None) is not None:
            cls.display.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    # ------------------------------------------------------------ helpers

    def start(self, request):
        if os.path.exists(self.geometry):
            os.unlink(self.geometry)
        request = dict(request, protocol=1)
        process = subprocess.Popen([PROGRAM], env=self.env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        process.stdin.write(json.dumps(request).encode())
        process.stdin.close()
        process.stdin = None
        self.addCleanup(self._reap, process)
        return process

    @staticmethod
    def _reap(process):
        if process.poll() is None:
            process.kill()
            process.wait()

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                              timeout=20)

    def window(self, title, timeout=20):
        """Waits for a visible window of that exact title, activates it."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            pattern = "".join("\\" + c if c in ".^$*+?()[]{}|\\" else c for c in title)
            found = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % pattern)
            ids = found.stdout.split()
            if ids:
                self.xdotool("windowactivate", "--sync", ids[-1])
                time.sleep(0.3)
                return ids[-1]
            time.sleep(0.1)
        self.fail("no window titled %r" % title)

    def shot(self, name, keep_pointer=False):
        if not keep_pointer:
            # A pointer left over a control would show its tooltip.
            self.xdotool("mousemove", "1", "767")
            time.sleep(0.3)
        path = os.path.join(self.shots, name + ".png")
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True,
                       capture_output=True, timeout=30)
        return path

    def places(self, wait_for=None, timeout=10):
        """The program's geometry file: name -> centre (x, y)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(self.geometry):
                with open(self.geometry) as f:
                    result = {}
                    for line in f:
                        name, x, y, w, h = line.split()
                        result[name] = (int(x) + int(w) // 2, int(y) + int(h) // 2)
                if wait_for is None or wait_for in result:
                    return result
            time.sleep(0.1)
        self.fail("no geometry for %s" % wait_for)

    def click(self, point):
        # No --sync: xdotool would wait for a move that never comes when the
        # pointer is already there.
        self.xdotool("mousemove", str(point[0]), str(point[1]))
        time.sleep(0.1)
        self.xdotool("click", "1")
        time.sleep(0.15)

    def key(self, *keys):
        self.xdotool("key", "--delay", "80", *keys)
        time.sleep(0.2)

    def answer(self, process, timeout=20):
        out, err = process.communicate(timeout=timeout)
        self.assertEqual(err, b"", "the program writes nothing to standard error")
        self.assertEqual(process.returncode, 0)
        lines = out.decode().splitlines()
        self.assertEqual(len(lines), 1, "standard output holds the answer only: %r" % out)
        return json.loads(lines[0])

    def clipboard(self):
        """The text on the display's clipboard, read through Tk."""
        try:
            import tkinter  # noqa: F401
        except ImportError:
            self.skipTest("tkinter missing: the clipboard cannot be read")
        read = subprocess.run(
            [sys.executable, "-c",
             "import sys, tkinter\n"
             "root = tkinter.Tk(); root.withdraw()\n"
             "sys.stdout.buffer.write(root.clipboard_get().encode())"],
            env=self.env, capture_output=True, timeout=20)
        self.assertEqual(read.returncode, 0, read.stderr)
        return read.stdout.decode()

    def copy_all(self, point=None):
        """Selects everything in the focused (or clicked) view and copies it."""
        if point is not None:
            self.click(point)
        self.key("ctrl+a")
        self.key("ctrl+c")
        time.sleep(0.3)
        return self.clipboard()

    def window_geometry(self, window_id):
        """x, y, width, height of a window's inside."""
        geometry = self.xdotool("getwindowgeometry", "--shell", window_id).stdout
        values = dict(line.split("=", 1) for line in geometry.split())
        return tuple(int(values[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))

    def window_within_screen(self, window_id):
        x, y, width, height = self.window_geometry(window_id)
        self.assertGreaterEqual(x, 0)
        self.assertGreaterEqual(y, 0)
        self.assertLessEqual(x + width, SCREEN[0], "window %dx%d at %d" % (width, height, x))
        self.assertLessEqual(y + height, SCREEN[1], "window %dx%d at %d" % (width, height, y))
        return width, height

    def on_screen(self, point):
        return 0 <= point[0] < SCREEN[0] and 0 <= point[1] < SCREEN[1]

    def open_and_cancel(self, request, title, shot_name):
        """Opens a dialog, takes its picture, closes it with Escape."""
        process = self.start(request)
        self.window(title)
        self.shot(shot_name)
        self.key("Escape")
        return self.answer(process)

    # ------------------------------------------------------------ tests

    def test_select_one_sorts_and_returns_the_chosen_certificate(self):
        process = self.start({
            "kind": "selectOne", "language": 2, "certificates": CERTIFICATES,
            "displayText": "Buy 1000 shares of 2330 at 580.\nAccount 9876-5432100",
            "sort": {"column": 0, "descending": True},
        })
        self.window("Select Certificate")
        # Remembered order, owner descending: Delta, Charlie, Bravo, Alpha.
        # The second row is Charlie, the third certificate of the list.
        self.key("Down")
        self.shot("select_one_en")
        # Another click on the owner column sorts ascending; the marked
        # certificate stays marked wherever its row goes.
        self.click(self.places("column:0")["column:0"])
        self.click(self.places()["viewCertificate"])
        self.window("Certificate Details")
        self.shot("certificate_details_en")
        self.key("Escape")
        self.window("Select Certificate")
        self.click(self.places()["ok"])
        answer = self.answer(process)
        self.assertEqual(answer["status"], 0)
        self.assertEqual(answer["index"], 2)
        self.assertEqual(answer["sort"], {"column": 0, "descending": False})
        self.assertEqual(answer["columnWidths"], [210, 80, 80, 80])

    def test_html_text_runs_no_script_and_loads_nothing(self):
        server = CountingServer()
        self.addCleanup(server.close)
        base = "http://127.0.0.1:%d" % server.port
        html = ("<h3>買進 2330 台積電</h3><p>數量 <b>1,000</b> 股　價格 <i>580</i> 元</p>"
                "<img src='%s/image.png'><link rel='stylesheet' href='%s/style.css'>"
                "<iframe src='%s/frame'></iframe><script>location='%s/script'</script>"
                "<img src='data:image/gif;base64,R0lGODlhAQABAAAAACw='>"
                "<a href='%s/link'>link</a>") % (base, base, base, base, base)
        process = self.start({
            "kind": "selectOne", "language": 1, "certificates": CERTIFICATES[:3],
            "displayText": html, "html": True, "logo": 30051,
        })
        self.window("憑證選擇")
        time.sleep(1.5)
        self.shot("select_one_html_tc")
        self.click(self.places()["fullText"])
        self.window("Velmora HTML Viewer")
        time.sleep(1.0)
        self.shot("html_viewer_tc")
        self.key("Escape")
        self.window("憑證選擇")
        self.key("Escape")
        answer = self.answer(process)
        self.assertEqual(answer["status"], 5070)
        self.assertEqual(server.paths, [], "the HTML view loaded %r" % server.paths)

    def test_html_text_hidden_by_style_is_shown_and_full_text_is_the_signed_text(self):
        process = self.start({
            "kind": "selectOne", "language": 2, "certificates": CERTIFICATES[:2],
            "displayText": HIDDEN_HTML, "html": True,
        })
        window = self.window("Select Certificate")
        time.sleep(1.5)
        self.shot("select_one_html_hidden_en")
        # What the HTML view renders, as WebKit copies it: every hidden word
        # is there, and no style or markup of the page. The view fills the
        # top of the window.
        x, y, width, _ = self.window_geometry(window)
        rendered = self.copy_all((x + width // 2, y + 100))
        for word in HIDDEN_WORDS:
            self.assertIn(word, rendered)
        self.assertNotIn("display", rendered)
        self.assertIn("Account HIDDENNONE 9876-5432100", rendered)

        self.click(self.places()["fullText"])
        self.window("Velmora HTML Viewer")
        time.sleep(0.5)
        self.shot("full_text_html_source_en")
        self.assertEqual(self.copy_all(), HIDDEN_HTML,
                         "the full text is the exact text that is signed")
        self.key("Escape")
        self.window("Select Certificate")
        self.key("Escape")
        self.assertEqual(self.answer(process)["status"], 5070)

    def test_consent_shows_hostile_origins_on_one_line_and_only_lets_deny(self):
        for name, origin in HOSTILE_ORIGINS:
            with self.subTest(name):
                process = self.start({"kind": "originConsent", "language": 2, "origin": origin})
                window = self.window("Website Access Request")
                self.shot("origin_consent_hostile_" + name)
                width, height = self.window_within_screen(window)
                self.assertLess(height, 400, "the origin takes one line")
                places = self.places("cancel")
                for button in ("always", "once", "cancel"):
                    self.assertTrue(self.on_screen(places[button]), (button, places[button]))
                # The allow buttons do nothing: the dialog is still open.
                self.click(places["always"])
                self.click(places["once"])
                self.key("Return")  # Enter means Deny, never Allow
                answer = self.answer(process)
                self.assertEqual((answer["status"], answer["consent"]), (5070, "deny"))

        # Deny is the one button that answers.
        process = self.start({"kind": "originConsent", "language": 2,
                              "origin": HOSTILE_ORIGINS[1][1]})
        self.window("Website Access Request")
        places = self.places("cancel")
        self.click(places["always"])
        self.click(places["once"])
        time.sleep(0.5)
        self.assertIsNone(process.poll(), "an allow button answered for a malformed origin")
        self.click(places["cancel"])
        answer = self.answer(process)
        self.assertEqual((answer["status"], answer["consent"]), (5070, "deny"))

    def test_consent_shows_plain_origins_and_cuts_a_long_host(self):
        for name, origin in (("normal", "https://trade.example.com:8443"),
                             ("long_host", LONG_PLAIN_ORIGIN)):
            with self.subTest(name):
                process = self.start({"kind": "originConsent", "language": 2, "origin": origin})
                window = self.window("Website Access Request")
                self.shot("origin_consent_plain_" + name)
                width, height = self.window_within_screen(window)
                self.assertLess(width, 800)
                places = self.places("cancel")
                self.assertTrue(self.on_screen(places["always"]))
                self.click(places["always"])
                answer = self.answer(process)
                self.assertEqual((answer["status"], answer["consent"]), (0, "always"))

    def test_select_many_cancel_button_and_empty_ok(self):
        process = self.start({"kind": "selectMany", "language": 4, "certificates": CERTIFICATES})
        self.window("複数の証明書の選択")
        self.shot("select_many_ja")
        self.click(self.places()["cancel"])
        answer = self.answer(process)
        self.assertEqual(answer["status"], 5070)
        self.assertNotIn("indices", answer)

        # Ctrl+click on the marked first row unmarks it: OK with nothing
        # chosen ends with 5001.
        process = self.start({"kind": "selectMany", "language": 2, "certificates": CERTIFICATES})
        self.window("Select Certificates")
        self.key("ctrl+space")
        self.click(self.places()["ok"])
        self.assertEqual(self.answer(process)["status"], 5001)

    def test_pin_pad_keys_only_takes_clicks_in_their_shuffled_places(self):
        process = self.start({"kind": "pinPad", "language": 2, "pinMode": 2})
        self.window("Input Smart Card Password")
        keys = self.places("digit:0")
        self.assertEqual(sorted(k for k in keys if k.startswith("digit:")),
                         ["digit:%d" % d for d in range(10)])
        self.xdotool("type", "99")  # mode 2: the keyboard types nothing
        for digit in "258":
            self.click(keys["digit:" + digit])
        self.click(keys["newLayout"])
        time.sleep(0.3)
        moved = self.places("digit:0")
        self.assertNotEqual([moved["digit:%d" % d] for d in range(10)],
                            [keys["digit:%d" % d] for d in range(10)],
                            "a new layout moves the digits")
        self.click(moved["digit:0"])
        self.click(moved["letter:k"])
        self.click(moved["backspace"])
        self.click(moved["caps"])  # the pad's own upper case
        time.sleep(0.4)
        self.click(moved["letter:q"])
        self.click(moved["digit:7"])
        self.shot("pin_pad_keys_only_en", keep_pointer=True)
        self.click(moved["ok"])
        answer = self.answer(process)
        self.assertEqual(answer["status"], 0)
        self.assertEqual(answer["password"], "2580Q7")

    def test_password_box_typed_and_timed_out(self):
        process = self.start({"kind": "password", "language": 1})
        self.window("密碼 ( password )")
        self.xdotool("type", "Secret#1")
        self.shot("password_tc")
        self.key("Return")
        answer = self.answer(process)
        self.assertEqual(answer, {"protocol": 1, "kind": "password", "status": 0,
                                  "password": "Secret#1"})

        started = time.time()
        process = self.start({"kind": "password", "language": 2, "timeout": 2})
        self.window("Password")
        answer = self.answer(process)
        self.assertEqual(answer["status"], 5078)
        self.assertNotIn("password", answer)
        self.assertLess(time.time() - started, 10)

    def test_picture_code_in_any_case_and_a_wrong_one(self):
        request = {"kind": "confirmCode", "language": 2, "code": "aB3xYz", "places": [4, 3, 2, 1]}
        process = self.start(request)
        self.window("Confirmation Code")
        self.shot("confirm_code_en")
        places = self.places("field")
        # The shuffled places: the field sits bottom right, OK bottom left.
        self.assertGreater(places["field"][0], places["ok"][0])
        self.assertGreater(places["field"][1], places["newCode"][1])
        self.click(places["ok"])  # an empty field keeps the dialog open
        self.xdotool("type", "AB3XYZ")
        self.click(places["ok"])
        self.assertEqual(self.answer(process)["status"], 0)

        process = self.start(request)
        self.window("Confirmation Code")
        self.xdotool("type", "aB3xYa")
        self.key("Return")
        answer = self.answer(process)
        self.assertEqual(answer["status"], 5038)
        self.assertNotIn("code", json.dumps(answer).replace('"kind"', ""))

    def test_pkcs12_file_dialogs(self):
        folder = os.path.join(self.root, "home", "certs")
        os.makedirs(folder, exist_ok=True)
        for name in ("user.pfx", "other.p12", "README"):
            with open(os.path.join(folder, name), "w") as f:
                f.write("x")
        # A file of another type, chosen when the dialog opens: 5079.
        process = self.start({"kind": "openFile", "language": 1, "title": "憑證匯入",
                              "initialFolder": folder, "fileName": "other.p12",
                              "filterLabel": "個人資訊交換"})
        self.assertEqual(self.answer(process)["status"], 5079)

        process = self.start({"kind": "openFile", "language": 1, "title": "憑證匯入",
                              "initialFolder": folder, "fileName": "user.pfx",
                              "filterLabel": "個人資訊交換"})
        self.window("憑證匯入")
        time.sleep(0.8)
        self.shot("open_file_tc")
        self.click(self.places()["ok"])
        answer = self.answer(process)
        self.assertEqual(answer["status"], 0)
        self.assertEqual(answer["path"], os.path.join(folder, "user.pfx"))

        # A typed name without a dot gets ".pfx".
        process = self.start({"kind": "saveFile", "language": 2, "title": "Back up",
                              "initialFolder": folder, "fileName": "backup",
                              "filterLabel": "Personal Information Exchange"})
        self.window("Back up")
        time.sleep(0.5)
        self.shot("save_file_en")
        self.key("Return")
        answer = self.answer(process)
        self.assertEqual(answer["status"], 0)
        self.assertEqual(answer["path"], os.path.join(folder, "backup.pfx"))

    def test_cert_config_takes_a_typed_folder_password_and_mode(self):
        folder = os.path.join(self.root, "home", "wpz typed")
        os.makedirs(folder, exist_ok=True)
        process = self.start({"kind": "certConfig", "language": 1, "userId": "A123456789"})
        self.window("憑證管理介面")
        places = self.places("ok")
        self.click(places["ok"])  # no folder yet: the dialog stays open
        time.sleep(0.5)
        self.assertIsNone(process.poll(), "OK without a folder answered")
        self.click(places["folder"])
        self.xdotool("type", folder)
        self.click(places["password"])
        self.xdotool("type", "P12#pass")
        self.click(places["mode:3"])
        self.shot("cert_config_tc")
        self.click(places["ok"])
        self.assertEqual(self.answer(process),
                         {"protocol": 1, "kind": "certConfig", "status": 0, "folder": folder,
                          "password": "P12#pass", "mode": 3})

    def test_cert_config_browses_from_the_folder_set_and_keeps_the_rest(self):
        folder = os.path.join(self.root, "home", "wpz")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "certsig.p12"), "w") as f:
            f.write("x")
        # The chooser starts at the entry's folder, or at home when it names
        # none; accepting without a pick takes the folder it shows.
        for start, expected in ((folder, folder), ("", os.path.join(self.root, "home"))):
            with self.subTest(start=start):
                process = self.start({"kind": "certConfig", "language": 2, "title": "Firm B",
                                      "userId": "B987654321", "folder": start,
                                      "password": "Old#1", "mode": 1})
                self.window("Firm B")
                self.click(self.places("browse")["browse"])
                self.window("Select Folder")
                time.sleep(0.5)
                if start:
                    self.shot("cert_config_chooser_en")
                self.click(self.places("chooser:ok")["chooser:ok"])
                self.window("Firm B")
                if start:
                    self.shot("cert_config_en")
                self.click(self.places("ok")["ok"])
                self.assertEqual(self.answer(process),
                                 {"protocol": 1, "kind": "certConfig", "status": 0,
                                  "folder": expected, "password": "Old#1", "mode": 1})

        # The countdown ends the dialog with its chooser open, and nothing set
        # goes out.
        process = self.start({"kind": "certConfig", "language": 2, "userId": "B987654321",
                              "folder": folder, "password": "Old#1", "timeout": 3})
        self.window("Certificate Settings")
        self.click(self.places("browse")["browse"])
        self.window("Select Folder")
        self.assertEqual(self.answer(process),
                         {"protocol": 1, "kind": "certConfig", "status": 5078})

    def test_every_other_dialog_opens_and_cancels(self):
        folder = os.path.join(self.root, "home")
        cases = [
            ({"kind": "showCertificate", "language": 4, "certificates": [CERTIFICATES[2]],
              "message": "この証明書で署名しますか？"}, "証明書メッセージ", "show_certificate_ja", {}),
            ({"kind": "pinPad", "language": 3}, "请输入智能卡密码", "pin_pad_sc", {}),
            ({"kind": "pinPad", "language": 2, "pinMode": 1}, "Input Smart Card Password",
             "pin_pad_compact_en", {}),
            ({"kind": "selectFolder", "language": 1, "title": "請選擇憑證檔案路徑:",
              "initialFolder": folder}, "請選擇憑證檔案路徑:", "select_folder_tc", {}),
            ({"kind": "message", "language": 1, "title": "Error Message",
              "text": "此檔案非支援格式，請選擇 .pfx格式檔案。請關閉視窗後，重新匯入/匯出檔案。",
              "icon": "error"}, "Error Message", "message_tc", {"button": "cancel"}),
            ({"kind": "originConsent", "language": 1, "origin": "https://trade.example.com:8443"},
             "網站存取要求", "origin_consent_tc", {"consent": "deny"}),
            ({"kind": "rootConfirm", "language": 2, "certificates": [CERTIFICATES[0]],
              "thumbprint": "3A:5F:09:C1:77:E2:04:B8:9D:61:0C:AF:55:12:9B:E0:47:D3:28:6E"},
             "Security Warning", "root_confirm_en", {}),
            ({"kind": "certConfig", "language": 4, "userId": "C135792468", "folder": folder,
              "mode": 2}, "証明書の設定", "cert_config_ja", {}),
        ]
        for request, title, shot, expected in cases:
            with self.subTest(shot):
                answer = self.open_and_cancel(request, title, shot)
                self.assertEqual(answer["status"], 5070)
                for key, value in expected.items():
                    self.assertEqual(answer[key], value)

    def test_origin_consent_allow_once(self):
        process = self.start({"kind": "originConsent", "language": 2,
                              "origin": "https://trade.example.com"})
        self.window("Website Access Request")
        self.shot("origin_consent_en")
        self.click(self.places()["once"])
        answer = self.answer(process)
        self.assertEqual((answer["status"], answer["consent"]), (0, "once"))

    def test_broken_request_answers_bad_argument(self):
        process = subprocess.Popen([PROGRAM], env=self.env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = process.communicate(b'{"protocol":1,"kind":"selectOne","certificates":[]}',
                                       timeout=20)
        self.assertEqual(err, b"")
        self.assertEqual(json.loads(out), {"protocol": 1, "kind": "selectOne", "status": 5005,
                                           "sort": {"column": -1, "descending": False}})


if __name__ == "__main__":
    unittest.main()
