"""The seam correction of multi-file recorder takes on the recorder's own clock."""

import pytest

from support import result, source
from vontra_ko.modules.corvane import spanfork

FOLDERS = {"rec": "/p/Rec"}


def take(f3_at=75.0, f3_score=7.0, *extra):
    """F1..F4: 60 s files recorded from 0, 60, 120, 180, placed at 10, 70, f3_at, 190."""
    files = [result("rec", f"F{i + 1}_A.wav", at, 60, creation_time=60.0 * i,
                    standard_score=f3_score if i == 2 else 9.0)
             for i, at in enumerate([10.0, 70.0, f3_at, 190.0])]
    return files + list(extra)


def seam(results, folders=FOLDERS):
    return spanfork.apply_bwf_seam([source("rec")], results, 25, folders=folders)


def changed(before, after):
    return {b.clip_name: a for b, a in zip(before, after) if a is not b}


def test_weaker_contradicting_file_moves_onto_the_voted_clock():
    files = take()
    out = seam(files)
    moved = changed(files, out)
    assert list(moved) == ["F3_A.wav"]
    f3 = moved["F3_A.wav"]
    assert (f3.offset_seconds, f3.offset_frames, f3.status, f3.gate_status, f3.gate_reason, f3.recovered_via) == (
        130.0, 3250, "pending_review", "pending_review", "bwf_seam", "bwf_seam")
    assert files[2].offset_seconds == 75.0 and files[2].status == "auto_accepted"


@pytest.mark.parametrize("f3_at, score", [(75.0, 12.0), (300.0, 7.0)])
def test_stronger_or_apart_files_stay(f3_at, score):
    files = take(f3_at, score)
    out = seam(files)
    assert out == files and all(a is b for a, b in zip(out, files)) and out is not files


@pytest.mark.parametrize("status, expected", [
    ("parked", (250.0, 6250, "timestamp_positioned", None, "gated", "bwf_seam")),
    ("pending_review", (250.0, 6250, "pending_review", "held", "gated", "bwf_seam")),
])
def test_correctable_file_is_placed_on_the_anchor_clock(status, expected):
    p = result("rec", "P_A.wav", 400, 60, status=status, creation_time=240.0, gate_status="held",
               gate_reason="gated")
    out = changed([*take(), p], seam([*take(), p]))
    got = out["P_A.wav"]
    assert (got.offset_seconds, got.offset_frames, got.status, got.gate_status, got.gate_reason,
            got.recovered_via) == expected


@pytest.mark.parametrize("at, parked", [(20.0, True), (400.0, False)])
def test_stray_file_before_zero_is_parked_where_it_overlaps_the_clock(at, parked):
    q = result("rec", "Q_A.wav", at, 40, status="pending_review", creation_time=-50.0)
    files = [*take(), q]
    out = changed(files, seam(files))
    if parked:
        assert (out["Q_A.wav"].status, out["Q_A.wav"].gate_status, out["Q_A.wav"].gate_reason,
                out["Q_A.wav"].offset_seconds) == ("parked", "parked", "bwf_before_zero", 20.0)
    else:
        assert "Q_A.wav" not in out


def test_chain_file_ending_at_the_anchor_is_placed_before_zero_and_covering_files_stay():
    chain = result("rec", "C_A.wav", 200, 60, status="pending_review", creation_time=-60.0)
    cover = result("rec", "T_A.wav", 500, 60, status="timestamp_positioned", creation_time=30.0)
    files = [*take(), chain, cover]
    out = changed(files, seam(files))
    assert (out["C_A.wav"].offset_seconds, out["C_A.wav"].offset_frames) == (-50.0, -1250)
    assert "T_A.wav" not in out


def trusted(*placements):
    """Trusted files (placed at, recorded from), 60 s each; scores fall with the index."""
    return [result("rec", f"T{i}_A.wav", at, 60, creation_time=ct, standard_score=10.0 - i)
            for i, (at, ct) in enumerate(placements)]


@pytest.mark.parametrize("placements, moves", [
    # two of three agree with the lead (6 >= 6); the third lies on a seam of its clock
    ([(0, 0), (60, 60), (100, 120)], True),
    # the same with a fourth, apart: two of four (6 < 8)
    ([(0, 0), (60, 60), (100, 120), (400, 900)], False),
    # four agree, the fifth would move onto a seam ...
    ([(0, 0), (60, 60), (120, 120), (180, 180), (100, 240)], True),
    # ... unless a sixth shares its own clock: a rival clock
    ([(0, 0), (60, 60), (120, 120), (180, 180), (100, 240), (160, 300)], False),
])
def test_vote_of_trusted_placements(placements, moves):
    files = trusted(*placements)
    assert bool(changed(files, seam(files))) is moves


def test_takes_need_a_shared_folder_and_role():
    """Without folders a take never spans two devices; with a shared folder it does; a
    device missing from the map is left out."""
    a = result("a", "F1_A.wav", 10, 60, creation_time=0.0)
    b = result("b", "F2_A.wav", 500, 60, status="parked", creation_time=60.0)
    sources = [source("a"), source("b")]
    assert spanfork.apply_bwf_seam(sources, [a, b], 25)[1] is b
    assert spanfork.apply_bwf_seam(sources, [a, b], 25, 0.5, {"a": "/f", "b": "/f"})[1].offset_seconds == 70.0
    assert spanfork.apply_bwf_seam(sources, [a, b], 25, 0.5, {"a": "/f"})[1] is b
    other_role = result("b", "F2_B.wav", 500, 60, status="parked", creation_time=60.0)
    assert spanfork.apply_bwf_seam(sources, [a, other_role], 25, 0.5, {"a": "/f", "b": "/f"})[1] is other_role


def test_pending_anchor_and_rounding_of_frames():
    anchor = result("rec", "F1_A.wav", 10, 60, status="pending_review", creation_time=0.0)
    files = [anchor, result("rec", "F2_A.wav", 99, 60, status="parked", creation_time=60.5),
             result("rec", "F3_A.wav", 99, 60, status="parked", creation_time=1.5 + 60 * 2 - 10)]
    out = seam(files)
    assert out[0] is anchor
    assert [(r.offset_seconds, r.offset_frames) for r in out[1:]] == [(70.5, 1762), (121.5, 3038)]


def test_files_without_the_needed_fields_stay():
    files = [result("rec", "F1_A.wav", 10, 60, creation_time=0.0),
             result("rec", "F2_A.wav", 500, 60, status="parked"),
             result("rec", "F3_A.wav", 500, None, status="parked", creation_time=120.0),
             result("rec", "board.wav", 500, 60, status="parked", creation_time=60.0)]
    out = seam(files)
    assert all(a is b for a, b in zip(out, files))
    # A correctable file without a start is still placed by its clock.
    nostart = result("rec", "F4_A.wav", 0, 60, status="parked", creation_time=60.0)
    nostart.offset_seconds = None
    assert seam([files[0], nostart])[1].offset_seconds == 70.0


def test_results_that_share_a_clip_id_keep_their_own_corrections():
    anchor = result("rec", "F1_A.wav", 10, 60, creation_time=0.0)
    a = result("rec", "F2_A.wav", 500, 60, status="parked", creation_time=60.0)
    b = result("rec", "F3_A.wav", 500, 60, status="parked", creation_time=120.0, clip_id=a.clip_id)
    out = seam([anchor, a, b])
    assert [r.offset_seconds for r in out] == [10.0, 70.0, 130.0]
