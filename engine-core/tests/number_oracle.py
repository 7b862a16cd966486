"""Reference readings of JSON number lexemes, one per line of the file named by argv[1].

Prints, per lexeme: the f64 bits (hex) or E when the value is beyond the double range; the
f32 bits (integers within 64 bits rounded once from the integer, anything else through the
double) or E when it rounds to an infinity; the i64 value or E when the lexeme is not an
integer within 64 bits.
"""
import struct
import sys

import numpy as np

I64 = (-(2**63), 2**63 - 1)


def f32_of_int(v):
    """The nearest single to the integer v, ties to even, exactly."""
    if v == 0:
        return 0.0
    sign = -1 if v < 0 else 1
    m = abs(v)
    shift = max(m.bit_length() - 24, 0)
    q, r = divmod(m, 1 << shift)
    half = 1 << shift >> 1
    if shift and (r > half or (r == half and q & 1)):
        q += 1
    return float(np.float32(sign * q * 2.0**shift))


def bits32(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def main():
    out = []
    for lexeme in open(sys.argv[1]).read().split():
        is_int = not any(c in lexeme for c in ".eE")
        d = float(lexeme)
        f64 = "E" if d in (float("inf"), float("-inf")) else "%016x" % struct.unpack("<Q", struct.pack("<d", d))[0]
        if is_int and lexeme != "-0" and -(2**63) <= int(lexeme) < 2**64:
            f32 = "%08x" % bits32(f32_of_int(int(lexeme)))
        else:
            with np.errstate(over="ignore"):
                single = np.float32(d)
            f32 = "E" if f64 == "E" or np.isinf(single) else "%08x" % bits32(single)
        i64 = str(int(lexeme)) if is_int and I64[0] <= int(lexeme) <= I64[1] else "E"
        out.append(f"{f64} {f32} {i64}")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
