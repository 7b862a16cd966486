"""find_offset_waveform, _parabolic_refine, _standard_score, find_offset_mfcc and OffsetResult."""
import dataclasses
import math
import subprocess

import numpy as np
import pytest
import scipy.signal

from vontra_ko.modules.corvane import config, lagseek
from vontra_ko.pipeline import event

from reference import oracle_waveform, scipy_full

R = lagseek.OffsetResult
EMPTY = R(0.0, 0.0, 0, 0)


def below_events():
    return [e for e in event.events() if e.name == "corvane.xcorr.peak_below_threshold"]


def test_worked_example_both_orientations():
    master, clip = np.array([0, 0, 1, 0, 0.0]), np.array([1, 0.0])
    r = lagseek.find_offset_waveform(master, clip, 1)
    assert r.offset_sec == pytest.approx(2.0, abs=1e-6)
    assert (r.peak_index, r.correlation_length) == (3, 6)
    assert r.standard_score == pytest.approx(math.sqrt(5), rel=1e-6)
    s = lagseek.find_offset_waveform(clip, master, 1)
    assert s.offset_sec == pytest.approx(-2.0, abs=1e-6) and s.peak_index == 2


@pytest.mark.parametrize("master, clip", [
    ([], [1.0]), ([1.0, 2.0], []), ([0.0, 0.0, 0.0], [1.0, 1.0]), ([1.0, 2.0], [0.0]),
    ([np.nan, 1.0], [1.0]), ([np.inf, 1.0], [1.0, 2.0]), ([1e200, 1e200], [1.0]),
])
def test_nothing_measurable_gives_the_empty_record_and_no_event(master, clip):
    # Non-finite signals, and float64 signals whose norm overflows, count as nothing measurable.
    assert lagseek.find_offset_waveform(np.array(master), np.array(clip), 0) == EMPTY
    assert below_events() == []


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("m, n", [(1, 1), (2, 1), (3, 7), (97, 89), (1000, 1), (4096, 4096), (30011, 977),
                                  (977, 30011), (100_000, 20_000)])
def test_agrees_with_scipy(m, n, dtype):
    rng = np.random.default_rng(m * 7 + n)
    master = rng.standard_normal(m).astype(dtype)
    clip = rng.standard_normal(n).astype(dtype)
    if n < m:  # a clear peak
        at = m // 3
        clip = (master[at:at + n] + 0.1 * rng.standard_normal(len(master[at:at + n]))).astype(dtype)
        clip = np.resize(clip, n).astype(dtype)
    ours = lagseek.find_offset_waveform(master, clip, 8000)
    offset, score, p, length = oracle_waveform(master, clip, 8000)
    assert (ours.peak_index, ours.correlation_length) == (p, length)
    assert ours.offset_sec == pytest.approx(offset, abs=1e-3 / 8000)
    assert ours.standard_score == pytest.approx(score, rel=1e-5, abs=1e-6)


def test_agrees_with_scipy_on_both_sides_of_a_transform_length_change():
    # The correlation runs at the fastest measured transform length, which changes in steps
    # as the signals grow; results stay scipy's on either side of each step.
    import _fft_probe as probe
    steps, t = [], 20_000
    while len(steps) < 3:
        if probe.fast_real_len(t) != probe.fast_real_len(t + 1):
            steps.append(t)
            t += 5_000
        t += 1
    rng = np.random.default_rng(11)
    for total in [s + d for s in steps for d in (0, 1)]:
        n = 3001
        master = rng.standard_normal(total - n + 1).astype(np.float32)
        clip = master[1000:1000 + n] + np.float32(0.2) * rng.standard_normal(n).astype(np.float32)
        ours = lagseek.find_offset_waveform(master, clip, 8000)
        offset, score, p, length = oracle_waveform(master, clip, 8000)
        assert (ours.peak_index, ours.correlation_length) == (p, length) == (p, total), f"seed 11, length {total}"
        assert ours.offset_sec == pytest.approx(offset, abs=1e-3 / 8000), f"seed 11, length {total}"
        assert ours.standard_score == pytest.approx(score, rel=1e-5, abs=1e-6), f"seed 11, length {total}"


