"""Audio lane packing per folder and the normalisation of a project's audio lanes."""

import copy
import random

import pytest
from hypothesis import given, strategies as st

from support import Spy, dump, project, result, source
from vontra_ko.modules.corvane import spanfork


def pack(group, results, tol=0.5):
    by_did = {}
    for r in results:
        by_did.setdefault(r.device_id, []).append(r)
    return spanfork.pack_folder_lanes(group, by_did, tol)


@pytest.mark.parametrize("second_start, unchanged", [(9.6, True), (9.4, False)])
def test_two_clips_of_one_source_within_the_tolerance(second_start, unchanged):
    plan = pack([source("a", ["x.wav", "y.wav"])], [result("a", "x.wav", 0, 10), result("a", "y.wav", second_start, 10.4)])
    assert plan.unchanged is unchanged and len(plan.lanes) == (1 if unchanged else 2)
    assert plan.lanes[0].last_end == 10.0 + (10.0 if unchanged else 0.0)


def test_plan_of_usable_unusable_and_result_less_clips():
    group = [source("a", ["x.wav", "gone.wav", "p.wav"]), source("b", ["z.wav"])]
    results = [result("a", "x.wav", 0, 10), result("a", "p.wav", 5, 10, status="parked"),
               result("a", "z0.wav", 0, 0.0), result("b", "z.wav", 10, 10), result("a", "n.wav", 3, None)]
    plan = pack(group, results)
    assert plan.resolved_by_source == {"a": {"x.wav"}, "b": {"z.wav"}}
    assert plan.unresolved_by_source == {"a": ["p.wav", "z0.wav", "n.wav", "gone.wav"], "b": []}
    assert [[r.clip_name for r, _ in lane.files] for lane in plan.lanes] == [["x.wav", "z.wav"]]
    assert not plan.unchanged and plan.residual_ids == {"a"} and plan.residual_sources == [group[0]]
    assert plan.ordered_lanes == plan.lanes and plan.atoms[0] == (results[0], group[0])
    assert spanfork._is_resolved(results[0]) and not spanfork._is_resolved(results[2])


def test_only_unusable_clips_leave_a_folder_unchanged():
    plan = pack([source("a", ["x.wav", "y.wav"])], [result("a", "x.wav", 0, 10, status="parked"),
                                                   result("a", "y.wav", 0, 10, status="failed")])
    assert plan.unchanged and plan.atoms == [] and plan.lanes == [] and plan.unresolved_by_source == {
        "a": ["x.wav", "y.wav"]}


def test_track_files_follow_their_role_and_equal_starts_keep_folder_order():
    group = [source("t1", ["ZOOM0001_Tr1-0001.WAV", "ZOOM0002_Tr1-0001.WAV"]),
             source("lr", ["ZOOM0001_TrLR-0001.WAV", "ZOOM0002_TrLR-0001.WAV"])]
    results = [result("lr", "ZOOM0001_TrLR-0001.WAV", 0, 10), result("t1", "ZOOM0001_Tr1-0001.WAV", 0, 10),
               result("lr", "ZOOM0002_TrLR-0001.WAV", 20, 10), result("t1", "ZOOM0002_Tr1-0001.WAV", 20, 10)]
    plan = pack(group, results)
    assert [[r.clip_name for r, _ in lane.files] for lane in plan.lanes] == [
        ["ZOOM0001_Tr1-0001.WAV", "ZOOM0002_Tr1-0001.WAV"], ["ZOOM0001_TrLR-0001.WAV", "ZOOM0002_TrLR-0001.WAV"]]
    assert [lane.role for lane in plan.lanes] == ["Tr1", "TrLR"] and plan.unchanged


def test_repeated_clip_names_make_equal_lane_sets_and_a_change():
    group = [source("a", ["x.wav"]), source("b", ["x.wav"])]
    assert not pack(group, [result("a", "x.wav", 0, 10), result("b", "x.wav", 0, 10)]).unchanged


# ---- Normalisation ----------------------------------------------------------------------------

