"""Paths written into scripts and build files, quoted for what reads them.

Each quoter against its real reader, over the names users give their folders (a space, an
apostrophe, double quotes, `$`, a backslash, letters beyond ASCII, a newline): sh runs the
script, `cmake -P` reads the CMake file, and the build's launcher of the backend is packed and
started from such a folder (the C++ quoters are tested against sh and GLib's desktop-entry
launcher in backend/native/quoted/tests). That every script and build file takes its values
through the quoters is scripts/lint's rule.
"""

from __future__ import annotations

import os
import subprocess
import tarfile
from pathlib import Path

import pytest

import quoted

ROOT = Path(os.environ.get("VONTRA_SOURCE_DIR") or Path(__file__).resolve().parents[3])
# The children run without the sanitizer runtime a sanitized test run preloads.
ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

HOSTILE = [
    "My Projects/Bob's Müsik vontra",
    'a "quoted" \'word\'',
    "$HOME $(id) ${x} `id`",
    "back\\slash \\n \\\\ \\'",
    "a\nnew line and a\ttab",
    ";&|<>*?[]~#!{} (x) @v@",
    "-n",
]


def run(argv: list, **kw) -> subprocess.CompletedProcess[bytes]:
    """Runs a program to its end, its output kept."""
    return subprocess.run(argv, env=ENV, capture_output=True, timeout=120, check=False, **kw)


def words(out: bytes) -> list[str]:
    """The words a run printed, each followed by a NUL."""
    return out.decode("utf-8", "surrogateescape").split("\0")[:-1]


def folder_named(base: Path, value: str) -> Path:
    """A folder whose own name is `value` (a slash in it read as another folder)."""
    folder = base / value.strip("/")
    folder.mkdir(parents=True)
    return folder


def test_sh_words_come_back_unchanged(tmp_path: Path) -> None:
    values = [*HOSTILE, "", "not UTF-8: \udcff\udcfe"]
    script = tmp_path / "words"
    script.write_text("#!/bin/sh\nprintf '%s\\0' " + " ".join(quoted.sh(v) for v in values) + "\n",
                      errors="surrogateescape")
    script.chmod(0o755)
    done = run([script])
    assert done.returncode == 0, done.stderr
    assert words(done.stdout) == values


@pytest.mark.parametrize("value", HOSTILE)
def test_cmake_arguments_come_back_unchanged(tmp_path: Path, value: str) -> None:
    # A file included from a folder of that name writes the value itself: both paths and the
    # value pass through CMake's reading as they are. (include() takes a backslash in a path
    # for a separator, whatever the quoting: that folder goes without its backslashes.)
    folder = folder_named(tmp_path, value.replace("\\", ""))
    out = folder / "out.txt"
    (folder / "part.cmake").write_text(f"file(WRITE {quoted.cmake(out)} {quoted.cmake(value)})\n")
    (tmp_path / "main.cmake").write_text(f"include({quoted.cmake(folder / 'part.cmake')})\n")
    done = run(["cmake", "-P", tmp_path / "main.cmake"])
    assert done.returncode == 0, done.stderr
    assert out.read_text() == value


def test_a_nul_is_refused() -> None:
    for quote in (quoted.sh, quoted.cmake):
        with pytest.raises(ValueError):
            quote("a\0b")


@pytest.mark.parametrize("value", HOSTILE)
def test_the_backends_launcher_starts_its_interpreter_from_any_folder(tmp_path: Path, value: str) -> None:
    # The interpreter in a folder of that name, as the project's .venv in such a checkout: a
    # stand-in that prints how it was started.
    python = folder_named(tmp_path / "checkout", value) / "python"
    python.write_text("#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\"\n")
    python.chmod(0o755)
    standin, ffprobe, out = tmp_path / "main.py", tmp_path / "ffprobe", tmp_path / "resources"
    standin.write_text("")
    ffprobe.write_text("")
    out.mkdir()
    done = run(["cmake", f"-DSTANDIN={standin}", f"-DPYTHON={python}", f"-DOUT={out}", f"-DFFPROBE={ffprobe}",
                "-P", ROOT / "src" / "backend_cleanup" / "pack_bundle.cmake"])
    assert done.returncode == 0, done.stderr
    with tarfile.open(out / "quarn-backend.tar") as tar:
        tar.extractall(tmp_path / "installed", filter="tar")
    backend = tmp_path / "installed" / "quarn-backend" / "quarn-backend"
    done = run([backend, "--port", "8123"])
    assert done.returncode == 0, done.stderr
    assert words(done.stdout) == [str(python), "-I", f"{backend.parent}/_internal/main.py", "--port", "8123"]
