"""The per-clip work: one clip measured, judged and recorded (every outcome of the decision
steps with the real confidence rules), its failure path, and the placement of a clip
without audio by its recording clock."""

import logging
import math
import os
import subprocess
from types import SimpleNamespace

import pytest

from conftest import M0, MASTER_SEC, traced
from vontra_ko.modules.corvane import pipeline as pl
from vontra_ko.modules.ingest import audio_input

GATE = ("audio does not match consistently", "pending_review")


@pytest.fixture
def clip_env(monkeypatch, runner, master_file):
    """A clip of 60 s with audio; scalestack and the chronology prior answer from `env`."""
    env = SimpleNamespace(measured=None, chrono=None, duration="60.0\n", resolve_error=None, has_audio=True,
                          master=master_file, calls=[])

    def resolve(path, project_path=None):
        env.calls.append(("resolve", project_path))
        if env.resolve_error is not None:
            raise env.resolve_error

    monkeypatch.setattr(audio_input, "resolve_audio_input", resolve)
    monkeypatch.setattr(pl, "_clip_has_audio_stream", lambda p: env.has_audio)
    env.runner = runner(lambda argv: env.duration if isinstance(env.duration, BaseException) else (0, env.duration))

    def scalestack(master, clip, **kw):
        env.calls.append(("scalestack", kw))
        return env.measured

    monkeypatch.setattr(pl, "run_scalestack", scalestack)
    monkeypatch.setattr(pl, "build_chronology", lambda **kw: env.chrono)
    return env


def measured(offset, score, quality="skipped", consistent=None, absent=False):
    fields = dict(offset_sec=offset, standard_score=score, consensus_quality=quality)
    if not absent:
        fields["audio_consistent"] = consistent
    return SimpleNamespace(**fields)


def chrono(prior, confidence="high"):
    return SimpleNamespace(expected_start_sec=prior, chronology_confidence=confidence)


TASK = pl.ClipTask("cam", "/clips/C0001.MP4", 99.0)


def run_clip(env, *, unreliable=False):
    return pl._process_clip_sync(str(env.master), TASK, MASTER_SEC, "smart_auto", "COARSE", "FINE", 25.0,
                                 unreliable, "/proj")


# (measurement, prior) -> (bucket, status, final offset, agrees, gate)
OUTCOMES = [
    ("top bucket", measured(10.5, 9.0), chrono(None), ("high", "auto_accepted", 10.5, None, None)),
    ("middle, agreeing", measured(100.0, 6.0), chrono(105.0, "medium"), ("medium", "auto_accepted", 100.0, True, None)),
    ("middle, disagreeing", measured(100.0, 6.0), chrono(105.5, "medium"), ("medium", "pending_review", 100.0, False, None)),
    ("middle, no prior", measured(100.0, 6.0), chrono(None, "low"), ("medium", "pending_review", 100.0, None, None)),
    ("consensus against a prior after the end", measured(30.0, 6.0, "consensus"), chrono(1200.5),
     ("low", "pending_review", 30.0, False, None)),
    ("prior exactly at the end", measured(30.0, 6.0, "consensus"), chrono(1200.0), ("medium", "pending_review", 30.0, False, None)),
    ("prior exactly -duration", measured(30.0, 6.0, "consensus"), chrono(-60.0), ("medium", "pending_review", 30.0, False, None)),
    ("prior before -duration", measured(30.0, 6.0, "consensus"), chrono(-60.5), ("low", "pending_review", 30.0, False, None)),
    ("not a consensus", measured(30.0, 6.0, "fallback"), chrono(1200.5), ("medium", "pending_review", 30.0, False, None)),
    ("low with a confident prior", measured(100.0, 4.0), chrono(102.0), ("low", "timestamp_positioned", 102.0, True, None)),
    ("low without one", measured(100.0, 4.0), chrono(102.0, "medium"), ("low", "failed", 100.0, True, None)),
    ("below every threshold", measured(100.0, 2.0), chrono(None), ("failed", "failed", 100.0, None, None)),
    ("out of set", measured(100.0, 6.0), chrono(500.0), ("failed", "failed", 100.0, False, None)),
    ("too little overlap", measured(1198.0, 9.0), chrono(None), ("failed", "failed", 1198.0, None, None)),
    ("inconsistent, accepted", measured(100.0, 9.0, consistent=False), chrono(None), ("low", "parked", 100.0, None, GATE)),
    ("inconsistent, failed", measured(1198.0, 9.0, consistent=False), chrono(None), ("failed", "failed", 1198.0, None, GATE)),
    ("consistent", measured(100.0, 9.0, consistent=True), chrono(None), ("high", "auto_accepted", 100.0, None, None)),
    ("no consistency field", measured(100.0, 9.0, absent=True), chrono(None), ("high", "auto_accepted", 100.0, None, None)),
    ("negative half frame", measured(-0.02, 9.0), chrono(None), ("high", "auto_accepted", -0.02, None, None)),
]


