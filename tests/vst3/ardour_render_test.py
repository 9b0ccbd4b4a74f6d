#!/usr/bin/env python3
"""The VST3 plug-in rendered by a real host: Ardour 7, headless, as a recording guitarist uses it.

Two sessions at 48 kHz are made with ardour7-new_session and ardour7-lua (ardour-render.lua):
one with a mono track (one input, two outputs: the usual guitar DI track) and one with a stereo
track, the plug-in inserted on each. Lua cannot import a file, so each track records a take on
the silent Dummy engine, and the take's files are then replaced by the guitar clip. Each
session is rendered with ardour7-export (32-bit float) in a process of its own, and:

- the mono track's render plays on both outputs;
- every render equals what the processor gives the same input through the adapter directly
  (quillvane-adapter-render, with the plug-in state Ardour saved in the session);
- the mono session rendered again by another process gives the same samples;
- "Output Level" set and saved in the mono session is heard in its next render, which again
  equals the adapter's render of the saved state;
- Ardour's VST3 scanner loads the plug-in without it connecting to a display (DISPLAY names
  a socket of this test's that counts who connects); everything else runs without DISPLAY;
- a preset saved in Ardour's own preset list and loaded from it (where Ardour waits in its
  restartComponent for the call that loads it) does not freeze Ardour, and the stereo
  session's next render plays it;
- the plug-in's Bypass automated on and off in the mono session crossfades both ways (the
  take's share of the output moves over 20 ms, not at once) with no dip below the quieter of
  the two signals, plays the take on both outputs while bypassed, and comes back exactly where
  the never-bypassed render plays.

The take starts with LEAD samples of silence and ends with TAIL: an export fades the master
in over its first 4352 samples and gives the track silence for its first 256, and a region
fades out over its last 64 samples. Everything else reaches the plug-in as written, and
Ardour's gain stages at unity and its mixing of a single track change no sample, so a render
must match the adapter's within TOLERANCE, float rounding of the samples it passes on (in
practice it is exact). ardour7-export runs the plug-in on silence from its activation to the
session's first sample, its transport stopped: its 2 s export pre-roll and however many
real-time cycles the engine ran before the export began, which a busy machine changes from
run to run. The factory preset's chorus and reverb (MODULATED_TYPES, checked to be in each
session's state) keep their modulators turning meanwhile; they take their phases from the
transport once it rolls, so the take plays alike after any pre-roll, which the adapter's
renders after PREROLLS (stopped there, then rolling from the take's position, as the export
has it) confirm first. The Mixer slot is panned (PAN): an output copied from the other
instead of played in stereo is heard as channels alike.
A difference of the order of the signal means the host fed or heard the plug-in otherwise.

Prints the figures: RMS per channel of each render, the largest difference from the adapter's
render and between the two renders of one session.

  ardour_render_test.py BUNDLE ADAPTER_RENDER CLIP.wav
Exits 0 when all holds, 1 on a failure, 77 (skipped) when Ardour 7 is not installed.
"""
import array
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import wave
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from process_test_support import free_display_listener  # noqa: E402

SCANNER = "/usr/lib/ardour7/ardour-vst3-scanner"
RATE = 48000
LEAD = 12000
TAIL = 4800
RECORD_SECONDS = 2.2
CYCLE = 1024
PREROLL = 102144            # what ardour7-export ran on this machine at rest
PREROLLS = [48000, PREROLL, PREROLL + 7 * CYCLE + 333]
PAN = -0.4
PAN_HEARD_DB = 3.0    # the left output at least this much louder than the right
MODULATED_TYPES = ["decdd132-029a-46a5-a362-edcde007a450",   # "chorus"
                   "7467cbf1-6c7f-4f07-b5dd-a303d25b475c"]   # "reverb_room"
TAKE_POSITION = 0   # where the take lies on the session's timeline
TOLERANCE = 1e-6
EXPORT_SECONDS = 60  # an export takes about 3 s
SILENT_DB = -60.0
LEVEL = 0.25          # "Output Level" set in the session, as a host parameter value
LEVEL_HEARD_DB = 3.0  # at least this much quieter than at the default
PRESET = "Quiet Take"
PRESET_LEVEL = 0.45   # "Output Level" the host's preset holds
PRESET_SECONDS = 60   # the preset phase takes about 3 s; a frozen host never ends it
BYPASS_ON = 38000     # the Bypass lane's points, in samples after the take's start
BYPASS_OFF = 70000
# Around each point: the cycle the point falls in, the one after and the 20 ms crossfade.
SWITCH = 2 * CYCLE + 960
SHARE_WINDOW = 48     # the bypassed share of the output is judged per 1 ms
SHARE_STEP = 0.15     # from one to the next it moves at most this much (20 ms: 0.05)
DIP_DB = 3.0          # and no 10 ms window plays this far below the quieter signal


