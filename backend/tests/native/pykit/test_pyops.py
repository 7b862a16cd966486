"""The kit's Python operations against the interpreter doing the same."""
import pytest

import _pykit_probe as kit


def _gen_raising_after_three():
    yield 1
    yield 2
    yield 3
    raise RuntimeError("fourth item")


def _gen_raising_at_second():
    yield 1
    raise RuntimeError("second item")


class _IterRaisesTypeError:
    def __iter__(self):
        raise TypeError("custom iteration failure")


class _NotIterable:
    __iter__ = None


class _OldSequence:
    def __getitem__(self, i):
        if i < 2:
            return i * 10
        raise IndexError(i)


# Each case makes a fresh object, so that iterators are not shared between the two runs.
CASES = {
    "tuple": lambda: (1, 2), "list": lambda: [1, 2], "str": lambda: "ab", "bytes": lambda: b"xy",
    "dict": lambda: {"k": 1, "j": 2}, "range": lambda: range(2), "iterator": lambda: iter((1, 2)),
    "int": lambda: 5, "None": lambda: None, "float": lambda: 2.5,
    "one": lambda: (1,), "empty": lambda: (), "three list": lambda: [1, 2, 3], "four str": lambda: "abcd",
    "generator raising after three items": _gen_raising_after_three,
    "generator raising at the second item": _gen_raising_at_second,
    "__iter__ raising TypeError": _IterRaisesTypeError, "__iter__ = None": _NotIterable,
    "__getitem__ sequence": _OldSequence,
}


def _python_unpack(x, n):
    if n == 2:
        a, b = x
        return (a, b)
    a, b, c = x
    return (a, b, c)


def _outcome(fn, x):
    try:
        return ("ok", fn(x))
    except Exception as e:
        return (type(e), str(e))


@pytest.mark.parametrize("n", [2, 3])
@pytest.mark.parametrize("make", CASES.values(), ids=CASES.keys())
def test_unpack_matches_assignment(make, n):
    unpack = kit.unpack2 if n == 2 else kit.unpack3
    assert _outcome(unpack, make()) == _outcome(lambda x: _python_unpack(x, n), make())


def test_unpack_reads_no_further_than_one_extra_item():
    seen = []

    def counting():
        for i in range(10):
            seen.append(i)
            yield i
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        kit.unpack2(counting())
    assert seen == [0, 1, 2]


def test_groups_follow_first_occurrence_with_dict_key_rules():
    # 1, 1.0 and True are one dict key; the first object seen names the group.
    assert kit.grouped_positions(["b", 1, "a", 1.0, "b", True]) == [("b", [0, 4]), (1, [1, 3, 5]), ("a", [2])]
    assert kit.grouped_positions(["\udc80", "x", "\udc80"]) == [("\udc80", [0, 2]), ("x", [1])]
    with pytest.raises(TypeError, match="unhashable"):
        kit.grouped_positions([[1]])
