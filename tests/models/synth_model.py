"""Models of "synth" written from its equations, evaluated in double
precision with the C library's functions (Python's math module calls them),
to check the effect's output sample for sample.

    synth_model.py RATE FRAMES LENGTH CHANNEL...

Each CHANNEL is type:mix:freq:freq2:off:ph:p1:p2:p3 for one channel (shape
values in percent, -1 for unset); the input is silence, or the int32
little-endian frames on standard input for mix modes that use it. Prints
the output frames as int32 little-endian on standard output.
"""
import math
import struct
import sys

import numpy as np

from samples import to_sample




def settle(wave, p1, p2, p3):
    if wave in ("square", "triangle") and p1 < 0:
        p1 = 0.5
    elif wave == "trapetz":
        if p1 < 0:
            p1, p2, p3 = 0.1, 0.5, 0.6
        elif p2 < 0:
            if p1 > 0.5:
                p2, p3 = p1, 1.0
            else:
                p2, p3 = 0.5 - p1, 0.5
        elif p3 < 0:
            p3 = 1.0
    return p1, p2, p3


def periodic(wave, u, p1, p2, p3):
    if wave == "sine":
        return math.sin(2 * math.pi * u)
    if wave == "square":
        return -1.0 if u < p1 else 1.0
    if wave == "sawtooth":
        return 2 * u - 1
    if wave == "triangle":
        return 2 * u / p1 - 1 if u < p1 else 1 - 2 * (u - p1) / (1 - p1)
    if wave == "trapetz":
        if u < p1:
            return 2 * u / p1 - 1
        if u < p2:
            return 1.0
        if u < p3:
            return 1 - 2 * (u - p2) / (p3 - p2)
        return -1.0
    if wave == "exp":
        a = math.pow(10.0, -p2 * 100 / 20)
        if u < p1:
            return 2 * a * math.pow(1 / a, u / p1) - 1
        return 2 * a * math.pow(1 / a, (1 - u) / (1 - p1)) - 1
    raise ValueError(wave)


class Pink:
    state = 22222  # one generator for every channel of the run

    def __init__(self, rows):
        self.rows = [0] * rows
        self.sum = 0
        self.index = 0
        self.mask = (1 << rows) - 1
        self.scale = np.float32(1.0 / ((rows + 1) * 8388608.0))

    @classmethod
    def random(cls):
        cls.state = (cls.state * 196314165 + 907633515) & 0xFFFFFFFF
        signed = cls.state - (1 << 32) if cls.state & 0x80000000 else cls.state
        return signed >> 8

    def value(self):
        self.index = (self.index + 1) & self.mask
        if self.index:
            z = (self.index & -self.index).bit_length() - 1
            self.sum -= self.rows[z]
            fresh = Pink.random()
            self.rows[z] = fresh
            self.sum += fresh
        return float(self.scale * np.float32(self.sum + Pink.random()))


def main():
    rate, frames, length = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    descriptions = [s.split(":") for s in sys.argv[4:]]
    channels = len(descriptions)
    data = sys.stdin.buffer.read()
    inputs = list(struct.unpack("<%di" % (len(data) // 4), data)) if data else []
    chans = []
    for c, (wave, mix, f1, f2, *shape) in enumerate(descriptions):
        off, ph, p1, p2, p3 = (float(v) / 100 for v in shape)
        p1, p2, p3 = settle(wave, p1, p2, p3)
        chans.append(dict(wave=wave, mix=mix, f1=float(f1), f2=float(f2), off=off, ph=ph,
                          p=(p1, p2, p3), start=0.0,
                          pink=Pink(10 + 2 * c) if wave == "pinknoise" else None))
    out = []
    for pos in range(frames):
        if length and pos >= length:
            break
        for c, ch in enumerate(chans):
            x = inputs[pos * channels + c] if inputs else 0
            if ch["pink"]:
                w = ch["pink"].value()
            else:
                t = pos / rate
                f = ch["f1"]
                if length:
                    f = ch["f1"] * math.exp(pos * (math.log(ch["f2"]) - math.log(ch["f1"])) / length)
                period = 1 / f
                if t - ch["start"] >= period:
                    ch["start"] += period
                u = math.fmod((t - ch["start"]) / period + ch["ph"], 1)
                w = periodic(ch["wave"], u, *ch["p"])
            o = abs(ch["off"])
            if o <= 1:
                w = (1 - o) * w + o
            w = max(-1.0, min(1.0, w))
            full = 2147483647.0
            half = int(x / 2) if x >= 0 else -int(-x / 2)
            value = {"create": w * full, "mix": 0.5 * w * full + half,
                     "amod": x * (1 + w) * 0.5, "fmod": w * x}[ch["mix"]]
            out.append(to_sample(value))
    sys.stdout.buffer.write(struct.pack("<%di" % len(out), *out))


main()
