"""Builds small MOV files box by box, with a knob for every box the timing proof reads.

`clip(...)` returns a `Tree` (top-level boxes as nested `Box` nodes); tests change any node
(`tree.find("moov/trak/mdia/minf/stbl/stsd").body = ...`, `.add(...)`, `.drop(...)`) and
serialise it with `bytes(tree)`. The media data comes first, so chunk offsets do not depend
on the size of the movie box.
"""

from __future__ import annotations

import struct

from boxtree import Box, Tree, be32, be64, fullbox  # tests import them from here


def elst(duration_movie: int, media_time: int, version: int = 0, rate=(1, 0)) -> bytes:
    if version == 1:
        entry = be64(duration_movie) + struct.pack(">q", media_time)
    else:
        entry = be32(duration_movie) + struct.pack(">i", media_time)
    return fullbox(version) + be32(1) + entry + struct.pack(">hh", *rate)


def runs_table(entries, version: int = 0, signed: bool = False) -> bytes:
    body = fullbox(version) + be32(len(entries))
    for run, value in entries:
        body += be32(run) + (struct.pack(">i", value) if signed else be32(value))
    return body


def visual_entry(codec: bytes = b"avc1", extensions: list[Box] | None = None, reference: int = 1) -> bytes:
    """One visual sample entry: 86 bytes of fixed fields, then the extension boxes."""
    fixed = bytes(6) + struct.pack(">H", reference) + bytes(16) + struct.pack(">HH", 64, 48)
    fixed += be32(0x00480000, 0x00480000, 0) + struct.pack(">H", 1) + bytes(32) + struct.pack(">Hh", 24, -1)
    assert len(fixed) == 78
    tail = b"".join(bytes(b) for b in (extensions if extensions is not None else default_extensions(codec)))
    return be32(8 + len(fixed) + len(tail)) + codec + fixed + tail


def default_extensions(codec: bytes) -> list[Box]:
    return [Box(b"avcC", b"\x01\x64\x00\x1f\xff")] if codec == b"avc1" else []


def stsd(codec: bytes = b"avc1", extensions: list[Box] | None = None, reference: int = 1) -> bytes:
    return fullbox() + be32(1) + visual_entry(codec, extensions, reference)


def handler(kind: bytes) -> bytes:
    return fullbox() + b"\0\0\0\0" + kind + bytes(12) + b"\0"


def mvhd(scale: int, duration: int, version: int = 0) -> bytes:
    if version == 1:
        return fullbox(1) + be64(0, 0) + be32(scale) + be64(duration) + bytes(80)
    return fullbox() + be32(0, 0, scale, duration) + bytes(80)


def tkhd(track_id: int, duration: int, version: int = 0) -> bytes:
    if version == 1:
        return fullbox(1) + be64(0, 0) + be32(track_id, 0) + be64(duration) + bytes(52)
    return fullbox() + be32(0, 0, track_id, 0, duration) + bytes(60)


def mdhd(scale: int, duration: int, version: int = 0) -> bytes:
    if version == 1:
        return fullbox(1) + be64(0, 0) + be32(scale) + be64(duration) + bytes(4)
    return fullbox() + be32(0, 0, scale, duration) + bytes(4)


DREF_SELF = fullbox() + be32(1) + bytes.fromhex("0000000c75726c2000000001")


def track(track_id: int, kind: bytes, stbl: list[Box], *, scale: int, media_duration: int,
          track_duration: int, edit: bytes | None = None) -> Box:
    minf = [Box(b"vmhd" if kind == b"vide" else b"smhd", fullbox(0, 1) + bytes(8)),
            Box(b"dinf", [Box(b"dref", DREF_SELF)]),
            Box(b"stbl", stbl)]
    kids = [Box(b"tkhd", tkhd(track_id, track_duration))]
    if edit is not None:
        kids.append(Box(b"edts", [Box(b"elst", edit)]))
    kids.append(Box(b"mdia", [Box(b"mdhd", mdhd(scale, media_duration)), Box(b"hdlr", handler(kind)),
                              Box(b"minf", minf)]))
    return Box(b"trak", kids)


def clip(n: int = 6, *, step: int = 1001, scale: int = 30000, movie_scale: int | None = None, sizes=None,
         per_chunk: int = 2, offsets=None, shift: int | None = None, codec: bytes = b"avc1",
         co64: bool = False, audio: bool = False, stss: bool = True) -> Tree:
    """A constant-rate video track of `n` samples (`step` ticks each at `scale`), its sample
    data laid out in chunks of `per_chunk`; `offsets` are per-sample composition offsets
    (a version 1 "ctts") and `shift` the media time of a single edit (none when None)."""
    sizes = list(sizes) if sizes is not None else [10 + i for i in range(n)]
    data_start = 20 + 8  # ftyp (20 bytes), then the mdat header
    chunk_starts, chunk_counts, pos = [], [], data_start
    for first in range(0, n, per_chunk):
        chunk_starts.append(pos)
        count = min(per_chunk, n - first)
        chunk_counts.append(count)
        pos += sum(sizes[first:first + count])
    mdat = Box(b"mdat", bytes((i * 7) & 0xFF for i in range(sum(sizes))))
    stsc_entries = [(1, chunk_counts[0])]
    if chunk_counts[-1] != chunk_counts[0]:
        stsc_entries.append((len(chunk_counts), chunk_counts[-1]))
    stbl = [Box(b"stsd", stsd(codec)),
            Box(b"stts", runs_table([(n, step)])),
            Box(b"stsz", fullbox() + be32(0, n) + be32(*sizes)),
            Box(b"stsc", fullbox() + be32(len(stsc_entries)) + b"".join(be32(f, c, 1) for f, c in stsc_entries))]
    if offsets is not None:
        stbl.insert(2, Box(b"ctts", runs_table([(1, o) for o in offsets], version=1, signed=True)))
    if stss:
        stbl.append(Box(b"stss", fullbox() + be32(1, 1)))
    stbl.append(Box(b"co64", fullbox() + be32(len(chunk_starts)) + be64(*chunk_starts)) if co64 else
                Box(b"stco", fullbox() + be32(len(chunk_starts)) + be32(*chunk_starts)))
    movie_scale = movie_scale or scale
    length_movie, rest = divmod(n * step * movie_scale, scale)
    assert rest == 0, "the presentation must last a whole number of movie ticks"
    edit = elst(length_movie, shift) if shift is not None else None
    traks = [track(1, b"vide", stbl, scale=scale, media_duration=n * step, track_duration=length_movie, edit=edit)]
    if audio:
        sound = [Box(b"stsd", fullbox() + be32(0)), Box(b"stts", runs_table([])), Box(b"sgpd", fullbox()),
                 Box(b"stsz", fullbox() + be32(0, 0)), Box(b"stsc", fullbox() + be32(0)),
                 Box(b"stco", fullbox() + be32(0))]
        traks.append(track(2, b"soun", sound, scale=48000, media_duration=1, track_duration=length_movie))
    moov = Box(b"moov", [Box(b"mvhd", mvhd(movie_scale, length_movie)), *traks])
    return Tree([Box(b"ftyp", b"qt  " + be32(0x200) + b"qt  "), mdat, moov])
