#!/usr/bin/env python3
"""Makes the program's demo clips: electric guitar DI (what a guitar gives straight into an
interface) synthesised from a plucked-string model, so no recording is needed and anyone can
rebuild them from this file. Each note is an extended Karplus-Strong string: a delay line one
period long, a two-point loss filter and a loop gain for the decay, a first-order allpass for
the fraction of a sample, excited by a pick (filtered noise with the pick position's comb and
a short attack click). Each string is heard through its pickup (the pickup position's comb),
then all through the pickup's resonant low-pass, the coupling high-pass and two gentle body
resonances. Palm mutes and released notes are damped strings. Every clip is scaled to
-18 dBFS RMS, a usual DI level, and written as a mono 16-bit WAV file at 48 kHz with
"ui/demo/clips.json" beside it.

Usage: make_demo_clips.py [<output folder>]    (default: ui/demo of this tree)
       make_demo_clips.py --check [<folder>]   exit 1 when the folder's files differ
Standard library only; the same bytes on every machine.
"""

import json
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wavfile import Noise, wav_bytes  # noqa: E402

RATE = 48000
TARGET_RMS_DB = -18.0
COMMENT = "Synthesised electric guitar DI (plucked-string model), made by Quillvane's tools/demo-sounds/make_demo_clips.py"

# Open strings, low E first, as MIDI notes.
OPEN = (40, 45, 50, 55, 59, 64)


def hz(midi):
    return 440.0 * 2.0 ** ((midi - 69) / 12.0)


class Biquad:
    """Direct form I biquad with the cookbook designs."""

    def __init__(self, b0, b1, b2, a1, a2):
        self.c = (b0, b1, b2, a1, a2)

    @staticmethod
    def lowpass(f, q):
        w = 2.0 * math.pi * f / RATE
        alpha = math.sin(w) / (2.0 * q)
        cw = math.cos(w)
        a0 = 1.0 + alpha
        return Biquad((1.0 - cw) / 2.0 / a0, (1.0 - cw) / a0, (1.0 - cw) / 2.0 / a0, -2.0 * cw / a0, (1.0 - alpha) / a0)

    @staticmethod
    def peak(f, q, db):
        a = 10.0 ** (db / 40.0)
        w = 2.0 * math.pi * f / RATE
        alpha = math.sin(w) / (2.0 * q)
        cw = math.cos(w)
        a0 = 1.0 + alpha / a
        return Biquad((1.0 + alpha * a) / a0, -2.0 * cw / a0, (1.0 - alpha * a) / a0, -2.0 * cw / a0,
                      (1.0 - alpha / a) / a0)

    def run(self, x):
        b0, b1, b2, a1, a2 = self.c
        x1 = x2 = y1 = y2 = 0.0
        out = [0.0] * len(x)
        for i, v in enumerate(x):
            y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2
            x2, x1, y2, y1 = x1, v, y1, y
            out[i] = y
        return out


def loop_gain(f0, t60, s):
    """Loop gain that makes the fundamental fall 60 dB in t60 seconds through the loss filter."""
    w = 2.0 * math.pi * f0 / RATE
    h = math.sqrt((1.0 - s) ** 2 + s * s + 2.0 * s * (1.0 - s) * math.cos(w))
    return min(0.99995, 10.0 ** (-3.0 / (t60 * f0)) / h)


def pluck(f0, length, release, velocity, muted, pick_position, pickup_position, noise):
    """One plucked note as it reaches its pickup, `length` samples long; the string is damped
    from `release` on."""
    period = RATE / f0
    ring_s = 0.5 if muted else 0.28 + 0.1 * (1.0 - velocity)
    t60 = 0.45 if muted else 5.0 * math.sqrt(82.4 / f0)
    delay = period - ring_s
    n = int(delay - 0.1)
    eta = delay - n
    c = (1.0 - eta) / (1.0 + eta)
    g = loop_gain(f0, t60, ring_s)
    damp_s = 0.5
    damp_g = loop_gain(f0, 0.07, damp_s)

    # The pick: noise through a one-pole low-pass whose corner rises with the strength of the
    # stroke, then the comb of the pick's place on the string.
    corner = (1200.0 if muted else 2500.0) + 6000.0 * velocity
    a = math.exp(-2.0 * math.pi * corner / RATE)
    exc = [0.0] * n
    lp = 0.0
    for i in range(n):
        lp = (1.0 - a) * noise.next() + a * lp
        exc[i] = lp
    m = max(1, int(round(pick_position * n)))
    exc = [exc[i] - (exc[i - m] if i >= m else 0.0) for i in range(n)]
    # Mostly the shape of the string drawn aside at the pick, some noise for the pick's edge.
    scale = max(abs(v) for v in exc) or 1.0
    exc = [0.35 * v / scale + (i / m if i < m else (n - i) / (n - m)) for i, v in enumerate(exc)]
    mean = sum(exc) / n
    peak = max(abs(v - mean) for v in exc) or 1.0
    buf = [(v - mean) * velocity / peak for v in exc]

    # The pickup sees the string at its own place: a comb over the string's output.
    mp = max(1, int(round(pickup_position * period)))
    hist = [0.0] * mp
    out = [0.0] * length
    idx = 0
    hidx = 0
    prev = 0.0
    ax = ay = 0.0
    s = ring_s
    gain = g
    quiet = 0
    for t in range(length):
        if t == release:
            s = damp_s
            gain = damp_g
        y = buf[idx]
        lossy = gain * ((1.0 - s) * y + s * prev)
        prev = y
        ap = c * lossy + ax - c * ay
        ax = lossy
        ay = ap
        buf[idx] = ap
        idx += 1
        if idx == n:
            idx = 0
        out[t] = y - hist[hidx]
        hist[hidx] = y
        hidx += 1
        if hidx == mp:
            hidx = 0
        if t > release:
            quiet = quiet + 1 if -1e-6 < y < 1e-6 else 0
            if quiet > n:
                break

    # The attack: a few milliseconds of the pick scraping over the winding.
    click = int(0.004 * RATE)
    level = 0.05 * velocity * (0.6 if muted else 1.0)
    last = 0.0
    for t in range(min(click, length)):
        v = noise.next()
        out[t] += level * (v - last) * math.exp(-t / (0.0008 * RATE))
        last = v
    return out


