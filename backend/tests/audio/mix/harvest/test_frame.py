"""The harvest module itself: its constants, error type, logger, what loading it imports,
and its argument handling."""

import logging
import os
import subprocess
import sys

import pytest

from vontra_ko.modules.audio.mix import harvest


def test_constants_in_order_with_their_types():
    names = ["WIN_SEC", "HOP_SEC", "MIN_SEC", "PRIMARY_QUIET_MARGIN_DB", "CROWD_LOUD_MARGIN_DB", "_RMS_FLOOR",
             "_RMS_FLOOR_DB", "SAMPLE_RATE", "CHANNELS"]
    values = [getattr(harvest, n) for n in names]
    assert values == [1.0, 0.5, 2.0, 12.0, 6.0, 1e-9, -180.0, 48000, 2]
    assert [type(v) for v in values] == [float] * 7 + [int] * 2
    order = [n for n in vars(harvest) if n in names]
    assert order == names


def test_error_type_and_logger():
    assert issubclass(harvest.HarvestCancelled, Exception)
    assert str(harvest.HarvestCancelled("cancelled while scanning a.wav")) == "cancelled while scanning a.wav"
    assert harvest.logger is logging.getLogger("vontra_ko.modules.audio.mix.harvest")
    from vontra_ko.exec import get_ffmpeg_path
    assert harvest.get_ffmpeg_path is get_ffmpeg_path


def test_loading_imports_nothing_else_of_the_service_layer():
    code = ("import sys, vontra_ko.modules.audio.mix.harvest as h\n"
            "print(sorted(m for m in sys.modules if m.startswith('vontra_ko')))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=dict(os.environ), timeout=60).stdout
    loaded = eval(out)
    for absent in ("render", "sound_classes", "audio_input", "platform", "conform", "timeline", "placement",
                   "audiscrub"):
        assert not [m for m in loaded if m.rsplit(".", 1)[-1] == absent], absent
    assert "vontra_ko.exec" in loaded


def test_defaults_are_bound_at_load(monkeypatch):
    # A changed constant moves neither the defaults nor, for MIN_SEC, the result.
    monkeypatch.setattr(harvest, "MIN_SEC", 99.0)
    assert harvest.windows_from_levels([-30.0] * 3 + [-10.0] * 3, None, None)[0] == [
        {"start_sec": 1.5, "end_sec": 3.5, "crowd_rms_db": -10.0, "primary_rms_db": None}]


@pytest.mark.parametrize("call", [
    lambda: harvest.find_crowd_moments(None, None, "normal"),
    lambda: harvest.find_crowd_moments(None, None),
    lambda: harvest.windows_from_levels([], None),
    lambda: harvest.windows_from_levels([], None, None, colour=1),
    lambda: harvest.windowed_levels(None, "a.wav", 1.0, 0.5, None, 1),
    lambda: harvest._has_beat_in_window([1.0], 0.0, t0=1.0),
])
def test_argument_errors_before_any_work(call):
    with pytest.raises(TypeError):
        call()
