"""The report of "stat" computed independently in double precision.

    stat_model.py report FILE RATE CHANNELS ENCODING [SCALE]
        prints the expected report for the int32 little-endian samples in
        FILE (ENCODING: the input's encoding name, e.g. signed, unsigned);
    stat_model.py spectra FILE RATE LISTING
        checks the "-freq" listings in LISTING against numpy's FFT of the
        samples in FILE and exits non-zero on a mismatch.
"""
import math
import struct
import sys

import numpy as np


def samples(path):
    data = open(path, "rb").read()
    return list(struct.unpack("<%di" % (len(data) // 4), data))


def report(path, rate, channels, encoding, scale=2147483647.0):
    xs = samples(path)
    vs = [x / scale for x in xs]
    c = len(vs)
    lo = hi = last = vs[0]
    s = s2 = a = 0.0
    dmin = dmax = ds = ds2 = 0.0
    for v in vs:
        if v < lo:
            lo = v
        elif v > hi:
            hi = v
        s += v
        s2 += v * v
        a += abs(v)
        d = abs(v - last)
        if d < dmin:
            dmin = d
        elif d > dmax:
            dmax = d
        ds += d
        ds2 += d * d
        last = v
    lines = [
        "Samples read:      %12u" % c,
        "Length (seconds):  %12.6f" % (c / rate / channels),
        "Scaled by:         %12.1f" % scale,
        "Maximum amplitude: %12.6f" % hi,
        "Minimum amplitude: %12.6f" % lo,
        "Midline amplitude: %12.6f" % (0.5 * lo + 0.5 * hi),
        "Mean    norm:      %12.6f" % (a / c),
        "Mean    amplitude: %12.6f" % (s / c),
        "RMS     amplitude: %12.6f" % math.sqrt(s2 / c),
        "Maximum delta:     %12.6f" % dmax,
        "Minimum delta:     %12.6f" % dmin,
        "Mean    delta:     %12.6f" % (ds / (c - 1)),
        "RMS     delta:     %12.6f" % math.sqrt(ds2 / (c - 1)),
        "Rough   frequency: %12d" % int(rate * math.sqrt(ds2 / s2) / (2 * math.pi)),
    ]
    peak = hi if -lo < hi else -lo
    if peak > 0:
        lines.append("Volume adjustment: %12.3f" % (2147483647.0 / (peak * scale)))
    q = [0, 0, 0, 0]
    for x in xs:
        q[(x >> 30) + 2] += 1
    text = "\n".join(lines) + "\n"
    if q[2] == 0 and q[3] == 0:
        return text + "\nProbably text, not sound\n"
    ratio = (q[3] + q[0]) / (q[2] + q[1]) if q[2] + q[1] else math.inf
    if ratio >= 3.0:
        text += "\nTry: -t raw -b -s \n" if encoding == "unsigned" else "\nTry: -t raw -b -u \n"
    elif ratio <= 1 / 3:
        pass
    elif 0.5 <= ratio <= 2.0:
        text += "\nTry: -t raw -b -u \n" if encoding == "ulaw" else "\nTry: -t raw -b -U \n"
    else:
        text += "\nCan't guess the type\n"
    return text


def spectra(path, rate, listing):
    n = 4096
    xs = np.array(samples(path), dtype=np.float64)
    rows = [line.split() for line in open(listing) if line.count("  ") == 1]
    blocks = (len(xs) + n - 1) // n
    if len(rows) != blocks * n // 2:
        sys.exit("expected %d lines, got %d" % (blocks * n // 2, len(rows)))
    step = np.float32(rate) / np.float32(n)
    for b in range(blocks):
        x = np.zeros(n)
        part = xs[b * n:(b + 1) * n]
        x[:len(part)] = part
        mag = np.abs(np.fft.fft(x) / n)[:n // 2] * 2
        mag[n // 2 - 1] /= 2
        mag[0] = mag[1] = 0
        got = np.array([[float(r[0]), float(r[1])] for r in rows[b * n // 2:(b + 1) * n // 2]])
        freqs = np.array([float(np.float32(k) * step) for k in range(n // 2)])
        if np.max(np.abs(got[:, 0] - freqs)) > 1e-6:
            sys.exit("frequency column differs in listing %d" % b)
        tolerance = 1e-5 * max(mag.max(), 1e-30)
        if np.max(np.abs(got[:, 1] - mag)) > tolerance:
            sys.exit("magnitudes differ in listing %d by %g" % (b, np.max(np.abs(got[:, 1] - mag))))


if sys.argv[1] == "report":
    extra = [float(sys.argv[6])] if len(sys.argv) > 6 else []
    sys.stdout.write(report(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], *extra))
else:
    spectra(sys.argv[2], int(sys.argv[3]), sys.argv[4])
