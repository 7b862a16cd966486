"""Stands in for the backend service layer's synchronisation module
`vontra_ko.modules.corvane.module`: `_probe_duration_seconds`.

`_probe_duration_seconds(path)` is the container duration that ffprobe reports, in
seconds; a file ffprobe cannot read, one without a duration, or a path that does not
lead to a regular file (a pipe would hold ffprobe until its time-out, a missing path or
a link loop has no status) raises `RuntimeError`. ffprobe runs
through the run control's `run_process`, so a cancelled run ends it (a time-out raises
`subprocess.TimeoutExpired`).
"""

from __future__ import annotations

import os
import stat
from typing import Any

from vontra_ko import shown
from vontra_ko.exec import get_ffprobe_path
from vontra_ko.modules.corvane.run_control import run_process
from vontra_ko.modules.ingest.audio_input import _probe_input as _media_arg


def _probe_duration_seconds(path: Any) -> float:
    try:
        regular = stat.S_ISREG(os.stat(path).st_mode)
    except OSError as e:
        raise RuntimeError(f"durata non leggibile: {shown.name(path)}") from e
    if not regular:
        raise RuntimeError(f"durata non leggibile: {shown.name(path)}")
    argv = [get_ffprobe_path(), "-v", "error", "-show_entries", "format=duration",
            "-of", "default=nw=1:nk=1", _media_arg(path)]
    done = run_process(argv, capture_output=True, text=True, timeout=30)
    text = done.stdout.strip()
    if done.returncode != 0 or not text or text == "N/A":
        raise RuntimeError(f"durata non leggibile: {shown.name(path)}")
    return float(text)
