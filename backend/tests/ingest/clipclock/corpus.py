"""Clips made with ffmpeg, one per container feature that the timing proof meets in the
field, each with what parsing its container gives: the record's telling fields, or the
reason of the refusal."""

from __future__ import annotations

import subprocess
from dataclasses import dataclass, field
from pathlib import Path

from kept import files

X264 = ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "veryfast"]


def testsrc(rate: str = "30000/1001", seconds: float = 2, size: str = "320x240", source: str = "testsrc2"):
    return ["-f", "lavfi", "-i", f"{source}=size={size}:rate={rate}:duration={seconds}"]


@dataclass
class Clip:
    name: str
    args: list[str]
    parse: dict[str, object] | str  # record fields, or the refusal's reason
    selector: dict | None = None
    extra_selectors: list[tuple[dict, object]] = field(default_factory=list)


SHIFT_2002 = {"step": "1001", "edit_shift": "2002"}

CLIPS = [
    Clip("ntsc_aac.mov", testsrc() + ["-f", "lavfi", "-i", "sine=duration=2"] + X264 + ["-c:a", "aac"],
         {"sample_count": "60", "time_base": {"numerator": "1", "denominator": "30000"}, "step": "1001",
          "edit_shift": "2002", "frame_rate": {"numerator": "30000", "denominator": "1001"},
          "tables": ["stsd", "stts", "stsz", "stsc", "ctts", "stss", "stco"]}),
    Clip("pal.mp4", testsrc("25") + X264,
         {"sample_count": "50", "time_base": {"numerator": "1", "denominator": "12800"}, "step": "512",
          "edit_shift": "1024"}),
    Clip("film_faststart.mp4", testsrc("24000/1001") + X264 + ["-movflags", "+faststart"], SHIFT_2002),
    Clip("ntsc60.mov", testsrc("60000/1001") + X264, SHIFT_2002),
    Clip("no_bframes.mov", testsrc() + X264 + ["-bf", "0"], {"edit_shift": "0"}),
    Clip("timescale600.mov", testsrc("25") + X264 + ["-video_track_timescale", "600"],
         {"time_base": {"numerator": "1", "denominator": "600"}, "step": "24", "edit_shift": "48"}),
    Clip("one_frame.mov", testsrc("25") + X264 + ["-frames:v", "1"], {"sample_count": "1"}),
    Clip("rgb24.mov", testsrc(size="64x48") + ["-c:v", "rawvideo", "-pix_fmt", "rgb24"],
         {"codec": "rawvideo", "edit_shift": "0"}),
    Clip("uyvy.mov", testsrc(size="64x48") + ["-c:v", "rawvideo", "-pix_fmt", "uyvy422"],
         {"codec": "rawvideo", "edit_shift": "0"}),
    Clip("frame_packing.mov", testsrc() + X264 + ["-x264-params", "frame-packing=3"], {"codec": "h264"}),
    Clip("two_videos.mov", testsrc() + testsrc(source="testsrc") + ["-map", "0", "-map", "1"] + X264,
         "ambiguous-video-stream",
         extra_selectors=[({"container_track_id": 2}, {"video_ordinal": "1", "track_id": "2"}),
                          ({"container_track_id": 7}, "unknown-video-track")]),
    Clip("timecode.mov", testsrc() + X264 + ["-timecode", "01:00:00:00"], "referenced-track"),
    Clip("fragmented.mp4", testsrc() + X264 + ["-movflags", "frag_keyframe+empty_moov"], "fragmented-container"),
    Clip("dropped_frame.mov", testsrc() + ["-vf", r"select=not(eq(n\,10))", "-fps_mode", "passthrough"] + X264,
         "non-cfr-or-unmapped-origin"),
    Clip("no_editlist.mp4", testsrc() + X264 + ["-use_editlist", "0"], "non-cfr-or-unmapped-origin"),
    Clip("negative_cts.mp4", testsrc() + X264 + ["-movflags", "negative_cts_offsets"], {"codec": "h264"}),
    Clip("fields.mov", testsrc(size="64x48") + ["-vf", "setfield=tff", "-c:v", "rawvideo", "-pix_fmt", "uyvy422",
                                                "-field_order", "tt"], "interlaced-sample"),
    Clip("interlaced_h264.mov", testsrc() + X264 + ["-flags", "+ildct+ilme", "-field_order", "tt"],
         {"codec": "h264"}),
    Clip("hevc.mov", testsrc(seconds=0.5) + ["-c:v", "libx265", "-tag:v", "hvc1", "-x265-params", "log-level=none"],
         "unsupported-codec-or-description"),
    Clip("prores.mov", testsrc(seconds=0.5) + ["-c:v", "prores_ks"], "unsupported-codec-or-description"),
    Clip("mjpeg.mov", testsrc(seconds=0.5) + ["-c:v", "mjpeg"], "unsupported-codec-or-description"),
]


@files(tools=("ffmpeg",))
def make(folder: Path) -> dict[str, Path]:
    """Makes every clip of the corpus in `folder`."""
    paths = {}
    for clip in CLIPS:
        path = folder / clip.name
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *clip.args, "-threads", "1", str(path)],
                       check=True, timeout=120)
        paths[clip.name] = path
    return paths
