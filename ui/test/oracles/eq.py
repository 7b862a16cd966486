"""Cookbook biquad responses at 48 kHz, written with the standard library only.

Prints the response in dB of the mixer's EQ band shapes at a few frequencies; the EQ editor's
tests carry these numbers.
"""
import cmath
import math

FS = 48000.0


def coeffs(kind, freq, q=1.0, gain=0.0):
    w0 = 2 * math.pi * freq / FS
    a = 10 ** (gain / 40)
    cw, sw = math.cos(w0), math.sin(w0)
    if kind in ("lowshelf", "highshelf"):
        s = 1.0
        alpha = sw / 2 * math.sqrt((a + 1 / a) * (1 / s - 1) + 2)
        k = 2 * math.sqrt(a) * alpha
        if kind == "lowshelf":
            b = [a * ((a + 1) - (a - 1) * cw + k), 2 * a * ((a - 1) - (a + 1) * cw), a * ((a + 1) - (a - 1) * cw - k)]
            den = [(a + 1) + (a - 1) * cw + k, -2 * ((a - 1) + (a + 1) * cw), (a + 1) + (a - 1) * cw - k]
        else:
            b = [a * ((a + 1) + (a - 1) * cw + k), -2 * a * ((a - 1) + (a + 1) * cw), a * ((a + 1) + (a - 1) * cw - k)]
            den = [(a + 1) - (a - 1) * cw + k, 2 * ((a - 1) - (a + 1) * cw), (a + 1) - (a - 1) * cw - k]
        return b, den
    alpha = sw / (2 * q)
    if kind == "peaking":
        return [1 + alpha * a, -2 * cw, 1 - alpha * a], [1 + alpha / a, -2 * cw, 1 - alpha / a]
    if kind == "highpass":
        return [(1 + cw) / 2, -(1 + cw), (1 + cw) / 2], [1 + alpha, -2 * cw, 1 - alpha]
    return [(1 - cw) / 2, 1 - cw, (1 - cw) / 2], [1 + alpha, -2 * cw, 1 - alpha]


def response_db(kind, freq, q, gain, at):
    b, a = coeffs(kind, freq, q, gain)
    z = cmath.exp(-1j * 2 * math.pi * at / FS)
    num = b[0] + b[1] * z + b[2] * z * z
    den = a[0] + a[1] * z + a[2] * z * z
    return 20 * math.log10(abs(num) / abs(den))


if __name__ == "__main__":
    for row in [
        ("peaking", 1000, 1, 6, 1000),
        ("highpass", 100, 0.707, 0, 100),
        ("lowshelf", 200, 1, 6, 200),
        ("lowshelf", 200, 1, 6, 20),
        ("highshelf", 8000, 1, -6, 20000),
        ("lowpass", 5000, 0.707, 0, 10000),
    ]:
        print(row, f"{response_db(*row):.6f}")
