"""Raw refinement on decoded audio: which clips are refined against which reference, the
tests a proposal must pass (at their exact boundaries), the correlation against scipy, the
pass end to end on ffmpeg-made files, and its failures and concurrency."""

import threading

import numpy as np
import pytest
from scipy import signal

from offset_media import RATE, cut, make_master
from vontra_ko.config import CorvaneResult
from vontra_ko.modules.corvane import crudepolish as cp, sync_io

SR = 64            # a power of two: dyadic offsets, windows and lags are exact


def rec(cid, offset, status="auto_accepted", dur=60.0, name=None):
    return CorvaneResult(clip_id=cid, device_id=cid, clip_name=name or f"{cid}.mp4", offset_frames=0,
                         offset_seconds=offset, standard_score=10.0, confidence_bucket="high", status=status,
                         duration_seconds=dur)


class Decoder:
    """Excerpts of in-memory signals at SR; thread-safe; records calls, raises for chosen
    paths, and can make every call wait on a barrier."""

    def __init__(self, signals, fail=(), barrier=None):
        self.signals, self.fail, self.barrier = signals, set(fail), barrier
        self.calls, self.lock = [], threading.Lock()

    def __call__(self, path, sr, start, dur):
        with self.lock:
            self.calls.append((path, sr, start, dur))
        if self.barrier is not None:
            self.barrier.wait(timeout=20)
        if path in self.fail:
            raise OSError(f"cannot read {path}")
        i = round(start * sr)
        return self.signals[path][i:i + round(dur * sr)]


def noise(seconds, seed=1, sr=SR):
    # Band-limited (a short smoothing) so that the correlation peak has a shape to refine.
    x = np.random.default_rng(seed).normal(size=int(seconds * sr) + 8)
    return np.convolve(x, [0.25, 0.5, 0.25], "same")[:int(seconds * sr)].astype(np.float32)


def scene(displacement, *, clip_start=10.0, window=0.5):
    """A 100 s reference at 0 and a 2 s clip truly at clip_start, placed displaced."""
    ref_sig = noise(100)
    i = round(clip_start * SR)
    dec = Decoder({"ref.wav": ref_sig, "c.mp4": ref_sig[i:i + 2 * SR].copy()})
    return rec("ref", 0.0, name="ref.wav", dur=100.0), rec("c", clip_start + displacement, "pending_review", 2.0), dec


def propose(target, ref, dec, **kw):
    args = dict(sr=SR, window_sec=0.5, head_sec=30.0, ncc_floor=0.5, min_delta_sec=0.001, settled_ncc=0.9,
                min_peak_margin=0.05)
    args.update(kw)
    return cp._propose(target, ref, "c.mp4", "ref.wav", dec, **args)


# ---- the proposal's tests at their boundaries -------------------------------------------------

def test_a_move_of_exactly_the_window_and_the_minimum_is_accepted():
    # Displaced by the window: the truth is the stretch's first sample, an unrefined peak.
    ref, c, dec = scene(0.5)
    assert propose(c, ref, dec) == 10.0
    assert propose(c, ref, dec, min_delta_sec=0.5) == 10.0
    assert propose(c, ref, dec, min_delta_sec=0.5 + 2 ** -20) is None
    assert dec.calls[:2] == [("c.mp4", SR, 0.0, 2.0), ("ref.wav", SR, 10.0, 3.0)]


def test_a_forward_move_beyond_the_window_from_a_clamped_stretch_is_refused():
    # Placed at 0.25 s, truly at 1.5 s: the stretch starts at 0 and the peak lies 1.5 s in.
    ref, c, dec = scene(-1.25, clip_start=1.5)
    assert propose(c, ref, dec) is None
    assert dec.calls[1] == ("ref.wav", SR, 0.0, 3.0)
    assert propose(c, ref, dec, window_sec=1.25) == pytest.approx(1.5, abs=1 / SR)   # a wider window takes it


