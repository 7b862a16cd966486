"""MXF picture descriptor, one header metadata copy against the probe stream, and the file
structure from the random index pack to the agreeing copies."""

import io

import pytest

import mxfbuilder as b
from mxfbuilder import FILE_UMID, aspect, batch, be32, be64, uid
from vontra_ko.xml import framebox as fb

AVC = bytes.fromhex("060e2b34010101000401060601000000")


def avc(nn: int) -> bytes:
    return AVC[:13] + bytes([nn]) + AVC[14:]


def size_of(picture, sets=None):
    return fb._mxf_descriptor_size(b.header() if sets is None else sets, picture)


def with_sub(*keys):
    sets = b.header()
    sets[uid(12)] = (0x6E, {0x3C0A: uid(12), **{k: b"\1" for k in keys}})
    return sets


DESCRIPTOR = [
    (b.picture(), None, (1920, 1080)),
    (b.picture(t320E=aspect(32, 18)), None, (1920, 1080)),
    (b.picture(t320E=aspect(1920, 1080)), None, (1920, 1080)),
    (b.picture(1440, 1080), None, "MXF aspect ratio does not prove square pixels"),
    (b.picture(t320E=aspect(0, 1)), None, "MXF aspect ratio does not prove square pixels"),
    (b.picture(t320E=aspect(-16, -9)), None, "MXF aspect ratio does not prove square pixels"),
    (b.picture(t320E=be32(16)), None, "Missing MXF aspect ratio"),
    (b.picture(t320E=None), None, "Missing MXF aspect ratio"),
    (b.picture(65535, 65535, t320E=aspect(1, 1)), None, (65535, 65535)),
    (b.picture(65536, 1080), None, "Invalid MXF stored dimensions"),
    (b.picture(0, 1080), None, "Invalid MXF stored dimensions"),
    (b.picture(t320C=b"\1"), None, "MXF frame layout must be full-frame"),
    (b.picture(t320C=b"\0\0"), None, "Missing or invalid MXF property 320c"),
    (b.picture(t3209=None), None, "Missing or invalid MXF property 3209"),
    (b.picture(t3205=None, t3209=None), None, "Missing or invalid MXF property 3205"),
    (b.picture(t320A=be32(1)), None, "MXF display rectangle differs from stored image"),
    (b.picture(t3204=be32(1088)), None, "MXF sampled rectangle differs from stored image"),
    (b.picture(t3216=be32(0), t3217=be32(0), t3405=b"\0"), None, (1920, 1080)),
    (b.picture(t3216=b"\0\0"), None, "Missing or invalid MXF property 3216"),
    (b.picture(t3216=be32(1)), None, "MXF orientation/field offset is outside identity"),
    (b.picture(t3217=be32(0xFFFFFFFF)), None, "MXF orientation/field offset is outside identity"),
    (b.picture(t3405=b"\1"), None, "MXF orientation/field offset is outside identity"),
    (b.picture(t2F01=batch()), None, (1920, 1080)),
    (b.picture(t2F01=batch(uid(40))), None, "External MXF picture locator is unsupported"),
    (b.picture(t2F01=b"\0"), None, "Truncated MXF reference batch"),
    (b.picture(t320D=b"any", t3212=b"\7", t3213=be32(9)), None, (1920, 1080)),
    ({**b.picture(), bytes(16): b""}, None, "Unknown MXF picture property; rotation/desqueeze cannot be excluded"),
    ({**b.picture(t320C=b"\1"), 0x4801: be32(1)}, None,
     "Unknown MXF picture property; rotation/desqueeze cannot be excluded"),
    (b.picture(t8080=batch(uid(12))), with_sub(avc(0x0A), avc(0x0D)), (1920, 1080)),
    (b.picture(t8080=batch(uid(12))), with_sub(avc(0x0A), 0x0102), "Unknown MXF AVC subdescriptor property"),
    (b.picture(t8080=batch(uid(12))), with_sub(avc(0x05)), "Unknown MXF AVC subdescriptor property"),
    (b.picture(t8080=batch(uid(12))), with_sub(AVC[:14] + b"\0\1"), "Unknown MXF AVC subdescriptor property"),
    (b.picture(t8080=batch(uid(9))), None, "Unresolved MXF track/descriptor source reference"),
    (b.picture(t8080=batch(uid(40))), None, "Unresolved MXF track/descriptor source reference"),
]


