"""Peers of bench_engine, timed in Python on the same work.

  engine_peer.py analyze <blocks>   mean seconds of one meter analysis in numpy (window,
                                    rfft, magnitudes, 64 band maxima, bytes)
"""
import sys
import time

import numpy as np
from scipy.signal.windows import hann


def main():
    blocks = int(sys.argv[2])
    rng = np.random.default_rng(2)
    data = rng.uniform(-0.5, 0.5, (blocks, 2048)).astype(np.float32)
    w = hann(2048, sym=False).astype(np.float32)
    scale = np.float32(2 / w.sum())
    edges = np.float32(20) * np.power(np.float32(1000), np.arange(65, dtype=np.float32) / np.float32(64))
    first = np.maximum(np.floor(edges[:-1] / np.float32(23.4375)).astype(int), 1)
    last = np.maximum(first, np.minimum(np.ceil(edges[1:] / np.float32(23.4375)).astype(int) - 1, 1024))
    t = time.perf_counter()
    for x in data:
        mag = np.abs(np.fft.rfft(x * w))
        peaks = np.array([mag[a : b + 1].max() for a, b in zip(first, last)])
        with np.errstate(divide="ignore"):
            db = 20 * np.log10(peaks * scale)
        np.clip((db + 100) * 2.55, 0, 255).astype(np.uint8)
    print((time.perf_counter() - t) / blocks)


if __name__ == "__main__":
    main()
