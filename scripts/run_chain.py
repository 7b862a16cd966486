"""What a user takes home from a synchronised event, made the way the backend's service layer
would make it from the analysis modules and the command-line programs: the clock drift of a
camera and its drift plans, the board feed's beat grid, a multicam cut plan with zooms, the
mix of the placed audio with its stems, and the rendered edit, carrying the mix's sound for the
span it shows, with the editor's motion XML.

The glue here (conforming audio to the engine's PCM, writing the engine timeline, declaring
the video facts, the render plan and the XML document around the motion fragments) is the
service layer's part, which this system does not hold; it adds nothing to the modules.
`run_chain` runs every step and returns their records; `scripts/run_main.py` prints them and
the chain's test checks each step against the one before it."""

from __future__ import annotations

import dataclasses
import hashlib
import json
import shutil
import subprocess
import time
from dataclasses import dataclass, field
from fractions import Fraction
from pathlib import Path
from typing import Any

import numpy as np
import soundfile
from lxml import etree

from vontra_ko import shown, userfile
from vontra_ko.config import Camera, ProjectConfig, SyncData
from vontra_ko.modules.corvane import creepchart, creeptest, trackbunch
from vontra_ko.modules.corvane.beatgrid_engine import drops as drop_detector, light
from vontra_ko.modules.cuts import planner, pulsepad, reframe
from vontra_ko.modules.cuts.document import CutSequence, Reframe
from vontra_ko.modules.engine import reelmap
from vontra_ko.modules.export import cropmove, cropsheet
from vontra_ko.modules.ingest import clipclock
from vontra_ko.modules.ingest.audio_input import _probe_input
from vontra_ko.modules.render import shots as shot_planner
from vontra_ko.xml import framebox

FPS = Fraction(25)                 # the session's video grid
RATE = 48000                       # the engine's sample clock
ANALYSIS_RATE = 16000              # drift measurement rate
EDIT_SIZE = (640, 360)             # the rendered edit and the editing sequence, 16:9
PLACED = ("auto_accepted", "timestamp_positioned", "clockmark_positioned", "clock_positioned", "manual_override")


@dataclass(frozen=True)
class PlacedClip:
    """A clip the synchronisation placed: its identity, media file, start on the sync timeline,
    length in seconds and which streams it holds."""

    clip_id: str
    device_id: str
    clip_name: str
    path: Path
    offset_sec: float
    duration_sec: float
    video: bool
    audio: bool

    @property
    def end_sec(self) -> float:
        """The clip's end on the sync timeline, in seconds.

        Its start plus its length."""
        return self.offset_sec + self.duration_sec


@dataclass(frozen=True)
class PlacedVideo:
    """A video clip as the video view builder reads its placement."""

    clip_name: str
    path: Path
    own_offset_sec: float


@dataclass(frozen=True)
class PlacedDevice:
    """A device's placement as the video view builder reads it."""

    kind: str
    clips: list[PlacedVideo]


@dataclass
class DriftStep:
    """The drift of one device against the board feed, and the drift plans of its video clips."""

    device_id: str
    clip_name: str                  # the clip measured (the device's longest with sound)
    estimate: Any                   # creeptest.DriftEstimate against the board feed
    plans: dict[tuple[str, str], Any] = field(default_factory=dict)  # (device, clip) -> DriftPlan


@dataclass
class BeatStep:
    """The board feed's beat grid on the sync timeline, and the gap-free bar grid of the edit."""

    result: Any                     # the light detector's EngineResult, on the board feed's own time
    beats: list[float]              # on the sync timeline
    downbeats: list[float]
    drops: list[Any]                # Drop records, t_sec on the sync timeline
    grid: list[float]               # the gap-free downbeat grid over the edit

    @property
    def tempo_bpm(self) -> float:
        """The tempo of the beats, in beats per minute.

        From the median interval between neighbouring beats; 0.0 with fewer than two beats."""
        return 60.0 / float(np.median(np.diff(self.beats))) if len(self.beats) > 1 else 0.0


