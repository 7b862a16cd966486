"""The second pass and the recovery: which clips are measured, what replaces a record and
what stays the very object, their trace events, and the real correlations against scipy."""

import numpy as np
import pytest
from scipy import signal

from conftest import traced
from vontra_ko.config import CorvaneResult
from vontra_ko.modules.corvane import pipeline as pl

FS = pl.FS_COARSE_HZ
INCONSISTENT = "audio does not match consistently"


def rec(name, offset, score, status="auto_accepted", device="cam", dur=60.0, **kw):
    return CorvaneResult(clip_id=f"{device}/{name}", device_id=device, clip_name=name, offset_frames=round(offset * 25),
                         offset_seconds=offset, standard_score=score, confidence_bucket="high", status=status,
                         duration_seconds=dur, **kw)


def tasks(results):
    return {r.clip_id: pl.ClipTask(r.device_id, f"/c/{r.device_id}/{r.clip_name}", clip_name=r.clip_name) for r in results}


@pytest.fixture
def hooks(monkeypatch):
    """Installs measurement hooks for one test; the module never keeps them."""
    def install(name, fn):
        monkeypatch.setattr(pl, name, fn, raising=False)
    return install


@pytest.fixture
def decoded(monkeypatch):
    """decode_to_mono answers from a dict path -> samples (or an exception)."""
    table, calls = {}, []

    def decode(path, target_sr, start_sec=None, duration_sec=None):
        calls.append((path, target_sr, start_sec, duration_sec))
        got = table[path]
        if isinstance(got, BaseException):
            raise got
        if callable(got):
            got = got(start_sec, duration_sec)
        return np.asarray(got), target_sr

    monkeypatch.setattr(pl, "decode_to_mono", decode)
    return table, calls


def refine_scene(suspect_offset=900.0, suspect_score=8.0):
    """Four numbered clips 100 s apart, trusted, but C0003 measured at suspect_offset."""
    return [rec("C0001.MP4", 0.0, 20.0), rec("C0002.MP4", 100.0, 20.0), rec("C0003.MP4", suspect_offset, suspect_score),
            rec("C0004.MP4", 300.0, 20.0)]


def test_refine_leaves_the_very_list_when_nothing_strays(hooks):
    hooks("_NARROW_XCORR_FOR_TEST", lambda *a: pytest.fail("measured"))
    results = [rec("C0001.MP4", 0.0, 20.0), rec("C0002.MP4", 100.0, 20.0), rec("C0003.MP4", 200.0, 3.0),
               rec("C0004.MP4", 300.0, 20.0), rec("intro.wav", 9999.0, 1.0)]
    assert pl._refine_weak_clips(results, np.zeros(10, np.float32), 1200.0, tasks(results), 25.0) is results
    two = [rec("C0001.MP4", 0.0, 20.0), rec("C0002.MP4", 900.0, 2.0)]  # one trusted anchor only
    assert pl._refine_weak_clips(two, np.zeros(10, np.float32), 1200.0, tasks(two), 25.0) is two
    assert traced() == []


@pytest.mark.parametrize("measured,want", [
    ((200.5, 12.0), ("high", "auto_accepted", 5012)),
    ((200.0, 10.0), ("high", "auto_accepted", 5000)),
    ((200.54, 9.99), ("medium", "timestamp_positioned", 5014)),
])
def test_refine_replaces_an_accepted_measurement(hooks, decoded, measured, want):
    table, _ = decoded
    got = []
    hooks("_NARROW_XCORR_FOR_TEST", lambda clip, prior, order: got.append((clip.dtype, prior, order)) or measured)
    results = refine_scene()
    results[2] = rec("C0003.MP4", 900.0, 8.0, gate_reason="clock", gate_status="pending_review", recovered_via="chain")
    for t in tasks(results).values():
        table[t.clip_path] = np.ones(4, np.float64)
    out = pl._refine_weak_clips(results, np.zeros(10, np.float32), 1200.0, tasks(results), 25.0)
    assert out is not results and [a is b for a, b in zip(out, results)] == [True, True, False, True]
    assert got == [(np.float32, 200.0, 3)]
    new = out[2]
    bucket, status, frames = want
    assert (new.offset_seconds, new.standard_score, new.confidence_bucket, new.status, new.offset_frames) == (
        measured[0], measured[1], bucket, status, frames)
    assert (new.chronology_expected_sec, new.chronology_agrees, new.duration_seconds) == (200.0, True, 60.0)
    assert (new.gate_reason, new.gate_status, new.recovered_via) == (None, None, None)
    assert traced() == [("info", "corvane.refine.replaced", [
        ("clip", "cam/C0003.MP4"), ("device", "cam"), ("old_offset", 900.0), ("new_offset", round(measured[0], 3)),
        ("delta", round(measured[0] - 900.0, 3)), ("old_score", 8.0), ("new_score", round(measured[1], 2))])]


