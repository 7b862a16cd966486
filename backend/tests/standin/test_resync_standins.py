"""The timing, drift-state and source-registry stand-ins behave as the re-sync merge relies on."""

import math
from fractions import Fraction as F
from pathlib import PurePosixPath

import pytest

from vontra_ko.config import ProjectConfig, Source
from vontra_ko.modules.corvane import drift_state
from vontra_ko.project import sources
from vontra_ko.xml import timing


@pytest.mark.parametrize("fps, rate", [(25, F(25)), (29.97, F(2997, 100)), (F(30000, 1001), F(30000, 1001))])
def test_exact_frame_rate(fps, rate):
    assert timing.exact_frame_rate(fps) == rate


@pytest.mark.parametrize("fps, error", [(True, TypeError), ("25", TypeError), (None, TypeError),
                                        (math.nan, ValueError), (math.inf, ValueError), (0, ValueError),
                                        (F(-25), ValueError)])
def test_exact_frame_rate_refuses(fps, error):
    with pytest.raises(error):
        timing.exact_frame_rate(fps)


def test_frames_round_half_to_even():
    assert [timing.frame_from_seconds(s, 25) for s in (0.02, 0.06, -0.02, 10.01)] == [0, 2, 0, 250]
    assert timing.frame_from_seconds(2.0, F(30000, 1001)) == 60
    assert [timing.rescale_frame(f, 25, F(30000, 1001)) for f in (25, 1)] == [30, 1]


def test_drift_services_never_change_their_input():
    record = {"d": 1, "moves": [1]}
    stale = drift_state.stale_record(record, "identity_unresolved")
    moved = drift_state.translate_record(record, F(1, 2), offset_frames=12, document_fps=F(25), global_axis=True)
    assert record == {"d": 1, "moves": [1]}
    assert stale == {"d": 1, "moves": [1], "stale": True, "stale_reason": "identity_unresolved"}
    assert moved["moves"] == [1, {"seconds": "1/2", "offset_frames": 12, "document_fps": "25", "global_axis": True}]
    assert drift_state.stale_record(None, "x") == {"stale": True, "stale_reason": "x"}
    assert drift_state.translate_record(None, F(0), offset_frames=0, document_fps=F(25)) is None
    assert drift_state.discard_unverified_auto(object()) is None


def test_source_registry():
    config = ProjectConfig(sources=[Source(id="a", kind="camera", path="/m/a")])
    assert sources.source_dir(config, "a") == PurePosixPath("/m/a")
    with pytest.raises(sources.UnknownSource):
        sources.source_dir(config, sources.PROXIES_SOURCE_ID)
    sources.upsert_source(config, Source(id="b", kind="audio", path="/m/b"))
    sources.upsert_source(config, Source(id="a", kind="camera", path="/m/A"))
    assert [(r.id, r.path) for r in config.sources] == [("a", "/m/A"), ("b", "/m/b")]
    sources.remove_source(config, "a")
    assert sources.find_source(config, "a") is None and sources.find_source(config, "b").path == "/m/b"
