import numpy as np
import soundfile

import beat_synth
from vontra_ko.modules.corvane.beatgrid_engine import downbeat, drops, light


def test_light_result_feeds_the_drop_detector_and_the_phase_correction(tmp_path):
    # The loop's drop returns on the downbeat of bar 49, after 16 bars of pad.
    song = beat_synth.house_loop(bars=64, bpm=128.0, breakdown=(32, 48), seed=11)
    path = tmp_path / "house.wav"
    soundfile.write(path, song["y"], 22050, subtype="FLOAT")
    res = light.detect_light(path)
    assert res.bands["rate_hz"] == 10.0 and len(res.bands["low"]) == len(song["y"]) // 2205

    found = drops.detect_drops(res.bands, res.beats, res.downbeats)
    assert [d.tier for d in found] == ["strict"]
    assert abs(found[0].t_sec - (song["drop"] - light.BIAS_S)) < 0.1
    assert found[0].snapped and found[0].t_sec in res.downbeats

    fixed = downbeat.correct_downbeat_phase(np.asarray(res.beats), np.asarray(res.downbeats), res.bands)
    assert fixed.dtype == np.float64 and set(fixed) <= set(res.beats)
    # From the drop on, the downbeats are the true bar starts.
    truth = song["beats"] - light.BIAS_S
    after = fixed[fixed >= found[0].t_sec]
    nearest = np.argmin(np.abs(after[:, None] - truth[None, :]), axis=1)
    assert len(after) == 16 and np.all(nearest % 4 == 0)