def test_refine_keeps_refused_undecodable_and_unmeasured_clips(hooks, decoded):
    table, _ = decoded
    results = refine_scene(suspect_offset=500.0)
    results.append(rec("C0005.MP4", 5000.0, 3.0, gate_reason=INCONSISTENT))  # neither anchor nor candidate
    by_id = tasks(results)
    for t in by_id.values():
        table[t.clip_path] = np.ones(4, np.float32)
    hooks("_NARROW_XCORR_FOR_TEST", lambda *a: (200.25, 7.0))
    out = pl._refine_weak_clips(results, np.zeros(10, np.float32), 1200.0, by_id, 25.0)
    assert out is not results and all(a is b for a, b in zip(out, results))
    assert traced() == [("info", "corvane.refine.kept", [
        ("clip", "cam/C0003.MP4"), ("device", "cam"), ("measured_offset", 500.0), ("rejected_offset", 200.25),
        ("measured_score", 8.0), ("new_score", 7.0)])]
    hooks("_NARROW_XCORR_FOR_TEST", None)  # None means the real measurement again
    table[by_id["cam/C0003.MP4"].clip_path] = OSError("unreadable")
    assert all(a is b for a, b in zip(pl._refine_weak_clips(results, np.zeros(10, np.float32), 1200.0, by_id, 25.0), results))
    del by_id["cam/C0003.MP4"]
    assert all(a is b for a, b in zip(pl._refine_weak_clips(results, np.zeros(10, np.float32), 1200.0, by_id, 25.0), results))
    assert len(traced()) == 1


def test_refine_clamps_the_prior_into_the_master(hooks, decoded):
    table, _ = decoded
    priors = []
    hooks("_NARROW_XCORR_FOR_TEST", lambda clip, prior, order: priors.append(prior))
    late = [rec("C0001.MP4", 1000.0, 20.0), rec("C0002.MP4", 1100.0, 20.0), rec("C0003.MP4", 10.0, 3.0)]
    early = [rec("C0002.MP4", -50.0, 20.0), rec("C0003.MP4", 0.0, 20.0), rec("C0001.MP4", 900.0, 3.0)]
    for results in (late, early):
        for t in tasks(results).values():
            table[t.clip_path] = np.ones(4, np.float32)
        pl._refine_weak_clips(results, np.zeros(10, np.float32), 1050.0, tasks(results), 25.0)
    assert priors == [1049.0, 0.0]


def noise(seconds, seed=3):
    return np.random.default_rng(seed).standard_normal(int(seconds * FS)).astype(np.float32)


def oracle(excerpt, clip):
    """The scipy/numpy statement of the narrow measurement: (peak index, score)."""
    x = excerpt / (np.linalg.norm(excerpt) + 1e-9)
    c = clip / (np.linalg.norm(clip) + 1e-9)
    cc = signal.correlate(x, c, mode="valid", method="fft")
    peak = int(np.argmax(cc))
    sd = float(np.std(cc))
    return peak, (float(cc[peak]) - float(np.mean(cc))) / sd if sd > 1e-9 else 0.0


