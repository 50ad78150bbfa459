"""Reference checks of the filter effects against numpy and scipy.signal.

Run as: filter_checks.py CHECK TARNEL, where CHECK is one of the functions
named in CHECKS. Each check runs the tarnel binary on generated signals
(seeded, so every run is the same), computes what the filter must give
independently of it, prints what differs and exits 1 on a failure.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy import signal

FULL = 2.0**31
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def run(tarnel, x16, rate, channels, effect):
    """16-bit input through one effect; returns the 32-bit output."""
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "in.sw"), os.path.join(d, "out.sl")
        np.asarray(x16, dtype="<i2").tofile(src)
        fopts = ["-t", "sw", "-r", str(rate), "-c", str(channels)]
        args = [tarnel, "-v", "1", *fopts, src, "-v", "0", *fopts, src, "-t", "sl", dst, *effect]
        r = subprocess.run(args, capture_output=True, text=True)
        if r.returncode != 0:
            failures.append(f"{' '.join(effect)}: exit {r.returncode}: {r.stderr.strip()}")
            return np.zeros(0)
        return np.fromfile(dst, dtype="<i4").astype(np.float64)


def noise(n, level=3000.0, seed=1):
    return np.clip(np.random.default_rng(seed).normal(0, level, n), -32768, 32767).astype(np.int16)


def to_samples(y):
    """Clip to the 32-bit range and truncate toward zero."""
    return np.trunc(np.clip(y, -FULL, FULL - 1))


# ------------------------------------------------------ recursive filters


def butterworth(kind, f, bw, rate):
    """(b, a) of the Butterworth sections, written out from their formulas."""
    s2 = np.sqrt(2.0)
    d = 2 * np.cos(2 * np.pi * f / rate)
    if kind == "lowpass":
        c = 1 / np.tan(np.pi * f / rate)
        a0 = 1 / (1 + s2 * c + c * c)
        return [a0, 2 * a0, a0], [1, 2 * (1 - c * c) * a0, (1 - s2 * c + c * c) * a0]
    if kind == "highpass":
        c = np.tan(np.pi * f / rate)
        a0 = 1 / (1 + s2 * c + c * c)
        return [a0, -2 * a0, a0], [1, 2 * (c * c - 1) * a0, (1 - s2 * c + c * c) * a0]
    if kind == "bandpass":
        c = 1 / np.tan(np.pi * bw / rate)
        a0 = 1 / (1 + c)
        return [a0, 0, -a0], [1, -c * d * a0, (c - 1) * a0]
    c = np.tan(np.pi * bw / rate)
    a0 = 1 / (1 + c)
    return [a0, -d * a0, a0], [1, -d * a0, (1 - c) * a0]


def band(center, width, noise_gain, rate):
    c2 = np.exp(-2 * np.pi * width / rate)
    c1 = (-4 * c2 / (1 + c2)) * np.cos(2 * np.pi * center / rate)
    if noise_gain:
        g = np.sqrt(((1 + c2) ** 2 - c1 * c1) * (1 - c2) / (1 + c2))
    else:
        g = (1 - c2) * np.sqrt(1 - c1 * c1 / (4 * c2))
    return [g], [1, c1, c2]


def first_order(high, cutoff, rate):
    b1 = np.exp(-2 * np.pi * np.float32(cutoff) / rate)
    if high:
        return [(1 + b1) * 0.5, -(1 + b1) * 0.5], [1, -b1]
    return [1 - b1], [1, -b1]


DEEMPH = ([0.45995451989513153, -0.08782333709141937], [1, -0.6278688171962878])

# effect arguments, rate, (b, a)
IIR_CASES = [
    (["lowpass", "1000"], 8000, butterworth("lowpass", 1000, 0, 8000)),
    (["highpass", "2500"], 44100, butterworth("highpass", 2500, 0, 44100)),
    (["bandpass", "1000", "300"], 8000, butterworth("bandpass", 1000, 300, 8000)),
    (["bandreject", "3000", "500"], 22050, butterworth("bandreject", 3000, 500, 22050)),
    (["band", "1000"], 8000, band(1000, 500, False, 8000)),
    (["band", "-n", "2000", "100"], 44100, band(2000, 100, True, 44100)),
    (["highp", "300"], 8000, first_order(True, 300, 8000)),
    (["lowp", "700"], 11025, first_order(False, 700, 11025)),
    (["deemph"], 44100, DEEMPH),
]


def reference(effect, b, a, x):
    y = signal.lfilter(b, a, x)
    if effect[0] == "deemph":
        return np.trunc(np.where(y > 0, y + 0.5, y - 0.5))
    return to_samples(y)


def iir_noise(tarnel):
    """Noise at a moderate level through each filter against lfilter."""
    x16 = noise(20000)
    x = x16.astype(np.float64) * 65536
    for effect, rate, (b, a) in IIR_CASES:
        got = run(tarnel, x16, rate, 1, effect)
        want = reference(effect, b, a, x)
        check(got.size == want.size, f"{effect}: {got.size} samples for {want.size}")
        if got.size == want.size:
            err = np.max(np.abs(got - want))
            check(err <= 1, f"{effect}: differs from lfilter by {err}")


def tone_gain_db(y, f, rate):
    """Level of the tone f in y relative to amplitude 1, by least squares."""
    t = np.arange(y.size) / rate
    basis = np.stack([np.sin(2 * np.pi * f * t), np.cos(2 * np.pi * f * t)], axis=1)
    (s, c), *_ = np.linalg.lstsq(basis, y, rcond=None)
    return 20 * np.log10(np.hypot(s, c))


def steady_gains(tarnel, effect, rate, freqs, amplitude=12000):
    """Measured gains (dB) of steady sines, the first half second dropped."""
    gains = []
    n = rate * 3 // 2
    t = np.arange(n) / rate
    for f in freqs:
        x16 = np.round(amplitude * np.sin(2 * np.pi * f * t)).astype(np.int16)
        y = run(tarnel, x16, rate, 1, effect)
        if y.size != n:
            return None
        gains.append(tone_gain_db(y[rate // 2 :], f, rate) - 20 * np.log10(amplitude * 65536))
    return np.array(gains)


def iir_freqz(tarnel):
    """Gains of steady sines against freqz of each filter's coefficients."""
    for effect, rate, (b, a) in IIR_CASES:
        freqs = [rate * r for r in (0.01, 0.05, 0.11, 0.2, 0.3)]
        got = steady_gains(tarnel, effect, rate, freqs)
        _, h = signal.freqz(b, a, worN=freqs, fs=rate)
        want = 20 * np.log10(np.abs(h))
        if got is None:
            failures.append(f"{effect}: wrong length")
            continue
        # Tones far in the stopband drown in the truncation of the output.
        audible = want > -60
        err = np.max(np.abs(got - want)[audible])
        check(err < 0.01, f"{effect}: gains {got} for freqz {want}")


