"""A float32 model of the mixer, written from its description, for bit-for-bit comparison:
numpy float32 scalars in the documented order of operations, glibc's powf through ctypes.

  render_model.py <scenario.json> <out.f32>

The scenario plays from position 0 with constant parameters and no solo: lanes (each with its
input planes, EQ coefficients, gain, trim, pan, fold, optional limiter ceiling and envelopes),
an optional bed (input, spans [start, end, gain], envelopes) and the master parameters. Floats are
given as their 32-bit patterns. Writes the left and right output planes, one after the other.
"""
import ctypes
import json
import math
import struct
import sys

import numpy as np

F = np.float32
LIBM = ctypes.CDLL("libm.so.6")
LIBM.powf.restype = ctypes.c_float
LIBM.powf.argtypes = [ctypes.c_float, ctypes.c_float]
LOOKAHEAD = 72
FOLD = F(0.70710677)


def f(bits):
    return F(struct.unpack("<f", struct.pack("<I", bits))[0])


def powf(x, y):
    return F(LIBM.powf(float(x), float(y)))


def db_to_gain(db):
    if np.isnan(db):
        return F(1)
    return powf(F(10), min(max(db, F(-140)), F(24)) / F(20))


class Limiter:
    def __init__(self):
        size = LOOKAHEAD + 1
        self.dl = [F(0)] * size
        self.dr = [F(0)] * size
        self.h = [F(1)] * size
        attack = max(round_half_away(3.0 / 1000 * 48000.0), 0.0)
        m = max(min(LOOKAHEAD, attack), 1)
        self.weight = [F(min(k / m, 1.0)) for k in range(size)]
        self.release = F(1 - math.exp(-1 / max(50.0 / 1000 * 48000.0, 1.0)))
        self.ceiling = F(10.0 ** (0.0 / 20))
        self.below = 0
        self.w = 0
        self.gain = F(1)

    def process(self, xl, xr):
        size = LOOKAHEAD + 1
        self.dl[self.w] = xl
        self.dr[self.w] = xr
        peak = F(np.fmax(abs(xl), abs(xr)))
        need = self.ceiling / peak if peak > self.ceiling else F(1)
        self.below += int(need < 1) - int(self.h[self.w] < 1)
        self.h[self.w] = need
        self.w = (self.w + 1) % size
        t = F(1)
        if self.below:
            for k in range(size):
                hj = self.h[(self.w + k) % size]
                if hj < 1:
                    t = min(t, hj + self.weight[k] * (F(1) - hj))
        if t < self.gain:
            self.gain = t
        else:
            self.gain = self.gain + (t - self.gain) * self.release
        return self.gain * self.dl[self.w], self.gain * self.dr[self.w]


def round_half_away(x):
    return math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)


class Biquad:
    def __init__(self, c):
        self.b0, self.b1, self.b2, self.a1, self.a2 = c
        self.z1 = F(0)
        self.z2 = F(0)

    def process(self, x):
        y = self.b0 * x + self.z1
        self.z1 = self.b1 * x - self.a1 * y + self.z2
        self.z2 = self.b2 * x - self.a2 * y
        return y


def env_gain(points, s):
    if not points:
        return F(1)
    k = sum(1 for p, _ in points if p <= s)
    if k == 0:
        return F(1)
    if k == len(points):
        return points[-1][1] if s == points[-1][0] else F(1)
    (p, pg), (q, qg) = points[k - 1], points[k]
    return pg + (qg - pg) * (F(s - p) / F(q - p))


def lane_output(lane, n, bed_gain=None):
    left = [f(b) for b in lane["left"]]
    right = [f(b) for b in lane["right"]]
    envs = [sorted(((p, f(g)) for p, g in e), key=lambda x: x[0]) for e in lane.get("envelopes", [])]
    if bed_gain is not None:
        gain, pan_l, pan_r, ceiling, fold, bands, spans = bed_gain, F(1), F(1), F(64), False, [], lane["spans"]
    else:
        gain = db_to_gain(f(lane["gain_db"]) + f(lane["trim_db"]))
        pan = f(lane["pan"])
        pan = F(0) if np.isnan(pan) else min(max(pan, F(-1)), F(1))
        pan_l, pan_r = min(F(1), F(1) - pan), min(F(1), F(1) + pan)
        ceiling = F(64)
        if lane.get("limiter_db") is not None:
            c = powf(F(10), f(lane["limiter_db"]) / F(20))
            ceiling = c if (np.isfinite(c) and c > F(1e-9)) else F(64)
        fold = lane["fold"]
        bands = [[f(b) for b in c] for c in lane["eq"]]
        spans = []
    fl = [Biquad(c) for c in bands]
    fr = [Biquad(c) for c in bands]
    lim = Limiter()
    inv_c = F(1) / ceiling
    out_l, out_r = [], []
    for i in range(n):
        l, r = left[i], right[i]
        for a, b in zip(fl, fr):
            l = a.process(l)
            r = b.process(r)
        yl, yr = lim.process(inv_c * (l * gain), inv_c * (r * gain))
        s = i - LOOKAHEAD
        v = F(1)
        for e in envs:
            v = v * env_gain(e, s)
        if spans:
            g = F(0)
            for start, end, sg in spans:
                if start <= s < end:
                    g = f(sg)
                    break
            v = v * g
        if fold:
            yl = yr = (yl + yr) * FOLD
        ol = ((yl * ceiling) * pan_l) * v
        orr = ((yr * ceiling) * pan_r) * v
        out_l.append(ol if np.isfinite(ol) else F(0))
        out_r.append(orr if np.isfinite(orr) else F(0))
    return out_l, out_r


def main():
    sc = json.load(open(sys.argv[1]))
    n = sc["frames"]
    mix_l = [F(0)] * n
    mix_r = [F(0)] * n
    m = sc["master"]
    parts = [lane_output(lane, n) for lane in sc["lanes"]]
    if sc.get("bed"):
        parts.append(lane_output(sc["bed"], n, bed_gain=db_to_gain(f(m["bed_bus_gain_db"]))))
    for ol, orr in parts:
        for i in range(n):
            mix_l[i] = mix_l[i] + ol[i]
            mix_r[i] = mix_r[i] + orr[i]
    g = db_to_gain(f(m["trim_db"]))
    c = db_to_gain(f(m["ceiling_db"]))
    if not (np.isfinite(c) and c > F(1e-9)):
        c = F(1)
    inv_c = F(1) / c
    lim = Limiter()
    out = np.zeros((2, n), dtype=np.float32)
    for i in range(n):
        yl, yr = lim.process(inv_c * ((F(1) * g) * mix_l[i]), inv_c * ((F(1) * g) * mix_r[i]))
        for ch, y in ((0, c * yl), (1, c * yr)):
            out[ch, i] = F(0) if np.isnan(y) else min(max(y, F(-1)), F(1))
    out.astype("<f4").tofile(sys.argv[2])


if __name__ == "__main__":
    main()
