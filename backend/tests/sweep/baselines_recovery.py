"""Valid calls of the timecode, recovery, reshaping and file-order modules."""
import datetime as dt
import os

import numpy as np

from sweep_kit import Call, baseline
import sweep_event as ev
import sweep_media as media
import takebounds_facts

from vontra_ko.config import AudioSource, Camera, ProjectConfig, Source
from vontra_ko.modules.corvane import (chronology, clockmark, deckline, earagree, formerplace, keenalign,
                                       seatcheck, seatmend, sequencesave, spanfork, takebounds, trackbunch)

C = "vontra_ko.modules.corvane."
T0 = 1_700_000_000.0


# ---- chronology -------------------------------------------------------------------------------

@baseline(C + "chronology", "parse_filename_order")
def _():
    return Call(chronology.parse_filename_order, "C0012.MP4")


@baseline(C + "chronology", "detect_rollover")
def _():
    t = dt.datetime(2024, 6, 1, 20, 0, 0)
    return Call(chronology.detect_rollover, prev_order=9998, prev_mtime=t, curr_order=1,
                curr_mtime=t + dt.timedelta(seconds=60), max_order=9999, mtime_tolerance_sec=5.0)


@baseline(C + "chronology", "build_chronology")
def _():
    return Call(chronology.build_chronology, clip_path=media.wav("C0012.wav", 0.1, 8000),
                master_start=dt.datetime(2020, 1, 1), mode="smart_auto")


@baseline(C + "chronology", "ClipChronology")
def _():
    return Call(chronology.ClipChronology, media.work() / "C0012.wav", dt.datetime(2024, 1, 1), 12, 30.5, "high")


# ---- clockmark ----------------------------------------------------------------------------------

CM = C + "clockmark"


def _tc(seconds):
    return clockmark.ClockmarkInfo(clockmark_str="", clockmark_frames=0, clockmark_seconds=43200.0 + seconds,
                                   fps=25.0, drop_frame=False)


def _clock_clips():
    return [clockmark.ClockmarkClipMeta(c, _tc(s), T0 + s) for c, s in (("A", 0.0), ("B", 10.0), ("C", 20.0),
                                                                         ("D", 35.0))]


@baseline(CM, "ClockmarkInfo")
def _():
    return Call(clockmark.ClockmarkInfo, "10:00:00:00", 900000, 36000.0, 25.0, False)


@baseline(CM, "ClockmarkClipMeta")
def _():
    return Call(clockmark.ClockmarkClipMeta, "A", _tc(0.0), T0)


@baseline(CM, "ClockmarkDeviceMode")
def _():
    return Call(clockmark.ClockmarkDeviceMode, "free_run", {"A": T0}, None)


@baseline(CM, "DeviceClockmarkAnchors")
def _():
    return Call(clockmark.DeviceClockmarkAnchors, "free_run", [(T0, 10.0)])


@baseline(CM, "parse_timecode")
def _():
    return Call(clockmark.parse_timecode, "10:00:00;02", 29.97)


@baseline(CM, "clockmark_epoch")
def _():
    return Call(clockmark.clockmark_epoch, 36000.0, T0)


@baseline(CM, "classify_clockmark_mode")
def _():
    return Call(clockmark.classify_clockmark_mode, _clock_clips())


@baseline(CM, "compute_clockmark_clusters")
def _():
    A = clockmark.DeviceClockmarkAnchors
    devices = {"a": A("free_run", [(T0 + 10.0, 10.0), (T0 + 50.0, 50.2)]),
               "b": A("free_run", [(T0 + 30.0, 30.1)]), "c": A("free_run", [(T0 + 90.0, 20.0)]),
               "d": A("untrusted", [])}
    return Call(clockmark.compute_clockmark_clusters, devices, 25.0)


@baseline(CM, "debias_clockmark_epochs")
def _():
    return Call(clockmark.debias_clockmark_epochs, {"A": T0 + 2.0, "B": T0 + 12.5, "C": T0 + 21.0},
                {"A": T0, "B": T0 + 10.0, "C": None})


# ---- deckline -----------------------------------------------------------------------------------

DK = C + "deckline"


@baseline(DK, "DecklineEvidence")
def _():
    return Call(deckline.DecklineEvidence, 0.9, 0.1, 0.5, 0.3)


