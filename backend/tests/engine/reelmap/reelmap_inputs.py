"""One small project for the view and its builder, at 25 fps from origin 0.

camA: A001 on a drift plan (1000001/1000000, segments [0, 60) from 0 and [60, 100) from 61) and
A002 placed neutrally over [50, 150) from source frame 0, so A001 keeps [50, 100); rec: an audio
recorder; camB: B001 placed neutrally over [25, 100) from source frame 0. The smallest video
offset is A001's 0, which is the grid origin."""
from fractions import Fraction as F

from reelmap_reference import Clip, Device

from vontra_ko.config import Camera, ProjectConfig, SyncData
from vontra_ko.modules.corvane import creepchart as cc
from vontra_ko.modules.engine import reelmap as r


def config(**changes):
    values = dict(cameras=[Camera(device_id="camA"), Camera(device_id="camB")],
                  sync_data=SyncData(drift_mode="linear"), timeline_rate="25", session_source_device="rec")
    return ProjectConfig(**(values | changes))


def placements():
    return {
        "camA": Device("video", [Clip("A001", "/cards/A//A001.MOV", 0), Clip("A002", "/cards/A/A002.MOV", 2.0)]),
        "rec": Device("audio", [Clip("R001", "/rec/R001.WAV", 0.5)]),
        "camB": Device("video", [Clip("B001", "/cards/B/B001.MOV", 1.0)]),
    }


def fact(device_id, clip_name, path, count, **changes):
    values = dict(device_id=device_id, clip_name=clip_name, path=path, source_identity=f"id:{clip_name}",
                  frame_rate=25, source_frame_count=count, source_pts_origin=0, source_cfr=True,
                  rates_authoritative=True)
    return r.VideoClipFacts(**(values | changes))


def facts():
    return (fact("camA", "A001", "/cards/A/A001.MOV", 200), fact("camA", "A002", "/cards/A/A002.MOV", 120),
            fact("camB", "B001", "/cards/B/B001.MOV", 90))


def neutral(device_id, clip_name, out_f0, out_f1, source_in_frame, offset, **changes):
    values = dict(device_id=device_id, clip_name=clip_name, out_f0=out_f0, out_f1=out_f1,
                  source_in_frame=source_in_frame, quantization_method="nearest", declared_offset_sync=offset,
                  placement_residual_sync=F(out_f0 - source_in_frame, 25) - offset)
    return r.NeutralVideoSpan(**(values | changes))


def neutrals():
    return (neutral("camA", "A002", 50, 150, 0, 2), neutral("camB", "B001", 25, 100, 0, 1))


def context(cfg=None, **changes):
    values = dict(frame_rate=25, origin_sync=0, revision=r.video_context_revision(cfg or config()),
                  facts=facts(), neutral_spans=neutrals())
    return r.ReelmapContext(**(values | changes))


def plan(segments=((0, 60, 0), (60, 100, 61)), ratio=F(1000001, 1000000), legacy_offset=0, identity="id:A001",
         **grid_changes):
    grid = dict(output_rate=25, source_rate=25, origin_sync=0, source_frame_count=200, source_pts_origin=0,
                source_cfr=True, rates_authoritative=True)
    return cc.DriftPlan(
        cc.Creepchart(0, 0, ratio, legacy_offset), cc.FrameGrid(**(grid | grid_changes)), cc.SyncRange(0, 10),
        cc.SyncRange(0, 10), "m1", identity, tuple(cc.DriftSegment(*s) for s in segments), ())


def plans():
    return {("camA", "A001"): plan()}


def inputs(**changes):
    """(config, placements, context, plans_by_clip) with any of the four replaced."""
    cfg = changes.get("config", config())
    values = dict(config=cfg, placements=placements(), context=context(cfg), plans_by_clip=plans())
    return values | changes


def build(**changes):
    return r.build_video_view(**inputs(**changes))