@pytest.mark.parametrize("name,res,prior,want", OUTCOMES, ids=[o[0] for o in OUTCOMES])
def test_outcomes(clip_env, name, res, prior, want):
    clip_env.measured, clip_env.chrono = res, prior
    r = run_clip(clip_env)
    bucket, status, final, agrees, gate = want
    assert (r.confidence_bucket, r.status, r.offset_seconds, r.chronology_agrees) == (bucket, status, final, agrees)
    assert (r.gate_reason, r.gate_status) == (gate or (None, None))
    assert r.offset_frames == round(final * 25.0) and type(r.offset_frames) is int
    assert (r.clip_id, r.device_id, r.clip_name, r.standard_score) == ("cam/C0001.MP4", "cam", "C0001.MP4", res.standard_score)
    assert (r.duration_seconds, r.chronology_expected_sec, r.manual_override_frames) == (60.0, prior.expected_start_sec, None)
    assert clip_env.calls == [("resolve", "/proj"), ("scalestack", {
        "expected_start_sec": 99.0, "clip_duration_sec": 60.0, "master_mfcc_coarse": "COARSE", "master_mfcc_fine": "FINE"})]
    assert traced() == []


def test_unreliable_priors_skip_only_the_prior_tests(clip_env):
    for res, prior, want in [
        (measured(30.0, 6.0, "consensus"), chrono(1200.5), ("medium", "pending_review")),  # step 9 skipped
        (measured(100.0, 6.0), chrono(500.0), ("medium", "pending_review")),              # out-of-set skipped
        (measured(1198.0, 9.0), chrono(None), ("failed", "failed")),                       # usability still applies
        (measured(100.0, 4.0), chrono(102.0), ("low", "timestamp_positioned")),
    ]:
        clip_env.measured, clip_env.chrono = res, prior
        r = run_clip(clip_env, unreliable=True)
        assert (r.confidence_bucket, r.status) == want


@pytest.mark.parametrize("answer", [(1, ""), (0, "N/A\n"), (0, ""), subprocess.TimeoutExpired("ffprobe", 10)])
def test_duration_probe_failures_leave_no_duration(clip_env, monkeypatch, answer):
    clip_env.runner.answer = lambda argv: answer
    clip_env.measured, clip_env.chrono = measured(100.0, 9.0), chrono(None)
    r = run_clip(clip_env)
    assert r.duration_seconds is None and r.status == "auto_accepted"
    assert clip_env.runner.calls[0][0][1:] == ["-v", "error", "-show_entries", "format=duration", "-of",
                                               "default=nw=1:nk=1", "/clips/C0001.MP4"]


def test_failure_path(clip_env, monkeypatch, caplog, trace):
    clip_env.measured, clip_env.chrono = measured(math.nan, 9.0), chrono(None)
    with caplog.at_level(logging.ERROR, logger="vontra_ko.modules.corvane.pipeline"):
        r = run_clip(clip_env)
    assert (r.offset_frames, r.offset_seconds, r.standard_score, r.confidence_bucket, r.status) == (0, 0.0, 0.0, "failed", "failed")
    assert (r.clip_id, r.duration_seconds, r.gate_reason) == ("cam/C0001.MP4", None, None)
    assert traced() == [("error", "corvane.pipeline.clip_failed", [
        ("clip_path", "/clips/C0001.MP4"), ("error_class", "ValueError"), ("error_msg", "cannot convert float NaN to integer")])]
    [rec] = [r for r in caplog.records if r.name == "vontra_ko.modules.corvane.pipeline"]
    assert (rec.msg, rec.args) == ("Corvane failed for %s", ("/clips/C0001.MP4",)) and rec.exc_info[0] is ValueError

    def interrupted(*a, **kw):
        raise KeyboardInterrupt

    monkeypatch.setattr(pl, "run_scalestack", interrupted)
    with pytest.raises(KeyboardInterrupt):
        run_clip(clip_env)

    trace.fail_with(OSError("trace store gone"))
    clip_env.resolve_error = RuntimeError("no input")
    with pytest.raises(OSError, match="trace store gone"):
        run_clip(clip_env)


