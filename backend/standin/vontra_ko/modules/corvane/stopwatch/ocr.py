"""Stands in for the service layer's stopwatch module `vontra_ko.modules.corvane.stopwatch.ocr`.

What the analysis modules rely on:
- `cache_folder(project_path)`: the project's stopwatch cache folder,
  `<project_path>/.cache/stopwatch`, created when missing;
- `_atomic_write(path, data)`: replaces the file at `path` with `data` as a whole
  (`vontra_ko.userfile.write`), so a reader sees the former file or the complete new one;
  nothing is left beside it when anything fails. The file is the cache's own: a link or a FIFO
  at its name is replaced, never followed or opened.

Text recognition in a sampled frame, which the service layer hands to `reading.read_frames`,
runs the Tesseract command-line program: `recognise(image_path)` gives the recognised words
with their boxes (x, y, width, height) in pixels.
"""

from __future__ import annotations

import csv
import io
import os
import shutil
import subprocess
import tempfile
from pathlib import Path
from typing import Any

from vontra_ko import shown, userfile

TESSERACT_TIMEOUT_SEC = 60.0
_MAX_OUTPUT_BYTES = 4 * 1024 * 1024


def cache_folder(project_path: Any) -> Path:
    folder = Path(project_path) / ".cache" / "stopwatch"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def _atomic_write(path: Any, data: bytes) -> None:
    userfile.write(path, data, own=True)


class RecognitionError(RuntimeError):
    """Tesseract is missing, failed, or ran past its time limit."""


def recognise(image_path: Any, *, timeout_sec: float = TESSERACT_TIMEOUT_SEC) -> list[tuple[str, tuple[int, int, int, int]]]:
    """The words Tesseract reads in one image, in its order, each with its box (x, y, w, h)."""
    program = shutil.which("tesseract")
    if program is None:
        raise RecognitionError("tesseract not found on PATH")
    image = os.fspath(image_path)
    if image.startswith("-"):
        image = os.path.join(".", image)
    # Output goes to files in a private folder and only a bounded part is read back.
    with tempfile.TemporaryDirectory(prefix="ocr-") as work:
        base = os.path.join(work, "words")
        with tempfile.TemporaryFile(dir=work) as err:
            try:
                done = subprocess.run(
                    [program, image, base, "--psm", "11", "tsv"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, timeout=timeout_sec,
                    check=False,
                    # One thread per image: frames are read side by side, and Tesseract's own
                    # threads only compete with each other there.
                    env={**os.environ, "OMP_THREAD_LIMIT": "1"})
            except subprocess.TimeoutExpired as exc:
                raise RecognitionError(f"tesseract ran past {timeout_sec} s on {shown.name(image_path)}") from exc
            if done.returncode != 0:
                size = err.seek(0, os.SEEK_END)
                err.seek(max(size - 400, 0))
                said = err.read().decode("utf-8", "surrogateescape")
                raise RecognitionError(f"tesseract failed on {shown.name(image_path)}: {shown.name(said)}")
        with open(base + ".tsv", "rb") as out:
            text = out.read(_MAX_OUTPUT_BYTES).decode("utf-8", "replace")
    words = []
    for row in csv.DictReader(io.StringIO(text), delimiter="\t", quoting=csv.QUOTE_NONE):
        if row.get("level") != "5" or not (row.get("text") or "").strip():
            continue
        box = (int(row["left"]), int(row["top"]), int(row["width"]), int(row["height"]))
        words.append((row["text"], box))
    return words
