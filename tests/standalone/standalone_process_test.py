#!/usr/bin/env python3
"""Starts the built standalone program under a private virtual display, without a sound
card and with throw-away per-user folders, and checks what a user would see: the main
window and its size limits, the --fullscreen and --kiosk switches, the remembered window
state (also after the window manager maximised or restored the window), the single-instance
guard, a clean exit, its web view program ending with it when it is killed, and a clean exit
with the state saved when the display goes away.

Usage: standalone_process_test.py <quillvane-guitar> <artefact folder>
"""

import ctypes
import ctypes.util
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from process_test_support import VirtualDisplay, adopt_orphans, private_user_env, process_ended  # noqa: E402

PROGRAM = None
ARTEFACTS = None
SCREEN = (1600, 1000)
WINDOW_LINE = re.compile(
    r"\[window\] (\w+) x=(-?\d+) y=(-?\d+) width=(\d+) height=(\d+) fullscreen=(\w+) kiosk=(\w+)"
    r" limits=(\d+)x(\d+)-(\d+)x(\d+)")


class Program:
    """One run of the program in its own process group."""

    def __init__(self, env, args=()):
        self.log_path = os.path.join(env["HOME"], "run-%d.log" % time.monotonic_ns())
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen([PROGRAM, *args], env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for(self, pattern, timeout=90, after=0):
        """The first match of the pattern in the output from character `after` on."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            match = re.search(pattern, self.output()[after:])
            if match:
                return match
            if self.process.poll() is not None:
                break
            time.sleep(0.2)
        raise AssertionError("no %r in the output:\n%s" % (pattern, self.output()[-4000:]))

    def window(self, event="shown"):
        match = self.wait_for(r"\[window\] %s x=.*" % event)
        m = WINDOW_LINE.search(match.group(0))
        return {"x": int(m.group(2)), "y": int(m.group(3)), "width": int(m.group(4)),
                "height": int(m.group(5)), "fullscreen": m.group(6) == "true", "kiosk": m.group(7) == "true",
                "limits": tuple(int(m.group(i)) for i in range(8, 12))}

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Asks the program to end and returns its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(timeout=timeout)
        finally:
            self.kill_group()

    def kill_group(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if self.process.poll() is None:
            self.process.wait()
        self.log.close()

    def group_members(self):
        """Live processes left in the program's group (zombies waiting for init do not count)."""
        out = subprocess.run(["ps", "-o", "pid=,stat=,comm=", "-g", str(self.process.pid)],
                             capture_output=True, text=True)
        return [line.strip() for line in out.stdout.splitlines() if line.split() and not line.split()[1].startswith("Z")]

    def web_views(self):
        """The program's web view programs (its children)."""
        out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(self.process.pid)],
                             capture_output=True, text=True)
        return [int(line.split()[0]) for line in out.stdout.splitlines()
                if len(line.split()) > 1 and line.split()[1].startswith("quillvane-webv")]


class XConfigureEvent(ctypes.Structure):
    """Xlib's XConfigureEvent, padded to the size of an XEvent."""
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("above", ctypes.c_ulong), ("override_redirect", ctypes.c_int),
                ("pad", ctypes.c_long * 24)]