def test_agrees_with_scipy_on_both_sides_of_a_shared_length_step():
    # Long correlations run at a ladder of shared transform lengths; a length on a rung and
    # one past it take different transforms and both give scipy's results.
    import _fft_probe as probe
    rung = probe.shared_real_len(1 << 20)
    assert probe.shared_real_len(rung + 1) > rung
    rng = np.random.default_rng(12)
    n = 40_001
    master = rng.standard_normal(rung + 1 - n + 1).astype(np.float32)
    clip = master[500_000:500_000 + n] + np.float32(0.5) * rng.standard_normal(n).astype(np.float32)
    for total in (rung, rung + 1):
        m = master[:total - n + 1]
        ours = lagseek.find_offset_waveform(m, clip, 4000)
        offset, score, p, length = oracle_waveform(m, clip, 4000)
        assert (ours.peak_index, ours.correlation_length) == (p, length) == (p, total)
        assert ours.offset_sec == pytest.approx(offset, abs=1e-3 / 4000)
        assert ours.standard_score == pytest.approx(score, rel=1e-5, abs=1e-6)


def test_cache_correlation_matches_scipy_values():
    rng = np.random.default_rng(5)
    for m, n in [(2, 2), (5, 3), (1000, 333), (50_000, 7001)]:
        a, b = rng.standard_normal(m).astype(np.float32), rng.standard_normal(n).astype(np.float32)
        got = lagseek._XcorrRunCache().correlation(a, b)
        ref = scipy_full(a, b)
        assert got.dtype == np.float32 and got.shape == ref.shape
        np.testing.assert_allclose(got, ref, atol=1e-6 if m < 10_000 else 1e-5, rtol=0, err_msg=f"seed 5, {m} by {n}")


@pytest.mark.parametrize("shift", [1234, -567])
def test_planted_offsets(shift):
    rng = np.random.default_rng(2)
    master = rng.standard_normal(40_000).astype(np.float32)
    start = 10_000 + shift
    clip = master[start:start + 8_000] + 0.5 * rng.standard_normal(8_000).astype(np.float32)
    r = lagseek.find_offset_waveform(master, clip, 4000)
    assert r.offset_sec == pytest.approx(start / 4000, abs=0.5 / 4000)


def test_fractional_delay_is_refined():
    rng = np.random.default_rng(4)
    noise = scipy.signal.lfilter(*scipy.signal.butter(4, 0.2), rng.standard_normal(8_000))
    fine = scipy.signal.resample(noise, 8_000 * 4)  # 4x oversampled
    master = fine[0::4]
    clip = fine[4 * 2000 + 1::4][:2000]  # starts 2000.25 samples in
    r = lagseek.find_offset_waveform(master, clip, 1)
    assert r.offset_sec == pytest.approx(2000.25, abs=0.1)


def test_strided_readonly_and_other_float_inputs():
    rng = np.random.default_rng(8)
    base = rng.standard_normal(6000)
    master, clip = base[::2], base[1000:1400:2].copy()
    expected = lagseek.find_offset_waveform(np.ascontiguousarray(master), clip, 100)
    ro = np.frombuffer(np.ascontiguousarray(master).tobytes(), dtype=np.float64)
    assert lagseek.find_offset_waveform(master, clip, 100) == expected
    assert lagseek.find_offset_waveform(ro, clip, 100) == expected
    swapped = np.ascontiguousarray(master).astype(">f8")
    assert lagseek.find_offset_waveform(swapped, clip, 100) == expected
    assert lagseek.find_offset_waveform(list(master), clip.tolist(), 100) == expected
    half = lagseek.find_offset_waveform(master.astype(np.float16), clip.astype(np.float16), 100)
    assert half.peak_index == expected.peak_index


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_unaligned_arrays_are_read_like_aligned_ones(dtype):
    """np.frombuffer at an odd offset: C-contiguous but not aligned, in every entry point."""
    rng = np.random.default_rng(12)
    master, clip = rng.standard_normal(3000).astype(dtype), rng.standard_normal(300).astype(dtype)
    clip[:] = master[700:1000]

    def unaligned(x):
        raw = b"\0" + x.tobytes()
        return np.frombuffer(raw, dtype=dtype, offset=1)

    um, uc = unaligned(master), unaligned(clip)
    assert not um.flags.aligned and um.flags.c_contiguous
    assert lagseek.find_offset_waveform(um, uc, 100) == lagseek.find_offset_waveform(master, clip, 100)
    assert lagseek.top_k_offsets(um, uc, 100, 2) == lagseek.top_k_offsets(master, clip, 100, 2)
    assert lagseek.find_top_k_offsets(um, uc, 100) == lagseek.find_top_k_offsets(master, clip, 100)
    assert lagseek._standard_score(um, 5) == lagseek._standard_score(master, 5)
    assert lagseek._parabolic_refine(um, 5) == lagseek._parabolic_refine(master, 5)


