"""Float32 models of "speed" and "stretch" written from their descriptions.

    pitch_tempo_model.py speed FACTOR < int32 samples > int32 samples
    pitch_tempo_model.py stretch RATE FACTOR [SHIFT FADE] < int32 samples > int32 samples

"speed": inputs averaged in groups, the averages interpolated by the cubic
rule at a fixed step, and the end of the stream (the group in hand closed,
then two zeros fed). "stretch": 20 ms windows overlap-added with linear
fades; its window, shifts and fade length go to the standard error stream.
Every operation is rounded to single precision as the effects round it.
"""
import sys

import numpy as np

f32 = np.float32


def to_sample(v):
    v = float(v)
    if v >= 2147483647.0:
        return 2147483647
    if v <= -2147483648.0:
        return -2147483648
    return int(v)


def cubic(a, b, c, d, t):
    p = f32(0.5) * (c + a) - b
    q = (f32(1) / f32(6)) * (d - c + a - b - f32(4) * p)
    return b + ((q * t + p) * t + (c - q - p - b)) * t


def speed(factor, samples):
    factor = f32(factor)
    if factor >= 1:
        group = int(factor)
        step = factor / f32(group)
    else:
        group, step = 1, factor
    window = [f32(0)] * 4
    fill = 1
    frac = f32(0)
    held = []
    out = []

    def average():
        nonlocal fill
        window[fill] = f32(sum(held) / len(held))
        fill += 1
        held.clear()
        if fill == 4:
            emit()

    def emit():
        nonlocal frac, fill
        while frac < 1:
            out.append(to_sample(cubic(*window, frac)))
            frac = f32(frac + step)
        window[0:3] = window[1:4]
        fill = 3
        frac = f32(frac - f32(1))

    for x in samples:
        held.append(int(x))
        if len(held) == group:
            average()
    if held:
        average()
    for x in (0, 0):
        held.append(x)
        if len(held) == group:
            average()
    return out


def stretch(rate, factor, shift, fade, x):
    factor = f32(factor)
    size = int(np.trunc(f32(rate) * f32(0.001) * f32(20)))
    if shift is None:
        shift = f32(0.8) if factor > 1 else f32(1)
    shift = f32(shift)
    if fade is None:
        fade = min(f32(1) - (factor * shift if factor < 1 else shift), f32(0.5))
    fade = f32(fade)
    if factor >= 1:
        out_shift = int(np.trunc(shift * f32(size)))
        in_shift = int(np.trunc(f32(out_shift) / factor))
    else:
        in_shift = int(np.trunc(shift * f32(size)))
        out_shift = int(np.trunc(factor * f32(in_shift)))
    f = int(fade * f32(size))
    print(size, out_shift, in_shift, f, file=sys.stderr)
    ramp = np.ones(max(f, 1), dtype=f32)
    if f >= 2:
        ramp = (f32(f) - np.arange(f, dtype=f32) - f32(1)) / f32(f - 1)
        ramp[0], ramp[-1] = 1, 0
    in_buf = np.zeros(size, dtype=np.int64)
    out_buf = np.zeros(size, dtype=f32)
    in_fill = out_pos = size // 2
    out = []

    def combine():
        w = in_buf.astype(f32)
        gain = np.ones(size, dtype=f32)
        if f:
            gain[:f] = ramp[::-1]
            gain[size - f:] = ramp
        out_buf[:] += np.where(gain == 1, w, gain * w)

    def advance():
        out_buf[: size - out_shift] = out_buf[out_shift:].copy()
        out_buf[size - out_shift:] = 0

    pos, n, output_state = 0, len(x), False
    while pos < n:
        if not output_state:
            k = min(size - in_fill, n - pos)
            in_buf[in_fill : in_fill + k] = x[pos : pos + k]
            in_fill += k
            pos += k
            if in_fill == size:
                combine()
                in_buf[: size - in_shift] = in_buf[in_shift:].copy()
                in_fill -= in_shift
                output_state = True
        else:
            out.extend(out_buf[out_pos:out_shift])
            out_pos = max(out_pos, out_shift) - out_shift
            advance()
            output_state = False
    if output_state:
        out.extend(out_buf[out_pos:out_shift])
        out_pos = max(out_pos, out_shift) - out_shift
        advance()
    in_buf[in_fill:] = 0
    combine()
    out.extend(out_buf[out_pos:in_fill])
    return [to_sample(v) for v in out]


def main():
    samples = np.frombuffer(sys.stdin.buffer.read(), dtype="<i4")
    a = sys.argv[2:]
    if sys.argv[1] == "speed":
        out = speed(float(a[0]), samples)
    else:
        extra = [float(v) for v in a[2:]] + [None, None]
        out = stretch(int(a[0]), float(a[1]), extra[0], extra[1], samples)
    sys.stdout.buffer.write(np.array(out, dtype="<i4").tobytes())


if __name__ == "__main__":
    main()
