"""measure_drift_blocks over small blocks: windows, identities, budgets, the estimator's
window contract and cancellation."""
import hashlib
from fractions import Fraction as F

import numpy as np
import pytest

import creepgauge_reference as ref
from vontra_ko.modules.corvane import creepgauge as g
from vontra_ko.modules.corvane import creeptest

SR = 1000
ARGS = dict(sample_rate=SR, base_offset_sec=0, window_sec=0.5, hop_sec=0.5, max_lag_sec=0.02,
            max_points=100, max_samples_per_block=10_000, max_blocks=10)


def noise(n, seed=0):
    return np.random.default_rng(seed).standard_normal(n)


def late(x, samples):
    return np.r_[np.zeros(samples), x[:len(x) - samples]]


def block(ref_start, src_start, n=2000, lag=3, seed=1):
    x = noise(n + 100, seed)
    return g.RawAudioBlock(ref_start, src_start, x[100:], late(x, lag)[100:])


def measure(blocks, **changes):
    return g.measure_drift_blocks(blocks, **(ARGS | changes))


@pytest.fixture
def estimator_calls(monkeypatch):
    calls = []
    real = creeptest.local_delays

    def counting(*args, **kwargs):
        calls.append(kwargs)
        return real(*args, **kwargs)
    monkeypatch.setattr(creeptest, "local_delays", counting)
    return calls


def test_windows_on_the_hop_grid_of_each_block_agree_with_the_plain_statement():
    blocks = [block(F(10), F(4), lag=3), block(F(13), F(7), n=1700, lag=3, seed=2),
              g.RawAudioBlock(F(-2), 0, noise(1200, 3), late(noise(1200, 3), 2)[:1100])]
    d = measure(blocks, base_offset_sec="6")
    expected, duplicates = ref.measure(
        [(g._fraction(b.reference_sync_start_sec, "t"), g._fraction(b.source_start_sec, "t"), b.reference, b.source)
         for b in blocks], creeptest.local_delays, sample_rate=SR, base_offset_sec=6, window_sec=F(1, 2),
        hop_sec=F(1, 2), max_lag_sec=F(1, 50))
    assert duplicates == d.duplicate_windows == 0
    assert [(w.center_sync_sec, (w.reference_sync_sec, w.source_sec, w.samples_sha256, w.delay_sec))
            for w in d.windows] == sorted(expected.items())
    assert [w.center_sync_sec for w in d.windows][:3] == [F(-7, 4), F(-5, 4), F(41, 4)]
    assert d.read_intervals[2] == g.ReadInterval((F(-2), F(-4, 5)), (F(0), F(11, 10)))
    # delay = source start + base - reference start + measured lag (3 samples for the first block).
    first = next(w for w in d.windows if w.center_sync_sec == F(41, 4))
    assert float(first.delay_sec - (F(4) + 6 - F(10))) == pytest.approx(0.003, abs=2e-5)
    assert d.windows_attempted == len(d.windows) == 4 + 3 + 2


def test_no_blocks_and_short_blocks():
    d = measure([])
    assert (d.reason, d.windows, d.read_intervals, d.duplicate_windows) == ("insufficient_centers", (), (), 0)
    d = measure([g.RawAudioBlock(0, 0, noise(499), noise(5000))])
    assert d.windows == () and d.read_intervals == (g.ReadInterval((F(0), F(499, 1000)), (F(0), F(5))),)


def test_the_same_block_twice_is_measured_once(estimator_calls):
    b = block(F(1, 2), F(1, 2))
    d = measure([b, b])
    assert len(d.read_intervals) == 2 and d.duplicate_windows == len(d.windows) == 4
    assert len(estimator_calls) == 4
    assert estimator_calls[0] == dict(window_sec=0.5, hop_sec=0.5, max_lag_sec=0.02, refine_core=False)


