import logging
import math
import sys

import numpy as np
import pytest
from hypothesis import given, strategies as st

import beatgrid_reference as ref
from concurrency import assert_threads_agree
from drop_envelopes import grid, house_envelope
from fpbound import U
from vontra_ko.modules.corvane.beatgrid_engine import downbeat, drops
from vontra_ko.modules.corvane.beatgrid_engine.result import Drop

DROPS = "vontra_ko.modules.corvane.beatgrid_engine.drops"
BANDS = {"low": np.ones(10), "rate_hz": 10.0}
# A sigmoid, 1/(1 + e) or e/(1 + e): numpy's vector exp is within 4 ulps and the C library's
# within 1, which moves the quotient by at most twice their 5u; two roundings on each side.
SIGMOID = 14 * U


# ---- activations at beats --------------------------------------------------------------

def test_sigmoid_keeps_shape_and_type_and_never_overflows():
    x = np.array([[0.0, 1000.0], [-1000.0, math.nan]])
    out = downbeat._sigmoid(x)
    assert out.shape == x.shape and out.dtype == np.float64 and out is not x
    assert out[0, 0] == 0.5 and out[0, 1] == 1.0 and out[1, 0] == 0.0 and math.isnan(out[1, 1])
    small = downbeat._sigmoid(np.array([-2.0, 3.0], np.float32))
    assert small.dtype == np.float32
    assert np.array_equal(small, ref.sigmoid(np.array([-2.0, 3.0], np.float32)))


def frames(n, hot=None, value=5.0):
    logits = np.full(n, -5.0)
    for k in hot or ():
        logits[k] = value
    return logits


@pytest.mark.parametrize("beats, logits, kwargs, expected", [
    ([0.25], frames(20, [12]), {"radius": 0}, [ref.sigmoid(np.array([5.0]))[0]]),     # 12.5 -> 12
    ([0.75], frames(50, [38]), {"radius": 0}, [ref.sigmoid(np.array([5.0]))[0]]),     # 37.5 -> 38
    ([0.25], frames(20, [13]), {"radius": 0}, [ref.sigmoid(np.array([-5.0]))[0]]),
    ([0.25], frames(20, [13]), {}, [ref.sigmoid(np.array([5.0]))[0]]),              # window +-1
    ([0.25], frames(20, [13]), {"radius": -3}, [ref.sigmoid(np.array([-5.0]))[0]]),
    ([-1.0, 100.0], frames(20, [1, 18]), {}, [ref.sigmoid(np.array([5.0]))[0]] * 2),  # clamped ends
    ([-1.0, 100.0], frames(20, [2, 17]), {}, [ref.sigmoid(np.array([-5.0]))[0]] * 2),
    ([0.1, 0.105], frames(20, [5]), {"radius": 0}, [ref.sigmoid(np.array([5.0]))[0]] * 2),
    ([math.nan, math.inf, -math.inf], frames(20, [0, 19]), {"radius": 0},
     [ref.sigmoid(np.array([5.0]))[0]] * 3),
    ([0.0, 0.02], np.array([1000.0, -1000.0]), {"radius": 0}, [1.0, 0.0]),
])
def test_probs_at_beats_reads_the_beats_frames(beats, logits, kwargs, expected):
    out = downbeat.probs_at_beats(beats, logits, **kwargs)
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, expected, rtol=SIGMOID, atol=0)


def test_probs_at_beats_without_beats_or_logits():
    assert downbeat.probs_at_beats([], object()).shape == (0,)
    assert downbeat.probs_at_beats([1.0, 2.0], []).tolist() == [0.0, 0.0]
    with pytest.raises(TypeError):
        downbeat.probs_at_beats([1.0], frames(5), 50.0, 1.0)
    with pytest.raises(TypeError):
        downbeat.probs_at_beats([1.0], 3.0)


@given(st.lists(st.floats(-2, 30), max_size=40), st.lists(st.floats(-50, 50), min_size=1, max_size=300),
       st.sampled_from([50.0, 43.066, 100]), st.integers(-1, 4))
