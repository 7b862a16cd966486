"""dialscan end to end: ffmpeg-drawn timecode frames, read beside the tesseract command, and
a filmed stopwatch counter in both polarities."""
import json
import os
import re
import shutil
import struct
import subprocess

import pytest

import filmed_counter

DIALSCAN = os.environ.get("DIALSCAN", "")
FONT = filmed_counter.FONT
ENV = dict(os.environ, OMP_THREAD_LIMIT="1")

pytestmark = pytest.mark.skipif(not os.path.exists(DIALSCAN), reason="dialscan not built")


def run(*args):
    return subprocess.run([DIALSCAN, *args], capture_output=True, timeout=120, env=ENV)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True, timeout=60)


@pytest.fixture(scope="module")
def frames(tmp_path_factory):
    d = tmp_path_factory.mktemp("frames")
    draw = (f"drawtext=fontfile={FONT}:timecode='00\\:00\\:00\\:00':rate=25:fontsize=64:fontcolor=black:"
            "x=80:y=140")
    ffmpeg("-f", "lavfi", "-i", "color=white:s=640x360:r=25:d=0.12", "-vf", draw, "-q:v", "2", str(d / "f%03d.jpg"))
    return d


def tesseract_rows(path):
    r = subprocess.run(["tesseract", str(path), "stdout", "-l", "eng", "--oem", "1", "-c", "load_system_dawg=0",
                        "-c", "load_freq_dawg=0", "tsv"], capture_output=True, check=True, timeout=60, env=ENV)
    rows = [line.split("\t") for line in r.stdout.decode().splitlines()[1:]]
    lines = {}
    for row in rows:
        key = tuple(row[1:5])
        if row[0] == "4":
            lines[key] = {"box": [int(v) for v in row[6:10]], "words": []}
        elif row[0] == "5" and row[11].strip():
            lines[key]["words"].append(row[11])
    return [v for v in lines.values() if v["words"]]


def test_timecode_frames_match_the_tesseract_command(frames):
    r = run(str(frames))
    assert (r.returncode, r.stderr) == (0, b"")
    out = [json.loads(line) for line in r.stdout.decode().splitlines()]
    assert [o["file"] for o in out] == ["f001.jpg", "f002.jpg", "f003.jpg"]
    for n, o in enumerate(out):
        assert [t["s"] for t in o["texts"]] == [f"00:00:00:{n:02d}"]
        rows = tesseract_rows(frames / o["file"])
        assert len(rows) == len(o["texts"])
        for text, row in zip(o["texts"], rows):
            left, top, width, height = row["box"]
            assert text["box"] == [left / 640, top / 360, width / 640, height / 360]
            assert text["s"] == " ".join(row["words"])
            conf = text["conf"]
            assert 0 < conf <= 1 and struct.unpack("f", struct.pack("f", conf))[0] == conf
    raw = r.stdout.decode().splitlines()[0]
    assert raw.startswith('{"file":"f001.jpg","texts":[{"box":[') and '],"conf":' in raw and ',"s":"' in raw


def test_tesseract_runs_on_one_openmp_thread_whatever_the_environment(tmp_path):
    """On a busy machine Tesseract's OpenMP threads spin against each other (minutes for one
    picture): dialscan runs it on one, also where the caller's environment allows more. The
    OpenMP runtime shows the limit it took each time it was loaded; the last one reads."""
    for given in (None, "8"):
        env = {k: v for k, v in os.environ.items() if not k.startswith("OMP_")} | {"OMP_DISPLAY_ENV": "true"}
        if given:
            env["OMP_THREAD_LIMIT"] = given
        r = subprocess.run([DIALSCAN, str(tmp_path)], capture_output=True, timeout=120, env=env)
        assert r.returncode == 0, r.stderr
        limits = re.findall(rb"OMP_THREAD_LIMIT = '(\d+)'", r.stderr)
        assert limits[-1:] == [b"1"], r.stderr


