"""Stands in for the backend service layer's tool locator `vontra_ko.exec`.

`get_ffmpeg_path()` and `get_ffprobe_path()` give the absolute path of the tool: the
one in `$QUARN_BIN_DIR` when that variable is set (the bundle's own copy), else the one
found on PATH. A missing tool raises `ToolNotFoundError`, a `FileNotFoundError`, so that
callers catching operating-system errors ("cannot be found or started") catch it too.
"""

from __future__ import annotations

import os
import shutil

from vontra_ko import shown


class ToolNotFoundError(FileNotFoundError):
    """A required external program (ffmpeg, ffprobe) is not available."""


def _locate(tool: str) -> str:
    bin_dir = os.environ.get("QUARN_BIN_DIR")
    if bin_dir:
        path = os.path.abspath(os.path.join(bin_dir, tool))
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
        raise ToolNotFoundError(f"{tool} not found in QUARN_BIN_DIR ({shown.name(bin_dir)})")
    found = shutil.which(tool)
    if found is None:
        raise ToolNotFoundError(f"{tool} not found on PATH")
    return os.path.abspath(found)


def get_ffmpeg_path() -> str:
    return _locate("ffmpeg")


def get_ffprobe_path() -> str:
    return _locate("ffprobe")
