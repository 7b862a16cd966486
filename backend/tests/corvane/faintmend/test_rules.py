"""The acceptance rules of recovery and refinement, the choice of neighbours and the
consensus of their hypotheses."""

import math

import pytest
from hypothesis import given, settings, strategies as st

import recovery_reference as ref_impl
from vontra_ko.modules.corvane import faintmend as fm
from vontra_ko.modules.corvane.faintmend import ClipMeta

KW = dict(score_floor=5.0, tol=2.0, min_agree=2)


@pytest.mark.parametrize("measured_off, measured_score, proposed, agree, expected", [
    (0.0, 4.9, 100.0, 0, True),     # a weak measurement cannot defend itself
    (0.0, 5.0, 2.0, 0, True),       # at the floor: the proposal agrees within tol
    (0.0, 5.0, 2.1, 1, False),
    (0.0, 5.0, 2.1, 2, True),       # enough neighbours agree
])
def test_accept_recovery(measured_off, measured_score, proposed, agree, expected):
    assert fm.accept_recovery(measured_off, measured_score, proposed, agree, **KW) is expected


@pytest.mark.parametrize("via, score, placed, expected", [
    ("pairwise-single", 0.0, 0.0, False),
    ("chain", 99.0, 1000.0, True),
    ("pairwise", 5.0, 3.0, True),       # a move of exactly override_tol
    ("pairwise", 5.0, 3.5, False),
    ("pairwise-2", 5.0, 3.5, False),
    ("pairwise", 4.9, 1000.0, True),    # the measurement was weak anyway
])
def test_recovery_is_confident(via, score, placed, expected):
    assert fm.recovery_is_confident(via, score, 0.0, placed, score_floor=5.0, override_tol=3.0) is expected


@pytest.mark.parametrize("kw, new_off, new_score, expected", [
    ({}, 0.5, 1.0, True),                                                     # agrees
    ({}, 9.0, 6.0, True),                                                     # stronger
    ({}, 9.0, 5.0, False),                                                    # equal score, no prior
    ({"order_prior": 9.0}, 9.0, 1.0, False),                                  # no violation_tol
    ({"order_prior": 9.0, "violation_tol": 2.0}, 9.0, 1.0, True),             # |0 - 9| > 2, new in sequence
    ({"order_prior": 9.0, "violation_tol": 2.0, "gross_violation_tol": 9.0}, 9.0, 1.0, False),
    ({"order_prior": 9.0, "violation_tol": 2.0, "gross_violation_tol": 8.9}, 7.0, 1.0, True),
    ({"order_prior": 9.0, "violation_tol": 2.0, "min_relocate_score": 1.0}, 9.0, 1.0, True),
    ({"order_prior": 9.0, "violation_tol": 2.0, "min_relocate_score": 1.5}, 9.0, 1.0, False),
    ({"order_prior": 0.0, "violation_tol": 2.0}, 9.0, 1.0, False),            # the first one was in order
])
def test_accept_refine(kw, new_off, new_score, expected):
    assert fm.accept_refine(0.0, 5.0, new_off, new_score, score_floor=5.0, agree_tol=0.5, **kw) is expected
    assert fm.accept_refine(0.0, 4.9, new_off, new_score, score_floor=5.0, agree_tol=0.5, **kw) is True


def test_keyword_only_thresholds_are_refused_by_position_or_wrong_name():
    calls = [
        lambda: fm.accept_recovery(0.0, 5.0, 1.0, 2, 5.0, 2.0, 2),
        lambda: fm.accept_recovery(0.0, 5.0, 1.0, 2, score_floor=5.0, tol=2.0),
        lambda: fm.accept_recovery(0.0, 5.0, 1.0, 2, score_floor=5.0, tol=2.0, min_agree=2, extra=1),
        lambda: fm.recovery_is_confident("chain", 5.0, 0.0, 1.0, 5.0, 3.0),
        lambda: fm.accept_refine(0.0, 5.0, 1.0, 2.0, 5.0, 0.5),
        lambda: fm.accept_refine(0.0, 5.0, 1.0, 2.0, score_floor=5.0),
        lambda: fm.select_candidates(0.0, 1.0, []),
        lambda: fm.consensus([(1.0, 1.0)], 1.0),
        lambda: fm.recovery_is_confident(7, 5.0, 0.0, 1.0, score_floor=5.0, override_tol=3.0),
    ]
    for call in calls:
        with pytest.raises(TypeError):
            call()


