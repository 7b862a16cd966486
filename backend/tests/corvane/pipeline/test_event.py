"""Whole runs on generated events with the real modules, ffmpeg and ffprobe: every audio
clip within one frame of its truth, clips without audio placed by their clocks, a chain and
a too-short clip recovered, clear-cut statuses, the progress events in order, the master
analysis served from the cache on the next run, in two time zones; a repeated passage
placed by the file order of its device; and DJ sets whose chaptered action-camera clips, by
every naming of these cameras, stay where their audio put them, and whose clips a misleading
file order would move keep the placement of their own audio and wait for review beside the
file order's candidate."""

import asyncio
import threading

import pytest

from dj_event import NAMINGS, make_dj_event
from master_event import M0, make_event
from vontra_ko.modules.corvane import cache, pipeline as pl
from vontra_ko.pipeline import event

FRAME = 1 / 25


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    return make_event(tmp_path_factory.mktemp("event"))


def run(ev, project):
    req = pl.PipelineRequest("e2e", str(ev.master), [pl.ClipTask(c.device_id, str(c.path)) for c in ev.clips],
                             project_path=str(project))
    events = []

    async def main():
        loop_thread = threading.get_ident()
        out = await pl.run_pipeline(req, lambda k, p: events.append((k, dict(p), threading.get_ident() == loop_thread)))
        return out

    return asyncio.run(main()), events


@pytest.mark.parametrize("zone", ["UTC", "Europe/Rome"])
def test_generated_event(generated, tmp_path, local_tz, zone):
    local_tz(zone)
    event.clear()
    cache.reset_master_calls()
    out, events = run(generated, tmp_path)
    assert [k for k, _, _ in events] == ["run_started"] + ["clip_progress"] * len(generated.clips) + ["run_complete"]
    assert all(on_loop for *_, on_loop in events)
    assert events[0][1] == {"run_id": "e2e", "total_clips": len(generated.clips), "master": str(generated.master),
                            "master_duration_sec": generated.master_sec}
    by_name = {r.clip_name: r for r in out}
    assert len(by_name) == len(generated.clips)
    for clip in generated.clips:
        r = by_name[clip.path.name]
        if clip.status == "not auto_accepted":
            assert r.status != "auto_accepted", clip.path.name
            continue
        if clip.status.startswith("recovered "):
            assert r.recovered_via == clip.status.split()[1] and r.status in ("auto_accepted", "pending_review")
            assert abs(r.offset_seconds - clip.truth) <= FRAME, (clip.path.name, r.offset_seconds)
            continue
        assert r.status == clip.status, (clip.path.name, r)
        if clip.status == "auto_accepted":
            assert abs(r.offset_seconds - clip.truth) <= FRAME, (clip.path.name, r.offset_seconds)
            assert r.offset_frames == round(r.offset_seconds * 25)
        elif clip.status == "timestamp_positioned":
            assert r.offset_seconds == pytest.approx(clip.truth, abs=1e-6)
    no_audio = {e.fields["clip_path"]: e for e in event.events() if e.name.startswith("corvane.pipeline.clip_no_audio")}
    for clip in generated.clips:
        if str(clip.path) in no_audio or clip.device_id == "vid":
            e = no_audio[str(clip.path)]
            if clip.positioned_by:
                assert e.fields["positioned_by"] == clip.positioned_by
            else:
                assert e.fields["reason"] == ("implausible_clock_reference" if clip.path.name == "V0003.MP4"
                                              else "no_creation_time")
    assert cache.master_calls["write"] == 1
    again, _ = run(generated, tmp_path)
    assert cache.master_calls["hit"] == 1 and cache.master_calls["write"] == 1
    assert sorted((r.clip_id, r.offset_frames, r.status) for r in again) == sorted(
        (r.clip_id, r.offset_frames, r.status) for r in out)


def test_repeated_passage_is_placed_by_the_file_order(tmp_path):
    from master_event import make_repeated_event
    ev = make_repeated_event(tmp_path / "event")
    event.clear()
    out, _ = run(ev, tmp_path / "project")
    by_name = {r.clip_name: r for r in out}
    for clip in ev.clips:
        r = by_name[clip.path.name]
        assert r.status == "auto_accepted" and abs(r.offset_seconds - clip.truth) <= FRAME, (clip.path.name, r)
    [(_, _, fields)] = [(e.level, e.name, e.fields) for e in event.events() if e.name == "corvane.pass1_offsets"]
    first = {c["clip"]: c["offset"] for c in fields["clips"]}["E0002.WAV"]
    replaced = [e.fields for e in event.events() if e.name == "corvane.refine.replaced"]
    # Pass 1 may take either copy of the passage; the second pass moves it exactly when it took the first.
    if abs(first - 85.0) <= FRAME:
        assert [(r["clip"], r["new_offset"]) for r in replaced] == [("rec/E0002.WAV", 835.0)]
    else:
        assert replaced == []