def test_bad_arguments_are_errors():
    with pytest.raises(ValueError, match="one-dimensional"):
        lagseek.find_offset_waveform(np.zeros((3, 3)), np.ones(2), 1)
    with pytest.raises(TypeError):
        lagseek.find_offset_waveform(np.ones(3), np.ones(2), "8000")
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        lagseek.find_offset_waveform(np.array([0, 1.0, 0]), np.array([1.0]), 0)
    assert below_events() == []


def test_below_threshold_event(monkeypatch):
    master, clip = np.array([0, 0, 1, 0, 0.0]), np.array([1, 0.0])
    score = lagseek.find_offset_waveform(master, clip, 1).standard_score
    event.clear()
    monkeypatch.setattr(config, "THRESHOLD_AUTO_ACCEPT", score)  # equal: no event
    lagseek.find_offset_waveform(master, clip, 1)
    assert below_events() == []
    monkeypatch.setattr(config, "THRESHOLD_AUTO_ACCEPT", math.nextafter(score, math.inf))
    r = lagseek.find_offset_waveform(master, clip, 1)
    (e,) = below_events()
    assert e.level == "warning" and e.fields == {"clip": None, "peak_value": round(r.standard_score, 4)}
    assert list(e.fields) == ["clip", "peak_value"]


def test_event_rounding_and_collaborator_errors(monkeypatch):
    class FakeCache:
        def correlation(self, master, clip):
            return np.array([0, 0, 1, 0, 0], dtype=np.float32)

    seen = []
    monkeypatch.setattr(lagseek, "emit", lambda *a, **k: seen.append((a, k)))
    monkeypatch.setattr(config, "THRESHOLD_AUTO_ACCEPT", 100.0)
    with lagseek._xcorr_scope(FakeCache()):
        r = lagseek.find_offset_waveform(np.ones(3), np.ones(3), 1)
    assert seen == [(("warning", "corvane.xcorr.peak_below_threshold"), {"clip": None, "peak_value": 2.0})]
    assert r.peak_index == 2 and r.standard_score == pytest.approx(2.0) and r.correlation_length == 5

    def broken(*a, **k):
        raise RuntimeError("sink down")

    monkeypatch.setattr(lagseek, "emit", broken)
    with pytest.raises(RuntimeError, match="sink down"):
        lagseek.find_offset_waveform(np.array([0, 1.0, 0]), np.array([1.0]), 1)
    monkeypatch.delattr(config, "THRESHOLD_AUTO_ACCEPT")
    with pytest.raises(AttributeError):
        lagseek.find_offset_waveform(np.array([0, 1.0, 0]), np.array([1.0]), 1)


def test_peak_value_rounds_like_python(monkeypatch):
    class FakeCache:
        def correlation(self, master, clip):
            return np.array([0, 0, 1, 0, 0], dtype=np.float32)

    seen = []
    monkeypatch.setattr(lagseek, "emit", lambda *a, **k: seen.append(k["peak_value"]))
    monkeypatch.setattr(config, "THRESHOLD_AUTO_ACCEPT", 1e9)
    monkeypatch.setattr(lagseek, "_standard_score", None)  # the search uses its own scoring
    with lagseek._xcorr_scope(FakeCache()):
        lagseek.find_offset_waveform(np.ones(3), np.ones(3), 1)
    assert seen == [round(2.0, 4)]


# A fake cache answers with a crafted correlation: drives peak, refine and score exactly.
@pytest.mark.parametrize("values, peak, offset, score", [
    ([0, 1, 1, 0], 1, 0.5 - 1, None),                     # equal neighbours: half a sample
    ([5, 1, 0, 0], 0, -2.0, None),                        # first index, not refined
    ([0, 0, 1, 5], 3, 1.0, None),                         # last index, not refined
    ([np.nan, 3, 1, 0], 0, -2.0, -1 / math.sqrt(1.5)),    # a leading NaN wins, scored as 0
    ([2, 2, 2, 2], 0, -2.0, 0.0),                         # flat: score 0
])
def test_peak_from_a_crafted_correlation(values, peak, offset, score):
    arr = np.array(values, dtype=np.float32)
    received = []

    class FakeCache:
        def correlation(self, master, clip):
            received.append((master, clip))
            return arr

    master, clip = np.ones(2), np.ones(3)
    with lagseek._xcorr_scope(FakeCache()):
        r = lagseek.find_offset_waveform(master, clip, 1)
    assert received[0][0] is master and received[0][1] is clip
    assert r.peak_index == peak and r.offset_sec == pytest.approx(offset)
    assert r.correlation_length == 4
    if score is not None:
        assert r.standard_score == pytest.approx(score)


