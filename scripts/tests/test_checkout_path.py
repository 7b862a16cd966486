"""The test command from a checkout whose path holds a space, an apostrophe and letters beyond
ASCII ("My Projects/Bob's Müsik vontra"), as a user's clone may be named.

The project's interpreter lives in the checkout (.venv), and the suites that make programs of
their own (a fake ffmpeg or ffprobe that runs Python) start it by that path: a `#!` line
holding it is cut by the kernel at the first space. The set-up's own suites (this folder)
write scripts and build files that name the checkout's files (cmake/Werror.cmake, the
project's npm) and their own temporary folders: each such path is quoted for what reads it.

The cases make such a checkout cheaply: its `scripts` and `cmake` folders copied, the others
linked, and an interpreter at its `.venv` (a venv without pip that sees the project's
packages, with the project's Node linked in); every suite runs with its temporary folders in
such a path too.
"""

from __future__ import annotations

import shutil
import site
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TESTS = ROOT / "backend" / "tests"
CHECKOUT_NAME = Path("My Projects") / "Bob's Müsik vontra"


@pytest.fixture(scope="module")
def checkout(tmp_path_factory: pytest.TempPathFactory) -> Path:
    root = tmp_path_factory.mktemp("clone") / CHECKOUT_NAME
    root.mkdir(parents=True)
    for entry in ROOT.iterdir():
        if entry.name in ("scripts", "cmake"):
            shutil.copytree(entry, root / entry.name, ignore=shutil.ignore_patterns("__pycache__"))
        elif entry.name not in (".git", ".venv", "build"):
            (root / entry.name).symlink_to(entry)
    venv = root / ".venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], check=True, timeout=120)
    python = venv / "bin" / "python"
    own_site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                              check=True, capture_output=True, text=True, timeout=60).stdout.strip()
    # The project's packages (numpy, pytest, ...) after the venv's own, as a .pth file adds them.
    Path(own_site, "project.pth").write_text("\n".join(site.getsitepackages()) + "\n")
    if (ROOT / ".venv" / "node").is_dir():
        (venv / "node").symlink_to(ROOT / ".venv" / "node")
    assert subprocess.run([python, "-c", "import sys, numpy, pytest; print(sys.executable)"], check=True,
                          capture_output=True, text=True, timeout=60).stdout.strip() == str(python)
    return root


def pytest_run(checkout: Path, files: list[Path], cwd: Path, tmp_path: Path) -> None:
    """Runs pytest over `files` on the checkout's interpreter, its temporary folders in a path
    like the checkout's."""
    basetemp = tmp_path / CHECKOUT_NAME.name / "tmp"
    basetemp.parent.mkdir()
    done = subprocess.run([checkout / ".venv" / "bin" / "python", "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           f"--basetemp={basetemp}", *files], cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=1800, check=False)
    out = done.stdout.decode(errors="replace")
    assert done.returncode == 0, out


def program_making_tests() -> list[Path]:
    """The backend's test files that write a program (a `#!` line, or the shared fake tools)."""
    found = []
    for path in sorted(TESTS.rglob("test_*.py")):
        text = path.read_text()
        if "#!" in text or "python_tool(" in text or "quoted." in text:
            found.append(path)
    return found


def test_suites_that_make_programs_pass_on_an_interpreter_in_the_checkout(checkout: Path, tmp_path: Path) -> None:
    files = program_making_tests()
    assert TESTS / "audio" / "mix" / "throngmaker" / "test_throngmaker.py" in files
    pytest_run(checkout, files, TESTS, tmp_path)


def test_the_set_ups_suites_pass_from_the_checkout(checkout: Path, tmp_path: Path) -> None:
    here = checkout / "scripts" / "tests"
    files = sorted(p for p in here.glob("test_*.py") if p.name != Path(__file__).name)
    assert here / "test_setup.py" in files
    pytest_run(checkout, files, here, tmp_path)