def test_ncc_floor_settled_and_margin_boundaries():
    ref, c, dec = scene(0.25)
    head, stretch = dec("c.mp4", SR, 0.0, 2.0), dec("ref.wav", SR, 9.75, 3.0)
    lag, ncc = cp.refine_lag(head, stretch, SR)
    moved = 9.75 + lag
    assert (moved, ncc) == (pytest.approx(10.0, abs=1 / SR), pytest.approx(1.0))
    assert propose(c, ref, dec, ncc_floor=ncc) == moved
    assert propose(c, ref, dec, ncc_floor=np.nextafter(ncc, 2.0)) is None
    cur = cp._ncc_at(head, stretch, round(0.5 * SR))          # the clip where it sits
    margin = ncc - cur
    assert propose(c, ref, dec, settled_ncc=cur, min_peak_margin=margin) == moved
    assert propose(c, ref, dec, settled_ncc=cur, min_peak_margin=np.nextafter(margin, 2.0)) is None
    assert propose(c, ref, dec, settled_ncc=np.nextafter(cur, 2.0), min_peak_margin=1.0) == moved


def test_short_clips_failed_decodes_silence_and_bad_samples_give_no_proposal():
    ref, c, dec = scene(0.25)
    c.duration_seconds = 1.5 / SR                              # under two samples
    assert propose(c, ref, dec) is None and dec.calls == []
    ref, c, dec = scene(0.25)
    for fail in ["c.mp4", "ref.wav"]:
        assert propose(c, ref, Decoder(dec.signals, fail=[fail])) is None
    for bad in [0.0, np.nan, np.inf]:
        sig = dict(dec.signals)
        sig["ref.wav"] = sig["ref.wav"].copy()
        sig["ref.wav"][640 + 5] = bad if bad else 0.0
        if bad == 0.0:
            sig["c.mp4"] = np.zeros_like(sig["c.mp4"])         # a silent head: NCC 0 under the floor
        assert propose(c, ref, Decoder(sig)) is None
    with pytest.raises(ZeroDivisionError):
        propose(c, ref, dec, sr=0)


# ---- the correlation against scipy -----------------------------------------------------------

@pytest.mark.parametrize("m, r, seed", [(200, 1000, 1), (1000, 1013, 2), (64, 64, 3), (4000, 12000, 4)])
def test_refine_lag_matches_scipy(m, r, seed):
    rng = np.random.default_rng(seed)
    ref = signal.lfilter([1.0], [1.0, -0.6], rng.normal(size=r)).astype(np.float32)
    k = int(rng.integers(0, r - m + 1))
    head = (ref[k:k + m] + rng.normal(0.0, 0.3, m)).astype(np.float32)
    cc = signal.correlate(ref, head, mode="valid", method="fft")
    p = int(np.argmax(cc))
    want = float(p) if p in (0, len(cc) - 1) else \
        p + 0.5 * (cc[p - 1] - cc[p + 1]) / (cc[p - 1] - 2 * cc[p] + cc[p + 1])
    w = ref[p:p + m]
    want_ncc = float(np.dot(head, w) / (np.linalg.norm(head) * np.linalg.norm(w)))
    lag, ncc = cp.refine_lag(head, ref, 1000)
    assert lag * 1000 == pytest.approx(want, abs=1e-3)
    assert ncc == pytest.approx(want_ncc, rel=1e-5)
    assert type(lag) is float and type(ncc) is float
    assert cp._ncc_at(head, ref, p) == pytest.approx(want_ncc, rel=1e-5)


def test_refine_lag_edges():
    x = noise(1)
    assert cp.refine_lag(x[:1], x, SR) is None
    assert cp.refine_lag(x, x[:10], SR) is None
    x[:-10] *= 0.01                                            # a loud tail: its peak is the last lag
    lag, _ = cp.refine_lag(x[-10:], x, SR)                     # ... used unrefined
    assert lag * SR == len(x) - 10
    assert cp.refine_lag([1.0, 2.0, 3.0], [0.0, 1.0, 2.0, 3.0, 0.0], 1) == (1.0, pytest.approx(1.0))
    assert (cp._ncc_at(x[:4], x, len(x) - 3), cp._ncc_at(x[:4], x, -1), cp._ncc_at([], x, 0)) == (0.0, 0.0, 0.0)


