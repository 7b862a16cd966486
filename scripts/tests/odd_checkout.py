"""A checkout whose path holds a space, an apostrophe and letters beyond ASCII ("My
Projects/Bob's Müsik vontra"), as a user's clone may be named, and pytest run from it.

The set-up's own suites (this folder) write scripts and build files that name the checkout's
files (cmake/Werror.cmake, the project's npm) and their own temporary folders, and the suites
that make programs of their own start the project's interpreter by its path (a `#!` line holding
it is cut by the kernel at the first space): each such path must be quoted for what reads it. So
the set-up's suites run from such a checkout only (CTest starts them through this file), with
their temporary folders in such a path too; a plain path asks nothing more of them.

The checkout is made cheaply: its `scripts` and `cmake` folders copied, the others linked, and an
interpreter at its `.venv` (a venv without pip that sees the project's packages, with the
project's Node linked in).

    odd_checkout.py SUITE...    (runs pytest over the suites of this folder, named by their file
                                 names, from such a checkout made in a temporary folder; exits
                                 with pytest's status, 2 for a name that is no suite of this
                                 folder; a hang-up, an interrupt or SIGTERM stops the suites and
                                 removes the checkout)
"""

from __future__ import annotations

import shutil
import signal
import site
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CHECKOUT_NAME = Path("My Projects") / "Bob's Müsik vontra"


def make_checkout(base: Path) -> Path:
    """Lays out such a checkout of this tree in the folder `base`; its root."""
    root = base / CHECKOUT_NAME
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
    found = subprocess.run([python, "-c", "import sys, numpy, pytest; print(sys.executable)"], check=True,
                           capture_output=True, text=True, timeout=60).stdout.strip()
    if found != str(python):
        raise RuntimeError(f"the checkout's interpreter runs as {found!r}, not {str(python)!r}")
    return root


def pytest_command(checkout: Path, files: list[Path], scratch: Path) -> list:
    """The command that runs pytest over `files` on the checkout's interpreter, its temporary
    folders in a path like the checkout's below the folder `scratch` (made here)."""
    basetemp = scratch / CHECKOUT_NAME.name / "tmp"
    basetemp.parent.mkdir(parents=True)
    return [checkout / ".venv" / "bin" / "python", "-m", "pytest", "-q", "-p", "no:cacheprovider",
            f"--basetemp={basetemp}", *map(str, files)]


def run_pytest(checkout: Path, files: list[Path], cwd: Path, scratch: Path) -> subprocess.CompletedProcess:
    """Runs pytest over `files` from `cwd` (see pytest_command), its output kept in the result."""
    return subprocess.run(pytest_command(checkout, files, scratch), cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)


class _Ended(Exception):
    """A signal that ends the run while the checkout is made: it is removed, and no suite began."""


def main(argv: list[str]) -> int:
    """Runs the suites named in `argv` (file names of this folder's suites) from such a checkout."""
    if not argv:
        print("usage: odd_checkout.py SUITE...", file=sys.stderr)
        return 2
    here = Path(__file__).resolve().parent
    wrong = [name for name in argv
             if Path(name).name != name or not name.startswith("test_") or not name.endswith(".py")
             or not (here / name).is_file()]
    if wrong:
        print(f"odd_checkout.py: not a suite of {here}: {', '.join(wrong)}", file=sys.stderr)
        return 2
    # A signal ends the making of the checkout at once; once the suites start, it only stops
    # them: raised inside Popen, after the child began but before its handle was kept, it would
    # leave the suites running with nobody to stop them.
    ended: list[int] = []
    suites: list[subprocess.Popen] = []
    starting = [False]

    def end(signum: int, _frame: object) -> None:
        ended.append(signum)
        if suites:
            suites[0].terminate()
        elif not starting[0]:
            raise _Ended(signum)

    for signum in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, end)
    with tempfile.TemporaryDirectory(prefix="odd-checkout-") as tmp:
        try:
            checkout = make_checkout(Path(tmp) / "clone")
            tests = checkout / "scripts" / "tests"
            command = pytest_command(checkout, [tests / name for name in argv], Path(tmp) / "scratch")
            starting[0] = True
        except _Ended as e:
            return 128 + e.args[0]
        suites.append(subprocess.Popen(command, cwd=tests, stdin=subprocess.DEVNULL))
        if ended:
            suites[0].terminate()
        status = suites[0].wait()
        return 128 + ended[0] if ended else status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
