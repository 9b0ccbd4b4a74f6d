#!/usr/bin/env python3
"""The plug-ins' editor in real host processes under a private virtual display: a JUCE-based
VST3 host and a small CLAP host (quillvane-editor-host), both with GTK 2 loaded and started
first as a GTK 2 host has it. Checks that the page is painted into the host's window, that
GTK 3 never enters the host, that the web view program dies with a killed host, that probing
and opening five times leaves no process behind, that a dead web view is survived and that a
missing web view program is reported.

Usage: plugin_host_process_test.py <quillvane-editor-host> <QuillvaneGuitar.vst3> <QuillvaneGuitar.clap> [artefacts]
"""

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

HOST = None
VST3 = None
CLAP = None
ARTEFACTS = None
SCREEN = (1920, 1080)
PANEL = b"\x1a\x1a\x22"  # the page's panels (ui/css/app.css)


def orphaned_web_views():
    """Web view programs that ended up as children of this test process."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.find("(") + 1:text.rfind(")")]
        fields = text.rsplit(")", 1)[1].split()
        if name.startswith("quillvane-webv") and int(fields[1]) == os.getpid() and fields[0] != "Z":
            found.append(int(entry))
    return found


class Host:
    def __init__(self, env, fmt, plugin, *args):
        self.log_path = os.path.join(env["HOME"], "host-%d.log" % time.monotonic_ns())
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen([HOST, "--format", fmt, "--plugin", plugin, *args], env=env,
                                        stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for(self, pattern, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            match = re.search(pattern, self.output())
            if match:
                return match
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError("no %r in the host's output:\n%s" % (pattern, self.output()[-4000:]))

    def web_views(self):
        return [int(p) for p in re.findall(r"^WEBVIEW (\d+)$", self.output(), re.M)]

    def finish(self, timeout=120):
        try:
            return self.process.wait(timeout=timeout)
        finally:
            self.cleanup()

    def cleanup(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if self.process.poll() is None:
            self.process.wait()
        self.log.close()


class PluginHostProcessTest(unittest.TestCase):
    display = None

    @classmethod
    def setUpClass(cls):
        adopt_orphans()
        cls.display = VirtualDisplay(SCREEN)

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="editor-hosts-")
        self.env = private_user_env(self.root, self.display.name)
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            host.cleanup()
        for pid in orphaned_web_views():
            os.kill(pid, signal.SIGKILL)
            process_ended(pid)
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, fmt, *args):
        host = Host(self.env, fmt, VST3 if fmt == "vst3" else CLAP, *args)
        self.hosts.append(host)
        host.wait_for(r"HOST READY|NO GUI")
        if "NO GUI" in host.output():
            host.finish()
            self.fail("the %s plug-in offers no editor (%s)" % (fmt, "clap.gui" if fmt == "clap" else "IPlugView"))
        return host

    def startup_log(self):
        try:
            with open(os.path.join(self.env["XDG_DATA_HOME"], "Quillvane Guitar", "logs",
                                   "quillvane-startup.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_log(self, pattern, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if re.search(pattern, self.startup_log()):
                return
            time.sleep(0.1)
        raise AssertionError("no %r in the startup log:\n%s" % (pattern, self.startup_log()[-3000:]))

    def screen(self):
        xwd = subprocess.run(["xwd", "-root", "-silent", "-display", self.display.name], capture_output=True)
        return subprocess.run(["xwdtopnm"], input=xwd.stdout, capture_output=True).stdout

    def colours(self, rect):
        """Distinct colours (8 bits a channel) on a grid over the rectangle of the screen."""
        pnm = self.screen()
        fields, pos = [], 0
        while len(fields) < 4:
            while pnm[pos:pos + 1].isspace():
                pos += 1
            start = pos
            while not pnm[pos:pos + 1].isspace():
                pos += 1
            fields.append(pnm[start:pos])
        pos += 1
        if fields[0] != b"P6":
            return set()
        width, size = int(fields[1]), 2 if int(fields[3]) > 255 else 1
        x0, y0, w, h = rect
        seen = set()
        for y in range(y0, y0 + h, 4):
            for x in range(x0, x0 + w, 4):
                i = pos + 3 * size * (y * width + x)
                seen.add(bytes(pnm[i + k * size] for k in range(3)))
        return seen

    def save_screenshot(self, name):
        if ARTEFACTS is None:
            return
        png = subprocess.run(["pnmtopng"], input=self.screen(), capture_output=True)
        if png.returncode == 0 and png.stdout:
            os.makedirs(ARTEFACTS, exist_ok=True)
            with open(os.path.join(ARTEFACTS, name), "wb") as f:
                f.write(png.stdout)

    def editor_rect(self, host):
        m = host.wait_for(r"EDITOR OPEN \d+ (\d+) (\d+) (\d+) (\d+)")
        return tuple(int(m.group(i)) for i in range(1, 5))

    def wait_until_painted(self, rect, timeout=30):
        deadline = time.time() + timeout
        seen = set()
        while time.time() < deadline:
            seen = self.colours(rect)
            if PANEL in seen and len(seen) > 16:
                return seen
            time.sleep(0.25)
        return seen

    # ---- the page in the host's window -----------------------------------------------------

    def check_paints_in_a_gtk2_host(self, fmt, *extra):
        host = self.start(fmt, "--gtk2", *extra, "--action", "open", "--seconds", "0")
        rect = self.editor_rect(host)
        self.wait_for_log(r"\[Editor\] ready to show after \d+ ms")
        seen = self.wait_until_painted(rect)
        self.save_screenshot("%s-editor-in-gtk2-host.png" % fmt)
        self.assertIn(PANEL, seen, "the page's panels never appeared in the host's window")
        self.assertGreater(len(seen), 16)
        host.wait_for(r"GTK3 MAPPED (yes|no)")
        self.assertIn("GTK3 MAPPED no", host.output(), "GTK 3 or WebKit was loaded into the host")
        self.assertNotIn("GTK+ 2.x symbols detected", host.output())
        return host

    def test_vst3_editor_paints_the_page_in_a_gtk2_host(self):
        self.check_paints_in_a_gtk2_host("vst3").cleanup()

    def test_clap_editor_paints_the_page_in_a_gtk2_host(self):
        self.check_paints_in_a_gtk2_host("clap", "--strict-x-errors").cleanup()

    # ---- a host killed with -9 ---------------------------------------------------------------

    def check_killed_host_takes_the_web_view_along(self, fmt):
        host = self.start(fmt, "--gtk2", "--action", "open", "--seconds", "0")
        host.wait_for(r"WEBVIEW \d+")
        self.wait_for_log(r"\[Editor\] ready to show after")
        helpers = host.web_views()
        self.assertEqual(len(helpers), 1, host.output())
        os.kill(host.process.pid, signal.SIGKILL)
        host.process.wait()
        # Seconds, not a moment: a loaded machine may take that long to tear a browser down;
        # a web view that does not notice its host's death never ends at all.
        deadline = time.time() + 30.0
        while time.time() < deadline and not all(process_ended(p) for p in helpers):
            time.sleep(0.05)
        self.assertTrue(all(process_ended(p) for p in helpers), "the web view outlived its host by 30 s")
        host.cleanup()

    def test_vst3_host_killed_takes_its_web_view_along(self):
        self.check_killed_host_takes_the_web_view_along("vst3")

    def test_clap_host_killed_takes_its_web_view_along(self):
        self.check_killed_host_takes_the_web_view_along("clap")

    # ---- probing and reopening ---------------------------------------------------------------

    def check_probe_and_reopen(self, fmt, *extra):
        probe = self.start(fmt, "--gtk2", *extra, "--action", "probe", "--count", "5")
        self.assertEqual(probe.finish(timeout=60), 0, probe.output())
        self.assertEqual(len(re.findall(r"^EDITOR CLOSED", probe.output(), re.M)), 5)
        self.assertRegex(probe.output(), r"(?m)^CHILDREN$", "processes left behind by the probes")
        self.assertEqual(orphaned_web_views(), [])

        cycles = self.start(fmt, "--gtk2", *extra, "--action", "cycles", "--count", "5")
        self.assertEqual(cycles.finish(timeout=180), 0, cycles.output())
        helpers = cycles.web_views()
        self.assertEqual(len(helpers), 5, cycles.output())
        self.assertEqual(len(set(helpers)), 5)
        self.assertRegex(cycles.output(), r"(?m)^CHILDREN$", "a web view or a zombie was left in the host")
        self.assertTrue(all(process_ended(p) for p in helpers))
        self.assertEqual(orphaned_web_views(), [])

    def test_vst3_editor_created_and_released_at_once_and_reopened_five_times(self):
        self.check_probe_and_reopen("vst3")

    def test_clap_editor_created_and_released_at_once_and_reopened_five_times(self):
        self.check_probe_and_reopen("clap", "--strict-x-errors")

    # ---- a web view that dies ----------------------------------------------------------------

    def check_survives_a_dead_web_view(self, fmt, *extra):
        host = self.start(fmt, "--gtk2", *extra, "--action", "open", "--seconds", "6")
        host.wait_for(r"WEBVIEW \d+")
        self.wait_for_log(r"\[Editor\] ready to show after")
        os.kill(host.web_views()[0], signal.SIGKILL)
        self.wait_for_log(r"\[PluginEditor\] The web view program stopped: It ended \(signal 9\)")
        self.assertEqual(host.finish(timeout=60), 0, host.output())
        self.assertNotIn("X ERROR", host.output())

    def test_vst3_host_survives_a_dead_web_view(self):
        self.check_survives_a_dead_web_view("vst3")

    def test_clap_host_with_fatal_x_errors_survives_a_dead_web_view(self):
        self.check_survives_a_dead_web_view("clap", "--strict-x-errors")

    # ---- no web view program -----------------------------------------------------------------

    def test_vst3_without_its_web_view_program_says_so(self):
        bundle = os.path.join(self.root, "QuillvaneGuitar.vst3")
        # Hard links where possible: a real copy of the bundle (the module's own folder is where
        # the editor looks), without the room a copy of a sanitizer build would take.
        def link_or_copy(source, target):
            try:
                os.link(source, target)
            except OSError:
                shutil.copy2(source, target)
        shutil.copytree(VST3, bundle, symlinks=True, copy_function=link_or_copy)
        helper = os.path.join(bundle, "Contents", "x86_64-linux", "quillvane-webview")
        os.remove(helper)
        host = Host(self.env, "vst3", bundle, "--gtk2", "--action", "open", "--seconds", "20")
        self.hosts.append(host)
        rect = self.editor_rect(host)
        self.wait_for_log(r"\[PluginEditor\] web view program missing: " + re.escape(helper))
        self.wait_for_log(r"\[PluginEditor\] WebView2 supported: NO")
        # The notice is painted after the log line; a loaded machine may take a while (the
        # host keeps its editor open for 20 s).
        deadline = time.time() + 15.0
        seen = self.colours(rect)
        while time.time() < deadline and not any(min(c) > 0xc0 for c in seen):
            time.sleep(0.25)
            seen = self.colours(rect)
        self.save_screenshot("vst3-editor-without-web-view.png")
        self.assertTrue(any(min(c) > 0xc0 for c in seen), "no notice written in the editor")
        self.assertEqual(host.finish(timeout=60), 0, host.output())
        self.assertEqual(host.web_views(), [])


if __name__ == "__main__":
    HOST = os.path.abspath(sys.argv[1])
    VST3 = os.path.abspath(sys.argv[2])
    CLAP = os.path.abspath(sys.argv[3])
    ARTEFACTS = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else None
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[5:])
