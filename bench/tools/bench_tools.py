"""noisetag and dialscan beside their peers, run by hand:

    python3 bench/tools/bench_tools.py build/release

noisetag: seconds of audio analysed per wall second on a one-hour 48 kHz file (pink noise
with a tone), beside one `sox ... -n stats` pass over the same file (reading and a level
analysis: the floor a whole-file tool pays). dialscan: milliseconds per 640x360 and 1920x1080
timecode frame (the library loaded once for the folder) beside the `tesseract` command run
once per image with the same settings (the library loaded every time)."""

import os
import subprocess
import sys
import tempfile
import time

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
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


def bench_dialscan(build, tmp):
    tool = os.path.join(build, "tools/dialscan/dialscan")
    for w, h, size in ((640, 360, 64), (1920, 1080, 180)):
        d = os.path.join(tmp, f"frames{w}")
        os.mkdir(d)
        draw = (f"drawtext=fontfile={FONT}:timecode='00\\:00\\:00\\:00':rate=25:fontsize={size}:"
                f"fontcolor=black:x={w // 8}:y={h * 2 // 5}")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"color=white:s={w}x{h}:r=25:d=0.8",
                        "-vf", draw, "-q:v", "2", os.path.join(d, "f%03d.jpg")], check=True)
        names = sorted(os.listdir(d))
        ours, peer = [], []
        for _ in range(3):
            ours.append(timed([tool, d]) / len(names))
            t = 0.0
            for n in names:
                t += timed(["tesseract", os.path.join(d, n), "stdout", "-l", "eng", "--oem", "1",
                            "-c", "load_system_dawg=0", "-c", "load_freq_dawg=0", "tsv"])
            peer.append(t / len(names))
        o, p = sorted(ours)[1], sorted(peer)[1]
        print(f"dialscan {w}x{h:<5}     {o * 1e3:8.1f} ms per image   tesseract {p * 1e3:8.1f} ms   "
              f"peer/ours {p / o:.2f}")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    with tempfile.TemporaryDirectory() as tmp:
        bench_dialscan(build, tmp)
        bench_noisetag(build, tmp)


if __name__ == "__main__":
    main()
