"""The Python face of the one way to write a file, where the programs' table cannot look: what it
flushes before a new file takes the place of the user's."""
import errno
import os

import pytest

from vontra_ko import userfile


@pytest.fixture
def flushes(monkeypatch):
    """The files the writer flushes, by the name each had then; one whose name starts with
    `flushes.failing` fails with EIO."""
    class Flushes(list):
        failing = None

    seen = Flushes()
    real = os.fsync

    def fsync(fd):
        seen.append(os.path.basename(os.readlink(f"/proc/self/fd/{fd}")))
        if seen.failing and seen[-1].startswith(seen.failing):
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        real(fd)
    monkeypatch.setattr(userfile.os, "fsync", fsync)
    return seen


def test_flushed_before_replacing_the_users_file(tmp_path, flushes):
    kept, fresh = tmp_path / "kept.json", tmp_path / "fresh.json"
    kept.write_bytes(b"earlier")
    userfile.write(kept, b"new")
    userfile.write(fresh, b"new")
    assert flushes == [f"kept.json.{os.getpid()}.tmp"]
    assert kept.read_bytes() == fresh.read_bytes() == b"new"

    # A flush that fails leaves the user's file as it was, and nothing beside it.
    kept.write_bytes(b"earlier")
    flushes.failing = "kept.json"
    with pytest.raises(OSError, match=f"Input/output error: '{kept}'"):
        userfile.write(kept, b"new")
    assert kept.read_bytes() == b"earlier"
    assert sorted(os.listdir(tmp_path)) == ["fresh.json", "kept.json"]