class Performance:
    """Notes on six strings; a new note on a string damps the one before it."""

    def __init__(self, seed, seconds):
        self.noise = Noise(seed)
        self.feel = Noise(seed * 7919 + 13)
        self.mix = [0.0] * int(seconds * RATE)
        self.strings = [None] * 6  # (start sample, note samples) still sounding on each string

    def note(self, at, string, fret, seconds, velocity, muted=False):
        # A player is never exactly on the grid nor exactly as hard each time.
        start = max(0, int(round((at + 0.004 * self.feel.next()) * RATE)))
        velocity = min(1.0, max(0.1, velocity + 0.04 * self.feel.next()))
        held = int(seconds * RATE)
        previous = self.strings[string]
        if previous is not None:
            self._cut(previous, start)
        length = min(len(self.mix) - start, held + int(1.5 * RATE))
        if length <= 0:
            return
        pick = 0.12 + 0.03 * (string / 5.0) + 0.01 * self.feel.next()
        note = pluck(hz(OPEN[string] + fret), length, min(held, length), velocity, muted, pick, 0.2, self.noise)
        self.strings[string] = (start, note)
        for i, v in enumerate(note):
            self.mix[start + i] += v

    def _cut(self, previous, at):
        # The fresh pluck stops the old vibration within a few milliseconds.
        start, note = previous
        fade = int(0.006 * RATE)
        for i in range(max(0, at - start), len(note)):
            k = i - (at - start)
            w = 1.0 - k / fade if k < fade else 0.0
            self.mix[start + i] -= note[i] * (1.0 - w)

    def chord(self, at, frets, seconds, velocity, muted=False, up=False, spread=0.010):
        """A strum: the strings of `frets` (None: not played) from low to high, or back up."""
        order = [s for s in range(6) if frets[s] is not None]
        if up:
            order = [s for s in reversed(order) if s >= 2]
        for k, s in enumerate(order):
            self.note(at + k * spread, s, frets[s], seconds - k * spread, velocity * (1.0 - 0.03 * k), muted)

    def mute(self, at, strings):
        """The fretting hand lifts: these strings stop."""
        t = int(at * RATE)
        for s in strings:
            if self.strings[s] is not None:
                self._cut(self.strings[s], t)
                self.strings[s] = None

    def render(self):
        # Coupling high-pass, the pickup's resonance with the cable, and the body.
        x = self.mix
        hp = []
        r = math.exp(-2.0 * math.pi * 70.0 / RATE)
        prev_x = prev_y = 0.0
        for v in x:
            y = r * (prev_y + v - prev_x)
            prev_x, prev_y = v, y
            hp.append(y)
        y = Biquad.lowpass(3400.0, 1.8).run(hp)
        y = Biquad.peak(130.0, 1.4, 2.0).run(y)
        y = Biquad.peak(700.0, 2.0, 1.0).run(y)
        # The ring-out below -90 dBFS is cut; what is left is scaled to the DI level, or lower
        # when a pick attack would otherwise come within 1 dB of full scale.
        floor = 3e-5 * max(abs(v) for v in y)
        end = len(y)
        while end > 0 and abs(y[end - 1]) < floor:
            end -= 1
        y = y[:end + int(0.02 * RATE)]
        rms = math.sqrt(sum(v * v for v in y) / len(y))
        peak = max(abs(v) for v in y)
        scale = min(10.0 ** (TARGET_RMS_DB / 20.0) / rms, 10.0 ** (-1.0 / 20.0) / peak)
        return [v * scale for v in y]


