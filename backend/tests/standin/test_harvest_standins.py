"""The stand-ins the crowd harvest calls: the ingest service's stream choice and audio
plans, the session timeline and the device placement."""

import subprocess

import pytest

from vontra_ko.modules.audio.mix.render import ClipPlacement
from vontra_ko.modules.corvane import placement, run_control
from vontra_ko.modules.engine import timeline
from vontra_ko.modules.ingest import audio_input
from vontra_ko.modules.ingest.audio_input import AudioConcatPlan, AudioInputUnknown


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *map(str, args)], check=True, timeout=60)


def test_stream_choice_of_the_ingest_service(tmp_path):
    audio_input.clear()
    two = tmp_path / "two.mkv"
    ffmpeg("-f", "lavfi", "-i", "sine=r=8000:d=0.2", "-f", "lavfi", "-i", "sine=r=8000:d=0.2", "-map", "0", "-map", "1",
           "-ac:0", "1", "-ac:1", "2", "-disposition:a:0", "0", "-disposition:a:1", "0", "-c:a", "pcm_s16le", two)
    sel = audio_input.resolve_audio_input_checked(str(two), cancel_token=None)
    assert (sel.path, sel.ordinal, sel.map_args, sel.stream_count) == (two, 1, ["-map", "0:a:1"], 2)
    silent = tmp_path / "silent.mkv"
    ffmpeg("-f", "lavfi", "-i", "color=c=black:s=16x16:d=0.2", "-c:v", "ffv1", silent)
    with pytest.raises(AudioInputUnknown):
        audio_input.resolve_audio_input_checked(silent)
    assert [c[0] for c in audio_input.checked_calls] == [str(two), silent]
    # Inside a cancelled run the probe is not started: both resolutions raise the cancellation.
    with run_control.cancel_scope() as flag:
        flag.set()
        with pytest.raises(run_control.SyncCancelled):
            audio_input.resolve_audio_input_checked(str(two))
        with pytest.raises(run_control.SyncCancelled):
            audio_input.resolve_audio_input(str(two))


def test_plan_generation_check(tmp_path):
    path = tmp_path / "a.wav"
    path.write_bytes(b"one")
    plan = AudioConcatPlan((path,), ("sel",), (audio_input.source_generation_record(path),))
    plan.check_generation()
    path.write_bytes(b"changed")
    with pytest.raises(AudioInputUnknown):
        plan.check_generation()


def test_timeline_and_placement():
    clips = [ClipPlacement("/a", 0.0, 2.0), ClipPlacement("/b", 2.0, 2.0)]
    assert timeline._window_clip(clips, 2.0) is clips[1] and timeline._window_clip(clips, 4.0) is None
    assert timeline._clip_local_time(clips[1], 3.5) == 1.5
    device = placement.resolve_device({"devices": {"cam": {"kind": "video", "clips": clips}}}, "cam")
    assert (device.clips, device.kind) == (clips, "video")
