"""The json.dumps writer byte for byte against json.dumps, and digests against hashlib."""
import hashlib
import json
import math
from fractions import Fraction
from pathlib import PurePosixPath

import numpy as np
import pytest
from hypothesis import given, strategies as st

import _pykit_probe as kit

# (sort_keys, item separator, key separator, ensure_ascii, allow_nan): the variants in use.
VARIANTS = [
    (True, ",", ":", True, False),
    (True, ",", ":", False, True),
    (False, ",", ":", False, False),
    (False, ", ", ": ", True, True),
    (False, ", ", ": ", False, True),
]
variants = pytest.mark.parametrize("variant", VARIANTS, ids=["-".join(map(str, v)) for v in VARIANTS])

any_text = st.text(st.characters(blacklist_categories=()), max_size=6)  # lone surrogates too
scalars = st.one_of(
    st.none(), st.booleans(), st.integers(-2**200, 2**200), st.integers(-10, 10),
    st.floats(), st.sampled_from([-0.0, 1e16, 5e-324, math.nan, math.inf]), any_text)
keys = st.one_of(any_text, st.sampled_from(["a", "B", "é", "😀", "\ud800", ""]))
values = st.recursive(scalars, lambda inner: st.one_of(
    st.lists(inner, max_size=4), st.lists(inner, max_size=3).map(tuple),
    st.dictionaries(keys, inner, max_size=4)), max_leaves=12)


def dumps_default(o):
    if isinstance(o, Fraction):
        return [o.numerator, o.denominator]
    if isinstance(o, PurePosixPath):
        return str(o)
    raise TypeError(f"Object of type {o.__class__.__name__} is not JSON serializable")


def python_dumps(obj, variant, default=None):
    sort_keys, item_sep, key_sep, ensure_ascii, allow_nan = variant
    return json.dumps(obj, sort_keys=sort_keys, separators=(item_sep, key_sep),
                      ensure_ascii=ensure_ascii, allow_nan=allow_nan, default=default)


def outcome(fn):
    try:
        return fn()
    except (ValueError, TypeError) as e:  # UnicodeEncodeError is a ValueError
        return type(e), str(e)


@variants
@given(obj=values)
def test_dumps_matches_json_dumps(variant, obj):
    expected = outcome(lambda: python_dumps(obj, variant))
    assert outcome(lambda: kit.json_dumps(obj, *variant, None)) == expected
    expected_bytes = outcome(lambda: python_dumps(obj, variant).encode("utf-8"))
    assert outcome(lambda: kit.json_dumps_utf8(obj, *variant, None)) == expected_bytes


@variants
@given(obj=st.dictionaries(st.one_of(keys, st.integers(-5, 5), st.floats(), st.booleans(), st.none()),
                           scalars, max_size=5))
def test_non_text_keys(variant, obj):
    assert outcome(lambda: kit.json_dumps(obj, *variant, None)) == outcome(lambda: python_dumps(obj, variant))


@pytest.mark.parametrize("obj", [
    {"start": Fraction(1001, 30000), "path": PurePosixPath("/m/é.wav"), "n": [Fraction(-1, 3)]},
    {"name": "\u00e91", "range": {"lo": 0.1, "hi": 2.0, "bad": None}, "ok": True},
    [Fraction(1, 2), (1, 2.5), {}, [], ""],
])
@variants
def test_default_hook_and_examples(variant, obj):
    assert kit.json_dumps(obj, *variant, dumps_default) == python_dumps(obj, variant, dumps_default)


@pytest.mark.parametrize("obj, exc", [
    ({1, 2}, TypeError), ({"a": object()}, TypeError), ({(1, 2): 3}, TypeError),
    ({"b": 1, 2: 3}, TypeError), ([math.nan], ValueError),
])
def test_errors_match_json_dumps(obj, exc):
    variant = VARIANTS[0]
    expected = outcome(lambda: python_dumps(obj, variant))
    assert expected[0] is exc
    assert outcome(lambda: kit.json_dumps(obj, *variant, None)) == expected


def test_cycles_and_depth():
    cyclic = []
    cyclic.append(cyclic)
    with pytest.raises(ValueError, match="^Circular reference detected$"):
        kit.json_dumps(cyclic, *VARIANTS[0], None)
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        kit.json_dumps(deep, *VARIANTS[0], None)


def test_big_ints_are_written_in_full():
    n = 10**5000 + 1
    assert kit.json_dumps([n], *VARIANTS[0], None) == "[" + "1" + "0" * 4999 + "1]"


@given(st.binary(max_size=3000), st.integers(1, 700))
def test_digests_match_hashlib(data, block):
    assert kit.sha256_hex(data) == hashlib.sha256(data).hexdigest()
    assert kit.sha1_hex(bytearray(data)) == hashlib.sha1(data).hexdigest()
    assert kit.sha256_blocks(data, block) == hashlib.sha256(data).hexdigest()


def test_digest_of_float64_array():
    a = np.array([0.1, -0.0, math.inf, 1e300], dtype="<f8")
    assert kit.sha256_hex(a) == hashlib.sha256(a.tobytes()).hexdigest()