def one_source(extra_audio=(), **kw):
    audio = [source("A", ["REC1.wav", "REC2.wav"], order=2, normalized=True, source_fingerprint="fp"),
             *extra_audio]
    folders = {s.device_id: ("/p/Other" if s.device_id != "A" else "/p/A") for s in audio}
    config = project(audio, folders=folders, offsets={"A": 5, "cam": 1, "gone": 2}, cameras=["cam"], **kw)
    results = [result("A", "REC1.wav", 0, 100), result("A", "REC2.wav", 50, 100, standard_score=3.0),
               result("cam", "C.mp4", 7, 10)]
    return config, results


def test_overlapping_clips_of_one_source_become_two_lanes(monkeypatch):
    config, results = one_source()
    spy = Spy(monkeypatch, spanfork)
    out_config, out, changed, renames = spanfork.normalize_audio_lanes(config, results)
    assert out_config is config and changed and renames == {"A": "A__L1"}
    assert [(s.device_id, s.name, s.order, s.normalized, s.source_fingerprint, s.clip_filenames)
            for s in config.audio_sources] == [("A__L1", "REC1", 2, True, "fp", ["REC1.wav"]),
                                               ("A__L2", "REC2", 2, True, "fp", ["REC2.wav"])]
    assert [(r.device_id, r.clip_id) for r in out[:2]] == [("A__L1", "A__L1/REC1.wav"), ("A__L2", "A__L2/REC2.wav")]
    assert out[2] is results[2] and results[0].device_id == "A"
    assert spy.writes() == [("upsert_source", "A__L1"), ("upsert_source", "A__L2"), ("remove_source", "A")]
    assert {r.id: (r.name, r.path) for r in config.sources} == {"A__L1": ("REC1", "/p/A"),
                                                                 "A__L2": ("REC2", "/p/A")}
    assert config.sync_data.offsets == {"cam": 1, "A__L1": 0, "A__L2": 1250}


def test_lane_ids_and_names_avoid_what_the_project_uses():
    """A__L1 belongs to an unchanged folder, so the first lane is A__L1_2; a display name
    used by another device stays unused; a stills id is not taken either."""
    config, results = one_source([source("A__L1", ["other.wav"], order=0, name="rec1")], stills=["A__L2"])
    results.append(result("A__L1", "other.wav", 0, 10))
    _, out, _, renames = spanfork.normalize_audio_lanes(config, results)
    assert [(s.device_id, s.name) for s in config.audio_sources] == [
        ("A__L1", "rec1"), ("A__L1_2", "A__L1_2"), ("A__L2_2", "REC2")]
    assert renames == {"A": "A__L1_2"}


def test_roles_digits_and_folder_bases():
    """TrLR lanes take the role as id and name; a digits-only role counts as none; lanes of
    sources with different id prefixes take the folder's last component."""
    audio = [source("zoom", ["ZOOM0001_TrLR-0001.WAV", "ZOOM0001_TrLR-0002.WAV", "REC_0001.wav"]),
             source("Left", ["L1.wav"], order=1), source("Right", ["R1.wav"], order=1)]
    config = project(audio, folders={"zoom": "/p/zoom", "Left": "/p/Stage/", "Right": "/p/Stage/"})
    results = [result("zoom", "ZOOM0001_TrLR-0001.WAV", 0, 100), result("zoom", "ZOOM0001_TrLR-0002.WAV", 100, 100),
               result("zoom", "REC_0001.wav", 50, 100),
               result("Left", "L1.wav", 0, 100), result("Right", "R1.wav", 100, 100)]
    spanfork.normalize_audio_lanes(config, results)
    assert [(s.device_id, s.name) for s in config.audio_sources] == [
        ("zoom__TrLR", "zoom__TrLR"), ("zoom__L2", "REC"), ("Stage__L1", "Stage__L1")]


