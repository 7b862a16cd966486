"""top_k_offsets and find_top_k_offsets against numpy transcriptions of their steps."""
import numpy as np
import pytest

from vontra_ko.modules.corvane import lagseek

from reference import oracle_separated, oracle_top_k, scipy_full, unit

R = lagseek.OffsetResult


def assert_same(ours, expected):
    assert len(ours) == len(expected)
    for r, (off, score, p, length) in zip(ours, expected):
        assert (r.peak_index, r.correlation_length) == (p, length)
        assert r.offset_sec == pytest.approx(off, abs=1e-6)
        assert r.standard_score == pytest.approx(score, rel=1e-5)


def looped_master(rng, period, repeats, n):
    loop = rng.standard_normal(period).astype(np.float32)
    master = np.tile(loop, repeats) + 0.3 * rng.standard_normal(period * repeats).astype(np.float32)
    return master, loop[100:100 + n].copy()


def test_top_k_worked_example():
    got = lagseek.top_k_offsets(np.array([0, 4, 0, 0, 0, 0, 3, 0.0]), np.array([1.0]), 1, 3)
    assert len(got) == 2
    assert [r.offset_sec for r in got] == pytest.approx([1.0, 6.0], abs=1e-6)
    assert [r.standard_score for r in got] == pytest.approx([2.0345, 1.3834], abs=1e-4)
    assert {r.correlation_length for r in got} == {8}


@pytest.mark.parametrize("master, clip, k", [([], [1.0], 3), ([1.0], [], 3), ([0.0, 0.0], [1.0], 3),
                                             ([1.0, 2.0], [1.0], 0), ([1.0, 2.0], [1.0], -2),
                                             ([np.nan, 1.0], [1.0], 3)])
def test_top_k_nothing_to_list(master, clip, k):
    assert lagseek.top_k_offsets(np.array(master), np.array(clip), 0, k) == []


def test_top_k_lists_every_repetition_of_a_loop():
    rng = np.random.default_rng(6)
    master, clip = looped_master(rng, 5000, 5, 800)
    got = lagseek.top_k_offsets(master, clip, 1000, 8)
    assert_same(got, oracle_top_k(master, clip, 1000, 8))
    starts = sorted(round(r.offset_sec * 1000) for r in got[:5])
    assert starts == [100 + 5000 * i for i in range(5)]
    scores = [r.standard_score for r in got]
    assert scores == sorted(scores, reverse=True)
    first = lagseek.find_offset_waveform(master, clip, 1000)
    assert (got[0].peak_index, got[0].offset_sec) == (first.peak_index, first.offset_sec)
    assert got[0].standard_score == pytest.approx(first.standard_score, rel=1e-6)


def test_top_k_zone_edges_and_zero_rate():
    # Peaks near both ends: zones cut at the ends, nothing wraps.
    master = np.zeros(12)
    master[0], master[11], master[5] = 3.0, 2.0, 1.0
    got = lagseek.top_k_offsets(master, np.array([1.0, 0.0]), 1, 5)
    assert_same(got, oracle_top_k(master, np.array([1.0, 0.0]), 1, 5))
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        lagseek.top_k_offsets(master, np.array([1.0, 0.0]), 0, 1)


@pytest.mark.parametrize("seed, m, n", [(1, 20_000, 3_000), (2, 3_000, 20_000), (3, 4_001, 4_000)])
def test_separated_peaks_agree_with_the_transcription(seed, m, n):
    rng = np.random.default_rng(seed)
    master, clip = rng.standard_normal(m), rng.standard_normal(n)
    got = lagseek.find_top_k_offsets(master, clip, 100, k=5, exclusion_radius_sec=0.5)
    assert_same(got, oracle_separated(master, clip, 100, 5, 0.5))
    if n > m:
        assert all(r.offset_sec <= 0 for r in got)


def test_separated_peaks_edges():
    rng = np.random.default_rng(9)
    same = rng.standard_normal(50)
    assert lagseek.find_top_k_offsets(same, rng.standard_normal(50), 10) == []  # one value
    assert lagseek.find_top_k_offsets(np.zeros(10), np.ones(2), 10) == []
    assert lagseek.find_top_k_offsets(np.ones(10), np.ones(2), 10, k=0) == []
    master, clip = looped_master(rng, 400, 6, 80)
    # A radius below one sample still removes the peak and its two neighbours.
    tiny = lagseek.find_top_k_offsets(master, clip, 10, k=3, exclusion_radius_sec=0.01)
    assert_same(tiny, oracle_separated(master, clip, 10, 3, 0.01))
    assert all(abs(a.peak_index - b.peak_index) > 1 for a in tiny for b in tiny if a is not b)
    # A huge radius suppresses everything after the first peak.
    assert len(lagseek.find_top_k_offsets(master, clip, 10, k=3, exclusion_radius_sec=1e300)) == 1
    with pytest.raises(OverflowError, match="cannot convert float infinity to integer"):
        lagseek.find_top_k_offsets(master, clip, 10, exclusion_radius_sec=float("inf"))
    with pytest.raises(ValueError, match="cannot convert float NaN to integer"):
        lagseek.find_top_k_offsets(master, clip, 10, exclusion_radius_sec=float("nan"))
    with pytest.raises(ZeroDivisionError):
        lagseek.find_top_k_offsets(master, clip, 0)


def test_arguments_whose_arithmetic_calls_the_module_again():
    """The radius is worked out with Python arithmetic while the correlation is held; a
    nested search on the same thread (here from the radius's __mul__, on longer signals
    that need more scratch) leaves it intact."""
    rng = np.random.default_rng(4)
    master, clip = looped_master(rng, 400, 6, 80)
    long_master, long_clip = looped_master(rng, 4000, 20, 900)

    class Reentrant(float):
        def __mul__(self, other):
            lagseek.find_top_k_offsets(long_master, long_clip, 10, k=2, exclusion_radius_sec=5.0)
            lagseek.find_offset_waveform(long_master, long_clip, 10)
            return float(self) * other

    got = lagseek.find_top_k_offsets(master, clip, 10, k=3, exclusion_radius_sec=Reentrant(2.0))
    assert got == lagseek.find_top_k_offsets(master, clip, 10, k=3, exclusion_radius_sec=2.0)
    assert_same(got, oracle_separated(master, clip, 10, 3, 2.0))


def test_refinement_next_to_an_earlier_zone_is_bounded():
    # A slowly decaying ramp after the main peak: once the peak's zone is suppressed, the next
    # maximum sits on the zone's edge with a larger neighbour inside it. Its offset stays
    # within half a sample of its index.
    master = np.concatenate([[0.0] * 5, [10.0], np.linspace(6.0, 5.8, 20), [0.0] * 30])
    got = lagseek.find_top_k_offsets(master, np.array([1.0]), 1, k=2, exclusion_radius_sec=2)
    assert len(got) == 2
    assert abs(got[1].offset_sec - got[1].peak_index) <= 0.5
    got = lagseek.top_k_offsets(master, np.array([1.0]), 1, 2)
    assert abs(got[1].offset_sec - got[1].peak_index) <= 0.5
