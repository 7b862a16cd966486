"""A plain-Python statement of the geometry readers: the bounded reader, the MOV/MP4 track
geometry and the MXF walk, written straight from their rules. The differential tests hold
the module to it on mutated files, and the benchmark times the module beside it."""

from __future__ import annotations

import math
import struct

from vontra_ko.xml import framebox as fb

G = fb.GeometryUnsupported
IDENTITY = fb.IDENTITY
MAX_METADATA, MAX_ATOMS = fb.MAX_METADATA, fb.MAX_ATOMS
VISUAL = {b"avc1", b"avc3", b"hvc1", b"hev1", b"raw ", b"2vuy", b"apco"}
ONE_ENTRY = bytes(7) + b"\1"


class Reader:
    def __init__(self, stream):
        self.stream, self.bytes, self.atoms = stream, 0, 0

    def read(self, start, size):
        if size < 0 or self.bytes + size > MAX_METADATA:
            raise G("Geometry metadata byte limit exceeded")
        self.bytes += size
        self.stream.seek(start)
        data = self.stream.read(size)
        if len(data) < size:
            raise G("Truncated geometry metadata")
        return data

    def boxes(self, start, end, depth=0):
        if depth > 6:
            raise G("Geometry container depth exceeded")
        out, pos = [], start
        while pos < end:
            self.atoms += 1
            if self.atoms > MAX_ATOMS or end - pos < 8:
                raise G("Invalid geometry atom inventory")
            size, kind = struct.unpack(">I4s", self.read(pos, 8))
            header = 8
            if size == 1:
                if end - pos < 16:
                    raise G("Truncated extended geometry atom")
                size, header = struct.unpack(">Q", self.read(pos + 8, 8))[0], 16
            elif size == 0:
                size = end - pos
            if size < header or size > end - pos:
                raise G("Geometry atom exceeds its parent")
            out.append((kind, pos + header, pos + size))
            pos += size
        return out

    def one(self, boxes, kind):
        found = [b for b in boxes if b[0] == kind]
        if len(found) != 1:
            raise G("Missing or ambiguous geometry atom")
        return found[0]

    def body(self, box, limit):
        if box[2] - box[1] > limit:
            raise G("Geometry atom byte limit exceeded")
        return self.read(box[1], box[2] - box[1])