def test_unknown_audio_input_of_a_clip_without_audio_is_placed_by_its_clock(clip_env, monkeypatch):
    placed = []
    monkeypatch.setattr(pl, "_position_no_audio_clip", lambda *a: placed.append(a) or "placed")
    clip_env.resolve_error = audio_input.AudioInputUnknown("nessuna traccia audio")
    clip_env.has_audio = False
    assert run_clip(clip_env) == "placed"
    assert placed == [(TASK, str(clip_env.master), MASTER_SEC, "smart_auto", 25.0)]
    clip_env.has_audio = True  # audio that cannot be resolved fails the clip
    assert run_clip(clip_env).status == "failed"
    assert traced()[-1][2][1] == ("error_class", "AudioInputUnknown")
    clip_env.resolve_error = None
    clip_env.has_audio = False  # a resolved input without an audio stream
    assert run_clip(clip_env) == "placed" and clip_env.calls[-1][0] == "resolve"


@pytest.fixture
def no_audio(monkeypatch, runner, master_file):
    env = SimpleNamespace(ct=None, prior=None, duration=(0, "60.0\n"), master=master_file)
    env.runner = runner(lambda argv: env.duration)
    monkeypatch.setattr(pl, "probe_creation_time", lambda p: env.ct)
    monkeypatch.setattr(pl, "build_chronology", lambda **kw: chrono(env.prior, "medium"))
    return env


def place(env, master_sec=MASTER_SEC):
    os.utime(env.master, (M0 + master_sec, M0 + master_sec))
    return pl._position_no_audio_clip(pl.ClipTask("cam", "/clips/C0009.MP4"), env.master, master_sec, "smart_auto", 25.0)


# (creation time after M0, chronology prior, duration answer, master seconds) ->
#   (placed offset or None, chronology_expected_sec, event fields after clip_path and device_id)
NO_AUDIO = [
    (400.0, None, (0, "60.0\n"), MASTER_SEC, 400.0, 400.0, [("offset_seconds", 400.0), ("positioned_by", "creation_time")]),
    (400.0, 9.0, (0, "60.0\n"), MASTER_SEC, 400.0, 400.0, [("offset_seconds", 400.0), ("positioned_by", "creation_time")]),
    (None, 500.0, (0, "60.0\n"), MASTER_SEC, 500.0, 500.0, [("offset_seconds", 500.0), ("positioned_by", "mtime")]),
    (-30.0, None, (0, "60.0\n"), MASTER_SEC, 0.0, -30.0, [("offset_seconds", 0.0), ("positioned_by", "creation_time")]),
    (None, 10800.0, (0, "60.0\n"), 3600.0, 10800.0, 10800.0, [("offset_seconds", 10800.0), ("positioned_by", "mtime")]),
    (None, 10800.1, (0, "60.0\n"), 3600.0, None, 10800.1, [
        ("implied_offset_seconds", 10800.1), ("master_duration_sec", 3600.0), ("reason", "implausible_clock_reference")]),
    (None, -3600.0, (0, ""), MASTER_SEC, 0.0, -3600.0, [("offset_seconds", 0.0), ("positioned_by", "mtime")]),
    (None, -3600.5, (1, ""), MASTER_SEC, None, -3600.5, [
        ("implied_offset_seconds", -3600.5), ("master_duration_sec", 1200.0), ("reason", "implausible_clock_reference")]),
    (None, None, subprocess.TimeoutExpired("ffprobe", 10), MASTER_SEC, None, None, [
        ("implied_offset_seconds", None), ("master_duration_sec", 1200.0), ("reason", "no_creation_time")]),
]


@pytest.mark.parametrize("ct,prior,duration,master_sec,offset,expected,event", NO_AUDIO)
def test_clip_without_audio(no_audio, ct, prior, duration, master_sec, offset, expected, event):
    no_audio.ct = None if ct is None else M0 + ct
    no_audio.prior, no_audio.duration = prior, duration
    r = place(no_audio, master_sec)
    dur = 60.0 if duration == (0, "60.0\n") else None
    assert r.duration_seconds == dur and r.standard_score == 0.0 and r.chronology_agrees is None
    assert r.chronology_expected_sec == pytest.approx(expected, abs=1e-6) if expected is not None else r.chronology_expected_sec is None
    head = [("clip_path", "/clips/C0009.MP4"), ("device_id", "cam")]
    if offset is None:
        assert (r.offset_seconds, r.offset_frames, r.confidence_bucket, r.status) == (0.0, 0, "failed", "failed")
        assert traced() == [("warning", "corvane.pipeline.clip_no_audio_unplaceable", head + event)]
    else:
        assert r.offset_seconds == pytest.approx(offset, abs=1e-6)
        assert (r.offset_frames, r.confidence_bucket, r.status) == (round(r.offset_seconds * 25.0), "low", "timestamp_positioned")
        assert traced() == [("info", "corvane.pipeline.clip_no_audio", head + event)]


def test_clip_without_audio_frames_round_to_even(no_audio):
    for prior, frames in [(10.5, 262), (12.38, 310), (10.54, 264)]:
        no_audio.prior = prior
        assert place(no_audio).offset_frames == frames
