"""Reads raw stereo PCM clips through soundfile: each input line is "path subtype count"
(PCM_24 or FLOAT); prints the first `count` left-channel samples with 17 significant digits."""
import sys

import soundfile

for line in open(sys.argv[1]).read().splitlines():
    path, subtype, count = line.split()
    data, _ = soundfile.read(path, format="RAW", subtype=subtype, samplerate=48000, channels=2,
                             endian="LITTLE", dtype="float64")
    print(" ".join(f"{v:.17g}" for v in data[: int(count), 0]))
