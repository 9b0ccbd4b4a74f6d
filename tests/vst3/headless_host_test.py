#!/usr/bin/env python3
"""A plug-in opens no display until its editor is asked for: each deliverable (the VST3 bundle,
the CLAP library) is created, prepared, processes the guitar, saves and loads its state and is
destroyed by an audio-only host (quillvane-headless-host, which never asks for an editor):

- with DISPLAY unset and nothing at ":0" but this test's own listener (a display socket that
  counts who connects), in a private network and mount namespace where the machine lets the
  test have one; elsewhere with DISPLAY unset only;
- with DISPLAY naming this test's listener: nobody may connect;
- with DISPLAY naming an Xvfb server that the test kills halfway (after the state was saved):
  the host lives on, and its output is the same as without a display.

Every run must give the same samples, and they must not be silence.

  headless_host_test.py HOST VST3_LIBRARY CLAP_LIBRARY CLIP.wav
"""
import array
import math
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from process_test_support import (SOCKET_FOLDER, DisplayListener, VirtualDisplay,  # noqa: E402
                                  free_display_listener, private_user_env)


class Failure(Exception):
    pass


def run_host(host, fmt, plugin, clip, work, name, display, halfway=None):
    """Runs the host once; returns its output samples. `display` None: DISPLAY unset."""
    root = os.path.join(work, name)
    env = private_user_env(root, display or "")
    if display is None:
        del env["DISPLAY"]
    output = os.path.join(root, "out.raw")
    command = [host, "--format", fmt, "--plugin", plugin, "--clip", clip, "--output", output]
    if halfway is not None:
        command.append("--pause")
    process = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        if halfway is not None:
            line = process.stdout.readline().strip()
            if line != "HALFWAY":
                raise Failure("%s %s: the host did not reach the middle (%r)" % (fmt, name, line))
            halfway()
            process.stdin.write("go\n")
            process.stdin.flush()
        out, err = process.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise Failure("%s %s: the host did not finish within 120 s" % (fmt, name))
    if process.returncode != 0 or "DONE" not in out:
        raise Failure("%s %s: the host ended with %d: %s" % (fmt, name, process.returncode, err.strip()[-500:]))
    samples = array.array("f")
    with open(output, "rb") as f:
        samples.frombytes(f.read())
    return samples


def rms_db(samples):
    energy = sum(v * v for v in samples) / max(1, len(samples))
    return 10.0 * math.log10(energy) if energy > 0 else -math.inf


def check_format(host, fmt, plugin, clip, work, isolated):
    runs = {}
    # No display at all.
    listener = DisplayListener(0, True) if isolated else None
    try:
        runs["DISPLAY unset"] = run_host(host, fmt, plugin, clip, work, fmt + "-unset", None)
    finally:
        if listener is not None:
            listener.close()
    if listener is not None and listener.connections:
        raise Failure("%s: with DISPLAY unset the plug-in connected to \":0\" %d time(s)" % (fmt, listener.connections))
    # A display nobody serves but this test, which counts who comes.
    listener = free_display_listener()
    try:
        runs["DISPLAY=:%d (listener)" % listener.number] = run_host(
            host, fmt, plugin, clip, work, fmt + "-listener", ":%d" % listener.number)
    finally:
        listener.close()
    if listener.connections:
        raise Failure("%s: the plug-in connected to the display %d time(s) without an editor"
                      % (fmt, listener.connections))
    # A real X server that goes away halfway.
    xvfb = VirtualDisplay((640, 480))
    try:
        runs["DISPLAY=%s, killed halfway" % xvfb.name] = run_host(
            host, fmt, plugin, clip, work, fmt + "-xvfb", xvfb.name, halfway=xvfb.close)
    finally:
        if xvfb.process.poll() is None:
            xvfb.close()
    first_name, first = next(iter(runs.items()))
    level = rms_db(first)
    print("headless-host: %s: %d samples, RMS %.2f dBFS" % (fmt, len(first) // 2, level), flush=True)
    if level < -40.0:
        raise Failure("%s: the output is silent" % fmt)
    for name, samples in runs.items():
        if samples != first:
            raise Failure("%s: the output with %s differs from the one with %s" % (fmt, name, first_name))
        print("headless-host: %s: %s: same output, host lived on" % (fmt, name), flush=True)


def main():
    if os.environ.get("QV_HEADLESS_ISOLATED") != "1" and len(sys.argv) == 5:
        # Inside a namespace of its own, ":0" holds only this test's listener.
        isolate = ["unshare", "--user", "--map-root-user", "--net", "--mount", "sh", "-c",
                   'mount -t tmpfs tmpfs "$0" && exec "$@"', SOCKET_FOLDER, sys.executable] + sys.argv
        if shutil.which("unshare") is not None:
            env = dict(os.environ, QV_HEADLESS_ISOLATED="1")
            probe = subprocess.run(isolate[:7] + ['mount -t tmpfs tmpfs "$0"', SOCKET_FOLDER],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if probe.returncode == 0:
                return subprocess.run(isolate, env=env).returncode
        print("headless-host: no private namespace here; DISPLAY unset is run as the machine has it", flush=True)
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    host, vst3, clap, clip = (os.path.abspath(a) for a in sys.argv[1:])
    isolated = os.environ.get("QV_HEADLESS_ISOLATED") == "1"
    work = tempfile.mkdtemp(prefix="headless-host-")
    try:
        for fmt, plugin in (("vst3", vst3), ("clap", clap)):
            check_format(host, fmt, plugin, clip, work, isolated)
    except Failure as failure:
        print("headless-host: FAIL " + str(failure), flush=True)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("headless-host: PASS", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
