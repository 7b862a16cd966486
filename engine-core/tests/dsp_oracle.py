"""Reference values for the EQ designs and filters, from Python's math (the same C library)
and numpy/scipy. Reads the file named by argv[2]; the mode is argv[1].

  designs  lines "kind freq q gain slope fs" (hex bits of 32-bit floats); prints the five
           coefficients' bits of each design, computed in double in the documented order
           and each rounded once to single precision
  lfilter  line 1: the five coefficients (floats), line 2: the input (floats); prints
           scipy.signal.lfilter's output in double precision
"""
import math
import struct
import sys

import numpy as np


def f32(bits):
    return struct.unpack("<f", struct.pack("<I", int(bits, 16)))[0]


def bits(x):
    return "%08x" % struct.unpack("<I", struct.pack("<f", np.float32(x)))[0]


def at_least(x, floor):
    return floor if x < floor else x


def angle(freq, fs):
    hi = fs * 0.5 - 0.0001
    f0 = freq
    if f0 < 0.0001:
        f0 = 0.0001
    elif f0 > hi:
        f0 = hi
    w0 = f0 * 6.283185307179586 / fs
    return math.cos(w0), math.sin(w0)


def shelf_r(sn, a, slope):
    alpha_s = (sn / 2) * math.sqrt(at_least((a + 1 / a) * (1 / at_least(slope, 0.0001) - 1) + 2, 0))
    return math.sqrt(2 * a) * alpha_s


def design(kind, freq, q, gain, slope, fs):
    cs, sn = angle(freq, fs)
    alpha = sn / (2 * at_least(q, 0.0001))
    a = 10.0 ** (gain / 40)
    if kind == "lowpass":
        c = ((1 - cs) / 2, 1 - cs, (1 - cs) / 2, 1 + alpha, -2 * cs, 1 - alpha)
    elif kind == "highpass":
        c = ((1 + cs) / 2, -(1 + cs), (1 + cs) / 2, 1 + alpha, -2 * cs, 1 - alpha)
    elif kind == "peaking":
        c = (1 + alpha * a, -2 * cs, 1 - alpha * a, 1 + alpha / a, -2 * cs, 1 - alpha / a)
    elif kind == "lowshelf":
        r = shelf_r(sn, a, slope)
        c = (a * ((a + 1) - (a - 1) * cs + r), 2 * a * ((a - 1) - (a + 1) * cs), a * ((a + 1) - (a - 1) * cs - r),
             (a + 1) + (a - 1) * cs + r, -2 * ((a - 1) + (a + 1) * cs), (a + 1) + (a - 1) * cs - r)
    else:
        r = shelf_r(sn, a, slope)
        c = (a * ((a + 1) + (a - 1) * cs + r), -2 * a * ((a - 1) + (a + 1) * cs), a * ((a + 1) + (a - 1) * cs - r),
             (a + 1) - (a - 1) * cs + r, 2 * ((a - 1) - (a + 1) * cs), (a + 1) - (a - 1) * cs - r)
    b0, b1, b2, a0, a1, a2 = c
    return [b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0]


def main():
    mode, path = sys.argv[1], sys.argv[2]
    lines = open(path).read().splitlines()
    out = []
    if mode == "designs":
        for line in lines:
            kind, *rest = line.split()
            freq, q, gain, slope, fs = (f32(x) for x in rest)
            out.append(" ".join(bits(v) for v in design(kind, freq, q, gain, slope, fs)))
    else:
        from scipy.signal import lfilter

        b0, b1, b2, a1, a2 = (float(x) for x in lines[0].split())
        x = np.array([float(v) for v in lines[1].split()])
        out = ["%.17g" % v for v in lfilter([b0, b1, b2], [1.0, a1, a2], x)]
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
