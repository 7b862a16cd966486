"""Valid calls of the synchronisation runs and the drift modules."""
from fractions import Fraction as F

import numpy as np

from sweep_kit import Call, baseline
import sweep_media as media

from vontra_ko.modules.corvane import creepchart, creepgauge, creeptest, freeweave, meshfit, pipeline

C = "vontra_ko.modules.corvane."


# ---- pipeline -----------------------------------------------------------------------------------

def _event_files():
    """A master recording and two clips cut from it (8 kHz WAV), and a camera clip."""
    master = media.wav("run-master.wav", 12.0, 8000, seed=21)
    import soundfile
    data, sr = soundfile.read(master)
    clips = []
    for name, at, length in (("clipA.wav", 2.0, 4.0), ("clipB.wav", 6.5, 3.0)):
        path = media.work() / name
        if not path.exists():
            soundfile.write(path, data[int(at * sr):int((at + length) * sr)], sr)
        clips.append(str(path))
    return master, clips


@baseline(C + "pipeline", "ClipTask")
def _():
    return Call(pipeline.ClipTask, "rec", "/m/a.wav", 12.5, "a.wav")


@baseline(C + "pipeline", "PipelineRequest")
def _():
    return Call(pipeline.PipelineRequest, "run", "/m/master.wav", [pipeline.ClipTask("rec", "/m/a.wav")],
                "smart_auto", 25.0, None)


@baseline(C + "pipeline", "classify_sync_usability")
def _():
    return Call(pipeline.classify_sync_usability, 1790.0, 60.0, 1800.0, min_duration_sec=5.0, min_overlap_sec=5.0)


@baseline(C + "pipeline", "run_pipeline")
def _():
    master, clips = _event_files()
    tasks = [pipeline.ClipTask("recA", clips[0], 2.0, "clipA.wav"), pipeline.ClipTask("recB", clips[1])]
    req = pipeline.PipelineRequest("sweep", master, tasks, "smart_auto", 25.0, str(media.work() / "run-project"))
    return Call(pipeline.run_pipeline, req, lambda kind, payload: None).using(media.failing_ffmpeg())


# ---- freeweave ---------------------------------------------------------------------------------

FW = C + "freeweave"


def _nodes():
    N = meshfit.SolverNode
    return [N("recA/a.wav", "recA", 30.0, 1000.0), N("recB/b.wav", "recB", 20.0, 1010.0),
            N("camA/c.mp4", "camA", 10.0, None), N("camA/d.mp4", "camA", 15.0, 1040.0)]


def _edges():
    E = meshfit.SolverEdge
    return [E("recA/a.wav", "recB/b.wav", 10.0, 12.0), E("recA/a.wav", "camA/d.mp4", 40.0, 9.0),
            E("recB/b.wav", "camA/d.mp4", 30.1, 8.0)]


@baseline(FW, "MasterlessRequest")
def _():
    return Call(freeweave.MasterlessRequest, "ev", [], 25.0, 0.5, 2, {"camA"}, None, False, 0.5)


@baseline(FW, "load_clip_coarse")
def _():
    return Call(freeweave.load_clip_coarse, media.wav("coarse.wav", 1.0, 8000, seed=5),
                str(media.work() / "coarse-project")).using(media.failing_ffmpeg())


@baseline(FW, "build_nodes")
def _():
    tasks = [pipeline.ClipTask("recA", "/m/a.wav", None, "a.wav"), pipeline.ClipTask("camA", "/m/c.mp4", None, "c.mp4")]
    return Call(freeweave.build_nodes, tasks, {"recA/a.wav": 30.0, "camA/c.mp4": 10.0},
                {"recA/a.wav": 1000.0, "camA/c.mp4": None})


@baseline(FW, "candidate_pairs")
def _():
    return Call(freeweave.candidate_pairs, _nodes(), 60.0, 2, 2)


@baseline(FW, "readmit_by_device_consensus")
def _():
    E = meshfit.SolverEdge
    rejected = [E("recA/a.wav", "camA/c.mp4", 45.0, 3.0)]
    return Call(freeweave.readmit_by_device_consensus, _nodes(), _edges(), rejected, consensus_tol=0.5, min_agree=2)