def test_narrow_measurement_against_scipy(decoded):
    table, _ = decoded
    master = noise(700.0)
    results = refine_scene()
    by_id = tasks(results)
    cut = int(190.25 * FS)
    clip = master[cut:cut + 20 * FS]
    table[by_id["cam/C0003.MP4"].clip_path] = clip
    out = pl._refine_weak_clips(results, master, 700.0, by_id, 25.0)
    start = int(200.0 * FS) - int(120.0 * FS)
    peak, score = oracle(master[start:start + 20 * FS + 2 * int(120.0 * FS)], clip)
    assert start + peak == cut and out[2].offset_seconds == 190.25
    assert out[2].standard_score == pytest.approx(score, rel=1e-4)
    # A silent clip: a flat correlation scores 0.0 at the window's first position, and loses.
    table[by_id["cam/C0003.MP4"].clip_path] = np.zeros(20 * FS, np.float32)
    pl._refine_weak_clips(results, master, 700.0, by_id, 25.0)
    assert traced()[-1][2][3:] == [("rejected_offset", 80.0), ("measured_score", 8.0), ("new_score", 0.0)]
    # A window cut at the master's ends that is not longer than the clip: no measurement.
    table[by_id["cam/C0003.MP4"].clip_path] = master[: 700 * FS - 100]
    n = len(traced())
    out = pl._refine_weak_clips(results, master[: 700 * FS - 50], 700.0, by_id, 25.0)
    assert out[2] is results[2] and len(traced()) == n


def test_refine_rescues_a_loop_repeat_but_never_gives_up_much_stronger_audio(decoded):
    # The passage at 80 .. 120 s comes again at 830 .. 870 s. R0002 was recorded at 835 s, inside
    # the repeat, between R0001 and R0003; its first pass took the earlier copy, 755 s from where
    # the numbers put it. The narrow search there finds the true copy. A first score about as
    # high (the same audio) gives way to it; with one clearly higher the clip keeps its first
    # placement and waits for review, with the narrow match and its score beside it.
    table, _ = decoded
    master = noise(1000.0, seed=7)
    master[830 * FS:870 * FS] = master[80 * FS:120 * FS]
    clip = master[835 * FS:855 * FS] + 0.5 * noise(20.0, seed=8)

    def refined(first_score):
        results = [rec("R0001.WAV", 780.0, 30.0, dur=20.0), rec("R0002.WAV", 85.0, first_score, dur=20.0),
                   rec("R0003.WAV", 900.0, 30.0, dur=20.0)]
        by_id = tasks(results)
        table[by_id["cam/R0002.WAV"].clip_path] = clip
        out = pl._refine_weak_clips(results, master, 1000.0, by_id, 25.0)
        assert out[0] is results[0] and out[2] is results[2]
        return out[1]

    true_score = refined(1.0).standard_score  # a first score too weak to defend itself
    assert true_score > 10.0
    ratio = pl._CLEARLY_STRONGER_RATIO
    moved, kept = (835.0, true_score, "auto_accepted", "high", None, None), (85.0, "pending_review", "medium", 835.0, true_score)
    for first, want in [(1.2 * true_score, moved), (ratio * true_score * 0.999, moved),
                        (ratio * true_score, (85.0, ratio * true_score) + kept[1:]),
                        (5.0 * true_score, (85.0, 5.0 * true_score) + kept[1:])]:
        r = refined(first)
        assert (r.offset_seconds, r.standard_score, r.status, r.confidence_bucket, r.alternative_offset_seconds,
                r.alternative_score) == want, first
        assert r.offset_frames == round(r.offset_seconds * 25) and r.duration_seconds == 20.0
        event = traced()[-1]
        assert event[1] == ("corvane.refine.replaced" if want is moved else "corvane.refine.kept"), first


# ---- recovery ------------------------------------------------------------------------------------

E = 1_700_000_000.0


@pytest.fixture
def probed(monkeypatch):
    """_probe_creation_times_for answers from `cts` and counts its calls."""
    state = {"cts": {}, "calls": 0}

    def probe(clips, on_tick=None):
        state["calls"] += 1
        return {cid: state["cts"].get(cid) for cid in clips}

    monkeypatch.setattr(pl, "_probe_creation_times_for", probe)
    return state


def test_recovery_returns_the_very_list(probed, hooks):
    hooks("_PAIRWISE_XCORR_FOR_TEST", lambda *a: pytest.fail("measured"))
    confident = [rec("a.wav", 0.0, 20.0), rec("b.wav", 5.0, 3.0, status="manual_override")]
    assert pl._recover_weak_clips(confident, tasks(confident), 25.0) is confident and probed["calls"] == 0
    assert pl._recover_weak_clips([], {}, 25.0) == [] and probed["calls"] == 0
    weak = confident + [rec("c.wav", 50.0, 1.0, status="pending_review")]  # no prior at all
    assert pl._recover_weak_clips(weak, tasks(weak), 25.0) is weak and probed["calls"] == 1
    assert traced() == []


