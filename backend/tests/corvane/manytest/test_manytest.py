"""manytest: probe count and positions, clip preparation, the probe consensus."""
import math

import numpy as np
import pytest
from hypothesis import given, strategies as st

import offset_reference as ref
from fpbound import U
from vontra_ko.modules.corvane import lagseek, manytest
from vontra_ko.modules.corvane.lagseek import OffsetResult

SR = 100


def outcome(fn, *args):
    try:
        r = fn(*args)
        return ("ok", type(r), repr(r))
    except Exception as e:  # the outcome is what is compared
        return ("raise", type(e), str(e))


def py_probe_count(d, threshold, lo, hi):
    return max(min(int(d // threshold), hi), lo)


@given(st.floats(allow_nan=False, allow_infinity=False), st.sampled_from([0.1, 0.3, 900.0]),
       st.sampled_from([(3, 8), (1, 1), (5, 2)]))
def test_probe_count_matches_python(d, threshold, bounds):
    lo, hi = bounds
    saved = (manytest.LONG_CLIP_THRESHOLD_SEC, manytest.PROBE_COUNT_MIN, manytest.PROBE_COUNT_MAX)
    manytest.LONG_CLIP_THRESHOLD_SEC, manytest.PROBE_COUNT_MIN, manytest.PROBE_COUNT_MAX = threshold, lo, hi
    try:
        assert outcome(manytest._probe_count, d) == outcome(py_probe_count, d, threshold, lo, hi)
    finally:
        manytest.LONG_CLIP_THRESHOLD_SEC, manytest.PROBE_COUNT_MIN, manytest.PROBE_COUNT_MAX = saved


@pytest.mark.parametrize("d, threshold, lo, hi, n", [
    (3 * 600.0, 600.0, 1, 8, 3),
    (math.nextafter(3 * 600.0, 0), 600.0, 1, 8, 2),
    (1.0, 0.1, 1, 20, 9),          # float floor division: 1.0 // 0.1 == 9.0
    (50_000.0, 600.0, 3, 8, 8),
    (10.0, 600.0, 5, 2, 5),        # the lower bound wins when the settings cross
])
def test_probe_count_rows(monkeypatch, d, threshold, lo, hi, n):
    monkeypatch.setattr(manytest, "LONG_CLIP_THRESHOLD_SEC", threshold)
    monkeypatch.setattr(manytest, "PROBE_COUNT_MIN", lo)
    monkeypatch.setattr(manytest, "PROBE_COUNT_MAX", hi)
    got = manytest._probe_count(d)
    assert got == n and type(got) is int


@given(st.floats(-100, 1000), st.integers(-1, 9), st.sampled_from([10.0, 0.3]))
def test_probe_positions_match_python(d, n, length):
    saved = manytest.PROBE_LENGTH_SEC
    manytest.PROBE_LENGTH_SEC = length
    try:
        last = d - length
        want = [0.0] if last <= 0 or n <= 1 else [i * (last / (n - 1)) for i in range(n)]
        assert repr(manytest._probe_positions(d, n)) == repr(want)
    finally:
        manytest.PROBE_LENGTH_SEC = saved


def test_probe_positions_rows(monkeypatch):
    monkeypatch.setattr(manytest, "PROBE_LENGTH_SEC", 20.0)
    assert manytest._probe_positions(60.0, 3) == [0.0, 20.0, 40.0]   # probes cover the clip
    assert manytest._probe_positions(20.0, 5) == [0.0]
    assert manytest._probe_positions(100.0, 1) == [0.0]


@pytest.mark.parametrize("d", [math.nan, math.inf, -math.inf])
def test_duration_not_finite_fails_before_decoding(monkeypatch, d):
    decoded = []
    monkeypatch.setattr(manytest, "decode_sync_to_mono", lambda *a, **k: decoded.append(a))
    with pytest.raises(ValueError, match="^cannot convert float NaN to integer$"):
        manytest.find_offset_manytest(np.zeros(10, np.float32), "clip.wav", SR, d)
    assert decoded == []


def test_clip_preparation_chain(monkeypatch):
    log = []
    raw = np.arange(50, dtype=np.float32)

    def decode(path, target_sr):
        log.append(("decode", path, target_sr))
        return raw, 123

    def highpass(x, sr):
        log.append(("highpass", x is raw, sr))
        return x.astype(np.float64) * 2

    def normalize(x, sr):
        log.append(("normalize", x.dtype.name, sr))
        return x + 1

    monkeypatch.setattr(manytest, "decode_sync_to_mono", decode)
    monkeypatch.setattr(manytest, "highpass_filter", highpass)
    monkeypatch.setattr(manytest, "normalize_lufs", normalize)
    out = manytest._prep_clip_waveform("c.mp4", SR)
    assert log == [("decode", "c.mp4", SR), ("highpass", True, SR), ("normalize", "float64", SR)]
    assert out.dtype == np.float32 and np.array_equal(out, raw * 2 + 1)


# ---- matching and consensus over scripted peak lists ---------------------------------

class Peaks:
    """top_k_offsets answering each probe from a script of (offset, score) lists."""

    def __init__(self, lists):
        self.lists = list(lists)
        self.calls = []

    def __call__(self, master_audio, clip_audio, sr, k):
        self.calls.append((master_audio, clip_audio, sr, k))
        return [OffsetResult(o, s, 0, 1) for o, s in self.lists.pop(0)]


@pytest.fixture
def probes(monkeypatch):
    """Two probes of 10 s at 0 and 10 s of a 20 s clip at 100 Hz; tolerance 0.25 s."""
    for name, value in [("LONG_CLIP_THRESHOLD_SEC", 10.0), ("PROBE_COUNT_MIN", 2),
                        ("PROBE_COUNT_MAX", 8), ("PROBE_LENGTH_SEC", 10.0), ("PROBE_TOP_K", 4),
                        ("PROBE_CONSENSUS_TOLERANCE_SEC", 0.25), ("PROBE_CONSENSUS_MIN_AGREE", 2)]:
        monkeypatch.setattr(manytest, name, value)

    def run(lists, clip_samples=2000, duration=20.0):
        peaks = Peaks(lists)
        clip = np.arange(clip_samples, dtype=np.float32)
        monkeypatch.setattr(manytest, "_prep_clip_waveform", lambda path, sr: clip)
        monkeypatch.setattr(manytest, "top_k_offsets", peaks)
        master = np.zeros(5, np.float32)
        result = manytest.find_offset_manytest(master, "clip.wav", SR, duration)
        return result, peaks, clip, master
    return run


@pytest.mark.parametrize("lists, expected", [
    # The first candidate within the tolerance counts, not the nearest.
    ([[(100.0, 5.0)], [(110.2, 1.0), (110.0, 1.0)]], (100.1, 6.0, 10010, 2)),
    # A deviation equal to the tolerance agrees; one just above does not.
    ([[(100.0, 1.0)], [(110.25, 1.0)]], (100.125, 2.0, 10012, 2)),
    ([[(100.0, 1.0)], [(math.nextafter(110.25, math.inf), 1.0)]], None),
    # Equal score sums: the anchor met first wins.
    ([[(100.0, 2.0), (200.0, 2.0)], [(210.0, 2.0), (110.0, 2.0)]], (100.0, 4.0, 10000, 2)),
    ([[(100.0, 2.0), (200.0, 2.0)], [(210.0, 2.5), (110.0, 2.0)]], (200.0, 4.5, 20000, 2)),
    # A clip start before the master's: -2.4 samples truncate to -2.
    ([[(-0.024, 1.0)], [(9.976, 1.0)]], (None, 2.0, -2, 2)),
    # No candidates, or no agreement.
    ([[], []], None),
    ([[(100.0, 9.0)], [(50.0, 9.0)]], None),
])
def test_consensus_table(probes, lists, expected):
    result, peaks, clip, master = probes([list(x) for x in lists])
    want = ref.probe_consensus(lists, [0.0, 10.0], SR, settings())
    if expected is None:
        assert result is None and want is None
        return
    assert type(result) is lagseek.OffsetResult
    assert result == lagseek.OffsetResult(*[getattr(want, f) for f in
                                            ("offset_sec", "standard_score", "peak_index", "correlation_length")])
    offset, score, peak_index, count = expected
    if offset is not None:
        # the mean of two anchors' times less their probes' starts: four roundings
        assert result.offset_sec == pytest.approx(offset, rel=4 * U)
    assert (result.standard_score, result.peak_index, result.correlation_length) == (score, peak_index, count)
    # Each probe is a view of the clip, asked with sr and k by name.
    assert [(m is master, np.shares_memory(c, clip), len(c), int(c[0]), sr, k)
            for m, c, sr, k in peaks.calls] == [(True, True, 1000, 0, SR, 4), (True, True, 1000, 1000, SR, 4)]


def settings(**kw):
    return ref.Settings(probe_length_sec=10.0, probe_consensus_tolerance_sec=0.25,
                        probe_consensus_min_agree=kw.get("min_agree", 2))


def test_short_decoded_clip_gives_no_result(probes):
    # The last probe would reach past the decoded end: no result, whatever agreed before.
    result, peaks, _, _ = probes([[(100.0, 9.0)], [(110.0, 9.0)]], clip_samples=1999)
    assert result is None and len(peaks.calls) == 1
    # Shorter than one probe: nothing is correlated.
    result, peaks, _, _ = probes([], clip_samples=999)
    assert result is None and peaks.calls == []
    # A decoded clip longer than stated is fine; its tail is never probed.
    result, peaks, _, _ = probes([[(100.0, 9.0)], [(110.0, 9.0)]], clip_samples=5000)
    assert result.offset_sec == 100.0


def test_single_probe(probes, monkeypatch):
    monkeypatch.setattr(manytest, "PROBE_CONSENSUS_MIN_AGREE", 1)
    result, peaks, _, _ = probes([[(3.0, 2.0), (7.0, 4.0), (9.0, 4.0)]], duration=10.0)
    assert len(peaks.calls) == 1
    assert result == lagseek.OffsetResult(7.0, 4.0, 700, 1)


grid = st.sampled_from([i * 0.125 for i in range(-8, 40)])
candidate_lists = st.lists(st.lists(st.tuples(grid, st.sampled_from([0.1, 0.7, 1.0, 2.5, 3.3])), max_size=4),
                           min_size=2, max_size=5)


@given(candidate_lists, st.integers(1, 3))
def test_consensus_matches_reference(lists, min_agree):
    saved = {name: getattr(manytest, name) for name in
             ("PROBE_CONSENSUS_TOLERANCE_SEC", "PROBE_CONSENSUS_MIN_AGREE", "PROBE_LENGTH_SEC",
              "LONG_CLIP_THRESHOLD_SEC", "PROBE_COUNT_MIN", "PROBE_COUNT_MAX", "top_k_offsets",
              "_prep_clip_waveform")}
    n = len(lists)
    try:
        manytest.PROBE_CONSENSUS_TOLERANCE_SEC = 0.25
        manytest.PROBE_CONSENSUS_MIN_AGREE = min_agree
        manytest.PROBE_LENGTH_SEC = 10.0
        manytest.LONG_CLIP_THRESHOLD_SEC = 10.0
        manytest.PROBE_COUNT_MIN = manytest.PROBE_COUNT_MAX = n
        manytest.top_k_offsets = Peaks(lists)
        manytest._prep_clip_waveform = lambda path, sr: np.zeros(7 * SR * n, np.float32)
        duration = 7.0 * n
        positions = manytest._probe_positions(duration, n)
        got = manytest.find_offset_manytest(np.zeros(3, np.float32), "c.wav", SR, duration)
    finally:
        for name, value in saved.items():
            setattr(manytest, name, value)
    want = ref.probe_consensus(lists, positions, SR, settings(min_agree=min_agree))
    if want is None:
        assert got is None
    else:
        assert repr((got.offset_sec, got.standard_score, got.peak_index, got.correlation_length)) == \
            repr((want.offset_sec, want.standard_score, want.peak_index, want.correlation_length))
