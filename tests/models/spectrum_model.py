"""numpy references for the spectral helpers and the noise profile.

    spectrum_model.py fft N forward|inverse < float32 re[N] im[N] > float64 (re, im)[N]
    spectrum_model.py power N < float32 x[N] > float64 p[N/2 + 1]
    spectrum_model.py profile CHANNELS < int32 frames > float64 [CHANNELS][2][1025]

"power" gives |rfft(x)|^2 with bin 0 holding the powers of bins 0 and N/2
together (the helper's packing) and bin N/2 zero. "profile" gives the mean
natural logarithm of the power of each bin over the 2048-frame windows of
each channel (the last one padded with zeros), NaN for a bin that never had
power; samples are scaled by 2^-31. With each channel's means comes the
weakest power each bin had in a window, relative to that window's mean
power: a single-precision transform's error is relative to the strongest
bins, so weak bins carry larger errors in their logarithms.
"""
import sys

import numpy as np


def power(x):
    spectrum = np.fft.rfft(np.asarray(x, dtype=np.float64))
    p = np.abs(spectrum) ** 2
    h = len(x) // 2
    p[0] = p[0] + p[h]
    p[h] = 0
    return p


def profile(frames, channels):
    x = frames.reshape(-1, channels).astype(np.float64) * 2.0**-31
    windows = -(-len(x) // 2048)
    padded = np.zeros((windows * 2048, channels))
    padded[: len(x)] = x
    out = np.empty((channels, 2, 1025))
    for c in range(channels):
        total = np.zeros(1025)
        count = np.zeros(1025)
        weakest = np.full(1025, np.inf)
        for w in range(windows):
            p = power(padded[w * 2048 : (w + 1) * 2048, c])
            positive = p > 0
            total[positive] += np.log(p[positive])
            count[positive] += 1
            if p.mean() > 0:
                weakest = np.minimum(weakest, p / p.mean())
        with np.errstate(invalid="ignore", divide="ignore"):
            out[c, 0] = np.where(count > 0, total / np.maximum(count, 1), np.nan)
        out[c, 1] = weakest
    return out


def main():
    data = sys.stdin.buffer.read()
    kind = sys.argv[1]
    if kind == "fft":
        n = int(sys.argv[2])
        v = np.frombuffer(data, dtype="<f4").astype(np.float64)
        z = v[:n] + 1j * v[n : 2 * n]
        z = np.fft.fft(z) if sys.argv[3] == "forward" else np.fft.ifft(z)
        result = np.stack([z.real, z.imag], axis=1)
    elif kind == "power":
        result = power(np.frombuffer(data, dtype="<f4"))
    else:
        result = profile(np.frombuffer(data, dtype="<i4"), int(sys.argv[2]))
    sys.stdout.buffer.write(np.ascontiguousarray(result, dtype="<f8").tobytes())


if __name__ == "__main__":
    main()
