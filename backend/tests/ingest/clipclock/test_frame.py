"""Module frame (constants, patterns, budgets, refusals, rational) and file identity (leases,
descriptor checks, content digests)."""

import dataclasses
import hashlib
import io
import os
import random
import subprocess
import sys
from fractions import Fraction

import pytest

from vontra_ko.modules.ingest import clipclock as cc

LOAD_ORDER = [
    "CHILDREN", "background_cmd", "EXTRACTOR_VERSION", "TOOL_SHA256", "BUILD_INFO_SHA256", "SOURCE_SHA256",
    "_HEX", "_INT", "Unsupported", "Cancelled", "Limits", "rational", "file_lease", "_fd_matches",
    "digest_stream", "_Boxes", "_one", "_full", "_time_header", "_table", "_run_values", "parse_container",
    "atom_url_self", "iter_zero",
]


def test_module_binds_its_names_in_load_order():
    names = [n for n in vars(cc) if n in LOAD_ORDER]
    assert names == LOAD_ORDER
    assert cc.EXTRACTOR_VERSION == "mov-timing-1"
    for pin in (cc.TOOL_SHA256, cc.BUILD_INFO_SHA256, cc.SOURCE_SHA256):
        assert cc._HEX.fullmatch(pin)


def test_loading_fails_without_the_child_registry():
    code = ("import sys, types; sys.modules['vontra_ko.modules.jobs.children'] = types.ModuleType('x');\n"
            "import vontra_ko.modules.ingest.clipclock")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode != 0 and "ImportError" in done.stderr


@pytest.mark.parametrize("value, expected", [
    (0, ("0", "1")), (25, ("25", "1")), (Fraction(2, 4), ("1", "2")), (Fraction(-3, 6), ("-1", "2")),
    (Fraction(30000, 1001), ("30000", "1001")), ("-6/4", ("-3", "2")), (0.5, ("1", "2")),
])
def test_rational_writes_lowest_terms(value, expected):
    assert cc.rational(value) == {"numerator": expected[0], "denominator": expected[1]}


@pytest.mark.parametrize("value, error", [("1/0", ZeroDivisionError), ("x", ValueError), (None, TypeError)])
def test_rational_errors_are_the_fractions_own(value, error):
    with pytest.raises(error):
        cc.rational(value)


@pytest.mark.parametrize("text, ok", [
    ("0", True), ("-12", True), ("1234567890123456789012", True), ("-0", True),
    ("", False), ("007", False), ("+1", False), (" 1", False), ("1 ", False), ("1\n", False),
])
def test_int_pattern(text, ok):
    assert bool(cc._INT.fullmatch(text)) is ok


@pytest.mark.parametrize("text, ok", [
    ("0123456789abcdef" * 4, True), ("a" * 63, False), ("a" * 65, False), ("A" + "a" * 63, False),
    ("a" * 64 + "\n", False),
])
def test_hex_pattern(text, ok):
    assert bool(cc._HEX.fullmatch(text)) is ok


def test_limits_is_an_immutable_record_of_ten_budgets():
    assert cc.Limits() == cc.Limits(max_depth=8)
    changed = cc.Limits(max_samples=10)
    differing = [f.name for f in dataclasses.fields(cc.Limits) if getattr(changed, f.name) != getattr(cc.Limits(), f.name)]
    assert differing == ["max_samples"]
    assert [f.name for f in dataclasses.fields(cc.Limits)] == [
        "max_file_bytes", "max_samples", "max_atoms", "max_atom_bytes", "max_metadata_bytes", "max_depth",
        "max_line_bytes", "max_output_bytes", "max_stderr_bytes", "active_seconds"]
    assert type(cc.Limits().active_seconds) is float and cc.Limits().max_file_bytes == 1 << 40
    with pytest.raises(dataclasses.FrozenInstanceError):
        changed.max_samples = 11


def test_unsupported_is_an_invalid_value_with_the_reason_as_its_text():
    with pytest.raises(ValueError) as caught:
        raise cc.Unsupported("complex-edit-list")
    assert str(caught.value) == "complex-edit-list" and caught.value.args == ("complex-edit-list",)
    assert issubclass(cc.Cancelled, Exception) and not issubclass(cc.Cancelled, ValueError)


# ---- digest_stream ----------------------------------------------------------------