@baseline(DK, "DecklineChoice")
def _():
    return Call(deckline.DecklineChoice, "mix", True, 0.8, 0.3, {"mix": 0.8, "room": 0.5})


@baseline(DK, "name_hint")
def _():
    return Call(deckline.name_hint, "DJ mix", "mix")


@baseline(DK, "choose_deckline")
def _():
    E = deckline.DecklineEvidence
    return Call(deckline.choose_deckline, {"mix": E(0.9, 0.05, 0.5, 0.4), "room": E(0.3, 0.7, -1.0, 0.1),
                                           "cam": E(0.6, 0.3)})


@baseline(DK, "recognize_deckline")
def _():
    folder = media.work() / "deck" / "mix"
    folder.mkdir(parents=True, exist_ok=True)
    wav = media.wav("deck-mix.wav", 1.0, 8000)
    target = folder / "mix.wav"
    if not target.exists():
        os.symlink(wav, target)
    config = ProjectConfig(project_path=str(media.work() / "deck" / "project"),
                           audio_sources=[AudioSource(device_id="mix", name="DJ mix", sample_rate=8000,
                                                      channels=1, clip_filenames=["mix.wav"])],
                           sources=[Source(id="mix", kind="audio", path=str(folder), name="DJ mix")])
    return Call(deckline.recognize_deckline, config).using(media.failing_ffmpeg())


# ---- earagree ------------------------------------------------------------------------------------

EA = C + "earagree"


@baseline(EA, "weak_match_consistent")
def _():
    x = media.noise(8000, 4)
    return Call(earagree.weak_match_consistent, x, x[1000:5000].copy(), 1000, 4.0)


@baseline(EA, "DeviceConsensus")
def _():
    return Call(earagree.DeviceConsensus, 100.0, 100.2, frozenset({"a", "b"}), 3.0, 1.0)


@baseline(EA, "DeviceConsensus.includes")
def _():
    return Call(earagree.DeviceConsensus.includes, earagree.DeviceConsensus(100.0, 100.2, frozenset({"a"}), 3.0, 1.0),
                100.5)


@baseline(EA, "recorder_of")
def _():
    return Call(earagree.recorder_of, "rec1__in2")


VOTES = [(100.0, "a__1", 2.0), (100.3, "b", 1.0), (150.0, "c", 5.0), (99.8, "d__2", 1.5)]


@baseline(EA, "device_consensus")
def _():
    return Call(earagree.device_consensus, list(VOTES), 1.0)


@baseline(EA, "confirmed_by_devices")
def _():
    return Call(earagree.confirmed_by_devices, list(VOTES), "a__9", min_devices=2, tol=1.0)


# ---- formerplace ----------------------------------------------------------------------------------

FP = C + "formerplace"


def _former_devices():
    clips = []
    for i in range(3):
        path = media.work() / "former" / f"c{i}.mp4"
        path.parent.mkdir(exist_ok=True)
        if not path.exists():
            path.write_bytes(b"\0" * 16)
        os.utime(path, (T0 + 700 * i, T0 + 700 * i))
        clips.append((str(path), 600.0))
    return {"cam": clips, "rec": [(media.wav("former-rec.wav", 0.1, 8000), 1800.0)]}


@baseline(FP, "RecordedStart")
def _():
    return Call(formerplace.RecordedStart, T0, True)


@baseline(FP, "read_recorded_starts")
def _():
    return Call(formerplace.read_recorded_starts, str(media.work() / "former-project"), _former_devices(),
                audio_ids={"rec"}).using(media.failing_ffmpeg())


@baseline(FP, "estimate_formerplace")
def _():
    devices = _former_devices()
    starts = {devices["cam"][0][0]: formerplace.RecordedStart(T0, False),
              devices["cam"][1][0]: formerplace.RecordedStart(T0 + 700.0, True)}
    return Call(formerplace.estimate_formerplace, devices, starts)


# ---- keenalign -------------------------------------------------------------------------------------

KA = C + "keenalign"


def _keen_config():
    return ProjectConfig(project_path="/p", sources=[Source(id="camA", kind="video", path="/p/media/A", name="A"),
                                                       Source(id="mix", kind="audio", path="/cards/rec/mix", name="mix")],
                         audio_sources=[AudioSource(device_id="mix")], cameras=[Camera(device_id="camA")])


