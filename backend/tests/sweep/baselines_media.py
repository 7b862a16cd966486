"""Valid calls of the ingest timing, picture geometry, video view and shots modules."""
import copy
import functools
import io
import json
import os
import pathlib
import sqlite3
import subprocess
import tempfile
from fractions import Fraction as F

from sweep_kit import TEXT_BAD, Call, bad_calls, baseline
import sweep_media as media
from reelmap_reference import Clip, Device

from vontra_ko.config import Camera, ProjectConfig, SyncData
from vontra_ko.modules.corvane import creepchart as cc
from vontra_ko.modules.cuts.document import Cut, CutSequence, Reframe, Zoom
from vontra_ko.modules.engine import reelmap
from vontra_ko.modules.ingest import clipclock
from vontra_ko.modules.render import shots
from vontra_ko.project import cache
from vontra_ko.xml import framebox

CK = "vontra_ko.modules.ingest.clipclock"


def _bin():
    """The build's own tool folder: the pinned ffprobe that the timing proof checks."""
    return {"QUARN_BIN_DIR": str(pathlib.Path(os.environ["VONTRA_BUILD_DIR"]) / "bin")}


@functools.cache
def _clip():
    """Ten H.264 frames at 25 fps with B-frames in a MOV."""
    path = media.work() / "timing.mov"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=64x48:rate=25:duration=0.4", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                    "-preset", "veryfast", str(path)], check=True, timeout=60, env=media.TOOL_ENV,
                   capture_output=True)
    return path


def _parsed():
    db = sqlite3.connect(":memory:")
    with open(_clip(), "rb") as f:
        info = clipclock.parse_container(f, db)
    return db, info


@functools.cache
def _records():
    tool = pathlib.Path(_bin()["QUARN_BIN_DIR"]) / "ffprobe"
    out = subprocess.run(clipclock.probe_argv(tool, _clip()), capture_output=True, check=True, timeout=60,
                         env=media.TOOL_ENV).stdout
    return tuple(out.decode().splitlines(keepends=True))


def _fresh_work():
    return tempfile.mkdtemp(prefix="timing-", dir=media.work())


@functools.cache
def _observed():
    work = _fresh_work()
    env = dict(os.environ, **_bin())
    saved, os.environ = os.environ, env
    try:
        entry = clipclock.observe_clip(_clip(), work)
    finally:
        os.environ = saved
    return {"selection": {"device_id": "cam", "clip_name": "timing.mov", "selector": None}, **entry}


def _document():
    entry = copy.deepcopy(_observed())
    return {"schema_version": 1, "kind": "clipclock-observation", "extractor_version": clipclock.EXTRACTOR_VERSION,
            "selection": {"expected_project_revision": "r1", "ordered_physical_keys": [entry["selection"]],
                          "complete": True},
            "clips": [entry]}


KEY = "ab" * 32


def _limits():
    return clipclock.Limits(max_file_bytes=1 << 30, max_samples=100_000, max_atoms=4096, max_atom_bytes=1 << 26,
                            max_metadata_bytes=1 << 24, max_depth=16, max_line_bytes=1 << 16,
                            max_output_bytes=1 << 26, max_stderr_bytes=1 << 16, active_seconds=60.0)


@baseline(CK, "Rational")
def _():
    return Call(clipclock.Rational, numerator="1", denominator="25")


@baseline(CK, "EditEntry")
def _():
    return Call(clipclock.EditEntry, duration_movie="400", media_time="1024",
                rate={"numerator": "1", "denominator": "1"})


@baseline(CK, "ContainerTiming")
def _():
    return Call(clipclock.ContainerTiming, **_parsed()[1])


@baseline(CK, "PhysicalKey")
def _():
    return Call(clipclock.PhysicalKey, device_id="cam", clip_name="a.mov", selector={"container_track_id": 1})


@baseline(CK, "Unsupported")
def _():
    return Call(clipclock.Unsupported, "fragmented-container")


@baseline(CK, "Cancelled")
def _():
    return Call(clipclock.Cancelled)


@baseline(CK, "Limits")
def _():
    return Call(clipclock.Limits, **vars(_limits()))


@baseline(CK, "rational")
def _():
    return Call(clipclock.rational, F(30000, 1001))


@baseline(CK, "file_lease")
def _():
    return Call(clipclock.file_lease, _clip())