def test_reused_and_residual_sources():
    """A source holding exactly a lane's clips keeps its id and name; one with unusable
    clips keeps them under its own id while its usable clip moves; lanes of sources with
    different prefixes are named after the folder."""
    audio = [source("k", ["a.wav", "b.wav"], name="Keep"), source("m", ["c.wav", "p.wav"], order=1, name="Mixed"),
             source("n", ["d.wav", "e.wav"], order=2)]
    config = project(audio, folders={"k": "/p/F", "m": "/p/F", "n": "/p/F"})
    results = [result("k", "b.wav", 50, 250), result("k", "a.wav", 0, 10), result("m", "c.wav", 55, 10),
               result("m", "p.wav", 0, 10, status="parked"), result("n", "d.wav", 200, 10),
               result("n", "e.wav", 205, 10)]
    _, out, changed, renames = spanfork.normalize_audio_lanes(config, results, 25.0, 0.5)
    assert changed and renames == {"n": "n__L3"}
    assert [(s.device_id, s.name, s.clip_filenames) for s in config.audio_sources] == [
        ("k", "Keep", ["a.wav", "b.wav"]), ("F__L2", "F__L2", ["c.wav", "d.wav"]), ("m", "Mixed", ["p.wav"]),
        ("n__L3", "e", ["e.wav"])]
    assert [r.device_id for r in out] == ["k", "k", "F__L2", "m", "F__L2", "n__L3"]
    assert out[0] is results[0] and out[1] is results[1] and out[3] is results[3]


def test_unchanged_project_hands_back_the_callers_list():
    config = project([source("a", ["x.wav"])], folders={"a": "/p"})
    results = [result("a", "x.wav")]
    before = config.model_dump()
    out = spanfork.normalize_audio_lanes(config, results)
    assert out[0] is config and out[1] is results and out[2] is False and out[3] == {}
    assert config.model_dump() == before


def test_a_failed_registry_call_leaves_the_project_as_it_was(monkeypatch):
    config, results = one_source()
    before, before_results = config.model_dump(), dump(results)
    Spy(monkeypatch, spanfork, fail_on=("remove_source", "A"))
    with pytest.raises(RuntimeError, match="registry unavailable"):
        spanfork.normalize_audio_lanes(config, results)
    after = config.model_dump()
    assert sorted(after.pop("sources"), key=lambda r: r["id"]) == sorted(before.pop("sources"), key=lambda r: r["id"])
    assert after == before and dump(results) == before_results


def test_a_project_without_offsets_fails_before_any_change():
    config, results = one_source()
    del config.sync_data.offsets
    before = [s.device_id for s in config.audio_sources]
    with pytest.raises(AttributeError):
        spanfork.normalize_audio_lanes(config, results)
    assert [s.device_id for s in config.audio_sources] == before


def random_project(seed):
    """Folders with registry rows, usable clips that never start together, unique names."""
    rng = random.Random(seed)
    audio, folders, results, starts = [], {}, [], set()
    for d in range(rng.randint(1, 5)):
        did = rng.choice(["rec", "zoom__L1", "Left", "mic"]) + f"{d}"
        folders[did] = rng.choice(["/p/A", "/p/B", "/p/C"])
        names = []
        for k in range(rng.randint(0, 5)):
            name = rng.choice([f"ZOOM{d}_TrLR-{k:04d}.WAV", f"Take {d}{k}.wav", f"x_{d}{k}_Mic.wav"])
            start = rng.choice(range(0, 400, 7))
            while start in starts:
                start += 1
            starts.add(start)
            results.append(result(did, name, float(start), rng.choice([10.0, 50.0, 120.0, None]),
                                  status=rng.choice(["auto_accepted", "pending_review", "parked"])))
            names.append(name)
        audio.append(source(did, names + (["left.wav"] if rng.random() < 0.2 else []), order=rng.randint(0, 3)))
    return project(audio, folders=folders, cameras=["cam"]), results


@given(st.integers(0, 2**32 - 1), st.sampled_from([0.5, 0.0, 4.0]))
def test_normalising_twice_changes_nothing_the_second_time(seed, tol):
    config, results = random_project(seed)
    _, out, _, _ = spanfork.normalize_audio_lanes(config, results, 25.0, tol)
    again = copy.deepcopy(config)
    _, out2, changed, renames = spanfork.normalize_audio_lanes(again, out, 25.0, tol)
    assert not changed and renames == {} and out2 is out and again.model_dump() == config.model_dump()
