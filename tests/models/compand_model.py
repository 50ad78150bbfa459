"""A scalar model of "compand" written from its equations (double
precision, the C library's pow and exp through Python's math module).

    compand_model.py RATE CHANNELS RATES TRANSFER [GAIN [VOLUME [DELAY]]]

reads int32 little-endian interleaved samples on standard input and writes
the effect's whole output (flow, then the drain) the same way.
"""
import math
import struct
import sys

from samples import to_sample

FULL = 2147483647.0

def linear(db):
    return math.pow(10.0, db / 20)

def main():
    rate, channels = int(sys.argv[1]), int(sys.argv[2])
    times = [float(v) for v in sys.argv[3].split(",")]
    attack, decay = times[0::2], times[1::2]
    pairs = len(attack)
    points = [float(v) for v in sys.argv[4].split(",")]
    tin, tout = [0.0], [0.0]
    for i in range(0, len(points), 2):
        tin.append(linear(points[i]))
        tout.append(0.0 if sys.argv[4].split(",")[i + 1] == "-inf" else linear(points[i + 1]))
    if tin[-1] != 1.0:
        tin.append(1.0)
        tout.append(1.0)
    gain = linear(float(sys.argv[5])) if len(sys.argv) > 5 else 1.0
    volume = [linear(float(sys.argv[6])) if len(sys.argv) > 6 else 1.0] * pairs
    delay = float(sys.argv[7]) if len(sys.argv) > 7 else 0.0

    def coef(t):
        return 1.0 - math.exp(-1.0 / (t * rate)) if t > 1.0 / rate else 1.0

    attack = [coef(t) for t in attack]
    decay = [coef(t) for t in decay]

    def track(p, level):
        d = level / FULL - volume[p]
        volume[p] += d * (attack[p] if d > 0 else decay[p])

    def gain_for(v):
        if v == 0:
            return tout[1] / tin[1] * gain
        k = 1
        while k < len(tin) - 1 and not (tin[k - 1] <= v < tin[k]):
            k += 1
        o = tout[k - 1] + (tout[k] - tout[k - 1]) * (v - tin[k - 1]) / (tin[k] - tin[k - 1])
        return o / v * gain

    data = sys.stdin.buffer.read()
    xs = struct.unpack("<%di" % (len(data) // 4), data)
    size = int(math.trunc(rate * delay)) * channels
    line = [0] * size
    pos = count = 0
    full = False
    out = []
    for f in range(0, len(xs) - len(xs) % channels, channels):
        frame = xs[f:f + channels]
        if pairs == 1 and channels > 1:
            track(0, max(abs(x) for x in frame))
        else:
            for c in range(channels):
                track(c, abs(frame[c]))
        for c in range(channels):
            g = gain_for(volume[c if pairs > 1 else 0])
            if size == 0:
                out.append(to_sample(frame[c] * g))
                continue
            if count < size:
                count += 1
            else:
                full = True
                out.append(to_sample(line[pos] * g))
            line[pos] = frame[c]
            pos = (pos + 1) % size
    if size:
        if not full:
            pos = 0
        while count > 0:
            out.append(line[pos])
            pos = (pos + 1) % size
            count -= 1
    sys.stdout.buffer.write(struct.pack("<%di" % len(out), *out))

main()
