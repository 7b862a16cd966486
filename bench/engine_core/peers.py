"""Python peers of the engine core benchmark, timed on the files the benchmark wrote.

    peers.py <timeline.json> <pcm.s24> <pcm.f64> <clip.wav>

Prints one line per measurement: name, then the median seconds of the repeats.
"""
import json
import statistics
import sys
import time

import numpy as np
import soundfile as sf


def median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    timeline, s24, f64, wav = sys.argv[1:5]
    text = open(timeline, encoding="utf-8").read()
    print("json.loads", median_time(lambda: json.loads(text), 5))

    raw24 = np.fromfile(s24, np.uint8)

    def numpy_s24():
        b = raw24.reshape(-1, 3).astype(np.int32)
        v = (b[:, 0] << 8 | b[:, 1] << 16 | b[:, 2] << 24) >> 8
        return v.astype(np.float32) / np.float32(2**23)

    print("numpy s24", median_time(numpy_s24, 5))
    raw64 = np.fromfile(f64, "<f8")
    print("numpy f64", median_time(lambda: raw64.astype(np.float32), 5))
    print("soundfile.read", median_time(lambda: sf.read(wav, dtype="float32"), 3))


if __name__ == "__main__":
    main()
