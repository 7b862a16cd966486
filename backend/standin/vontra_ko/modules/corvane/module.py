"""Stands in for the backend service layer's synchronisation module
`vontra_ko.modules.corvane.module`: `_probe_duration_seconds`.

`_probe_duration_seconds(path)` is the container duration that ffprobe reports, in
seconds; a file ffprobe cannot read, or one without a duration, raises `RuntimeError`
(a time-out raises `subprocess.TimeoutExpired`).
"""

from __future__ import annotations

import os
import subprocess
from typing import Any

from vontra_ko.exec import get_ffprobe_path
from vontra_ko.modules.ingest.audio_input import _probe_input as _media_arg


def _probe_duration_seconds(path: Any) -> float:
    argv = [get_ffprobe_path(), "-v", "error", "-show_entries", "format=duration",
            "-of", "default=nw=1:nk=1", _media_arg(path)]
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=30)
    text = done.stdout.strip()
    if done.returncode != 0 or not text or text == "N/A":
        raise RuntimeError(f"durata non leggibile: {os.fspath(path)}")
    return float(text)