class WindowManagerStandIn:
    """A plain Xlib connection of the test's own that does to the program's window what a
    window manager's maximise and restore buttons do: set its _NET_WM_STATE and resize it.
    There is no window manager under Xvfb, so nothing else touches either."""

    def __init__(self, display_name):
        x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        d, w, u = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint
        for name, restype, argtypes in (
                ("XOpenDisplay", d, [ctypes.c_char_p]),
                ("XCloseDisplay", ctypes.c_int, [d]),
                ("XSync", ctypes.c_int, [d, ctypes.c_int]),
                ("XInternAtom", w, [d, ctypes.c_char_p, ctypes.c_int]),
                ("XDefaultRootWindow", w, [d]),
                ("XChangeProperty", ctypes.c_int, [d, w, w, w, ctypes.c_int, ctypes.c_int, d, ctypes.c_int]),
                ("XDeleteProperty", ctypes.c_int, [d, w, w]),
                ("XResizeWindow", ctypes.c_int, [d, w, u, u]),
                ("XCreateSimpleWindow", w, [d, w, ctypes.c_int, ctypes.c_int, u, u, u, w, w]),
                ("XSendEvent", ctypes.c_int, [d, w, ctypes.c_int, ctypes.c_long, ctypes.c_void_p])):
            getattr(x, name).restype = restype
            getattr(x, name).argtypes = argtypes
        self.x = x
        self.display = x.XOpenDisplay(display_name.encode())
        if not self.display:
            raise RuntimeError("cannot open display " + display_name)
        self.root = x.XDefaultRootWindow(self.display)

    def atom(self, name):
        return self.x.XInternAtom(self.display, name.encode(), 0)

    def set_list(self, window, prop, type_name, values):
        data = (ctypes.c_ulong * max(1, len(values)))(*values)
        self.x.XChangeProperty(self.display, window, self.atom(prop), self.atom(type_name), 32, 0, data, len(values))
        self.x.XSync(self.display, 0)

    def set_state(self, window, names):
        """Replaces the window's _NET_WM_STATE; an empty list leaves it there but empty, None
        removes it."""
        if names is None:
            self.x.XDeleteProperty(self.display, window, self.atom("_NET_WM_STATE"))
            self.x.XSync(self.display, 0)
        else:
            self.set_list(window, "_NET_WM_STATE", "ATOM", [self.atom(n) for n in names])

    def resize(self, window, width, height):
        """Resizes the window and then, as a window manager does after it moves or resizes a
        client, sends the client a synthetic ConfigureNotify with its new geometry. That also
        wakes a client whose toolkit read the real one into its queue in a round trip of its
        own and would otherwise not look again until some other event arrived."""
        self.x.XResizeWindow(self.display, window, width, height)
        self.x.XSync(self.display, 0)
        event = XConfigureEvent(type=22, send_event=1, display=self.display, event=window, window=window,
                                width=width, height=height)
        self.x.XSendEvent(self.display, window, 0, 1 << 17, ctypes.byref(event))  # StructureNotifyMask
        self.x.XSync(self.display, 0)

    def announce(self, stale=False):
        """Says a window manager that keeps window states runs (its check window names
        itself), or with stale, that one ran and has gone (the root names a window that does not
        name itself, as when the number went to some other window)."""
        check = self.x.XCreateSimpleWindow(self.display, self.root, 0, 0, 1, 1, 0, 0, 0)
        if not stale:
            self.set_list(check, "_NET_SUPPORTING_WM_CHECK", "WINDOW", [check])
        self.set_list(self.root, "_NET_SUPPORTING_WM_CHECK", "WINDOW", [check])

    def close(self):
        self.x.XCloseDisplay(self.display)


MAX_BOTH = ["_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"]