def container_geometry(r, size):
    top = r.boxes(0, size, 0)
    if any(b[0] == b"moof" for b in top):
        raise G("Fragmented geometry is unsupported")
    moov = r.one(top, b"moov")
    if moov[2] - moov[1] > MAX_METADATA:
        raise G("Geometry moov byte limit exceeded")
    children = r.boxes(moov[1], moov[2], 1)
    movie = r.body(r.one(children, b"mvhd"), 112)
    if not movie or movie[0] not in (0, 1) or len(movie) != (100 if movie[0] == 0 else 112):
        raise G("Unknown movie geometry version")
    if struct.unpack_from(">9i", movie, 36 if movie[0] == 0 else 48) != IDENTITY:
        raise G("Nonidentity movie geometry")
    videos = []
    for trak in children:
        if trak[0] != b"trak":
            continue
        content = r.boxes(trak[1], trak[2], 2)
        if any(b[0] == b"tapt" for b in content):
            raise G("Track aperture geometry is unsupported")
        mdia = r.one(content, b"mdia")
        media = r.boxes(mdia[1], mdia[2], 3)
        handler = r.body(r.one(media, b"hdlr"), 4096)
        if len(handler) < 24 or handler[0] != 0:
            raise G("Unknown geometry handler")
        if handler[8:12] != b"vide":
            continue
        header = r.body(r.one(content, b"tkhd"), 96)
        if not header or header[0] not in (0, 1) or len(header) != (84 if header[0] == 0 else 96):
            raise G("Unknown track geometry version")
        at = 40 if header[0] == 0 else 52
        matrix = struct.unpack_from(">9i", header, at)
        width, height = struct.unpack_from(">II", header, at + 36)
        if matrix != IDENTITY or width % 65536 or height % 65536:
            raise G("Nonidentity or fractional original geometry")
        track_id = struct.unpack_from(">I", header, 12 if header[0] == 0 else 20)[0]
        minf = r.one(media, b"minf")
        info = r.boxes(minf[1], minf[2], 4)
        dinf = r.one(info, b"dinf")
        dref = r.one(r.boxes(dinf[1], dinf[2], 5), b"dref")
        if dref[2] - dref[1] < 8 or r.read(dref[1], 8) != ONE_ENTRY:
            raise G("Ambiguous media data reference")
        refs = r.boxes(dref[1] + 8, dref[2], 6)
        if len(refs) != 1 or refs[0][0] != b"url " or r.body(refs[0], 4) != b"\0\0\0\1":
            raise G("External media data reference is unsupported")
        stbl = r.one(info, b"stbl")
        stsd = r.one(r.boxes(stbl[1], stbl[2], 5), b"stsd")
        if r.read(stsd[1], 8) != ONE_ENTRY:
            raise G("Ambiguous sample geometry")
        entries = r.boxes(stsd[1] + 8, stsd[2], 6)
        if len(entries) != 1 or entries[0][0] not in VISUAL:
            raise G("Unsupported visual sample entry")
        entry = entries[0]
        if entry[2] - entry[1] < 78:
            raise G("Truncated visual sample entry")
        if r.read(entry[1], 10) != bytes(7) + b"\1\0\0":
            raise G("Visual entry must use the sole self-contained data reference")
        raw = struct.unpack(">HH", r.read(entry[1] + 24, 4))
        if raw != (width // 65536, height // 65536) or 0 in raw:
            raise G("Track and raw dimensions disagree")
        for child in r.boxes(entry[1] + 78, entry[2], 6):
            if child[0] == b"clap":
                raise G("Clean aperture is unsupported")
            if child[0] == b"pasp" and r.body(child, 8) != b"\0\0\0\1\0\0\0\1":
                raise G("Nonsquare container pixels")
        videos.append((track_id, raw, matrix))
    if len(videos) != 1:
        raise G("Original geometry requires exactly one video track")
    return videos[0]


# ---- MXF ------------------------------------------------------------------------------

def ul(label):
    return label[:7] + b"\0" + label[8:]


def klv(r, start, end):
    r.atoms += 1
    if r.atoms > MAX_ATOMS or end - start < 17:
        raise G("Invalid MXF KLV inventory")
    key = r.read(start, 16)
    length, body = r.read(start + 16, 1)[0], start + 17
    if length >= 128:
        count = length & 0x7F
        if not (1 <= count <= 8 and count <= end - body):
            raise G("Invalid MXF BER length")
        length, body = int.from_bytes(r.read(body, count), "big"), body + count
    if key[:4] != b"\x06\x0e\x2b\x34" or length > end - body:
        raise G("Truncated MXF KLV")
    return key, body, body + length


def batch(value, item_size):
    if len(value) < 8:
        raise G("Truncated MXF reference batch")
    count, size = struct.unpack_from(">II", value)
    if size != item_size or count > MAX_ATOMS or len(value) != 8 + count * size:
        raise G("Invalid MXF reference batch")
    items = [value[i:i + size] for i in range(8, len(value), size)] if size else [b""] * count
    if len(set(items)) != len(items):
        raise G("Ambiguous MXF reference batch")
    return items


def uint(fields, tag, size=4):
    value = fields.get(tag)
    if value is None or len(value) != size:
        raise G("Missing or invalid MXF property " + format(tag, "04x"))
    return int.from_bytes(value, "big")


def metadata(r, start, end):
    primer, sets = None, {}
    while start < end:
        key, body, stop = klv(r, start, end)
        if key == fb._MXF_PRIMER:
            if primer is not None:
                raise G("Ambiguous MXF Primer")
            entries = batch(r.read(body, stop - body), 18)
            primer = {int.from_bytes(e[:2], "big"): ul(e[2:]) for e in entries}
            if len(primer) < len(entries) or len(set(primer.values())) < len(entries):
                raise G("Ambiguous MXF Primer properties")
        elif key[:14] == fb._MXF_SET:
            if primer is None:
                raise G("Missing MXF Primer")
            raw, fields, offset = r.read(body, stop - body), {}, 0
            while offset < len(raw):
                if len(fields) >= MAX_ATOMS or len(raw) - offset < 4:
                    raise G("Invalid or truncated MXF Local Set")
                tag, size = struct.unpack_from(">HH", raw, offset)
                offset += 4
                if tag not in primer or size > len(raw) - offset:
                    raise G("Invalid MXF Local Set property")
                label = primer[tag]
                field = fb._MXF_FIELDS.get(label, label)
                if field in fields:
                    raise G("Duplicate MXF Local Set property")
                fields[field] = raw[offset:offset + size]
                offset += size
            uid = fields.get(0x3C0A)
            if uid is None or len(uid) != 16 or uid in sets:
                raise G("Missing or ambiguous MXF InstanceUID")
            sets[uid] = (key[14], fields)
        start = stop
    if primer is None or not sets:
        raise G("Missing MXF header metadata")
    return sets


def resolve(sets, uid, kinds):
    if uid is None or uid not in sets or sets[uid][0] not in kinds:
        raise G("Unresolved MXF track/descriptor source reference")
    return sets[uid][1]


def picture_tracks(sets, package):
    found = []
    for uid in batch(package.get(0x4403, b""), 16):
        track = resolve(sets, uid, {0x3B})
        sequence = resolve(sets, track.get(0x4803), {0x0F})
        definition = sequence.get(0x0201, b"")
        if len(definition) != 16:
            raise G("Missing MXF track data definition")
        if ul(definition) == ul(fb._MXF_PICTURE):
            found.append((track, sequence))
    return found


AVC = {0x03, 0x04, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x14}


def descriptor_size(sets, picture):
    if any(k not in fb._MXF_PICTURE_FIELDS for k in picture):
        raise G("Unknown MXF picture property; rotation/desqueeze cannot be excluded")
    if uint(picture, 0x320C, 1) != 0:
        raise G("MXF frame layout must be full-frame")
    w, h = uint(picture, 0x3203), uint(picture, 0x3202)
    if not (1 <= w <= 65535 and 1 <= h <= 65535):
        raise G("Invalid MXF stored dimensions")
    for label, tags in (("sampled", (0x3205, 0x3204, 0x3206, 0x3207)), ("display", (0x3209, 0x3208, 0x320A, 0x320B))):
        if tuple(uint(picture, t) for t in tags) != (w, h, 0, 0):
            raise G(f"MXF {label} rectangle differs from stored image")
    value = picture.get(0x320E, b"")
    if len(value) != 8:
        raise G("Missing MXF aspect ratio")
    num, den = struct.unpack(">ii", value)
    if num <= 0 or den <= 0 or num * h != den * w:
        raise G("MXF aspect ratio does not prove square pixels")
    for tag, size in ((0x3216, 4), (0x3217, 4), (0x3405, 1)):
        if tag in picture and uint(picture, tag, size) != 0:
            raise G("MXF orientation/field offset is outside identity")
    if 0x2F01 in picture and batch(picture[0x2F01], 16):
        raise G("External MXF picture locator is unsupported")
    for uid in batch(picture.get(0x8080, bytes(7) + b"\x10"), 16):
        for key in resolve(sets, uid, {0x6E}):
            if key == 0x3C0A:
                continue
            if not (isinstance(key, bytes) and len(key) == 16 and key[:13] == bytes.fromhex("060e2b34010101000401060601")
                    and key[13] in AVC and key[14:] == b"\0\0"):
                raise G("Unknown MXF AVC subdescriptor property")
    return w, h


def metadata_geometry(sets, video):
    pictures = [(uid, f) for uid, (kind, f) in sets.items() if kind in (0x28, 0x29, 0x51)]
    if len(pictures) != 1:
        raise G("MXF requires exactly one video track descriptor")
    picture_uid, picture = pictures[0]
    raw = descriptor_size(sets, picture)
    pairs = []
    for kind, package in sets.values():
        if kind != 0x37:
            continue
        for track, _ in picture_tracks(sets, package):
            uid = package.get(0x4701)
            descriptor = resolve(sets, uid, {0x28, 0x29, 0x51, 0x44})
            candidates = batch(descriptor.get(0x3F01, b""), 16) if sets[uid][0] == 0x44 else [uid]
            if any(c not in sets for c in candidates):
                raise G("Unresolved MXF file descriptor reference")
            linked = [c for c in candidates if sets[c][1].get(0x3006) == track.get(0x4801)]
            if linked != [picture_uid]:
                raise G("MXF video track descriptor is missing or ambiguous")
            pairs.append((package, track))
    if len(pairs) != 1:
        raise G("MXF requires exactly one source video track")
    package, track = pairs[0]
    track_id = uint(track, 0x4801)
    if track_id == 0 or uint(picture, 0x3006) != track_id:
        raise G("MXF descriptor linked track disagrees")
    ratio = video.get("display_aspect_ratio")
    g = math.gcd(*raw)
    if ratio is not None and ratio != f"{raw[0] // g}:{raw[1] // g}":
        raise G("MXF probe display aspect ratio disagrees")
    umid = package.get(0x4401, b"")
    tags = video.get("tags", {})
    text = tags.get("file_package_umid", "") if isinstance(tags, dict) else None
    if len(umid) != 32 or not isinstance(text, str) or text.lower() != "0x" + umid.hex():
        raise G("MXF probe file package identity disagrees")
    materials = [f for kind, f in sets.values() if kind == 0x36]
    if len(materials) != 1:
        raise G("MXF requires one material package")
    tracks = picture_tracks(sets, materials[0])
    if len(tracks) != 1:
        raise G("MXF requires exactly one material video track")
    material_track, material_sequence = tracks[0]
    components = batch(material_sequence.get(0x1001, b""), 16)
    if len(components) != 1:
        raise G("MXF video source composition is unsupported")
    clip = resolve(sets, components[0], {0x11})
    if clip.get(0x1101) != umid or uint(clip, 0x1102) != track_id:
        raise G("MXF material video source disagrees")
    if "id" in video and str(video["id"]) != str(uint(material_track, 0x4801)):
        raise G("MXF probe material track identity disagrees")
    return track_id, raw, umid


def mxf_geometry(r, size, video):
    if size < 4:
        raise G("Truncated MXF")
    rip_size = int.from_bytes(r.read(size - 4, 4), "big")
    if not 21 <= rip_size <= min(size, MAX_METADATA):
        raise G("Missing or truncated MXF Random Index Pack")
    rip_start = size - rip_size
    key, body, end = klv(r, rip_start, size)
    if key != fb._MXF_RIP or end != size or end - body < 4 or (end - body - 4) % 12:
        raise G("Invalid MXF Random Index Pack")
    data = r.read(body, end - body - 4)
    entries = [struct.unpack_from(">IQ", data, i) for i in range(0, len(data), 12)]
    offsets = [o for _, o in entries]
    if (not 2 <= len(entries) <= MAX_ATOMS or offsets[0] != 0
            or any(b <= a for a, b in zip(offsets, offsets[1:])) or offsets[-1] >= rip_start):
        raise G("Invalid MXF partition inventory")
    proofs = []
    for i, (sid, offset) in enumerate(entries):
        boundary = offsets[i + 1] if i + 1 < len(entries) else rip_start
        key, body, end = klv(r, offset, boundary)
        kind = 0x02 if i == 0 else 0x04 if i == len(entries) - 1 else 0x03
        if key != fb._MXF_PARTITION + bytes([kind, 0x04, 0]):
            raise G("MXF requires closed complete OP1a partitions")
        pack = r.read(body, end - body)
        if (len(pack) < 88 or pack[64:80] != fb._MXF_OP1A or len(pack) != 88 + 16 * struct.unpack_from(">I", pack, 80)[0]
                or struct.unpack_from(">I", pack, 84)[0] != 16):
            raise G("Unsupported MXF OP1a partition pack")
        this, previous, footer, count = struct.unpack_from(">QQQQ", pack, 8)
        if (this != offset or previous != (offsets[i - 1] if i else 0) or footer != offsets[-1]
                or struct.unpack_from(">I", pack, 60)[0] != sid):
            raise G("MXF partition references disagree")
        if count == 0:
            continue
        first_key, _, first_end = klv(r, end, boundary)
        start = first_end if first_key == fb._MXF_FILL else end
        if count > MAX_METADATA or start + count > boundary:
            raise G("Invalid MXF header metadata extent")
        proofs.append(metadata_geometry(metadata(r, start, start + count), video))
    if not proofs or any(p != proofs[0] for p in proofs):
        raise G("MXF partition geometry disagrees")
    return proofs[0][0], proofs[0][1], IDENTITY
