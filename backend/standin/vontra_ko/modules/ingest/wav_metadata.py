"""Stands in for the backend service layer's WAV metadata reader
`vontra_ko.modules.ingest.wav_metadata`.

- `read_wav_facts(path)` -> `WavFacts`: the RIFF, fmt, bext and iXML facts of one WAV file,
  read with bounds checks. A file that is not RIFF/WAVE raises `WavMetadataError`; every
  other fault is a conflict code on a "malformed" record:
  "data_truncated" (the data chunk runs past the end of the file; `truncated` is set),
  "riff_size_exceeds_file", "data_not_multiple_of_block_align", and the reader's own
  "chunk_truncated", "missing_fmt", "missing_data", "fmt_too_short", "bext_too_short",
  "ixml_too_large", "ixml_unreadable".
- `content_id_of(path)`: the SHA-256 hex digest of the data bytes present.

The records are frozen dataclasses. `FmtFacts.resolved_tag` is the format tag, or for an
extensible format (0xFFFE) the first two bytes of its SubFormat GUID. `frames_available`
counts the whole frames present, `frames_declared` those the data chunk's size declares.
`vendor_hints` are the KEY=VALUE items of the bext Description and CodingHistory (split at
line breaks, "," and ";"). `sample_time` is the iXML SPEED timestamp when present, else the
bext time reference at the fmt rate; `origination_time` the iXML BEXT date and time.
"""

from __future__ import annotations

import hashlib
import os
import re
import struct
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass
from typing import BinaryIO

from vontra_ko import shown

# An iXML chunk above this size is not parsed.
IXML_LIMIT = 1 << 20
# The audio bytes are hashed this many at a time.
_BLOCK = 1 << 20



class WavMetadataError(ValueError):
    """The file is not a RIFF/WAVE file."""


@dataclass(frozen=True)
class ChunkSource:
    chunk: str
    offset: int
    size: int


@dataclass(frozen=True)
class FmtFacts:
    tag: int
    resolved_tag: int
    channels: int
    sample_rate: int
    block_align: int
    bits_per_sample: int
    valid_bits_per_sample: int | None
    channel_mask: int | None


@dataclass(frozen=True)
class BextFacts:
    description: str
    originator: str
    originator_reference: str
    origination_date: str
    origination_time: str
    time_reference: int
    coding_history: str
    source: ChunkSource


@dataclass(frozen=True)
class SampleTime:
    value: int
    sample_rate: int
    precision: str
    unit: str
    origin: str


@dataclass(frozen=True)
class OriginationTime:
    date: str
    time: str


@dataclass(frozen=True)
class IxmlFacts:
    fields: dict
    tracks: tuple
    source: ChunkSource


@dataclass(frozen=True)
class VendorHint:
    key: str
    field: str
    value: str


@dataclass(frozen=True)
class WavFacts:
    status: str
    truncated: bool
    conflicts: tuple
    fmt: FmtFacts | None
    frames_available: int
    frames_declared: int
    bext: BextFacts | None
    sample_time: SampleTime | None
    origination_time: OriginationTime | None
    ixml: IxmlFacts | None
    vendor_hints: tuple


def _chunks(f: BinaryIO, length: int):
    """(id, body offset, declared size, size present) of each chunk of the open file of
    `length` bytes, and the walk's codes; only the chunk headers are read."""
    codes = []
    out = []
    pos = 12
    while pos + 8 <= length:
        f.seek(pos)
        header = f.read(8)
        cid = header[0:4].decode("latin-1")
        size = struct.unpack_from("<I", header, 4)[0]
        body = pos + 8
        present = min(size, length - body)
        out.append((cid, body, size, present))
        if present < size:
            if cid != "data":
                codes.append("chunk_truncated")
            break
        pos = body + size + (size & 1)
    return out, codes


def _open_wave(f: BinaryIO, path) -> int:
    """The file's length once its RIFF/WAVE header is checked."""
    length = os.fstat(f.fileno()).st_size
    head = f.read(12)
    if len(head) < 12 or head[0:4] != b"RIFF" or head[8:12] != b"WAVE":
        raise WavMetadataError(f"{shown.name(path)}: not a RIFF/WAVE file")
    return length


def _body(f: BinaryIO, offset: int, size: int) -> bytes:
    f.seek(offset)
    return f.read(size)


