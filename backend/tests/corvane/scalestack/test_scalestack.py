"""scalestack: the outcomes of the coarse-to-fine search and the signal preparation, over
recording stand-ins for decoding, conditioning and correlation."""
import dataclasses
import math

import numpy as np
import pytest

from vontra_ko.modules.corvane import manytest, scalestack
from vontra_ko.modules.corvane.lagseek import OffsetResult
from vontra_ko.modules.ingest.audio_input import AudioInputUnknown

C, F = scalestack.FS_COARSE_HZ, scalestack.FS_FINE_HZ
R = scalestack.ScalestackResult


class Pipeline:
    """Stand-ins that log every step. Decoded signals carry a tag (path, rate) that follows
    them through conditioning, so each call can say which signals it got."""

    def __init__(self, monkeypatch):
        self.log = []
        self.tags = {}
        self.keep = []
        self.coarse = self.fine = self.probed = None
        self.verdict = False
        self.fail = {}
        for name in ("decode_sync_to_mono", "highpass_filter", "normalize_lufs",
                     "find_offset_waveform", "find_offset_manytest", "weak_match_consistent"):
            monkeypatch.setattr(scalestack, name, getattr(self, name))
        monkeypatch.setattr(scalestack, "LONG_CLIP_THRESHOLD_SEC", 100.0)
        monkeypatch.setattr(scalestack, "EARLY_TERMINATION_SCORE", 20.0)

    def signal(self, tag):
        x = np.zeros(4, np.float32)
        self.tags[id(x)] = tag
        self.keep.append(x)
        return x

    def tag(self, x):
        return self.tags.get(id(x), "?")

    def decode_sync_to_mono(self, path, target_sr):
        self.log.append(("decode", path, target_sr))
        if (path, target_sr) in self.fail:
            raise self.fail[(path, target_sr)]
        return self.signal((path, target_sr)), target_sr

    def highpass_filter(self, x, sr):
        return x

    def normalize_lufs(self, x, sr):
        return x

    def find_offset_waveform(self, master, clip, sr):
        self.log.append(("xcorr", self.tag(master), self.tag(clip), sr))
        return self.coarse if sr == C else self.fine

    def find_offset_manytest(self, master_audio, clip_path, sr, clip_duration_sec):
        self.log.append(("manytest", self.tag(master_audio), clip_path, sr, clip_duration_sec))
        return self.probed

    def weak_match_consistent(self, reference, clip, sr, score):
        self.log.append(("halves", self.tag(reference), self.tag(clip), sr, score))
        return self.verdict


@pytest.fixture
def pipe(monkeypatch):
    return Pipeline(monkeypatch)


def res(offset, score):
    return OffsetResult(offset, score, 0, 1)


M_C, K_C, M_F, K_F = ("m.wav", C), ("k.mp4", C), ("m.wav", F), ("k.mp4", F)
DEC = {tag: ("decode", *tag) for tag in (M_C, K_C, M_F, K_F)}


@pytest.mark.parametrize("duration, probed, coarse, expected, log", [
    # Not long (no duration, or exactly the threshold), decisive coarse score.
    (None, None, 25.0, R(1.0, 25.0, 25.0, None, True, "skipped", None),
     [DEC[M_C], DEC[K_C], ("xcorr", M_C, K_C, C)]),
    (100.0, None, 20.0, R(1.0, 20.0, 20.0, None, True, "skipped", None),
     [DEC[M_C], DEC[K_C], ("xcorr", M_C, K_C, C)]),
    # Not long, weak coarse score: the fine pass decides and the halves check runs on the
    # coarse signals with the fine score.
    (None, None, 5.0, R(2.0, 7.0, 5.0, 7.0, False, "skipped", False),
     [DEC[M_C], DEC[K_C], ("xcorr", M_C, K_C, C), DEC[M_F], DEC[K_F], ("xcorr", M_F, K_F, F),
      ("halves", M_C, K_C, C, 7.0)]),
    (math.nan, None, 5.0, R(2.0, 7.0, 5.0, 7.0, False, "skipped", False),
     [DEC[M_C], DEC[K_C], ("xcorr", M_C, K_C, C), DEC[M_F], DEC[K_F], ("xcorr", M_F, K_F, F),
      ("halves", M_C, K_C, C, 7.0)]),
    # Long with a probe consensus: strong scores are consistent without decoding the clip.
    (300.0, res(3.0, 16.0), None, R(3.0, 16.0, 16.0, None, True, "consensus", True),
     [DEC[M_C], ("manytest", M_C, "k.mp4", C, 300.0)]),
    (300.0, res(3.0, 15.0), None, R(3.0, 15.0, 15.0, None, True, "consensus", True),
     [DEC[M_C], ("manytest", M_C, "k.mp4", C, 300.0)]),
    (300.0, res(3.0, 9.0), None, R(3.0, 9.0, 9.0, None, True, "consensus", False),
     [DEC[M_C], ("manytest", M_C, "k.mp4", C, 300.0), DEC[K_C], ("halves", M_C, K_C, C, 9.0)]),
    # Long without a consensus: the standard search, marked "fallback".
    (300.0, None, 25.0, R(1.0, 25.0, 25.0, None, True, "fallback", None),
     [DEC[M_C], ("manytest", M_C, "k.mp4", C, 300.0), DEC[K_C], ("xcorr", M_C, K_C, C)]),
    (300.0, None, 5.0, R(2.0, 7.0, 5.0, 7.0, False, "fallback", False),
     [DEC[M_C], ("manytest", M_C, "k.mp4", C, 300.0), DEC[K_C], ("xcorr", M_C, K_C, C),
      DEC[M_F], DEC[K_F], ("xcorr", M_F, K_F, F), ("halves", M_C, K_C, C, 7.0)]),
])
def test_outcomes(pipe, duration, probed, coarse, expected, log):
    pipe.probed = probed
    pipe.coarse = res(1.0, coarse) if coarse is not None else None
    pipe.fine = res(2.0, 7.0)
    got = scalestack.run_scalestack("m.wav", "k.mp4", clip_duration_sec=duration)
    assert got == expected
    assert type(got.audio_consistent) is type(expected.audio_consistent)
    assert pipe.log == log


