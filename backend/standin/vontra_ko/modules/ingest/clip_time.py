"""Stands in for the backend service layer's clip-time helpers
`vontra_ko.modules.ingest.clip_time`.

Both functions read outside data (probe output, file names): they return a naive
`datetime` or None, and never raise.

- `bwf_datetime_from_probe(probe)`: the Broadcast Wave start of a recording. The format
  tag "date" is the origination date "YYYY?MM?DD" with any one separator (the format
  allows "-", "_", ":", " " and "."; ffmpeg passes it on as written). A positive
  "time_reference" (samples since midnight) at the first stream's positive
  "sample_rate" gives midnight plus that duration; otherwise the origination time that
  ffprobe reports as "creation_time" ("HH?MM?SS") gives date plus that time. A time
  reference of 0 is ffmpeg's "unset", so it never stands for midnight.
- `parse_timestamp_from_name(name)`: the recording time written in a Canon MXF file
  name, which the stand-in reads as "<...>_YYYYMMDD_HHMMSS_CANON.MXF" (also with "T" or no
  separator between date and time), case-insensitive.
"""

from __future__ import annotations

import datetime as _dt
import re
from typing import Any

_BWF_DATE = re.compile(r"(\d{4})\D(\d{2})\D(\d{2})")
_BWF_TIME = re.compile(r"(\d{2})\D(\d{2})\D(\d{2})")
_NAME_TIME = re.compile(r"(\d{8})[_T]?(\d{6})_CANON\.MXF\Z", re.IGNORECASE)


def _number(value: Any) -> float | None:
    if value is None or isinstance(value, bool):
        return None
    try:
        return float(str(value).strip())
    except ValueError:
        return None


def bwf_datetime_from_probe(probe: Any) -> _dt.datetime | None:
    try:
        tags = (probe.get("format") or {}).get("tags") or {}
        streams = probe.get("streams") or []
        rate = _number(streams[0].get("sample_rate")) if streams else None
        reference = _number(tags.get("time_reference"))
        date = _BWF_DATE.fullmatch(str(tags.get("date") or "").strip())
        if date is None:
            return None
        midnight = _dt.datetime(int(date[1]), int(date[2]), int(date[3]))
        if rate is not None and reference is not None and rate > 0 and reference > 0:
            return midnight + _dt.timedelta(seconds=reference / rate)
        clock = _BWF_TIME.fullmatch(str(tags.get("creation_time") or "").strip())
        if clock is None:
            return None
        return midnight.replace(hour=int(clock[1]), minute=int(clock[2]), second=int(clock[3]))
    except (AttributeError, TypeError, ValueError, OverflowError, IndexError):
        return None


def parse_timestamp_from_name(name: Any) -> _dt.datetime | None:
    if not isinstance(name, str):
        return None
    match = _NAME_TIME.search(name)
    if match is None:
        return None
    try:
        return _dt.datetime.strptime(match.group(1) + match.group(2), "%Y%m%d%H%M%S")
    except ValueError:
        return None