@baseline(CK, "digest_stream")
def _():
    return Call(clipclock.digest_stream, io.BytesIO(b"x" * 3000), limits=_limits(), progress=lambda n: None)


@baseline(CK, "parse_container")
def _():
    return Call(clipclock.parse_container, io.BytesIO(_clip().read_bytes()), sqlite3.connect(":memory:"),
                limits=_limits(), selector={"container_track_id": 1})


@baseline(CK, "atom_url_self")
def _():
    return Call(clipclock.atom_url_self)


@baseline(CK, "iter_zero")
def _():
    return Call(clipclock.iter_zero, 5)


@baseline(CK, "validate_records")
def _():
    db, info = _parsed()
    return Call(clipclock.validate_records, list(_records()), db, info, io.BytesIO(), limits=_limits())


@bad_calls(CK, "validate_records")
def _():
    """The probe's record lines with a bad number in place of each number of a packet and a
    frame line."""
    lines = list(_records())
    calls = {}
    for at in (1, len(lines) - 1):
        fields = lines[at].rstrip("\n").split("|")
        for k, field in enumerate(fields):
            key, sep, value = field.partition("=")
            if not sep or not value.lstrip("-").isdigit():
                continue
            for bad in TEXT_BAD:
                changed = list(lines)
                changed[at] = "|".join(fields[:k] + [f"{key}={bad}"] + fields[k + 1:]) + "\n"
                calls[f"lines[{at}].{key}={bad!r}"] = lambda lines=changed: Call(
                    clipclock.validate_records, lines, *_parsed(), io.BytesIO(), limits=_limits())
    return calls


@baseline(CK, "child_lines")
def _():
    return Call(clipclock.child_lines, ["/bin/echo", "a"], limits=_limits())


@baseline(CK, "tool_profile")
def _():
    return Call(clipclock.tool_profile).using(_bin())


@baseline(CK, "probe_argv")
def _():
    return Call(clipclock.probe_argv, "/usr/bin/ffprobe", "-clip:1.mov", None)


@baseline(CK, "observe_clip")
def _():
    return Call(clipclock.observe_clip, _clip(), _fresh_work()).using(_bin())


def _manifest_root(project):
    root = pathlib.Path(project) / "cache" / "probe" / "clipclock"
    root.mkdir(parents=True, exist_ok=True)
    return root


@functools.cache
def _committed_project():
    project = _fresh_work()
    cache.clear()
    clipclock.commit_manifest(_manifest_root(project), KEY, _document())
    return project


@baseline(CK, "commit_manifest")
def _():
    return Call(clipclock.commit_manifest, _manifest_root(_fresh_work()), KEY, _document())


@baseline(CK, "load_manifest")
def _():
    return Call(clipclock.load_manifest, _committed_project(), KEY, expected_revision="r1",
                selection=_document()["selection"]["ordered_physical_keys"])


# ---- framebox --------------------------------------------------------------------------------------

FB = "vontra_ko.xml.framebox"


@functools.cache
def _probe_report():
    out = subprocess.run([media.quick_ffprobe(), "-v", "error", "-show_streams", "-of", "json", str(_clip())],
                         capture_output=True, check=True, timeout=60, env=media.TOOL_ENV).stdout
    return json.loads(out)


def _lease():
    return framebox.FileLease("/media/cam.mov", "/media/cam.mov", 1, 2, 3, 4, 5)


def _box():
    return framebox.Framebox(raw_size=(64, 48), sar=F(1), matrix=framebox.IDENTITY, stream_index=0, track_id=1,
                             lease=framebox.capture_lease(_clip()),
                             probe_tool=framebox.capture_lease(media.quick_ffprobe()))


@baseline(FB, "GeometryUnsupported")
def _():
    return Call(framebox.GeometryUnsupported, "Original geometry is outside the identity/SAR1 profile")


@baseline(FB, "FileLease")
def _():
    return Call(framebox.FileLease, "/media/cam.mov", "/media/cam.mov", 1, 2, 3, 4, 5)


@baseline(FB, "Framebox")
def _():
    return Call(framebox.Framebox, (1920, 1080), F(1), framebox.IDENTITY, 0, 1, _lease(), _lease())


