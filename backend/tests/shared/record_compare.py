"""Comparing the modules' answers with their Python references: values, records, errors."""
import math
from dataclasses import fields, is_dataclass


def same(a, b):
    """Equal as Python values and of the same type; NaN equals NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


def record_values(record):
    """A record's fields in order, for comparing records of different classes."""
    return [getattr(record, f.name) for f in fields(record)]


def same_record(a, b):
    va, vb = record_values(a), record_values(b)
    return len(va) == len(vb) and all(same(x, y) for x, y in zip(va, vb))


def assert_same_outcome(fn, ref_fn, *args):
    """fn(*args) returns what ref_fn(*args) returns (records field by field), or raises
    the same kind of error with the same text."""
    def run(f):
        try:
            return ("value", f(*args))
        except Exception as e:  # the error's kind and text are part of the behaviour
            return ("raised", type(e), str(e))
    got, want = run(fn), run(ref_fn)
    if got[0] == "raised" or want[0] == "raised":
        assert got == want
    elif is_dataclass(want[1]):
        assert same_record(got[1], want[1]), (got, want)
    else:
        assert same(got[1], want[1]), (got, want)