@pytest.mark.parametrize("naming", NAMINGS)
def test_chaptered_camera_keeps_the_places_of_its_audio(tmp_path, naming):
    # Two recordings of an action camera, three chapters each, 640 s apart in a DJ set at one
    # tempo. Read in filming order the chapters agree with their file numbers; read as plain
    # numbers (every first chapter before every second one, or every GOPR before every GP) they
    # would not, and a search near a misread expectation finds a kick pattern scoring well above
    # 6 there.
    ev = make_dj_event(tmp_path / "event", master_sec=800.0, chaptered=[(1, 20.0, [30.0] * 3), (2, 660.0, [30.0] * 3)],
                       naming=naming)
    event.clear()
    out, _ = run(ev, tmp_path / "project")
    [first] = [e.fields["clips"] for e in event.events() if e.name == "corvane.pass1_offsets"]
    pass1 = {c["clip"]: c["offset"] for c in first}
    by_name = {r.clip_name: r for r in out}
    assert len(by_name) == 6
    for clip in ev.clips:
        r = by_name[clip.path.name]
        assert abs(pass1[clip.path.name] - clip.truth) <= FRAME, (clip.path.name, pass1)
        assert r.status == "auto_accepted" and round(r.offset_seconds, 2) == pass1[clip.path.name], (clip.path.name, r)


@pytest.mark.parametrize("chaptered, others, seed, clock_off", [
    # An action camera whose counter started again between its two recordings: recording 2
    # filmed at 20 s, recording 1 at 660 s.
    ([(2, 20.0, [30.0] * 3), (1, 660.0, [30.0] * 3)], [], 5, None),
    # ... and whose clock started again with it: by its clock recording 1 ends as recording 2
    # begins, so the six chapters make one gap-less chain, which puts recording 1's at -70 s.
    ([(2, 20.0, [30.0] * 3), (1, 660.0, [30.0] * 3)], [], 5, {1: -730.0}),
    # A camera whose counter started again between two sets of clips: C0101 to C0103, then
    # C0001 to C0003.
    ([], [("cam", f"C{n:04d}.MP4", start, 30.0)
          for n, start in [(101, 20.0), (102, 50.0), (103, 80.0), (1, 660.0), (2, 690.0), (3, 720.0)]], 6, None),
], ids=["action camera", "action camera with its clock reset", "camera"])
def test_a_misleading_file_order_never_moves_a_clip_off_much_stronger_audio(tmp_path, chaptered, others, seed,
                                                                          clock_off):
    # The numbers put the later set first, and the narrow search near that expectation finds
    # kick patterns scoring about 10 against 20 to 33 for each clip's own match. Every clip
    # stays where its audio put it; those the file order would move wait for review with the
    # file order's candidate and its score beside them (the second pass used to move them
    # there), also when a chain of clocks that are off would move them as well: a place that
    # no measurement of their audio supports does not take the measured candidate's.
    ev = make_dj_event(tmp_path / "event", master_sec=800.0, chaptered=chaptered, others=others, seed=seed,
                       clock_off=clock_off)
    event.clear()
    out, _ = run(ev, tmp_path / "project")
    [first] = [e.fields["clips"] for e in event.events() if e.name == "corvane.pass1_offsets"]
    pass1 = {c["clip"]: c for c in first}
    by_name = {r.clip_name: r for r in out}
    later = sorted(clip.path.name for clip in ev.clips if clip.truth > 600.0)
    kept = {e.fields["clip"]: e.fields for e in event.events() if e.name == "corvane.refine.kept"}
    for clip in ev.clips:
        r, own = by_name[clip.path.name], pass1[clip.path.name]
        assert abs(own["offset"] - clip.truth) <= FRAME, (clip.path.name, own)
        assert (round(r.offset_seconds, 2), round(r.standard_score, 2)) == (own["offset"], own["score"]), r
        if clip.path.name in later:
            assert r.status == "pending_review" and r.confidence_bucket == "medium", r
            assert abs(r.alternative_offset_seconds - clip.truth) > 500.0, r
            candidate = kept[r.clip_id]
            assert (round(r.alternative_offset_seconds, 3), round(r.alternative_score, 2)) == (
                candidate["rejected_offset"], candidate["new_score"]), r
            assert r.standard_score >= pl._CLEARLY_STRONGER_RATIO * r.alternative_score, r
        else:
            assert (r.status, r.alternative_offset_seconds, r.alternative_score) == ("auto_accepted", None, None), r
    assert sorted(k.split("/")[1] for k in kept) == later
    assert [e for e in event.events() if e.name == "corvane.refine.replaced"] == []