@baseline(FB, "Framebox.intrinsic_cw")
def _():
    return Call(framebox.Framebox.intrinsic_cw.fget, _box())


@baseline(FB, "Framebox.validate_profile")
def _():
    return Call(framebox.Framebox.validate_profile, _box())


@baseline(FB, "Framebox.validate_current")
def _():
    return Call(framebox.Framebox.validate_current, _box(), _clip())


@baseline(FB, "capture_lease")
def _():
    return Call(framebox.capture_lease, _clip())


@baseline(FB, "editing_video_streams")
def _():
    return Call(framebox.editing_video_streams, copy.deepcopy(_probe_report()))


@baseline(FB, "prove_framebox")
def _():
    return Call(framebox.prove_framebox, _clip(), copy.deepcopy(_probe_report()),
                expected_lease=framebox.capture_lease(_clip()),
                probe_tool=framebox.capture_lease(media.quick_ffprobe()))


# ---- reelmap -----------------------------------------------------------------------------------------

RM = "vontra_ko.modules.engine.reelmap"


def _config():
    return ProjectConfig(cameras=[Camera(device_id="camA"), Camera(device_id="camB")],
                         sync_data=SyncData(drift_mode="linear"), timeline_rate="25", session_source_device="rec")


def _placements():
    return {"camA": Device("video", [Clip("A001", "/cards/A//A001.MOV", 0.0), Clip("A002", "/cards/A/A002.MOV", 2.0)]),
            "rec": Device("audio", [Clip("R001", "/rec/R001.WAV", 0.5)]),
            "camB": Device("video", [Clip("B001", "/cards/B/B001.MOV", 1.0)])}


def _fact(device_id, clip_name, path, count, **changes):
    values = dict(device_id=device_id, clip_name=clip_name, path=path, source_identity=f"id:{clip_name}",
                  frame_rate=F(25), source_frame_count=count, source_pts_origin=F(0), source_cfr=True,
                  rates_authoritative=True)
    return reelmap.VideoClipFacts(**(values | changes))


def _neutral(device_id, clip_name, out_f0, out_f1, source_in_frame, offset):
    return reelmap.NeutralVideoSpan(device_id, clip_name, out_f0, out_f1, source_in_frame, "nearest", F(offset),
                                    F(out_f0 - source_in_frame, 25) - offset)


def _context():
    facts = (_fact("camA", "A001", "/cards/A/A001.MOV", 200, proxy_path="/px/A001.mp4", proxy_identity="p1",
                   proxy_time_equivalent=True),
             _fact("camA", "A002", "/cards/A/A002.MOV", 120), _fact("camB", "B001", "/cards/B/B001.MOV", 90))
    return reelmap.ReelmapContext(F(25), F(0), reelmap.video_context_revision(_config()), facts,
                                  (_neutral("camA", "A002", 50, 150, 0, 2), _neutral("camB", "B001", 25, 100, 0, 1)))


def _plan(identity="id:A001", origin=F(0), count=200):
    grid = cc.FrameGrid(F(25), F(25), origin, count, F(0), True, True)
    return cc.DriftPlan(cc.Creepchart(F(0), F(0), F(1000001, 1000000), F(0)), grid, cc.SyncRange(F(0), F(10)),
                        cc.SyncRange(F(0), F(10)), "m1", identity,
                        (cc.DriftSegment(0, 60, 0), cc.DriftSegment(60, 100, 61)), ())


def _view():
    return reelmap.build_video_view(_config(), _placements(), _context(), {("camA", "A001"): _plan()})


@baseline(RM, "VideoClipFacts")
def _():
    return Call(reelmap.VideoClipFacts, "camA", "A001", "/cards/A/A001.MOV", "id:A001", F(25), 200, F(0), True, True,
                "/px/A001.mp4", "p1", True)


@baseline(RM, "VideoClipFacts.key")
def _():
    return Call(reelmap.VideoClipFacts.key.fget, _fact("camA", "A001", "/a", 10))


@baseline(RM, "NeutralVideoSpan")
def _():
    return Call(reelmap.NeutralVideoSpan, "camA", "A002", 50, 150, 0, "nearest", F(2), F(0))


@baseline(RM, "NeutralVideoSpan.key")
def _():
    return Call(reelmap.NeutralVideoSpan.key.fget, _neutral("camA", "A002", 50, 150, 0, 2))


