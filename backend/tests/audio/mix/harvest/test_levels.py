"""The level scan of audio files: levels against soundfile + numpy on WAVs made by ffmpeg,
how many windows a file yields, cancellation once per block, and the two files of
`windowed_levels`."""

import numpy as np
import pytest

import harvest_reference as ref
from fpbound import mean_square_db_bound
from vontra_ko.modules.audio.mix import harvest

# A noise whose level steps through silence, quiet and loud stretches.
STEPS = ("volume='if(lt(t,1),0,if(lt(t,2),0.05,1))':eval=frame",)


class Token:
    """A cancellation token that counts its polls."""

    def __init__(self, is_set=False):
        self.polls, self.value = 0, is_set

    def is_set(self):
        self.polls += 1
        return self.value


@pytest.mark.parametrize("channels", [1, 2])
@pytest.mark.parametrize("rate", [44100, 48000])
@pytest.mark.parametrize("codec", ["pcm_s16le", "pcm_f32le"])
def test_levels_equal_soundfile_and_numpy(make_wav, channels, rate, codec):
    path = make_wav(seconds=3.3, rate=rate, channels=channels, codec=codec, filters=STEPS)
    got = harvest._windowed_rms_db(path, 1.0, 0.5)
    want = ref.windowed_rms_db(path, 1.0, 0.5)
    assert len(got) == len(want) == 6
    assert got[0] == -180.0 and all(type(v) is float for v in got)
    np.testing.assert_allclose(got, want, rtol=0, atol=mean_square_db_bound(rate, codec == "pcm_s16le"))


@pytest.mark.parametrize("frames, rate, win_sec, hop_sec, count", [
    (19200, 48000, 1.0, 0.5, 0),      # 0.4 s
    (24000, 48000, 1.0, 0.5, 1),      # 0.5 s
    (480000, 48000, 1.0, 0.5, 19),    # 10.0 s: windows at 0.0 ... 9.0 s
    (480001, 48000, 1.0, 0.5, 20),    # the last block begins at 9.5 s with 24001 frames
    (13780, 11025, 0.5, 0.5, 3),      # 0.5 s is 5512 frames (half to even); 2756 frames are half
])
def test_window_counts(make_wav, frames, rate, win_sec, hop_sec, count):
    path = make_wav(frames=frames, rate=rate)
    assert len(harvest._windowed_rms_db(path, win_sec, hop_sec)) == count


def test_opposite_channels_read_as_silence(make_wav):
    path = make_wav(seconds=2.0, channels=2, codec="pcm_f32le", filters=("pan=stereo|c0=c0|c1=-1*c0",))
    assert harvest._windowed_rms_db(path, 1.0, 0.5) == [-180.0] * 3


def test_cancellation_is_polled_once_per_block(make_wav, tmp_path):
    path = make_wav(frames=48000 * 3 + 100)
    token = Token()
    # Windows of 1 s every 1 s: 3 levels, then a block of 100 frames that is polled and
    # ends the scan.
    assert len(harvest._windowed_rms_db(path, 1.0, 1.0, token)) == 3
    assert token.polls == 4

    (tmp_path / "sub").mkdir()
    nested = make_wav(name="sub/crowd.wav", frames=48000 * 3)
    token = Token(is_set=True)
    with pytest.raises(harvest.HarvestCancelled) as err:
        harvest._windowed_rms_db(nested, 1.0, 0.5, cancel_token=token)
    assert str(err.value) == "cancelled while scanning crowd.wav"
    assert token.polls == 1
    with pytest.raises(harvest.HarvestCancelled):
        harvest.find_crowd_windows(None, nested, None, cancel_token=Token(is_set=True))


def test_an_empty_file_has_no_block(make_wav):
    path = make_wav(frames=0)
    token = Token(is_set=True)
    assert harvest._windowed_rms_db(path, 1.0, 0.5, token) == []
    assert token.polls == 0


@pytest.mark.parametrize("win_sec, hop_sec", [(1.0, 0.0), (1.0, 1e-6), (0.5, 1.0), (0.0, 0.0)])
def test_step_must_lie_between_one_frame_and_the_window(make_wav, win_sec, hop_sec):
    path = make_wav(frames=48000)
    with pytest.raises(ValueError, match="1 <= hop frames <= window frames"):
        harvest._windowed_rms_db(path, win_sec, hop_sec)


def test_reader_errors_pass(tmp_path):
    with pytest.raises(RuntimeError, match="Error opening"):
        harvest._windowed_rms_db(tmp_path / "missing.wav", 1.0, 0.5)
    bad = tmp_path / "bad.wav"
    bad.write_bytes(b"not audio at all")
    with pytest.raises(RuntimeError, match="bad.wav"):
        harvest.windowed_levels(None, bad)


def test_windowed_levels_of_two_files(make_wav, tmp_path):
    crowd = make_wav(seconds=2.0)
    primary = make_wav(name="primary.wav", seconds=3.0, rate=44100, channels=2)
    empty = make_wav(name="empty.wav", frames=0)
    levels, primary_levels = harvest.windowed_levels(primary, crowd)
    assert levels == harvest._windowed_rms_db(crowd, 1.0, 0.5) and len(levels) == 3
    assert primary_levels == harvest._windowed_rms_db(primary, 1.0, 0.5) and len(primary_levels) == 5
    assert harvest.windowed_levels(None, crowd) == (levels, None)
    assert harvest.windowed_levels(empty, crowd) == (levels, None)
    # No crowd level: the primary is never opened.
    assert harvest.windowed_levels(tmp_path / "missing.wav", empty) == ([], None)


def test_find_crowd_windows_from_files(make_wav):
    # Quiet noise with a loud stretch from 4 to 6.9 s, no beat grid, no primary.
    loud = ("volume='if(between(t,4,6.9),1,0.02)':eval=frame",)
    crowd = make_wav(seconds=10.0, filters=loud)
    windows = harvest.find_crowd_windows(None, crowd, None)
    assert windows == ref.windows_from_levels(*ref.windowed_levels(None, crowd), None)[0]
    assert [(w["start_sec"], w["end_sec"]) for w in windows] == [(3.5, 7.5)]
    assert windows[0]["primary_rms_db"] is None
