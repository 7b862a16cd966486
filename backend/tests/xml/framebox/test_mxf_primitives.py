"""MXF KLV packets, reference batches, fixed-width properties, and the header metadata
decoder with its references."""

import io

import pytest

import mxfbuilder as b
from mxfbuilder import SET, batch, be16, be32, klv, uid
from vontra_ko.xml import framebox as fb

KEY = fb._MXF_FILL
INSTANCE_UID = bytes.fromhex("060e2b34010101010101150200000000")


def reader(data: bytes) -> fb._Reader:
    return fb._Reader(io.BytesIO(data))


@pytest.mark.parametrize("data,end,expected", [
    (KEY + b"\x00", 17, (KEY, 17, 17)),
    (KEY + b"\x83\x00\x00\x05" + bytes(5), 25, (KEY, 20, 25)),
    (KEY + b"\x88" + bytes(8), 25, (KEY, 25, 25)),
    (KEY + b"\x05" + bytes(5), 22, (KEY, 17, 22)),
    (KEY + b"\x05" + bytes(5), 21, "Truncated MXF KLV"),
    (KEY + b"\x80", 17, "Invalid MXF BER length"),
    (KEY + b"\x89" + bytes(9), 26, "Invalid MXF BER length"),
    (KEY + b"\x82\x00", 18, "Invalid MXF BER length"),  # length bytes would pass the end
    (KEY + b"\x82\x00\x01", 19, "Truncated MXF KLV"),
    (KEY + b"\x82\x00\x00", 19, (KEY, 19, 19)),
    (KEY + b"\x88" + b"\xff" * 8, 25, "Truncated MXF KLV"),
    (b"\x06\x0e\x2b\x35" + KEY[4:] + b"\x00", 17, "Truncated MXF KLV"),
    (KEY + b"\x00", 16, "Invalid MXF KLV inventory"),
])
def test_klv(data, end, expected):
    r = reader(data)
    if isinstance(expected, tuple):
        assert fb._mxf_klv(r, 0, end) == expected
    else:
        with pytest.raises(fb.GeometryUnsupported, match=f"^{expected}$"):
            fb._mxf_klv(r, 0, end)
    assert r.atoms == 1


def test_klv_packet_budget():
    r = reader(KEY + b"\x00")
    r.atoms = fb.MAX_ATOMS - 1
    fb._mxf_klv(r, 0, 17)
    with pytest.raises(fb.GeometryUnsupported, match="^Invalid MXF KLV inventory$"):
        fb._mxf_klv(r, 0, 17)
    assert r.atoms == fb.MAX_ATOMS + 1


@pytest.mark.parametrize("value,size,expected", [
    (be32(0, 16), 16, []),
    (be32(0, 16) + b"x", 16, "Invalid MXF reference batch"),
    (bytes(7), 16, "Truncated MXF reference batch"),
    (be32(1, 18) + bytes(18), 16, "Invalid MXF reference batch"),
    (be32(2, 16) + uid(1) + uid(2), 16, [uid(1), uid(2)]),
    (be32(2, 16) + uid(1) + uid(1), 16, "Ambiguous MXF reference batch"),
    (batch(*(uid(0)[:14] + be16(i) for i in range(4096))), 16, 4096),
    (batch(*(uid(0)[:14] + be16(i) for i in range(4097))), 16, "Invalid MXF reference batch"),
])
def test_batch(value, size, expected):
    if isinstance(expected, str):
        with pytest.raises(fb.GeometryUnsupported, match=f"^{expected}$"):
            fb._mxf_batch(value, size)
    else:
        items = fb._mxf_batch(value, size)
        assert items == expected if isinstance(expected, list) else len(items) == expected


def test_uint_and_ul():
    assert fb._mxf_uint({0x320C: b"\x02"}, 0x320C, 1) == 2
    assert fb._mxf_uint(fields={0x4801: be32(7)}, tag=0x4801) == 7
    for fields in ({0x320C: b"\0\2"}, {}):
        with pytest.raises(fb.GeometryUnsupported, match="^Missing or invalid MXF property 320c$"):
            fb._mxf_uint(fields, 0x320C)
    label = bytes.fromhex("060e2b34010101050401060201050000")
    assert fb._mxf_ul(label) == fb._mxf_ul(label[:7] + b"\x01" + label[8:]) == label[:7] + b"\0" + label[8:]
    assert fb._mxf_ul(b"abc") == b"abc\0"
    assert all(fb._mxf_ul(k) == k for k in fb._MXF_FIELDS)


