"""Reference results of the exact frame arithmetic, from Python's integers and fractions.

Reads one case per line on the file named by argv[1] and prints one result per line:
  S num den n                              -> sample(n)
  T num den value timescale                -> frame_from_time(value, timescale).index
  C num den index                          -> cm_parts(): "value timescale"
  K ver num den f0 f1 sin start len off    -> Clipclock validation and sample-wire check: "ok"
  A ver num den f0 f1 sin pos              -> frame_at(pos).index, or "none"
A failure prints "E:" and its message.
"""
import sys
from fractions import Fraction
from math import gcd

RATE = 48000
I64 = (-(2**63), 2**63 - 1)


class Fail(Exception):
    pass


def in_i64(v):
    return I64[0] <= v <= I64[1]


def validate(num, den):
    if num < 1 or den < 1:
        raise Fail("frame rate must be positive")
    if gcd(num, den) != 1:
        raise Fail("frame rate must be reduced")
    if num >= 2**31:
        raise Fail("frame rate exceeds CMTime timescale")
    if den * RATE < num:
        raise Fail("frame rate cannot distinguish every frame on the sample grid")


def sample(num, den, n):
    validate(num, den)
    p = n * RATE * den
    if not -(2**127) <= p < 2**127:
        raise Fail("frame sample overflow")
    q = round(Fraction(p, num))  # half to even
    if not in_i64(q):
        raise Fail("frame sample overflow")
    return q


def cm_parts(num, den, index):
    validate(num, den)
    if index < 0:
        raise Fail("source frame must be nonnegative")
    if not in_i64(index * den):
        raise Fail("source CMTime overflow")
    if num > 2**31 - 1:
        raise Fail("source CMTime timescale overflow")
    return index * den, num


def frame_from_time(num, den, value, timescale):
    validate(num, den)
    if value < 0 or timescale < 1:
        raise Fail("invalid source CMTime")
    f = Fraction(value * num, timescale * den)
    if f.denominator != 1:
        raise Fail("source CMTime is not on the frame grid")
    if f.numerator > I64[1]:
        raise Fail("source frame overflow")
    cm_parts(num, den, f.numerator)
    return f.numerator


def clipclock_validate(ver, num, den, f0, f1, sin):
    if ver != 1:
        raise Fail("unsupported clipclock version")
    validate(num, den)
    span = f1 - f0
    if not in_i64(span):
        raise Fail("frame range overflow")
    if span < 1:
        raise Fail("empty or reversed frame range")
    cm_parts(num, den, sin)
    sample(num, den, sin)
    end = sin + span
    if not in_i64(end):
        raise Fail("source frame range overflow")
    cm_parts(num, den, end)
    sample(num, den, end)
    s0, s1 = sample(num, den, f0), sample(num, den, f1)
    if not in_i64(s1 - s0):
        raise Fail("sample range overflow")
    if s1 - s0 < 1:
        raise Fail("frame range has no sample interval")
    return s0, s1


def check_wire(ver, num, den, f0, f1, sin, start, length, off):
    s0, s1 = clipclock_validate(ver, num, den, f0, f1, sin)
    if s0 != start or s1 - s0 != length or sample(num, den, sin) != off:
        raise Fail("clipclock disagrees with sample wire")
    return "ok"


def frame_at(ver, num, den, f0, f1, sin, pos):
    s0, s1 = clipclock_validate(ver, num, den, f0, f1, sin)
    if pos < s0 or pos >= s1:
        return "none"
    # The largest n in [f0, f1) with sample(n) <= pos; sample(n) >= n*k - 1/2 bounds it.
    n = Fraction(2 * pos + 1, 2) * num / (RATE * den)
    n = min(f1 - 1, n.numerator // n.denominator)
    while sample(num, den, n) > pos:
        n -= 1
    index = sin + (n - f0)
    if not in_i64(index):
        raise Fail("source frame overflow")
    return index


OPS = {
    "S": lambda a: sample(*a),
    "T": lambda a: frame_from_time(*a),
    "C": lambda a: "%d %d" % cm_parts(*a),
    "K": lambda a: check_wire(*a),
    "A": lambda a: frame_at(*a),
}


def main():
    out = []
    with open(sys.argv[1]) as f:
        for line in f:
            op, *args = line.split()
            try:
                out.append(str(OPS[op]([int(x) for x in args])))
            except Fail as e:
                out.append("E:" + str(e))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