@pytest.mark.parametrize("index", range(len(DESCRIPTOR)))
def test_descriptor_size(index):
    picture, sets, expected = DESCRIPTOR[index]
    if isinstance(expected, tuple):
        assert size_of(picture, sets) == expected
    else:
        with pytest.raises(fb.GeometryUnsupported, match=f"^{expected.replace('(', '[(]')}$"):
            size_of(picture, sets)


# ---- one copy ------------------------------------------------------------------------

def fields(sets, n):
    return sets[uid(n)][1]


def multiple(sets, *items, linked=b""):
    """The source package's descriptor becomes a Multiple Descriptor of `items`."""
    sets[uid(10)] = (0x44, {0x3C0A: uid(10), 0x3F01: batch(*items)})
    fields(sets, 5)[0x4701] = uid(10)
    sets[uid(11)] = (0x42, {0x3C0A: uid(11), 0x3006: be32(3)})


def two_descriptors(sets):
    sets[uid(11)] = (0x51, b.picture())


def sound_and_picture(sets):
    multiple(sets, uid(9), uid(11))


def empty_multiple(sets):
    multiple(sets)


def unknown_item(sets):
    multiple(sets, uid(9), uid(40))


def unlinked(sets):
    fields(sets, 9).pop(0x3006)


def other_kind_descriptor(sets):
    fields(sets, 5)[0x4701] = uid(7)


def no_descriptor(sets):
    fields(sets, 5).pop(0x4701)


def no_source_picture(sets):
    fields(sets, 7)[0x0201] = b.SOUND


def zero_track(sets):
    fields(sets, 6)[0x4801] = be32(0)
    fields(sets, 9)[0x3006] = be32(0)


def two_materials(sets):
    sets[uid(30)] = (0x36, {0x3C0A: uid(30), 0x4403: batch(uid(2))})


def two_components(sets):
    fields(sets, 3)[0x1001] = batch(uid(4), uid(31))
    sets[uid(31)] = (0x11, {0x3C0A: uid(31)})


def track_3(sets):
    fields(sets, 4)[0x1102] = be32(3)


def other_package(sets):
    fields(sets, 4)[0x1101] = b.MATERIAL_UMID


def short_umid(sets):
    fields(sets, 5)[0x4401] = FILE_UMID[:16]


def no_material_picture(sets):
    fields(sets, 3)[0x0201] = b.SOUND


def clip_is_track(sets):
    fields(sets, 3)[0x1001] = batch(uid(6))


def same(sets):
    pass


UMID = "0x" + FILE_UMID.hex()
METADATA = [
    (same, {}, None),
    (same, {"display_aspect_ratio": "16:9", "id": 1}, None),
    (same, {"id": "1", "display_aspect_ratio": None}, None),
    (same, {"id": 2}, "MXF probe material track identity disagrees"),
    (same, {"display_aspect_ratio": "1.778"}, "MXF probe display aspect ratio disagrees"),
    (same, {"display_aspect_ratio": "32:18"}, "MXF probe display aspect ratio disagrees"),
    (same, {"display_aspect_ratio": 1.778}, "MXF probe display aspect ratio disagrees"),
    (same, {"tags": {"file_package_umid": UMID}}, None),
    (same, {"tags": {}}, "MXF probe file package identity disagrees"),
    (same, {"tags": None}, "MXF probe file package identity disagrees"),
    (same, {"tags": {"file_package_umid": 5}}, "MXF probe file package identity disagrees"),
    (short_umid, {}, "MXF probe file package identity disagrees"),
    (two_descriptors, {}, "MXF requires exactly one video track descriptor"),
    (lambda s: s.pop(uid(9)), {}, "MXF requires exactly one video track descriptor"),
    (sound_and_picture, {}, None),
    (empty_multiple, {}, "MXF video track descriptor is missing or ambiguous"),
    (unknown_item, {}, "Unresolved MXF file descriptor reference"),
    (unlinked, {}, "MXF video track descriptor is missing or ambiguous"),
    (other_kind_descriptor, {}, "Unresolved MXF track/descriptor source reference"),
    (no_descriptor, {}, "Unresolved MXF track/descriptor source reference"),
    (no_source_picture, {}, "MXF requires exactly one source video track"),
    (zero_track, {}, "MXF descriptor linked track disagrees"),
    (two_materials, {}, "MXF requires one material package"),
    (no_material_picture, {}, "MXF requires exactly one material video track"),
    (two_components, {}, "MXF video source composition is unsupported"),
    (clip_is_track, {}, "Unresolved MXF track/descriptor source reference"),
    (track_3, {}, "MXF material video source disagrees"),
    (other_package, {}, "MXF material video source disagrees"),
]