def test_master_signals_given(pipe):
    pipe.coarse, pipe.fine = res(1.0, 5.0), res(2.0, 7.0)
    coarse, fine = pipe.signal(M_C), pipe.signal(M_F)
    got = scalestack.run_scalestack("m.wav", "k.mp4", 12.5, clip_duration_sec=None,
                                    master_mfcc_coarse=coarse, master_mfcc_fine=fine)
    assert got == R(2.0, 7.0, 5.0, 7.0, False, "skipped", False)
    assert [entry for entry in pipe.log if entry[0] == "decode"] == [DEC[K_C], DEC[K_F]]

    # The consensus path never touches the fine master.
    pipe.log.clear()
    pipe.probed = res(3.0, 16.0)
    got = scalestack.run_scalestack("m.wav", "k.mp4", clip_duration_sec=300.0,
                                    master_mfcc_coarse=coarse, master_mfcc_fine=object())
    assert got.consensus_quality == "consensus" and pipe.log == [("manytest", M_C, "k.mp4", C, 300.0)]


def test_expected_start_has_no_effect(pipe):
    pipe.coarse, pipe.fine = res(1.0, 5.0), res(2.0, 7.0)
    results = [scalestack.run_scalestack("m.wav", "k.mp4", *args)
               for args in [(), (None,), (0.0,), (-1e9,), ("anything",)]]
    assert all(r == results[0] for r in results)
    assert scalestack.run_scalestack(master_path="m.wav", clip_path="k.mp4", expected_start_sec=3.0) == results[0]
    with pytest.raises(TypeError):
        scalestack.run_scalestack("m.wav", "k.mp4", None, 300.0)


def test_errors_pass_in_decode_order(pipe, monkeypatch):
    pipe.coarse, pipe.fine = res(1.0, 5.0), res(2.0, 7.0)
    pipe.fail = {K_C: AudioInputUnknown("k"), K_F: ValueError("fine")}
    with pytest.raises(AudioInputUnknown):
        scalestack.run_scalestack("m.wav", "k.mp4")
    pipe.fail = {M_F: RuntimeError("master"), K_F: ValueError("clip")}
    with pytest.raises(RuntimeError, match="master"):
        scalestack.run_scalestack("m.wav", "k.mp4")
    # An infinite duration is long; the probe search cannot count probes for it, and its
    # error passes unchanged after the master alone was prepared.
    monkeypatch.setattr(scalestack, "find_offset_manytest", manytest.find_offset_manytest)
    pipe.log.clear()
    with pytest.raises(ValueError, match="^cannot convert float NaN to integer$"):
        scalestack.run_scalestack("m.wav", "k.mp4", clip_duration_sec=math.inf)
    assert pipe.log == [DEC[M_C]]


def test_result_record():
    names = [f.name for f in dataclasses.fields(R)]
    assert names == ["offset_sec", "standard_score", "coarse_score", "fine_score", "fine_skipped",
                     "consensus_quality", "audio_consistent"]
    r = R(1.0, 2.0, 3.0, None, True)
    assert r.consensus_quality == "skipped" and r.audio_consistent is None
    with pytest.raises(dataclasses.FrozenInstanceError):
        r.offset_sec = 0.0
    with pytest.raises(TypeError):
        R(1.0, 2.0, 3.0)


# ---- _prep_waveform and on_raw --------------------------------------------------------

class Boom(BaseException):
    pass


class UnknownInput(AudioInputUnknown):
    pass


def test_prep_waveform_hands_the_raw_signal_first(pipe, monkeypatch):
    order = []
    monkeypatch.setattr(scalestack, "highpass_filter", lambda x, sr: order.append(("hp", id(x), sr)) or x * 2)
    monkeypatch.setattr(scalestack, "normalize_lufs", lambda x, sr: order.append(("ln", sr)) or x + 1)
    seen = []
    out = scalestack._prep_waveform("k.mp4", C, on_raw=lambda raw: seen.append(raw) or order.append(("raw",)))
    assert [o[0] for o in order] == ["raw", "hp", "ln"]
    assert pipe.tag(seen[0]) == K_C and order[1][1] == id(seen[0])
    assert out.dtype == np.float32 and np.array_equal(out, np.ones(4))


@pytest.mark.parametrize("error, passes", [
    (ValueError("x"), False), (RuntimeError("x"), False),
    (AudioInputUnknown("x"), True), (UnknownInput("x"), True),
    (Boom(), True), (KeyboardInterrupt(), True),
])
def test_on_raw_errors(pipe, error, passes):
    def on_raw(raw):
        raise error

    plain = scalestack._prep_waveform("k.mp4", C)
    if passes:
        with pytest.raises(type(error)):
            scalestack._prep_waveform("k.mp4", C, on_raw=on_raw)
    else:
        got = scalestack._prep_waveform("k.mp4", C, on_raw=on_raw)
        assert np.array_equal(got, plain) and got.dtype == np.float32
    with pytest.raises(TypeError):
        scalestack._prep_waveform("k.mp4", C, on_raw)