class StandaloneProgramTest(unittest.TestCase):
    display = None

    @classmethod
    def setUpClass(cls):
        adopt_orphans()
        cls.display = VirtualDisplay(SCREEN)

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="standalone-process-")
        self.env = private_user_env(self.root, self.display.name)
        self.programs = []

    def tearDown(self):
        for program in self.programs:
            program.kill_group()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, *args):
        program = Program(self.env, args)
        self.programs.append(program)
        return program

    def state_file(self):
        return os.path.join(self.env["XDG_DATA_HOME"], "Quillvane Guitar", "data", "v1", "settings", "ui",
                            "window-state.json")

    def write_state(self, state):
        os.makedirs(os.path.dirname(self.state_file()), exist_ok=True)
        with open(self.state_file(), "w") as f:
            json.dump(state, f)

    def read_state(self):
        with open(self.state_file(), "rb") as f:
            raw = f.read()
        self.assertIn(b"\r\n", raw)
        return json.loads(raw.decode())

    def x_window(self, title="Quillvane Guitar", display=None):
        """Geometry of the top-level X window with the title, from xwininfo."""
        out = subprocess.run(["xwininfo", "-display", (display or self.display).name, "-root", "-tree"],
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            if '"%s"' % title in line:
                m = re.search(r"(0x[0-9a-f]+) .*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)", line)
                if m:
                    return m.group(1), int(m.group(2)), int(m.group(3))
        return None

    def size_hints(self, window_id):
        return subprocess.run(["xprop", "-display", self.display.name, "-id", window_id, "WM_NORMAL_HINTS"],
                              capture_output=True, text=True).stdout

    def test_main_window_opens_centred_at_the_default_size_with_its_limits(self):
        program = self.start()
        window = program.window()
        self.assertEqual((window["width"], window["height"]), (1200, 900))
        self.assertEqual(window["x"], (SCREEN[0] - 1200) // 2)
        self.assertFalse(window["fullscreen"])
        self.assertEqual(window["limits"], (640, 400, 8192, 8192))
        program.wait_for(r"\[curtain\] dismissed")
        found = self.x_window()
        self.assertIsNotNone(found, "no X window titled Quillvane Guitar")
        self.assertEqual(found[1:], (1200, 900))
        # JUCE rewrites the size hints on every move; when the limits are there, they hold.
        hints = self.size_hints(found[0])
        if "minimum size" in hints:
            self.assertIn("minimum size: 640 by 400", hints)
        self.save_screenshot("standalone-main-window.png")
        self.assertEqual(program.stop(), 0, program.output()[-6000:])

    def test_first_start_plays_the_first_factory_preset(self):
        # A fresh home has no last preset: the program comes up on the shipped clean preset,
        # not on an empty new one (what it then sounds like is the controller tests' part).
        program = self.start()
        program.wait_for(r"\[curtain\] dismissed")
        log = os.path.join(self.env["XDG_DATA_HOME"], "Quillvane Guitar", "data", "v1", "logs", "session-log.txt")
        deadline = time.time() + 30
        text = ""
        while time.time() < deadline and "Loaded first available preset" not in text:
            time.sleep(0.2)
            if os.path.exists(log):
                with open(log, "rb") as f:
                    text = f.read().decode(errors="replace")
        self.assertIn("Loaded first available preset: Clean Glass", text)
        self.assertNotIn("No preset to restore; started a new preset", text)
        self.assertEqual(program.stop(), 0, program.output()[-6000:])

    def test_curtain_covers_the_window_until_the_page_reports_ready(self):
        program = self.start()
        program.wait_for(r"\[curtain\] shown at")
        shown = time.monotonic()
        self.save_screenshot("standalone-curtain.png")
        program.wait_for(r"\[curtain\] dismissed", timeout=30)
        self.assertLess(time.monotonic() - shown, 8.0 + 1.0)
        self.assertNotIn("page not ready in time", program.output(),
                         "the page never reported ready; the curtain went on its time-out")
        # The page paints shortly after it reports ready: wait until the window shows more
        # than a blank surface (text and controls give many colours).
        colours = 0
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            colours = self.window_colour_count()
            if colours > 16:
                break
            time.sleep(0.25)
        self.assertGreater(colours, 16, "the page never painted into the window")
        self.save_screenshot("standalone-page.png")
        self.assertEqual(program.stop(), 0, program.output()[-6000:])
        # Started from a desktop launcher the program has no terminal: its own lines are in
        # the startup log as well.
        startup = os.path.join(self.env["XDG_DATA_HOME"], "Quillvane Guitar", "logs", "quillvane-startup.log")
        with open(startup, encoding="utf-8") as f:
            text = f.read()
        for line in ("[curtain] shown at", "[curtain] dismissed", "[window] ", "[app] shut down"):
            self.assertIn(line, text)

    def test_fullscreen_switch_maximises_the_window_and_the_curtain(self):
        # Without a window manager the maximise request has nobody to act on it, so the
        # window's own full-screen state is what can be checked.
        program = self.start("--fullscreen")
        program.wait_for(r"\[curtain\] shown at 0 0 %d %d" % SCREEN)
        window = program.window()
        self.assertTrue(window["fullscreen"])
        self.assertFalse(window["kiosk"])
        self.assertEqual(program.stop(), 0, program.output()[-6000:])

    def test_kiosk_switch_covers_the_whole_display(self):
        program = self.start("--kiosk", "--fullscreen")
        window = program.window()
        self.assertTrue(window["kiosk"])
        self.assertEqual((window["x"], window["y"], window["width"], window["height"]), (0, 0) + SCREEN)
        self.assertEqual(program.stop(), 0, program.output()[-6000:])

    def test_window_state_is_kept_across_runs(self):
        self.write_state({"width": 1000, "height": 700, "maximized": False})
        first = self.start()
        window = first.window()
        self.assertEqual((window["width"], window["height"]), (1000, 700))
        self.assertEqual(first.stop(), 0)
        self.assertEqual(self.read_state(), {"width": 1000, "height": 700, "maximized": False})

        # Full screen is remembered with the size from before it.
        second = self.start("--fullscreen")
        second.window()
        self.assertEqual(second.stop(), 0)
        self.assertEqual(self.read_state(), {"width": 1000, "height": 700, "maximized": True})

        third = self.start()
        self.assertTrue(third.window()["fullscreen"])
        self.assertEqual(third.stop(), 0)

    def test_maximise_and_restore_by_the_window_manager_are_saved(self):
        # (name, saved "maximized" at start, window manager, steps of (_NET_WM_STATE or None for
        # none, size), saved afterwards)
        cases = [
            ("started maximised, restored and resized", True, None,
             [([], (800, 600))], {"width": 800, "height": 600, "maximized": False}),
            ("started maximised, restored with focus, resized", True, None,
             [(["_NET_WM_STATE_FOCUSED"], (820, 610))], {"width": 820, "height": 610, "maximized": False}),
            ("maximised by the window manager", False, None,
             [(MAX_BOTH, SCREEN)], {"width": 1000, "height": 700, "maximized": True}),
            ("made full-screen by the window manager", False, None,
             [(["_NET_WM_STATE_FULLSCREEN"], SCREEN)], {"width": 1000, "height": 700, "maximized": True}),
            ("maximised, restored, then resized", False, None,
             [(MAX_BOTH, SCREEN), ([], (1000, 700)), ([], (900, 650))],
             {"width": 900, "height": 650, "maximized": False}),
            ("maximised one way only", False, None,
             [(["_NET_WM_STATE_MAXIMIZED_VERT"], (1000, SCREEN[1]))],
             {"width": 1000, "height": SCREEN[1], "maximized": False}),
            ("restored by a window manager that removes the state", True, "running",
             [(MAX_BOTH, SCREEN), (None, (800, 600))], {"width": 800, "height": 600, "maximized": False}),
            # Without a window manager nobody keeps the state: the program's own flag stands.
            ("started maximised after the window manager has gone", True, "gone",
             [(None, (800, 600))], {"width": 1000, "height": 700, "maximized": True}),
        ]
        for name, started_maximised, manager, steps, saved in cases:
            with self.subTest(name):
                own = VirtualDisplay(SCREEN)
                stand_in = WindowManagerStandIn(own.name)
                try:
                    if manager is not None:
                        stand_in.announce(stale=manager == "gone")
                    self.write_state({"width": 1000, "height": 700, "maximized": started_maximised})
                    program = Program(dict(self.env, DISPLAY=own.name))
                    self.programs.append(program)
                    shown = program.window()
                    if manager is None:
                        self.assertEqual(shown["fullscreen"], started_maximised)
                    program.wait_for(r"\[curtain\] dismissed")
                    found = self.x_window(display=own)
                    self.assertIsNotNone(found, "no X window titled Quillvane Guitar")
                    window = int(found[0], 16)
                    for state, (width, height) in steps:
                        # Only a line written after this step counts: an earlier one of the
                        # same size was another state.
                        start = len(program.output())
                        stand_in.set_state(window, state)
                        stand_in.resize(window, width, height)
                        program.wait_for(r"\[window\] resized x=-?\d+ y=-?\d+ width=%d height=%d " % (width, height),
                                         after=start)
                    self.assertEqual(program.stop(), 0, program.output()[-6000:])
                    lines = [line for line in program.output().splitlines() if "[window]" in line]
                    self.assertEqual(self.read_state(), saved, "\n".join(lines))
                finally:
                    stand_in.close()
                    own.close()

    def test_oversized_saved_state_is_cut_to_the_display(self):
        self.write_state({"width": 5000, "height": 100})
        program = self.start()
        window = program.window()
        self.assertEqual((window["width"], window["height"]), (SCREEN[0], 400))
        self.assertEqual(program.stop(), 0, program.output()[-6000:])

    def test_second_start_hands_its_deep_link_to_the_running_copy_and_ends(self):
        first = self.start()
        first.window()
        second = self.start("quillvane://open?itemId=abc&packId=p%201")
        self.assertEqual(second.process.wait(timeout=60), 0)
        self.assertIn("handed the command line to the running copy", second.output())
        self.assertNotIn("[window] shown", second.output())
        first.wait_for(r"deep link (for the editor|ignored, no web editor): itemId=abc&packId=p\b")
        self.assertEqual(first.stop(), 0)

    def test_start_is_refused_when_the_running_copy_does_not_answer(self):
        lock_path = os.path.join(self.env["XDG_RUNTIME_DIR"], "QuillvaneGuitarStandaloneApp.lock")
        with open(lock_path, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            program = self.start()
            program.wait_for(r"refusing to start")
            deadline = time.time() + 20
            while self.x_window("Quillvane Guitar") is None and time.time() < deadline:
                time.sleep(0.2)
            self.assertIsNotNone(self.x_window("Quillvane Guitar"), "no warning box")
            self.save_screenshot("standalone-already-running.png")
            self.assertNotIn("[window] shown", program.output())
            self.assertEqual(program.stop(), 1)

    def test_terminate_signal_shuts_down_cleanly_without_leftover_processes(self):
        program = self.start()
        program.window()
        program.process.send_signal(signal.SIGTERM)
        self.assertEqual(program.process.wait(timeout=30), 0)
        self.assertIn("[app] shut down", program.output())
        # The browser's helper processes end once their parent's connection closes.
        deadline = time.time() + 10
        while program.group_members() and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(program.group_members(), [])
        self.assertTrue(os.path.exists(self.state_file()))
        self.assertFalse(os.path.exists(os.path.join(self.env["XDG_RUNTIME_DIR"], "QuillvaneGuitarStandaloneApp.sock")))
        program.kill_group()

    def test_killed_program_takes_its_web_view_along(self):
        program = self.start()
        program.wait_for(r"\[curtain\] dismissed")
        helpers = program.web_views()
        self.assertEqual(len(helpers), 1, "expected one web view program beside the window")
        os.kill(program.process.pid, signal.SIGKILL)
        program.process.wait()
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline and not process_ended(helpers[0]):
            time.sleep(0.05)
        self.assertTrue(process_ended(helpers[0]), "the web view outlived the killed program by 2 s")
        program.kill_group()

    def test_display_loss_saves_the_state_and_exits_without_a_crash(self):
        own = VirtualDisplay(SCREEN)
        try:
            env = dict(self.env, DISPLAY=own.name)
            program = Program(env)
            self.programs.append(program)
            program.wait_for(r"\[curtain\] dismissed")
            settings = os.path.join(self.env["XDG_CONFIG_HOME"], "Quillvane Guitar", "Quillvane Guitar.settings")
            self.assertFalse(os.path.exists(self.state_file()), "the window state was written before the test")
            own.close()  # the X server goes away under the running program
            code = program.process.wait(timeout=30)
        finally:
            if own.process.poll() is None:
                own.close()
        self.assertEqual(code, 0, "exit %d (negative: killed by that signal)\n%s" % (code, program.output()[-3000:]))
        self.assertIn("[app] the display went away; state saved, exiting", program.output())
        self.assertEqual(self.read_state(), {"width": 1200, "height": 900, "maximized": False})
        with open(settings, encoding="utf-8") as f:
            self.assertIn('name="filterState"', f.read())
        program.kill_group()

    def window_colour_count(self):
        """Distinct colours on a grid over the default window area of the screen."""
        xwd = subprocess.run(["xwd", "-root", "-silent", "-display", self.display.name], capture_output=True)
        pnm = subprocess.run(["xwdtopnm"], input=xwd.stdout, capture_output=True).stdout
        fields, pos = [], 0
        while len(fields) < 4:  # magic, width, height, maximum, each after whitespace
            while pnm[pos:pos + 1].isspace():
                pos += 1
            start = pos
            while not pnm[pos:pos + 1].isspace():
                pos += 1
            fields.append(pnm[start:pos])
        pos += 1
        if fields[0] != b"P6":
            return 0
        width, height = int(fields[1]), int(fields[2])
        left, top = (SCREEN[0] - 1200) // 2, (SCREEN[1] - 900) // 2
        seen = set()
        for y in range(top, top + 900, 6):
            for x in range(left, left + 1200, 6):
                i = pos + 3 * (y * width + x)
                seen.add(pnm[i:i + 3])
        return len(seen)

    def save_screenshot(self, name):
        if ARTEFACTS is None or shutil.which("xwd") is None or shutil.which("xwdtopnm") is None:
            return
        os.makedirs(ARTEFACTS, exist_ok=True)
        xwd = subprocess.run(["xwd", "-root", "-silent", "-display", self.display.name], capture_output=True)
        pnm = subprocess.run(["xwdtopnm"], input=xwd.stdout, capture_output=True)
        png = subprocess.run(["pnmtopng"], input=pnm.stdout, capture_output=True)
        if png.returncode == 0 and png.stdout:
            with open(os.path.join(ARTEFACTS, name), "wb") as f:
                f.write(png.stdout)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    ARTEFACTS = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