def _keys(results):
    return {r.clip_id: f"k:{r.clip_id}" for r in results}


@baseline(KA, "SmartKeys")
def _():
    return Call(keenalign.SmartKeys, {"mix"})


@baseline(KA, "SmartMerge")
def _():
    return Call(keenalign.SmartMerge, ev.event()[:2], 1, 2, 25)


@baseline(KA, "folder_key")
def _():
    return Call(keenalign.folder_key, _keen_config(), "camA")


@baseline(KA, "clip_keys")
def _():
    return Call(keenalign.clip_keys, _keen_config(), ev.event())


@baseline(KA, "collision_keys")
def _():
    results = ev.event()
    keys = _keys(results)
    keys["camB0"] = keys["camA0"]
    return Call(keenalign.collision_keys, (results, keys))


@baseline(KA, "infer_previous_fps")
def _():
    return Call(keenalign.infer_previous_fps, ev.event())


@baseline(KA, "fps_changed")
def _():
    return Call(keenalign.fps_changed, ev.event(), 30.0)


@baseline(KA, "is_firm")
def _():
    return Call(keenalign.is_firm, ev.rec("a", "camA", 10.0, "manual_override", manual_override_frames=250))


@baseline(KA, "merge_smart")
def _():
    prev, new = ev.event(), ev.event()
    for r in new:
        r.offset_seconds += 2.0
    prev[1].status = "manual_override"
    return Call(keenalign.merge_smart, prev, _keys(prev), new, _keys(new), fps=25.0, mixer_arrived=True,
                origin_keys={"k:mix1"}, blocked_keys=["k:camB9"])


@baseline(KA, "keep_without_run")
def _():
    prev = ev.event()
    return Call(keenalign.keep_without_run, prev, _keys(prev), {"k:mix1", "k:camA0", "k:camA9"}, fps=30.0,
                blocked_keys=["k:camA9"])


# ---- seatcheck and seatmend ------------------------------------------------------------------------

def _envelope_scene(demoted=True):
    """recA covers 0 .. 300 s, camA's clips are cut from the same loudness curve (10 Hz
    envelopes); one camA clip is placed 5 s off (demoted by the gate when asked)."""
    rng = np.random.default_rng(3)
    curve = rng.lognormal(0.0, 0.6, 4000)
    results, envelopes, cts = [], {}, {}

    def clip(cid, true_sec, dur, device, placed=None, **kw):
        start, n = int(true_sec * 10), int(dur * 10)
        envelopes[cid] = curve[start:start + n] * 1.3 + rng.normal(0, 0.02, n)
        r = ev.rec(cid, device, true_sec if placed is None else placed, dur=dur, **kw)
        results.append(r)
        if r.creation_time is not None:
            cts[cid] = r.creation_time
    clip("recA", 0, 300, "recA")
    for cid, start in (("a1", 20), ("a2", 60), ("a3", 250)):
        clip(cid, start, 20, "camA", ct=T0 + start)
    if demoted:
        clip("t", 150, 20, "camA", placed=5.0, status="pending_review", gate_reason="placement", ct=T0 + 150)
    else:
        clip("t", 150, 20, "camA", placed=150.4, status="clock_positioned", ct=T0 + 150)
    return results, envelopes, cts


SC = C + "seatcheck"


@baseline(SC, "rms_envelope")
def _():
    return Call(seatcheck.rms_envelope, media.noise(4000, 2), 4000, 100)


@baseline(SC, "decode_placement_envelope")
def _():
    return Call(seatcheck.decode_placement_envelope, media.wav("env.wav", 1.0, 8000), 4000,
                100).using(media.failing_ffmpeg())


@baseline(SC, "compute_placement_ncc")
def _():
    results, env, _ = _envelope_scene()
    return Call(seatcheck.compute_placement_ncc, env["a2"], env["recA"], 600, 2, 0.5)


@baseline(SC, "select_reference")
def _():
    results, _, _ = _envelope_scene()
    return Call(seatcheck.select_reference, results[2], results, True)


@baseline(SC, "placement_env_ids")
def _():
    return Call(seatcheck.placement_env_ids, _envelope_scene()[0])