def say(text):
    print("ardour-render: " + text, flush=True)


class Failure(Exception):
    pass


class Hung(Failure):
    pass


def read_wav(path):
    """The channels of a 32-bit float or 16-bit PCM WAV file, as lists of floats."""
    data = open(path, "rb").read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise Failure(path + " is not a WAV file")
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        kind = data[pos:pos + 4]
        size = struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if kind == b"fmt ":
            fmt = struct.unpack("<HHIIHH", data[pos + 8:pos + 24])
        elif kind == b"data":
            samples = data[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise Failure(path + " has no audio")
    tag, channels, rate, _, _, bits = fmt
    if tag == 0xFFFE:
        tag = 3 if bits == 32 else 1
    if (tag, bits) == (3, 32):
        values = array.array("f")
        scale = 1.0
    elif (tag, bits) == (1, 16):
        values = array.array("h")
        scale = 1.0 / 32768.0
    else:
        raise Failure("%s: format %d with %d bits is not read here" % (path, tag, bits))
    values.frombytes(samples[:len(samples) - len(samples) % values.itemsize])
    if rate != RATE:
        raise Failure("%s is at %d Hz" % (path, rate))
    return [[v * scale for v in values[c::channels]] for c in range(channels)]


def write_wav(path, channels):
    """A 32-bit float WAV file, as Ardour records its takes."""
    frames = len(channels[0])
    interleaved = array.array("f", [0.0] * (frames * len(channels)))
    for c, samples in enumerate(channels):
        interleaved[c::len(channels)] = array.array("f", samples)
    body = interleaved.tobytes()
    count = len(channels)
    fmt = struct.pack("<HHIIHH", 3, count, RATE, RATE * 4 * count, 4 * count, 32)
    chunks = (b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"fact" + struct.pack("<II", 4, frames)
              + b"data" + struct.pack("<I", len(body)) + body)
    with open(path, "wb") as out:
        out.write(b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks)


def region_length(region):
    """A region's length as Ardour writes it ("a<superclock ticks>@a<position>"), 0 when empty."""
    length = region.get("length", "")
    try:
        return int(length.split("@")[0].lstrip("a"))
    except ValueError:
        return 0


def rms_db(samples):
    energy = sum(v * v for v in samples) / max(1, len(samples))
    return 10.0 * math.log10(energy) if energy > 0 else -math.inf


def largest_difference(a, b, what):
    if len(a) != len(b) or any(len(x) != len(y) for x, y in zip(a, b)):
        raise Failure("%s: %d x %d samples against %d x %d" % (what, len(a), len(a[0]), len(b), len(b[0])))
    worst, where = 0.0, (0, 0)
    for c, (x, y) in enumerate(zip(a, b)):
        for i, (p, q) in enumerate(zip(x, y)):
            d = abs(p - q)
            if d > worst:
                worst, where = d, (c, i)
    return worst, where


class Run:
    def __init__(self, work, bundle, adapter_render):
        self.work = work
        self.adapter_render = adapter_render
        home = os.path.join(work, "home")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
        }
        # No display at all: a plug-in opens none until its editor is asked for.
        plugins = os.path.join(home, ".vst3")
        os.makedirs(plugins)
        shutil.copytree(bundle, os.path.join(plugins, "QuillvaneGuitar.vst3"), symlinks=True)
        # Ardour trusts its plug-in index only when it is newer than the bundle.
        for root, dirs, files in os.walk(plugins):
            for name in dirs + files:
                os.utime(os.path.join(root, name), (1577836800, 1577836800), follow_symlinks=False)
        self.bundle = os.path.join(plugins, "QuillvaneGuitar.vst3")

    def run(self, what, command, extra=None, timeout=120):
        env = dict(self.env, **(extra or {}))
        try:
            done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=timeout, cwd=self.work)
        except subprocess.TimeoutExpired:
            raise Hung("%s did not finish within %d s" % (what, timeout))
        text = done.stdout.decode(errors="replace")
        for line in text.splitlines():
            if line.startswith("ardour-render:"):
                print(line, flush=True)
        if done.returncode != 0:
            print("\n".join(text.splitlines()[-20:]))
            raise Failure("%s ended with %d" % (what, done.returncode))
        return text

    def scan(self):
        # The scanner only loads the plug-in: with DISPLAY naming a display socket that
        # counts who connects, nobody may.
        listener = free_display_listener()
        try:
            self.run("Ardour's VST3 scanner", [SCANNER, "-q", "-f", self.bundle],
                     {"LD_LIBRARY_PATH": "/usr/lib/ardour7", "DISPLAY": ":%d" % listener.number})
        finally:
            listener.close()
        say("Ardour's VST3 scanner loaded the plug-in; %d connection(s) to the display" % listener.connections)
        if listener.connections:
            raise Failure("the plug-in connected to the display while Ardour's scanner loaded it")

    def lua(self, session, phase, timeout=120, **values):
        extra = {"QV_SESSION_DIR": session, "QV_SESSION_NAME": os.path.basename(session), "QV_PHASE": phase}
        extra.update({"QV_" + k.upper(): str(v) for k, v in values.items()})
        self.run("the %s phase" % phase, ["ardour7-lua", os.path.join(HERE, "ardour-render.lua")], extra, timeout)

    def make_session(self, name, inputs, guitar):
        """A session whose track plays the given channels (one per input) as its take."""
        session = os.path.join(self.work, name)
        self.run("ardour7-new_session", ["ardour7-new_session", "-s", str(RATE), session, name])
        self.lua(session, "record", inputs=inputs, seconds=RECORD_SECONDS)
        tree = ET.parse(os.path.join(session, name + ".ardour"))
        sources = {s.get("id"): s for s in tree.iter("Source") if s.get("captured-for") == "Guitar"}
        takes = [r for r in tree.iter("Region")
                 if r.get("whole-file") == "1" and r.get("source-0") in sources and region_length(r) > 0]
        if len(takes) != 1 or takes[0].get("channels") != str(inputs):
            raise Failure("%s: %d takes where one of %d channel(s) was recorded" % (name, len(takes), inputs))
        region = takes[0]
        take = [None] * inputs
        for channel in range(inputs):
            source = sources.get(region.get("source-%d" % channel))
            if source is None:
                raise Failure("%s: the take has no file for input %d" % (name, channel + 1))
            path = None
            for root, _, files in os.walk(os.path.join(session, "interchange")):
                if source.get("name") in files:
                    path = os.path.join(root, source.get("name"))
            if path is None:
                raise Failure("%s: the take %s is missing" % (name, source.get("name")))
            frames = len(read_wav(path)[0])
            played = frames - LEAD - TAIL
            if played < RATE:
                raise Failure("%s: the take is only %d samples" % (name, frames))
            samples = [0.0] * LEAD + guitar[channel][:played] + [0.0] * TAIL
            write_wav(path, [samples])
            take[channel] = samples
        write_wav(os.path.join(self.work, name + "-input.wav"), take)
        held = self.run("reading the pedals of the saved state",
                        [sys.executable, os.path.join(HERE, "ardour-state.py"), "types",
                         os.path.join(session, name + ".ardour")]).split()
        missing = [t for t in MODULATED_TYPES if t not in held]
        if missing:
            raise Failure("%s: the saved state holds no pedal of type %s" % (name, ", ".join(missing)))
        self.run("panning the Mixer slot", [sys.executable, os.path.join(HERE, "ardour-state.py"), "pan",
                                            os.path.join(session, name + ".ardour"), str(PAN)])
        return session

    def render(self, session, name):
        out = os.path.join(self.work, name + ".wav")
        # On a busy machine ardour7-export now and then never starts exporting: its main thread
        # waits for the butler, which waits in its transport work. That happens without the
        # plug-in in the session too; such a process is ended and the export made again.
        for attempt in range(3):
            try:
                self.run("ardour7-export of " + name,
                         ["ardour7-export", "-b", "float", "-o", out, session, os.path.basename(session)],
                         timeout=EXPORT_SECONDS)
                return read_wav(out)
            except Hung as hung:
                say("%s; once more" % hung)
        raise Failure("ardour7-export of %s hung three times" % name)

    def references(self, session, name, prerolls):
        """The adapter's renders of the session's take with its saved state, for each pre-roll."""
        state = os.path.join(self.work, name + "-state.json")
        self.run("reading the saved plug-in state",
                 [sys.executable, os.path.join(HERE, "ardour-state.py"), "plugin-state",
                  os.path.join(session, os.path.basename(session) + ".ardour"), state])
        out = os.path.join(self.work, name + "-adapter-%d.wav")
        self.run("the adapter's render", [self.adapter_render, "--input",
                                          os.path.join(self.work, os.path.basename(session) + "-input.wav"),
                                          "--output", out, "--state", state,
                                          "--preroll", ",".join(str(p) for p in prerolls),
                                          "--transport", str(TAKE_POSITION)])
        return {p: read_wav(out % p) for p in prerolls}


