"""Stands in for the backend service layer's store of probe records
`vontra_ko.modules.ingest.probe_store`.

The ingest component keeps one probe record per media file and device. Here a project's
records live in one JSON document, "probe_store.json" in the project's folder:
{kind: {device id: {file name: record}}}, kind being "camera" or "audio". Device ids and
file names are keys inside the document, never parts of a path.

- `load_probes(project_path, device_id, *, kind)`: the device's records, {file name:
  record}; {} when the project has no document or the device no records.
- `store_probes(project_path, device_id, records, *, kind)`: replaces the device's records;
  the document is read, changed and written back whole under the lock of the project's folder
  (`vontra_ko.userfile.update`), so a reader never sees it half-written and two processes
  storing at once both keep their records.

A record holds "mtime" (whole seconds), "size" (bytes) and "probe": "make",
"creation_time", "bwf_date", "time_reference", "audio_sample_rate".
"""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any

from vontra_ko import userfile

FILE_NAME = "probe_store.json"
KINDS = ("camera", "audio")


def _document_path(project_path: str | os.PathLike[str]) -> Path:
    return Path(project_path) / FILE_NAME


def _check_kind(kind: str) -> None:
    if kind not in KINDS:
        raise ValueError(f"unknown probe kind: {kind!r}")


def _read(path: Path) -> dict[str, Any]:
    try:
        with open(path, encoding="utf-8") as f:
            return _document(f.read())
    except FileNotFoundError:
        return {}


def _document(text: str | bytes | None) -> dict[str, Any]:
    document = json.loads(text) if text is not None else {}
    return document if isinstance(document, dict) else {}


def load_probes(project_path: str | os.PathLike[str], device_id: str, *, kind: str) -> dict[str, Any]:
    _check_kind(kind)
    by_device = _read(_document_path(project_path)).get(kind)
    records = by_device.get(device_id) if isinstance(by_device, dict) else None
    return records if isinstance(records, dict) else {}


def store_probes(project_path: str | os.PathLike[str], device_id: str, records: dict[str, Any], *,
                 kind: str) -> None:
    _check_kind(kind)

    def change(current: bytes | None) -> bytes:
        document = _document(current)
        if not isinstance(document.get(kind), dict):
            document[kind] = {}
        document[kind][device_id] = records
        return json.dumps(document).encode()

    userfile.update(_document_path(project_path), change)
