"""A plain-Python statement of the container timing proof: the atom reader, the table
decoders and `parse_container`, written from the contract step by step. The tests compare
the module with it on generated and mutated files."""

from __future__ import annotations

import hashlib
import struct
from dataclasses import dataclass
from fractions import Fraction


class Unsupported(ValueError):
    pass


@dataclass(frozen=True)
class Limits:
    max_file_bytes: int = 1 << 40
    max_samples: int = 1000000
    max_atoms: int = 20000
    max_atom_bytes: int = 16777216
    max_metadata_bytes: int = 67108864
    max_depth: int = 8
    max_line_bytes: int = 65536
    max_output_bytes: int = 536870912
    max_stderr_bytes: int = 65536
    active_seconds: float = 1800.0


def rational(value):
    f = Fraction(value)
    return {"numerator": str(f.numerator), "denominator": str(f.denominator)}


class Boxes:
    def __init__(self, source, limits, checkpoint):
        self.source, self.limits, self.checkpoint = source, limits, checkpoint
        self.atoms = 0
        self.metadata_bytes = 0

    def children(self, start, end, depth=0):
        if depth > self.limits.max_depth:
            raise Unsupported("atom-depth-budget")
        out = []
        while start < end:
            self.checkpoint()
            self.atoms += 1
            if self.atoms > self.limits.max_atoms:
                raise Unsupported("atom-count-budget")
            self.source.seek(start)
            head = self.source.read(8)
            if len(head) < 8:
                raise Unsupported("truncated-atom")
            size, name = struct.unpack(">I4s", head)
            header = 8
            if size == 1:
                large = self.source.read(8)
                if len(large) < 8:
                    raise Unsupported("truncated-extended-atom")
                size, header = struct.unpack(">Q", large)[0], 16
            elif size == 0:
                size = end - start
            if size < header or start + size > end:
                raise Unsupported("invalid-atom-range")
            out.append((name, start + header, start + size))
            start += size
        return out

    def inside(self, box, depth):
        return self.children(box[1], box[2], depth)

    def body(self, box):
        size = box[2] - box[1]
        self.metadata_bytes += size
        if size > self.limits.max_atom_bytes or self.metadata_bytes > self.limits.max_metadata_bytes:
            raise Unsupported("metadata-byte-budget")
        self.source.seek(box[1])
        data = self.source.read(size)
        if len(data) != size:
            raise Unsupported("truncated-atom-body")
        return data


def one(boxes, name, optional=False):
    found = [b for b in boxes if b[0] == name]
    if optional and not found:
        return None
    if len(found) != 1:
        raise Unsupported("missing-or-duplicate-" + name.decode("ascii", "replace"))
    return found[0]


def full(data, versions=(0,)):
    if len(data) < 4 or data[0] not in versions or data[1:4] != b"\0\0\0":
        raise Unsupported("unknown-box-version-or-flags")
    return data[0]


def time_header(data):
    version = full(data, (0, 1))
    at, width = (12, 4) if version == 0 else (20, 8)
    if len(data) < at + 4 + width:
        raise Unsupported("short-time-header")
    scale = int.from_bytes(data[at:at + 4], "big")
    duration = int.from_bytes(data[at + 4:at + 4 + width], "big")
    if scale == 0 or duration == 0 or duration == (1 << (8 * width)) - 1:
        raise Unsupported("unknown-time-duration")
    return scale, duration


def table(data, width, *, versions=(0,)):
    version = full(data, versions)
    if len(data) < 8:
        raise Unsupported("short-table-header")
    entries = int.from_bytes(data[4:8], "big")
    if len(data) != 8 + entries * width:
        raise Unsupported("invalid-table-size")
    return version, entries


def run_values(data, signed, count, limits):
    version, entries = table(data, 8, versions=(0, 1) if signed else (0,))
    total = 0
    for i in range(entries):
        run, value = struct.unpack_from(">II", data, 8 + 8 * i)
        if signed and version == 1:
            value = struct.unpack_from(">i", data, 12 + 8 * i)[0]
        if run == 0 or total + run > count or total + run > limits.max_samples:
            raise Unsupported("invalid-rle-count")
        for _ in range(run):
            yield value
        total += run
    if total != count:
        raise Unsupported("incomplete-rle")


