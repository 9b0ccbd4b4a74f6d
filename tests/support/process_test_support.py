"""What the process tests of the deliverables share: a private virtual display, a display
socket that only counts who connects, throw-away per-user folders, and adopting the orphans of
the programs they start."""

import ctypes
import os
import signal
import socket
import subprocess
import threading
import time

SOCKET_FOLDER = "/tmp/.X11-unix"

PR_SET_CHILD_SUBREAPER = 36


class VirtualDisplay:
    """An Xvfb server on the first free display, gone with close(). It never resets: by
    default it resets when its last client leaves, and a client connecting meanwhile (the next
    test's host) is refused."""

    def __init__(self, screen):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % screen, "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(write_end)
        number = b""
        deadline = time.time() + 20
        while not number.endswith(b"\n") and time.time() < deadline:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip():
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number.decode().strip()

    def close(self):
        os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()


class DisplayListener:
    """The sockets of display `number` (the abstract one; with_file, also the file in
    SOCKET_FOLDER, replacing one left there: only for a test in a mount namespace of its own)
    that accept and count connections, closing each at once: an X client that connects gives
    up, finding no server."""

    def __init__(self, number, with_file):
        self.number = number
        self.connections = 0
        self.sockets = []
        names = ["\0%s/X%d" % (SOCKET_FOLDER, number)]
        if with_file:
            path = "%s/X%d" % (SOCKET_FOLDER, number)
            if os.path.exists(path):
                os.unlink(path)
            names.append(path)
        for name in names:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(name)
            s.listen(16)
            s.settimeout(0.1)
            self.sockets.append(s)
        self.running = True
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while self.running:
            for s in self.sockets:
                try:
                    connection, _ = s.accept()
                except (socket.timeout, OSError):
                    continue
                self.connections += 1
                connection.close()

    def close(self):
        self.running = False
        self.thread.join()
        for s in self.sockets:
            s.close()


def free_display_listener():
    """A DisplayListener on a display number no server has here."""
    for number in range(7100, 7400):
        if os.path.exists("%s/X%d" % (SOCKET_FOLDER, number)):
            continue
        try:
            return DisplayListener(number, False)
        except OSError:
            continue
    raise RuntimeError("no free display number for a listener")


def adopt_orphans():
    """Orphaned grandchildren (a web view whose parent died) come to this process."""
    ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def private_user_env(root, display):
    """An environment with only PATH, the display and per-user folders under root."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "DISPLAY": display,
        "HOME": os.path.join(root, "home"),
        "XDG_DATA_HOME": os.path.join(root, "data"),
        "XDG_CONFIG_HOME": os.path.join(root, "config"),
        "XDG_CACHE_HOME": os.path.join(root, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(root, "run"),
    }
    for key in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        os.makedirs(env[key], mode=0o700, exist_ok=True)
    return env


def process_ended(pid):
    """Gone, or a zombie (then reaped here: orphans come to this process, a subreaper)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return True
    if state in ("Z", "X"):
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass
        return True
    return False