# ---- the pass ----------------------------------------------------------------------------------

def pass_scene():
    """A 100 s audio reference and a longer camera file both at 0; clips a and b inside."""
    sig = noise(100)
    sigs = {"mix.wav": sig, "cam.mp4": sig, "a.mp4": sig[640:640 + 128].copy(), "b.mp4": sig[1920:1920 + 128].copy()}
    mix = rec("mix", 0.0, "manual_override", dur=100.0, name="mix.wav")   # placed, never refined
    cam = rec("cam", 0.0, "clock_positioned", dur=200.0)
    a = rec("a", 10.25, "pending_review", 2.0)
    b = rec("b", 30.0 - 0.125, "auto_accepted", 2.0)
    paths = {k: f"{k}.mp4" if k not in ("mix",) else "mix.wav" for k in ["mix", "cam", "a", "b"]}
    return [mix, cam, a, b], paths, Decoder(sigs)


def test_the_pass_moves_displaced_clips_and_returns_exactly_them():
    results, paths, dec = pass_scene()
    mix, cam, a, b = results
    before = {r.clip_id: r.model_dump() for r in results}
    assert cp.apply_crudepolish(results, paths, frame_rate=25.0, sr=SR, decode=dec) == [a, b]
    assert (a.offset_seconds, b.offset_seconds) == (pytest.approx(10.0, abs=1 / SR), pytest.approx(30.0, abs=1 / SR))
    assert (a.offset_frames, b.offset_frames) == (round(a.offset_seconds * 25), round(b.offset_seconds * 25))
    for r in results:
        want = dict(before[r.clip_id])
        if r in (a, b):
            want.update(offset_seconds=r.offset_seconds, offset_frames=r.offset_frames)
        assert r.model_dump() == want
    # The audio recording is every clip's reference, though the camera file is longer.
    assert sorted(p for p, *_ in dec.calls) == ["a.mp4", "b.mp4", "mix.wav", "mix.wav"]
    # Nothing more to do: the clips sit on their matches.
    assert cp.apply_crudepolish(results, paths, sr=SR, decode=dec) == []


@pytest.mark.parametrize("change", ["status_placed_only", "no_duration", "no_path", "no_ref_path", "not_covered"])
def test_clips_that_are_not_refined(change):
    results, paths, dec = pass_scene()
    mix, cam, a, b = results
    if change == "status_placed_only":
        a.status, b.status = "clock_positioned", "manual_override"
    elif change == "no_duration":
        a.duration_seconds, b.duration_seconds = 0.0, None
    elif change == "no_path":
        paths.pop("a"), paths.update(b=None)
    elif change == "no_ref_path":
        paths.pop("mix"), paths.pop("cam")
    else:
        mix.duration_seconds, cam.status = 5.0, "parked"
    assert cp.apply_crudepolish(results, paths, sr=SR, decode=dec) == []
    assert dec.calls == []


def test_a_moving_reference_does_not_carry_its_dependant_and_map_order_only_orders_the_list(monkeypatch):
    results, paths, dec = pass_scene()
    mix, cam, a, b = results
    mix.status, mix.offset_seconds = "pending_review", 0.125   # mix moves too, by -0.125
    cam.status = "parked"
    real = sync_io.map_media
    monkeypatch.setattr(sync_io, "map_media", lambda *args: real(*args)[::-1])
    # a covers nothing else; mix's own reference would be a: none covers mix, so mix stays.
    got = cp.apply_crudepolish(results, paths, sr=SR, decode=dec)
    assert got == [b, a]
    # b is measured against mix's old position: its truth (30.0) plus mix's old 0.125.
    assert (a.offset_seconds, b.offset_seconds) == (pytest.approx(10.125, abs=1 / SR),
                                                    pytest.approx(30.125, abs=1 / SR))


