"""The Framebox record's profile check, file leases, and the currency check."""

import dataclasses
import os
from fractions import Fraction

import numpy as np
import pytest

from vontra_ko.xml import framebox as fb

PROFILE = "Original geometry is outside the identity/SAR1 profile"


class Int(int):
    pass


@pytest.fixture
def original(tmp_path):
    path = tmp_path / "clip.mov"
    path.write_bytes(b"original")
    return path


@pytest.fixture
def record(original, tool):
    return fb.Framebox((1920, 1080), Fraction(1), fb.IDENTITY, 0, 1, fb.capture_lease(original), tool)


def test_constants():
    assert fb.IDENTITY == (65536, 0, 0, 0, 65536, 0, 0, 0, 1073741824)
    assert (fb.MAX_METADATA, fb.MAX_ATOMS) == (16777216, 4096)
    assert [len(x) for x in (fb._MXF_SET, fb._MXF_PARTITION, fb._MXF_PRIMER, fb._MXF_FILL, fb._MXF_RIP,
                             fb._MXF_PICTURE, fb._MXF_OP1A)] == [14, 13, 16, 16, 16, 16, 16]
    rows = fb._MXF_FIELD_LABELS.split("\n")
    assert rows[0] == rows[-1] == "" and len(rows) == 61
    assert list(fb._MXF_FIELDS.values()) == [int(r.split()[0], 16) for r in rows[1:-1]]
    assert all(k[7] == 0 and len(k) == 16 for k in fb._MXF_FIELDS)
    assert fb._MXF_FIELDS[bytes.fromhex("060e2b34010101000101150200000000")] == 0x3C0A
    assert isinstance(fb._MXF_PICTURE_FIELDS, frozenset) and len(fb._MXF_PICTURE_FIELDS) == 64
    assert {0x3005, 0x321A, 0x330B, 0x3409, 0x8008, 0x8080} <= fb._MXF_PICTURE_FIELDS


def test_records_are_frozen_values(record):
    assert record.version == 1 and record.provenance == "original-mov-mp4-geometry-v1"
    assert record.intrinsic_cw == 0
    other = dataclasses.replace(record, provenance="original-mxf-op1a-geometry-v1")
    assert other != record and hash(dataclasses.replace(other, provenance=record.provenance)) == hash(record)
    with pytest.raises(dataclasses.FrozenInstanceError):
        record.track_id = 2
    assert [f.name for f in dataclasses.fields(fb.FileLease)] == [
        "requested_path", "resolved_path", "device", "inode", "size", "mtime_ns", "ctime_ns"]
    assert issubclass(fb.GeometryUnsupported, ValueError)


@pytest.mark.parametrize("field,value,ok", [
    ("raw_size", (1, 1), True), ("raw_size", (65535, 65535), True), ("raw_size", (0, 1080), False),
    ("raw_size", (65536, 1080), False), ("raw_size", (1920.0, 1080), False), ("raw_size", (True, 1080), False),
    ("raw_size", [1920, 1080], False), ("raw_size", (1920, 1080, 1), False), ("raw_size", (np.int64(1920), 1080), False),
    ("sar", Fraction(2, 2), True), ("sar", 1, False), ("sar", 1.0, False), ("sar", Fraction(4, 3), False),
    ("version", True, False), ("version", 2, False), ("version", "1", False), ("version", Int(1), False),
    ("matrix", list(fb.IDENTITY), False), ("matrix", (65536.0,) + fb.IDENTITY[1:], False),
    ("matrix", fb.IDENTITY[:8], False), ("stream_index", -1, False), ("stream_index", 0, True),
    ("stream_index", np.int64(0), False), ("track_id", 0, False), ("track_id", 1, True),
    ("track_id", 2**70, True), ("lease", None, False), ("probe_tool", None, False),
    ("provenance", "original-mxf-op1a-geometry-v1", True), ("provenance", "original", False),
])
def test_validate_profile(record, field, value, ok):
    changed = dataclasses.replace(record, **{field: value})
    if ok:
        changed.validate_profile()
        return
    for check in (changed.validate_profile, lambda: changed.intrinsic_cw):
        with pytest.raises(fb.GeometryUnsupported, match=f"^{PROFILE}$"):
            check()


