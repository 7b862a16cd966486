"""The CPU compositor beside ffmpeg's swscale + lut3d graph, one thread each, in one run.

Ours: a 3x3 grid of 1920x1080 (or 960x540) NV12 pictures into 2880x1800 BGRA, with and
without a 33³ LUT (bench_compositor). The peer: ffmpeg scaling one picture of the same size to
one cell (960x600) with the same colour conversion and LUT, nine times per wall frame, from
pre-made raw input; its -benchmark user time per frame.

    cmake --build build/release --target bench_compositor
    .venv/bin/python bench/video_wall/compositor_side_by_side.py build/release
"""
import os
import re
import subprocess
import sys
import tempfile

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/release"
EXE = os.path.join(BUILD, "src", "platform", "bench_compositor")
FRAMES = 10


def ours(w, h, lut):
    out = subprocess.run([EXE, str(w), str(h), "1" if lut else "0", str(FRAMES)], check=True, capture_output=True,
                         text=True, timeout=600).stdout
    return float(out)


def peer(w, h, lut, cube, raw):
    vf = "scale=960:600:flags=bilinear:in_color_matrix=bt709:in_range=tv:out_range=pc"
    vf += f",format=gbrpf32le,lut3d=file={cube}:interp=trilinear,format=bgra" if lut else ",format=bgra"
    args = ["ffmpeg", "-hide_banner", "-nostdin", "-threads", "1", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", f"{w}x{h}",
            "-i", raw, "-vf", vf, "-filter_threads", "1", "-benchmark", "-f", "null", "-"]
    err = subprocess.run(args, check=True, capture_output=True, text=True, timeout=600).stderr
    utime = float(re.search(r"utime=([0-9.]+)s", err).group(1))
    return utime / FRAMES * 9 * 1e3  # nine cells per wall frame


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
                f.write(os.urandom(w * h * 3 // 2 * FRAMES))
            for lut in (False, True):
                a = ours(w, h, lut)
                b = peer(w, h, lut, cube, raw)
                name = f"3x3 wall from {w}x{h} NV12{' + 33^3 LUT' if lut else ''}"
                print(f"{name:<40} ours {a:9.1f} ms/frame   ffmpeg {b:9.1f} ms/frame   ffmpeg/ours {b / a:6.2f}")


if __name__ == "__main__":
    main()
