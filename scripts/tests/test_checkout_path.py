"""The test command from a checkout whose path holds a space and letters beyond ASCII ("My
Projects/Müsik vontra"). The project's interpreter lives in the checkout (.venv), and the
suites that make programs of their own (a fake ffmpeg or ffprobe that runs Python) start it by
that path: a `#!` line holding it is cut by the kernel at the first space.

The case makes such an interpreter cheaply, a venv without pip at that path that sees the
project's packages, and runs on it every backend test file that makes a program.
"""

from __future__ import annotations

import site
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TESTS = ROOT / "backend" / "tests"


def program_making_tests() -> list[Path]:
    """The backend's test files that write a program (a `#!` line, or the shared fake tools)."""
    found = []
    for path in sorted(TESTS.rglob("test_*.py")):
        text = path.read_text()
        if "#!" in text or "python_tool(" in text:
            found.append(path)
    return found


def test_suites_that_make_programs_pass_on_an_interpreter_in_a_spaced_path(tmp_path: Path) -> None:
    venv = tmp_path / "My Projects" / "Müsik vontra" / ".venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], check=True, timeout=120)
    python = venv / "bin" / "python"
    own_site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                              check=True, capture_output=True, text=True, timeout=60).stdout.strip()
    # The project's packages (numpy, pytest, ...) after the venv's own, as a .pth file adds them.
    Path(own_site, "project.pth").write_text("\n".join(site.getsitepackages()) + "\n")
    assert subprocess.run([python, "-c", "import sys, numpy, pytest; print(sys.executable)"], check=True,
                          capture_output=True, text=True, timeout=60).stdout.strip() == str(python)

    files = program_making_tests()
    assert TESTS / "audio" / "mix" / "throngmaker" / "test_throngmaker.py" in files
    done = subprocess.run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", *files], cwd=TESTS,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=900, check=False)
    out = done.stdout.decode(errors="replace")
    assert done.returncode == 0, out
