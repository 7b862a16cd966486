"""CPython 3.12's sum() over floats, written out: the oracle of sums that the system computes
with 3.12's compensated sum (the interpreter here is 3.11, whose sum() is a plain left fold)."""

import math


def sum312(xs):
    """CPython 3.12's sum() over floats: Neumaier compensation, added at the end only when
    the compensation is finite and non-zero."""
    f = 0.0
    c = 0.0
    for x in xs:
        t = f + x
        if abs(f) >= abs(x):
            c += (f - t) + x
        else:
            c += (x - t) + f
        f = t
    return f + c if c and math.isfinite(c) else f