class Reference:
    """The adapter's render of one session as saved."""

    def __init__(self, run, session, name):
        renders = run.references(session, name, PREROLLS)
        for other in PREROLLS:
            worst, (channel, sample) = largest_difference(renders[PREROLL], renders[other],
                                                          name + ": the adapter after two pre-rolls")
            if worst != 0.0:
                raise Failure("%s: the take depends on the silence before it: after pre-rolls of %d and %d the "
                              "adapter's renders differ by %.3g (channel %d, sample %d)"
                              % (name, PREROLL, other, worst, channel, sample))
        self.render = renders[PREROLL]


def check_against_adapter(label, render, reference):
    """The render's level per channel, checked against the adapter's render of the same state."""
    if len(render) != 2:
        raise Failure("%s: the render has %d channels" % (label, len(render)))
    levels = [rms_db(c) for c in render]
    say("%s: render RMS %.2f dBFS left, %.2f dBFS right" % (label, levels[0], levels[1]))
    if min(levels) < SILENT_DB:
        raise Failure("the %s render is silent on an output (%.1f, %.1f dBFS)" % (label, levels[0], levels[1]))
    if levels[0] - levels[1] < PAN_HEARD_DB:
        raise Failure("the %s render does not play the slot's pan: left %.2f dBFS, right %.2f dBFS"
                      % (label, levels[0], levels[1]))
    worst, (channel, sample) = largest_difference(render, reference.render, label)
    say("%s: largest difference from the adapter's render %.3g (channel %d, sample %d)"
        % (label, worst, channel, sample))
    if worst > TOLERANCE:
        raise Failure("%s differs from what the processor gives the same input by %.3g" % (label, worst))
    return levels


