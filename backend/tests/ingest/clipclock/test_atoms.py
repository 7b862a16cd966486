"""The atom reader and the decoders of time headers and sample tables: edge tables, and
agreement with the plain-Python statement on generated inputs."""

import io
import struct

import pytest
from hypothesis import given, strategies as st

import reference as ref
from movbuilder import be32, be64
from vontra_ko.modules.ingest import clipclock as cc


def boxes_over(data, **limits):
    calls = []
    reader = cc._Boxes(io.BytesIO(data), cc.Limits(**limits), lambda: calls.append(1))
    return reader, calls


def refused(fn, *args, **kwargs):
    """The reason of a refusal, or the result."""
    try:
        return fn(*args, **kwargs)
    except (cc.Unsupported, ref.Unsupported) as e:
        return str(e)


FREE8 = be32(8) + b"free"
# (file bytes, start, end, depth, limits) -> boxes or reason
CHILDREN_ROWS = [
    ("empty range", b"", 0, 0, 0, {}, []),
    ("start past end", FREE8, 8, 0, 0, {}, []),
    ("depth above the budget, empty range", b"", 0, 0, 9, {}, "atom-depth-budget"),
    ("depth at the budget", FREE8, 0, 8, 8, {}, [(b"free", 8, 8)]),
    ("size 0 runs to the range end", be32(0) + b"mdat" + bytes(4), 0, 12, 0, {}, [(b"mdat", 8, 12)]),
    ("large size 16: empty body", be32(1) + b"wide" + be64(16), 0, 16, 0, {}, [(b"wide", 16, 16)]),
    ("large size 0", be32(1) + b"wide" + be64(0) + bytes(8), 0, 24, 0, {}, "invalid-atom-range"),
    ("large size 1", be32(1) + b"wide" + be64(1) + bytes(8), 0, 24, 0, {}, "invalid-atom-range"),
    ("large size 15", be32(1) + b"wide" + be64(15) + bytes(8), 0, 24, 0, {}, "invalid-atom-range"),
    ("size 2", be32(2) + b"tiny" + bytes(8), 0, 16, 0, {}, "invalid-atom-range"),
    ("size 7", be32(7) + b"tiny" + bytes(8), 0, 16, 0, {}, "invalid-atom-range"),
    ("box past the range", be32(16) + b"free" + bytes(8), 0, 12, 0, {}, "invalid-atom-range"),
    ("3 bytes left at the end of the file", FREE8 + b"abc", 0, 11, 0, {}, "truncated-atom"),
    ("3 bytes left inside the file", FREE8 + b"abc" + bytes(20), 0, 11, 0, {}, "invalid-atom-range"),
    ("leftover announcing a large size", FREE8 + be32(1) + b"wide" + b"\0\0", 0, 11, 0, {},
     "truncated-extended-atom"),
]


@pytest.mark.parametrize("data, start, end, depth, limits, expected",
                         [r[1:] for r in CHILDREN_ROWS], ids=[r[0] for r in CHILDREN_ROWS])
def test_children_tiles_a_range(data, start, end, depth, limits, expected):
    reader, calls = boxes_over(data, **limits)
    assert refused(reader.children, start, end, depth) == expected
    boxes = ref.Boxes(io.BytesIO(data), ref.Limits(**limits), lambda: None)
    assert refused(boxes.children, start, end, depth) == expected
    assert reader.atoms == boxes.atoms == len(calls)


def test_atom_budget_spans_every_listing_of_one_reader():
    data = FREE8 * 4
    reader, calls = boxes_over(data, max_atoms=3)
    assert len(reader.children(0, 16)) == 2
    assert refused(reader.children, 16, 32) == "atom-count-budget"
    assert reader.atoms == 4 and len(calls) == 4