def test_probs_at_beats_equals_the_numpy_statement(beats, logits, fps, radius):
    got = downbeat.probs_at_beats(beats, logits, fps, radius)
    np.testing.assert_allclose(got, ref.probs_at_beats(beats, logits, fps, radius), rtol=SIGMOID, atol=0)


# ---- bar-position Viterbi --------------------------------------------------------------

def peaks(n, at, high=0.95, low=0.05):
    p = np.full(n, low)
    p[list(at)] = high
    return p


@pytest.mark.parametrize("down, expected", [
    ([0.9, 0.1, 0.1, 0.1, 0.9, 0.1, 0.1, 0.1], [0.0, 2.0]),
    ([0.1, 0.9, 0.1, 0.1, 0.1, 0.9, 0.1, 0.1], [0.5, 2.5]),
    (peaks(20, [0, 4, 7, 11, 15, 19]), [0.0, 2.0, 3.5, 5.5, 7.5, 9.5]),   # one skip
    (peaks(20, [0, 4, 8, 12, 16, 10]), [0.0, 2.0, 4.0, 6.0, 8.0]),        # lone peak outvoted
    ([0.5] * 8, [1.5, 3.5]),                                              # ties: last beat on 0
    ([0.6], [0.0]), ([0.4], []), ([0.3] * 3, []),
])
def test_viterbi_examples(down, expected):
    beats = grid(len(down))
    out = downbeat.viterbi_downbeats(beats, down, np.ones(len(down)))
    assert out.dtype == np.float64 and out.tolist() == expected


def test_viterbi_floors_and_errors():
    beats = grid(8)
    down = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0]
    assert downbeat.viterbi_downbeats(beats, down, np.zeros(8)).tolist() == \
        downbeat.viterbi_downbeats(beats, np.clip(down, 0.05, 0.95), np.full(8, 0.05)).tolist()
    assert downbeat.viterbi_downbeats([], object(), object()).shape == (0,)
    assert downbeat.viterbi_downbeats([], None, None, None).shape == (0,)
    with pytest.raises(ValueError, match="^down_prob_at_beats e beat_prob_at_beats devono avere la lunghezza di beats$"):
        downbeat.viterbi_downbeats(beats, down[:-1], np.ones(8))
    with pytest.raises(ValueError, match="devono avere"):
        downbeat.viterbi_downbeats(beats, down, np.ones((8, 1)))
    with pytest.raises(ValueError, match="could not convert"):
        downbeat.viterbi_downbeats(beats, ["x"] * 7, np.ones(8))
    for epsilon in (-0.01, 0.5, math.nan):
        with pytest.raises(ValueError, match="epsilon"):
            downbeat.viterbi_downbeats(beats, down, np.ones(8), epsilon)
    assert downbeat.viterbi_downbeats(beats, down, np.ones(8), 0.0).tolist() == [0.0, 2.0]


def test_viterbi_default_is_bound_at_load(monkeypatch):
    down = peaks(20, [0, 4, 7, 11, 15, 19])
    before = downbeat.viterbi_downbeats(grid(20), down, np.ones(20))
    monkeypatch.setattr(downbeat, "EPSILON", 0.45)
    assert downbeat.viterbi_downbeats(grid(20), down, np.ones(20)).tolist() == before.tolist()


probs = st.floats(-0.2, 1.2, allow_nan=False)


@given(st.integers(1, 60).flatmap(lambda n: st.tuples(st.lists(probs, min_size=n, max_size=n),
                                                        st.lists(probs, min_size=n, max_size=n))),
       st.sampled_from([0.0, 0.02, 0.1, 0.3]))
def test_viterbi_equals_the_numpy_statement(pair, epsilon):
    down, beat = pair
    beats = grid(len(down))
    got = downbeat.viterbi_downbeats(beats, down, beat, epsilon)
    assert got.tolist() == ref.viterbi_downbeats(beats, down, beat, epsilon).tolist()