@dataclass
class CutStep:
    """The cut plan of the edit's range, with its zooms, and how it falls on the bar grid."""

    scope: tuple[float, float]      # the edit's range on the sync timeline
    cuts: list[Any]                 # Cut records with their zooms, on the sync timeline
    on_grid: int                    # cuts that start on a downbeat of the grid
    on_drop: int                    # cuts that start on a drop
    air: dict[str, float]           # seconds on air per camera


@dataclass
class MixStep:
    """The engine timeline of the placed audio, its mix and stems, and the mix's level."""

    timeline: Path
    mix: Path
    stems: Path
    origin_samples: int             # the mix's first sample on the sync timeline, in samples
    length_samples: int
    lanes: list[str]                # device ids of the audio lanes, in lane order
    frames: int                     # frames of the mix file
    peak_db: float
    rms_db: float


@dataclass
class EditStep:
    """The shots of the cut plan, the render plan, the rendered edit with its sound, and the
    motion XML."""

    plan: Path
    output: Path
    xml: Path
    shots: list[Any]                # Shot records
    gaps: list[Any]
    total_frames: int
    frames: int                     # frames of the rendered file
    seconds: float
    sound_start: int                # the mix's sample at the edit's first frame: where it starts on the mix's clock
    sound_samples: int              # the mix's samples the edit carries from there, as many as its frames last


@dataclass
class Chain:
    """Every step's record, in the order the steps ran."""

    folder: Path
    clips: list[PlacedClip]
    drift: DriftStep
    beats: BeatStep
    cuts: CutStep
    mix: MixStep
    edit: EditStep
    timings: dict[str, float]       # seconds each step took


# --- media helpers -------------------------------------------------------------------------------