@baseline(SC, "apply_seatcheck")
def _():
    results, env, cts = _envelope_scene()
    results[2].offset_seconds += 3.0
    return Call(seatcheck.apply_seatcheck, results, env, 10, 0.3, cts)


@baseline(SC, "refine_rescued_placements")
def _():
    results, env, _ = _envelope_scene(demoted=False)
    return Call(seatcheck.refine_rescued_placements, results, env, 10, 25.0, 2.0, 0.4, 0.05)


@baseline(SC, "build_placement_envelopes")
def _():
    paths = {"a": media.wav("env.wav", 1.0, 8000), "b": media.wav("env-b.wav", 0.5, 8000, seed=3)}
    return Call(seatcheck.build_placement_envelopes, paths, 4000, 100, None,
                project_path=None).using(media.failing_ffmpeg())


SM = C + "seatmend"


@baseline(SM, "ncc_full_curve")
def _():
    _, env, _ = _envelope_scene()
    return Call(seatmend.ncc_full_curve, env["a2"], env["recA"][:1200])


@baseline(SM, "top_ncc_peaks")
def _():
    _, env, _ = _envelope_scene()
    return Call(seatmend.top_ncc_peaks, env["a2"], env["recA"][:1200], 3, 50)


@baseline(SM, "recover_global_argmax")
def _():
    _, env, _ = _envelope_scene()
    return Call(seatmend.recover_global_argmax, env["a2"], env["recA"][:1200], 0.5, 0.1)


@baseline(SM, "recover_ct_window")
def _():
    _, env, _ = _envelope_scene()
    return Call(seatmend.recover_ct_window, env["a2"], env["recA"][:1200], 590, 30, 0.3)


@baseline(SM, "recovery_reference_ids")
def _():
    return Call(seatmend.recovery_reference_ids, _envelope_scene()[0])


@baseline(SM, "apply_seatmend")
def _():
    results, env, cts = _envelope_scene()
    return Call(seatmend.apply_seatmend, results, env, cts, 10, 0.3, 30.0, 25.0)


# ---- sequencesave ------------------------------------------------------------------------------------

SS = C + "sequencesave"


def _points():
    P = sequencesave.ClipPoint
    return [P("a", 1, 10.0, 12.0), P("b", 2, 70.0, 11.0), P("c", 3, 400.0, 3.0), P("d", 4, 190.0, 10.0),
            P("e", None, 5.0, 9.0), P("f", 6, 150.0, 10.0)]


@baseline(SS, "ClipPoint")
def _():
    return Call(sequencesave.ClipPoint, "a", 1, 10.0, 12.0)


@baseline(SS, "RescueDecision")
def _():
    return Call(sequencesave.RescueDecision, "a", True, 12.5)


@baseline(SS, "plan_rescue")
def _():
    return Call(sequencesave.plan_rescue, _points(), trusted_score=8.0, margin_sec=30.0)


@baseline(SS, "clean_anchors")
def _():
    return Call(sequencesave.clean_anchors, [p for p in _points() if p.order is not None])


@baseline(SS, "interp_prior")
def _():
    return Call(sequencesave.interp_prior, 3, [p for p in _points() if p.order is not None])


# ---- spanfork ----------------------------------------------------------------------------------------

SF = C + "spanfork"


def _result(device, name, offset=0.0, duration=10.0, status="auto_accepted", score=10.0, **fields):
    return ev.rec(f"{device}/{name}", device, offset, status, dur=duration, score=score, name=name, **fields)


def _source(device, files=(), order=0, **fields):
    return AudioSource(device_id=device, name=fields.pop("name", device), clip_filenames=list(files),
                       clip_count=len(files), order=order, recorder_model="H6", sample_rate=48000, channels=2,
                       **fields)


