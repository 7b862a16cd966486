"""Valid calls of the graph, gate and recovery modules that work on results."""
import numpy as np

from sweep_kit import Call, baseline
import sweep_event as ev
import sweep_media as media

from vontra_ko.modules.corvane import (anchorlink, anchorseat, confidence, faintmend, faithcheck,
                                       lensorder, meshfit, stiffband)

C = "vontra_ko.modules.corvane."


# ---- meshfit and anchorlink ---------------------------------------------------------------

def _graph():
    nodes = [meshfit.SolverNode("a", "D", 30.0, 100.0), meshfit.SolverNode("b", "D", 30.0, 140.0),
             meshfit.SolverNode("c", "E", 20.0, None), meshfit.SolverNode("d", "F", 25.0, 500.0),
             meshfit.SolverNode("e", "F", 25.0, 530.0)]
    edges = [meshfit.SolverEdge("a", "b", 40.0, 9.0), meshfit.SolverEdge("b", "c", 5.0, 7.0),
             meshfit.SolverEdge("a", "c", 45.2, 6.0), meshfit.SolverEdge("d", "e", 30.0, 8.0)]
    return nodes, edges


@baseline(C + "meshfit", "SolverNode")
def _():
    return Call(meshfit.SolverNode, "a", "D", 30.0, 100.0)


@baseline(C + "meshfit", "SolverEdge")
def _():
    return Call(meshfit.SolverEdge, "a", "b", 40.0, 9.0)


@baseline(C + "meshfit", "Placement")
def _():
    return Call(meshfit.Placement, "a", 0, 12.5, "auto_accepted", 2)


@baseline(C + "meshfit", "SolvedResults")
def _():
    return Call(meshfit.SolvedResults, [1.5, 2.5], ["a", "b"])


@baseline(C + "meshfit", "connected_components")
def _():
    return Call(meshfit.connected_components, *_graph())


@baseline(C + "meshfit", "solve_components")
def _():
    return Call(meshfit.solve_components, *_graph(), consensus_tol=0.5, min_agree=2, max_loop_iters=8)


@baseline(C + "anchorlink", "bridge_components")
def _():
    nodes, _ = _graph()
    placements = [meshfit.Placement("a", 0, 0.0, "auto_accepted", 2),
                  meshfit.Placement("b", 0, 40.0, "auto_accepted", 2),
                  meshfit.Placement("c", 0, 45.0, "pending_review", 1),
                  meshfit.Placement("d", 1, 0.0, "auto_accepted", 1),
                  meshfit.Placement("e", 1, 30.0, "auto_accepted", 1)]
    nodes[3] = meshfit.SolverNode("d", "D", 25.0, 500.0)
    return Call(anchorlink.bridge_components, placements, nodes, agree_tol_sec=5.0)


# ---- anchorseat -----------------------------------------------------------------------------

AS = C + "anchorseat"


@baseline(AS, "CtEpoch")
def _():
    return Call(anchorseat.CtEpoch, "camA", ev.E, 3, 1.5)


@baseline(AS, "fit_ct_epoch")
def _():
    return Call(anchorseat.fit_ct_epoch, ev.event(), "camA")


@baseline(AS, "fit_all_epochs")
def _():
    return Call(anchorseat.fit_all_epochs, ev.event(), {"mix"})


@baseline(AS, "audio_coverage")
def _():
    return Call(anchorseat.audio_coverage, ev.event(), {"mix"})


@baseline(AS, "classify_unplaced")
def _():
    results = ev.event()
    return Call(anchorseat.classify_unplaced, results[7], anchorseat.CtEpoch("camA", ev.E, 3, 0.0),
                (0.0, 1800.0), results[1:4])


@baseline(AS, "apply_anchorseat")
def _():
    return Call(anchorseat.apply_anchorseat, ev.event(), {"mix"}, 25.0, {"camB"})


# ---- confidence -----------------------------------------------------------------------------

CF = C + "confidence"


@baseline(CF, "bucket_from_score")
def _():
    return Call(confidence.bucket_from_score, 6.0)


@baseline(CF, "decide_status")
def _():
    return Call(confidence.decide_status, 4.0, False, "high")


@baseline(CF, "is_out_of_set_false_positive")
def _():
    return Call(confidence.is_out_of_set_false_positive, score=6.0, bucket="medium", chronology_agrees=False,
                chronology_confidence="high", offset_sec=300.0, clip_duration_sec=60.0,
                master_duration_sec=1800.0)


@baseline(CF, "select_device_result")
def _():
    return Call(confidence.select_device_result, ev.event()[1:4], pick_earliest=False)


@baseline(CF, "aggregate_offsets")
def _():
    return Call(confidence.aggregate_offsets, ev.event(), {"mix"})


# ---- faintmend ------------------------------------------------------------------------------

FM = C + "faintmend"


def _metas():
    M = faintmend.ClipMeta
    return [M("a", "D", 1, 60.0, 1000.0, 400.0, 12.0, "auto_accepted"),
            M("b", "D", 2, 60.0, 1061.0, 0.0, 2.0, "parked"),
            M("c", "D", 3, 60.0, 1122.0, 522.0, 11.0, "auto_accepted"),
            M("d", "E", None, 30.0, 2000.0, 700.0, 9.0, "auto_accepted")]