EIGHTH = 0.25  # 120 bpm


def riff():
    """A palm-muted E riff with power chords on the off-beats, four bars."""
    p = Performance(3, 8.8)
    e = EIGHTH
    g5, a5, d5, c5, b5, e5 = ((3, 5, 5, None, None, None), (5, 7, 7, None, None, None),
                              (None, 5, 7, None, None, None), (None, 3, 5, None, None, None),
                              (None, 2, 4, None, None, None), (0, 2, 2, None, None, None))
    for bar in range(4):
        t0 = bar * 8 * e
        for k in range(4):
            p.note(t0 + k * e, 0, 0, 0.9 * e, 0.85 if k == 0 else 0.7, muted=True)
        if bar in (0, 2):
            p.chord(t0 + 4 * e, g5, 1.9 * e, 0.9, spread=0.006)
            p.chord(t0 + 6 * e, a5, 1.9 * e, 0.9, spread=0.006)
        elif bar == 1:
            p.chord(t0 + 4 * e, d5, 1.9 * e, 0.9, spread=0.006)
            p.chord(t0 + 6 * e, c5, 0.9 * e, 0.85, spread=0.006)
            p.chord(t0 + 7 * e, b5, 0.9 * e, 0.85, spread=0.006)
        else:
            p.chord(t0 + 4 * e, e5, 3.5 * e, 1.0, spread=0.008)
    return p.render()


def chords():
    """Open chords strummed: G, D, E minor, C, one bar each, down and up."""
    p = Performance(5, 9.4)
    e = EIGHTH
    shapes = ((3, 2, 0, 0, 0, 3), (None, None, 0, 2, 3, 2), (0, 2, 2, 0, 0, 0), (None, 3, 2, 0, 1, 0))
    pattern = ((0, False, 0.85), (2, False, 0.75), (3, True, 0.55), (5, True, 0.55), (6, False, 0.75), (7, True, 0.5))
    for bar, shape in enumerate(shapes):
        t0 = bar * 8 * e
        p.mute(t0 - 0.01, [s for s in range(6) if shape[s] is None])
        last = bar == len(shapes) - 1
        for k, (step, up, velocity) in enumerate(pattern):
            if last and step > 0:
                break
            hold = 6.0 * e if last else 2.0 * e
            p.chord(t0 + step * e, shape, hold, velocity, up=up, spread=0.012 if not up else 0.008)
    return p.render()


def notes():
    """Single notes: an E minor pentatonic phrase in the open position, the last one let ring."""
    p = Performance(7, 7.6)
    e = EIGHTH
    # (string, fret, eighths)
    line = ((2, 2, 1), (3, 0, 1), (3, 2, 2), (4, 0, 1), (4, 3, 1), (5, 0, 2),
            (4, 3, 1), (4, 0, 1), (3, 2, 2), (3, 0, 1), (2, 2, 3),
            (4, 0, 2), (4, 3, 2), (5, 0, 1), (5, 3, 1), (5, 0, 6))
    t = 0.0
    for string, fret, length in line:
        p.note(t, string, fret, length * e * 0.95, 0.8)
        t += length * e
    return p.render()


CLIPS = (
    ("di-riff-03", "Riff in E, palm-muted (synthesised DI)", "di-riff-03.wav", riff),
    ("di-chords-01", "Open chords, strummed (synthesised DI)", "di-chords-01.wav", chords),
    ("di-notes-01", "Single notes, pentatonic (synthesised DI)", "di-notes-01.wav", notes),
)


def manifest():
    return json.dumps({
        "comment": "Synthesised electric guitar DI, made by tools/demo-sounds/make_demo_clips.py: Quillvane's own, "
                   "no recording.",
        "clips": [{"id": i, "title": t, "file": f} for i, t, f, _ in CLIPS],
    }, indent=2) + "\n"


def files():
    out = {"clips.json": manifest().encode("utf-8")}
    for _, _, name, make in CLIPS:
        out[name] = wav_bytes(make(), RATE, COMMENT)
    return out


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    here = os.path.dirname(os.path.abspath(__file__))
    folder = args[0] if args else os.path.join(here, "..", "..", "ui", "demo")
    made = files()
    if check:
        stale = []
        for name, data in made.items():
            path = os.path.join(folder, name)
            if not os.path.isfile(path) or open(path, "rb").read() != data:
                stale.append(name)
        if stale:
            print("differ from their script: " + ", ".join(stale) + " (run tools/demo-sounds/make_demo_clips.py)")
            return 1
        print("demo clips match their script: " + ", ".join(sorted(made)))
        return 0
    os.makedirs(folder, exist_ok=True)
    for name, data in made.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