def _lane_project():
    audio = [_source("A", ["REC1.wav", "REC2.wav"], order=2, normalized=True, source_fingerprint="fp"),
             _source("rec", ["F1_A.wav", "F2_A.wav", "F3_A.wav"], order=1)]
    config = ProjectConfig(project_path="/p", audio_sources=audio, cameras=[Camera(device_id="cam", name="cam")],
                           sources=[Source(id="A", kind="audio", path="/p/A", name="A"),
                                    Source(id="rec", kind="audio", path="/p/Rec", name="rec")],
                           sync_data={"corvane_master": None, "offsets": {"A": 5, "cam": 1}})
    results = [_result("A", "REC1.wav", 0, 100), _result("A", "REC2.wav", 50, 100, score=3.0),
               _result("cam", "C.mp4", 7, 10)]
    results += [_result("rec", f"F{i + 1}_A.wav", at, 60, ct=60.0 * i, score=7.0 if i == 2 else 9.0)
                for i, at in enumerate([10.0, 70.0, 75.0])]
    return config, results


@baseline(SF, "PackedLane")
def _():
    config, results = _lane_project()
    return Call(spanfork.PackedLane, [(results[0], config.audio_sources[0])], 100.0, "A")


@baseline(SF, "FolderLanePlan")
def _():
    return Call(spanfork.FolderLanePlan, [], {}, {}, [], [], {}, True, [], set(), [])


def _pack_args():
    config, results = _lane_project()
    by_did = {}
    for r in results:
        by_did.setdefault(r.device_id, []).append(r)
    return config.audio_sources[:1], by_did, 0.5


@baseline(SF, "folders_of")
def _():
    return Call(spanfork.folders_of, _lane_project()[0])


@baseline(SF, "source_has_overlap")
def _():
    config, results = _lane_project()
    return Call(spanfork.source_has_overlap, config.audio_sources[0], results)


@baseline(SF, "promote_source")
def _():
    config, results = _lane_project()
    return Call(spanfork.promote_source, config.audio_sources[0], results, ["cam", "rec", "A__REC1"])


@baseline(SF, "apply_spanfork")
def _():
    config, results = _lane_project()
    return Call(spanfork.apply_spanfork, config, results, "A", "REC1.wav")


@baseline(SF, "apply_bwf_seam")
def _():
    config, results = _lane_project()
    return Call(spanfork.apply_bwf_seam, config.audio_sources[1:], results, 25.0, 0.5, {"rec": "/p/Rec"})


@baseline(SF, "consolidate_sequential_sources")
def _():
    config, results = _lane_project()
    return Call(spanfork.consolidate_sequential_sources, config.audio_sources, results, {"cam"}, 0.5, 25.0,
                {"A": "/p/A", "rec": "/p/Rec"})


@baseline(SF, "lane_display_names")
def _():
    return Call(spanfork.lane_display_names, [["Kick_01.wav", "Kick_02.wav"], ["Snare_01.wav"]])


@baseline(SF, "repair_lane_names")
def _():
    config, _ = _lane_project()
    config.audio_sources[0].device_id = "A__L1"
    config.audio_sources[0].name = "A__L1"
    return Call(spanfork.repair_lane_names, config)


@baseline(SF, "pack_folder_lanes")
def _():
    return Call(spanfork.pack_folder_lanes, *_pack_args())


@baseline(SF, "normalize_audio_lanes")
def _():
    config, results = _lane_project()
    return Call(spanfork.normalize_audio_lanes, config, results, 25.0, 0.5)


# ---- takebounds and trackbunch --------------------------------------------------------------------

@baseline(C + "takebounds", "RecordingFile")
def _():
    return Call(takebounds.RecordingFile, "c1", takebounds_facts.facts(), "/cards/a/F1.wav")


@baseline(C + "takebounds", "resolve_takebounds")
def _():
    f = takebounds_facts
    files = [takebounds.RecordingFile("c1", f.facts(), "/cards/a/F1.wav"),
             takebounds.RecordingFile("c2", f.facts(tref=f.TREF + 48000, ixml=f.ixml(file="U2")), "/cards/a/F2.wav"),
             takebounds.RecordingFile("c3", f.facts(ixml=f.ixml(family="F9")), "/cards/b/G1.wav")]
    return Call(takebounds.resolve_takebounds, files)


@baseline(C + "trackbunch", "LaneItem")
def _():
    return Call(trackbunch.LaneItem, "a", 0, 250, "L")


@baseline(C + "trackbunch", "build_lanes")
def _():
    L = trackbunch.LaneItem
    items = [L("a", 0, 250, "L"), L("b", 240, 250, "L"), L("c", 100, 50, None), L("d", 1000, 10, "R")]
    return Call(trackbunch.build_lanes, items, 15)
