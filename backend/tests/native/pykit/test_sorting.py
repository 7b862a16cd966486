"""Sorting in C++ and through list.sort gives Python's sorted() order."""
import math

import pytest
from hypothesis import given, strategies as st

import _pykit_probe as kit

few_floats = st.sampled_from([0.0, -0.0, 1.0, 0.5, -2.0, math.inf, 1e-300])
text = st.text(st.characters(blacklist_categories=["Cs"]), max_size=4)
rows = st.lists(st.tuples(few_floats, st.sampled_from(["", "a", "B", "é", "😀", "a\x00", "ab"]) | text,
                          st.booleans()), max_size=30)


@given(st.lists(few_floats | st.just(math.nan) | st.floats(), max_size=40), st.booleans())
def test_float_order_matches_sorted(keys, reverse):
    assert kit.sorted_order(keys, reverse) == sorted(range(len(keys)), key=keys.__getitem__,
                                                     reverse=reverse)


def test_creation_times_with_nan():
    keys = [0.0, math.nan, 0.5, 1.2]
    assert kit.sorted_order(keys, False) == sorted(range(4), key=keys.__getitem__)


@given(rows, st.booleans(), st.booleans())
def test_tuple_and_text_keys_match_sorted(items, by_text, reverse):
    key = (lambda r: r[1]) if by_text else None
    # Ties keep input order, which shows in the sign of zero and the bools.
    got = kit.sort_rows(items, by_text, reverse)
    expected = sorted(items, key=key, reverse=reverse)
    assert [repr(r) for r in got] == [repr(r) for r in expected]


def test_list_sort_in_place_with_key():
    items = [3, None, 1]
    with pytest.raises(TypeError, match="'<' not supported"):
        kit.sort_list(items, None, False)
    items = ["b", "A", "a"]
    kit.sort_list(items, str.lower, True)
    assert items == ["b", "A", "a"]
