"""The CPU compositor beside ffmpeg's swscale + lut3d graph, with the same threads, in one run.

Ours: a 3x3 grid of 1920x1080 (or 960x540) NV12 pictures into 2880x1800 BGRA, with and
without a 33³ LUT (bench_compositor), drawn in 1 and in 4 row bands. The peer: ffmpeg scaling
one picture of the same size to one cell (960x600) with the same colour conversion and LUT,
nine times per wall frame, from pre-made raw input, with -filter_threads 1 and 4.

Each figure is the best of three alternating rounds. One thread: CPU time per wall frame on both sides (ffmpeg's -benchmark utime). Four threads:
wall time per frame (ours: the median pass; ffmpeg: its -benchmark rtime, which also holds its
start-up, so the ratio leans towards ffmpeg). Our own variants (P210, a cell turned by 5
degrees) are printed without a peer.

    cmake --build build/release --target bench_compositor
    .venv/bin/python bench/video_wall/compositor_side_by_side.py build/release
"""
import os
import random
import re
import subprocess
import sys
import tempfile

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/release"
EXE = os.path.join(BUILD, "src", "platform", "bench_compositor")
FRAMES = 30
ROUNDS = 3  # alternating rounds; the best of each side is kept (the machine is shared)


def ours(w, h, lut, threads, variant="nv12"):
    out = subprocess.run([EXE, str(w), str(h), "1" if lut else "0", str(FRAMES), str(threads), variant], check=True,
                         capture_output=True, text=True, timeout=600).stdout
    wall, cpu = (float(v) for v in out.split())
    return wall, cpu


def peer(w, h, lut, cube, raw, threads):
    vf = "scale=960:600:flags=bilinear:in_color_matrix=bt709:in_range=tv:out_range=pc"
    vf += f",format=gbrpf32le,lut3d=file={cube}:interp=trilinear,format=bgra" if lut else ",format=bgra"
    args = ["ffmpeg", "-hide_banner", "-nostdin", "-threads", "1", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", f"{w}x{h}",
            "-i", raw, "-vf", vf, "-filter_threads", str(threads), "-benchmark", "-f", "null", "-"]
    err = subprocess.run(args, check=True, capture_output=True, text=True, timeout=600).stderr
    utime = float(re.search(r"utime=([0-9.]+)s", err).group(1))
    rtime = float(re.search(r"rtime=([0-9.]+)s", err).group(1))
    per_frame = 9 * 1e3 / FRAMES  # nine cells per wall frame, in ms
    return rtime * per_frame, utime * per_frame


def main():
    with tempfile.TemporaryDirectory() as d:
        cube = os.path.join(d, "x.cube")
        with open(cube, "w") as f:
            f.write("LUT_3D_SIZE 33\n")
            for b in range(33):
                for g in range(33):
                    for r in range(33):
                        f.write(f"{r / 32 * 0.9 + 0.05} {g / 32 * 0.9 + 0.05} {b / 32 * 0.9 + 0.05}\n")
        for w, h in ((1920, 1080), (960, 540)):
            raw = os.path.join(d, f"in_{w}.nv12")
            with open(raw, "wb") as f:
                f.write(random.Random(w).randbytes(w * h * 3 // 2 * FRAMES))  # the same frames in every run
            for lut in (False, True):
                name = f"3x3 wall from {w}x{h} NV12{' + 33^3 LUT' if lut else ''}"
                runs = [(ours(w, h, lut, 1), peer(w, h, lut, cube, raw, 1), ours(w, h, lut, 4), peer(w, h, lut, cube, raw, 4))
                        for _ in range(ROUNDS)]
                cpu1 = min(r[0][1] for r in runs)
                peer_cpu1 = min(r[1][1] for r in runs)
                wall4 = min(r[2][0] for r in runs)
                peer_wall4 = min(r[3][0] for r in runs)
                print(f"{name:<36} 1 thread: ours {cpu1:7.1f} ms cpu  ffmpeg {peer_cpu1:7.1f} ms cpu  ffmpeg/ours {peer_cpu1 / cpu1:5.2f}"
                      f"  | 4 threads: ours {wall4:7.1f} ms  ffmpeg {peer_wall4:7.1f} ms  ffmpeg/ours {peer_wall4 / wall4:5.2f}")
        for variant in ("p210", "turned"):
            cpu1 = min(ours(1920, 1080, False, 1, variant)[1] for _ in range(ROUNDS))
            wall4 = min(ours(1920, 1080, False, 4, variant)[0] for _ in range(ROUNDS))
            print(f"3x3 wall from 1920x1080 {variant:<12} 1 thread: ours {cpu1:7.1f} ms cpu  | 4 threads: ours {wall4:7.1f} ms")


if __name__ == "__main__":
    main()
