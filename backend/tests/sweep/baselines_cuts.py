"""Valid calls of the cut planning, reframe and export modules."""
from fractions import Fraction

from sweep_kit import Call, baseline

from vontra_ko.modules.cuts import planner, pulsepad, reframe
from vontra_ko.modules.cuts.document import Cut, Zoom, ZoomAnchor, ZoomBoundary, ZoomLink
from vontra_ko.modules.export import cropmove, cropsheet
from vontra_ko.xml import framebox

PL = "vontra_ko.modules.cuts.planner"
RHYTHM = {"drop": 75, "breakdown": 25, "groove": 50, "buildup": 65, "mix": 40}


def _inp(**changes):
    """Bars of 2 s from 0 to 100 s, a drop at 50, a rising energy envelope at 10 Hz, two
    cameras and a phone with roles and weights."""
    values = dict(downbeats=[2.0 * k for k in range(51)], drops=[50.0], energy=[k / 1000 for k in range(1001)],
                  energy_rate_hz=10.0, coverage={"a": ((0.0, 100.0),), "b": ((10.0, 60.0), (70.0, 100.0)),
                                                  "p": ((0.0, 40.0),)},
                  roles={"a": "wide", "b": "close", "p": "crowd"}, weights={"a": 3, "b": 2, "p": 1}, pace="dynamic",
                  rhythm=dict(RHYTHM), follow_intensity=True, track_starts=(0.0, 48.0), shares=None)
    values.update(changes)
    return planner.PlannerInput(**values)


def _cuts():
    return [Cut(t_start_sec=0.0, device_id="a"), Cut(t_start_sec=8.0, device_id="b"),
            Cut(t_start_sec=16.0, device_id="a", zoom=Zoom(dir="in", amount=15.0, source="manual")),
            Cut(t_start_sec=24.0, device_id="p")]


def _anchor():
    return ZoomAnchor(start_sec=0.0, entry=ZoomBoundary(at_sec=0.0, manuals=["in"], first_dir="out"),
                      exit=ZoomBoundary(at_sec=64.0, manuals=["out"]), phase=1)


LINKS = {"a": ZoomLink(group="g", framing="wide"), "b": ZoomLink(group="g", framing="mid")}


@baseline(PL, "PlannerInput")
def _():
    return Call(planner.PlannerInput, [0.0, 2.0], [1.0], [0.5, 0.5], 10.0, {"a": ((0.0, 4.0),)}, {"a": "wide"},
                {"a": 1}, "dynamic", dict(RHYTHM), True, (0.0,), {"a": 2})


@baseline(PL, "MomentSegment")
def _():
    return Call(planner.MomentSegment, 0.0, 16.0, "groove")


@baseline(PL, "zoom_first_pass")
def _():
    return Call(planner.zoom_first_pass, _inp(), _cuts(), 100.0, True, 20, 1, frozenset({"p"}), _anchor(), 1, [],
                None)


@baseline(PL, "zoom_class_bounds")
def _():
    return Call(planner.zoom_class_bounds, _cuts(), 1, LINKS)


@baseline(PL, "assign_zooms")
def _():
    return Call(planner.assign_zooms, _inp(), _cuts(), 100.0, True, 20, 0, LINKS, frozenset(), _anchor())


@baseline(PL, "zoom_lookahead_tail")
def _():
    return Call(planner.zoom_lookahead_tail, _inp(), _cuts(), 100.0, _anchor(), 0, frozenset())


@baseline(PL, "zoom_boundary_contexts")
def _():
    first, _ = planner.zoom_first_pass(_inp(), _cuts(), 100.0, True, 20)
    return Call(planner.zoom_boundary_contexts, _inp(), first, 100.0, True, 20, 0, LINKS, (), _anchor(), 1, 2,
                [Cut(t_start_sec=9.0, device_id="n")])


@baseline(PL, "combine_bands")
def _():
    return Call(planner.combine_bands, [0.2, 0.4, 0.6], [0.1, 0.3, 0.5], [0.0, 0.1, 0.2])


@baseline(PL, "rhythm_bars")
def _():
    return Call(planner.rhythm_bars, 62.5)


@baseline(PL, "moment_segments")
def _():
    return Call(planner.moment_segments, _inp(), 0.0, 100.0)


@baseline(PL, "plan_cuts")
def _():
    return Call(planner.plan_cuts, _inp(), 0.0, 100.0, [Cut(t_start_sec=30.0, device_id="b", user_touched=True)], 1,
                None)


