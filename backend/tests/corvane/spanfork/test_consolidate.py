"""Consolidation of sources whose clips follow one another in one folder."""

import pytest

from support import dump, result, source
from vontra_ko.modules.corvane import spanfork


def consolidate(sources, results, folders, other=(), tol=0.5):
    return spanfork.consolidate_sequential_sources(sources, results, set(other), tol, 25.0, folders)


def four(d_files=("ZOOM0001_TrLR-0002.WAV",)):
    """A, B start together and overlap; C, D start together later. A, D carry TrLR, B, C Tr1."""
    rows = [("A", ["ZOOM0001_TrLR-0001.WAV"], 0), ("B", ["ZOOM0001_Tr1-0001.WAV"], 0),
            ("C", ["ZOOM0001_Tr1-0002.WAV"], 100), ("D", list(d_files), 100)]
    sources = [source(f"rec__{d}" if d in "AD" else f"x{d}", files, order=i) for i, (d, files, _) in
               enumerate(rows)]
    results = [result(s.device_id, s.clip_filenames[0], at, 100) for s, (_, _, at) in zip(sources, rows)]
    return sources, results, {s.device_id: "/p/Stage" for s in sources}


def test_roles_steer_sources_into_lanes_named_by_role():
    sources, results, folders = four()
    new_sources, out, changed = consolidate(sources, results, folders)
    assert changed
    assert [(s.device_id, s.clip_filenames, s.order) for s in new_sources] == [
        ("rec__TrLR", ["ZOOM0001_TrLR-0001.WAV", "ZOOM0001_TrLR-0002.WAV"], 0),
        ("Stage__Tr1", ["ZOOM0001_Tr1-0001.WAV", "ZOOM0001_Tr1-0002.WAV"], 1)]
    assert [r.device_id for r in out] == ["rec__TrLR", "Stage__Tr1", "Stage__Tr1", "rec__TrLR"]
    assert out[0].clip_id == "rec__TrLR/ZOOM0001_TrLR-0001.WAV"


def test_a_lane_of_mixed_roles_is_numbered():
    sources, results, folders = four(d_files=("board.wav",))
    results[3] = result("rec__D", "board.wav", 100, 100)
    new_sources, _, _ = consolidate(sources, results, folders)
    assert [s.device_id for s in new_sources] == ["rec__lane1", "Stage__Tr1"]


def test_three_sequential_sources_become_one_with_their_files_in_time_order():
    sources = [source("rec__a", ["b2_Mic.wav", "b1_Mic.wav"], order=5), source("rec__b", ["c_Mic.wav"], order=3),
               source("rec__c", ["a_Mic.wav"], order=4)]
    results = [result("rec__a", "b2_Mic.wav", 100, 50), result("rec__a", "b1_Mic.wav", 150.5, 50),
               result("rec__b", "c_Mic.wav", 200, 100),
               result("rec__c", "a_Mic.wav", 0, 100.5, status="pending_review"), result("cam", "x.mp4", 0, 10)]
    folders = {s.device_id: "/p/Rec" for s in sources}
    new_sources, out, changed = consolidate(sources, results, folders, other={"rec__Mic"})
    assert changed and len(new_sources) == 1
    merged = new_sources[0]
    assert (merged.device_id, merged.name, merged.order, merged.clip_count) == ("rec__Mic_2", "rec__Mic_2", 3, 4)
    assert merged.clip_filenames == ["a_Mic.wav", "b1_Mic.wav", "b2_Mic.wav", "c_Mic.wav"]
    assert [r.device_id for r in out] == ["rec__Mic_2"] * 4 + ["cam"] and out[4] is results[4]


@pytest.mark.parametrize("second_start, merged", [(99.5, True), (99.4, False)])
def test_overlap_of_exactly_the_tolerance_shares_a_lane(second_start, merged):
    sources = [source("x", ["x.wav"]), source("y", ["y.wav"])]
    results = [result("x", "x.wav", 0, 100), result("y", "y.wav", second_start, 10)]
    _, _, changed = consolidate(sources, results, {"x": "/f", "y": "/f"})
    assert changed is merged


def test_lane_numbers_count_every_lane_and_unusable_sources_pass_through():
    """Lane 1 and 2 hold one source each; lane 3 merges two sources of mixed roles;
    unusable and failed sources follow the lanes; failed results are re-pointed."""
    rows = [("p", "p_L.wav", 0, 150), ("q", "q_R.wav", 0, 150), ("r", "r_X.wav", 0, 100),
            ("s", "s_Y.wav", 100, 100)]
    sources = [source(d, [n], order=i) for i, (d, n, _, _) in enumerate(rows)]
    sources.insert(1, source("idle", ["idle.wav"], order=9))
    results = [result(d, n, at, dur) for d, n, at, dur in rows]
    results += [result("idle", "idle.wav", 0, 0.0), result("s", "s_fail.wav", 0, 10, status="failed"),
                result("r", "r_park.wav", 0, None, status="parked")]
    folders = {s.device_id: "/p/Stage/" for s in sources}
    new_sources, out, changed = consolidate(sources, results, folders)
    assert changed
    assert [s.device_id for s in new_sources] == ["p", "q", "Stage__lane3", "idle"]
    assert [r.device_id for r in out] == ["p", "q", "Stage__lane3", "Stage__lane3", "idle", "Stage__lane3",
                                          "Stage__lane3"]


def test_sources_missing_from_the_map_share_the_empty_folder():
    sources = [source("a", ["a.wav"]), source("b", ["b.wav"])]
    results = [result("a", "a.wav", 0, 10), result("b", "b.wav", 10, 10)]
    new_sources, _, _ = consolidate(sources, results, {}, other={"__lane1"})
    assert [s.device_id for s in new_sources] == ["__lane1_2"]


def test_without_folders_nothing_merges_but_seams_are_corrected():
    sources = [source("rec", ["F1_A.wav", "F2_A.wav"])]
    results = [result("rec", "F1_A.wav", 10, 60, creation_time=0.0),
               result("rec", "F2_A.wav", 500, 60, status="parked", creation_time=60.0)]
    before = dump(results)
    new_sources, out, changed = spanfork.consolidate_sequential_sources(sources, results, set())
    assert not changed and new_sources == sources and new_sources is not sources
    assert out[0] is results[0] and out[1].offset_seconds == 70.0 and dump(results) == before
