"""End to end: a clip with a drawn running stopwatch, its frames read by Tesseract through
the service layer's recogniser, and the clip's counter offset fitted from them."""
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from vontra_ko.modules.corvane.stopwatch import ocr, reading

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
OFFSET = 83.45
FPS = 25
EVERY = 7  # every 7th frame: 0.28 s apart, never on a tenth boundary

pytestmark = pytest.mark.skipif(
    shutil.which("tesseract") is None or shutil.which("ffmpeg") is None, reason="needs tesseract and ffmpeg")


@pytest.fixture(autouse=True)
def tools_without_the_sanitizer(monkeypatch):
    """Tesseract and ffmpeg, which the recogniser and the clip run, start without the
    sanitizer runtime the sanitized test interpreter preloads: Tesseract with it hangs at its
    exit after a failed read until the recogniser's time limit."""
    monkeypatch.delenv("LD_PRELOAD", raising=False)


def stopwatch_clip(folder: Path) -> Path:
    clip = folder / "clip.mp4"
    o = OFFSET
    counter = (f"%{{eif\\:trunc((t+{o})/60)\\:d\\:2}}\\:%{{eif\\:mod(trunc(t+{o}),60)\\:d\\:2}}"
               f".%{{eif\\:mod(trunc((t+{o})*10),10)\\:d}}")
    draw = (f"drawtext=fontfile={FONT}:fontsize=72:fontcolor=black:x=60:y=60:text='{counter}',"
            f"drawtext=fontfile={FONT}:fontsize=48:fontcolor=black:x=380:y=250:text='12\\:00'")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi",
                    "-i", f"color=white:s=640x360:r={FPS}:d=12", "-vf", draw,
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", str(clip)], check=True, timeout=120)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(clip),
                    "-vf", f"select='not(mod(n\\,{EVERY}))'", "-vsync", "0", "-frame_pts", "1",
                    str(folder / "f%d.png")], check=True, timeout=120)
    return clip


def test_drawn_stopwatch_gives_the_drawn_offset(tmp_path):
    stopwatch_clip(tmp_path)
    images = sorted(tmp_path.glob("f*.png"), key=lambda p: int(p.stem[1:]))
    with ThreadPoolExecutor(3) as pool:
        words = list(pool.map(ocr.recognise, images))
    frames = [(int(p.stem[1:]) / FPS, w) for p, w in zip(images, words)]

    got = reading.read_frames(frames)
    assert got is not None
    half = got.width_ms / 2000
    assert got.c_sec - half <= OFFSET < got.c_sec + half
    assert got.width_ms <= 40
    assert got.n_keep >= 0.6 * got.n_read
    assert reading.parse_time(got.proof_text) is not None
    assert got.resolution_sec == 0.1

    # The static label forms its own track, which the fit refuses (it never advances).
    label = [(t, [w for w in ws if w[0] == "12:00"]) for t, ws in frames]
    assert sum(len(ws) for _, ws in label) >= 10
    assert reading.read_frames(label) is None


def test_recognise_reports_a_missing_image(tmp_path):
    # Tesseract's own failure, not the time limit.
    with pytest.raises(ocr.RecognitionError, match="^tesseract failed on .*absent.png: .*cannot read input file"):
        ocr.recognise(tmp_path / "absent.png")