def _text(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("latin-1")


def _hints(field: str, text: str):
    for item in re.split(r"[\r\n,;]+", text):
        key, sep, value = item.partition("=")
        if sep and key.strip():
            yield VendorHint(key.strip(), field, value.strip())


def _fmt(body: bytes):
    if len(body) < 16:
        return None
    tag, channels, rate, _byte_rate, align, bits = struct.unpack_from("<HHIIHH", body, 0)
    valid = mask = None
    resolved = tag
    if tag == 0xFFFE and len(body) >= 40:
        valid, mask = struct.unpack_from("<HI", body, 18)
        resolved = struct.unpack_from("<H", body, 24)[0]
    return FmtFacts(tag, resolved, channels, rate, align, bits, valid, mask)


def _bext(body: bytes, source: ChunkSource):
    if len(body) < 602:
        return None
    time_reference = struct.unpack_from("<Q", body, 338)[0]
    return BextFacts(
        description=_text(body[0:256]), originator=_text(body[256:288]),
        originator_reference=_text(body[288:320]), origination_date=_text(body[320:330]),
        origination_time=_text(body[330:338]), time_reference=time_reference,
        coding_history=body[602:].replace(b"\0", b"").decode("latin-1"), source=source)


def _ixml(body: bytes, source: ChunkSource):
    root = ElementTree.fromstring(body.split(b"\0", 1)[0])
    if root.tag != "BWFXML":
        raise ValueError("not an iXML document")
    fields = {child.tag: child.text or "" for child in root if len(child) == 0}
    tracks = tuple({leaf.tag: leaf.text or "" for leaf in track}
                   for track in root.findall("TRACK_LIST/TRACK"))
    speed = root.find("SPEED")
    stamp = None
    if speed is not None:
        hi = speed.findtext("TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI")
        lo = speed.findtext("TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO")
        rate = speed.findtext("TIMESTAMP_SAMPLE_RATE")
        if hi is not None and lo is not None and rate is not None:
            stamp = SampleTime((int(hi) << 32) | int(lo), int(rate), "sample", "samples", "ixml_speed")
    date = root.findtext("BEXT/BWF_ORIGINATION_DATE")
    time = root.findtext("BEXT/BWF_ORIGINATION_TIME")
    origination = OriginationTime(date, time) if date is not None and time is not None else None
    return IxmlFacts(fields, tracks, source), stamp, origination


def read_wav_facts(path) -> WavFacts:
    """The parsed RIFF, fmt, bext and iXML facts of one WAV file; only the chunk headers and
    the metadata chunks are read, never the audio."""
    with open(path, "rb") as f:
        return _facts(f, _open_wave(f, path))


def _facts(f: BinaryIO, length: int) -> WavFacts:
    chunks, codes = _chunks(f, length)
    riff_size = struct.unpack_from("<I", _body(f, 4, 4))[0]
    if riff_size + 8 > length:
        codes.append("riff_size_exceeds_file")
    fmt = bext = ixml = stamp = origination = None
    hints = []
    declared = present = None
    truncated = False
    for cid, body, size, got in chunks:
        source = ChunkSource(cid, body - 8, size)
        if cid == "fmt " and fmt is None:
            fmt = _fmt(_body(f, body, min(got, 40)))
            if fmt is None:
                codes.append("fmt_too_short")
        elif cid == "bext" and bext is None:
            bext = _bext(_body(f, body, got), source)
            if bext is None:
                codes.append("bext_too_short")
            else:
                hints += _hints("Description", bext.description)
                hints += _hints("CodingHistory", bext.coding_history)
        elif cid == "iXML" and ixml is None:
            if size > IXML_LIMIT:
                codes.append("ixml_too_large")
                continue
            try:
                ixml, stamp, origination = _ixml(_body(f, body, got), source)
            except (ElementTree.ParseError, ValueError):
                codes.append("ixml_unreadable")
        elif cid == "data" and declared is None:
            declared, present = size, got
            truncated = got < size
    if fmt is None and "fmt_too_short" not in codes:
        codes.append("missing_fmt")
    if declared is None:
        codes.append("missing_data")
        declared = present = 0
    if truncated:
        codes.append("data_truncated")
    align = fmt.block_align if fmt is not None else 0
    if align and declared % align:
        codes.append("data_not_multiple_of_block_align")
    if stamp is None and bext is not None and fmt is not None:
        stamp = SampleTime(bext.time_reference, fmt.sample_rate, "sample", "samples", "bext")
    return WavFacts(
        status="malformed" if codes else "ok", truncated=truncated, conflicts=tuple(codes), fmt=fmt,
        frames_available=present // align if align else 0,
        frames_declared=declared // align if align else 0,
        bext=bext, sample_time=stamp, origination_time=origination, ixml=ixml,
        vendor_hints=tuple(hints))


def content_id_of(path) -> str:
    """The SHA-256 hex digest of the data bytes that the file holds, read in blocks."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for cid, body, _size, got in _chunks(f, _open_wave(f, path))[0]:
            if cid == "data":
                f.seek(body)
                while got > 0:
                    block = f.read(min(got, _BLOCK))
                    if not block:
                        break
                    digest.update(block)
                    got -= len(block)
                break
    return digest.hexdigest()