class Short(io.BytesIO):
    """A file that returns at most 1000 bytes per read."""

    def read(self, n=-1):
        return super().read(min(n, 1000) if n >= 0 else 1000)


MIB = 1 << 20


@pytest.mark.parametrize("size, checkpoints, progress", [
    (0, 1, []), (MIB, 2, [MIB]), (MIB + 1, 3, [MIB, MIB + 1]),
])
def test_digest_stream_reads_whole_blocks_with_checkpoints_and_progress(size, checkpoints, progress):
    data = bytes(i % 251 for i in range(size))
    calls, seen = [], []
    source = io.BytesIO(data)
    source.seek(size // 2)
    digest, total = cc.digest_stream(source, checkpoint=lambda: calls.append(1), progress=seen.append)
    assert (digest, total) == (hashlib.sha256(data).hexdigest(), size)
    assert len(calls) == checkpoints and seen == progress and source.tell() == size


def test_digest_stream_budget_and_short_reads():
    assert cc.digest_stream(io.BytesIO(b"x" * 10), limits=cc.Limits(max_file_bytes=10))[1] == 10
    seen = []
    with pytest.raises(cc.Unsupported, match="^file-byte-budget$"):
        cc.digest_stream(io.BytesIO(b"x" * 11), limits=cc.Limits(max_file_bytes=10), progress=seen.append)
    assert seen == []
    data = random.Random(5000).randbytes(5000)  # any bytes; the seed makes a failure repeatable
    assert cc.digest_stream(Short(data), progress=0) == (hashlib.sha256(data).hexdigest(), 5000)


def test_digest_stream_passes_the_callers_errors_through():
    def stop():
        raise cc.Cancelled()
    with pytest.raises(cc.Cancelled):
        cc.digest_stream(io.BytesIO(b"abc"), checkpoint=stop)
    with pytest.raises(KeyError):
        cc.digest_stream(io.BytesIO(b"abc"), progress={}.__getitem__)


# ---- file_lease and _fd_matches ------------------------------------------------------

def test_file_lease_of_a_link_names_both_paths_and_the_targets_status(tmp_path):
    target = tmp_path / "clip.mov"
    target.write_bytes(b"12345")
    link = tmp_path / "link.mov"
    link.symlink_to(target)
    lease = cc.file_lease(link)
    st = os.stat(target)
    assert lease == {
        "requested_path": str(link), "resolved_path": str(target), "device": str(st.st_dev),
        "inode": str(st.st_ino), "size": "5", "mtime_ns": str(st.st_mtime_ns), "ctime_ns": str(st.st_ctime_ns)}
    assert list(lease) == ["requested_path", "resolved_path", "device", "inode", "size", "mtime_ns", "ctime_ns"]


def test_file_lease_keeps_dot_dot_as_asked_and_refuses_what_is_not_a_file(tmp_path, monkeypatch):
    (tmp_path / "sub").mkdir()
    (tmp_path / "f.bin").write_bytes(b"")
    monkeypatch.chdir(tmp_path)
    lease = cc.file_lease("sub/./../f.bin")
    assert lease["requested_path"] == str(tmp_path / "sub" / ".." / "f.bin")
    assert lease["resolved_path"] == str(tmp_path / "f.bin")
    with pytest.raises(cc.Unsupported, match="^not-a-regular-file$"):
        cc.file_lease(tmp_path / "sub")
    with pytest.raises(FileNotFoundError):
        cc.file_lease(tmp_path / "missing.mov")


def test_fd_matches_follows_content_not_names(tmp_path):
    # Linux changes a file's status-change time when it is renamed, so a rename does not
    # match here; what never counts are the two path entries.
    path = tmp_path / "clip.mov"
    path.write_bytes(b"abc")
    lease = cc.file_lease(path)
    with open(path, "rb") as f:
        assert cc._fd_matches(f, lease)
        assert cc._fd_matches(source=f, expected={**lease, "requested_path": "/x", "resolved_path": "/y"})
        assert not cc._fd_matches(f, {**lease, "size": 3})
        with pytest.raises(KeyError):
            cc._fd_matches(f, {k: v for k, v in lease.items() if k != "ctime_ns"})
        with open(path, "ab") as g:
            g.write(b"d")
        assert not cc._fd_matches(f, lease)
