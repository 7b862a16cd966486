"""Speed of the clip timing observation beside ffprobe, sha256sum and the plain-Python
statements of the tests, on clips made with ffmpeg.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/clipclock/bench_clipclock.py [--quick]

Each row gives the fastest of repeated runs on the same file (every run of parse_container
into a fresh samples.sqlite on disk, opened with synchronous=OFF so that the one commit's
fsync, which depends on the disk and not on the parser, stays out of the figures),
measured side by side in one run:
  - parse_container (the module),
  - the plain-Python statement of the tests (reference.parse_container),
  - `ffprobe -count_frames` (counts every frame of the video stream by decoding it),
  - `ffprobe -show_packets` of the video stream (reads the packets, decodes nothing),
and the ratios peer / module. Then, on the same clips:
  - observe_clip beside the bare probe command (its 25 arguments, output thrown away): the
    overhead per record and the observation time per hour of video,
  - validate_records on the captured probe lines of the largest clip beside the statement,
  - digest_stream beside sha256sum on one large file.
"""

import io
import os
import random
import shutil
import subprocess
import sys
import sqlite3
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "backend" / "tests" / "ingest" / "clipclock"))

# The observation runs the shipped ffprobe copy, as the run command does.
os.environ.setdefault("QUARN_BIN_DIR", str(ROOT / "build" / "release" / "bin"))
import records_reference as rref
import reference as ref
from vontra_ko.modules.ingest import clipclock as cc

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 5

TINY_SECONDS = 20 if QUICK else 200
TALK_FRAMES = 900 if QUICK else 3600
CLIPS = [
    ("32x32 H.264 @1000 fps, %d s" % TINY_SECONDS, "tiny.mov",
     ["-f", "lavfi", "-i", f"testsrc2=size=32x32:rate=1000:duration={20 if QUICK else 200}",
      "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"]),
    ("1080p30 H.264, 300 frames", "hd.mov",
     ["-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=10",
      "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"]),
    ("720p 30000/1001 H.264 + AAC, %d frames" % (900 if QUICK else 3600), "talk.mp4",
     ["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30000/1001", "-f", "lavfi", "-i", "sine",
      "-frames:v", str(900 if QUICK else 3600), "-t", str(30.03 if QUICK else 120.12),
      "-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-pix_fmt", "yuv420p", "-c:a", "aac"]),
]


def fastest(fn, repeat=REPEAT):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def parse_with(parse, path, folder):
    def run():
        db_path = folder / "samples.sqlite"
        db_path.unlink(missing_ok=True)
        db = sqlite3.connect(db_path)
        db.execute("PRAGMA synchronous=OFF")
        with open(path, "rb") as f:
            parse(f, db)
        db.close()
    return run


def tool(*args):
    return lambda: subprocess.run(["ffprobe", "-v", "error", *args], stdout=subprocess.DEVNULL, check=True)


def observation_rows(folder, clips):
    """observe_clip beside the bare probe command (its 25 arguments, output thrown away)."""
    print()
    print(f"{'clip':40} {'seconds':>8} {'observe':>9} {'bare probe':>11} {'overhead/record':>16} "
          f"{'per hour of video':>18}")
    for label, name, seconds in clips:
        path = folder / name
        tool = cc.tool_profile()["path"]
        bare = fastest(lambda: subprocess.run(cc.probe_argv(tool, path), stdout=subprocess.DEVNULL, check=True),
                       repeat=2)

        def observe():
            work = folder / "work"
            shutil.rmtree(work, ignore_errors=True)
            work.mkdir()
            return cc.observe_clip(path, work)
        entry = observe()
        records = 2 * int(entry["container"]["sample_count"])
        observed = fastest(observe, repeat=2)
        print(f"{label:40} {seconds:>8.1f} {observed:>8.2f}s {bare:>10.2f}s "
              f"{(observed - bare) / records * 1e6:>13.2f} us {observed / seconds * 3600 / 60:>14.1f} min")


def validation_rows(folder, name):
    """validate_records on the captured probe lines of one clip, beside the statement."""
    path = folder / name
    tool = cc.tool_profile()["path"]
    lines = subprocess.run(cc.probe_argv(tool, path), capture_output=True, check=True).stdout.splitlines(True)

    def validate(fn):
        def run():
            db = sqlite3.connect(":memory:")
            with open(path, "rb") as f:
                info = cc.parse_container(f, db)
            start = time.perf_counter()
            fn(lines, db, info, io.BytesIO())
            return time.perf_counter() - start
        return run
    module = min(validate(cc.validate_records)() for _ in range(REPEAT))
    python = min(validate(rref.validate_records)() for _ in range(2))
    print()
    print(f"validate_records on {len(lines)} lines of {name}: module {module:.2f}s "
          f"({len(lines) / module / 1e3:.0f}k records/s), statement {python:.2f}s, ratio {python / module:.1f}x")


def digest_rows(folder):
    """digest_stream beside sha256sum on one file."""
    size = (128 if QUICK else 512) << 20
    path = folder / "blob.bin"
    draw = random.Random(20261218)  # the same bytes in every run
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(draw.randbytes(1 << 20))

    def module():
        with open(path, "rb") as f:
            cc.digest_stream(f)
    mine = fastest(module)
    theirs = fastest(lambda: subprocess.run(["sha256sum", str(path)], stdout=subprocess.DEVNULL, check=True))
    print()
    print(f"digest_stream of {size >> 20} MiB: module {mine:.3f}s ({size / mine / 1e9:.2f} GB/s), "
          f"sha256sum {theirs:.3f}s, ratio {theirs / mine:.2f}x")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        print(f"{'clip':40} {'samples':>8} {'module':>9} {'python':>9} {'count_frames':>13} "
              f"{'show_packets':>13}   python/m  count/m  packets/m")
        for label, name, args in CLIPS:
            path = folder / name
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args, str(path)], check=True)
            with open(path, "rb") as f:
                n = int(cc.parse_container(f, sqlite3.connect(":memory:"))["sample_count"])
            module = fastest(parse_with(cc.parse_container, path, folder))
            python = fastest(parse_with(ref.parse_container, path, folder))
            count = fastest(tool("-count_frames", "-select_streams", "v:0", "-show_entries",
                                 "stream=nb_read_frames", str(path)))
            packets = fastest(tool("-select_streams", "v:0", "-show_packets", str(path)))
            print(f"{label:40} {n:>8} {module:>8.3f}s {python:>8.3f}s {count:>12.3f}s {packets:>12.3f}s"
                  f"   {python / module:>7.1f}x {count / module:>7.1f}x {packets / module:>8.1f}x")
        observation_rows(folder, [(label, name, seconds) for (label, name, _), seconds in
                                  zip(CLIPS, (TINY_SECONDS, 10.0, TALK_FRAMES * 1001 / 30000))])
        validation_rows(folder, "tiny.mov")
        digest_rows(folder)


if __name__ == "__main__":
    main()
