"""Reference spectra for the meter: numpy rfft of a periodic-Hann-windowed 2048-sample block,
per band the largest bin magnitude, as bytes (dB + 100) x 2.55 clamped to 0..255. The band
edges follow the documented formula in single precision. The file named by argv[1] holds
one block per line (2048 floats); prints 64 bytes per line.
"""
import sys

import numpy as np
from scipy.signal.windows import hann


def bands():
    out = []
    edge = lambda b: np.float32(20) * np.power(np.float32(1000), np.float32(min(b, 64)) / np.float32(64))
    width = np.float32(48000 / 2048)
    for b in range(64):
        first = int(np.floor(edge(b) / width))
        first = 1 if first == 0 else min(first, 1024)
        last = max(int(np.ceil(edge(b + 1) / width)) - 1, 0)
        out.append((first, max(first, min(last, 1024))))
    return out


def main():
    w = hann(2048, sym=False)
    scale = 2 / w.sum()
    table = bands()
    out = []
    for line in open(sys.argv[1]).read().splitlines():
        x = np.array([float(v) for v in line.split()], dtype=np.float64)
        mag = np.abs(np.fft.rfft(x * w))
        row = []
        for first, last in table:
            peak = mag[first : last + 1].max()
            with np.errstate(divide="ignore"):
                db = np.float32(20 * np.log10(peak * scale))
            row.append(0 if not np.isfinite(db) else int(np.clip((db + np.float32(100)) * np.float32(2.55), 0, 255)))
        out.append(" ".join(map(str, row)))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
