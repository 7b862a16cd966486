"""The module as loaded (constants, patterns, bound names, defaults) and its shared
helpers: folders of audio devices, mirrored registry rows and free device ids."""

import re
import subprocess
import sys

import pytest

from support import Spy, project, source
from vontra_ko.modules.corvane import spanfork


def test_constants_and_patterns_as_loaded():
    assert spanfork.OVERLAP_THRESHOLD_RATIO == 0.3 and spanfork.CONSOLIDATE_OVERLAP_TOL_SEC == 0.5
    assert spanfork._SEAM_ANCHOR_STATUS == spanfork._LANE_USABLE_STATUS == (
        "auto_accepted", "pending_review", "manual_override", "timestamp_positioned")
    assert spanfork._SEAM_CORRECTABLE_STATUS == ("parked", "pending_review", "timestamp_positioned")
    assert spanfork._SEAM_TRUSTED_STATUS == ("auto_accepted", "manual_override")
    assert (spanfork._SEAM_CONFIRM_TOL_SEC, spanfork._SEAM_CONTRADICTION_SEC) == (1.0, 5.0)
    assert spanfork._SEAM_BEFORE_ZERO_REASON == "bwf_before_zero"
    assert spanfork._NAME_EDGE == " \t_-.\u2013\u2014\u00b7:,;~+" and len(spanfork._NAME_EDGE) == 13
    patterns = {
        "_ZOOM_CHUNK_ROLE": ("ZOOM[0-9]+_(Tr1_2|TrLR|TrMic|Tr1|Tr2)-[0-9]{4}", 0),
        "_SEGMENT_TAIL": (r"(?:[_-]\d{2,}|\s*\(\d+\)|[\s_-]*(?<![^\W\d_])(?:take|tk)[\s_-]*\d+)$",
                          re.IGNORECASE),
        "_GENERATED_LANE_ID": (r"__L\d+(?:_\d+)?$", 0),
    }
    for name, (text, flags) in patterns.items():
        p = getattr(spanfork, name)
        assert isinstance(p, re.Pattern) and p.pattern == text and p.flags == flags | re.UNICODE


def test_defaults_are_the_values_seen_at_load(monkeypatch):
    """Patching the constant later leaves the default alone; the module still reads its
    bound names at call time."""
    monkeypatch.setattr(spanfork, "CONSOLIDATE_OVERLAP_TOL_SEC", 100.0)
    seen = {}

    def fake_seam(sources, results, frame_rate, overlap_tol_sec, folders):
        seen.update(tol=overlap_tol_sec, fps=frame_rate)
        return results
    monkeypatch.setattr(spanfork, "apply_bwf_seam", fake_seam)
    spanfork.consolidate_sequential_sources([], [], set())
    assert seen == {"tol": 0.5, "fps": 25.0}


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


def test_load_imports_no_confidence_and_needs_every_service_name():
    out = run_python("import sys\nfrom vontra_ko.modules.corvane import spanfork\n"
                     "print('vontra_ko.modules.corvane.confidence' in sys.modules)")
    assert out.returncode == 0 and out.stdout == "False\n", out.stderr
    out = run_python("import vontra_ko.project.sources as r\ndel r.remove_source\n"
                     "from vontra_ko.modules.corvane import spanfork")
    assert out.returncode != 0 and "cannot import name 'remove_source'" in out.stderr


@pytest.mark.parametrize("taken, expected", [
    ({"cam", "cam_2"}, "cam_3"), ({"cam_2"}, "cam"), (set(), "cam"), (["cam", "cam_2", "cam_3"], "cam_4"),
    ({"cam_1", "cam"}, "cam_2"),
])
def test_unique_device_id(taken, expected):
    before = list(taken)
    assert spanfork._unique_device_id("cam", taken) == expected
    assert list(taken) == before
    assert spanfork._unique_device_id("rec_2", {"rec_2"}) == "rec_2_2"


def test_folders_of_maps_unknown_devices_to_nul_and_their_id(monkeypatch):
    config = project([source("a"), source("x"), source("b"), source("y")],
                     folders={"a": "/p/Audio", "b": "/p/Audio"})
    assert spanfork.folders_of(config) == {"a": "/p/Audio", "x": "\0x", "b": "/p/Audio", "y": "\0y"}
    calls = []
    monkeypatch.setattr(spanfork, "source_dir", lambda c, d: calls.append(d))
    assert spanfork.folders_of(project()) == {} and calls == []

    def broken(config, device_id):
        raise OSError("disk gone")
    monkeypatch.setattr(spanfork, "source_dir", broken)
    with pytest.raises(OSError, match="disk gone"):
        spanfork.folders_of(config)


@pytest.mark.parametrize("new_ids, writes, rows", [
    (["a__x", "a__y"], [("upsert_source", "a__x"), ("upsert_source", "a__y"), ("remove_source", "a")],
     ["b", "a__x", "a__y"]),
    (["a", "a__y"], [("upsert_source", "a__y")], ["a", "b", "a__y"]),
    ([], [("remove_source", "a")], ["b"]),
])
def test_mirror_rows(monkeypatch, new_ids, writes, rows):
    config = project(folders={"a": "/p/A", "b": "/p/B"})
    spy = Spy(monkeypatch, spanfork)
    spanfork._mirror_rows(config, "a", new_ids)
    assert spy.writes() == writes
    assert [r.id for r in config.sources] == rows
    copies = [r for r in config.sources if r.id.startswith("a__")]
    assert all(r.name == r.id and r.path == "/p/A" and r.kind == "audio" for r in copies)


def test_mirror_rows_without_a_parent_row_or_with_a_bad_id(monkeypatch):
    config = project(folders={"a": "/p/A"})
    spy = Spy(monkeypatch, spanfork)
    spanfork._mirror_rows(config, "zz", ["zz__1", 5])
    assert spy.calls == [("find_source", "zz")]
    with pytest.raises(TypeError, match="int"):
        spanfork._mirror_rows(config, "a", ["a__1", 5])
    assert spy.writes() == [] and [r.id for r in config.sources] == ["a"]
