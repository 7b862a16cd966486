import logging
import os
import subprocess

import numpy as np
import pytest
import soundfile

from categorize_reference import FALLBACK, transcription
from vontra_ko.modules.audio.mix import categorize as cat

# Tools that make fixtures run without the sanitizer runtime the tests may preload.
TOOL_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
LOGGER = "vontra_ko.modules.audio.mix.categorize"


def sox(path, rate, *effects, bits=("-b", "16"), channels=1):
    subprocess.run(["sox", "-D", "-R", "-n", "-r", str(rate), "-c", str(channels), *bits, str(path),
                    *effects], check=True, capture_output=True, timeout=60, env=TOOL_ENV)
    return path


def test_constants():
    assert (cat.FRAME_SEC, cat.WHISTLE_MIN_HZ, cat.WHISTLE_PEAK_BAND_HZ, cat.WHISTLE_PEAK_ENERGY_RATIO,
            cat.ROAR_MAX_CENTROID_HZ, cat.ROAR_MIN_DURATION_SEC, cat.FESTIVAL_RMS_DBFS, cat.HF_SPLIT_HZ,
            cat.NEAR_HF_RATIO, cat._SILENCE_PEAK_AMPLITUDE, cat._RMS_FLOOR) == (
        0.05, 2000.0, 300.0, 0.6, 1200.0, 4.0, -30.0, 4000.0, 0.15, 1e-6, 1e-9)
    assert cat._FALLBACK == FALLBACK


@pytest.mark.parametrize("rate, sec, freq, amp, want", [
    (8000, 5, 3000, 0.5, ("whistle", "festival", "far")),
    (16000, 1, 6000, 0.1, ("whistle", "festival", "near")),
    (8000, 5, 200, 0.01, ("roar", "club", "far")),
    (8000, 3, 200, 0.01, ("cheer", "club", "far")),
])
def test_sine_table(tmp_path, rate, sec, freq, amp, want):
    path = sox(tmp_path / "s.wav", rate, "synth", str(sec), "sine", str(freq), "vol", str(amp))
    assert cat.categorize_sample(path) == want
    assert cat.categorize_sample(str(path)) == want == transcription(path)


@pytest.mark.parametrize("bits", [("-b", "16"), ("-b", "24"), ("-e", "floating-point", "-b", "32")])
def test_sample_formats_give_the_same_labels(tmp_path, bits):
    path = sox(tmp_path / "n.wav", 22050, "synth", "4.5", "brownnoise", "vol", "0.2", bits=bits)
    assert cat.categorize_sample(path) == ("roar", "festival", "far") == transcription(path)


@pytest.mark.parametrize("rate, channels, effects", [
    (48000, 2, ["synth", "2", "whitenoise", "vol", "0.3"]),
    (44100, 1, ["synth", "4.2", "pinknoise", "vol", "0.05"]),
    (22050, 2, ["synth", "5", "brownnoise", "vol", "0.5", "highpass", "900"]),
    (16000, 1, ["synth", "3", "whitenoise", "vol", "0.4", "lowpass", "3000"]),
    (11025, 1, ["synth", "6", "pinknoise", "sine", "2500", "vol", "0.3"]),
    (32000, 1, ["synth", "1.3", "whitenoise", "bandpass", "5000", "200h", "vol", "0.8"]),
])
def test_labels_equal_the_numpy_transcription(tmp_path, rate, channels, effects):
    path = sox(tmp_path / "n.wav", rate, *effects, channels=channels)
    assert cat._classify(path) == transcription(path)


def write(path, data, rate, subtype="PCM_16"):
    soundfile.write(str(path), np.asarray(data, dtype=np.float64), rate, subtype=subtype)
    return path


def test_nothing_to_measure_gives_the_fallback_without_logging(tmp_path, caplog):
    rng = np.random.default_rng(4)
    noise = rng.uniform(-0.5, 0.5, 48000)
    pcm = rng.integers(-16000, 16000, 48000)
    cases = [
        write(tmp_path / "empty.wav", np.zeros(0), 48000),
        write(tmp_path / "quiet.wav", np.full(48000, 9e-7), 48000, "FLOAT"),
        write(tmp_path / "inverted.wav", np.stack([pcm, -pcm], axis=1) / 32768.0, 48000),
        write(tmp_path / "short.wav", noise[:2399], 48000),
    ]
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        for path in cases:
            assert cat.categorize_sample(path) is cat._FALLBACK
    assert caplog.records == []


def test_sound_only_after_the_last_frame(tmp_path):
    data = np.zeros(2400 + 300)
    data[2400:] = 0.25
    assert cat.categorize_sample(write(tmp_path / "t.wav", data, 48000)) == ("cheer", "club", "far")


@pytest.mark.parametrize("rate, n", [(10, 57), (30, 91)])
def test_tiny_frames(tmp_path, rate, n):
    data = np.random.default_rng(rate).uniform(-0.5, 0.5, n)
    path = write(tmp_path / "r.wav", data, rate)
    assert cat._classify(path) == transcription(path)


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_non_finite_samples_in_a_float_file(tmp_path, bad):
    """A loud crowd whose float file holds one bad sample: a NaN makes the frame-level
    percentile NaN, so the size is "club" (the level is not above the threshold); an infinity
    is an ordinary, loudest level."""
    data = np.random.default_rng(3).uniform(-0.5, 0.5, 8000 * 3)
    data[8000] = bad
    path = write(tmp_path / "x.wav", data, 8000, subtype="FLOAT")
    with np.errstate(invalid="ignore"):
        want = transcription(path)
    assert want[1] == ("club" if np.isnan(bad) else "festival")
    assert cat.categorize_sample(path) == want


def test_unreadable_files_log_one_warning(tmp_path, caplog):
    junk = tmp_path / "junk.wav"
    junk.write_text("this is not audio at all, just some text")
    for path in (tmp_path / "missing.wav", junk):
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            assert cat.categorize_sample(wav_path=path) is cat._FALLBACK
        [record] = caplog.records
        assert record.name == LOGGER and record.levelno == logging.WARNING
        assert record.getMessage() == f"crowd sample auto-categorization failed for {path}"
        assert record.exc_info is not None
        with pytest.raises(RuntimeError):
            cat._classify(path)


def test_only_ordinary_errors_are_caught(monkeypatch):
    def interrupted(path):
        raise KeyboardInterrupt
    monkeypatch.setattr(cat, "_classify", interrupted)
    with pytest.raises(KeyboardInterrupt):
        cat.categorize_sample("x.wav")
    with pytest.raises(TypeError):
        cat.categorize_sample()


def test_undecodable_file_names_are_read(tmp_path):
    path = sox(tmp_path / "s.wav", 8000, "synth", "5", "sine", "3000", "vol", "0.5")
    odd = os.fsdecode(os.fsencode(str(tmp_path)) + b"/caf\xe9.wav")
    os.rename(path, odd)
    assert cat.categorize_sample(odd) == ("whistle", "festival", "far")
