"""Overlap detection, source promotion and the overlap split pass."""

import pytest

from support import Spy, dump, project, result, source
from vontra_ko.modules.corvane import spanfork


@pytest.mark.parametrize("second, expected", [
    ((80, 70), False),   # 20 s shared, 0.3 x 70 = 21
    ((79, 71), False),   # 21 against 21.3
    ((70, 80), True),    # 30 against 24
    ((100, 50), False),  # touching
    ((20, 10), True),    # wholly inside
])
def test_source_has_overlap_thresholds(second, expected):
    rec = [result("rec", "A.wav", 0, 100), result("rec", "B.wav", *second), result("other", "C.wav", 0, 100)]
    assert spanfork.source_has_overlap(source("rec"), rec) is expected


def test_source_has_overlap_at_exactly_the_ratio_and_ignored_clips():
    assert spanfork.source_has_overlap(source("r"), [result("r", "a", 0, 10), result("r", "b", 7, 20)])
    ignored = [result("r", "b", 0, 100, status="failed"), result("r", "c", 0, None), result("r", "d", 0, 0.0),
               result("r", "e", 0, -5.0)]
    assert not spanfork.source_has_overlap(source("r"), [result("r", "a", 0, 100), *ignored])


def test_promote_source_moves_each_clip_to_a_source_of_its_own():
    src = source("rec1", ["ZOOM0001.WAV", "ZOOM0002.WAV"], order=4, normalized=True, source_fingerprint="fp")
    other = result("mic", "M.wav")
    rec = [result("rec1", "ZOOM0001.WAV", 0, 60), other, result("rec1", "ZOOM0002.WAV", 30, 60, status="failed")]
    existing = {"rec1", "mic", "rec1__ZOOM0001"}
    new_sources, out = spanfork.promote_source(src, rec, existing)
    assert existing == {"rec1", "mic", "rec1__ZOOM0001"}
    assert [(s.device_id, s.name, s.order, s.clip_count, s.clip_filenames) for s in new_sources] == [
        ("rec1__ZOOM0001_2", "rec1__ZOOM0001_2", 4, 1, ["ZOOM0001.WAV"]),
        ("rec1__ZOOM0002", "rec1__ZOOM0002", 5, 1, ["ZOOM0002.WAV"])]
    assert all((s.recorder_model, s.normalized, s.source_fingerprint) == ("H6", True, "fp") for s in new_sources)
    assert out[1] is other
    assert [(r.device_id, r.clip_id, r.status) for r in (out[0], out[2])] == [
        ("rec1__ZOOM0001_2", "rec1__ZOOM0001_2/ZOOM0001.WAV", "auto_accepted"),
        ("rec1__ZOOM0002", "rec1__ZOOM0002/ZOOM0002.WAV", "failed")]
    assert rec[0].device_id == "rec1"
    nothing = spanfork.promote_source(source("absent"), rec, set())
    assert nothing[0] == [] and nothing[1] == rec and nothing[1] is not rec


@pytest.mark.parametrize("name, stem", [("dir/take.1.wav", "take.1"), ("NOEXT", "NOEXT"), (".wav", ".wav"),
                                        ("a.", "a."), ("x\\y.wav", "x\\y")])
def test_promoted_ids_use_the_last_component_stem(name, stem):
    new_sources, _ = spanfork.promote_source(source("r"), [result("r", name)], set())
    assert new_sources[0].device_id == "r__" + stem


def test_promote_source_keeps_results_that_share_a_clip_name_apart():
    rec = [result("r", "same.wav", 0, 10), result("r", "same.wav", 5, 10)]
    new_sources, out = spanfork.promote_source(source("r"), rec, set())
    assert [s.device_id for s in new_sources] == ["r__same", "r__same_2"]
    assert [r.device_id for r in out] == ["r__same", "r__same_2"]


def worked_project():
    audio = [source("mic1", ["m.wav"], order=1), source("rec1", ["A.wav", "B.wav"], order=2),
             source("board", ["b.wav"], order=3)]
    folders = {"mic1": "/p/Mic", "rec1": "/p/Rec", "board": "/p/Board"}
    rec = [result("mic1", "m.wav", 0, 200), result("rec1", "A.wav", 0, 100), result("rec1", "B.wav", 50, 100),
           result("board", "b.wav", 0, 200)]
    return project(audio, folders=folders), rec