def _run(*args: Any, timeout: float = 600, output: Path | None = None) -> subprocess.CompletedProcess:
    """Runs a program; one that fails raises RuntimeError naming the file it was writing
    (`output`) and why: its own last words, or what ended it."""
    done = subprocess.run([str(a) for a in args], stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    cause = userfile.child_failure(done.returncode, done.stderr)
    if done.returncode != 0 or cause:
        said = done.stderr.decode(errors="surrogateescape").strip()[-600:]
        writing = f" writing {shown.name(output)}" if output is not None else ""
        why = shown.name(cause or said) if cause or said else f"status {done.returncode}"
        raise RuntimeError(f"{shown.name(Path(str(args[0])).name)} failed{writing}: {why}")
    return done


def _probe(path: Path) -> dict:
    done = _run(shutil.which("ffprobe"), "-v", "error", "-show_streams", "-show_format", "-of", "json",
                _probe_input(path))
    return json.loads(done.stdout)


def _mono(path: Path, rate: int) -> np.ndarray:
    """The file's sound, mixed to mono at `rate`, as 64-bit floats."""
    done = _run(shutil.which("ffmpeg"), "-nostdin", "-v", "error", "-i", _probe_input(path), "-vn", "-ac", "1", "-ar", rate,
                "-f", "f32le", "-")
    return np.frombuffer(done.stdout, dtype="<f4").astype(np.float64)


def _exact(seconds: float) -> Fraction:
    """A time in seconds as the exact decimal its shortest text reads."""
    return Fraction(repr(float(seconds)))


def _frame(seconds: float) -> int:
    """The frame of the session grid at `seconds`, half to even: the session's own conversion."""
    return round(_exact(seconds) * FPS)


def placed_clips(results: Any, paths: dict[str, Path]) -> list[PlacedClip]:
    """The clips of a run's results that sit on the timeline, with the streams each holds."""
    placed = []
    for r in results:
        if r.status not in PLACED:
            continue
        path = paths[r.clip_id]
        probe = _probe(path)
        kinds = {s.get("codec_type") for s in probe["streams"]}
        duration = r.duration_seconds or float(probe["format"]["duration"])
        placed.append(PlacedClip(r.clip_id, r.device_id, r.clip_name, path, float(r.offset_seconds), float(duration),
                                 "video" in kinds, "audio" in kinds))
    return placed


# --- drift -------------------------------------------------------------------------------------------

def _identity(path: Path) -> str:
    """A media file's content identity: its SHA-256, by the ingest module's reader."""
    with open(path, "rb") as source:
        return "sha256:" + clipclock.digest_stream(source)[0]


def _video_facts(clip: PlacedClip) -> reelmap.VideoClipFacts:
    """The clip's video timing as the service layer declares it: the stream's frame rate and its
    frames counted by decoding them all."""
    done = _run(shutil.which("ffprobe"), "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_streams",
                "-of", "json", _probe_input(clip.path))
    stream = json.loads(done.stdout)["streams"][0]
    return reelmap.VideoClipFacts(clip.device_id, clip.clip_name, clip.path, _identity(clip.path),
                                  Fraction(stream["r_frame_rate"]), int(stream["nb_read_frames"]), 0, True, True)


def drift_step(clips: list[PlacedClip], board: PlacedClip, device_id: str, facts: dict, origin: Fraction
               ) -> DriftStep:
    """Measures the device's clock drift against the board feed over the common stretch of its
    longest clip with sound, and compiles a drift plan for each of its video clips: the measured
    clip anchored where the measurement puts it, the others at their own placements."""
    own = [c for c in clips if c.device_id == device_id and c.audio]
    measured = max(own, key=lambda c: c.duration_sec)
    start, end = max(measured.offset_sec, board.offset_sec), min(measured.end_sec, board.end_sec)
    ref = _mono(board.path, ANALYSIS_RATE)
    other = _mono(measured.path, ANALYSIS_RATE)
    a = round((start - board.offset_sec) * ANALYSIS_RATE)
    b = round((start - measured.offset_sec) * ANALYSIS_RATE)
    n = min(round((end - start) * ANALYSIS_RATE), len(ref) - a, len(other) - b)
    # Windows of 2 s side by side: a clock even 1000 ppm off moves a window's match by no more
    # than 2 ms from its start to its end, which still leaves one sharp peak.
    estimate = creeptest.estimate_drift(ref[a:a + n], other[b:b + n], ANALYSIS_RATE, window_sec=2.0, hop_sec=2.0,
                                        max_lag_sec=0.25)
    step = DriftStep(device_id, measured.clip_name, estimate)
    if estimate.ppm is None:
        return step
    ratio = 1 + _exact(estimate.ppm) / 10 ** 6
    for clip in clips:
        if clip.device_id != device_id or not clip.video:
            continue
        fact = facts[(device_id, clip.clip_name)]
        base = _exact(clip.offset_sec)
        if clip is measured:
            # Source time at the stretch's start: its place in the clip plus the delay measured there.
            anchor = _exact(start), _exact(start - clip.offset_sec) + _exact(estimate.offset_start_sec)
        else:
            anchor = base, Fraction(0)
        span = creepchart.SyncRange(base, base + fact.source_frame_count / fact.frame_rate)
        step.plans[(device_id, clip.clip_name)] = creepchart.compile_creepchart(
            creepchart.Creepchart(*anchor, ratio, base),
            creepchart.FrameGrid(FPS, fact.frame_rate, origin, fact.source_frame_count, 0, True, True),
            certified_domain=span, scope=span, measurement_id=f"creeptest:{device_id}/{measured.clip_name}",
            source_identity=fact.source_identity, max_segments=1000)
    return step


# --- beat grid and cuts ---------------------------------------------------------------------------

def beat_step(board: PlacedClip, scope: tuple[float, float]) -> BeatStep:
    """The board feed's beats, downbeats and drops on the sync timeline, and the gap-free
    downbeat grid over the edit's range."""
    result = light.detect_light(board.path)
    found = drop_detector.detect_drops(result.bands, result.beats, result.downbeats)
    shift = board.offset_sec
    beats = [t + shift for t in result.beats]
    downbeats = [t + shift for t in result.downbeats]
    drops = [dataclasses.replace(d, t_sec=d.t_sec + shift) for d in found]
    return BeatStep(result, beats, downbeats, drops, pulsepad.fill_downbeat_gaps(downbeats, *scope))


def cut_step(beats: BeatStep, board: PlacedClip, coverage: dict[str, list[tuple[float, float]]], roles: dict[str, str],
             scope: tuple[float, float]) -> CutStep:
    """The multicam cut of the edit's range over the cameras' coverage, every camera weighing
    the same and playing its role (`roles`, "other" when it has none), then its zooms."""
    bands = beats.result.bands
    energy = list(planner.combine_bands(bands["low"], bands["mid"], bands["high"]))
    rate = float(bands["rate_hz"])
    # The energy envelope counts from the sync timeline's 0; the board feed's starts at its own.
    lead = round(board.offset_sec * rate)
    energy = [energy[0]] * lead + energy if lead >= 0 else energy[-lead:]
    inp = planner.PlannerInput(
        downbeats=beats.grid, drops=[d.t_sec for d in beats.drops], energy=energy, energy_rate_hz=rate,
        coverage=coverage, roles={d: roles.get(d, "other") for d in coverage}, weights={d: 100 for d in coverage},
        pace="dynamic")
    cuts = planner.plan_cuts(inp, scope[0], scope[1], [])
    cuts = planner.assign_zooms(inp, cuts, scope[1], True, 20)
    grid = set(beats.grid)
    drops = {d.t_sec for d in beats.drops}
    air: dict[str, float] = {}
    for cut, after in zip(cuts, [c.t_start_sec for c in cuts[1:]] + [scope[1]]):
        air[cut.device_id] = air.get(cut.device_id, 0.0) + after - cut.t_start_sec
    return CutStep(scope, cuts, sum(c.t_start_sec in grid for c in cuts), sum(c.t_start_sec in drops for c in cuts),
                   air)


# --- mix ---------------------------------------------------------------------------------------------

def conform(clip: PlacedClip, folder: Path) -> tuple[Path, int]:
    """The clip's sound as the engine plays it, the way the service layer's conformer leaves it:
    headerless 24-bit stereo PCM at 48 kHz beside a sidecar that says it is whole. Returns the
    PCM file and its frame count."""
    pcm = folder / clip.device_id / f"{clip.clip_name}.s24le"
    with userfile.Output(pcm, folders=True) as out:
        _run(shutil.which("ffmpeg"), "-nostdin", "-v", "error", "-y", "-i", _probe_input(clip.path), "-vn", "-map", "0:a:0",
             "-ac", 2, "-ar", RATE, "-c:a", "pcm_s24le", "-f", "s24le", out.child_path, output=pcm)
    frames = pcm.stat().st_size // 6
    stat = clip.path.stat()
    sidecar = {"schema_version": 1, "sample_rate": RATE, "channels": 2, "format": "s24le", "frames_total": frames,
               "frames_written": frames, "state": "ready", "error": None,
               "source": {"rel_path": f"{clip.device_id}/{clip.path.name}", "size": stat.st_size,
                          "mtime": stat.st_mtime}, "conform_version": 1}
    userfile.write(pcm.with_suffix(".json"), json.dumps(sidecar).encode())
    return pcm, frames


def engine_timeline(audio: list[PlacedClip], folder: Path, beats: BeatStep) -> tuple[dict, int]:
    """The engine timeline of the placed audio: each device's clips laid into lanes, conformed,
    on a session whose origin is the earliest clip's start. Returns the document and the
    origin's position on the sync timeline in samples."""
    origin = round(min(c.offset_sec for c in audio) * RATE)
    lanes, end = [], 0
    for device in dict.fromkeys(c.device_id for c in audio):
        own = {c.clip_id: c for c in audio if c.device_id == device}
        items = [trackbunch.LaneItem(c.clip_id, _frame(c.offset_sec), _frame(c.duration_sec), None)
                 for c in own.values()]
        for row in trackbunch.build_lanes(items):
            clips = []
            for item in row:
                clip = own[item.key]
                pcm, frames = conform(clip, folder / "conformed")
                start = round(clip.offset_sec * RATE) - origin
                end = max(end, start + frames)
                clips.append({"clip_name": clip.clip_name, "path": str(pcm), "source_path": str(clip.path),
                              "start_sample": start, "src_offset_sample": 0, "length_samples": frames,
                              "channels": 2, "format": "s24le", "state": "ready", "frames_written": None,
                              "fps": None, "rotation_deg": 0, "proxy_path": None, "proxy_kind": None,
                              "rotation_delta_deg": 0})
            lane_hash = hashlib.sha256(json.dumps(clips, sort_keys=True).encode()).hexdigest()
            lanes.append({"device_id": device, "role": "board" if device == "BOARD" else "mic", "kind": "audio",
                          "enabled": True, "group": None, "lane_hash": lane_hash, "clips": clips, "envelopes": []})
    doc = {"schema_version": 1, "generation": "run-1", "sample_rate": RATE, "lane0_samples": origin,
           "length_samples": end, "lanes": lanes, "bed_lane": None, "skipped": [],
           "drops_samples": [round(d.t_sec * RATE) - origin for d in beats.drops],
           "beats_samples": [round(t * RATE) - origin for t in beats.beats], "grid": {"state": "ready", "detail": None}}
    return doc, origin


def mix_step(audio: list[PlacedClip], folder: Path, beats: BeatStep, mixrun: Path) -> MixStep:
    """The mix of the whole event and its stems, rendered by the mix renderer from the engine
    timeline of the placed audio."""
    doc, origin = engine_timeline(audio, folder, beats)
    timeline = folder / "timeline.json"
    userfile.write(timeline, json.dumps(doc, indent=1).encode())
    mix, stems = folder / "mix.wav", folder / "stems"
    _run(mixrun, "render", timeline, mix)
    _run(mixrun, "render", timeline, "--stems", stems)
    samples, rate = soundfile.read(mix, dtype="float32")
    assert rate == RATE
    peak = float(np.max(np.abs(samples))) if len(samples) else 0.0
    rms = float(np.sqrt(np.mean(np.square(samples, dtype=np.float64)))) if len(samples) else 0.0
    db = lambda v: 20 * np.log10(v) if v > 0 else float("-inf")
    return MixStep(timeline, mix, stems, origin, doc["length_samples"], [lane["device_id"] for lane in doc["lanes"]],
                   len(samples), db(peak), db(rms))


# --- edit --------------------------------------------------------------------------------------------

def video_view(clips: list[PlacedClip], facts: dict, plans: dict, origin: Fraction) -> Any:
    """The project's video view: the drift-planned clips on their plans, every other video clip
    placed neutrally at its offset, rounded to the nearest output frame."""
    cameras = list(dict.fromkeys(c.device_id for c in clips if c.video))
    config = ProjectConfig(cameras=[Camera(device_id=d) for d in cameras], sync_data=SyncData(drift_mode="linear"),
                           timeline_rate=str(FPS))
    placements = {}
    for device in dict.fromkeys(c.device_id for c in clips):
        video = device in cameras
        placements[device] = PlacedDevice("video" if video else "audio", [
            PlacedVideo(c.clip_name, c.path, c.offset_sec) for c in clips if c.device_id == device and video])
    neutral = []
    for c in clips:
        if not c.video or (c.device_id, c.clip_name) in plans:
            continue
        base = _exact(c.offset_sec)
        out_f0 = round((base - origin) * FPS)
        neutral.append(reelmap.NeutralVideoSpan(
            c.device_id, c.clip_name, out_f0, out_f0 + facts[(c.device_id, c.clip_name)].source_frame_count, 0,
            "nearest", base, origin + out_f0 / FPS - base))
    context = reelmap.ReelmapContext(FPS, origin, reelmap.video_context_revision(config), tuple(facts.values()),
                                     tuple(neutral))
    return reelmap.build_video_view(config, placements, context, plans)


def render_plan(shots: list[Any], boxes: dict, total: int, output: Path) -> dict:
    """The render plan of the shots: each shot's clip from its source time, with its zoom ramp
    and, for a reframed camera, the map from the frame to the camera's picture."""
    planned = []
    for s in shots:
        w, h = boxes[s.clip_path].raw_size
        frame_map = None
        if s.reframe is not None:
            frame_map = list(reframe.frame_to_source(reframe.solve(s.reframe, w / h), w / h))
        planned.append({"clip": str(s.clip_path), "out_f0": s.out_f0, "out_f1": s.out_f1, "src_start_s": s.src_start_s,
                        "rotation": s.rotation, "zoom_a": s.zoom_a, "zoom_b": s.zoom_b, "lut": None, "crop": [],
                        "crop_w": 1.0, "crop_h": 1.0, "frame_map": frame_map})
    return {"output": str(output), "width": EDIT_SIZE[0], "height": EDIT_SIZE[1], "fps_num": FPS.numerator,
            "fps_den": FPS.denominator, "codec": "h264", "bitrate": None, "total_frames": total, "shots": planned}


def motion_xml(shots: list[Any], boxes: dict, total: int) -> bytes:
    """The edit as NLE XML: one clip item per shot on one video track, each with its reframe and
    zoom as the editor's Basic Motion filter."""
    root = etree.Element("xmeml", version="5")
    sequence = etree.SubElement(root, "sequence", id="sequence-1")
    etree.SubElement(sequence, "name").text = "edit"
    etree.SubElement(sequence, "duration").text = str(total)
    rate = etree.SubElement(sequence, "rate")
    etree.SubElement(rate, "timebase").text = str(FPS.numerator)
    etree.SubElement(rate, "ntsc").text = "FALSE"
    video = etree.SubElement(etree.SubElement(sequence, "media"), "video")
    size = etree.SubElement(etree.SubElement(video, "format"), "samplecharacteristics")
    etree.SubElement(size, "width").text = str(EDIT_SIZE[0])
    etree.SubElement(size, "height").text = str(EDIT_SIZE[1])
    track = etree.SubElement(video, "track")
    for n, s in enumerate(shots, 1):
        box = boxes[s.clip_path]
        item = etree.SubElement(track, "clipitem", id=f"clipitem-{n}")
        first = s.source_in_frame
        last = first + s.out_f1 - s.out_f0
        for tag, value in (("name", s.clip_name), ("start", s.out_f0), ("end", s.out_f1), ("in", first), ("out", last)):
            etree.SubElement(item, tag).text = str(value)
        source = etree.SubElement(item, "file", id=f"file-{s.device_id}-{s.clip_name}")
        etree.SubElement(source, "name").text = s.clip_name
        etree.SubElement(source, "pathurl").text = Path(s.clip_path).resolve().as_uri()
        move = cropmove.physical_cropmove(s.reframe or reframe.Ask(), box.raw_size, EDIT_SIZE, intrinsic_cw=0,
                                          delta_cw=0, zoom_start=s.zoom_a, zoom_end=s.zoom_b)
        motion = cropsheet.premiere_motion(move, box, EDIT_SIZE, target="premiere")
        item.append(cropsheet.motion_filter(motion, in_frame=first, out_frame=last))
    return etree.tostring(root, xml_declaration=True, encoding="UTF-8", pretty_print=True)


def add_sound(picture: Path, mix: Path, first: int, count: int, edit: Path) -> None:
    """Writes the edit: the rendered picture, whose stream is copied as it stands, with the mix's
    samples from `first` on, `count` of them, as AAC. Where the mix holds no samples the sound is
    silent. The picture's track keeps its time scale, so its timestamps read as the render wrote
    them."""
    video = next(s for s in _probe(picture)["streams"] if s["codec_type"] == "video")
    graph = [f"atrim=start_sample={max(first, 0)}:end_sample={max(first + count, 0)}", "asetpts=PTS-STARTPTS"]
    if first < 0:
        graph.append(f"adelay=delays={-first}S:all=1")
    graph.append(f"apad=whole_len={count}")
    with userfile.Output(edit) as out:
        _run(shutil.which("ffmpeg"), "-nostdin", "-v", "error", "-y", "-i", _probe_input(picture), "-i", _probe_input(mix),
             "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-video_track_timescale", Fraction(video["time_base"]).denominator,
             "-af", ",".join(graph), "-c:a", "aac", "-f", "mp4", out.child_path, output=edit)


def edit_step(clips: list[PlacedClip], cuts: CutStep, view: Any, frames: tuple[int, int], reframes: dict[str, Any],
              mix: MixStep, folder: Path, quarn_ko: Path) -> EditStep:
    """The shots of the cut plan on the video view's output frames `frames` (first, end), each
    camera in its base framing (`reframes`), rendered to H.264 by the desktop program's render
    mode and given the mix's sound of the span it shows, and their reframes and zooms as the
    editor's motion XML."""
    lane0 = float(view.context.origin_sync)
    seq = CutSequence(cuts=[c.model_copy(update={"t_start_sec": c.t_start_sec - lane0}) for c in cuts.cuts])
    total = frames[1] - frames[0]
    cameras = list(dict.fromkeys(c.device_id for c in clips if c.video))
    found, gaps = shot_planner.shots_for_sequence(seq, {d: view.spans_for(d) for d in cameras}, {}, _frame,
                                                  float(frames[0] / FPS), float(frames[1] / FPS), FPS, reframes,
                                                  editorial_frame_bounds=frames)
    ffprobe = framebox.capture_lease(shutil.which("ffprobe"))
    boxes = {}
    for c in clips:
        if c.video:
            boxes[c.path] = framebox.prove_framebox(c.path, _probe(c.path), expected_lease=framebox.capture_lease(c.path),
                                                    probe_tool=ffprobe)
    # The render writes the picture alone, and never over a file: into a name of the run's own,
    # which the edit with its sound replaces. The edit a run made before stays until then.
    output, picture, plan = folder / "edit.mp4", folder / "edit.picture.mp4", folder / "render-plan.json"
    picture.unlink(missing_ok=True)
    userfile.write(plan, json.dumps(render_plan(found, boxes, total, picture), indent=1).encode())
    try:
        done = _run(quarn_ko, "--quarn-render", plan, timeout=1800, output=picture)
        status = json.loads(done.stdout.decode().strip().splitlines()[-1])
        if status != {"done": True}:
            raise RuntimeError(f"render failed: {status}")
        # The edit's first frame on the sync timeline, on the mix's clock: the engine timeline
        # puts a time t at the sample round(t * RATE) less the mix's origin.
        first = round((view.context.origin_sync + Fraction(frames[0]) / FPS) * RATE) - mix.origin_samples
        count = round(total * RATE / FPS)
        add_sound(picture, mix.mix, first, count, output)
    finally:
        picture.unlink(missing_ok=True)
    xml = folder / "edit.xml"
    userfile.write(xml, motion_xml(found, boxes, total))
    stream = next(s for s in _probe(output)["streams"] if s["codec_type"] == "video")
    return EditStep(plan, output, xml, found, gaps, total, int(stream["nb_frames"]), float(stream["duration"]), first,
                    count)


# --- the whole chain ------------------------------------------------------------------------------

def run_chain(results: Any, paths: dict[str, Path], folder: Path, *, board_id: str, drift_id: str,
              roles: dict[str, str], reframes: dict[str, Reframe], mixrun: Path, quarn_ko: Path) -> Chain:
    """Every step after the synchronisation, on a run's results (`paths`: clip id -> media file),
    with the board feed `board_id` as the reference of the drift and the source of the beat
    grid, the drift of `drift_id` measured and planned, and the project's camera roles and base
    framings. Writes into `folder`."""
    folder.mkdir(parents=True, exist_ok=True)
    timings = {}
    began = time.monotonic()

    def lap(name):
        nonlocal began
        now = time.monotonic()
        timings[name] = now - began
        began = now

    clips = placed_clips(results, paths)
    board = next(c for c in clips if c.device_id == board_id)
    video = [c for c in clips if c.video]
    facts = {(c.device_id, c.clip_name): _video_facts(c) for c in video}
    origin = _exact(min(c.offset_sec for c in video))
    drift = drift_step(clips, board, drift_id, facts, origin)
    # What each camera shows, and so the edit's range, comes from the video view: the drift plans
    # and the neutral placements on the output frame grid.
    view = video_view(clips, facts, drift.plans, origin)
    coverage = {d: [(float(origin + s.out_f0 / FPS), float(origin + s.out_f1 / FPS)) for s in view.spans_for(d)]
                for d in dict.fromkeys(c.device_id for c in video)}
    spans = [s for d in coverage for s in view.spans_for(d)]
    frames = (min(s.out_f0 for s in spans), max(s.out_f1 for s in spans))
    scope = (float(origin + frames[0] / FPS), float(origin + frames[1] / FPS))
    lap("drift")
    beats = beat_step(board, scope)
    lap("beats")
    cuts = cut_step(beats, board, coverage, roles, scope)
    lap("cuts")
    mix = mix_step([c for c in clips if c.audio and c.device_id not in coverage], folder, beats, mixrun)
    lap("mix")
    edit = edit_step(clips, cuts, view, frames, reframes, mix, folder, quarn_ko)
    lap("edit")
    return Chain(folder, clips, drift, beats, cuts, mix, edit, timings)