def test_a_centre_met_again_with_other_spans_or_samples_conflicts():
    with pytest.raises(ValueError, match="^Conflicting window at SYNC center 1/4$"):
        measure([block(0, 0), block(0, F(1, 10))])
    with pytest.raises(ValueError, match="^Conflicting window at SYNC center 3$"):
        measure([block(F(11, 4), 0), block(F(11, 4), 0, seed=5)])


def test_blocks_off_the_hop_grid_share_no_centre():
    d = measure([block(0, 0), block(F(1, 10), F(1, 10))])
    assert d.duplicate_windows == 0 and len(d.windows) == 8


def test_block_budget_fails_when_one_block_more_is_drawn():
    pulled = []

    def blocks():
        for i in range(3):
            pulled.append(i)
            yield block(10 * i, 10 * i)
    assert len(measure(blocks(), max_blocks=3).read_intervals) == 3
    pulled.clear()
    with pytest.raises(ValueError, match="^max_blocks exceeded$"):
        measure(blocks(), max_blocks=2)
    assert pulled == [0, 1, 2]


def test_point_budget_counts_distinct_windows_only():
    silent = g.RawAudioBlock(0, 0, np.zeros(2000), np.zeros(2000))
    d = measure([silent, silent], max_points=4)
    assert d.windows_attempted == 4 and d.windows_used == 0 and d.duplicate_windows == 4
    assert all(w.delay_sec is None for w in d.windows) and d.points == ()
    with pytest.raises(ValueError, match="^max_points exceeded$"):
        measure([silent], max_points=3)


def test_sample_budget_per_block_side():
    assert measure([block(0, 0, n=2000)], max_samples_per_block=2000).windows_attempted == 4
    with pytest.raises(ValueError, match="^max_samples_per_block exceeded$"):
        measure([g.RawAudioBlock(0, 0, noise(2000), np.r_[noise(2000), np.nan])], max_samples_per_block=2000)


def test_integer_samples_are_hashed_as_float64():
    r = (noise(1000, 7) * 1000).astype(np.int16)
    s = np.roll(r, 2)
    a = measure([g.RawAudioBlock(0, 0, r, s)])
    b = measure([g.RawAudioBlock(0, 0, r.astype(np.float64), s.astype(np.float64))])
    assert a.windows == b.windows
    first = a.windows[0]
    assert first.samples_sha256 == hashlib.sha256(
        r[:500].astype("<f8").tobytes() + s[:500].astype("<f8").tobytes()).hexdigest()


@pytest.mark.parametrize("changes, error, message", [
    (dict(sample_rate=True), ValueError, "^sample_rate must be a positive integer$"),
    (dict(sample_rate=1000.0), ValueError, "^sample_rate must be a positive integer$"),
    (dict(max_points=0, sample_rate=0), ValueError, "^sample_rate must be a positive integer$"),
    (dict(max_blocks=-1, base_offset_sec="x"), ValueError, "^max_blocks must be a positive integer$"),
    (dict(base_offset_sec=None), ValueError, "^base_offset_sec must be finite$"),
    (dict(hop_sec="nan", window_sec=0), ValueError, "^hop_sec must be finite$"),
    (dict(window_sec=0), ValueError, "^Window/hop must be positive and max_lag_sec nonnegative$"),
    (dict(max_lag_sec=-0.001), ValueError, "^Window/hop must be positive and max_lag_sec nonnegative$"),
    (dict(window_sec=F(10) ** 400), ValueError, "^window_sec must have a finite sample count$"),
    (dict(window_sec=0.031), ValueError, "^Window or hop too short for local_delays$"),
    (dict(hop_sec=0.0004), ValueError, "^Window or hop too short for local_delays$"),
    (dict(max_lag_sec=F(10) ** 400), ValueError, "^max_lag_sec must have a finite sample count$"),
    (dict(cancelled=None, bogus=1), TypeError, "unexpected keyword argument 'bogus'"),
])
def test_parameter_errors_come_before_the_first_pull(changes, error, message):
    def blocks():
        raise AssertionError("pulled")
        yield
    with pytest.raises(error, match=message):
        measure(blocks(), **changes)


