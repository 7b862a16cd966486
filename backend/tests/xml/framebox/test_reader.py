"""The bounded reader over a BytesIO: atom walks, budgets and their exact boundaries."""

import io

import pytest

from boxtree import be32, be64
from vontra_ko.xml import framebox as fb

ATOM = be32(8) + b"free"


def reader(data: bytes) -> fb._Reader:
    return fb._Reader(io.BytesIO(data))


@pytest.mark.parametrize("data,depth,expected", [
    (b"", 0, []),
    (ATOM, 6, [(b"free", 8, 8)]),
    (ATOM + be32(0) + b"mdat" + b"xyz", 0, [(b"free", 8, 8), (b"mdat", 16, 19)]),
    (be32(1) + b"wide" + be64(16), 0, [(b"wide", 16, 16)]),
    (ATOM + b"1234567", 0, "Invalid geometry atom inventory"),
    (ATOM + b"1", 0, "Invalid geometry atom inventory"),
    (b"", 7, "Geometry container depth exceeded"),
    (be32(7) + b"free", 0, "Geometry atom exceeds its parent"),
    (be32(2) + b"free", 0, "Geometry atom exceeds its parent"),
    (be32(9) + b"free", 0, "Geometry atom exceeds its parent"),
    (be32(1) + b"wide" + be64(0), 0, "Geometry atom exceeds its parent"),
    (be32(1) + b"wide" + be64(15), 0, "Geometry atom exceeds its parent"),
    (be32(1) + b"wide" + be64(2**64 - 1), 0, "Geometry atom exceeds its parent"),
    (be32(1) + b"wide" + b"1234567", 0, "Truncated extended geometry atom"),
    (be32(1) + b"wide", 0, "Truncated extended geometry atom"),
])
def test_boxes(data, depth, expected):
    r = reader(data)
    if isinstance(expected, list):
        assert r.boxes(0, len(data), depth) == expected
    else:
        with pytest.raises(fb.GeometryUnsupported, match=f"^{expected}$"):
            r.boxes(0, len(data), depth)


def test_ranges_and_kinds():
    r = reader(ATOM * 2)
    assert r.boxes(16, 8) == [] and r.boxes(8, 8) == [] and r.atoms == 0
    with pytest.raises(fb.GeometryUnsupported, match="^Geometry container depth exceeded$"):
        r.boxes(16, 8, 7)
    boxes = r.boxes(0, 16)
    assert r.one(boxes[:1], b"free") is boxes[0]
    for kinds, kind in ((boxes, b"free"), (boxes, b"FREE"), ([], b"free")):
        with pytest.raises(fb.GeometryUnsupported, match="^Missing or ambiguous geometry atom$"):
            r.one(kinds, kind)
    # a range past the file: the header read comes up short
    with pytest.raises(fb.GeometryUnsupported, match="^Truncated geometry metadata$"):
        r.boxes(16, 24)


def test_atom_budget_spans_walks():
    r = reader(ATOM * 2)
    r.atoms = 4094
    r.boxes(0, 16)
    assert r.atoms == 4096
    with pytest.raises(fb.GeometryUnsupported, match="^Invalid geometry atom inventory$"):
        r.boxes(0, 8)
    assert r.atoms == 4097


def test_byte_budget_and_reads():
    data = bytes(range(32))
    r = reader(data)
    assert r.read(4, 0) == b"" and r.bytes == 0
    r.bytes = fb.MAX_METADATA - 4
    assert r.read(4, 4) == data[4:8] and r.bytes == fb.MAX_METADATA
    with pytest.raises(fb.GeometryUnsupported, match="^Geometry metadata byte limit exceeded$"):
        r.read(0, 1)
    r = reader(data)
    for size in (-1, fb.MAX_METADATA + 1, 2**70):
        with pytest.raises(fb.GeometryUnsupported, match="^Geometry metadata byte limit exceeded$"):
            r.read(0, size)
    assert r.bytes == 0
    with pytest.raises(fb.GeometryUnsupported, match="^Truncated geometry metadata$"):
        r.read(30, 10)
    assert r.bytes == 10
    with pytest.raises((OSError, ValueError)):
        r.read(-1, 1)


def test_body_limit():
    data = be32(12) + b"pasp" + b"abcd"
    r = reader(data)
    (box,) = r.boxes(0, len(data))
    assert r.body(box, 4) == b"abcd"
    r.bytes = 0
    with pytest.raises(fb.GeometryUnsupported, match="^Geometry atom byte limit exceeded$"):
        r.body(box, 3)
    assert r.bytes == 0
