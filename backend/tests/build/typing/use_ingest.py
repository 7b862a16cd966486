"""Ingest timing and picture geometry, as the service layer calls them."""
import io
import sqlite3

from vontra_ko.modules.ingest import clipclock
from vontra_ko.xml import framebox


def frame_rate_text(data: bytes) -> str:
    record: clipclock.ContainerTiming = clipclock.parse_container(io.BytesIO(data), sqlite3.connect(":memory:"))
    rate: clipclock.Rational = record["frame_rate"]
    edits: list[clipclock.EditEntry] = record["edit_entries"]
    return f"{rate['numerator']}/{rate['denominator']} {len(edits)} {record['table_sha256'].get('stts', '')}"


def digest(path: str) -> tuple[str, int]:
    with open(path, "rb") as f:
        return clipclock.digest_stream(f, limits=clipclock.Limits())


half: clipclock.Rational = clipclock.rational(1)
identity: tuple[int, int, int, int, int, int, int, int, int] = framebox.IDENTITY
keys: list[clipclock.PhysicalKey] = [{"device_id": "cam-a", "clip_name": "a.mov", "selector": None}]