def test_apply_spanfork_worked_example(monkeypatch):
    config, rec = worked_project()
    spy = Spy(monkeypatch, spanfork)
    out_config, out = spanfork.apply_spanfork(config, rec, "rec1", "M.wav")
    assert out_config is config
    assert [(s.device_id, s.order, s.clip_filenames) for s in config.audio_sources] == [
        ("mic1", 1, ["m.wav"]), ("rec1__M", 2, ["M.wav"]), ("rec1__A", 3, ["A.wav"]), ("rec1__B", 4, ["B.wav"]),
        ("board", 3, ["b.wav"])]
    assert [r.device_id for r in out] == ["mic1", "rec1__A", "rec1__B", "board"]
    assert out[0] is rec[0] and out[3] is rec[3] and rec[1].device_id == "rec1"
    assert spy.writes() == [("upsert_source", "rec1__M"), ("upsert_source", "rec1__A"),
                            ("upsert_source", "rec1__B"), ("remove_source", "rec1")]
    assert {r.id: r.path for r in config.sources} == {
        "mic1": "/p/Mic", "board": "/p/Board", "rec1__M": "/p/Rec", "rec1__A": "/p/Rec", "rec1__B": "/p/Rec"}
    assert config.sync_data.corvane_master == "rec1__M"


def test_apply_spanfork_master_clip_among_the_results():
    config, rec = worked_project()
    rec.append(result("rec1", "M.wav", 20, 100))
    spanfork.apply_spanfork(config, rec, "rec1", "M.wav")
    assert [(s.device_id, s.order) for s in config.audio_sources] == [
        ("mic1", 1), ("rec1__A", 2), ("rec1__B", 3), ("rec1__M", 4), ("board", 3)]
    assert config.sync_data.corvane_master == "rec1__M"


@pytest.mark.parametrize("master_device, clip, master", [
    ("rec1", None, "old"), ("mic1", "M.wav", "old"), ("rec1", "", "rec1__")])
def test_apply_spanfork_master_handling_needs_the_split_master_and_a_clip(master_device, clip, master):
    config, rec = worked_project()
    config.sync_data.corvane_master = "old"
    spanfork.apply_spanfork(config, rec, master_device, clip)
    assert config.sync_data.corvane_master == master


def test_apply_spanfork_without_overlap_hands_back_the_very_objects():
    config, rec = worked_project()
    rec = [r for r in rec if r.clip_name != "B.wav"]
    before = config.model_dump()
    out = spanfork.apply_spanfork(config, rec, "rec1", "M.wav")
    assert out[0] is config and out[1] is rec and config.model_dump() == before
    assert spanfork.apply_spanfork(config, [], "rec1")[1] == []


def test_apply_spanfork_ids_avoid_every_device_and_registry_row():
    """Cameras are never split but their ids, and those of stills sources and of stale
    registry rows, are never taken by a new source; an unregistered device is mirrored
    nowhere."""
    audio = [source("rec", ["A.wav", "B.wav"]), source("solo", ["S.wav", "T.wav"])]
    config = project(audio, folders={"rec": "/p/Rec", "rec__B": "/p/old", "proxies": "/p/proxies"},
                     cameras=["cam", "rec__A"], stills=["rec__A_2"])
    rec = [result("rec", "A.wav", 0, 100), result("rec", "B.wav", 10, 100),
           result("cam", "C1.mp4", 0, 100), result("cam", "C2.mp4", 10, 100),
           result("solo", "S.wav", 0, 10), result("solo", "T.wav", 1, 10)]
    _, out = spanfork.apply_spanfork(config, rec, "x")
    assert [s.device_id for s in config.audio_sources] == ["rec__A_3", "rec__B_2", "solo__S", "solo__T"]
    assert [r.device_id for r in out] == ["rec__A_3", "rec__B_2", "cam", "cam", "solo__S", "solo__T"]
    assert {r.id: r.path for r in config.sources} == {
        "rec__B": "/p/old", "proxies": "/p/proxies", "rec__A_3": "/p/Rec", "rec__B_2": "/p/Rec"}


def test_apply_spanfork_puts_the_project_back_when_the_registry_fails(monkeypatch):
    config, rec = worked_project()
    config.sync_data.corvane_master = "rec1"
    before = config.model_dump()
    before_rec = dump(rec)
    Spy(monkeypatch, spanfork, fail_on=("remove_source", "rec1"))
    with pytest.raises(RuntimeError, match="registry unavailable"):
        spanfork.apply_spanfork(config, rec, "rec1", "M.wav")
    after = config.model_dump()
    assert sorted(after.pop("sources"), key=lambda r: r["id"]) == sorted(before.pop("sources"), key=lambda r: r["id"])
    assert after == before and dump(rec) == before_rec