def window_rms_db(samples, start, end, width=480):
    """The level of each 10 ms window of samples[start:end]."""
    return [rms_db(samples[i:i + width]) for i in range(start, end - width + 1, width)]


def check_bypass(render, plain, take):
    """The render with Bypass automated on at BYPASS_ON and off at BYPASS_OFF, against the
    never-bypassed render of the same state and the take itself (the plug-in adds no latency).
    Prints what it measured at each switch, then fails with everything that did not hold."""
    if len(render) != 2 or len(plain) != 2 or len(render[0]) != len(plain[0]) or len(take) < len(render[0]):
        raise Failure("the bypassed render has %d x %d samples against %d x %d"
                      % (len(render), len(render[0]), len(plain), len(plain[0])))
    on, off, frames = BYPASS_ON, BYPASS_OFF, len(render[0])
    problems = []
    for name, at in (("on", on), ("off", off)):
        lo, hi = at - SWITCH, min(frames, at + SWITCH)
        steps = [max(abs(x[i] - x[i - 1]) for i in range(lo + 1, hi)) for x in (render[0], render[1])]
        own = max(max(abs(x[i] - x[i - 1]) for i in range(lo + 1, hi)) for x in (plain[0], plain[1], take))
        # The share of the take in the output, fitted per window: output - plain = share x (take - plain).
        jump = 0.0
        for c in range(2):
            shares = []
            for w in range(lo, hi - SHARE_WINDOW + 1, SHARE_WINDOW):
                d = [take[i] - plain[c][i] for i in range(w, w + SHARE_WINDOW)]
                e = [render[c][i] - plain[c][i] for i in range(w, w + SHARE_WINDOW)]
                dd = sum(x * x for x in d)
                shares.append(sum(x * y for x, y in zip(d, e)) / dd if dd > 1e-6 else None)
            for a, b in zip(shares, shares[1:]):
                if a is not None and b is not None:
                    jump = max(jump, abs(b - a))
        lowest = min(min(r - min(p, t) for r, p, t in zip(window_rms_db(render[c], lo, hi),
                                                          window_rms_db(plain[c], lo, hi),
                                                          window_rms_db(take, lo, hi)))
                     for c in range(2))
        say("bypass %s: largest step %.4f / %.4f (the signals' own %.4f); the take's share moves by up to %.3f a ms; "
            "lowest 10 ms level %.2f dB from the quieter" % (name, steps[0], steps[1], own, jump, lowest))
        if jump > SHARE_STEP:
            problems.append("bypass %s switches at once: the take's share of the output moves by %.2f in 1 ms"
                            % (name, jump))
        if lowest < -DIP_DB:
            problems.append("bypass %s dips %.2f dB below the quieter signal" % (name, -lowest))
    for c in range(2):
        for what, lo, hi, expected in (("before the lane switches it", 0, on - CYCLE, plain[c]),
                                       ("while bypassed", on + SWITCH, off - CYCLE, take),
                                       ("after it came back", off + SWITCH, frames, plain[c])):
            worst, where = 0.0, lo
            for i in range(lo, hi):
                d = abs(render[c][i] - expected[i])
                if d > worst:
                    worst, where = d, i
            if worst > TOLERANCE:
                problems.append("bypass: output %d %s differs by %.3g at sample %d from %s"
                                % (c + 1, what, worst, where,
                                   "the take" if expected is take else "the never-bypassed render"))
    if problems:
        raise Failure("; ".join(problems))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    bundle, adapter_render, clip = (os.path.abspath(a) for a in sys.argv[1:])
    missing = [t for t in ("ardour7-lua", "ardour7-export", "ardour7-new_session") if shutil.which(t) is None]
    if missing or not os.access(SCANNER, os.X_OK):
        say("skipped: Ardour 7 (Debian package ardour) is not installed")
        return 77
    with wave.open(clip) as w:
        pcm = array.array("h", w.readframes(w.getnframes()))
    riff = [v / 32768.0 for v in pcm]
    half = len(riff) // 2
    mono = [riff]
    # The stereo track's right input plays another passage of the riff.
    stereo = [riff[:half], riff[half:]]

    work = tempfile.mkdtemp(prefix="ardour-render-")
    try:
        run = Run(work, bundle, adapter_render)
        run.scan()
        mono_session = run.make_session("mono", 1, mono)
        stereo_session = run.make_session("stereo", 2, stereo)

        first = run.render(mono_session, "mono")
        levels = check_against_adapter("mono", first, Reference(run, mono_session, "mono"))
        again = run.render(mono_session, "mono-again")
        worst, _ = largest_difference(first, again, "two renders")
        say("mono: largest difference between two renders of the saved session %.3g" % worst)
        if worst != 0.0:
            raise Failure("two renders of the same saved session differ by %.3g" % worst)

        check_against_adapter("stereo", run.render(stereo_session, "stereo"), Reference(run, stereo_session, "stereo"))

        run.lua(mono_session, "set-level", level=LEVEL)
        quieter = check_against_adapter("mono at Output Level %.2f" % LEVEL, run.render(mono_session, "mono-level"),
                                           Reference(run, mono_session, "mono-level"))
        drop = [a - b for a, b in zip(levels, quieter)]
        say("mono: Output Level %.2f plays %.2f dB / %.2f dB below the default" % (LEVEL, drop[0], drop[1]))
        if min(drop) < LEVEL_HEARD_DB:
            raise Failure("the saved Output Level is not heard in the next render")

        run.lua(stereo_session, "preset", timeout=PRESET_SECONDS, level=PRESET_LEVEL, preset=PRESET)
        stereo_levels = [rms_db(c) for c in read_wav(os.path.join(work, "stereo.wav"))]
        loaded = check_against_adapter("stereo after the host's preset", run.render(stereo_session, "stereo-preset"),
                                       Reference(run, stereo_session, "stereo-preset"))
        drop = [a - b for a, b in zip(stereo_levels, loaded)]
        say("stereo: the host's preset plays %.2f dB / %.2f dB below the default" % (drop[0], drop[1]))
        if min(drop) < LEVEL_HEARD_DB:
            raise Failure("the preset loaded from the host's list is not heard in the next render")

        run.lua(mono_session, "bypass", bypass_on=BYPASS_ON, bypass_off=BYPASS_OFF)
        take = read_wav(os.path.join(work, "mono-input.wav"))[0]
        check_bypass(run.render(mono_session, "mono-bypass"), Reference(run, mono_session, "mono-bypass").render, take)
    except Failure as failure:
        say("FAIL " + str(failure))
        return 1
    finally:
        if os.environ.get("QV_KEEP_WORK"):
            say("work folder kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    say("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