def deemph_exact(x):
    """The de-emphasis recursion in its own order, rounded half away."""
    (a0, a1), (_, b1) = DEEMPH
    y, x1, y1 = np.zeros(x.size), 0.0, 0.0
    for i, v in enumerate(x.tolist()):
        y1 = a0 * v + a1 * x1 - b1 * y1
        x1, y[i] = v, np.trunc(y1 + 0.5 if y1 > 0 else y1 - 0.5)
    return y


def deemph_levels(tarnel):
    """The de-emphasis curve at 0 Hz, 1 kHz and 10 kHz, and its rounding."""
    x16 = noise(20000, seed=4)
    got = run(tarnel, x16, 44100, 1, ["deemph"])
    check(np.array_equal(got, deemph_exact(x16.astype(np.float64) * 65536)),
          "deemph: not rounded half away from zero")
    got = steady_gains(tarnel, ["deemph"], 44100, [1000, 10000])
    check(got is not None and abs(got[0] + 0.36) < 0.01 and abs(got[1] + 7.66) < 0.01,
          f"deemph: {got} dB at 1 and 10 kHz")
    y = run(tarnel, np.full(44100, 12345, dtype=np.int16), 44100, 1, ["deemph"])
    check(y.size == 44100 and np.all(y[-1000:] == 12345 * 65536),
          "deemph: constant input does not settle at the same constant")