# ---- phase correction ------------------------------------------------------------------

class Detector:
    """A recording stand-in for the drop detector."""

    def __init__(self, found=(), error=None):
        self.found, self.error, self.calls = list(found), error, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.found


def strict(t, tier="strict"):
    return Drop(t_sec=t, score=0.9, tier=tier, snapped=False)


def run(monkeypatch, beats, downbeats, found=(), bands=BANDS, error=None):
    detector = Detector(found, error)
    monkeypatch.setattr(drops, "detect_drops", detector)
    return downbeat.correct_downbeat_phase(beats, downbeats, bands), detector


BEATS = grid(100)
DOWN = BEATS[::4]


def indices(times, beats=BEATS):
    return [int(np.searchsorted(beats, t)) for t in times]


@pytest.mark.parametrize("found, expected", [
    ([strict(9.0)], [0, 2, 6, 10, 14, 18, 22, 26, 30, 34] + list(range(36, 100, 4))),
    ([strict(9.0), strict(25.0)],
     [0] + list(range(2, 35, 4)) + list(range(38, 67, 4)) + list(range(68, 100, 4))),
    ([strict(9.0), strict(9.04)], [0, 2, 6, 10, 14, 18, 22, 26, 30, 34] + list(range(36, 100, 4))),
    ([strict(9.0, "loose"), strict(9.0, "slow")], list(range(0, 100, 4))),
    ([strict(8.0)], list(range(0, 100, 4))),          # already a downbeat
    ([strict(9.11)], list(range(0, 100, 4))),         # more than 0.1 s from beat 18
])
def test_phase_is_laid_again_around_strict_drops(monkeypatch, found, expected):
    out, detector = run(monkeypatch, BEATS, DOWN, found)
    assert indices(out) == expected
    (args, kwargs), = detector.calls
    assert args[0] is BANDS and args[1] == BEATS.tolist() and args[2] == DOWN.tolist() and not kwargs
    assert type(args[1]) is list and type(args[1][0]) is float


def test_a_gap_in_the_beats_ends_the_window(monkeypatch):
    beats = np.concatenate([grid(26), 12.5 + 2.0 + grid(74)])
    out, _ = run(monkeypatch, beats, beats[::4], [strict(float(beats[18]))])
    assert indices(out, beats)[:9] == [0, 2, 6, 10, 14, 18, 22, 28, 32]


def test_anchor_edges(monkeypatch):
    beats = np.concatenate([[1.0, 1.125], 2.0 + grid(40)])
    down = beats[2::4]
    out, _ = run(monkeypatch, beats, down, [strict(1.0625)])
    assert out.tolist()[0] == 1.0  # the tie goes to the earlier beat, which anchors
    on_downbeat = np.concatenate([[1.0], down])
    out, _ = run(monkeypatch, beats, on_downbeat, [strict(1.0625)])
    assert out.tolist() == on_downbeat.tolist()  # already a downbeat: ignored
    for t, anchored in ((0.1, True), (0.11, False)):
        out, _ = run(monkeypatch, BEATS, DOWN[1:], [strict(t)])
        assert (0.0 in out.tolist()) is anchored
    fast = grid(100, 0.25)
    out, _ = run(monkeypatch, fast, fast[[8, 4, 4, 0]], [strict(0.5)])
    assert out.tolist() == [0.0, 1.0, 2.0]  # no plausible interval: sorted, distinct


@pytest.mark.parametrize("beats, downbeats, bands", [
    (grid(32), grid(8, 2.0), BANDS),
    (grid(100), [], BANDS),
    (grid(100), grid(25, 2.0), {}),
    (grid(100), grid(25, 2.0), {"low": []}),
])
def test_early_returns_copy_without_calling_the_detector(monkeypatch, beats, downbeats, bands):
    given_down = np.asarray(downbeats, np.float64)
    out, detector = run(monkeypatch, beats, given_down, [strict(9.0)], bands)
    assert out is not given_down and out.tolist() == given_down.tolist() and detector.calls == []
    out, detector = run(monkeypatch, grid(33), grid(9, 2.0), [strict(9.0)], BANDS)
    assert detector.calls