def test_failures(monkeypatch):
    results, paths, dec = pass_scene()
    a, b = results[2:]
    assert cp.apply_crudepolish(results, paths, sr=SR, decode=Decoder(dec.signals, fail=["a.mp4"])) == [b]
    assert a.offset_seconds == 10.25
    results, paths, dec = pass_scene()
    before = [r.model_dump() for r in results]
    with pytest.raises(ZeroDivisionError):
        cp.apply_crudepolish(results, paths, sr=0, decode=dec)
    with pytest.raises(ValueError):
        cp.apply_crudepolish(results, paths, sr=SR, decode=dec, max_workers=0)
    assert [r.model_dump() for r in results] == before
    assert cp.apply_crudepolish(results[:2], paths, decode=dec, max_workers=0) == []
    calls = []
    monkeypatch.setattr(sync_io, "map_media", lambda *args: calls.append(args) or [])
    assert cp.apply_crudepolish(results[:2], paths, decode=dec) == [] and calls == []
    assert cp.apply_crudepolish(results, paths, decode=dec, max_workers=5) == []
    (run, jobs, key, workers, pool), = calls
    assert workers == 2 and [key(j) for j in jobs] == [__import__("pathlib").Path("a.mp4"),
                                                       __import__("pathlib").Path("b.mp4")]
    assert jobs[0] == (results[2], results[0], "a.mp4", "mix.wav")
    with pytest.raises(TypeError):
        cp.apply_crudepolish(results, paths, decoder=dec)


def test_eight_jobs_decode_at_once():
    sig = noise(100)
    results, paths, sigs = [rec("mix", 0.0, dur=100.0, name="mix.wav")], {"mix": "mix.wav"}, {"mix.wav": sig}
    for k in range(8):
        results.append(rec(f"c{k}", 5.0 + 10 * k + 0.25, "pending_review", 2.0))
        paths[f"c{k}"] = f"c{k}.mp4"
        sigs[f"c{k}.mp4"] = sig[(5 + 10 * k) * SR:(7 + 10 * k) * SR].copy()
    dec = Decoder(sigs, barrier=threading.Barrier(8))     # the clip heads wait for each other
    assert len(cp.apply_crudepolish(results, paths, sr=SR, decode=dec)) == 8
    assert all(r.offset_seconds == pytest.approx(5.0 + 10 * k, abs=1 / SR) for k, r in enumerate(results[1:]))


def test_module_surface():
    assert cp._REFINABLE == ("auto_accepted", "pending_review")
    from vontra_ko.config import PLACED_STATUSES
    assert cp._PLACED is PLACED_STATUSES
    results, _, _ = pass_scene()
    assert cp._placed_intervals(results) == results
    results[0].duration_seconds = None
    results[1].status = "parked"
    results[2].status = "pending_review"
    assert cp._placed_intervals(results) == results[2:]


# ---- end to end on files ---------------------------------------------------------------------

def test_end_to_end_on_ffmpeg_made_files(tmp_path):
    master = make_master(tmp_path / "mix.wav", 40.0)
    start = 10 * RATE + 1237
    clip = cut(master, tmp_path / "cam_0001.wav", start, 15.0)
    truth = start / RATE
    mix = rec("mix", 0.0, dur=40.0, name="mix.wav")
    c = rec("c", truth + 0.3, "pending_review", 15.0, name="cam_0001.mp4")
    other = rec("o", truth + 0.2, "auto_accepted", 15.0)      # no path: never decoded
    assert cp.apply_crudepolish([mix, c, other], {"mix": master, "c": clip.path}) == [c]
    assert abs(c.offset_seconds - truth) <= 1 / cp.FS_COARSE_HZ
    assert c.offset_frames == round(c.offset_seconds * 25.0)
    assert other.offset_seconds == truth + 0.2