def test_recovery_by_chain_and_pairwise(probed, hooks):
    # cam: three back-to-back numbered files; the middle one is weak and far off.
    results = [rec("C0001.MP4", 100.0, 20.0), rec("C0002.MP4", 900.0, 3.0, status="pending_review"),
               rec("C0003.MP4", 220.0, 20.0),
               # rec: a weak recorder file with a usable own score, near two confident neighbours.
               rec("R1.wav", 150.0, 6.0, status="pending_review", device="rec"),
               rec("R2.wav", 400.0, 6.0, status="pending_review", device="rec2"),
               rec("X.wav", 130.0, 2.0, status="pending_review", device="odd", gate_reason=INCONSISTENT)]
    probed["cts"] = {"cam/C0001.MP4": E, "cam/C0002.MP4": E + 60.0, "cam/C0003.MP4": E + 120.0}
    measured = []

    def pairwise(weak, ref_off, ref, prior, dur):
        measured.append((weak.rsplit("/", 1)[1], ref.rsplit("/", 1)[1], ref_off, prior, dur))
        return {"R1.wav": (151.0, 9.0), "R2.wav": (401.0, 9.0)}[weak.rsplit("/", 1)[1]]

    hooks("_PAIRWISE_XCORR_FOR_TEST", pairwise)
    by_id = tasks(results)
    out = pl._recover_weak_clips(results, by_id, 25.0)
    assert [a is b for a, b in zip(out, results)] == [True, False, True, False, True, True]
    chain, r1, r2 = out[1], out[3], out[4]
    assert (chain.offset_seconds, chain.offset_frames, chain.status, chain.confidence_bucket, chain.recovered_via,
            chain.standard_score) == (160.0, 4000, "auto_accepted", "high", "chain", 3.0)
    # R1 is measured against the chain clip at its chain offset and the other confident cam clips.
    assert sorted(m[1] for m in measured if m[0] == "R1.wav") == ["C0001.MP4", "C0002.MP4", "C0003.MP4"]
    assert ("R1.wav", "C0002.MP4", 160.0, 150.0, 60.0) in measured
    # Three agreeing neighbours: "pairwise"; R2 overlaps nothing confident but R1, placed in this pass.
    assert (r1.offset_seconds, r1.status, r1.recovered_via) == (151.0, "auto_accepted", "pairwise")
    assert [m[1] for m in measured if m[0] == "R2.wav"] == [] and r2 is results[4]
    placed = traced("corvane.recover.placed")
    assert placed[0] == ("info", "corvane.recover.placed", [
        ("clip", "cam/C0002.MP4"), ("device", "cam"), ("via", "chain"), ("old_offset", 900.0), ("new_offset", 160.0),
        ("delta", -740.0), ("reviewable", False)])
    assert [p[2][2][1] for p in placed] == ["chain", "pairwise"]
    del by_id["rec/R1.wav"]
    with pytest.raises(KeyError):
        pl._recover_weak_clips(results, by_id, 25.0)


def test_recovery_single_match_and_refusal(probed, hooks):
    results = [rec("A.wav", 0.0, 20.0, dur=600.0), rec("W.wav", 100.0, 6.0, status="pending_review", device="w")]
    hooks("_PAIRWISE_XCORR_FOR_TEST", lambda *a: (100.05, 9.0))  # one match, agreeing with the clip's own
    out = pl._recover_weak_clips(results, tasks(results), 25.0)
    assert (out[1].offset_seconds, out[1].offset_frames, out[1].status, out[1].confidence_bucket, out[1].recovered_via) == (
        100.05, 2501, "pending_review", "medium", "pairwise")
    assert traced()[-1][2][2:] == [("via", "pairwise-single"), ("old_offset", 100.0), ("new_offset", 100.05),
                                   ("delta", 0.05), ("reviewable", True)]
    hooks("_PAIRWISE_XCORR_FOR_TEST", lambda *a: (400.0, 9.0))  # one far match against a usable own score
    assert pl._recover_weak_clips(results, tasks(results), 25.0) is results
    assert traced()[-1] == ("info", "corvane.recover.kept", [
        ("clip", "w/W.wav"), ("device", "w"), ("measured_offset", 100.0), ("rejected_offset", 400.0),
        ("agree_count", 1), ("score", 6.0)])
    hooks("_PAIRWISE_XCORR_FOR_TEST", lambda *a: (100.5, pl.PAIRWISE_MATCH_SCORE_FLOOR - 0.01))  # below the floor
    n = len(traced())
    assert pl._recover_weak_clips(results, tasks(results), 25.0) is results and len(traced()) == n


