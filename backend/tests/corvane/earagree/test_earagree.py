"""earagree: the halves check and the device consensus."""
import dataclasses
import math

import numpy as np
import pytest
from hypothesis import given, strategies as st

import offset_reference as ref

from vontra_ko.modules.corvane import config, earagree
from vontra_ko.modules.corvane.lagseek import OffsetResult


def noise(seconds, sr, seed):
    return np.random.default_rng(seed).standard_normal(int(seconds * sr)).astype(np.float32)


def test_module_constants():
    assert earagree.STRONG_AUDIO_SCORE == 15.0 and type(earagree.STRONG_AUDIO_SCORE) is float
    assert earagree.HALF_OFFSET_TOLERANCE_SEC == 2.0
    assert earagree.MIN_HALF_DURATION_SEC == 2.0
    assert earagree.AUDIO_INCONSISTENT_REASON == "audio does not match consistently"


# ---- halves check ---------------------------------------------------------------------

class Scripted:
    """find_offset_waveform that records (searched, half length, sr) and answers from a script."""

    def __init__(self, *results):
        self.results = list(results)
        self.calls = []

    def __call__(self, master, clip, sr):
        self.calls.append((master, len(clip), sr))
        result = self.results.pop(0)
        if isinstance(result, BaseException):
            raise result
        return result


def at(offset, length=1):
    return OffsetResult(offset, 1.0, 0, length)


SR = 8000
LONG = np.zeros(60 * SR, np.float32)


@pytest.mark.parametrize("n, script, expected, halves", [
    # A probe of exactly 4 s is measured; one sample less is not.
    (4 * SR, [at(0.0), at(2.0)], True, (2 * SR, 2 * SR)),
    (4 * SR - 1, [], False, None),
    (0, [], False, None),
    # Odd lengths: the second half is one sample longer.
    (4 * SR + 1, [at(0.0), at(2.0)], True, (2 * SR, 2 * SR + 1)),
    # Implied starts exactly 2.0 s apart agree; the next float above does not.
    (4 * SR, [at(0.0), at(4.0)], True, (2 * SR, 2 * SR)),
    (4 * SR, [at(0.0), at(math.nextafter(4.0, math.inf))], False, (2 * SR, 2 * SR)),
    (4 * SR, [at(0.0), at(0.0)], True, (2 * SR, 2 * SR)),
    # Nothing correlated in either half, or a position that is not finite.
    (4 * SR, [at(0.0, 0), at(2.0)], False, (2 * SR, 2 * SR)),
    (4 * SR, [at(0.0), at(2.0, -1)], False, (2 * SR, 2 * SR)),
    (4 * SR, [at(math.nan), at(2.0)], False, (2 * SR, 2 * SR)),
    (4 * SR, [at(math.inf), at(2.0)], False, (2 * SR, 2 * SR)),
    (4 * SR, [at(0.0), at(-math.inf)], False, (2 * SR, 2 * SR)),
])
def test_halves_table(monkeypatch, n, script, expected, halves):
    find = Scripted(*script)
    monkeypatch.setattr(earagree, "find_offset_waveform", find)
    clip = np.ones(n, np.float32)
    assert earagree.weak_match_consistent(LONG, clip, SR, 3.0) is expected
    if halves is None:
        assert find.calls == []
    else:
        assert [(m is LONG, length, sr) for m, length, sr in find.calls] == \
            [(True, halves[0], SR), (True, halves[1], SR)]


def test_strong_score_is_accepted_without_looking(monkeypatch):
    find = Scripted()
    monkeypatch.setattr(earagree, "find_offset_waveform", find)
    assert earagree.weak_match_consistent(None, None, SR, 15.0) is True
    assert earagree.weak_match_consistent(reference=None, clip=None, sr=0, score=1e9) is True
    assert find.calls == []


def test_roles_and_nan_score(monkeypatch):
    a = np.ones(5 * SR, np.float32)
    b = np.ones(5 * SR, np.float32)
    longer = np.ones(6 * SR, np.float32)
    for reference, clip, searched in [(a, b, a), (a, longer, longer), (longer, a, longer)]:
        find = Scripted(at(1.0), at(3.5))
        monkeypatch.setattr(earagree, "find_offset_waveform", find)
        assert earagree.weak_match_consistent(reference, clip, SR, math.nan) is True
        assert all(call[0] is searched for call in find.calls)
        assert [call[1] for call in find.calls] == [int(2.5 * SR), int(2.5 * SR)]


def test_halves_are_views_and_errors_pass(monkeypatch):
    clip = np.arange(4 * SR, dtype=np.float32)
    seen = []

    def find(master, half, sr):
        seen.append(half)
        return at(0.0) if len(seen) == 1 else at(2.0)

    monkeypatch.setattr(earagree, "find_offset_waveform", find)
    earagree.weak_match_consistent(LONG, clip, SR, 0.0)
    assert all(np.shares_memory(half, clip) for half in seen)
    assert seen[1][0] == 2 * SR

    monkeypatch.setattr(earagree, "find_offset_waveform", Scripted(ZeroDivisionError("x")))
    with pytest.raises(ZeroDivisionError):
        earagree.weak_match_consistent(LONG, clip, SR, 0.0)