def iter_zero(count):
    for _ in range(count):
        yield 0


URL_SELF = bytes.fromhex("0000000c75726c2000000001")
INSERT = "INSERT INTO samples(idx,dts,raw_pts,pts,duration,pos,size) VALUES(?,?,?,?,?,?,?)"
CREATE = ("CREATE TABLE samples (idx INTEGER PRIMARY KEY, dts INTEGER, raw_pts INTEGER, pts INTEGER UNIQUE, "
          "duration INTEGER, pos INTEGER UNIQUE, size INTEGER, packet INTEGER DEFAULT 0, frame INTEGER DEFAULT 0)")


def _u(data, at, width):
    return int.from_bytes(data[at:at + width], "big")


def parse_container(source, db, *, limits=Limits(), checkpoint=lambda: None, selector=None):
    size = source.seek(0, 2)
    if size > limits.max_file_bytes:
        raise Unsupported("file-byte-budget")
    boxes = Boxes(source, limits, checkpoint)
    top = boxes.children(0, size, 0)
    if any(b[0] in (b"moof", b"mfra") for b in top):
        raise Unsupported("fragmented-container")
    mdats = [(b[1], b[2]) for b in top if b[0] == b"mdat"]
    if not mdats or len(mdats) > 16:
        raise Unsupported("mdat-layout")
    moov = boxes.inside(one(top, b"moov"), 1)
    if any(b[0] == b"mvex" for b in moov):
        raise Unsupported("fragmented-container")
    movie_scale, movie_duration = time_header(boxes.body(one(moov, b"mvhd")))
    videos = []
    for track in (b for b in moov if b[0] == b"trak"):
        kids = boxes.inside(track, 2)
        if any(b[0] == b"tref" for b in kids):
            raise Unsupported("referenced-track")
        media = boxes.inside(one(kids, b"mdia"), 3)
        handler = boxes.body(one(media, b"hdlr"))
        if len(handler) < 12 or handler[0] != 0:
            raise Unsupported("handler-version")
        if handler[8:12] != b"vide":
            continue
        tkhd = boxes.body(one(kids, b"tkhd"))
        if not tkhd or tkhd[0] not in (0, 1):
            raise Unsupported("track-header-version")
        at, width = (12, 4) if tkhd[0] == 0 else (20, 8)
        if len(tkhd) < at + 8 + width:
            raise Unsupported("short-track-header")
        videos.append((_u(tkhd, at, 4), kids, media, _u(tkhd, at + 8, width)))
    if selector is None:
        if len(videos) != 1:
            raise Unsupported("ambiguous-video-stream")
        chosen = videos[0]
    else:
        matches = [v for v in videos if v[0] == selector["container_track_id"]]
        if len(matches) != 1:
            raise Unsupported("unknown-video-track")
        chosen = matches[0]
    track_id, kids, media, track_duration = chosen
    ordinal = next(i for i, v in enumerate(videos) if v[0] == track_id)
    scale, media_duration = time_header(boxes.body(one(media, b"mdhd")))
    minf = boxes.inside(one(media, b"minf"), 4)
    dinf = one(minf, b"dinf", optional=True)
    if dinf is not None:
        dref = boxes.body(one(boxes.inside(dinf, 5), b"dref"))
        if dref != b"\0\0\0\0\0\0\0\1" + URL_SELF:
            raise Unsupported("external-data-reference")
    stbl = boxes.inside(one(minf, b"stbl"), 5)
    allowed = {b"stsd", b"stts", b"ctts", b"stsz", b"stsc", b"stco", b"co64", b"stss", b"sdtp", b"free"}
    if any(b[0] not in allowed for b in stbl):
        raise Unsupported("unknown-sample-table")
    tables = {}
    for name in (b"stsd", b"stts", b"stsz", b"stsc"):
        tables[name] = boxes.body(one(stbl, name))
    for name in (b"ctts", b"stss", b"sdtp"):
        box = one(stbl, name, optional=True)
        if box is not None:
            tables[name] = boxes.body(box)
    chunk_name = b"stco" if one(stbl, b"stco", optional=True) is not None else b"co64"
    if chunk_name == b"stco" and one(stbl, b"co64", optional=True) is not None:
        raise Unsupported("ambiguous-chunk-offsets")
    tables[chunk_name] = boxes.body(one(stbl, chunk_name))
    stsd = tables[b"stsd"]
    full(stsd)
    if len(stsd) < 16 or _u(stsd, 4, 4) != 1:
        raise Unsupported("multiple-sample-descriptions")
    entry_size, codec = _u(stsd, 8, 4), stsd[12:16]
    if entry_size != len(stsd) - 8 or entry_size < 86 or codec not in (b"raw ", b"2vuy", b"avc1"):
        raise Unsupported("unsupported-codec-or-description")
    if stsd[22:24] != b"\0\1":
        raise Unsupported("external-sample-reference")
    stsd_box = one(stbl, b"stsd")
    extras = boxes.children(stsd_box[1] + 8 + 86, stsd_box[2], 6)
    if any(b[0] not in (b"avcC", b"colr", b"pasp", b"gama", b"clap", b"fiel", b"btrt") for b in extras):
        raise Unsupported("unknown-visual-extension")
    fiel = one(extras, b"fiel", optional=True)
    if fiel is not None and boxes.body(fiel) not in (b"\1\0", b"\1\1"):
        raise Unsupported("interlaced-sample")
    avcc = one(extras, b"avcC", optional=True)
    if codec == b"avc1" and avcc is None:
        raise Unsupported("missing-avc-configuration")
    extradata = boxes.body(avcc) if avcc is not None else b""

    # Sample tables.
    sizes = tables[b"stsz"]
    full(sizes)
    if len(sizes) < 12:
        raise Unsupported("short-sample-size-table")
    fixed, count = _u(sizes, 4, 4), _u(sizes, 8, 4)
    if not 1 <= count <= limits.max_samples or len(sizes) != (12 if fixed else 12 + 4 * count):
        raise Unsupported("sample-count-or-size-budget")
    if b"stss" in tables:
        table(tables[b"stss"], 4)
    if b"sdtp" in tables:
        full(tables[b"sdtp"])
        if len(tables[b"sdtp"]) != count + 4:
            raise Unsupported("dependency-count")
    _, chunks = table(tables[chunk_name], 4 if chunk_name == b"stco" else 8)
    stsc = tables[b"stsc"]
    _, runs = table(stsc, 12)
    if chunks == 0 or runs == 0:
        raise Unsupported("empty-chunk-table")
    previous = 0
    for i in range(runs):
        first, per_chunk, description = struct.unpack_from(">III", stsc, 8 + 12 * i)
        if first <= previous or (i == 0 and first != 1) or first > chunks or per_chunk == 0 or description != 1:
            raise Unsupported("invalid-chunk-run")
        previous = first

    # Edit list.
    shift, edits = 0, []
    edts = one(kids, b"edts", optional=True)
    if edts is not None:
        body = boxes.body(one(boxes.inside(edts, 3), b"elst"))
        version = full(body, (0, 1))
        _, entries = table(body, 20 if version == 1 else 12, versions=(0, 1))
        if entries != 1:
            raise Unsupported("complex-edit-list")
        if version == 1:
            duration_movie, media_time, rate_int, rate_frac = struct.unpack_from(">Qqhh", body, 8)
        else:
            duration_movie, media_time, rate_int, rate_frac = struct.unpack_from(">Iihh", body, 8)
        if media_time < 0 or rate_int != 1 or rate_frac != 0:
            raise Unsupported("unsupported-edit-rate")
        shift = media_time
        edits = [{"duration_movie": str(duration_movie), "media_time": str(media_time), "rate": rational(1)}]

    db.execute("PRAGMA cache_size=-2048")
    db.execute("PRAGMA temp_store=FILE")
    db.execute(CREATE)
    n = count
    durations = run_values(tables[b"stts"], False, n, limits)
    offsets = run_values(tables[b"ctts"], True, n, limits) if b"ctts" in tables else iter_zero(n)
    offsets_table = chunk_name == b"stco"
    sample = dts = run = 0
    import sqlite3
    try:
        for chunk in range(1, chunks + 1):
            checkpoint()
            while run + 1 < runs and _u(stsc, 8 + 12 * (run + 1), 4) <= chunk:
                run += 1
            per_chunk = _u(stsc, 8 + 12 * run + 4, 4)
            body = tables[chunk_name]
            pos = _u(body, 8 + 4 * (chunk - 1), 4) if offsets_table else _u(body, 8 + 8 * (chunk - 1), 8)
            if sample + per_chunk > n:
                raise Unsupported("chunk-sample-count")
            for _ in range(per_chunk):
                if sample % 256 == 0:
                    checkpoint()
                duration = next(durations)
                offset = next(offsets)
                nbytes = fixed if fixed else _u(sizes, 12 + 4 * sample, 4)
                if duration == 0 or nbytes == 0 or not any(s <= pos and pos + nbytes <= e for s, e in mdats):
                    raise Unsupported("invalid-sample-range-or-duration")
                pts = dts + offset - shift
                if max(dts, dts + offset, dts + duration, pos + nbytes) >= 1 << 63 or pts < -(1 << 63):
                    raise Unsupported("integer-budget")
                db.execute(INSERT, (sample, dts, dts + offset, pts, duration, pos, nbytes))
                pos += nbytes
                sample += 1
                dts += duration
        if sample != n:
            raise Unsupported("incomplete-container-samples")
        next(durations, None)
        next(offsets, None)
        if dts != media_duration:
            raise Unsupported("incomplete-container-samples")
    except sqlite3.IntegrityError as e:
        raise Unsupported("duplicate-or-incomplete-samples") from e

    # Presentation proof.
    origin, last, step, max_duration = db.execute(
        "SELECT min(raw_pts),max(raw_pts),min(duration),max(duration) FROM samples").fetchone()
    if step != max_duration or last - origin != (n - 1) * step or origin != shift:
        raise Unsupported("non-cfr-or-unmapped-origin")
    previous_end = -1
    for pos, nbytes in db.execute("SELECT pos,size FROM samples ORDER BY pos"):
        checkpoint()
        if pos < previous_end:
            raise Unsupported("overlapping-samples")
        previous_end = pos + nbytes
    for i, (pts,) in enumerate(db.execute("SELECT pts FROM samples ORDER BY pts")):
        if i % 256 == 0:
            checkpoint()
        if pts != i * step:
            raise Unsupported("non-cfr-presentation")
    length = Fraction(n * step, scale)
    if edits and Fraction(int(edits[0]["duration_movie"]), movie_scale) != length:
        raise Unsupported("edit-does-not-preserve-full-sequence")
    if Fraction(track_duration, movie_scale) != length or Fraction(movie_duration, movie_scale) < length:
        raise Unsupported("inconsistent-presentation-duration")
    if max(movie_duration, track_duration, last + step,
           int(edits[0]["duration_movie"]) if edits else 0) >= 1 << 63:
        raise Unsupported("integer-budget")
    db.commit()
    return {
        "format": "mov-mp4-nonfragmented",
        "parser_version": "mov-timing-1",
        "track_id": str(track_id),
        "video_ordinal": str(ordinal),
        "codec": "rawvideo" if codec in (b"raw ", b"2vuy") else "h264",
        "extradata_sha256": hashlib.sha256(extradata).hexdigest(),
        "time_base": rational(Fraction(1, scale)),
        "movie_timescale": str(movie_scale),
        "movie_duration": str(movie_duration),
        "track_duration": str(track_duration),
        "sample_count": str(n),
        "step": str(step),
        "media_origin": str(origin),
        "media_last_pts": str(last),
        "media_end": str(last + step),
        "edit_shift": str(shift),
        "edit_entries": edits,
        "frame_rate": rational(Fraction(scale, step)),
        "table_sha256": {k.decode(): hashlib.sha256(v).hexdigest() for k, v in tables.items()},
    }
