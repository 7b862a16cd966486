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


# Python's list.sort written out in C++ (listsort.h): the same permutation for any floats,
# NaN included, at the lengths where runs, binary insertion, galloping and merges all act.
floats_with_nan = st.lists(st.sampled_from([0.0, -0.0, 1.0, 2.0, -3.5, math.inf, -math.inf, math.nan])
                           | st.floats(-10, 10), max_size=300)


@given(floats_with_nan, st.booleans())
def test_list_sort_matches_sorted(values, reverse):
    assert [repr(v) for v in kit.list_sort_floats(values, reverse)] == \
        [repr(v) for v in sorted(values, reverse=reverse)]


@pytest.mark.parametrize("seed", range(12))
def test_list_sort_long_lists_with_runs_and_nan(seed):
    import random
    rng = random.Random(seed)
    n = rng.choice([64, 65, 127, 1000, 4097])
    values = [rng.random() for _ in range(n)]
    # Long ascending and descending stretches make the merges gallop; NaN at random places.
    for _ in range(rng.randint(1, 6)):
        a = rng.randrange(n)
        b = min(n, a + rng.randint(1, n // 2))
        values[a:b] = sorted(values[a:b], reverse=rng.random() < 0.5)
    for _ in range(rng.randint(1, n // 20 + 1)):
        values[rng.randrange(n)] = math.nan
    for reverse in (False, True):
        assert [repr(v) for v in kit.list_sort_floats(values, reverse)] == \
            [repr(v) for v in sorted(values, reverse=reverse)]


@given(st.lists(st.tuples(st.sampled_from([0.0, 1.0, math.nan, math.inf]), st.sampled_from([0.0, 1.0, math.nan])),
                max_size=200), st.booleans())
def test_list_sort_of_pairs_matches_sorted(pairs, reverse):
    # Each NaN a new object, so no two tuples share one (Python's == is true for the very same
    # object, and the C++ pairs hold values).
    pairs = [tuple(float(repr(x)) for x in p) for p in pairs]
    assert repr(kit.list_sort_pairs(pairs, reverse)) == repr(sorted(pairs, reverse=reverse))


@given(st.lists(st.sampled_from([0.0, 1.0, 2.5, -1.0, math.nan, math.inf]), min_size=1, max_size=60))
def test_list_median_is_statistics_median(values):
    import statistics
    assert repr(kit.list_median(values)) == repr(statistics.median(values))