@baseline(PL, "plan_cuts")
def _():
    return Call(planner.plan_cuts, _inp(shares={"a": 50, "b": 30, "p": 20}, weights={}), 10.0, 90.0, [], 0, None)


# ---- pulsepad -------------------------------------------------------------------------------------

@baseline("vontra_ko.modules.cuts.pulsepad", "fill_downbeat_gaps")
def _():
    return Call(pulsepad.fill_downbeat_gaps, [2.0, 4.0, 6.2, 8.1, 10.1, 12.0, 20.0, 22.0], 0.0, 30.0)


# ---- reframe ---------------------------------------------------------------------------------------

RF = "vontra_ko.modules.cuts.reframe"
ASK = dict(scale=120.0, x=5.0, y=-3.0, rotation=7.5)


@baseline(RF, "Ask")
def _():
    return Call(reframe.Ask, **ASK)


@baseline(RF, "Solved")
def _():
    return Call(reframe.Solved, 120.0, 104.0, 5.0, -3.0, 7.5)


@baseline(RF, "solve")
def _():
    return Call(reframe.solve, reframe.Ask(**ASK), 4 / 3, 16 / 9)


@baseline(RF, "frame_to_source")
def _():
    return Call(reframe.frame_to_source, reframe.solve(reframe.Ask(**ASK), 4 / 3), 4 / 3, 16 / 9, 1.2)


def _map6():
    return reframe.frame_to_source(reframe.solve(reframe.Ask(**ASK), 4 / 3), 4 / 3)


@baseline(RF, "compose_window")
def _():
    return Call(reframe.compose_window, _map6(), (0.5, 0.5), (0.5, 0.5), 1.5)


@baseline(RF, "source_to_frame_point")
def _():
    return Call(reframe.source_to_frame_point, _map6(), 0.4, 0.6)


@baseline(RF, "covers")
def _():
    return Call(reframe.covers, _map6(), 1e-6)


@baseline(RF, "min_scale")
def _():
    return Call(reframe.min_scale, 7.5, 4 / 3, 16 / 9)


@baseline(RF, "sharp_limit")
def _():
    return Call(reframe.sharp_limit, 3840, 2160, 1920, 1080, 16 / 9)


# ---- cropmove and cropsheet ------------------------------------------------------------------------

CM = "vontra_ko.modules.export.cropmove"
CS = "vontra_ko.modules.export.cropsheet"
HD = (1920, 1080)


def _physical(**kw):
    values = dict(intrinsic_cw=0, delta_cw=0, zoom_start=1.0, zoom_end=1.25)
    values.update(kw)
    return cropmove.physical_cropmove(reframe.Ask(scale=110.0, x=2.0, y=1.0, rotation=0.0), (3840, 2160), HD,
                                      **values)


def _box():
    lease = framebox.FileLease("/media/cam.mov", "/media/cam.mov", 1, 2, 3, 4, 5)
    tool = framebox.FileLease("/usr/bin/ffprobe", "/usr/bin/ffprobe", 1, 6, 7, 8, 9)
    return framebox.Framebox(raw_size=(3840, 2160), sar=Fraction(1), matrix=framebox.IDENTITY, stream_index=0,
                             track_id=1, lease=lease, probe_tool=tool)


@baseline(CM, "MotionEndpoint")
def _():
    return Call(cropmove.MotionEndpoint, (0.5, 0.0, 0.0, 0.0, 0.5, 0.0), 0.5, (960.0, 540.0))


@baseline(CM, "Cropmove")
def _():
    p = _physical()
    return Call(cropmove.Cropmove, p.start, p.end, 0.0, (1920.0, 1080.0))


@baseline(CM, "physical_cropmove")
def _():
    return Call(cropmove.physical_cropmove, reframe.Ask(**ASK), (3840, 2160), HD, intrinsic_cw=90, delta_cw=0,
                zoom_start=1.0, zoom_end=1.25, frame_aspect=16 / 9)


@baseline(CS, "PremiereMotion")
def _():
    return Call(cropsheet.PremiereMotion, (55.0, 68.75), ((10.0, 5.0), (12.0, 6.0)), 0.0)


@baseline(CS, "premiere_motion")
def _():
    return Call(cropsheet.premiere_motion, _physical(), _box(), HD, target="premiere")


@baseline(CS, "motion_filter")
def _():
    motion = cropsheet.premiere_motion(_physical(), _box(), HD, target="resolve")
    return Call(cropsheet.motion_filter, motion, in_frame=120, out_frame=240)