def test_lease_subclass_passes_the_profile(record):
    Sub = dataclasses.make_dataclass("Sub", [], bases=(fb.FileLease,), frozen=True)
    dataclasses.replace(record, lease=Sub(*dataclasses.astuple(record.lease))).validate_profile()


def test_capture_lease_paths(tmp_path, original, monkeypatch):
    link = tmp_path / "link.mov"
    link.symlink_to(original)
    (tmp_path / "sub").mkdir()
    monkeypatch.chdir(tmp_path / "sub")
    st = os.stat(original)
    lease = fb.capture_lease(link)
    assert (lease.requested_path, lease.resolved_path) == (str(link), str(original))
    assert (lease.device, lease.inode, lease.size, lease.mtime_ns, lease.ctime_ns) == (
        st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    assert fb.capture_lease(".//.././clip.mov").requested_path == f"{tmp_path}/sub/../clip.mov"
    assert fb.capture_lease("../clip.mov").resolved_path == str(original)


def test_capture_lease_refusals(tmp_path):
    loop = tmp_path / "loop"
    loop.symlink_to(loop)
    dir_link = tmp_path / "dir_link"
    dir_link.symlink_to(tmp_path)
    for path in (tmp_path, dir_link):
        with pytest.raises(fb.GeometryUnsupported, match="^Geometry requires a regular original file$"):
            fb.capture_lease(path)
    with pytest.raises(FileNotFoundError):
        fb.capture_lease(tmp_path / "missing.mov")
    with pytest.raises(OSError) as e:
        fb.capture_lease(loop)
    assert type(e.value) is OSError and e.value.errno == 40  # ELOOP, not RuntimeError


def test_fd_matches(original):
    lease = fb.capture_lease(original)
    with open(original, "rb") as f:
        assert fb._fd_matches(f, lease)
        assert fb._fd_matches(f, dataclasses.replace(lease, size=float(lease.size)))
        assert not fb._fd_matches(f, dataclasses.replace(lease, size=str(lease.size)))
    with open(original, "ab") as f:
        f.write(b"more")
        f.flush()
        assert not fb._fd_matches(f, lease)


def test_validate_current(tmp_path, original, record, tool):
    record.validate_current(original)
    elsewhere = tmp_path / "other.mov"
    elsewhere.write_bytes(b"original")
    with pytest.raises(fb.GeometryUnsupported, match="^Original or geometry tool changed after preparation$"):
        record.validate_current(elsewhere)
    os.utime(original, ns=(1, 1))
    with pytest.raises(fb.GeometryUnsupported, match="^Original or geometry tool changed after preparation$"):
        record.validate_current(original)

    fake_tool = tmp_path / "ffprobe"
    fake_tool.write_bytes(b"tool")
    with_tool = dataclasses.replace(record, lease=fb.capture_lease(original), probe_tool=fb.capture_lease(fake_tool))
    with_tool.validate_current(original)
    fake_tool.write_bytes(b"tool, replaced")
    with pytest.raises(fb.GeometryUnsupported, match="^Original or geometry tool changed after preparation$"):
        with_tool.validate_current(original)
    fake_tool.unlink()
    with pytest.raises(fb.GeometryUnsupported, match="^Original geometry is no longer available$") as e:
        with_tool.validate_current(original)
    assert isinstance(e.value.__cause__, FileNotFoundError)

    original.unlink()
    with pytest.raises(fb.GeometryUnsupported, match=f"^{PROFILE}$"):
        dataclasses.replace(with_tool, track_id=0).validate_current(original)
    with pytest.raises(fb.GeometryUnsupported, match="^Original geometry is no longer available$"):
        with_tool.validate_current(original)