def test_recovery_does_not_depend_on_the_order_clips_finished_in(probed, hooks):
    # Six confident recorders cover the weak clip's window equally, more than the pass measures
    # against; two of them agree on the true place. The request's order decides which ones are
    # measured, whatever order the results arrived in.
    weak = rec("W.wav", 100.0, 6.0, status="pending_review", device="w")
    neighbours = [rec(f"N{i}.wav", 0.0, 20.0, device=f"n{i}", dur=600.0) for i in range(1, 7)]
    answers = {"N1.wav": (100.05, 9.0), "N2.wav": (100.06, 9.0)}
    hooks("_PAIRWISE_XCORR_FOR_TEST",
          lambda weak_path, off, ref, prior, dur: answers.get(ref.rsplit("/", 1)[1], (300.0 + len(ref), 9.0)))
    by_id = tasks([weak] + neighbours)
    outcomes = set()
    for arrived in ([weak] + neighbours, neighbours[::-1] + [weak], neighbours[3:] + [weak] + neighbours[:3]):
        out = pl._recover_weak_clips(arrived, by_id, 25.0)
        assert [r.clip_id for r in out] == [r.clip_id for r in arrived]
        w = next(r for r in out if r.clip_id == "w/W.wav")
        outcomes.add((w.offset_seconds, w.status, w.recovered_via))
    assert outcomes == {(100.055, "auto_accepted", "pairwise")}


def test_pairwise_measurement_against_scipy(decoded):
    table, calls = decoded
    ref = noise(600.0, seed=5)
    cut = int(250.5 * FS)
    weak = ref[cut:cut + 30 * FS]
    table["/w"] = weak
    table["/r"] = lambda start, dur: ref[int(round(start * FS)):int(round((start + dur) * FS))]
    W = pl.PAIRWISE_WINDOW_SEC
    got = pl._pairwise_xcorr("/w", 1000.0, "/r", 1000.0 + 250.0, 30.0)
    cstart = 250.0 - W
    excerpt = ref[int(cstart * FS):int((cstart + 30.0 + 2 * W) * FS)]
    peak, score = oracle(excerpt, weak)
    assert got[0] == 1000.0 + cstart + peak / FS and got[0] == pytest.approx(1250.5, abs=1e-9)
    assert got[1] == pytest.approx(score, rel=1e-4)
    assert calls == [("/w", FS, None, None), ("/r", FS, cstart, 30.0 + 2 * W)]
    # An expected position less than a window into the neighbour starts the excerpt at 0.
    calls.clear()
    pl._pairwise_xcorr("/w", 0.0, "/r", 60.0, 30.0)
    assert calls[1][2:] == (0.0, 30.0 + 2 * W)
    # No measurement: a weak clip at least as long as the excerpt, a failing decode, an empty clip.
    table["/long"] = noise(2 * W + 1, seed=1)
    assert pl._pairwise_xcorr("/long", 0.0, "/r", 300.0, 0.0) is None
    table["/bad"] = OSError("gone")
    assert pl._pairwise_xcorr("/bad", 0.0, "/r", 300.0, 30.0) is None
    table["/empty"] = np.zeros(0, np.float32)
    assert pl._pairwise_xcorr("/empty", 0.0, "/r", 300.0, 30.0) is None