def test_overlap():
    assert fm._overlap(0, 10, 10, 20) == 0.0 and type(fm._overlap(0, 10, 10, 20)) is float
    assert fm._overlap(0, 10, 5, 20) == 5 and type(fm._overlap(0, 10, 5, 20)) is float
    assert fm._overlap(5, 20, 0, 10) == 5.0 and fm._overlap(0, 1, 2, 3) == 0.0
    assert fm._overlap(0.0, math.nan, 1.0, 2.0) == 0.0


def clip(cid, start, dur):
    return ClipMeta(cid, "cam", None, dur, None, start, 9.0, "auto_accepted")


def test_select_candidates():
    # The weak clip's span at its prior, widened: 70 .. 110.
    touching = clip("touch", 110.0, 10.0)           # starts where the window ends
    small = clip("small", 100.0, 5.0)               # overlap 5
    big = clip("big", 0.0, 100.0)                   # overlap 30
    equal = clip("equal", 105.0, 20.0)              # overlap 5, listed after small
    confident = [touching, small, big, equal]
    got = fm.select_candidates(80.0, 20.0, confident, window=10.0, max_n=10)
    assert [c.clip_id for c in got] == ["big", "small", "equal"] and got[0] is big
    assert [c.clip_id for c in fm.select_candidates(80.0, 20.0, confident, 10.0, 2)] == ["big", "small"]
    assert fm.select_candidates(80.0, 20.0, confident, 10.0, 0) == []
    assert fm.select_candidates(500.0, 20.0, confident, window=10.0, max_n=3) == []


@pytest.mark.parametrize("hypotheses, tol, expected", [
    ([], 1.0, (None, 0)),
    ([(3, 1.0)], 1.0, (3, 1)),                          # the offset as given, an int
    ([(0.0, 1.0), (5.0, 2.0)], 1.0, (5.0, 1)),           # apart: the better scored one
    ([(0.0, 2.0), (5.0, 2.0)], 1.0, (0.0, 1)),           # equal scores: the first
    ([(0.0, 1.0), (0.8, 1.0)], 1.0, (0.4, 2)),
    ([(2, 0.0), (0, 0.0), (1, 0.0)], 1, (1.0, 3)),
    ([(10.5, 0.0), (0.0, 0.0), (10.0, 0.0), (0.5, 0.0)], 1.0, (0.25, 2)),   # the lower cluster wins the tie
    ([(0.0, 1.0), (1.0, 1.0)], math.nan, (0.0, 1)),
])
def test_consensus(hypotheses, tol, expected):
    got = fm.consensus(hypotheses, tol, 99)
    assert got == expected and type(got[0]) is type(expected[0])


def test_a_lone_hypothesis_comes_back_as_the_same_object():
    offset = 10**30
    assert fm.consensus([[offset, 1.0]], 1.0, min_agree=2)[0] is offset


@settings(max_examples=200)
@given(hyps=st.lists(st.tuples(st.sampled_from([0, 0.5, 1, 1.0, 2.5, 3, -1.25, 10**20, math.inf]),
                               st.sampled_from([0, 1.5, 2, 7.0])), max_size=9),
       tol=st.sampled_from([0, 0.5, 1, 2.0, 10**20, 2**60 + 1, 0.1]))
def test_consensus_matches_its_statement(hyps, tol):
    assert fm.consensus(hyps, tol, 2) == ref_impl.consensus(hyps, tol, 2)
