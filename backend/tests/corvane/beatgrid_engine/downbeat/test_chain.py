"""The beat grid end to end on generated audio: the light detector's beats, downbeats and
band envelopes feed the drop detector and the phase correction."""

import numpy as np

import beat_synth
from vontra_ko.modules.corvane.beatgrid_engine import downbeat, drops, light


def test_light_grid_drops_and_phase_on_the_house_loop():
    loop = beat_synth.house_loop()  # 64 bars at 128 bpm, breakdown in bars 33-48
    res = light._detect_array(loop["y"], 22050)
    beats = np.asarray(res.beats)
    found = drops.detect_drops(res.bands, res.beats, res.downbeats)
    (drop,) = [d for d in found if d.tier == "strict"]
    assert abs(drop.t_sec - loop["drop"]) < 0.05
    # The drop already starts a bar: nothing to correct.
    assert downbeat.correct_downbeat_phase(res.beats, res.downbeats, res.bands).tolist() == res.downbeats
    # Bars two beats late around the drop are laid again from the drop's beat.
    at = int(np.argmin(np.abs(beats - drop.t_sec)))
    late = [k + 2 if abs(k - at) <= 24 else k for k in range(at % 4, len(beats) - 2, 4)]
    (moved,) = drops.detect_drops(res.bands, res.beats, beats[late].tolist())
    assert moved.tier == "strict" and abs(moved.t_sec - beats[at]) <= 0.1
    out = downbeat.correct_downbeat_phase(beats, beats[late], res.bands)
    relaid = set(range(at - 16, at + 17, 4))
    assert np.searchsorted(beats, out).tolist() == sorted(
        relaid | {k for k in late if not at - 16 <= k < at + 17})