@baseline(FM, "ClipMeta")
def _():
    return Call(faintmend.ClipMeta, "a", "D", 1, 60.0, 1000.0, 400.0, 12.0, "auto_accepted")


@baseline(FM, "ClipMeta.is_confident")
def _():
    return Call(faintmend.ClipMeta.is_confident.fget, _metas()[0])


@baseline(FM, "detect_gapless_chains")
def _():
    return Call(faintmend.detect_gapless_chains, _metas(), 2.0)


@baseline(FM, "place_chain")
def _():
    return Call(faintmend.place_chain, _metas()[:3], 2.0)


@baseline(FM, "clock_prior")
def _():
    m = _metas()
    return Call(faintmend.clock_prior, m[1], [m[0], m[2]])


@baseline(FM, "best_prior")
def _():
    m = _metas()
    return Call(faintmend.best_prior, m[1], None, [m[0], m[2]], 5.0)


@baseline(FM, "accept_recovery")
def _():
    return Call(faintmend.accept_recovery, 100.0, 3.0, 101.0, 3, score_floor=5.0, tol=2.0, min_agree=2)


@baseline(FM, "recovery_is_confident")
def _():
    return Call(faintmend.recovery_is_confident, "consensus", 4.0, 100.0, 101.0, score_floor=5.0,
                override_tol=2.0)


@baseline(FM, "accept_refine")
def _():
    return Call(faintmend.accept_refine, 100.0, 4.0, 100.5, 6.0, score_floor=5.0, agree_tol=1.0,
                order_prior=100.2, violation_tol=5.0, gross_violation_tol=30.0, min_relocate_score=1.0)


@baseline(FM, "select_candidates")
def _():
    m = _metas()
    return Call(faintmend.select_candidates, 450.0, 60.0, [m[0], m[2], m[3]], 120.0, 2)


@baseline(FM, "consensus")
def _():
    return Call(faintmend.consensus, [(100.0, 5.0), (100.4, 7.0), (130.0, 9.0), (99.8, 4.0)], 1.0, 2)


# ---- faithcheck -----------------------------------------------------------------------------

FC = C + "faithcheck"


@baseline(FC, "probe_clip_times")
def _():
    return Call(faithcheck.probe_clip_times, media.ffmpeg_media("clock.mp4", 1.0))


@baseline(FC, "probe_creation_time")
def _():
    return Call(faithcheck.probe_creation_time, media.ffmpeg_media("clock.mp4", 1.0))


@baseline(FC, "coverage_overlap_sec")
def _():
    return Call(faithcheck.coverage_overlap_sec, 1790.0, 60.0, 1800.0)


@baseline(FC, "apply_coverage_gate")
def _():
    return Call(faithcheck.apply_coverage_gate, ev.event(), 1000.0)


@baseline(FC, "apply_clock_gate")
def _():
    results = ev.event()
    results[2].offset_seconds += 30.0
    return Call(faithcheck.apply_clock_gate, results, ev.creation_times(results), 1800.0)


@baseline(FC, "export_clock_evidence")
def _():
    results = ev.event()
    return Call(faithcheck.export_clock_evidence, results, ev.creation_times(results))


@baseline(FC, "export_clock_device_ids")
def _():
    results = ev.event()
    return Call(faithcheck.export_clock_device_ids, results, ev.creation_times(results))


@baseline(FC, "local_epoch_device_ids")
def _():
    results = ev.event()
    return Call(faithcheck.local_epoch_device_ids, results, ev.creation_times(results))


@baseline(FC, "apply_prior_consistency_gate")
def _():
    results = ev.event()
    results[3].offset_seconds += 40.0
    return Call(faithcheck.apply_prior_consistency_gate, results, ev.creation_times(results), 25.0,
                {"camA", "camB"}, {"camA2": 10.0})


@baseline(FC, "apply_same_device_overlap_gate")
def _():
    return Call(faithcheck.apply_same_device_overlap_gate, ev.event(), 25.0, {"camA", "camB"})


@baseline(FC, "apply_faithcheck")
def _():
    results = ev.event()
    probe = {f"/clips/{r.clip_id}.mov": r.creation_time for r in results}.get
    paths = {r.clip_id: f"/clips/{r.clip_id}.mov" for r in results}
    return Call(faithcheck.apply_faithcheck, results, paths, 1800.0).using(
        patches=[(faithcheck, "probe_creation_time", probe)])


# ---- lensorder and stiffband -------------------------------------------------------------------

@baseline(C + "lensorder", "enforce_lensorder")
def _():
    results = ev.event()
    results[2].offset_seconds = 130.0  # overlaps camA0
    env = {r.clip_id: np.abs(media.noise(300, k)) for k, r in enumerate(results)}
    return Call(lensorder.enforce_lensorder, results, 25.0, {"camA", "camB"}, env, 100)


@baseline(C + "stiffband", "apply_rigid_recorder_groups")
def _():
    a = ev.rec("a", "rec1", 12.0, score=18.0, ct=1000.0)
    b = ev.rec("b", "rec2", 30.0, score=10.0, ct=1001.0)
    c = ev.rec("c", "rec3", 12.5, score=9.0, ct=1000.5)
    size = 1_000_000
    return Call(stiffband.apply_rigid_recorder_groups, [a, b, c], {"a": size, "b": size, "c": size},
                {"a": 1000.0, "b": 1001.0, "c": 1000.5}, 25.0)