@baseline(FW, "emit_results")
def _():
    nodes = _nodes()
    P = meshfit.Placement
    placements = [P(n.node_id, 0, pos, status, 2) for n, pos, status in
                  zip(nodes, (0.0, 10.0, None, 40.0), ("auto_accepted", "auto_accepted", "parked", "pending_review"))]
    tasks = {n.node_id: pipeline.ClipTask(n.device_id, f"/m/{n.node_id}", None, n.node_id.split("/")[1])
             for n in nodes}
    return Call(freeweave.emit_results, nodes, placements, {"recA/a.wav": 0.0, "recB/b.wav": 10.0,
                                                            "camA/c.mp4": None, "camA/d.mp4": 40.0},
                tasks, {n.node_id: n.duration_sec for n in nodes}, 25.0,
                {"recA/a.wav": 12.0, "recB/b.wav": 12.0, "camA/d.mp4": 9.0})


@baseline(FW, "measure_edges")
def _():
    master = media.noise(4000, 11).astype(np.float32)
    waves = {"a": master, "b": master[1000:2500].copy(), "c": media.noise(800, 12).astype(np.float32)}
    return Call(freeweave.measure_edges, [("a", "b"), ("a", "c")], waves, 5.0, None, set(), [])


@baseline(FW, "run_freeweave")
def _():
    master, clips = _event_files()
    tasks = [pipeline.ClipTask("recM", master), pipeline.ClipTask("recA", clips[0]), pipeline.ClipTask("recB", clips[1])]
    req = freeweave.MasterlessRequest("sweep", tasks, 25.0, 0.5, 2, set(), str(media.work() / "weave-project"),
                                      False, 0.5)
    return Call(freeweave.run_freeweave, req, lambda kind, payload: None).using(media.failing_ffmpeg())


# ---- creepchart --------------------------------------------------------------------------------

CC = C + "creepchart"


def _grid():
    return creepchart.FrameGrid(output_rate=F(25), source_rate=F(25), origin_sync=F(0), source_frame_count=3000,
                                source_pts_origin=F(0), source_cfr=True, rates_authoritative=True)


def _mapping():
    return creepchart.Creepchart(F(0), F(1, 10), F(1001, 1000), F(1, 10))


def _plan():
    return creepchart.compile_creepchart(_mapping(), _grid(), certified_domain=creepchart.SyncRange(F(0), F(100)),
                                         scope=creepchart.SyncRange(F(0), F(100)), measurement_id="m",
                                         source_identity="s", max_segments=100)


@baseline(CC, "CreepchartError")
def _():
    return Call(creepchart.CreepchartError, "segment_limit")


@baseline(CC, "SyncRange")
def _():
    return Call(creepchart.SyncRange, F(0), F(120))


@baseline(CC, "SyncRange.to_payload")
def _():
    return Call(creepchart.SyncRange.to_payload, creepchart.SyncRange(F(1, 3), F(120)))


@baseline(CC, "Creepchart")
def _():
    return Call(creepchart.Creepchart, F(0), F(1, 10), F(1001, 1000), F(1, 10))


for _method in ("source_at", "sync_at", "delta_at"):
    baseline(CC, f"Creepchart.{_method}")(
        lambda m=_method: Call(getattr(creepchart.Creepchart, m), _mapping(), F(61, 2)))


@baseline(CC, "Creepchart.to_payload")
def _():
    return Call(creepchart.Creepchart.to_payload, _mapping())


@baseline(CC, "FrameGrid")
def _():
    return Call(creepchart.FrameGrid, F(25), F(30000, 1001), F(1, 2), 3000, F(0), True, True)


@baseline(CC, "FrameGrid.to_payload")
def _():
    return Call(creepchart.FrameGrid.to_payload, _grid())


@baseline(CC, "DriftSegment")
def _():
    return Call(creepchart.DriftSegment, 0, 501, 0)


@baseline(CC, "DriftSegment.to_payload")
def _():
    return Call(creepchart.DriftSegment.to_payload, creepchart.DriftSegment(501, 1500, 502), _grid())


@baseline(CC, "DriftPlan")
def _():
    p = _plan()
    return Call(creepchart.DriftPlan, p.mapping, p.grid, p.certified_domain, p.scope, "m", "s", p.segments,
                p.reasons)


@baseline(CC, "DriftPlan.out_frame_range")
def _():
    return Call(creepchart.DriftPlan.out_frame_range.fget, _plan())


