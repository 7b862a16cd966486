"""Stands in for the service layer's session-source module
`vontra_ko.modules.corvane.session_source`.

`probe_audio_file(path)` gives (duration in seconds, sample rate, channels) of a file's
first audio stream, read with ffprobe (an argument list, a time limit, output bounded by
the few fields asked for), or None when the file cannot be probed. Every call is recorded
in `calls`.
"""

from __future__ import annotations

import os
import subprocess
from typing import Any

from vontra_ko.exec import get_ffprobe_path
from vontra_ko.modules.ingest.audio_input import _probe_input

calls: list[Any] = []


def probe_audio_file(path: str | os.PathLike) -> tuple[float, int, int] | None:
    calls.append(path)
    argv = [get_ffprobe_path(), "-v", "error", "-select_streams", "a:0", "-show_entries",
            "stream=sample_rate,channels:format=duration", "-of", "default=noprint_wrappers=1",
            _probe_input(path)]
    try:
        out = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=60).stdout[:4096]
    except (OSError, subprocess.SubprocessError):
        return None
    fields = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    try:
        duration = float(fields["duration"])
        rate, channels = int(fields["sample_rate"]), int(fields["channels"])
    except (KeyError, ValueError):
        return None
    if not duration > 0.0:
        return None
    return duration, rate, channels
