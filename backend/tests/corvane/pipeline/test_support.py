"""Supporting functions of the run: the audio-stream test, the master's duration and
analysis, and the clip probes."""

import subprocess
import threading
import time
import wave
from pathlib import Path

import numpy as np
import pytest

from vontra_ko.modules.corvane import pipeline as pl
from vontra_ko.modules.ingest import audio_input

AUDIO_ARGV = ["-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0"]


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-y", "-loglevel", "error", "-nostdin", *map(str, args)], check=True)


@pytest.mark.parametrize("answer,has_audio", [
    ((0, "1\n"), True), ((0, ""), False), ((0, " \n\t"), False), ((0, "0\n"), True), ((1, ""), True),
    (subprocess.TimeoutExpired("ffprobe", 10), True), (FileNotFoundError("ffprobe"), True),
])
def test_audio_stream_answers(runner, monkeypatch, answer, has_audio):
    monkeypatch.setattr(pl, "get_ffprobe_path", lambda: "/bin/ffprobe")
    r = runner(lambda argv: answer)
    assert pl._clip_has_audio_stream(Path("/clips/C0001.MP4")) is has_audio
    assert r.calls == [(["/bin/ffprobe", *AUDIO_ARGV, "/clips/C0001.MP4"],
                        {"capture_output": True, "text": True, "timeout": 10})]


