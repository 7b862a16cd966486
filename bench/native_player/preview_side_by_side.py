"""Clip preview: time from play to first frame, ours beside gst-launch-1.0 playbin, in one run.

Both sides are a fresh process per play, timed from the spawn to the line that says the first
picture is up: ours prints "first-frame" (bench_preview: a GTK window, the preview player
playing the address through its play command, as the desktop program does); the peer is
`gst-launch-1.0 -m playbin uri=… video-sink=gtksink`, whose "async-done" message from the
playbin marks its preroll. Files: 1080p30 H.264 and HEVC, a 1080p HLS stream from Python's
http.server on 127.0.0.1; turned files add the time to the composed item's first picture.
Median of the runs per row; goal: ours / peer <= 1.2. The last column is ours from the play
command alone (the program's window and GStreamer already up), for reference.

    cmake --build build/release --target bench_preview
    xvfb-run -a -s "-screen 0 1920x1200x24" .venv/bin/python bench/native_player/preview_side_by_side.py build/release
"""
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/release"
EXE = os.path.join(BUILD, "src", "platform", "bench_preview")
RUNS = 7


def until_line(args, marker, limit=30.0):
    """Seconds from spawn to the first stdout line holding `marker`; the process is then ended."""
    t0 = time.monotonic()
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        for line in p.stdout:
            if marker in line:
                return (time.monotonic() - t0) * 1e3, line.split()[1:]
            if time.monotonic() - t0 > limit:
                break
        raise RuntimeError(f"{args[0]}: no {marker!r}")
    finally:
        p.kill()
        p.wait(timeout=10)


def ours(address, rotation=0, marker="first-frame"):
    """Spawn to first picture, and play command to first picture (ms)."""
    ms, fields = until_line([EXE, address, str(rotation)], marker)
    return ms, float(fields[1])


def peer(uri):
    return until_line(["gst-launch-1.0", "-m", "playbin", f"uri={uri}", "video-sink=gtksink", "audio-sink=fakesink"],
                      '"playbin0" (async-done)')[0]


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True, timeout=300)


def main():
    with tempfile.TemporaryDirectory() as d:
        d = pathlib.Path(d)
        src = ["-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=4"]
        ffmpeg(*src, "-c:v", "libx264", "-pix_fmt", "yuv420p", str(d / "h264.mp4"))
        ffmpeg(*src, "-c:v", "libx265", "-tag:v", "hvc1", "-pix_fmt", "yuv420p", "-x265-params", "log-level=error",
               str(d / "hevc.mp4"))
        (d / "hls").mkdir()
        ffmpeg(*src, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
               str(d / "hls" / "index.m3u8"))
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        server = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1", "--directory",
                                   str(d)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                    break
                except OSError:
                    time.sleep(0.02)
            hls = f"http://127.0.0.1:{port}/hls/index.m3u8"
            rows = [
                ("1080p H.264 file", str(d / "h264.mp4"), (d / "h264.mp4").as_uri()),
                ("1080p HEVC file", str(d / "hevc.mp4"), (d / "hevc.mp4").as_uri()),
                ("1080p H.264 HLS", hls, hls),
            ]
            # One untimed round first: the plugin registry and the disk cache are warm for both.
            ours(rows[0][1])
            peer(rows[0][2])
            print(f"{'row':<22} {'ours ms':>9} {'peer ms':>9} {'peer/ours':>10} {'ours/peer':>10} {'ours play->frame':>17}")
            for name, address, uri in rows:
                a, c, b = [], [], []
                for _ in range(RUNS):
                    whole, from_play = ours(address)
                    a.append(whole)
                    c.append(from_play)
                    b.append(peer(uri))
                ma, mb, mc = statistics.median(a), statistics.median(b), statistics.median(c)
                print(f"{name:<22} {ma:9.1f} {mb:9.1f} {mb / ma:10.2f} {ma / mb:10.2f} {mc:17.1f}")
            turned = [ours(str(d / "h264.mp4"), 90, "composed") for _ in range(RUNS)]
            print(f"{'H.264 turned 90, composed picture':<22} {statistics.median(t[0] for t in turned):9.1f} "
                  f"{'-':>9} {'-':>10} {'-':>10} {statistics.median(t[1] for t in turned):17.1f}")
        finally:
            server.terminate()
            server.wait(timeout=10)


if __name__ == "__main__":
    main()