def test_a_cache_without_answer_equals_no_cache_and_its_errors_pass():
    rng = np.random.default_rng(1)
    m, c = rng.standard_normal(500), rng.standard_normal(50)
    failure = KeyError("cache broke")

    class Declines:
        def correlation(self, master, clip):
            return None

    class Raises:
        def correlation(self, master, clip):
            raise failure

    with lagseek._xcorr_scope(Declines()):
        assert lagseek.find_offset_waveform(m, c, 10) == lagseek.find_offset_waveform(m, c, 10)
    with lagseek._xcorr_scope(Raises()):
        with pytest.raises(KeyError) as info:
            lagseek.find_offset_waveform(m, c, 10)
    assert info.value is failure


def test_parabolic_refine_and_standard_score():
    assert lagseek._parabolic_refine(np.array([0, 0.5, 1.0, 0.75, 0]), 2) == pytest.approx(2.1667, abs=1e-4)
    assert lagseek._parabolic_refine([0, 1, 1, 0], 1) == 1.5
    assert lagseek._parabolic_refine([3, 1, 2], 0) == 0.0 and lagseek._parabolic_refine([3, 1, 2], 2) == 2.0
    assert lagseek._parabolic_refine([1, 2, 3], 1) == 1.0
    assert lagseek._parabolic_refine([1, 2, 3], np.int64(-1)) == -1.0
    assert type(lagseek._parabolic_refine(np.arange(5, dtype=np.int32), 2)) is float
    # Float64 values are refined exactly as Python computes it.
    v = np.random.default_rng(0).random(5)
    y1, y2, y3 = v[1], v[2], v[3]
    assert lagseek._parabolic_refine(v, 2) == 2 + 0.5 * (y1 - y3) / (y1 - 2 * y2 + y3)

    assert lagseek._standard_score(np.array([]), 0) == 0.0
    assert lagseek._standard_score(np.array([np.nan, np.inf]), 0) == 0.0
    assert lagseek._standard_score(np.full(4, 3.0), 99) == 0.0  # flat before the index is checked
    corr = np.array([0, 0, 0, 1, 0, 0], dtype=np.float32)
    assert lagseek._standard_score(corr, 3) == pytest.approx(math.sqrt(5))
    assert lagseek._standard_score(corr, -3) == pytest.approx(math.sqrt(5))
    with pytest.raises(IndexError, match="out of bounds"):
        lagseek._standard_score(corr, 6)


def test_find_offset_mfcc_is_the_waveform_search(monkeypatch):
    rng = np.random.default_rng(3)
    m, c = rng.standard_normal(300), rng.standard_normal(40)
    assert lagseek.find_offset_mfcc(m, c, 10, hop_length=512, max_frames=7) == lagseek.find_offset_waveform(m, c, 10)
    monkeypatch.setattr(lagseek, "find_offset_waveform", lambda *a: ("patched", a))
    assert lagseek.find_offset_mfcc(m, c, 10) == ("patched", (m, c, 10))


def test_offset_result_record():
    r = R(1.5, 2.0, 3, 4)
    assert [f.name for f in dataclasses.fields(R)] == ["offset_sec", "standard_score", "peak_index", "correlation_length"]
    assert R.__module__ == "vontra_ko.modules.corvane.lagseek"
    assert r == R(offset_sec=1.5, standard_score=2.0, peak_index=3, correlation_length=4) and hash(r) == hash(R(1.5, 2.0, 3, 4))
    with pytest.raises(dataclasses.FrozenInstanceError):
        r.offset_sec = 0.0
    with pytest.raises(TypeError):
        R(1.0, 2.0, 3)
    assert type(lagseek.find_offset_waveform(np.ones(4), np.ones(2), 1).peak_index) is int


def test_signatures_and_constants():
    assert lagseek._XCORR_BUDGET == 268435456 and type(lagseek._XCORR_BUDGET) is int
    var = lagseek._XCORR_CACHE
    import contextvars
    assert isinstance(var, contextvars.ContextVar) and var.name == "corvane_xcorr_cache" and var.get() is None
    r = lagseek.find_offset_waveform(master_audio=np.ones(4), clip_audio=np.ones(2), sr=1)
    assert r.correlation_length == 5
    assert lagseek.find_top_k_offsets(np.ones(4), np.ones(2), 1) == lagseek.find_top_k_offsets(
        np.ones(4), np.ones(2), 1, k=3, exclusion_radius_sec=30.0)
    with pytest.raises(TypeError):
        lagseek._XcorrRunCache(1000, 4, False)


def test_exports_only_the_module_init():
    path = lagseek.__file__
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert names == {"PyInit_lagseek"}