def test_signature_errors():
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'max_blocks'"):
        g.measure_drift_blocks([], **{k: v for k, v in ARGS.items() if k != "max_blocks"})
    with pytest.raises(TypeError):
        g.measure_drift_blocks([], [], **ARGS)
    assert g.measure_drift_blocks(blocks=[], **ARGS).reason == "insufficient_centers"


def test_limits_that_are_accepted():
    d = measure([block(0, 0)], window_sec=0.032, hop_sec=1, max_lag_sec=0)
    assert d.parameters.window_samples == 32 and d.parameters.max_lag_samples == 0
    assert d.windows_attempted == 2 and all(w.delay_sec in (None, F(0)) for w in d.windows)
    d = measure([block(F(-5), 0)], base_offset_sec=0.1)
    assert d.parameters.base_offset_sec == F(1, 10) and d.windows[0].center_sync_sec == F(-19, 4)


@pytest.mark.parametrize("bad, message", [
    (lambda b: "block", "^Expected RawAudioBlock$"),
    (lambda b: g.RawAudioBlock(0, -0.001, b.reference, b.source), "^source_start_sec must be nonnegative$"),
    (lambda b: g.RawAudioBlock(0, "later", b.reference, b.source), "^source_start_sec must be finite$"),
    (lambda b: g.RawAudioBlock(True, 0, b.reference, b.source), "^reference_sync_start_sec must be finite$"),
    (lambda b: g.RawAudioBlock(0, 0, list(b.reference), b.source),
     "^RAW blocks must contain materialized numpy arrays$"),
    (lambda b: g.RawAudioBlock(0, 0, b.reference, b.source.astype(complex)),
     "^RAW blocks must contain finite real mono samples$"),
])
def test_bad_blocks(bad, message):
    good = block(0, 0)
    with pytest.raises(ValueError, match=message):
        measure([block(100, 100), bad(good)])


def test_iterator_errors_pass_through():
    def blocks():
        yield block(0, 0)
        raise KeyError("disk")
    with pytest.raises(KeyError, match="disk"):
        measure(blocks())


@pytest.mark.parametrize("result, message", [
    (([], [], 2), "^Unexpected local_delays window contract$"),
    (([0.25, 0.25], [0.0, 0.0], 1), "^Unexpected local_delays window contract$"),
    (([0.25], [], 1), "^Unexpected local_delays window contract$"),
    (([0.2505], [0.0], 1), "^Unexpected local_delays center$"),
    (([0.25], [float("nan")], 1), "^local delay must be finite$"),
    (([0.25], [True], 1), "^local delay must be finite$"),
    (([0.25], [0.0]), "^not enough values to unpack"),
])
def test_estimator_window_contract(monkeypatch, result, message):
    monkeypatch.setattr(creeptest, "local_delays", lambda *a, **k: result)
    with pytest.raises(ValueError, match=message):
        measure([block(0, 0)])


def test_estimator_lag_enters_as_its_shortest_decimal(monkeypatch):
    monkeypatch.setattr(creeptest, "local_delays", lambda *a, **k: ([0.25], [0.1], 1))
    d = measure([block(F(1), F(3))], base_offset_sec=F(1, 3))
    assert d.windows[0].delay_sec == F(3) + F(1, 3) - F(1) + F(1, 10)


def test_cancellation_at_every_poll():
    blocks = [block(0, 0, n=1500), block(F(3, 2), F(3, 2), n=1000, seed=2)]
    polls = []

    def counting():
        polls.append(None)
        return False
    d = measure(blocks, cancelled=counting)
    # Per block, per window position, after each estimator call; then in the fit.
    n = d.windows_used
    assert n == 5 and len(polls) == 2 + 5 + 5 + (n + 3 + 3 + 1)
    total = len(polls)
    for k in range(1, total + 1):
        seen = []

        def stop():
            seen.append(None)
            return len(seen) == k
        with pytest.raises(InterruptedError, match="^Drift measurement cancelled$"):
            measure(blocks, cancelled=stop)
        assert len(seen) == k