def square_overshoot(tarnel):
    """A full-scale square clips the overshoot; the Butterworth recursion
    goes on from unclipped values, "highp" and "lowp" from clipped ones."""
    rate, period = 8000, 80
    x16 = np.where((np.arange(4000) // (period // 2)) % 2 == 0, 32767, -32768).astype(np.int16)
    x = x16.astype(np.float64) * 65536
    for effect in (["lowpass", "1000"], ["highpass", "200"]):
        b, a = butterworth(effect[0], float(effect[1]), 0, rate)
        got = run(tarnel, x16, rate, 1, effect)
        check(got.max() == FULL - 1 and got.min() == -FULL, f"{effect}: overshoot not clipped")
        check(np.max(np.abs(got - to_samples(signal.lfilter(b, a, x)))) <= 1,
              f"{effect}: recursion not on unclipped values")
    (a0, a1), (_, nb1) = first_order(True, 200, rate)
    y, x1, y1 = np.zeros(x.size), 0.0, 0.0
    for i, v in enumerate(x):
        y1 = min(max(a0 * v + a1 * x1 - nb1 * y1, -FULL), FULL - 1)
        x1, y[i] = v, np.trunc(y1)
    got = run(tarnel, x16, rate, 1, ["highp", "200"])
    unclipped = to_samples(signal.lfilter([a0, a1], [1, nb1], x))
    check(np.max(np.abs(unclipped - y)) > 1e6, "highp: the square does not clip")
    check(got.size == y.size and np.max(np.abs(got - y)) <= 1, "highp: recursion not on clipped values")


# ------------------------------------------------------------- FIR filter


def kaiser_lowpass(w, r, beta):
    """One wing of the windowed-sinc low-pass of cutoff r, one tap per
    sample: the taps that fit whole zero crossings into w."""
    p = 1 / r
    m = int(np.floor(w / p) * p + 0.5)
    i = np.arange(m)
    u = np.pi * np.maximum(i, 1)
    c = np.where(i == 0, r, np.sin(u * r) / u)
    window = np.i0(beta * np.sqrt(1 - (i / m) ** 2)) / np.i0(beta)
    return c * np.where(i == 0, 1, window)


def band_taps(low, high, rate, window=128, beta=16.0):
    """The symmetric response, centre first: high wing less low wing."""
    w = window // 2
    hi = kaiser_lowpass(w, 2 * high / rate, beta) if high < rate // 2 else np.array([1.0])
    lo = kaiser_lowpass(w, 2 * low / rate, beta) if low > rate // 200 else np.zeros(0)
    c = np.zeros(max(hi.size, lo.size))
    c[: hi.size] += hi
    c[: lo.size] -= lo
    return np.concatenate([c[:0:-1], c])


FIR_CASES = [  # argument, rate, low, high, window
    ("300-3000", 8000, 300, 3000, 128),
    ("3000", 8000, 0, 3000, 128),
    ("-1000", 44100, 0, 1000, 256),
    ("500-", 16000, 500, 8000, 100),
]


def fir_convolve(tarnel):
    """Output against numpy.convolve of independently built taps, centred,
    of the input's length; tones against freqz of the same taps."""
    x16 = noise(30000, seed=2)
    x = x16.astype(np.float64) * 65536
    for arg, rate, low, high, window in FIR_CASES:
        taps = band_taps(low, high, rate, window)
        h = taps.size // 2
        want = to_samples(np.convolve(x, taps)[h : h + x.size])
        got = run(tarnel, x16, rate, 1, ["filter", arg, str(window)])
        check(got.size == x.size, f"filter {arg}: {got.size} samples for {x.size}")
        if got.size == x.size:
            err = np.max(np.abs(got - want))
            check(err <= 1, f"filter {arg}: differs from convolve by {err}")
        freqs = [f for f in (0.03 * rate, 0.1 * rate, 0.2 * rate, 0.45 * rate)]
        _, resp = signal.freqz(taps, worN=freqs, fs=rate)
        want_db = 20 * np.log10(np.abs(resp) + 1e-30)
        got_db = steady_gains(tarnel, ["filter", arg, str(window)], rate, freqs)
        passband = want_db > -3
        stopband = want_db < -80
        check(got_db is not None and np.all(np.abs(got_db - want_db)[passband] < 0.01),
              f"filter {arg}: passband {got_db} for {want_db}")
        check(got_db is not None and np.all(got_db[stopband] < -75),
              f"filter {arg}: stopband {got_db} for {want_db}")


# ----------------------------------------------------------------- earwax

EARWAX = np.array(
    [4, -6, 4, -11, -1, -5, 3, 3, -2, 5, -5, 0, 9, 1, 6, 3,
     -4, -1, -5, -3, -2, -5, -7, 1, 6, -7, 30, -29, 12, -3, -11, 4,
     -3, 7, -20, 23, 2, 0, 1, -6, -14, -5, 15, -18, 6, 7, 15, -10,
     -14, 22, -7, -2, -4, 9, 6, -12, 6, -6, 0, -11, 0, -5, 4, 0], dtype=np.int64)


def earwax_reference(x16):
    x = x16.astype(np.int64) * 65536
    taps = np.sign(x) * (np.abs(x) // 64)  # division truncating toward zero
    return np.convolve(taps, EARWAX)


def earwax(tarnel):
    """int64 convolution, exact, with 63 tail samples; a loud anti-phase
    tone saturates instead of wrapping."""
    x16 = noise(2 * 20000, seed=3)
    want = earwax_reference(x16)
    got = run(tarnel, x16, 44100, 2, ["earwax"])
    check(got.size == x16.size + 63 and np.array_equal(got, want.astype(np.float64)),
          f"earwax: {got.size} samples, not the convolution")
    t = np.arange(44100) / 44100
    tone = np.round(32767 * np.sin(2 * np.pi * 2000 * t)).astype(np.int16)
    x16 = np.stack([tone, -tone.astype(np.int32)], axis=1).clip(-32768, 32767)
    x16 = x16.astype(np.int16).reshape(-1)
    want = earwax_reference(x16)
    check(np.abs(want).max() > FULL, "earwax: the anti-phase tone does not overflow")
    got = run(tarnel, x16, 44100, 2, ["earwax"])
    check(got.size == want.size and np.array_equal(got, np.clip(want, -FULL, FULL - 1)),
          "earwax: the loud anti-phase tone is not saturated")


def butter_coefs(_tarnel):
    """Prints scipy's butter(2) design for the C++ side to compare."""
    for kind, f, rate in (("lowpass", 1000, 8000), ("highpass", 1000, 8000),
                          ("lowpass", 20, 44100), ("highpass", 15000, 44100),
                          ("lowpass", 3999, 8000), ("highpass", 1, 96000)):
        b, a = signal.butter(2, f / (rate / 2), btype="low" if kind == "lowpass" else "high")
        print(kind, f, rate, *(f"{v:.17g}" for v in (*b, a[1], a[2])))


CHECKS = {f.__name__: f for f in (iir_noise, iir_freqz, deemph_levels, square_overshoot,
                                  fir_convolve, earwax, butter_coefs)}

if __name__ == "__main__":
    CHECKS[sys.argv[1]](sys.argv[2])
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)
