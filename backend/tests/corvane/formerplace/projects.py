"""Random projects for the recording-clock estimate: empty clip files whose modification
times, names and recorded starts come from devices with right, shifted, zone-confused or
missing clocks, some of them copied off their cards (all files touched at once)."""

from __future__ import annotations

import calendar
import datetime as dt
import math
import os
from pathlib import Path

EVENT = 1_717_264_800.0  # 2024-06-01 18:00:00 UTC
KINDS = ("utc", "zone_confused", "audio", "shifted", "unknown", "copied")
DURATIONS = (600.0, 300.0, 1200.0, 45.0, 0.0, -1.0, math.nan, math.inf)


def _local_wall_as_utc(t: float) -> float:
    """The instant whose universal time shows the local wall time of t (a camera set to
    local time that marks its clock as universal time)."""
    return calendar.timegm(dt.datetime.fromtimestamp(t).timetuple()) + (t % 1.0)


def make_project(rng, folder: Path, devices: int, clips: int, dji_share: float = 0.2, exact: bool = False):
    """Writes the clip files of a project; returns (devices, recorded starts as
    {path: (epoch, zoned)}, audio device ids). Each device has up to `clips` clips, exactly
    that many with `exact`."""
    project, starts, audio_ids = {}, {}, set()
    for d in range(devices):
        kind = rng.choice(KINDS)
        error = rng.choice([3600.0 * 5, 86400.0 * 30, -86400.0]) if kind == "shifted" else 0.0
        copied_at = EVENT + 86400.0 + rng.uniform(0.0, 3600.0)
        t = EVENT + rng.uniform(-1800.0, 1800.0)
        device_id = f"dev{d:02}"
        if kind == "audio":
            audio_ids.add(device_id)
        listed = []
        for i in range(clips if exact else rng.randint(0, clips)):
            dur = rng.choice(DURATIONS) if rng.random() < 0.2 else rng.choice(DURATIONS[:4])
            length = dur if math.isfinite(dur) and dur > 0 else 0.0
            start = t
            t += length + rng.uniform(5.0, 900.0)
            if rng.random() < 0.05:
                t += 20000.0  # a long break: a second session
            if rng.random() < dji_share:
                wall = dt.datetime.fromtimestamp(start + error)
                name = f"DJI_{wall:%Y%m%d%H%M%S}_{i:04}_D.MP4"
            else:
                name = f"D{d:02}C{i:04}.MP4"
            mtime = copied_at + 0.5 * i if kind == "copied" else start + length + rng.uniform(0.0, 2.0)
            path = folder / device_id / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.touch()
            os.utime(path, (mtime, mtime))
            listed.append((str(path), dur))
            if kind == "unknown" or rng.random() < 0.15:
                continue
            if kind == "zone_confused":
                starts[str(path)] = (_local_wall_as_utc(start), True)
            else:
                starts[str(path)] = (start + error, kind != "audio")
        if rng.random() < 0.1:
            listed.append((str(folder / device_id / "missing.MP4"), 600.0))
        project[device_id] = listed
    return project, starts, audio_ids