def test_names_order_and_bad_images(frames, tmp_path):
    src = frames / "f001.jpg"
    for name in ("b.JPG", "A.jpeg", "a.jpg", "c.png", "d"):
        shutil.copy(src, tmp_path / name)
    (tmp_path / "x.jpg").write_text("not an image\n")
    ffmpeg("-f", "lavfi", "-i", "color=white:s=320x180", "-frames:v", "1", str(tmp_path / "blank.jpg"))
    ffmpeg("-f", "lavfi", "-i", "color=gray:s=8x8", "-frames:v", "1", str(tmp_path / "tiny.jpg"))
    r = run(str(tmp_path))
    assert r.returncode == 0
    assert r.stderr == b"dialscan: could not open x.jpg\n"
    out = [json.loads(line) for line in r.stdout.decode().splitlines()]
    assert [o["file"] for o in out] == ["A.jpeg", "a.jpg", "b.JPG", "blank.jpg", "tiny.jpg"]
    assert out[3]["texts"] == out[4]["texts"] == []


def test_entries_that_are_no_files_are_not_opened(frames, tmp_path):
    """A FIFO and a folder named like frames: "could not open" for each, and the frame after them
    is read. Should dialscan open the FIFO, its open waits for a writer: seen in the process's
    wait channel, the run is ended there and the test fails rather than waiting for ever."""
    os.mkfifo(tmp_path / "a.jpg")
    (tmp_path / "b.jpg").mkdir()
    shutil.copy(frames / "f001.jpg", tmp_path / "c.jpg")
    with subprocess.Popen([DIALSCAN, str(tmp_path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=ENV) as p:
        while p.poll() is None:
            try:
                with open(f"/proc/{p.pid}/wchan") as w:
                    waiting = w.read() == "wait_for_partner"
            except OSError:
                waiting = False
            if waiting:
                p.kill()
                pytest.fail("dialscan waits in the open of the FIFO")
            try:
                p.wait(timeout=0.001)
            except subprocess.TimeoutExpired:
                pass
        out, err = p.communicate()
    assert (p.returncode, err) == (0, b"dialscan: could not open a.jpg\ndialscan: could not open b.jpg\n")
    assert [json.loads(line)["file"] for line in out.decode().splitlines()] == ["c.jpg"]


COUNTER_START = 83.005  # "00:01:23.00"; half a hundredth off the display steps
EVERY = 8  # frames apart at 25 fps: 0.32 s


# A heavier grain (a darker room, a cheaper camera) as well: read as it came, without the
# median and the threshold, its dark digits on light were read in none of the eight frames.
@pytest.mark.parametrize("style, grain", [(filmed_counter.LIGHT_ON_DARK, 14), (filmed_counter.DARK_ON_LIGHT, 14),
                                          (filmed_counter.LIGHT_ON_DARK, 30), (filmed_counter.DARK_ON_LIGHT, 30)],
                         ids=["light-on-dark", "dark-on-light", "light-on-dark-heavy-grain",
                              "dark-on-light-heavy-grain"])
def test_filmed_counter_reads_in_both_polarities(tmp_path, style, grain):
    chain = f"{filmed_counter.filters(COUNTER_START, style, grain=grain)},select='not(mod(n\\,{EVERY}))'"
    ffmpeg("-f", "lavfi", "-i", filmed_counter.source(style, 25, 3), "-vf", chain, "-vsync", "0",
           "-frames:v", "8", "-q:v", "3", str(tmp_path / "f%d.jpg"))
    shown = [filmed_counter.text(COUNTER_START + k * EVERY / 25) for k in range(8)]
    r = run(str(tmp_path))
    assert (r.returncode, r.stderr) == (0, b"")
    out = {o["file"]: o["texts"] for o in map(json.loads, r.stdout.decode().splitlines())}
    assert sorted(out) == sorted(f"f{k}.jpg" for k in range(1, 9))
    read = [shown[k] in [t["s"] for t in out[f"f{k + 1}.jpg"]] for k in range(8)]
    assert sum(read) >= 7, (shown, out)
    for texts in out.values():
        for t in texts:
            assert t["s"].strip() and 0 < t["conf"] <= 1
            x, y, w, h = t["box"]
            assert 0 <= x and 0 <= y and 0 < w and 0 < h and x + w <= 1 and y + h <= 1


@pytest.mark.parametrize("args,status,out,err", [
    (["--version"], 0, b"dialscan 1\n", b""),
    ([], 2, b"", b"dialscan: usage: dialscan <JPEG-folder>\n"),
    (["--help"], 0, b"usage: dialscan <JPEG-folder>\n", b""),
    (["--version", "."], 2, b"", b"dialscan: usage: dialscan <JPEG-folder>\n"),
    (["no/such/folder"], 2, b"", b"dialscan: folder not found: no/such/folder\n"),
])
def test_command_line(args, status, out, err):
    r = run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (status, out, err)
