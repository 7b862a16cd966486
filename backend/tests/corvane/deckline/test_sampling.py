"""Sample windows: where they lie, how one is cut with ffmpeg and classified, and the bass
dynamics of a file's cached low-band envelope."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest
import soundfile
from conftest import sample_folders, tone

from vontra_ko.config import AudioSource, ProjectConfig
from vontra_ko.modules.audio import sound_classes
from vontra_ko.modules.corvane import beatgrid, deckline
from vontra_ko.modules.ingest import audio_input
from vontra_ko.modules.ingest.audio_input import AudioSelection


@pytest.mark.parametrize("duration, starts, length", [
    (300, [30.0, 120.0, 210.0], 60.0),
    (100, [0.0, 20.0, 40.0], 60.0),     # first raised to 0, last held at duration - length
    (61, [0.0, 0.5, 1.0], 60.0),
    (3600, [690.0, 1770.0, 2850.0], 60.0),
    (60, [0.0, 0.0, 0.0], 60.0),
    (12.5, [0.0, 0.0, 0.0], 12.5),
    (0, [0.0, 0.0, 0.0], 0.0),
])
def test_window_starts(duration, starts, length):
    got = deckline._window_starts(duration)
    assert got == [(s, length) for s in starts]
    assert all(type(x) is float for w in got for x in w)


@pytest.fixture
def source_file(tmp_path):
    path = tmp_path / "Main Mix.wav"
    path.write_bytes(b"RIFF")
    audio_input.register(path, AudioSelection(path=path, stream_index=0, map_args=["-map", "0:a:0"]))
    return path


def test_window_is_cut_to_16_khz_mono_and_classified(source_file, tmpdir_root, fake_ffmpeg):
    cancel, cache = threading.Event(), tmpdir_root.parent / "classes"
    music, crowd = deckline._classify_window(source_file, 5e-05, 30, cancel, cache)

    [(argv, options)] = fake_ffmpeg.calls
    folder = os.path.dirname(argv[-1])
    assert argv == ["/opt/ff/ffmpeg", "-hide_banner", "-loglevel", "error", "-ss", "5e-05",
                    "-i", str(source_file), "-map", "0:a:0", "-t", "30.0", "-vn", "-ac", "1",
                    "-ar", "16000", "-y", os.path.join(folder, "sample.wav")]
    assert options == {"capture_output": True, "timeout": 120}
    assert os.path.dirname(folder) == str(tmpdir_root)
    assert os.path.basename(folder).startswith("quarn-deckline-")
    assert sample_folders(tmpdir_root) == []
    assert audio_input.calls == [(source_file,)]
    [(wav, seen_cancel, seen_cache)] = sound_classes.calls
    assert (wav, seen_cancel, seen_cache) == (argv[-1], cancel, cache)
    # a steady tone: every window reads as music
    assert music > 0.99 and crowd < 0.01
    assert (type(music), type(crowd)) == (float, float)


def test_classifier_options_are_passed_as_given(source_file, tmpdir_root, fake_ffmpeg):
    deckline._classify_window(source_file, 0, 1)
    assert sound_classes.calls[0][1:] == (None, None)


def test_risky_relative_input_is_read_as_a_file(tmp_path, monkeypatch, tmpdir_root, fake_ffmpeg):
    monkeypatch.chdir(tmp_path)
    audio_input.register("-i.wav", AudioSelection(path="-i.wav", stream_index=0, map_args=[]))
    deckline._classify_window("-i.wav", 0.0, 1.0)
    argv = fake_ffmpeg.calls[0][0]
    assert argv[6:9] == ["-i", "file:-i.wav", "-t"]


@pytest.mark.parametrize("fault", ["ffmpeg", "classifier", "no windows", "classifier stopped"])
def test_failures_leave_no_sample_folder(fault, source_file, tmpdir_root, fake_ffmpeg):
    if fault == "ffmpeg":
        fake_ffmpeg.returncode, fake_ffmpeg.stderr = 1, b"\xff" + b"e" * 300
        expected = (RuntimeError, "ffmpeg could not sample Main Mix.wav: \ufffd" + "e" * 199)
    elif fault == "classifier":
        sound_classes.fail_with(MemoryError("out of memory"))
        expected = (MemoryError, "out of memory")
    elif fault == "no windows":
        fake_ffmpeg.signal = tone(0.5)
        expected = (ValueError, "sound classifier returned no windows")
    else:
        sound_classes.fail_with(InterruptedError("sound classification cancelled"))
        expected = (InterruptedError, "sound classification cancelled")
    with pytest.raises(expected[0]) as err:
        deckline._classify_window(source_file, 10.0, 60.0)
    assert str(err.value) == expected[1]
    assert sample_folders(tmpdir_root) == []


def test_a_set_stop_event_samples_nothing(source_file, tmpdir_root, fake_ffmpeg):
    stop = threading.Event()
    stop.set()
    with pytest.raises(InterruptedError, match="^DJ feed recognition cancelled$"):
        deckline._classify_window(source_file, 0.0, 60.0, stop)
    assert fake_ffmpeg.calls == [] and sound_classes.calls == []
    assert audio_input.calls == [(source_file,)]
    assert list(tmpdir_root.iterdir()) == []


def test_real_ffmpeg_window(tmp_path, tmpdir_root):
    path = tmp_path / "rec.wav"
    soundfile.write(path, tone(90, rate=8000, channels=2), 8000)
    seen = []
    real = sound_classes.classify_file

    def inspect(wav, cancel=None, cache_dir=None):
        seen.append(soundfile.info(wav))
        return real(wav, cancel=cancel, cache_dir=cache_dir)

    sound_classes.classify_file, saved = inspect, real
    try:
        music, crowd = deckline._classify_window(path, *deckline._window_starts(90.0)[2])
    finally:
        sound_classes.classify_file = saved
    [info] = seen
    assert (info.samplerate, info.channels, info.frames) == (16000, 1, 60 * 16000)
    assert music > 0.99 and crowd < 0.01
    assert sample_folders(tmpdir_root) == []


def test_modules_bound_at_load_and_at_call(monkeypatch, source_file, fake_ffmpeg):
    code = ("import vontra_ko.modules.corvane.beatgrid as b; del b.load_cached_beatgrid\n"
            "import vontra_ko.modules.corvane.deckline")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ)
    assert out.returncode == 1 and "ImportError" in out.stderr and "load_cached_beatgrid" in out.stderr

    # The classifier is bound by each window, not at load.
    monkeypatch.setitem(sys.modules, "vontra_ko.modules.audio.sound_classes", None)
    with pytest.raises(ImportError):
        deckline._classify_window(source_file, 0.0, 1.0)
    assert fake_ffmpeg.calls == []


# ---- bass dynamics ------------------------------------------------------------------------

def project_and_source(tmp_path):
    path = tmp_path / "set.wav"
    path.write_bytes(b"x")
    return ProjectConfig(project_path=str(tmp_path)), AudioSource(device_id="dj"), path


@pytest.mark.parametrize("low, expected", [
    ([1, 3], 0.3333333332222222),
    ([-1, 1], 0.9999999989999999),
    ([0, 10], 0.49999999995),
    ([5, 5], 0.0),
    ([0.0, 0.0, 0.0], 0.0),
    ([7.0], 0.0),
    ([], 0.0),
    (["abc", 1.0], 0.0),                       # not a number
    (["1", "3"], 0.3333333332222222),          # converted as float() converts
    ([None, 1.0], 0.0),
    (np.array([1.0, 3.0], dtype=np.float32), 0.3333333332222222),
    # a corrupt envelope earns no bass bonus
    ([1.0, float("nan")], 0.0),
    ([1.0, float("inf")], 0.0),
])
def test_bass_dynamics(low, expected, tmp_path):
    config, source, path = project_and_source(tmp_path)
    beatgrid.register("dj", "set.wav", list(low) if isinstance(low, list) else
                      beatgrid.CachedBeatgrid(bands={"low": low}))
    assert deckline._bass_dynamics(config, source, path) == expected
    [call] = beatgrid.calls
    assert call == {"project_path": str(tmp_path), "device_id": "dj", "file_name": "set.wav",
                    "expected_key": beatgrid.source_key(path), "sources": [path]}


def test_bass_dynamics_agrees_with_numpy(tmp_path):
    config, source, path = project_and_source(tmp_path)
    rng = np.random.default_rng(5)
    for n in (2, 3, 17, 128, 1001):
        low = (rng.gamma(2.0, 3.0, n) * rng.choice([1e-3, 1.0, 1e6])).tolist()
        beatgrid.register("dj", "set.wav", low)
        arr = np.asarray(low)
        dev, mean = float(np.std(arr)), float(np.mean(arr))
        ratio = dev / ((abs(mean) + dev) + 1e-9)
        assert deckline._bass_dynamics(config, source, path) == (ratio if ratio < 1.0 else 1.0), f"seed 5, n {n}"


@pytest.mark.parametrize("setup, outcome", [
    ("none", 0.0),
    ("io error", 0.0),
    ("type error", 0.0),
    ("missing file", 0.0),
    ("no bands", AttributeError),
    ("no low", KeyError),
    ("lookup error", LookupError),
])
def test_bass_dynamics_failures(setup, outcome, tmp_path):
    config, source, path = project_and_source(tmp_path)
    if setup == "io error":
        beatgrid.fail_with(PermissionError("denied"))
    elif setup == "type error":
        beatgrid.fail_with(TypeError("bad key"))
    elif setup == "missing file":
        path = tmp_path / "gone.wav"
    elif setup == "no bands":
        beatgrid.register("dj", "set.wav", object())
    elif setup == "no low":
        beatgrid.register("dj", "set.wav", beatgrid.CachedBeatgrid(bands={"mid": [1, 2]}))
    elif setup == "lookup error":
        beatgrid.fail_with(LookupError("grid store"))
    if isinstance(outcome, float):
        assert deckline._bass_dynamics(config, source, path) == outcome
    else:
        with pytest.raises(outcome):
            deckline._bass_dynamics(config, source, path)