@pytest.mark.parametrize("index", range(len(METADATA)))
def test_metadata_geometry(index):
    change, probe_changes, expected = METADATA[index]
    sets = b.header()
    change(sets)
    video = b.probe_stream()
    video.update(probe_changes)
    if expected is None:
        assert fb._mxf_metadata_geometry(sets, video) == (2, (1920, 1080), FILE_UMID)
    else:
        with pytest.raises(fb.GeometryUnsupported, match=f"^{expected}$"):
            fb._mxf_metadata_geometry(sets, video)


# ---- the file -------------------------------------------------------------------------

COPY = b.metadata(b.header())
OTHER_SIZE = b.metadata(b.header(1280, 720) | {uid(9): (0x28, b.picture(1280, 720))})


def geometry(data, video=None):
    r = fb._Reader(io.BytesIO(data))
    return fb._mxf_geometry(r, len(data), b.probe_stream() if video is None else video)


def tail_rip_size(data, size):
    return data[:-4] + be32(size)


FILES = {
    "header_only": (lambda: b.mxf_file([COPY, None]), None),
    "footer_only": (lambda: b.mxf_file([None, COPY]), None),
    "three_copies": (lambda: b.mxf_file([COPY, COPY, COPY]), None),
    "fill_skipped": (lambda: b.mxf_file([COPY, None], fill=True), None),
    # a fill of another version is not skipped: the copy is measured from it and cut short
    "fill_other_version": (lambda: b.mxf_file([COPY, None], fill=True).replace(
        fb._MXF_FILL, fb._MXF_FILL[:7] + b"\x05" + fb._MXF_FILL[8:], 1), "Truncated MXF KLV"),
    "three_bytes": (lambda: b"abc", "Truncated MXF"),
    "rip_size_0": (lambda: bytes(40), "Missing or truncated MXF Random Index Pack"),
    "rip_size_20": (lambda: bytes(16) + be32(20), "Missing or truncated MXF Random Index Pack"),
    "rip_beyond_file": (lambda: bytes(16) + be32(21), "Missing or truncated MXF Random Index Pack"),
    "bytes_after_rip": (lambda: b.mxf_file([COPY, None]) + b"\0\0\0\0", "Missing or truncated MXF Random Index Pack"),
    "not_a_rip": (lambda: b.mxf_file([COPY, None]).replace(fb._MXF_RIP, fb._MXF_FILL), "Invalid MXF Random Index Pack"),
    "rip_elsewhere": (lambda: tail_rip_size(b.mxf_file([COPY, None]), 21), "Invalid MXF BER length"),
    "rip_partial_entry": (lambda: b.mxf_file([COPY, None], rip_extra=b"\0"), "Invalid MXF Random Index Pack"),
    "one_partition": (lambda: b.mxf_file([COPY], kinds=[0x02]), "Invalid MXF partition inventory"),
    "open_header": (lambda: b.mxf_file([COPY, None], status=[0x01, 0x04]), "MXF requires closed complete OP1a partitions"),
    "incomplete_footer": (lambda: b.mxf_file([COPY, None], status=[0x04, 0x03]),
                          "MXF requires closed complete OP1a partitions"),
    "body_last": (lambda: b.mxf_file([COPY, None], kinds=[0x02, 0x03]), "MXF requires closed complete OP1a partitions"),
    "op_qualifier": (lambda: b.mxf_file([COPY, None], op=fb._MXF_OP1A[:14] + b"\x11\x00"),
                     "Unsupported MXF OP1a partition pack"),
    "ec_item_size": (lambda: b.mxf_file([COPY, None], pack_changes={0: {84: be32(18)}}),
                     "Unsupported MXF OP1a partition pack"),
    "ec_count": (lambda: b.mxf_file([COPY, None], pack_changes={1: {80: be32(1)}}), "Unsupported MXF OP1a partition pack"),
    "footer_field_0": (lambda: b.mxf_file([COPY, None], pack_changes={0: {24: be64(0)}}), "MXF partition references disagree"),
    "this_partition": (lambda: b.mxf_file([COPY, None], pack_changes={1: {8: be64(1)}}), "MXF partition references disagree"),
    "previous": (lambda: b.mxf_file([COPY, None, None], pack_changes={2: {16: be64(0)}}),
                 "MXF partition references disagree"),
    "body_sid": (lambda: b.mxf_file([COPY, None], pack_changes={0: {60: be32(2)}}), "MXF partition references disagree"),
    "count_past_end": (lambda: b.mxf_file([COPY, None], pack_changes={0: {32: be64(len(COPY) + 1)}}),
                       "Invalid MXF header metadata extent"),
    "count_over_limit": (lambda: b.mxf_file([COPY, None], pack_changes={0: {32: be64(fb.MAX_METADATA + 1)}}),
                         "Invalid MXF header metadata extent"),
    "no_copy": (lambda: b.mxf_file([None, None]), "MXF partition geometry disagrees"),
    "copies_disagree": (lambda: b.mxf_file([COPY, OTHER_SIZE]), "MXF partition geometry disagrees"),
    "ends_behind_pack": (lambda: b.mxf_file([None, None], pack_changes={0: {32: be64(1)}}), "Invalid MXF KLV inventory"),
}