@pytest.mark.parametrize("gap_sec, expected", [(0.0, True), (1.5, True), (10.0, False)])
def test_halves_on_real_correlation(gap_sec, expected):
    """A clip made of two 6 s segments of the master, the second taken gap_sec later than
    a continuous cut would take it."""
    sr = 4000
    master = noise(60, sr, seed=1)
    first = master[10 * sr:16 * sr]
    start2 = int((16 + gap_sec) * sr)
    clip = np.concatenate([first, master[start2:start2 + 6 * sr]])
    got = earagree.weak_match_consistent(master, clip, sr, 0.0)
    assert got is expected
    assert got == ref.weak_match_consistent(master, clip, sr, 0.0)


def test_halves_with_a_sample_that_is_not_a_number():
    # Nothing can be measured in a signal holding NaN, so the halves cannot agree, even for
    # a probe of exactly 4 s whose fabricated half positions would lie 2.0 s apart.
    sr = 4000
    master = noise(60, sr, seed=1)
    clip = master[8 * sr:12 * sr].copy()
    master[sr] = np.nan
    assert earagree.weak_match_consistent(master, clip, sr, 0.0) is False


# ---- device consensus -----------------------------------------------------------------

@pytest.mark.parametrize("device_id, key", [
    ("rec1", "rec1"), ("rec1__in2", "rec1"), ("rec1__in2__x", "rec1"), ("rec1__in3", "rec1"),
    ("__x", ""), ("a___b", "a"), ("", ""), ("a_b", "a_b"), ("\udcff__x", "\udcff"),
])
def test_recorder_of(device_id, key):
    got = earagree.recorder_of(device_id)
    assert got == key and type(got) is str


def test_recorder_of_refuses_non_text():
    for bad in (None, 3, b"rec__1"):
        with pytest.raises(TypeError):
            earagree.recorder_of(bad)


DC = earagree.DeviceConsensus


def same_consensus(got, want):
    """Field by field, floats bit for bit."""
    if got is None or want is None:
        return got is None and want is None
    return [repr(v) for v in dataclasses.astuple(got)[:2] + dataclasses.astuple(got)[3:]] == \
        [repr(v) for v in dataclasses.astuple(want)[:2] + dataclasses.astuple(want)[3:]] and \
        got.recorders == want.recorders


@pytest.mark.parametrize("votes, tol, expected", [
    ([], 0.5, None),
    # One vote is a consensus of one recorder.
    ([(1.0, "a__1", 2.0)], 0.5, DC(1.0, 1.0, frozenset({"a"}), 2.0, 0.5)),
    # Three recorders of weight 10 beat two of weight 50.
    ([(0.0, "a", 10 / 3), (0.1, "b", 10 / 3), (0.2, "c", 10 / 3), (5.0, "d", 25.0), (5.1, "e", 25.0)],
     0.5, DC(0.0, 0.1, frozenset("abc"), 10.0, 0.5)),
    # Two recorders each: the greater weight wins; on equal weights the first anchor.
    ([(0.0, "a", 1.0), (0.1, "b", 1.0), (5.0, "c", 1.0), (5.1, "d", 2.0)],
     0.5, DC(5.0, 5.05, frozenset("cd"), 3.0, 0.5)),
    ([(5.0, "c", 1.0), (5.1, "d", 1.0), (0.0, "a", 1.0), (0.1, "b", 1.0)],
     0.5, DC(0.0, 0.05, frozenset("ab"), 2.0, 0.5)),
    # Votes of one recorder count once but add their weight.
    ([(0.0, "a__1", 1.0), (0.0, "a__2", 1.0), (0.3, "b", 1.0)],
     0.5, DC(0.0, 0.0, frozenset("ab"), 3.0, 0.5)),
    # A vote exactly tol away is a member; with tol 0 only identical positions join.
    ([(0.0, "a", 1.0), (0.5, "b", 1.0)], 0.5, DC(0.0, 0.25, frozenset("ab"), 2.0, 0.5)),
    ([(0.0, "a", 1.0), (1e-9, "b", 1.0), (0.0, "c", 0.5)], 0.0, DC(0.0, 0.0, frozenset("ac"), 1.5, 0.0)),
    # Even member count: the median lies between the two middle positions.
    ([(0.0, "a", 1.0), (0.2, "b", 1.0), (0.3, "c", 1.0), (0.4, "d", 1.0)],
     0.5, DC(0.0, 0.25, frozenset("abcd"), 4.0, 0.5)),
    # Ties in position order by key by code point, then by weight.
    ([(0.0, "b", 1.0), (0.0, "a", 1.0)], 0.0, DC(0.0, 0.0, frozenset("ab"), 2.0, 0.0)),
])
def test_device_consensus_table(votes, tol, expected):
    got = earagree.device_consensus(votes, tol)
    assert got == expected
    assert same_consensus(got, ref.device_consensus(votes, tol))


