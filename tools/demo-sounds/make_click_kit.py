#!/usr/bin/env python3
"""Makes the metronome's click kits and their manifest "metronome/kits.json": a woodblock
(a few damped modes of a struck block and a short noise tick for the stick) and a plain
electronic beep, each with a low click for the beats, a high click for the accents and a
soft one for the ticks between beats. Mono 16-bit WAV files at 48 kHz; the metronome
resamples them to the engine's rate.

Usage: make_click_kit.py [<ui folder>]    (default: ui of this tree)
       make_click_kit.py --check [<ui folder>]   exit 1 when the folder's files differ
Standard library only; the same bytes on every machine.
"""

import json
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wavfile import Noise, wav_bytes  # noqa: E402

RATE = 48000
COMMENT = "Synthesised metronome click, made by Quillvane's tools/demo-sounds/make_click_kit.py"


def db(value):
    return 10.0 ** (value / 20.0)


def woodblock(pitch, peak_db, seconds, seed):
    """Damped modes of a small hard block (ratios of a free bar) and the stick's tick."""
    modes = ((1.0, 1.0, 0.030), (2.76, 0.45, 0.012), (5.40, 0.2, 0.006))
    noise = Noise(seed)
    n = int(seconds * RATE)
    out = [0.0] * n
    for ratio, level, decay in modes:
        w = 2.0 * math.pi * pitch * ratio / RATE
        for t in range(n):
            out[t] += level * math.sin(w * t) * math.exp(-t / (decay * RATE))
    last = 0.0
    for t in range(int(0.002 * RATE)):
        v = noise.next()
        out[t] += 0.5 * (v - last) * math.exp(-t / (0.0004 * RATE))
        last = v
    return _finish(out, peak_db)


def beep(pitch, peak_db, seconds):
    """A sine with raised-cosine edges of 2 ms."""
    n = int(seconds * RATE)
    edge = int(0.002 * RATE)
    w = 2.0 * math.pi * pitch / RATE
    out = []
    for t in range(n):
        k = min(t, n - 1 - t)
        env = 0.5 - 0.5 * math.cos(math.pi * k / edge) if k < edge else 1.0
        out.append(math.sin(w * t) * env)
    return _finish(out, peak_db)


def _finish(samples, peak_db):
    # A 1 ms fade at the start keeps the first sample at zero; scaled to its peak.
    ramp = int(0.0005 * RATE)
    for t in range(ramp):
        samples[t] *= t / ramp
    peak = max(abs(v) for v in samples)
    return [v * db(peak_db) / peak for v in samples]


KITS = (
    ("kit1", "Woodblock", {
        "Low.wav": lambda: woodblock(880.0, -3.0, 0.09, 11),
        "High.wav": lambda: woodblock(1320.0, -1.0, 0.08, 12),
        "Sub.wav": lambda: woodblock(1050.0, -12.0, 0.05, 13),
    }),
    ("beep", "Beep", {
        "Low.wav": lambda: beep(880.0, -4.0, 0.04),
        "High.wav": lambda: beep(1760.0, -2.0, 0.04),
        "Sub.wav": lambda: beep(1320.0, -14.0, 0.025),
    }),
)


def manifest():
    kits = []
    for kit_id, label, _ in KITS:
        kits.append({"id": kit_id, "label": label, "lowPath": "metronome/%s/Low.wav" % kit_id,
                     "highPath": "metronome/%s/High.wav" % kit_id, "subPath": "metronome/%s/Sub.wav" % kit_id})
    return json.dumps({
        "comment": "Click kits synthesised by tools/demo-sounds/make_click_kit.py: Quillvane's own, no recording.",
        "kits": kits,
    }, indent=2) + "\n"


def files():
    out = {os.path.join("metronome", "kits.json"): manifest().encode("utf-8")}
    for kit_id, _, sounds in KITS:
        for name, make in sounds.items():
            out[os.path.join("metronome", kit_id, name)] = wav_bytes(make(), RATE, COMMENT)
    return out


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    here = os.path.dirname(os.path.abspath(__file__))
    folder = args[0] if args else os.path.join(here, "..", "..", "ui")
    made = files()
    if check:
        stale = [name for name, data in made.items()
                 if not os.path.isfile(os.path.join(folder, name)) or open(os.path.join(folder, name), "rb").read() != data]
        if stale:
            print("differ from their script: " + ", ".join(stale) + " (run tools/demo-sounds/make_click_kit.py)")
            return 1
        print("click kits match their script: " + ", ".join(sorted(made)))
        return 0
    for name, data in made.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
