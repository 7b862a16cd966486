"""The render mode beside the equivalent ffmpeg command, on the same two cores, in one run.

A 1080p30 H.264 source (testsrc2, 5 s) is rendered to 1080p30 H.264 through a moving crop
(a half-size window: crop 0.6 at zoom 1.2, its centre sliding from x 0.35 to 0.65) and a 33³
LUT, by bench_offline_video (the render engine with the real writer: libx264 at its default
preset and CRF) and by `ffmpeg -vf crop=…(t)…,scale=1920:1080:flags=bilinear,lut3d=…:interp=
trilinear -c:v libx264` with the same encoder settings; then again with a null writer on our
side (frames composed, nothing kept) and `-f null -` on ffmpeg's, which leaves decoding and
composing. Both sides run under `taskset -c 0,1`. The zoom is held constant so that ffmpeg's
crop (whose size is fixed for a run) shows the same window and the PSNR between the two
files means something; a zoom ramp costs the compositor the same per frame.

A second row renders 2 s of 2160p30 to ProRes HQ (prores_ks profile 3, yuv422p10le) the same way.

Each figure is the best of ROUNDS alternating rounds (the machine is shared); the ratio is
ffmpeg's time over ours.

    cmake --build build/release --target bench_offline_video
    .venv/bin/python bench/offline_video/render_side_by_side.py build/release
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/release"
EXE = os.path.join(BUILD, "src", "video", "bench_offline_video")
CORES = ["taskset", "-c", "0,1"]
SECONDS, FPS = 5, 30
ROUNDS = 2


def run(args, timeout=1200):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=timeout)


def cube(path, n=33):
    with open(path, "w") as f:
        f.write(f"LUT_3D_SIZE {n}\n")
        for b in range(n):
            for g in range(n):
                for r in range(n):
                    R, G, B = r / (n - 1), g / (n - 1), b / (n - 1)
                    f.write(f"{0.9 * R + 0.1 * B:.6f} {0.5 * G + 0.5 * G * G:.6f} {0.05 + 0.8 * B + 0.15 * R * G:.6f}\n")


def ours(plan, mode):
    return float(run(CORES + [EXE, plan, mode]).stdout)


# Output codec settings of each row on ffmpeg's side, as the render mode's writer sets them.
ENCODERS = {
    "h264": ["-c:v", "libx264", "-pix_fmt", "yuv420p"],
    "prores422hq": ["-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le"],
}


def peer(src, lut, out, w, h, codec):
    # The window is half the picture; the colour conversions ffmpeg would insert by itself,
    # with BT.709 named (its default is BT.601).
    cw, ch = w // 2, h // 2
    x0, travel, y0 = w // 10, w * 3 // 10, h // 4
    vf = (f"crop={cw}:{ch}:'{x0}+{travel}*t/{SECONDS}':{y0},scale={w}:{h}:flags=bilinear,"
          "scale=in_color_matrix=bt709:in_range=tv:out_range=pc,format=rgb24,"
          f"lut3d=file={lut}:interp=trilinear,scale=out_color_matrix=bt709:out_range=tv")
    sink = ENCODERS[codec] + ["-y", out] if out else ["-f", "null", "-"]
    t0 = time.monotonic()
    run(CORES + ["ffmpeg", "-v", "error", "-nostdin", "-i", src, "-vf", vf] + sink)
    return time.monotonic() - t0


def psnr(a, b):
    err = run(["ffmpeg", "-hide_banner", "-nostdin", "-i", a, "-i", b, "-lavfi", "psnr", "-f", "null", "-"]).stderr
    return float(re.search(r"average:([0-9.]+|inf)", err).group(1))


def row(d, w, h, codec, seconds):
    ext = "mov" if codec == "prores422hq" else "mp4"
    src, lut = os.path.join(d, f"src{w}.mp4"), os.path.join(d, "grade.cube")
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={w}x{h}:rate={FPS}", "-t", str(seconds),
         "-c:v", "libx264", "-crf", "18", "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709",
         "-color_trc", "bt709", src])
    cube(lut)
    mine, theirs = os.path.join(d, f"ours.{ext}"), os.path.join(d, f"ffmpeg.{ext}")
    plan = os.path.join(d, "plan.json")
    frames = seconds * FPS
    with open(plan, "w") as f:
        json.dump({"output": mine, "width": w, "height": h, "fps_num": FPS, "fps_den": 1, "codec": codec,
                   "total_frames": frames,
                   "shots": [{"clip": src, "out_f0": 0, "out_f1": frames, "src_start_s": 0, "rotation": 0,
                              "zoom_a": 1.2, "zoom_b": 1.2, "lut": lut,
                              "crop": [[0, 0.35, 0.5], [SECONDS, 0.65, 0.5]], "crop_w": 0.6, "crop_h": 0.6}]}, f)
    best = {}
    for _ in range(ROUNDS):
        for key, fn in (("ours file", lambda: ours(plan, "file")),
                        ("ffmpeg file", lambda: peer(src, lut, theirs, w, h, codec)),
                        ("ours null", lambda: ours(plan, "null")),
                        ("ffmpeg null", lambda: peer(src, lut, None, w, h, codec))):
            if key == "ours file" and os.path.exists(mine):
                os.unlink(mine)
            best[key] = min(best.get(key, float("inf")), fn())
    print(f"{w}x{h}p{FPS} {codec}, moving crop + 33^3 LUT, {frames} frames, 2 cores (best of {ROUNDS})")
    for kind in ("file", "null"):
        o, p = best[f"ours {kind}"], best[f"ffmpeg {kind}"]
        print(f"  {kind:4}: ours {frames / o:6.1f} fps ({o:.2f} s)  ffmpeg {frames / p:6.1f} fps ({p:.2f} s)"
              f"  ratio ffmpeg/ours {p / o:.2f}")
    print(f"  PSNR ours vs ffmpeg file: {psnr(mine, theirs):.1f} dB")


def main():
    with tempfile.TemporaryDirectory() as d:
        row(d, 1920, 1080, "h264", SECONDS)
        row(d, 3840, 2160, "prores422hq", 2)


if __name__ == "__main__":
    main()
