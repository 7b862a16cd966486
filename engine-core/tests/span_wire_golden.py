"""Writes span_wire_golden.csv: frames on the 48 kHz sample clock, computed with Python's exact
fractions, for the video view's span_wire and the engine core's clip frame-timing check.

Each row is one span: the frame rate (numerator, denominator in lowest terms), out_f0, out_f1,
source_in_frame, and its start, length and source samples: S(f) = f * 48000 / rate rounded half to
even, start = S(out_f0), length = S(out_f1) - S(out_f0), source = S(source_in_frame). Frames are
random (negative output frames included), with the worked values and exact halves added.

    .venv/bin/python engine-core/tests/span_wire_golden.py   # rewrites the file beside it
"""
import csv
import os
import random
from fractions import Fraction

RATES = [(25, 1), (30000, 1001), (60000, 1001), (24000, 1001), (19200, 1), (96000, 7), (48000, 1)]
HEADER = ["numerator", "denominator", "out_f0", "out_f1", "source_in_frame", "start", "length", "source"]


def sample(frame, rate):
    return round(Fraction(frame * 48000) / rate)  # a Fraction rounds half to even


def row(num, den, f0, f1, src):
    rate = Fraction(num, den)
    s0, s1 = sample(f0, rate), sample(f1, rate)
    return [num, den, f0, f1, src, s0, s1 - s0, sample(src, rate)]


def rows():
    rng = random.Random(20261213)
    out = [row(30000, 1001, 0, 1, 0), row(30000, 1001, 2, 3, 3), row(30000, 1001, 1, 2, 1),
           row(19200, 1, 1, 2, 3), row(19200, 1, -3, 5, 1), row(25, 1, 100, 250, 40), row(96000, 7, -1, 5, 2)]
    for num, den in RATES:
        for scale in (100, 10**6, 10**12):
            for _ in range(4):
                f0 = rng.randint(-scale, scale)
                out.append(row(num, den, f0, f0 + rng.randint(1, scale), rng.randint(0, scale)))
    return out


def main():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "span_wire_golden.csv")
    with open(path, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(HEADER)
        writer.writerows(rows())


if __name__ == "__main__":
    main()