def test_downbeats_must_be_beats(monkeypatch):
    for bad in ([1.000001], [60.0], [math.nan]):
        with pytest.raises(ValueError, match="^downbeats non è sottoinsieme esatto di beats$"):
            run(monkeypatch, BEATS, np.concatenate([DOWN, bad]))


def test_a_failing_detector_keeps_the_downbeats_with_one_warning(monkeypatch, caplog):
    exc = RuntimeError("no bands")
    with caplog.at_level(logging.WARNING, logger="vontra_ko.modules.corvane.beatgrid_engine.downbeat"):
        out, _ = run(monkeypatch, BEATS, DOWN, error=exc)
    assert out is not DOWN and out.tolist() == DOWN.tolist()
    (record,) = caplog.records
    assert record.levelno == logging.WARNING and record.args == (exc,)
    assert record.getMessage() == ("beatgrid: indizi audio della fase non disponibili (no bands); "
                                   "conservo i downbeat Viterbi")
    with pytest.raises(KeyboardInterrupt):
        run(monkeypatch, BEATS, DOWN, error=KeyboardInterrupt())


def test_the_detector_is_imported_at_every_call(monkeypatch):
    monkeypatch.setitem(sys.modules, DROPS, None)
    with pytest.raises(ImportError):
        downbeat.correct_downbeat_phase([], [], {})
    monkeypatch.setitem(sys.modules, DROPS, type(sys)("stub"))
    with pytest.raises(ImportError):
        downbeat.correct_downbeat_phase([], [], {})


@given(st.data())
def test_correction_equals_the_numpy_statement(data):
    n = data.draw(st.integers(30, 120))
    intervals = data.draw(st.lists(st.sampled_from([0.25, 0.4, 0.5, 0.5, 0.5, 0.55, 0.7, 1.2]),
                                   min_size=n - 1, max_size=n - 1))
    beats = np.cumsum([0.0] + intervals)
    downbeats = beats[sorted(set(data.draw(st.lists(st.integers(0, n - 1), min_size=1, max_size=40))))]
    found = [(float(beats[k]) + data.draw(st.sampled_from([0.0, 0.05, -0.1, 0.3])), 0.5,
              data.draw(st.sampled_from(["strict", "strict", "loose"])), False)
             for k in data.draw(st.lists(st.integers(0, n - 1), max_size=6))]
    detector = Detector([Drop(*d) for d in found])
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(drops, "detect_drops", detector)
        got = downbeat.correct_downbeat_phase(beats, downbeats, BANDS)
    assert got.tolist() == ref.correct_downbeat_phase(beats, downbeats, found).tolist()


def test_house_track_with_a_shifted_phase_is_repaired_around_its_drop():
    low, beats, _ = house_envelope(7, bars=96, breakdowns=((32, 48),), jitter=0.02)
    truth = np.arange(0, len(beats), 4)
    shifted = [k + 2 if 160 <= k < 224 else k for k in truth]  # bars 41-56 two beats late
    bands = {"low": low, "rate_hz": 10.0}
    found = drops.detect_drops(bands, beats.tolist(), beats[shifted].tolist())
    (d,) = [d for d in found if d.tier == "strict"]
    assert not d.snapped and abs(d.t_sec - beats[192]) <= 0.1
    out = downbeat.correct_downbeat_phase(beats, beats[shifted], bands)
    expected = sorted(set(k for k in shifted if not 176 <= k < 209) | set(range(176, 209, 4)))
    assert indices(out, beats) == expected


def test_calls_on_eight_threads_at_once_agree():
    low, beats, _ = house_envelope(8, bars=96)
    late = beats[[k + 2 if 160 <= k < 224 else k for k in range(0, len(beats), 4)]]
    bands = {"low": low}
    assert_threads_agree(lambda: downbeat.correct_downbeat_phase(beats, late, bands).tolist(), rounds=5)