@baseline(RM, "ReelmapContext")
def _():
    c = _context()
    return Call(reelmap.ReelmapContext, c.frame_rate, c.origin_sync, c.revision, c.facts, c.neutral_spans)


@baseline(RM, "CanonicalVideoView")
def _():
    v = _view()
    return Call(reelmap.CanonicalVideoView, v.context, v.device_spans, v.physical_keys, v._binding)


@baseline(RM, "CanonicalVideoView.spans_for")
def _():
    return Call(reelmap.CanonicalVideoView.spans_for, _view(), "camA")


@baseline(RM, "CanonicalVideoView.facts_by_key")
def _():
    return Call(reelmap.CanonicalVideoView.facts_by_key, _view())


@baseline(RM, "CanonicalVideoView.validate_config")
def _():
    return Call(reelmap.CanonicalVideoView.validate_config, _view(), _config())


@baseline(RM, "CanonicalVideoView.validate_placements")
def _():
    return Call(reelmap.CanonicalVideoView.validate_placements, _view(), _placements())


@baseline(RM, "CanonicalVideoView.validate_proxies")
def _():
    return Call(reelmap.CanonicalVideoView.validate_proxies, _view(), {"camA": {"A001": ("/px//A001.mp4", "720p")}})


@baseline(RM, "build_video_view")
def _():
    return Call(reelmap.build_video_view, _config(), _placements(), _context(), {("camA", "A001"): _plan()})


@baseline(RM, "span_wire")
def _():
    return Call(reelmap.span_wire, _view().spans_for("camA")[0])


@baseline(RM, "video_context_revision")
def _():
    return Call(reelmap.video_context_revision, _config())


# ---- shots ---------------------------------------------------------------------------------------------

SH = "vontra_ko.modules.render.shots"


def _span(f0, f1, source=0, name="A001"):
    return shots.MappedVideoSpan(f0, f1, source, F(25), F(0), f"media/{name}.MOV", name, f"{name}#id", f"h-{name}")


class _ClipDescriptor:
    file_path = "media//A001.MOV"
    name = "A001"


def _sequence():
    return CutSequence(cuts=[Cut(t_start_sec=0.0, device_id="A"),
                             Cut(t_start_sec=1.5, device_id="B", zoom=Zoom(dir="in", amount=15.0, source="auto")),
                             Cut(t_start_sec=3.0, device_id="A")])


def _to_frames(seconds):
    return round((F(repr(seconds)) if isinstance(seconds, float) else F(seconds)) * 25)


@baseline(SH, "MappedVideoSpan")
def _():
    return Call(shots.MappedVideoSpan, 0, 50, 3, F(25), F(7, 3), "media/A001.MOV", "A001", "A001#id", "h-A001")


@baseline(SH, "Shot")
def _():
    return Call(shots.Shot, "A", pathlib.Path("media/A001.MOV"), "A001", 0, 0, 25, 1.5, 1.0, 1.2, None, None, 37,
                "h-A001")


@baseline(SH, "Shot.zoom_percent")
def _():
    return Call(shots.Shot.zoom_percent.fget,
                shots.Shot("A", pathlib.Path("media/A001.MOV"), "A001", 0, 0, 25, 1.5, 1.0, 1.2))


@baseline(SH, "Gap")
def _():
    return Call(shots.Gap, 0, 25, "B")


@baseline(SH, "spans_from_drift_plan")
def _():
    return Call(shots.spans_from_drift_plan, _plan(), _ClipDescriptor())


@baseline(SH, "shots_for_sequence")
def _():
    spans = {"A": [_span(0, 60), _span(60, 100, 61, "A002")], "B": [_span(20, 90, 5, "B001")]}
    return Call(shots.shots_for_sequence, _sequence(), spans, {("A", "A001"): 90}, _to_frames, 0.0, 4.0, F(25),
                {"A": Reframe(scale=110.0, x=2.0)}, editorial_frame_bounds=(0, 100))


@baseline(SH, "shots_for_sequence")
def _():
    spans = {"A": [(0, 60, _ClipDescriptor()), (60, 100, _ClipDescriptor())], "B": [(20, 90, _ClipDescriptor())]}
    return Call(shots.shots_for_sequence, _sequence(), spans, {}, lambda s: round(s * 25), 0.0, 4.0, 25.0)
