"""The module's surface: request records, constants, hooks, bindings read at call time,
the usability rule and argument refusals."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path, PurePosixPath

import pytest

from vontra_ko.modules.corvane import earagree, pipeline as pl


def test_clip_task_and_request_records():
    rows = [
        (pl.ClipTask("cam", "/x/C0001.MP4"), ("cam", "/x/C0001.MP4", None, "C0001.MP4")),
        (pl.ClipTask("cam", Path("rec/ZOOM0001.WAV"), 12.5), ("cam", Path("rec/ZOOM0001.WAV"), 12.5, "ZOOM0001.WAV")),
        (pl.ClipTask("cam", "/x/C0001.MP4", clip_name="other"), ("cam", "/x/C0001.MP4", None, "other")),
        (pl.ClipTask("cam", "/x/C0001.MP4", clip_name=" "), ("cam", "/x/C0001.MP4", None, " ")),
        (pl.ClipTask("cam", "/"), ("cam", "/", None, "")),
    ]
    for task, want in rows:
        assert (task.device_id, task.clip_path, task.expected_start_sec, task.clip_name) == want
        assert type(task.clip_path) is type(want[1])  # stored as given
    assert pl.ClipTask("a", "/p/x.wav") == pl.ClipTask("a", "/p/x.wav", None, "x.wav")
    t = pl.ClipTask("a", "/p/x.wav")
    t.expected_start_sec = 3.0  # mutable
    req = pl.PipelineRequest("r1", "/m.wav", [t])
    assert (req.chronology_mode, req.frame_rate, req.project_path) == ("smart_auto", 25.0, None)
    assert req == pl.PipelineRequest("r1", "/m.wav", [pl.ClipTask("a", "/p/x.wav", 3.0)])
    assert [f for f in pl.PipelineRequest.__dataclass_fields__] == [
        "run_id", "master_path", "clips", "chronology_mode", "frame_rate", "project_path"]


def test_constants_hooks_and_logger():
    assert {k: getattr(pl, k) for k in [
        "_MIN_USABLE_DURATION_SEC", "_MIN_OVERLAP_SEC", "_REFINE_TRUSTED_SCORE", "_REFINE_WINDOW_SEC",
        "_REFINE_AGREE_TOL_SEC", "_REFINE_GROSS_VIOLATION_SEC", "_REFINE_MIN_RELOCATE_SCORE"]} == {
        "_MIN_USABLE_DURATION_SEC": 5.0, "_MIN_OVERLAP_SEC": 5.0, "_REFINE_TRUSTED_SCORE": 15.0,
        "_REFINE_WINDOW_SEC": 120.0, "_REFINE_AGREE_TOL_SEC": 2.0, "_REFINE_GROSS_VIOLATION_SEC": 600.0,
        "_REFINE_MIN_RELOCATE_SCORE": 6.0}
    assert not hasattr(pl, "_NARROW_XCORR_FOR_TEST") and not hasattr(pl, "_PAIRWISE_XCORR_FOR_TEST")
    assert pl.logger.name == "vontra_ko.modules.corvane.pipeline"
    from vontra_ko.modules.corvane import faintmend, preprocess
    assert pl.faintmend is faintmend and pl.decode_to_mono is preprocess.decode_sync_to_mono
    # The run entry is the service layer's wrapper around the coroutine function.
    assert pl.run_pipeline.__wrapped__.__name__ == "run_pipeline"


USABILITY = [
    ((10.0, 4.9, 100.0), True), ((10.0, 5.0, 100.0), False), ((98.0, 20.0, 100.0), True),
    ((95.0, 20.0, 100.0), False), ((-10.0, 12.0, 100.0), True), ((100.0, None, 100.0), True),
    ((99.9, None, 100.0), False),
]


@pytest.mark.parametrize("args,unusable", USABILITY)
def test_usability_rule(args, unusable):
    assert pl.classify_sync_usability(*args) is unusable


def test_usability_thresholds_are_keyword_only():
    with pytest.raises(TypeError):
        pl.classify_sync_usability(10.0, 4.9, 100.0, 1.0)
    assert pl.classify_sync_usability(10.0, 4.9, 100.0, min_duration_sec=1.0) is True  # overlap 4.9
    assert pl.classify_sync_usability(10.0, 4.9, 100.0, min_duration_sec=1.0, min_overlap_sec=4.9) is False
    assert pl.classify_sync_usability(95.0, 20.0, 100.0, min_overlap_sec=5.5) is True
    with pytest.raises(TypeError):
        pl._process_clip_sync("m", pl.ClipTask("a", "b"), 1.0)


def test_missing_setting_fails_the_import(tmp_path):
    code = textwrap.dedent("""
        import vontra_ko.modules.corvane.config as c
        del c.PAIRWISE_WINDOW_SEC
        try:
            import vontra_ko.modules.corvane.pipeline
        except ImportError as e:
            print("refused", e, e.__cause__)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ), check=True).stdout
    assert out.startswith("refused") and "PAIRWISE_WINDOW_SEC" in out


def test_gate_text_is_the_consistency_reason():
    assert earagree.AUDIO_INCONSISTENT_REASON == "audio does not match consistently"


def usability_statement(offset, dur, master, *, min_duration_sec=5.0, min_overlap_sec=5.0):
    if dur is not None and dur < min_duration_sec:
        return True
    if dur is None:
        return offset >= master
    return min(offset + dur, master) - max(offset, 0.0) < min_overlap_sec


from hypothesis import given, strategies as st

_num = st.floats(allow_nan=True, allow_infinity=True) | st.integers(-10**6, 10**6)


@given(_num, st.none() | _num, _num, _num, _num)
def test_usability_rule_is_the_statement(offset, dur, master, min_dur, min_overlap):
    kw = dict(min_duration_sec=min_dur, min_overlap_sec=min_overlap)
    assert pl.classify_sync_usability(offset, dur, master, **kw) is usability_statement(offset, dur, master, **kw)