def test_body_budgets_and_truncation():
    data = be32(8 + 4) + b"a4__" + b"abcd" + be32(8 + 5) + b"a5__" + b"abcde"
    reader, _ = boxes_over(data, max_atom_bytes=4)
    first, second = reader.children(0, len(data))
    assert reader.body(first) == b"abcd" and reader.metadata_bytes == 4
    assert refused(reader.body, second) == "metadata-byte-budget"
    reader, _ = boxes_over(data, max_metadata_bytes=9)
    assert reader.body(first) == b"abcd" and reader.body(second) == b"abcde"
    assert reader.body((b"wide", 16, 16)) == b"" and reader.metadata_bytes == 9
    assert refused(reader.body, first) == "metadata-byte-budget" and reader.metadata_bytes == 13
    reader, _ = boxes_over(data[:-2])
    assert refused(reader.body, (b"a5__", 20, 25)) == "truncated-atom-body" and reader.metadata_bytes == 5
    assert reader.inside((b"x", 0, 12), 1)[0] == (b"a4__", 8, 12)


def test_one_picks_a_single_box():
    boxes = [(b"moov", 8, 16), (b"free", 16, 24), (b"free", 24, 32), (b"\xe9xyz", 32, 40)]
    assert cc._one(boxes, b"moov") is boxes[0]
    assert cc._one(boxes, b"mdat", optional=True) is None
    assert cc._one(boxes, b"moov", True) == boxes[0]
    for name, optional, reason in [(b"mdat", False, "missing-or-duplicate-mdat"),
                                   (b"free", True, "missing-or-duplicate-free"),
                                   (b"\xe9abc", False, "missing-or-duplicate-\ufffdabc")]:
        assert refused(cc._one, boxes, name, optional) == reason


@pytest.mark.parametrize("data, versions, expected", [
    (b"\0\0\0\0", (0,), 0), (b"\1\0\0\0xyz", (0, 1), 1), (b"\0\0\0", (0,), "unknown-box-version-or-flags"),
    (b"\0\0\0\1", (0,), "unknown-box-version-or-flags"), (b"\2\0\0\0", {0, 1}, "unknown-box-version-or-flags"),
])
def test_full_box_prefix(data, versions, expected):
    assert refused(cc._full, data, versions) == expected


def test_small_constants():
    assert cc.atom_url_self() == bytes.fromhex("0000000c75726c2000000001")
    assert list(cc.iter_zero(0)) == [] and list(cc.iter_zero(3)) == [0, 0, 0]
    with pytest.raises(TypeError):
        next(cc.iter_zero(1.5))


def header_v0(scale, duration, extra=b""):
    return b"\0\0\0\0" + be32(0, 0, scale, duration) + extra


def header_v1(scale, duration, cut=0):
    body = b"\1\0\0\0" + be64(0, 0) + be32(scale) + be64(duration)
    return body[:len(body) - cut]


@pytest.mark.parametrize("data, expected", [
    (header_v0(600, 1200), (600, 1200)), (header_v0(600, 1200)[:19], "short-time-header"),
    (header_v0(600, 1200, b"extra"), (600, 1200)), (header_v1(90000, 1 << 40), (90000, 1 << 40)),
    (header_v1(90000, 5, cut=1), "short-time-header"), (header_v0(600, 2**32 - 1), "unknown-time-duration"),
    (header_v1(600, 2**32 - 1), (600, 2**32 - 1)), (header_v1(600, 2**64 - 1), "unknown-time-duration"),
    (header_v0(0, 10), "unknown-time-duration"), (header_v0(600, 0), "unknown-time-duration"),
    (b"\2" + header_v0(600, 10)[1:], "unknown-box-version-or-flags"),
    (b"\0\0\0\1" + header_v0(600, 10)[4:], "unknown-box-version-or-flags"),
])
def test_time_header(data, expected):
    assert refused(cc._time_header, data) == expected


@pytest.mark.parametrize("data, width, versions, expected", [
    (b"\0\0\0", 4, (0,), "unknown-box-version-or-flags"), (b"\0\0\0\0\0\0\0", 4, (0,), "short-table-header"),
    (b"\0\0\0\0" + be32(0), 4, (0,), (0, 0)), (b"\0\0\0\0" + be32(0) + b"x", 4, (0,), "invalid-table-size"),
    (b"\1\0\0\0" + be32(2) + bytes(24), 12, (0, 1), (1, 2)), (b"\0\0\0\0" + be32(2) + bytes(23), 12, (0,),
                                                            "invalid-table-size"),
])
def test_table_prefix(data, width, versions, expected):
    assert refused(cc._table, data, width, versions=versions) == expected


def rle(entries, version=0):
    return bytes([version, 0, 0, 0]) + be32(len(entries)) + b"".join(be32(r) + be32(v) for r, v in entries)


