"""Reads WAV files through soundfile: each input line is "path count"; prints the file's
subtype, sample rate, channels and frames, then the first `count` left samples (17 digits)."""
import sys

import soundfile

for line in open(sys.argv[1]).read().splitlines():
    path, count = line.split()
    data, rate = soundfile.read(path, dtype="float64", always_2d=True)
    info = soundfile.info(path)
    print(info.subtype, rate, data.shape[1], data.shape[0])
    print(" ".join(f"{v:.17g}" for v in data[: int(count), 0]))