def test_audio_stream_companion_and_odd_paths(runner, monkeypatch, tmp_path):
    r = runner(lambda argv: (0, ""))
    clip = tmp_path / "C0002.MP4"
    (tmp_path / "C0002.wav").write_bytes(b"")
    assert pl._clip_has_audio_stream(clip) is True and r.calls == []
    # A path ffprobe would read as an option or a protocol is handed over as a file.
    monkeypatch.setattr(pl, "get_ffprobe_path", lambda: "ffprobe")
    pl._clip_has_audio_stream("-x.mp4")
    pl._clip_has_audio_stream("a:b.mp4")
    assert [c[0][-1] for c in r.calls] == ["file:-x.mp4", "file:a:b.mp4"]
    # An error of the companion lookup is not an ffprobe problem: it reaches the caller.
    monkeypatch.setattr(audio_input, "camera_audio_companion", lambda p: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        pl._clip_has_audio_stream(clip)


def test_audio_stream_with_real_ffprobe(tmp_path):
    silent, aac = tmp_path / "video.mp4", tmp_path / "aac.mp4"
    ffmpeg("-f", "lavfi", "-i", "testsrc=d=1:s=64x48:r=10", "-an", "-c:v", "mpeg4", silent)
    ffmpeg("-f", "lavfi", "-i", "testsrc=d=1:s=64x48:r=10", "-f", "lavfi", "-i", "sine=d=1",
           "-c:v", "mpeg4", "-c:a", "aac", "-shortest", aac)
    assert pl._clip_has_audio_stream(silent) is False
    assert pl._clip_has_audio_stream(aac) is True
    assert pl._clip_has_audio_stream(tmp_path / "missing.mp4") is True


def test_master_duration(tmp_path, monkeypatch):
    wav = tmp_path / "m.wav"
    with wave.open(str(wav), "wb") as w:
        w.setnchannels(1), w.setsampwidth(2), w.setframerate(44100)
        w.writeframes(b"\0\0" * 44101)
    assert pl._master_duration_sec(wav) == 44101 / 44100
    mp4 = tmp_path / "m.mp4"
    ffmpeg("-f", "lavfi", "-i", "sine=d=2", "-c:a", "aac", mp4)
    from vontra_ko.modules.corvane import module
    asked = []
    monkeypatch.setattr(module, "_probe_duration_seconds", lambda p: asked.append(p) or 7)
    assert pl._master_duration_sec(mp4) == 7 and asked == [mp4]  # the fallback's value, unchanged
    monkeypatch.setattr(module, "_probe_duration_seconds", lambda p: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        pl._master_duration_sec(tmp_path / "missing.wav")


class Analysis:
    """Fakes of every step of the master analysis, logging the calls in order."""

    def __init__(self, monkeypatch, cached=None, change_at=None):
        self.log, self.written = [], []
        self.checks = 0

        def step(name, out=None):
            def f(*a, **kw):
                self.log.append((name, kw.get("sr", kw.get("target_sr"))))
                return out(a) if out else a[0]
            return f

        monkeypatch.setattr(audio_input, "source_generation_record", lambda p: self.log.append(("stamp", None)) or "g1")
        monkeypatch.setattr(audio_input, "resolve_audio_input", lambda p, project_path=None: self.log.append(("resolve", project_path)))

        def check(p, stamp):
            self.checks += 1
            self.log.append(("check", stamp))
            if self.checks == change_at:
                raise audio_input.AudioInputUnknown("audio source changed")

        monkeypatch.setattr(audio_input, "check_source_generation", check)
        monkeypatch.setattr(pl, "read_master_artifacts", lambda p, proj: self.log.append(("read", proj)) or cached)
        monkeypatch.setattr(pl, "write_master_artifacts", lambda a, proj: self.written.append(a))
        monkeypatch.setattr(pl, "decode_to_mono", step("decode", lambda a: (np.ones(4, np.float32), 0)))
        monkeypatch.setattr(pl, "highpass_filter", step("highpass"))
        monkeypatch.setattr(pl, "normalize_lufs", step("loudness"))
        monkeypatch.setattr(pl, "compute_mfcc", step("feature"))


def test_master_analysis_miss_hit_and_changed_source(monkeypatch):
    a = Analysis(monkeypatch)
    made = pl._build_master_artifacts("/m.wav", "/proj")
    per_rate = lambda sr: [("decode", sr), ("highpass", sr), ("loudness", sr), ("feature", sr)]
    assert a.log == [("stamp", None), ("resolve", "/proj"), ("read", "/proj"), *per_rate(pl.FS_COARSE_HZ),
                     *per_rate(pl.FS_FINE_HZ), ("check", "g1")]
    assert a.written == [made] and made.loudness_lufs == -23.0 and made.source_generation == "g1"
    assert made.master_path == "/m.wav" and made.mfcc_coarse.dtype == np.float32

    hit = object()
    a = Analysis(monkeypatch, cached=hit)
    assert pl._build_master_artifacts("/m.wav") is hit
    assert a.log == [("stamp", None), ("resolve", None), ("read", None), ("check", "g1")] and a.written == []

    a = Analysis(monkeypatch, change_at=1)
    with pytest.raises(audio_input.AudioInputUnknown):
        pl._build_master_artifacts("/m.wav")
    assert a.written == [] and a.log[-1] == ("check", "g1")


def test_clip_probes_keep_order_tick_on_workers_and_bound_concurrency(monkeypatch):
    clips = {f"cam/C{i:04d}.MP4": pl.ClipTask("cam", f"/c/{i}.mp4") for i in range(20)}
    live, peak, lock = [0], [0], threading.Lock()

    def probe(path):
        i = int(Path(path).stem)
        with lock:
            live[0] += 1
            peak[0] = max(peak[0], live[0])
        time.sleep(0.002 * (20 - i))  # later clips finish first
        with lock:
            live[0] -= 1
        return (1000.0 + i, None)

    monkeypatch.setattr(pl, "probe_clip_times", probe)
    ticks = []
    got = pl._probe_clip_times_for(clips, lambda: ticks.append(threading.get_ident()))
    assert list(got) == list(clips) and got["cam/C0003.MP4"] == (1003.0, None)
    assert len(ticks) == 20 and threading.get_ident() not in ticks and peak[0] <= 8
    assert pl._probe_creation_times_for(clips) == {k: 1000.0 + i for i, k in enumerate(clips)}
    assert pl._probe_clip_times_for({}, lambda: ticks.append(0)) == {} and len(ticks) == 20


def test_clip_probe_failure_raised_after_every_job(monkeypatch):
    clips = {f"c{i}": pl.ClipTask("cam", f"/c/{i}.mp4") for i in range(6)}
    finished = []

    def probe(path):
        i = int(Path(path).stem)
        if i in (2, 4):
            raise ValueError(f"bad {i}")
        time.sleep(0.05 if i == 5 else 0)
        finished.append(i)
        return (None, None)

    monkeypatch.setattr(pl, "probe_clip_times", probe)
    ticks = []
    with pytest.raises(ValueError, match="bad 2"):
        pl._probe_clip_times_for(clips, lambda: ticks.append(1))
    assert sorted(finished) == [0, 1, 3, 5] and len(ticks) == 4
