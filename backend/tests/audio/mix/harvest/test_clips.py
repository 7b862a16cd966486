"""From a session time to the clip that holds it: recorder keys, comparable primaries, the
clip under a time and its media time, audition clips, source names and peak file names."""

from pathlib import Path

import pytest

from vontra_ko.modules.audio.mix import harvest
from vontra_ko.modules.audio.mix.render import ClipPlacement, _probe_duration_seconds
from vontra_ko.modules.corvane import placement
from vontra_ko.modules.engine import timeline


@pytest.fixture(autouse=True)
def clean_standins():
    timeline.clear()
    placement.clear()
    yield
    timeline.clear()
    placement.clear()


@pytest.mark.parametrize("device_id, recorder", [
    ("rec1__in2", "rec1"), ("rec1__in2__x", "rec1"), ("cam", "cam"), ("__in2", ""), ("a__b", "a")])
def test_recorder_of(device_id, recorder):
    assert harvest.recorder_of(device_id) == recorder


@pytest.mark.parametrize("crowd, primary, roots, comparable", [
    ("a__b", "a__c", (), False),          # two inputs of one recorder
    ("a__b", "c__b", (), True),
    ("a", "a", (), False),
    ("a", None, (), False),
    ("x", "y", ("/m/r", "/m/r/"), False),  # the same folder
    ("x", "y", ("/m/r", Path("/m//./r")), False),
    ("x", "y", ("rec/a", "rec/A"), True),
    ("x", "y", ("rec/a", "rec/b/../a"), True),
    ("x", "y", ("/m/r", None), True),      # one root alone is ignored
    ("x", "y", ("", ""), False),           # empty roots are present and the same
])
def test_is_comparable_primary(crowd, primary, roots, comparable):
    assert harvest.is_comparable_primary(crowd, primary, *roots) is comparable


def test_is_comparable_primary_reads_recorder_of_from_the_module(monkeypatch):
    monkeypatch.setattr(harvest, "recorder_of", lambda device_id: "same")
    assert harvest.is_comparable_primary("a", "b") is False


CLIPS = [ClipPlacement("/m/A.wav", 0.0, 10.0), ClipPlacement("/m/B.wav", 10.0, 5.0, source_name="cam1_B.wav")]


def test_window_clip_and_local_time():
    assert harvest.resolve_window_clip(CLIPS, 12.0) is CLIPS[1]
    assert harvest.resolve_window_clip(CLIPS, 15.0) is None
    assert harvest.clip_local_time(CLIPS[1], 12.5) == 2.5
    timeline.clear()
    assert harvest.resolve_window_clip([], 1.0) is None
    assert harvest.resolve_window_clip(None, 1.0) is None
    assert timeline.calls == []   # the timeline is not asked without clips


def config_of(kind, clips):
    return {"devices": {"dev": {"kind": kind, "clips": clips}}}


@pytest.mark.parametrize("kind, video", [("video", True), ("audio", False)])
def test_resolve_audition_clip(kind, video):
    config = config_of(kind, CLIPS)
    assert harvest.resolve_audition_clip(config, "dev", 20.0) == (None, video)
    clip, is_video = harvest.resolve_audition_clip(config, "dev", 11.0)
    assert is_video is video
    # A new record of the path, offset and duration only.
    assert clip == ClipPlacement("/m/B.wav", 10.0, 5.0) and clip is not CLIPS[1]
    assert placement.calls[-1] == ("dev", _probe_duration_seconds)


def test_resolve_audition_clip_goes_through_the_module(monkeypatch):
    monkeypatch.setattr(harvest, "resolve_window_clip", lambda clips, start: CLIPS[0])
    assert harvest.resolve_audition_clip(config_of("audio", []), "dev", 99.0)[0] == ClipPlacement("/m/A.wav", 0.0, 10.0)


@pytest.mark.parametrize("source_name, name", [("cam1_B.wav", "cam1_B.wav"), ("", "B.wav"), (None, "B.wav")])
def test_clip_source_name(source_name, name):
    assert harvest.clip_source_name(ClipPlacement("/m/B.wav", 0.0, 1.0, source_name=source_name)) == name


def test_clip_source_name_of_a_record_without_the_member():
    class Bare:
        path = "/m/C.wav"
    assert harvest.clip_source_name(Bare()) == "C.wav"


def test_find_clip_by_source_name():
    own = ClipPlacement("/m/x.wav", 0.0, 1.0, source_name="other.wav")   # found by file name last
    named = ClipPlacement("/m/y.wav", 1.0, 1.0, source_name="x.wav")
    plain = ClipPlacement("/m/z.wav", 2.0, 1.0)
    assert harvest.find_clip_by_source_name([own, named, plain], "x.wav") is named
    assert harvest.find_clip_by_source_name([own, plain], "x.wav") is own
    assert harvest.find_clip_by_source_name([own, plain], "z.wav") is plain
    assert harvest.find_clip_by_source_name([own, plain], "Z.wav") is None
    assert harvest.find_clip_by_source_name([], "x.wav") is None
    with pytest.raises(TypeError):
        harvest.find_clip_by_source_name(None, "x.wav")


def test_peaks_clip_name():
    clips = [ClipPlacement("/m/C0011.MP4", 0.0, 1.0), ClipPlacement("/m/C0012.MP4", 1.0, 1.0)]
    video = {"devices": {"cam2": {"kind": "video", "clips": clips}}}
    assert harvest.peaks_clip_name(video, "cam2", "cam2_C0012.wav") == "C0012.MP4"
    assert harvest.peaks_clip_name(video, "cam2", "cam2_C0012.WAV") == "cam2_C0012.WAV"
    assert placement.calls[-1] == ("cam2", "absent")
    # Not a video device: the clips are not looked at.
    audio = {"devices": {"rec": {"kind": "audio", "clips": [object()]}}}
    assert harvest.peaks_clip_name(audio, "rec", "rec_C0012.wav") == "rec_C0012.wav"


def test_service_errors_pass():
    with pytest.raises(KeyError):
        harvest.resolve_audition_clip({"devices": {}}, "dev", 1.0)
    with pytest.raises(AttributeError):
        harvest.clip_local_time(object(), 1.0)
