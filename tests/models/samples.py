"""What the models share: the effects' one conversion from a floating value
to a sample (clamped to the 32-bit range, NaN to 0, truncated toward 0)."""


def to_sample(v):
    if v != v:
        return 0
    if v >= 2147483647.0:
        return 2147483647
    if v <= -2147483648.0:
        return -2147483648
    return int(v)  # truncation toward zero
