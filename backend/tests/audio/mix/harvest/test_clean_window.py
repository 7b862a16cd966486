"""A crowd sample window cleaned of the show's music: coverage and warm-up, the cuts, the
cleaner's verdict, the written window, and what is left behind."""

import logging
import sys
import tempfile
from types import SimpleNamespace

import numpy as np
import pytest
import soundfile

import echo_scene
from vontra_ko.modules.audio.mix import audiscrub, harvest, render
from vontra_ko.modules.audio.mix.render import ClipPlacement
from vontra_ko.modules.ingest.audio_input import AudioInputUnknown

LOGGER = "vontra_ko.modules.audio.mix.harvest"


@pytest.fixture
def tmpdir_(tmp_path, monkeypatch):
    """The temporary-files folder of the call, empty at the start."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def board(*clips):
    return {"channels": {"board": list(clips)}}


class FakeCuts:
    """Stands in for the ffmpeg cut: a stereo 16-bit WAV at `rate` whose frame k holds
    (k mod 1000)/32767, `extra` frames more or fewer per clip path."""

    def __init__(self, rate=1000, extra=None, rates=None):
        self.rate, self.extra, self.rates, self.calls = rate, extra or {}, rates or {}, []

    def __call__(self, source, local_start_sec, duration_sec, out_path):
        self.calls.append((source.path, local_start_sec, duration_sec, out_path.name))
        rate = self.rates.get(source.path, self.rate)
        n = round(duration_sec * rate) + self.extra.get(source.path, 0)
        ramp = (np.arange(n) % 1000) / 32767
        soundfile.write(out_path, np.stack([ramp, -ramp], axis=1), rate, subtype="PCM_16")


@pytest.fixture
def cuts(monkeypatch):
    fake = FakeCuts()
    monkeypatch.setattr(harvest, "cut_sample_wav", fake)
    return fake


@pytest.fixture
def cleaner(monkeypatch):
    """A cleaner that hands back its microphone input (or what `answer` says)."""
    class Cleaner:
        calls = []
        answer = None

        def __call__(self, mic, ref, sr, *, warmup_s):
            self.calls.append((mic.shape, ref.shape, sr, warmup_s))
            if isinstance(self.answer, Exception):
                raise self.answer
            return self.answer or SimpleNamespace(ok=True, reason=None, audio=mic.copy())
    fake = Cleaner()
    monkeypatch.setattr(audiscrub, "clean_crowd", fake)
    return fake


CROWD = ClipPlacement("crowd.wav", 0.0, 600.0)
CONTROL = ClipPlacement("board.wav", 0.0, 600.0)


@pytest.mark.parametrize("crowd, control, start, end", [
    (CROWD, None, 100.0, 104.0),                                             # no control clip
    (CROWD, ClipPlacement("board.wav", 0.0, 103.0), 100.0, 104.0),          # control ends early
    (CROWD, ClipPlacement("board.wav", 100.5, 10.0), 100.0, 104.0),         # control starts late
    (ClipPlacement("crowd.wav", 101.0, 50.0), CONTROL, 100.0, 104.0),       # crowd starts late
    (ClipPlacement("crowd.wav", 0.0, 103.9), CONTROL, 100.0, 104.0),        # crowd ends early
])
def test_windows_not_covered_have_no_reference(tmpdir_, cuts, cleaner, crowd, control, start, end):
    config = board(control) if control else {"channels": {}}
    assert harvest.clean_sample_window(config, crowd, start, end, "board") == (None, "no_reference")
    assert cuts.calls == [] and list(tmpdir_.iterdir()) == []


def test_no_control_device(tmpdir_, cuts, cleaner):
    render.channel_calls.clear()
    assert harvest.clean_sample_window(board(CONTROL), CROWD, 1.0, 2.0, None) == (None, "no_reference")
    assert render.channel_calls == [] and cuts.calls == []


@pytest.mark.parametrize("crowd_at, control_at, start, end, warm", [
    (0.0, 0.0, 100.0, 104.0, 40.0),
    (0.0, 0.0, 10.0, 14.0, 0.0),
    (70.0, 20.0, 100.0, 104.0, 70.0),
    (0.0, 100.0, 100.0, 104.0, 100.0),   # a control clip starting on the window: no warm-up
])
def test_warm_up_cuts_and_written_window(tmpdir_, cuts, cleaner, crowd_at, control_at, start, end, warm):
    crowd = ClipPlacement("crowd.wav", crowd_at, 600.0)
    control = ClipPlacement("board.wav", control_at, 600.0)
    path, status = harvest.clean_sample_window(board(control), crowd, start, end, "board")
    assert status == "cleaned" and isinstance(path, str) and path.endswith(".wav")
    full = end - warm
    assert cuts.calls == [("crowd.wav", warm - crowd_at, full, "mic.wav"), ("board.wav", warm - control_at, full, "ref.wav")]
    ((mic_shape, ref_shape, sr, warmup),) = cleaner.calls
    assert mic_shape == ref_shape == (round(full * 1000), 2) and sr == 1000 and warmup == start - warm
    data, rate = soundfile.read(path, dtype="int16", always_2d=True)
    first = round((start - warm) * 1000)
    assert rate == 1000 and soundfile.info(path).subtype == "PCM_16"
    # libsndfile reads 16-bit samples over 32768 and writes them times 32767: within 1 LSB.
    expected = np.arange(first, first + 4000) % 1000
    assert len(data) == 4000
    assert np.abs(data[:, 0] - expected).max() <= 1 and np.abs(data[:, 1] + expected).max() <= 1
    assert [p.name for p in tmpdir_.iterdir()] == [path.rsplit("/", 1)[1]]   # no work folder left


@pytest.mark.parametrize("extra, rates, status", [
    ({"crowd.wav": 1}, {}, "cleaned"),                     # one frame apart: cut to the shorter
    ({"board.wav": 2}, {}, "no_reference"),
    ({}, {"board.wav": 2000}, "no_reference"),             # rates differ
])
def test_cut_lengths_and_rates_must_agree(tmpdir_, monkeypatch, cleaner, extra, rates, status):
    monkeypatch.setattr(harvest, "cut_sample_wav", FakeCuts(extra=extra, rates=rates))
    path, got = harvest.clean_sample_window(board(CONTROL), CROWD, 10.0, 14.0, "board")
    assert got == status and (path is None) == (status != "cleaned")
    if status == "cleaned":
        assert cleaner.calls[0][0] == cleaner.calls[0][1] == (14000, 2)
    else:
        assert cleaner.calls == [] and list(tmpdir_.iterdir()) == []


@pytest.mark.parametrize("answer, status, warned", [
    (SimpleNamespace(ok=False, reason="reference_late", audio=None), "reference_late", False),
    (SimpleNamespace(ok=False, reason="", audio=None), "clean_failed", False),
    (SimpleNamespace(ok=False, reason=None, audio=None), "clean_failed", False),
    (ValueError("boom"), "clean_failed", True),
    (SimpleNamespace(ok=True, reason=None, audio=np.zeros((80000, 0), np.float32)), "clean_failed", True),
])
def test_cleaner_refusals_and_errors_leave_nothing(tmpdir_, cuts, cleaner, caplog, answer, status, warned):
    cleaner.answer = answer
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert harvest.clean_sample_window(board(CONTROL), CROWD, 10.0, 14.0, "board") == (None, status)
    records = [r for r in caplog.records if r.name == LOGGER]
    if warned:
        (record,) = records
        assert record.getMessage() == "crowd music removal failed" and record.exc_info is not None
    else:
        assert records == []
    assert list(tmpdir_.iterdir()) == []


def test_a_reason_on_success_is_the_status(tmpdir_, cuts, cleaner):
    cleaner.answer = SimpleNamespace(ok=True, reason="low_gain", audio=np.zeros((14000, 2), np.float32))
    path, status = harvest.clean_sample_window(board(CONTROL), CROWD, 10.0, 14.0, "board")
    assert status == "low_gain" and soundfile.info(path).frames == 4000


def test_samples_beyond_full_scale_are_clamped(tmpdir_, cuts, cleaner):
    audio = np.zeros((14000, 1), np.float32)
    audio[10000:10004, 0] = [1.5, -1.5, 1.0, -1.0]
    cleaner.answer = SimpleNamespace(ok=True, reason=None, audio=audio)
    path, _ = harvest.clean_sample_window(board(CONTROL), CROWD, 10.0, 14.0, "board")
    data, _ = soundfile.read(path, dtype="int16")
    assert list(data[:4]) == [32767, -32767, 32767, -32767]


def test_unknown_audio_input_passes_and_the_work_folder_goes(tmpdir_, monkeypatch, cleaner):
    def cut(source, start, duration, out_path):
        out_path.write_bytes(b"half")
        raise AudioInputUnknown("nessuna traccia audio")
    monkeypatch.setattr(harvest, "cut_sample_wav", cut)
    with pytest.raises(AudioInputUnknown):
        harvest.clean_sample_window(board(CONTROL), CROWD, 10.0, 14.0, "board")
    assert list(tmpdir_.iterdir()) == []


def test_arguments_and_imports(monkeypatch):
    with pytest.raises(TypeError, match=r"^clean_sample_window\(\) missing 1 required positional argument: "
                                        r"'control_device'$"):
        harvest.clean_sample_window({}, CROWD, 1.0, 2.0)
    with pytest.raises(TypeError, match="unexpected keyword argument 'device'"):
        harvest.clean_sample_window({}, CROWD, 1.0, 2.0, None, device=None)
    monkeypatch.setitem(sys.modules, "vontra_ko.modules.audio.mix.audiscrub", None)
    with pytest.raises(ImportError):
        harvest.clean_sample_window({}, CROWD, 1.0, 2.0, None)


# ---- end to end ------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def scene_files(tmp_path_factory):
    """64 s of an echo scene as 16-bit WAVs (crowd microphone and board feed), placed from
    session second 40 so that the window 100-104 s gets its whole 60 s warm-up."""
    folder = tmp_path_factory.mktemp("scene")
    scene = echo_scene.make_scene(64.0, 48000, 1, seed=5, with_crowd=True)
    soundfile.write(folder / "crowd.wav", scene.mic, 48000, subtype="PCM_16")
    soundfile.write(folder / "board.wav", scene.ref, 48000, subtype="PCM_16")
    return folder, scene


def test_cleans_an_echo_scene_end_to_end(tmpdir_, scene_files):
    folder, scene = scene_files
    crowd = ClipPlacement(folder / "crowd.wav", 40.0, 64.0)
    control = ClipPlacement(folder / "board.wav", 40.0, 64.0)
    path, status = harvest.clean_sample_window(board(control), crowd, 100.0, 104.0, "board")
    assert status == "cleaned"
    data, rate = soundfile.read(path, dtype="float64", always_2d=True)
    assert rate == 48000 and data.shape == (192000, 2)
    assert [p.name for p in tmpdir_.iterdir()] == [path.rsplit("/", 1)[1]]
    # The music is what went: less of the board feed's echo, the crowd still there.
    window = slice(60 * 48000, 64 * 48000)
    echo, crowd_part = scene.echo[window, 0].astype(np.float64), scene.crowd[window, 0].astype(np.float64)
    mic = scene.mic[window, 0].astype(np.float64)
    cleaned = data[:, 0]
    assert np.dot(cleaned, echo) / np.dot(echo, echo) < 0.5 * np.dot(mic, echo) / np.dot(echo, echo)
    assert np.corrcoef(cleaned, crowd_part)[0, 1] > np.corrcoef(mic, crowd_part)[0, 1]