def pulls(iterator, limit):
    """Values up to `limit` pulls, then the refusal or the end (after which pulls stop)."""
    out = []
    for _ in range(limit):
        try:
            out.append(next(iterator))
        except StopIteration:
            out.append("end")
            break
        except (cc.Unsupported, ref.Unsupported) as e:
            out.append(str(e))
            out.append("end" if next(iterator, "end") == "end" else "more")
            break
    return out


@pytest.mark.parametrize("entries, version, signed, count, limits, expected", [
    ([], 0, False, 0, {}, ["end"]),
    ([], 0, False, 5, {}, ["incomplete-rle", "end"]),
    ([(2, 1001), (1, 2002)], 0, False, 3, {}, [1001, 1001, 2002, "end"]),
    ([(2, 1001), (1, 2002)], 0, False, 2, {}, [1001, 1001, "invalid-rle-count", "end"]),
    ([(2, 1001), (1, 2002)], 0, False, 4, {}, [1001, 1001, 2002, "incomplete-rle", "end"]),
    ([(1, 5), (0, 6), (1, 7)], 0, False, 9, {}, [5, "invalid-rle-count", "end"]),
    ([(1, 0xFFFFFFFF)], 1, True, 1, {}, [-1, "end"]),
    ([(1, 0xFFFFFFFF)], 0, True, 1, {}, [2**32 - 1, "end"]),
    ([(1, 0xFFFFFFFF)], 1, False, 1, {}, ["unknown-box-version-or-flags", "end"]),
    ([(11, 1)], 0, False, 20, {"max_samples": 10}, ["invalid-rle-count", "end"]),
])
def test_run_values(entries, version, signed, count, limits, expected):
    values = cc._run_values(rle(entries, version), signed, count, cc.Limits(**limits))
    assert pulls(values, count + 3) == expected


def test_run_values_reads_nothing_until_pulled():
    values = cc._run_values(None, False, 1, None)  # neither the body nor the budgets are looked at
    with pytest.raises((TypeError, AttributeError)):
        next(values)


# ---- Agreement with the plain-Python statement ------------------------------------------

@given(entries=st.lists(st.tuples(st.integers(0, 6), st.sampled_from([0, 1, 1001, 0x80000000, 0xFFFFFFFF])),
                        max_size=5),
       version=st.integers(0, 2), signed=st.booleans(), count=st.integers(0, 20), max_samples=st.integers(0, 20),
       tail=st.sampled_from([b"", b"\0"]))
def test_run_values_agree_with_the_statement(entries, version, signed, count, max_samples, tail):
    data = rle(entries, version) + tail
    mine = cc._run_values(data, signed, count, cc.Limits(max_samples=max_samples))
    theirs = ref.run_values(data, signed, count, ref.Limits(max_samples=max_samples))
    assert pulls(mine, count + 3) == pulls(theirs, count + 3)


box_headers = st.one_of(
    st.builds(lambda size, name: be32(size) + name, st.sampled_from([0, 2, 8, 9, 12, 16, 24, 40]),
              st.sampled_from([b"moov", b"free", b"\xff\x00ab"])),
    st.builds(lambda size: be32(1) + b"wide" + be64(size), st.sampled_from([0, 15, 16, 17, 24, 2**64 - 1])),
    st.binary(max_size=6),
)


@given(parts=st.lists(box_headers, max_size=6), start=st.integers(0, 12), span=st.integers(-2, 60),
       depth=st.integers(0, 3), max_atoms=st.integers(0, 6), max_depth=st.integers(0, 3))
def test_children_agree_with_the_statement(parts, start, span, depth, max_atoms, max_depth):
    data = b"".join(parts)
    limits = dict(max_atoms=max_atoms, max_depth=max_depth)
    mine, my_calls = boxes_over(data, **limits)
    their_calls = []
    theirs = ref.Boxes(io.BytesIO(data), ref.Limits(**limits), lambda: their_calls.append(1))

    def outcome(fn):
        try:
            return fn(start, start + span, depth)
        except ValueError as e:
            return str(e)

    assert outcome(mine.children) == outcome(theirs.children)
    assert (mine.atoms, len(my_calls)) == (theirs.atoms, len(their_calls))
