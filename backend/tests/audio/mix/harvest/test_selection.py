"""Audition frame counts in exact decimal arithmetic, and the audio stream that a cut reads."""

import math
from decimal import Decimal
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st

from vontra_ko.modules.audio.mix import harvest
from vontra_ko.modules.audio.mix.render import ClipPlacement
from vontra_ko.modules.ingest import audio_input
from vontra_ko.modules.ingest.audio_input import AUDIO_SELECTION_VERSION, AudioInput, AudioInputUnknown


@pytest.mark.parametrize("start, length, media, frames", [
    (10.0, 2.5, 20.0, 120000),
    (10.0, 2.5, 11.0, 48000),
    (12.0, 1.0, 11.5, 0),          # starts after the end: never negative
    (1.0625, 1.0, 100.0, 48000),   # start written 1.062
    (0.0005, 1.0, 1.0, 47952),     # start written 0.001
    (0.0004, 1.0, 1.0, 48000),     # start written 0.000
    (5.0, 0.0, 10.0, 0),
    (5, 2, 10, 96000),             # integers as the equal floats
    (0.0, 0.3333333333333333, 10.0, 16000),
    (0.0, 1e-05, 10.0, 0),         # 10 microseconds
    (0.0, 1.1e-05, 10.0, 1),       # 11 microseconds
    (0.0, 2.5, 1e300, 120000),
])
def test_audition_frame_count(start, length, media, frames):
    got = harvest.audition_frame_count(start, length, media)
    assert got == frames and type(got) is int


def test_sample_rate_is_read_from_the_module(monkeypatch):
    monkeypatch.setattr(harvest, "SAMPLE_RATE", 1000)
    assert harvest.audition_frame_count(0.0, 2.5, 20.0) == 2500


@pytest.mark.parametrize("bad, error", [(math.nan, ValueError), (math.inf, OverflowError)])
def test_non_finite_values_fail_as_python_does(bad, error):
    for args in [(bad, 1.0, 10.0), (0.0, bad, 10.0), (0.0, 1.0, bad)]:
        with pytest.raises(error):
            harvest.audition_frame_count(*args)


def reference_frame_count(start, length, media):
    def frames(text):
        return (int(Decimal(text) * 1000000) * 48000 + 500000) // 1000000
    count = min(frames(str(media)) - frames(format(start, ".3f")), frames(str(length)))
    return max(count, 0)


SECONDS = st.one_of(st.floats(-100, 1e6, allow_nan=False), st.integers(-100, 10**6),
                    st.integers(0, 10**9).map(lambda k: k / 1000), st.integers(0, 10**7).map(lambda k: k / 1024))


@given(start=SECONDS, length=SECONDS, media=SECONDS)
def test_frame_count_agrees_with_decimal(start, length, media):
    assert harvest.audition_frame_count(start, length, media) == reference_frame_count(start, length, media)


# ---- selections ------------------------------------------------------------------------------

@pytest.fixture(autouse=True)
def clean_standins():
    audio_input.clear()
    yield
    audio_input.clear()


RAW = ("-f", "s24le", "-ar", "48000", "-ac", "2")


def test_raw_source_selection_is_built_from_its_options(tmp_path):
    clip = ClipPlacement(tmp_path / "missing.raw", 0.0, 1.0, input_args=RAW)
    sel = harvest.cut_audio_selection(clip, cancel_token=object())
    assert sel == AudioInput(tmp_path / "missing.raw", 0, {"codec_type": "audio", "channels": 2, "sample_rate": "48000"},
                             policy_version=AUDIO_SELECTION_VERSION, stream_count=1)
    assert type(sel.stream["channels"]) is int and sel.path == tmp_path / "missing.raw"
    assert audio_input.checked_calls == []
    # The first "-ac" counts.
    twice = ClipPlacement("/m/x.raw", 0.0, 1.0, input_args=RAW + ("-ac", "6"))
    assert harvest.cut_audio_selection(twice).stream["channels"] == 2


@pytest.mark.parametrize("options, error", [
    (("-f", "s24le", "-ar", "48000"), ValueError),     # no "-ac"
    (("-ac", "2", "-f", "f32le"), ValueError),         # no "-ar"
    (("-ar", "48000", "-ac"), IndexError),
    (("-ac", "two", "-ar", "48000"), ValueError),
])
def test_raw_source_errors(options, error):
    with pytest.raises(error):
        harvest.cut_audio_selection(ClipPlacement("/m/x.raw", 0.0, 1.0, input_args=options))


@pytest.mark.parametrize("source", [
    ClipPlacement("/m/a.wav", 0.0, 1.0), ClipPlacement("/m/a.wav", 0.0, 1.0, input_args=None), "/m/a.wav",
    Path("/m/a.wav")])
def test_other_sources_go_to_the_ingest_service(source):
    chosen = AudioInput("/m/a.wav", 1, {"codec_type": "audio"}, policy_version=1, stream_count=2, ordinal=1)
    audio_input.register("/m/a.wav", chosen)
    token = object()
    assert harvest.cut_audio_selection(source, cancel_token=token) is chosen
    assert audio_input.checked_calls == [(Path("/m/a.wav"), token)]


def test_ingest_errors_pass():
    audio_input.register("/m/a.wav", AudioInputUnknown("nessuna traccia audio"))
    with pytest.raises(AudioInputUnknown):
        harvest.cut_audio_selection("/m/a.wav")
