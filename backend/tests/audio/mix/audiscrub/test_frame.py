"""The module frame: constants, the CleanResult record and argument checking."""
import dataclasses

import numpy as np
import pytest

from vontra_ko.modules.audio.mix import audiscrub


def test_constants():
    edges = audiscrub._EDGES
    assert isinstance(edges, np.ndarray) and edges.dtype == np.float64 and edges.shape == (27,)
    assert edges[0] == 44.5 and edges[-1] == 17783 and np.all(np.diff(edges) > 0)
    assert audiscrub._GROUP_MS == [0, 16, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768]
    assert all(type(v) is int for v in audiscrub._GROUP_MS)
    for name, value in [("_CAUSAL_MARGIN_S", 0.05), ("_MAX_LATE_S", 0.05), ("_DIVERGENCE_DB", 6.0)]:
        assert type(getattr(audiscrub, name)) is float and getattr(audiscrub, name) == value


def test_clean_result_is_a_frozen_dataclass():
    fields = [f.name for f in dataclasses.fields(audiscrub.CleanResult)]
    assert fields == ["audio", "ok", "reason", "removed_db", "delay_ms", "mask_variance",
                      "unsmoothed_mask_variance", "resets"]
    audio = np.zeros(3, np.float32)
    result = audiscrub.CleanResult(audio, True, None, 1.5, 10.0, 0.1, 0.2, 0)
    assert result.audio is audio and result == audiscrub.CleanResult(audio, True, None, 1.5, 10.0, 0.1, 0.2, 0)
    with pytest.raises(dataclasses.FrozenInstanceError):
        result.ok = False
    with pytest.raises(TypeError):
        audiscrub.CleanResult(audio, True, None, 1.5, 10.0, 0.1, 0.2)
    with pytest.raises(TypeError):
        hash(result)


@pytest.mark.parametrize("call", [
    lambda: audiscrub._lag_samples(np.zeros((10, 1), np.float32), np.zeros(10, np.float32)),
    lambda: audiscrub._aec(np.zeros((10, 1)), np.zeros(10), 48000, 1),
    lambda: audiscrub._frames(np.zeros(10), nfft=4, hop=2, step=1),
    lambda: audiscrub._smooth_gain(gain=np.ones((2, 2))),
    lambda: audiscrub._music_only_removal_db(np.zeros(10), np.zeros(10), np.zeros(10), 8000, warmup=0.0),
    lambda: audiscrub._lag_samples(np.zeros((10, 1)), np.zeros(10), 48000.0),
    lambda: audiscrub._aec(np.zeros((10, 1)), np.zeros(10), "48000"),
])
def test_wrong_calls_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("call", [
    lambda: audiscrub._lag_samples(np.zeros((10, 1)), np.zeros(10), 0),
    lambda: audiscrub._aec(np.zeros((10, 1)), np.zeros(10), -1),
    lambda: audiscrub._music_only_removal_db(np.zeros(10), np.zeros(10), np.zeros(10), 0, 0.0),
    lambda: audiscrub._lag_samples(np.zeros(10), np.zeros(10), 48000),
    lambda: audiscrub._lag_samples(np.zeros((10, 1, 1)), np.zeros(10), 48000),
    lambda: audiscrub._aec(np.zeros((10, 1, 1)), np.zeros(10), 48000),
    lambda: audiscrub._aec(np.zeros((3100, 1)), np.zeros(3000), 48000),
    lambda: audiscrub._music_only_removal_db(np.zeros((10, 1, 1)), np.zeros(10), np.zeros(10), 8000, 0.0),
    lambda: audiscrub._smooth_gain(np.ones((2, 2, 1)), np.ones(2)),
])
def test_bad_input_raises_value_error(call):
    with pytest.raises(ValueError):
        call()
