"""Replica of the delay and modulation effects, written from their equations
alone, to check tarnel's output sample for sample.

Usage: delay_effects_replica.py CASES
CASES has one run per line: "RATE INPUT OUTPUT EFFECT ARG...", INPUT being
mono 16-bit little-endian samples and OUTPUT tarnel's 32-bit little-endian
result of "EFFECT ARG..." on it. Every mismatch is printed; the exit status
is the number of runs that differ.

Arithmetic is in double (Python's float) except where the effects keep
float32: their arguments, the histories of "chorus" and "reverb" and the
derived reverb gains. Wave tables use the math module, which calls the same
C library as tarnel.
"""
import math
import sys

import numpy as np

FULL24 = 8388607


def f32(v):
    return float(np.float32(v))


def clip24(v):
    return max(-FULL24, min(FULL24, v))


def out24(y):
    """The 24-bit working scale back to a sample."""
    return clip24(math.trunc(y)) * 256


def samples(rate, ms):
    return math.trunc(rate * ms / 1000.0)


def sine_table(n, depth):
    return [math.trunc((math.sin(2.0 * math.pi * i / n) + 1.0) * depth * 0.5) for i in range(n)]


def triangle_table(n, top, depth):
    offset = top - 2 * depth
    half = n // 2
    return [math.trunc(4.0 * (i if i < half else n - i) * depth / n) + offset for i in range(n)]


def run_fixed_tail(x, tail, step):
    """step(value) -> output for every input, then tail samples of silence."""
    return [step(s / 256.0) for s in x] + [step(0.0) for _ in range(tail)]


def echo(x, rate, a):
    gin, gout = f32(a[0]), f32(a[1])
    taps = [(samples(rate, f32(a[i])), f32(a[i + 1])) for i in range(2, len(a), 2)]
    n = max(d for d, _ in taps)
    hist, pos = [0.0] * n, [0]

    def step(v):
        y = v * gin
        for d, decay in taps:
            y += hist[(pos[0] + n - d) % n] * decay
        hist[pos[0]] = v
        pos[0] = (pos[0] + 1) % n
        return out24(y * gout)

    return run_fixed_tail(x, n, step)


def echos(x, rate, a):
    gin, gout = f32(a[0]), f32(a[1])
    lens = [samples(rate, f32(a[i])) for i in range(2, len(a), 2)]
    decays = [f32(a[i + 1]) for i in range(2, len(a), 2)]
    starts = [sum(lens[:j]) for j in range(len(lens))]
    hist, lpos = [0.0] * sum(lens), [0] * len(lens)

    def step(v):
        y = v * gin
        for j, decay in enumerate(decays):
            y += hist[starts[j] + lpos[j]] * decay
        hist[starts[0] + lpos[0]] = v
        for j in range(1, len(lens)):  # the value just stored in line j - 1, plus the input
            hist[starts[j] + lpos[j]] = hist[starts[j - 1] + lpos[j - 1]] + v
        for j in range(len(lens)):
            lpos[j] = (lpos[j] + 1) % lens[j]
        return out24(y * gout)

    return run_fixed_tail(x, sum(lens), step)


def reverb(x, rate, a):
    gout, rtime = f32(a[0]), f32(a[1])
    ms = [f32(v) for v in a[2:]]
    lens = [samples(rate, d) for d in ms]
    decays = [f32(math.pow(10.0, -3.0 * d / rtime)) for d in ms]
    gin = 1.0
    for decay in decays:
        gin = f32(gin * (1.0 - decay * decay))
    n = max(lens)
    hist, pos = [0.0] * n, 0
    out, levels = [], [FULL24] * 3

    def step(x):
        nonlocal pos
        v = x * gin
        for d, decay in zip(lens, decays):
            v += hist[(pos + n - d) % n] * decay
        hist[pos] = f32(v)
        pos = (pos + 1) % n
        out.append(out24(v * gout))
        return v

    for s in x:
        step(s / 256.0)
    while True:
        levels = [clip24(math.trunc(step(0.0)))] + levels[:2]
        if sum(abs(v) for v in levels) <= 10:
            return out