@baseline(CC, "DriftPlan.to_payload")
def _():
    return Call(creepchart.DriftPlan.to_payload, _plan())


@baseline(CC, "round_half_even")
def _():
    return Call(creepchart.round_half_even, F(5, 2))


@baseline(CC, "compile_creepchart")
def _():
    return Call(creepchart.compile_creepchart, _mapping(), _grid(), certified_domain=creepchart.SyncRange(F(0), F(100)),
                scope=creepchart.SyncRange(F(10), F(90)), measurement_id="m", source_identity="s", max_segments=100)


# ---- creepgauge --------------------------------------------------------------------------------

CG = C + "creepgauge"
GAUGE = dict(sample_rate=1000, base_offset_sec=0, window_sec=0.5, hop_sec=0.5, max_lag_sec=0.02, max_points=100,
             max_samples_per_block=10_000, max_blocks=10)


def _blocks():
    out = []
    for k, (ref_start, src_start) in enumerate(((0.0, 0.0), (2.0, 2.001), (4.0, 4.002))):
        x = media.noise(2100, k + 1)
        out.append(creepgauge.RawAudioBlock(ref_start, src_start, x[100:], np.r_[np.zeros(3), x[:-3]][100:]))
    return out


@baseline(CG, "RawAudioBlock")
def _():
    return Call(creepgauge.RawAudioBlock, 0.5, "0.25", np.zeros(4), np.zeros(4))


@baseline(CG, "ReadInterval")
def _():
    return Call(creepgauge.ReadInterval, (F(0), F(2)), (F(0), F(2)))


@baseline(CG, "DelayPoint")
def _():
    return Call(creepgauge.DelayPoint, F(1), F(3, 1000), F(1003, 1000))


@baseline(CG, "WindowMeasurement")
def _():
    return Call(creepgauge.WindowMeasurement, F(1), (F(0), F(2)), (F(0), F(2)), "0" * 64, F(3, 1000))


@baseline(CG, "DiagnosticFit")
def _():
    return Call(creepgauge.DiagnosticFit, F(1001, 1000), F(0), F(0), F(3, 1000))


def _diagnostics():
    return creepgauge.measure_drift_blocks(_blocks(), **GAUGE)


@baseline(CG, "MeasurementParameters")
def _():
    p = _diagnostics().parameters
    return Call(creepgauge.MeasurementParameters, p.sample_rate, p.base_offset_sec, p.window_sec, p.hop_sec,
                p.max_lag_sec, p.window_samples, p.hop_samples, p.max_lag_samples, p.max_points,
                p.max_samples_per_block, p.max_blocks)


@baseline(CG, "DriftDiagnostics")
def _():
    d = _diagnostics()
    return Call(creepgauge.DriftDiagnostics, d.reason, d.fit, d.parameters, d.points, d.windows, d.read_intervals,
                d.center_support_sec, d.windows_attempted, d.windows_used, d.duplicate_windows, d.residuals_sec,
                d.residual_median_abs_sec, d.residual_max_abs_sec, d.first_half_slope, d.second_half_slope)


@baseline(CG, "DriftDiagnostics.to_payload")
def _():
    return Call(creepgauge.DriftDiagnostics.to_payload, _diagnostics())


@baseline(CG, "measure_drift_blocks")
def _():
    return Call(creepgauge.measure_drift_blocks, _blocks(), **GAUGE)


# ---- creeptest ---------------------------------------------------------------------------------

def _drifting(sr=500, seconds=60.0):
    x = media.noise(int(sr * seconds) + 50, 13)
    return x[50:], x[47:-3]


@baseline(C + "creeptest", "DriftEstimate")
def _():
    return Call(creeptest.DriftEstimate, 12.5, 0.01, 0.02, 0.3, 5, 4)


@baseline(C + "creeptest", "local_delays")
def _():
    return Call(creeptest.local_delays, *_drifting(), 500.0, window_sec=4.0, hop_sec=10.0, max_lag_sec=0.05,
                refine_core=True)


@baseline(C + "creeptest", "estimate_drift")
def _():
    return Call(creeptest.estimate_drift, *_drifting(), 500.0, window_sec=4.0, hop_sec=10.0, max_lag_sec=0.05)