# ---- header metadata ----------------------------------------------------------------

PRIMER = [(0x3C0A, INSTANCE_UID)]


def raw_set(kind, *props, last=0):
    return klv(SET + bytes([kind, last]), b"".join(be16(t) + be16(len(v)) + v for t, v in props))


def one_set(n=1, kind=0x28, last=0):
    return raw_set(kind, (0x3C0A, uid(n)), last=last)


CASES = {
    "empty": (b"", "Missing MXF header metadata"),
    "only_primer": (b.primer(PRIMER), "Missing MXF header metadata"),
    "only_fill": (klv(fb._MXF_FILL, bytes(3)), "Missing MXF header metadata"),
    "set_before_primer": (one_set() + b.primer(PRIMER), "Missing MXF Primer"),
    "primer_other_version": (klv(fb._MXF_PRIMER[:7] + b"\x02" + fb._MXF_PRIMER[8:],
                                 batch(be16(0x3C0A) + INSTANCE_UID, size=18)) + one_set(), "Missing MXF Primer"),
    "two_primers": (b.primer(PRIMER) * 2 + one_set(), "Ambiguous MXF Primer"),
    "unlisted_tag": (b.primer([(0x3C0B, INSTANCE_UID)]) + one_set(), "Invalid MXF Local Set property"),
    "primer_entry_twice": (b.primer(PRIMER * 2) + one_set(), "Ambiguous MXF reference batch"),
    "tag_two_labels": (b.primer(PRIMER + [(0x3C0A, b.LABELS[0x4801])]) + one_set(), "Ambiguous MXF Primer properties"),
    "label_two_tags": (b.primer(PRIMER + [(0x8001, INSTANCE_UID[:7] + b"\x05" + INSTANCE_UID[8:])]) + one_set(),
                       "Ambiguous MXF Primer properties"),
    "dynamic_uid": (b.primer([(0x8001, INSTANCE_UID[:7] + b"\x05" + INSTANCE_UID[8:])])
                    + raw_set(0x28, (0x8001, uid(1))), {uid(1): (0x28, {0x3C0A: uid(1)})}),
    "unknown_label": (b.primer(PRIMER + [(0x8002, bytes(16))]) + raw_set(0x28, (0x3C0A, uid(1)), (0x8002, b"")),
                      {uid(1): (0x28, {0x3C0A: uid(1), bytes(16): b""})}),
    "three_left": (b.primer(PRIMER) + klv(SET + b"\x28\x00", be16(0x3C0A) + be16(16) + uid(1) + b"abc"),
                   "Invalid or truncated MXF Local Set"),
    "past_the_set": (b.primer(PRIMER) + klv(SET + b"\x28\x00", be16(0x3C0A) + be16(17) + uid(1)),
                     "Invalid MXF Local Set property"),
    "duplicate": (b.primer(PRIMER) + raw_set(0x28, (0x3C0A, uid(1)), (0x3C0A, uid(1))),
                  "Duplicate MXF Local Set property"),
    "same_uid": (b.primer(PRIMER) + one_set() + one_set(), "Missing or ambiguous MXF InstanceUID"),
    "short_uid": (b.primer(PRIMER) + raw_set(0x28, (0x3C0A, uid(1)[1:])), "Missing or ambiguous MXF InstanceUID"),
    "no_uid": (b.primer(PRIMER) + raw_set(0x28), "Missing or ambiguous MXF InstanceUID"),
    "last_key_byte": (b.primer(PRIMER) + one_set(last=0x7F), {uid(1): (0x28, {0x3C0A: uid(1)})}),
    "other_key": (b.primer(PRIMER) + klv(SET[:5] + b"\x13" + SET[6:] + b"\x28\x00", be16(0x3C0A) + be16(16) + uid(2))
                  + one_set(), {uid(1): (0x28, {0x3C0A: uid(1)})}),
    "fill_between": (b.primer(PRIMER) + one_set(1) + klv(fb._MXF_FILL, bytes(4)) + one_set(2, 0x29),
                     {uid(1): (0x28, {0x3C0A: uid(1)}), uid(2): (0x29, {0x3C0A: uid(2)})}),
    "properties_4096": (b.primer(PRIMER + [(0x8000 + i, bytes([i >> 8, i & 255]) + bytes(14)) for i in range(1, 4096)])
                        + raw_set(0x28, (0x3C0A, uid(1)), *((0x8000 + i, b"") for i in range(1, 4096))), 4096),
    "properties_4097": (b.primer(PRIMER + [(0x8000 + i, bytes([i >> 8, i & 255]) + bytes(14)) for i in range(1, 4096)])
                        + raw_set(0x28, (0x3C0A, uid(1)), *((0x8000 + i, b"") for i in range(1, 4096)), (0x8001, b"")),
                        "Invalid or truncated MXF Local Set"),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_metadata(name):
    data, expected = CASES[name]
    r = reader(data)
    if isinstance(expected, str):
        with pytest.raises(fb.GeometryUnsupported, match=f"^{expected}$"):
            fb._mxf_metadata(r, 0, len(data))
    elif isinstance(expected, int):
        (fields,) = [f for _, f in fb._mxf_metadata(r, 0, len(data)).values()]
        assert len(fields) == expected
    else:
        assert fb._mxf_metadata(r, 0, len(data)) == expected


def test_metadata_round_trip():
    sets = b.header()
    data = b.metadata(sets)
    assert fb._mxf_metadata(reader(data), 0, len(data)) == sets


def test_resolve_and_picture_tracks():
    sets = b.header()
    assert fb._mxf_resolve(sets, uid(2), {0x3B}) is sets[uid(2)][1]
    for ref, kinds in ((None, {0x3B}), (uid(2)[1:], {0x3B}), (uid(2), {0x0F}), (uid(8), {0x3B})):
        with pytest.raises(fb.GeometryUnsupported, match="^Unresolved MXF track/descriptor source reference$"):
            fb._mxf_resolve(sets, ref, kinds)
    package = sets[uid(1)][1]
    assert fb._mxf_picture_tracks(sets, package) == [(sets[uid(2)][1], sets[uid(3)][1])]
    assert fb._mxf_picture_tracks(sets, package)[0][0] is sets[uid(2)][1]

    # a sound track is walked, a picture label of another version is returned, two come in batch order
    sets[uid(20)] = (0x3B, {0x3C0A: uid(20), 0x4801: be32(3), 0x4803: uid(21)})
    sets[uid(21)] = (0x0F, {0x3C0A: uid(21), 0x0201: b.SOUND})
    sets[uid(22)] = (0x3B, {0x3C0A: uid(22), 0x4801: be32(4), 0x4803: uid(23)})
    sets[uid(23)] = (0x0F, {0x3C0A: uid(23), 0x0201: b.PICTURE[:7] + b"\x05" + b.PICTURE[8:]})
    package[0x4403] = batch(uid(22), uid(20), uid(2))
    assert [t[0x4801] for t, _ in fb._mxf_picture_tracks(sets, package)] == [be32(4), be32(1)]

    refusals = [
        ({}, "Truncated MXF reference batch"),
        ({0x4403: batch(uid(2), size=18)[:8] + uid(2)}, "Invalid MXF reference batch"),
        ({0x4403: batch(uid(3))}, "Unresolved MXF track/descriptor source reference"),
        ({0x4403: batch(uid(30))}, "Unresolved MXF track/descriptor source reference"),
        ({0x4403: batch(uid(31))}, "Missing MXF track data definition"),
        ({0x4403: batch(uid(32))}, "Missing MXF track data definition"),
        ({0x4403: batch(uid(34))}, "Unresolved MXF track/descriptor source reference"),
    ]
    sets[uid(30)] = (0x39, {0x3C0A: uid(30), 0x4803: uid(3)})  # an event track
    sets[uid(31)] = (0x3B, {0x3C0A: uid(31), 0x4803: uid(33)})
    sets[uid(32)] = (0x3B, {0x3C0A: uid(32), 0x4803: uid(21)})
    sets[uid(33)] = (0x0F, {0x3C0A: uid(33), 0x0201: b.SOUND[:15]})
    sets[uid(34)] = (0x3B, {0x3C0A: uid(34), 0x4803: uid(4)})  # names a source clip
    sets[uid(21)][1].pop(0x0201)
    for pkg, message in refusals:
        with pytest.raises(fb.GeometryUnsupported, match=f"^{message}$"):
            fb._mxf_picture_tracks(sets, pkg)