def chorus(x, rate, a):
    gin, gout = f32(a[0]), f32(a[1])
    taps = []
    for i in range(2, len(a), 5):
        delay, decay, speed, depth = (f32(v) for v in a[i:i + 4])
        delay_len, depth_len = samples(rate, delay + depth), samples(rate, depth)
        n = math.trunc(rate / speed)
        table = (sine_table(n, depth_len) if a[i + 4] == "-s" else
                 triangle_table(n, delay_len - 1, depth_len))
        taps.append((decay, table, delay_len))
    m = max(t[2] for t in taps)
    hist, pos, phase = [0.0] * m, [0], [0] * len(taps)

    def step(v):
        y = v * gin
        for j, (decay, table, _) in enumerate(taps):
            back = m + pos[0] - table[phase[j]]
            assert back >= 0  # the slot sum stays non-negative in signed arithmetic
            y += hist[back % m] * decay
            phase[j] = (phase[j] + 1) % len(table)
        hist[pos[0]] = f32(v)
        pos[0] = (pos[0] + 1) % m
        return out24(y * gout)

    return run_fixed_tail(x, m, step)


def sweep(x, rate, a, feedback):
    gin, gout, delay, decay, speed = (f32(v) for v in a[:5])
    m = samples(rate, delay)
    n = math.trunc(rate / speed)
    table = (triangle_table(n, 2 * (m - 1), m - 1) if a[5:] == ["-t"] else
             sine_table(n, m - 1))
    hist, pos, phase = [0.0] * m, [0], [0]

    def step(v):
        slot = ((m + pos[0] - table[phase[0]]) % 2**32) % m  # unsigned 32-bit sum
        if feedback:
            y = v * gin - hist[slot] * decay
            hist[pos[0]] = y
        else:
            y = hist[slot] * decay + v * gin
            hist[pos[0]] = v
        pos[0] = (pos[0] + 1) % m
        phase[0] = (phase[0] + 1) % n
        return out24(y * gout)

    return run_fixed_tail(x, m, step)


def vibro(x, rate, a):
    speed = f32(a[0])
    depth = f32(a[1]) if len(a) > 1 else 0.5
    n = math.trunc(rate / speed)
    ga, gb = math.trunc(depth * 128.0), math.trunc((1.0 - depth) * 128.0)
    table = [math.trunc((1.0 + math.sin(2.0 * math.pi * i / n)) * ga + 2.0 * gb) for i in range(n)]
    quotient = [abs(s) // 256 * (1 if s >= 0 else -1) for s in x]  # toward zero
    return [table[i % n] * q for i, q in enumerate(quotient)]


EFFECTS = {
    "echo": echo,
    "echos": echos,
    "reverb": reverb,
    "chorus": chorus,
    "flanger": lambda x, r, a: sweep(x, r, a, False),
    "phaser": lambda x, r, a: sweep(x, r, a, True),
    "vibro": vibro,
}


def check(line):
    rate, src, dst, name, *args = line.split()
    x = [int(v) * 65536 for v in np.fromfile(src, dtype="<i2")]
    want = EFFECTS[name](x, int(rate), args)
    got = np.fromfile(dst, dtype="<i4").tolist()
    if got == want:
        return True
    first = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), min(len(got), len(want)))
    print(f"{name} {' '.join(args)} at {rate} Hz on {src}: {len(got)} samples, replica "
          f"{len(want)}; first difference at {first}: "
          f"{got[first] if first < len(got) else None} != "
          f"{want[first] if first < len(want) else None}")
    return False


def main():
    with open(sys.argv[1]) as cases:
        failures = sum(not check(line) for line in cases if line.strip())
    sys.exit(failures)


if __name__ == "__main__":
    main()
