"""The render chain in numpy/scipy, the peer of bench_render: per lane sosfilt over 8 EQ
bands per channel, gain, a look-ahead limiter (a sliding-window minimum of the attack ramp
plus a release loop), envelope by np.interp, pan, the sum, then master gain, limiter and
ceiling clip. Float32 arrays throughout, state carried across blocks.

  render_peer.py time <lanes> <blocks>   prints the mean seconds per 512-frame block
  render_peer.py diff <dir>              runs the chain on the inputs bench_render wrote and
                                         prints the largest difference from its output
"""
import json
import sys
import time

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from scipy.signal import sosfilt

L = 72
BLOCK = 512
WEIGHT = np.minimum(np.arange(L + 1) / 72.0, 1.0).astype(np.float32)
RELEASE = np.float32(1 - np.exp(-1 / 2400.0))


class Limiter:
    def __init__(self):
        self.delay = np.zeros((2, L), np.float32)
        self.hist = np.ones(L, np.float32)
        self.gain = np.float32(1)

    def process(self, left, right):
        x = np.vstack([left, right])
        peak = np.fmax(np.abs(left), np.abs(right))
        need = np.where(peak > 1, 1 / np.maximum(peak, 1e-30), 1).astype(np.float32)
        h = np.concatenate([self.hist, need])
        win = sliding_window_view(h, L + 1)
        target = (win + WEIGHT * (1 - win)).min(axis=1)
        gains = np.empty(len(left), np.float32)
        g = self.gain
        for i, t in enumerate(target):
            g = t if t < g else g + (t - g) * RELEASE
            gains[i] = g
        self.gain = g
        self.hist = h[-L:]
        full = np.hstack([self.delay, x])
        self.delay = full[:, -L:]
        return full[0, : len(left)] * gains, full[1, : len(left)] * gains


class Lane:
    def __init__(self, sos, gain, pan, ceiling, env):
        self.sos = sos
        self.zl = np.zeros((sos.shape[0], 2))
        self.zr = np.zeros((sos.shape[0], 2))
        self.gain = np.float32(gain)
        self.pan_l = np.float32(min(1, 1 - pan))
        self.pan_r = np.float32(min(1, 1 + pan))
        self.ceiling = np.float32(ceiling)
        self.env = env
        self.lim = Limiter()

    def process(self, pos, left, right):
        yl, self.zl = sosfilt(self.sos, left, zi=self.zl)
        yr, self.zr = sosfilt(self.sos, right, zi=self.zr)
        inv = 1 / self.ceiling
        ol, orr = self.lim.process((yl * self.gain * inv).astype(np.float32), (yr * self.gain * inv).astype(np.float32))
        s = np.arange(pos - L, pos - L + len(left))
        v = np.interp(s, self.env[0], self.env[1], left=1.0, right=1.0).astype(np.float32)
        return ol * self.ceiling * self.pan_l * v, orr * self.ceiling * self.pan_r * v


class Master:
    def __init__(self, trim, ceiling):
        self.g = np.float32(trim)
        self.c = np.float32(ceiling)
        self.lim = Limiter()

    def process(self, ml, mr):
        yl, yr = self.lim.process(ml * self.g / self.c, mr * self.g / self.c)
        return np.clip(yl * self.c, -1, 1), np.clip(yr * self.c, -1, 1)


def sos_of(coeffs):
    return np.array([[b0, b1, b2, 1.0, a1, a2] for b0, b1, b2, a1, a2 in coeffs])


def run(lanes, master, inputs, blocks):
    out = []
    for b in range(blocks):
        pos = b * BLOCK
        ml = np.zeros(BLOCK, np.float32)
        mr = np.zeros(BLOCK, np.float32)
        for lane, (xl, xr) in zip(lanes, inputs):
            ol, orr = lane.process(pos, xl[pos : pos + BLOCK], xr[pos : pos + BLOCK])
            ml += ol
            mr += orr
        out.append(master.process(ml, mr))
    return out


def main():
    if sys.argv[1] == "time":
        n, blocks = int(sys.argv[2]), int(sys.argv[3])
        rng = np.random.default_rng(1)
        sos = sos_of([[1.02, -1.9, 0.9, -1.9, 0.92]] * 8)
        lanes = [Lane(sos, 1.0, 0.1, 10 ** (-12 / 20), ([0, 10**6], [0.5, 1.0])) for _ in range(n)]
        inputs = [(rng.uniform(-0.9, 0.9, blocks * BLOCK).astype(np.float32),) * 2 for _ in range(n)]
        run(lanes, Master(1.0, 10 ** (-1 / 20)), inputs, 2)
        t = time.perf_counter()
        run(lanes, Master(1.0, 10 ** (-1 / 20)), inputs, blocks)
        print((time.perf_counter() - t) / blocks)
        return
    d = sys.argv[2]
    sc = json.load(open(d + "/scenario.json"))
    lanes, inputs = [], []
    for i, lane in enumerate(sc["lanes"]):
        lanes.append(Lane(sos_of(lane["eq"]), lane["gain"], lane["pan"], lane["ceiling"], lane["envelope"]))
        x = np.fromfile(f"{d}/lane{i}.f32", np.float32).reshape(2, -1)
        inputs.append((x[0], x[1]))
    got = run(lanes, Master(sc["trim"], sc["ceiling"]), inputs, sc["blocks"])
    ours = np.fromfile(d + "/ours.f32", np.float32).reshape(2, -1)
    peer = np.hstack([np.vstack(b) for b in got])
    print(float(np.abs(peer - ours).max()))


if __name__ == "__main__":
    main()
