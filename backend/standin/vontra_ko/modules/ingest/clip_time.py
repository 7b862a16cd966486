"""Stands in for the backend service layer's clip-time helpers
`vontra_ko.modules.ingest.clip_time`.

Both functions read outside data (probe output, file names): they return a naive
`datetime` or None, and never raise.

- `bwf_datetime_from_probe(probe)`: the Broadcast Wave start of a recording, the format
  tag "date" (YYYY-MM-DD) at midnight plus "time_reference" samples at the first
  stream's "sample_rate".
- `parse_timestamp_from_name(name)`: the recording time written in a Canon MXF file
  name; the pattern is ours: "<...>_YYYYMMDD_HHMMSS_CANON.MXF" (also with "T" or no
  separator between date and time), case-insensitive.
"""

from __future__ import annotations

import datetime as _dt
import re
from typing import Any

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
        day = _dt.date.fromisoformat(str(tags.get("date") or "").strip())
        if rate is None or reference is None or not rate > 0 or reference < 0:
            return None
        return _dt.datetime.combine(day, _dt.time()) + _dt.timedelta(seconds=reference / rate)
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
