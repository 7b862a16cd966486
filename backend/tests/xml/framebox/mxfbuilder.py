"""Small MXF OP1a files for the geometry tests: KLV packets with short or long BER lengths,
a primer and local sets encoded from a `sets` table (the decoder's own shape: Instance UID
-> (kind, {tag or label: value})), partition packs and the random index pack.

`header()` gives the table of one good copy (1920x1080 CDCI picture on source track 2,
material track 1); tests change it and encode it with `metadata(sets)`, or wrap copies in a
whole file with `mxf_file(...)`."""

from __future__ import annotations

import struct

from boxtree import be32, be64  # tests import them from here
from vontra_ko.xml import framebox as fb

SET = fb._MXF_SET
PICTURE = fb._MXF_PICTURE
SOUND = bytes.fromhex("060e2b34040101010103020201000000")[:12] + bytes.fromhex("02000000")
LABELS = {tag: label for label, tag in fb._MXF_FIELDS.items()}
FILE_UMID = bytes.fromhex("060a2b340101010501010d001300000000000000000000000000000000000001")
MATERIAL_UMID = bytes.fromhex("060a2b340101010501010d001300000000000000000000000000000000000002")


def be16(v: int) -> bytes:
    return struct.pack(">H", v)


def ber(n: int, width: int | None = None) -> bytes:
    """A BER length: short form below 128 unless `width` long-form bytes are asked for."""
    if width is None and n < 128:
        return bytes([n])
    width = width or (n.bit_length() + 7) // 8
    return bytes([0x80 + width]) + n.to_bytes(width, "big")


def klv(key: bytes, value: bytes, width: int | None = None) -> bytes:
    return key + ber(len(value), width) + value


def batch(*items: bytes, size: int = 16) -> bytes:
    return be32(len(items), size) + b"".join(items)


def uid(n: int) -> bytes:
    return bytes(15) + bytes([n])


def aspect(num: int, den: int) -> bytes:
    return struct.pack(">ii", num, den)


def picture(width: int = 1920, height: int = 1080, **changes) -> dict:
    fields = {0x3C0A: uid(9), 0x3006: be32(2), 0x320C: b"\0", 0x3203: be32(width), 0x3202: be32(height),
              0x3205: be32(width), 0x3204: be32(height), 0x3206: be32(0), 0x3207: be32(0),
              0x3209: be32(width), 0x3208: be32(height), 0x320A: be32(0), 0x320B: be32(0),
              0x320E: aspect(16, 9)}
    for tag, value in changes.items():
        tag = int(tag[1:], 16)  # "t3203" -> 0x3203
        if value is None:
            fields.pop(tag, None)
        else:
            fields[tag] = value
    return fields


def header(width: int = 1920, height: int = 1080) -> dict:
    """One good header metadata copy: Instance UID -> (kind, fields), in file order."""
    return {
        uid(1): (0x36, {0x3C0A: uid(1), 0x4401: MATERIAL_UMID, 0x4403: batch(uid(2))}),
        uid(2): (0x3B, {0x3C0A: uid(2), 0x4801: be32(1), 0x4803: uid(3)}),
        uid(3): (0x0F, {0x3C0A: uid(3), 0x0201: PICTURE, 0x1001: batch(uid(4))}),
        uid(4): (0x11, {0x3C0A: uid(4), 0x1101: FILE_UMID, 0x1102: be32(2)}),
        uid(5): (0x37, {0x3C0A: uid(5), 0x4401: FILE_UMID, 0x4403: batch(uid(6)), 0x4701: uid(9)}),
        uid(6): (0x3B, {0x3C0A: uid(6), 0x4801: be32(2), 0x4803: uid(7)}),
        uid(7): (0x0F, {0x3C0A: uid(7), 0x0201: PICTURE}),
        uid(9): (0x28, picture(width, height)),
    }


def probe_stream(width: int = 1920, height: int = 1080, **extra) -> dict:
    stream = {"codec_type": "video", "index": 0, "width": width, "height": height, "sample_aspect_ratio": "1:1",
              "tags": {"file_package_umid": "0x" + FILE_UMID.hex().upper()}}
    stream.update(extra)
    return stream


def primer(entries) -> bytes:
    return klv(fb._MXF_PRIMER, batch(*(be16(tag) + label for tag, label in entries), size=18))


def local_set(kind: int, fields: dict, tags: dict) -> bytes:
    value = b"".join(be16(tags[key]) + be16(len(v)) + v for key, v in fields.items())
    return klv(SET + bytes([kind, 0]), value)


def metadata(sets: dict, *, before: bytes = b"") -> bytes:
    """A primer covering every key of `sets`, then the sets; labels that the table does not
    list get dynamic tags from 0x8000 up. `before` goes between the primer and the sets."""
    tags, entries = {}, []
    for _, fields in sets.values():
        for key in fields:
            if key in tags:
                continue
            if isinstance(key, int):
                tags[key] = key
                entries.append((key, LABELS[key]))
            else:
                tags[key] = 0x8000 + 0x100 + len(tags)
                entries.append((tags[key], key))
    body = b"".join(local_set(kind, fields, tags) for kind, fields in sets.values())
    return primer(entries) + before + body


def partition_key(kind: int, status: int = 0x04) -> bytes:
    return fb._MXF_PARTITION + bytes([kind, status, 0])


def mxf_file(copies, *, kinds=None, status=None, fill: bool = False, op: bytes = fb._MXF_OP1A,
             rip_extra: bytes = b"", pack_changes=None) -> bytes:
    """Partitions carrying the given metadata copies (None: no metadata), their packs agreeing
    with the random index pack. `pack_changes[i]` maps a pack offset to replacement bytes."""
    n = len(copies)
    kinds = kinds or [0x02] + [0x03] * (n - 2) + [0x04]
    status = status or [0x04] * n
    pack_changes = pack_changes or {}
    filler = klv(fb._MXF_FILL, bytes(5)) if fill else b""
    sizes = [16 + 4 + 88 + (len(filler) + len(c) if c else 0) for c in copies]
    offsets = [sum(sizes[:i]) for i in range(n)]
    out = b""
    for i, copy in enumerate(copies):
        pack = bytearray(be16(1) + be16(3) + be32(1) + be64(offsets[i]) + be64(offsets[i - 1] if i else 0)
                         + be64(offsets[-1]) + be64(len(copy) if copy else 0) + be64(0) + be32(0) + be64(0)
                         + be32(1 if i == 0 else 0) + op + be32(0, 16))
        for at, new in pack_changes.get(i, {}).items():
            pack[at:at + len(new)] = new
        out += klv(partition_key(kinds[i], status[i]), bytes(pack), 3) + (filler + copy if copy else b"")
    entries = b"".join(be32(1 if i == 0 else 0) + be64(o) for i, o in enumerate(offsets)) + rip_extra
    rip = klv(fb._MXF_RIP, entries + be32(16 + 4 + len(entries) + 4), 3)
    return out + rip