def test_weights_are_summed_with_compensation():
    # Ten votes of 0.1 make exactly 1.0 (a plain fold gives 0.9999999999999999), which
    # ties the single vote of weight 1.0; the tie keeps the first anchor.
    votes = [(0.0, "r1", 0.1)] * 10 + [(100.0, "r2", 1.0)]
    got = earagree.device_consensus(votes, 0.5)
    assert got.anchor_sec == 0.0 and got.weight == 1.0


def test_votes_are_read_once_and_checked():
    gen = ((float(i), f"r{i}", 1.0) for i in range(3))
    assert earagree.device_consensus(gen, 1.0).recorders == frozenset({"r0", "r1", "r2"})
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 3, got 2\)$"):
        earagree.device_consensus([(0.0, "a")], 0.5)
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 3\)$"):
        earagree.device_consensus([(0.0, "a", 1.0, 4)], 0.5)
    with pytest.raises(TypeError):
        earagree.device_consensus([(0.0, 7, 1.0)], 0.5)


def test_votes_that_are_not_finite_are_left_out():
    votes = [(math.nan, "a", 1.0), (0.0, "b", 1.0), (0.1, "c", math.inf), (0.2, "d", 1.0)]
    assert earagree.device_consensus(votes, 0.5) == DC(0.0, 0.1, frozenset("bd"), 2.0, 0.5)
    # A negative tolerance forms no cluster at all.
    assert earagree.device_consensus([(0.0, "a", 1.0)], -1.0) is None
    assert earagree.device_consensus([(math.nan, "a", 1.0)], 0.5) is None


def test_record():
    rec = DC(1.0, 1.2, frozenset({"a"}), 3.0, 0.5)
    assert [f.name for f in dataclasses.fields(DC)] == \
        ["anchor_sec", "position_sec", "recorders", "weight", "tol_sec"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        rec.weight = 1.0
    # Measured from the anchor, inclusive.
    assert rec.includes(1.5) and rec.includes(0.5) and rec.includes(position_sec=1.0)
    assert not rec.includes(1.5000001) and not rec.includes(math.nan)
    assert hash(rec) == hash(DC(1.0, 1.2, frozenset({"a"}), 3.0, 0.5))


def test_confirmed_by_devices():
    votes = [(0.0, "own__1", 100.0), (0.0, "a__1", 5.0), (0.1, "b", 5.0), (9.0, "c", 50.0)]
    got = earagree.confirmed_by_devices(votes, "own__2")
    assert got == DC(0.0, 0.05, frozenset("ab"), 10.0, config.WEAK_MATCH_CONSENSUS_TOL_SEC)
    # One other recorder is not enough for the default of two, whatever its weight.
    assert earagree.confirmed_by_devices([(0.0, "own", 1.0), (0.0, "c", 1e9)], "own") is None
    assert earagree.confirmed_by_devices([(0.0, "own__x", 1.0)], "own") is None
    assert earagree.confirmed_by_devices([], "own") is None
    assert earagree.confirmed_by_devices(votes, "own", min_devices=3) is None
    assert earagree.confirmed_by_devices(votes, "own", min_devices=1, tol=10.0).recorders == \
        frozenset("abc")
    with pytest.raises(TypeError):
        earagree.confirmed_by_devices(votes, "own", 2)


def test_defaults_are_bound_at_load(monkeypatch):
    votes = [(0.0, "a", 1.0), (0.05, "b", 1.0)]
    before = earagree.device_consensus(votes)
    assert before.recorders == frozenset("ab")
    monkeypatch.setattr(config, "WEAK_MATCH_CONSENSUS_TOL_SEC", 0.0)
    monkeypatch.setattr(config, "WEAK_MATCH_CONSENSUS_MIN_DEVICES", 5)
    assert earagree.device_consensus(votes) == before
    assert earagree.confirmed_by_devices(votes, "x") == before


grid = st.sampled_from([i * 0.25 for i in range(-4, 9)])
vote = st.tuples(grid, st.sampled_from(["a", "a__2", "b", "c__1", "c__2", "d", "é"]),
                 st.sampled_from([0.1, 1.0, 2.5]))


@given(st.lists(vote, max_size=12), st.sampled_from([0.0, 0.25, 0.5, 1.0]), st.sampled_from(["a", "c__9", "z"]),
       st.integers(1, 3))
def test_consensus_matches_reference(votes, tol, own, min_devices):
    assert same_consensus(earagree.device_consensus(votes, tol), ref.device_consensus(votes, tol))
    assert same_consensus(
        earagree.confirmed_by_devices(iter(votes), own, min_devices=min_devices, tol=tol),
        ref.confirmed_by_devices(votes, own, min_devices=min_devices, tol=tol))
