"""The monitor's tray on a virtual display, with a panel stand-in
(tests/support/tray_host.py) and python3-dbusmock's notification daemon on a
private session bus, and stand-ins for the gateway and the worker:

- the menu a panel reads per gateway state (Stop and Restart while it runs,
  else Start), in debug mode with its two items;
- Stop, Start and Restart reach the gateway; the balloons around each start
  ("turned on", "turned off", "already restarted", none for the end that a
  restart causes) and the icon;
- the about box opens on the secondary activation; a hidden key sequence
  typed into it switches debug mode (log settings file removed or written
  0600) and closes it; keys typed elsewhere never reach the log;
- a language switch changes the labels and shows "Switch to..." balloon;
- the update check at start runs the upgrader with "-checkupdate";
- with screenshots on, the Print key leaves a PNG of the whole screen on the
  desktop under the dated name, and a balloon says so;
- silent mode is saved and suppresses every balloon;
- Quit ends the monitor with 0 and takes the icon away.

Screenshots of the menu and the about box go to KELVANE_TRAY_SHOTS
(default /tmp/shots-tray).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from display import VirtualDisplay, headless_gtk_environment  # noqa: E402
from gateway import (BUILD_DIR, PROGRAM_DIR, IsolatedEnvironment,  # noqa: E402
                     end_processes_running)

SYSTEM_PYTHON = "/usr/bin/python3"
DBUS_DAEMON = "/usr/bin/dbus-daemon"
HOST = os.path.join(os.path.dirname(__file__), "..", "support", "tray_host.py")
MONITOR = os.path.join(PROGRAM_DIR, "MZTKelvaneMonitor")
ICONS = os.path.join(PROGRAM_DIR, "icons")
STAND_IN = os.path.join(BUILD_DIR, "Monitor", "tests", "kelvane_monitor_stand_in")
SHOTS = os.environ.get("KELVANE_TRAY_SHOTS", "/tmp/shots-tray")
# The build's third hidden sequence (KELVANE_DEBUG_KEYS_3 of Monitor/CMakeLists.txt).
DEBUG_KEYS = ["1", "9", "2", "8", "3", "7", "4", "6", "5", "0"]


def have_tools():
    tools = ["Xvfb", "openbox", "xdotool", "import", "xprop"]
    if not all(shutil.which(tool) for tool in tools) or not os.path.exists(DBUS_DAEMON):
        return False
    probe = "import dbus, dbusmock, gi; gi.require_version('Gtk', '3.0')"
    return subprocess.run([SYSTEM_PYTHON, "-c", probe], capture_output=True).returncode == 0


def labels(entries):
    return [e.get("label", "-" if e.get("type") == "separator" else "")
            for e in entries if e.get("visible", True)]


def find(entries, label):
    for entry in entries:
        if entry.get("label") == label and entry.get("visible", True):
            return entry
        found = find(entry["children"], label)
        if found:
            return found
    return None


@unittest.skipUnless(have_tools(), "Xvfb, openbox, xdotool, ImageMagick, dbus-daemon, "
                                   "python3-dbusmock or PyGObject missing")
class TrayGuiTest(unittest.TestCase):
    def setUp(self):
        self.processes = []
        self.env = IsolatedEnvironment(register=False)
        self.addCleanup(self.env.cleanup)
        self.env.enable_logging(5)  # also debug mode: the log settings file is there
        programs = os.path.join(self.env.root, "programs")
        os.makedirs(programs)
        self.monitor_path = os.path.join(programs, "MZTKelvaneMonitor")
        shutil.copy(MONITOR, self.monitor_path)
        shutil.copytree(ICONS, os.path.join(programs, "icons"))
        # The upgrader records its arguments like the others.
        for name in ("MZTKelvane", "MZTKelvaneWorker", "KelvaneUpgrader"):
            shutil.copy(STAND_IN, os.path.join(programs, name))
        self.record = os.path.join(self.env.root, "started")
        self.stay = os.path.join(self.env.root, "stay")
        open(self.stay, "w").close()
        env = self.env.env
        headless_gtk_environment(env, self.env.root)
        env.update(KELVANE_STAND_IN_RECORD=self.record, KELVANE_STAND_IN_STAY=self.stay,
                   NO_AT_BRIDGE="1", LANG="en_US.UTF-8")
        # Openbox's own configuration binds Print (as many desktops do, and
        # then the monitor logs that it cannot watch the key): this display's
        # window manager binds no key.
        openbox = os.path.join(env["XDG_CONFIG_HOME"], "openbox")
        os.makedirs(openbox, exist_ok=True)
        with open(os.path.join(openbox, "rc.xml"), "w") as f:
            f.write('<openbox_config xmlns="http://openbox.org/3.4/rc"><keyboard/>'
                    '</openbox_config>\n')
        self.display = VirtualDisplay(env)
        self.addCleanup(self.display.close)
        self.start_bus()
        self.spawn([SYSTEM_PYTHON, "-m", "dbusmock", "--template", "notification_daemon"])
        self.spawn([SYSTEM_PYTHON, HOST, "serve"])
        self.wait_for(lambda: self.host_ready(), what="the panel stand-in")
        os.makedirs(SHOTS, exist_ok=True)

    def start_bus(self):
        self.bus = subprocess.Popen([DBUS_DAEMON, "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, text=True, env=self.env.env)
        self.env.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        self.addCleanup(self.stop, self.bus)
        self.addCleanup(self.bus.stdout.close)

    def spawn(self, command):
        process = subprocess.Popen(command, env=self.env.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop, process)
        return process

    def stop(self, process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def tearDown(self):
        end_processes_running(os.path.join(self.env.root, "programs", "MZTKelvane"))

    # ---- the panel stand-in and the notifications ---------------------------

    def host(self, method, *args, check=True):
        done = subprocess.run([SYSTEM_PYTHON, HOST, "call", method, *map(str, args)],
                              env=self.env.env, capture_output=True, text=True, timeout=30)
        if check and done.returncode != 0:
            self.fail("%s failed: %s" % (method, done.stderr[-800:]))
        return json.loads(done.stdout) if done.returncode == 0 else None

    def host_ready(self):
        return self.host("Items", check=False) is not None

    def menu(self):
        return self.host("Layout")["children"]

    def click(self, label):
        entry = find(self.menu(), label)
        self.assertIsNotNone(entry, "no item %r in %r" % (label, labels(self.menu())))
        self.host("Click", entry["id"])

    def notes(self):
        return [n["summary"] for n in self.host("Notifications")]

    def wait_for(self, predicate, seconds=20, what="the condition"):
        deadline = time.time() + seconds
        while True:
            try:
                if predicate():
                    return
            except (AssertionError, KeyError, TypeError):
                pass
            self.assertLess(time.time(), deadline, "timed out waiting for " + what)
            time.sleep(0.1)

    def wait_menu(self, expected, what):
        self.wait_for(lambda: labels(self.menu()) == expected, what=what)

    def started(self):
        try:
            with open(self.record) as f:
                return [line.split(" ", 1)[1] for line in f.read().splitlines()
                        if line.startswith("MZTKelvane ")]
        except FileNotFoundError:
            return []

    def shot(self, name):
        path = os.path.join(SHOTS, name)
        subprocess.run(["import", "-window", "root", path], env=self.env.env, check=True,
                       timeout=30)
        return path

    def about_window(self):
        done = subprocess.run(["xdotool", "search", "--name", "^MZTKelvane Monitor$"],
                              env=self.env.env, capture_output=True, text=True)
        return done.stdout.split()[0] if done.stdout.split() else None

    def type_into_about(self, keys):
        window = self.about_window()
        subprocess.run(["xdotool", "windowactivate", "--sync", window], env=self.env.env,
                       timeout=10)
        # Real key presses (XTEST) to the focused box, as a user types them.
        subprocess.run(["xdotool", "key", "--delay", "60", *keys], env=self.env.env, timeout=30)

    # ---- the test ------------------------------------------------------------

    def test_menu_about_box_languages_and_silent_mode(self):
        monitor = self.spawn([self.monitor_path])
        running = ["Stop", "Restart", "Language", "System hint", "About", "Settings...", "-",
                   "Screenshots", "Turn off debug mode", "-", "Quit"]
        self.wait_menu(running, "the menu of a running gateway")
        self.assertEqual(self.started(), ["0"])
        self.assertEqual(self.host("IconName"), "mztkelvane-running")
        menu = self.menu()
        self.assertEqual(find(menu, "System hint")["toggle-state"], 1)
        self.assertEqual(find(menu, "Screenshots")["toggle-state"], 0)
        self.assertEqual([(e["label"], e.get("toggle-state")) for e in find(menu, "Language")
                          ["children"]], [("TradChinese", 0), ("English", 1), ("Japanese", 0),
                                          ("SimpChinese", 0)])
        self.wait_for(lambda: "MZTKelvane turned on" in self.notes(), what="the start balloon")
        self.host("ShowMenu")
        time.sleep(1)
        self.shot("tray-menu-en.png")
        self.host("HideMenu")

        # Stop, Start, Restart reach the gateway.
        self.click("Stop")
        stopped = ["Start"] + running[2:]
        self.wait_menu(stopped, "the menu of an ended gateway")
        self.wait_for(lambda: "MZTKelvane turned off" in self.notes(), what="the stop balloon")
        self.assertEqual(self.host("IconName"), "mztkelvane-ended")
        time.sleep(1)
        self.assertEqual(self.started(), ["0"], "a stopped gateway was started again")
        self.click("Start")
        self.wait_for(lambda: self.started() == ["0", "0"], what="the start")
        self.wait_menu(running, "the menu after the start")
        before = self.notes()
        self.click("Restart")
        self.wait_for(lambda: self.started() == ["0", "0", "0"], what="the restart")
        self.wait_for(lambda: "MZTKelvane already restarted" in self.notes()[len(before):],
                      what="the restart balloon")
        self.assertNotIn("MZTKelvane turned off", self.notes()[len(before):])

        # Keys typed outside the about box never reach the log.
        subprocess.run(["xdotool", "key", "x"], env=self.env.env, timeout=10)
        # The about box on the secondary activation (no double click on a
        # StatusNotifier icon); a hidden sequence switches debug mode off.
        self.host("SecondaryActivate")
        self.wait_for(lambda: self.about_window() is not None, what="the about box")
        time.sleep(0.5)
        self.shot("tray-about-debug.png")
        ini = os.path.join(self.env.user_temp, "MZTKelvane.ini")
        self.type_into_about(DEBUG_KEYS)
        self.wait_for(lambda: not os.path.exists(ini), what="debug mode off")
        self.wait_for(lambda: self.about_window() is None, what="the about box to close")
        log = self.env.log_text()
        self.assertIn("User pressed: 31", log)
        self.assertNotIn("User pressed: 78", log)
        self.assertIn("Click ShowMonitorAbout", log)
        self.assertIn("Turn off debug mode", self.notes())
        self.wait_menu(running[:6] + ["-", "Quit"], "the menu without debug mode")

        # And on again: the settings file names the desktop's log folder.
        self.host("SecondaryActivate")
        self.wait_for(lambda: self.about_window() is not None, what="the about box")
        time.sleep(0.5)
        self.shot("tray-about.png")
        self.type_into_about(DEBUG_KEYS)
        self.wait_for(lambda: os.path.exists(ini), what="debug mode on")
        self.assertEqual(os.stat(ini).st_mode & 0o777, 0o600)
        with open(ini) as f:
            self.assertIn("/KelvaneLog/MZTKelvane.txt", f.read())
        self.wait_for(lambda: "Turn on debug mode" in self.notes(), what="the debug balloon")
        self.wait_menu(running, "the menu in debug mode")

        # Languages: labels and the balloon, joined without a space.
        self.click("Japanese")
        japanese = ["停止する", "再起動する", "語言", "システムメッセージ", "バージョン情報",
                    "設定...", "-", "スクリーンショット", "デバッグモードを停止する", "-", "中止"]
        self.wait_menu(japanese, "the Japanese menu")
        self.wait_for(lambda: "に切り替え日本語" in self.notes(), what="the switch balloon")
        self.host("ShowMenu")
        time.sleep(1)
        self.shot("tray-menu-ja.png")
        self.host("HideMenu")
        self.click("英語")
        self.wait_menu(running, "the English menu")
        self.wait_for(lambda: "Switch toEnglish" in self.notes(), what="the switch balloon")

        # The update check at start (autocheckupdate is on by default): the
        # upgrader by its absolute path, with its one argument.
        with open(self.record) as f:
            self.assertIn("KelvaneUpgrader -checkupdate", f.read().splitlines())

        # Screen capture: the Print key, once enabled, puts the whole screen
        # on the desktop under the dated name, and says so.
        desktop = os.path.join(self.env.home, "Desktop")
        os.makedirs(desktop, exist_ok=True)
        self.click("Screenshots")
        self.wait_for(lambda: find(self.menu(), "Screenshots")["toggle-state"] == 1,
                      what="screenshots ticked")
        with open(os.path.join(self.env.data_folder, "MZTKelvaneConfig")) as f:
            self.assertIn("isScreenShot=true", f.read())
        subprocess.run(["xdotool", "key", "Print"], env=self.env.env, timeout=10)
        self.wait_for(lambda: [n for n in os.listdir(desktop) if n.endswith(".png")],
                      what="the capture")
        [name] = [n for n in os.listdir(desktop) if n.endswith(".png")]
        self.assertRegex(name, r"^MZTKelvane  \d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}\.png$")
        # The balloon comes once the file is written whole.
        path = os.path.join(desktop, name)
        self.wait_for(lambda: "Output %s to desktop success" % path in self.notes(),
                      what="the capture balloon")
        with open(path, "rb") as f:
            header = f.read(24)
        self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual((int.from_bytes(header[16:20], "big"),
                          int.from_bytes(header[20:24], "big")), (1024, 768))

        # Silent mode: saved, and no balloon at all afterwards.
        self.click("System hint")
        self.wait_for(lambda: find(self.menu(), "System hint")["toggle-state"] == 0,
                      what="the system hint unticked")
        with open(os.path.join(self.env.data_folder, "MZTKelvaneConfig")) as f:
            self.assertIn("silentmode=true", f.read())
        before = self.notes()
        self.click("Stop")
        self.wait_menu(stopped, "the stopped menu")
        self.click("Start")
        self.wait_for(lambda: len(self.started()) == 4, what="the start")
        self.wait_menu(running, "the running menu")
        self.click("Turn off debug mode")
        self.wait_for(lambda: not os.path.exists(ini), what="debug mode off")
        time.sleep(1)
        self.assertEqual(self.notes(), before, "a balloon in silent mode")

        self.click("Quit")
        self.assertEqual(monitor.wait(20), 0)
        self.wait_for(lambda: self.host("Items") == [], what="the icon to go")


if __name__ == "__main__":
    unittest.main()