@pytest.mark.parametrize("own, alternative, answer, want", [
    # A clip the second pass kept on its own match (700 s, score 30) for review, with a weaker
    # narrow match beside it: two neighbours agree on 100.005 s, scoring 9 there. Clearly weaker:
    # it keeps its match, with the neighbours' place beside it now.
    ((700.0, 30.0), (100.0, 9.0), 9.0, (700.0, None, "pending_review", 100.005, 9.0)),
    # ... but a narrow match scoring higher than the neighbours' stays beside it.
    ((700.0, 30.0), (100.0, 12.0), 9.0, (700.0, None, "pending_review", 100.0, 12.0)),
    # Neighbours scoring 21 there are not clearly weaker (30 is 1.5 times 20): moved, nothing left
    # beside it, and for review as every pairwise move of a strong match far away.
    ((700.0, 30.0), (100.0, 9.0), 21.0, (100.005, "pairwise", "pending_review", None, None)),
    # A strong own match the neighbours only nudge by less than a frame: accepted.
    ((100.04, 30.0), (None, None), 9.0, (100.005, "pairwise", "auto_accepted", None, None)),
    # ... by more than a frame, onto a clearly weaker match: it keeps its own, for review.
    ((100.1, 30.0), (None, None), 9.0, (100.1, None, "pending_review", 100.005, 9.0)),
])
def test_recovery_never_moves_a_clip_off_much_stronger_audio(probed, hooks, own, alternative, answer, want):
    weak = rec("W.wav", own[0], own[1], status="pending_review", device="w", dur=30.0,
               alternative_offset_seconds=alternative[0], alternative_score=alternative[1])
    results = [weak, rec("A.wav", 0.0, 20.0, device="a", dur=600.0), rec("B.wav", 0.0, 20.0, device="b", dur=600.0)]
    hooks("_PAIRWISE_XCORR_FOR_TEST", lambda weak_path, off, ref, prior, dur: (
        100.0 if ref.endswith("A.wav") else 100.01, answer))
    out = pl._recover_weak_clips(results, tasks(results), 25.0)
    r = out[0]
    assert out[1] is results[1] and out[2] is results[2] and r is not weak
    assert (r.offset_seconds, r.recovered_via, r.status, r.alternative_offset_seconds, r.alternative_score) == want
    assert r.confidence_bucket == ("high" if want[2] == "auto_accepted" else "medium")
    if want[1] is None:
        assert traced() == [("info", "corvane.recover.kept", [
            ("clip", "w/W.wav"), ("device", "w"), ("measured_offset", own[0]), ("rejected_offset", 100.005),
            ("agree_count", 2), ("score", own[1])])]
    else:
        assert traced("corvane.recover.placed")[-1][2][-1] == ("reviewable", want[2] == "pending_review")


def test_recovery_keeps_a_chained_clip_on_its_own_strong_audio(probed, hooks):
    # Three back-to-back files of one camera, the middle one weak: its chain puts it at 160 s.
    # With an own match too weak to defend itself it is accepted there, and a recorder clip near
    # it is measured against it there. With one of score 6 at 900 s it keeps that match and waits
    # for review with the chain's place beside it (no measurement of its audio supports 160 s),
    # and nothing is measured against it at a place it does not hold.
    neighbours = []

    def pairwise(weak, ref_off, ref, prior, dur):
        neighbours.append((ref.rsplit("/", 1)[1], ref_off))
        return None

    hooks("_PAIRWISE_XCORR_FOR_TEST", pairwise)
    probed["cts"] = {"cam/C0001.MP4": E, "cam/C0002.MP4": E + 60.0, "cam/C0003.MP4": E + 120.0}
    for score, want, measured in [(3.0, (160.0, "chain", "auto_accepted", None, None), ("C0002.MP4", 160.0)),
                                  (6.0, (900.0, None, "pending_review", 160.0, None), None)]:
        results = [rec("C0001.MP4", 100.0, 20.0), rec("C0002.MP4", 900.0, score, status="pending_review"),
                   rec("C0003.MP4", 220.0, 20.0), rec("R.wav", 165.0, 6.0, status="pending_review", device="rec",
                                                      dur=20.0)]
        neighbours.clear()
        r = pl._recover_weak_clips(results, tasks(results), 25.0)[1]
        assert (r.offset_seconds, r.recovered_via, r.status, r.alternative_offset_seconds, r.alternative_score) == want
        assert [n for n in neighbours if n[0] == "C0002.MP4"] == ([measured] if measured else [])