@pytest.mark.parametrize("name", sorted(FILES))
def test_file_structure(name):
    make, expected = FILES[name]
    if expected is None:
        result = geometry(make())
        assert result == (2, (1920, 1080), fb.IDENTITY) and result[2] is fb.IDENTITY
    else:
        with pytest.raises(fb.GeometryUnsupported, match=f"^{expected}$"):
            geometry(make())


def test_partition_offsets_must_rise():
    data = bytearray(b.mxf_file([COPY, None, None]))
    rip = data.rindex(fb._MXF_RIP)
    entries = rip + 16 + 4
    for change in (lambda d: d.__setitem__(slice(entries + 4, entries + 12), be64(5)),  # header not at 0
                   lambda d: d.__setitem__(slice(entries + 28, entries + 36), d[entries + 16:entries + 24])):
        changed = bytearray(data)
        change(changed)
        with pytest.raises(fb.GeometryUnsupported, match="^Invalid MXF partition inventory$"):
            geometry(bytes(changed))


def test_copies_that_disagree_in_track_or_umid():
    sets = b.header()
    sets[uid(6)] = (0x3B, {0x3C0A: uid(6), 0x4801: be32(3), 0x4803: uid(7)})
    fields(sets, 9)[0x3006] = be32(3)
    fields(sets, 4)[0x1102] = be32(3)
    assert fb._mxf_metadata_geometry(sets, b.probe_stream())[0] == 3
    with pytest.raises(fb.GeometryUnsupported, match="^MXF partition geometry disagrees$"):
        geometry(b.mxf_file([COPY, b.metadata(sets)]))
    # a copy of another file package cannot also match the probe's UMID
    other = b.header()
    fields(other, 5)[0x4401] = fields(other, 4)[0x1101] = b.MATERIAL_UMID
    with pytest.raises(fb.GeometryUnsupported, match="^MXF probe file package identity disagrees$"):
        geometry(b.mxf_file([COPY, b.metadata(other)]))
