"""noisetag and dialscan beside their peers, run by hand:

    python3 bench/tools/bench_tools.py build/release

noisetag: seconds of audio analysed per wall second on a one-hour 48 kHz file (pink noise
with a tone), beside one `sox ... -n stats` pass over the same file (reading and a level
analysis: the floor a whole-file tool pays). dialscan: milliseconds per 640x360 and 1920x1080
timecode frame (the library loaded once for the folder) beside the `tesseract` command run
once per image with the same settings (the library loaded every time); and frames per second
on sixteen 1280x720 frames of a filmed stopwatch (eight light on dark, eight dark on light,
grain and blur), which dialscan reads in both polarities and the command once."""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "dialscan", "tests"))
import filmed_counter

FONT = filmed_counter.FONT
ENV = dict(os.environ, OMP_THREAD_LIMIT="1")


def timed(argv, **kw):
    t0 = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV, **kw)
    return time.perf_counter() - t0


def bench_noisetag(build, tmp):
    path = os.path.join(tmp, "hour.wav")
    subprocess.run(["sox", "-n", "-r", "48000", "-b", "16", path, "synth", "3600", "pinknoise", "vol", "0.3",
                    "synth", "3600", "sine", "mix", "440"], check=True)
    seconds = 3600.0
    tool = os.path.join(build, "tools/noisetag/noisetag")
    rows = []
    for _ in range(3):
        rows.append((timed([tool, path]), timed(["sox", path, "-n", "stats"])))
    ours = sorted(r[0] for r in rows)[1]
    peer = sorted(r[1] for r in rows)[1]
    print(f"noisetag 1 h file      {seconds / ours:8.0f} s analysed per wall second ({ours:.2f} s)"
          f"   sox stats {peer:.2f} s   peer/ours {peer / ours:.2f}")


TESSERACT = ["tesseract", "-l", "eng", "--oem", "1", "-c", "load_system_dawg=0", "-c", "load_freq_dawg=0"]


def dialscan_rounds(tool, d):
    """Median seconds per image of dialscan on the folder and of the tesseract command on each
    of its images, over three alternating rounds."""
    names = sorted(os.listdir(d))
    ours, peer = [], []
    for _ in range(3):
        ours.append(timed([tool, d]) / len(names))
        t = 0.0
        for n in names:
            t += timed([TESSERACT[0], os.path.join(d, n), "stdout", *TESSERACT[1:], "tsv"])
        peer.append(t / len(names))
    return sorted(ours)[1], sorted(peer)[1]


def bench_dialscan_counter(build, tmp):
    tool = os.path.join(build, "tools/dialscan/dialscan")
    d = os.path.join(tmp, "counter")
    os.mkdir(d)
    for name, style in (("lod", filmed_counter.LIGHT_ON_DARK), ("dol", filmed_counter.DARK_ON_LIGHT)):
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", filmed_counter.source(style, 25, 3),
                        "-vf", f"{filmed_counter.filters(83.005, style)},select='not(mod(n\\,8))'", "-vsync", "0",
                        "-frames:v", "8", "-q:v", "3", os.path.join(d, f"{name}%d.jpg")], check=True)
    o, p = dialscan_rounds(tool, d)
    print(f"dialscan filmed counter  {1 / o:8.2f} frames/s   tesseract {1 / p:8.2f} frames/s   "
          f"frames/s ours/peer {p / o:.2f}")


def bench_dialscan(build, tmp):
    tool = os.path.join(build, "tools/dialscan/dialscan")
    for w, h, size in ((640, 360, 64), (1920, 1080, 180)):
        d = os.path.join(tmp, f"frames{w}")
        os.mkdir(d)
        draw = (f"drawtext=fontfile={FONT}:timecode='00\\:00\\:00\\:00':rate=25:fontsize={size}:"
                f"fontcolor=black:x={w // 8}:y={h * 2 // 5}")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"color=white:s={w}x{h}:r=25:d=0.8",
                        "-vf", draw, "-q:v", "2", os.path.join(d, "f%03d.jpg")], check=True)
        o, p = dialscan_rounds(tool, d)
        print(f"dialscan {w}x{h:<5}     {o * 1e3:8.1f} ms per image   tesseract {p * 1e3:8.1f} ms   "
              f"peer/ours {p / o:.2f}")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    with tempfile.TemporaryDirectory() as tmp:
        bench_dialscan_counter(build, tmp)
        bench_dialscan(build, tmp)
        bench_noisetag(build, tmp)


if __name__ == "__main__":
    main()
