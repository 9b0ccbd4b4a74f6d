"""Mono 16-bit PCM WAV files written the same way every time, with a LIST/INFO chunk that
says what made them. Standard library only."""

import struct
import sys
from array import array


def _info_chunk(comment):
    text = comment.encode("ascii") + b"\0"
    if len(text) % 2:
        text += b"\0"
    body = b"INFO" + b"ICMT" + struct.pack("<I", len(text)) + text
    return b"LIST" + struct.pack("<I", len(body)) + body


def pcm16(samples):
    """Rounds samples in [-1, 1] to 16-bit integers (half to even, clipped)."""
    out = array("h")
    for v in samples:
        q = round(v * 32767.0)
        out.append(32767 if q > 32767 else -32768 if q < -32768 else q)
    if sys.byteorder != "little":
        out.byteswap()
    return out.tobytes()


def wav_bytes(samples, rate, comment):
    data = pcm16(samples)
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16)
    chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt + _info_chunk(comment)
    chunks += b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


class Noise:
    """xorshift32: the same numbers on every machine and Python version."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF or 1

    def next(self):
        x = self.state
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        self.state = x
        return x / 2147483648.0 - 1.0
