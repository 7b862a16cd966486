"""Stands in for the backend service layer's DJI action-camera file-name reader
`vontra_ko.modules.ingest.dji_action_parser`.

`parse_dji_filename(name)`: the recording start that a DJI action camera writes into its
file names, "DJI_<YYYYMMDDHHMMSS>_<4-digit counter>_<letter>.<extension>" (for example
"DJI_20240601200000_0001_D.MP4"), case-insensitive, as a naive `datetime` in the camera's
local wall-clock time; None for any other name or an impossible date. It never raises.
"""

from __future__ import annotations

import datetime as _dt
import re
from typing import Any

_NAME = re.compile(r"DJI_(\d{14})_\d{4}_[A-Z]\.[A-Z0-9]+", re.IGNORECASE | re.ASCII)


def parse_dji_filename(name: Any) -> _dt.datetime | None:
    if not isinstance(name, str):
        return None
    match = _NAME.fullmatch(name)
    if match is None:
        return None
    try:
        return _dt.datetime.strptime(match.group(1), "%Y%m%d%H%M%S")
    except ValueError:
        return None
