"""sox's own EQ filters on white noise: the transfer measured through them equals the band
response, and a room made of sox filters gets the corrective EQ that undoes it. The transfer
and the signature come from the room probe module and from its numpy statement (the tests join
the two modules; the fit itself never imports the probe)."""

import shutil
import subprocess
from types import SimpleNamespace

import numpy as np
import pytest
import soundfile

import hallsense_reference as room
import tonefit_reference as ref
from vontra_ko.modules.audio.mix import hallsense, tonefit as tf
from vontra_ko.modules.audio.mix.document import HighshelfBand, LowshelfBand, PeakingBand

pytestmark = pytest.mark.skipif(shutil.which("sox") is None, reason="sox is not installed")

SR = 48000


def sox(*args):
    subprocess.run(["sox", "-R", "-D", *map(str, args)], check=True, capture_output=True, timeout=60)


def noise_pair(tmp_path, seconds, *effects):
    """Seeded 32-bit float white noise at 48 kHz, and the same noise through sox's effects."""
    dry, wet = tmp_path / "dry.wav", tmp_path / "wet.wav"
    sox("-n", "-r", SR, "-c", 1, "-e", "floating-point", "-b", 32, dry, "synth", seconds, "whitenoise", "vol", 0.1)
    sox(dry, wet, *effects)
    return soundfile.read(dry, dtype="float64")[0], soundfile.read(wet, dtype="float64")[0]


def statement_transfer(ref_audio, mic_audio):
    freqs, mag_db, _ = room.estimate_transfer(ref_audio, mic_audio, SR)
    return freqs, mag_db


def module_transfer(ref_audio, mic_audio):
    transfer = hallsense.estimate_transfer(ref_audio, mic_audio, SR)
    return transfer.freqs_hz, transfer.mag_db


def statement_signature(ref_audio, mic_audio):
    curve, spread, n_blocks, n_total = room.spectral_signature(ref_audio, mic_audio, SR)
    return SimpleNamespace(centers_hz=room.CENTERS, curve_db=curve, spread_db=spread, n_blocks=n_blocks,
                           n_total=n_total)


def module_signature(ref_audio, mic_audio):
    return hallsense.spectral_signature(ref_audio, mic_audio, SR)


@pytest.mark.parametrize("transfer", [statement_transfer, module_transfer])
@pytest.mark.parametrize("effects, band, slope", [
    (("equalizer", 1000, "1q", 6), PeakingBand(1000.0, 1.0, 6.0), 1.0),
    (("treble", -4, 3000, "0.5s"), HighshelfBand(3000.0, -4.0), 0.5),
    (("bass", 5, 90, "1s"), LowshelfBand(90.0, 5.0), 1.0),
])
def test_measured_transfer_equals_the_band_response(tmp_path, monkeypatch, transfer, effects, band, slope):
    dry, wet = noise_pair(tmp_path, 10, *effects)
    freqs, mag_db = transfer(dry, wet)
    inside = (freqs >= 20.0) & (freqs <= 20000.0)
    monkeypatch.setattr(tf, "SHELF_SLOPE", slope)
    np.testing.assert_allclose(tf.band_response_db(band, freqs[inside]), mag_db[inside], rtol=0, atol=0.05)


@pytest.fixture(scope="module")
def sox_room(tmp_path_factory):
    """130 s of noise as the feed, and the same through a sox room (low-mid bump, dull highs)."""
    return noise_pair(tmp_path_factory.mktemp("room"), 130, "equalizer", 200, "1q", 6, "treble", -5, 3000, "1s")


@pytest.mark.parametrize("measure", [statement_signature, module_signature])
def test_a_sox_room_gets_the_eq_that_undoes_it(sox_room, measure):
    sig = measure(*sox_room)
    assert sig.n_blocks == 65
    fit = tf.fit_tonefit(sig)
    assert fit.confidence == "good"
    assert fit.low_mid_excess_db == pytest.approx(4.06, abs=0.05)
    assert fit.high_excess_db == pytest.approx(-3.60, abs=0.05)
    peak, shelf = fit.bands
    assert (peak.q, peak.gain_db) == (1.0, -3.0) and peak.freq == pytest.approx(199.4, abs=0.5)
    assert shelf == HighshelfBand(freq=3000.0, gain_db=2.5)
    expected = ref.fit_tonefit(sig)
    assert repr((fit.bands, fit.low_mid_excess_db, fit.high_excess_db, fit.residual_db, fit.confidence)) \
        == repr(expected)
