"""Finds the files to check and hands each to the checkers of its language.

Each checker is a module of this package with ``NAME`` (its name in messages),
``claims(relpath) -> bool`` (the files it reads, by path relative to the root) and
``run(relpaths, root) -> Iterable[Finding]``. A checker that cannot run raises
``CheckerError`` with the reason.
"""

from __future__ import annotations

import importlib
import os
import subprocess
import sys
import traceback
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "backend" / "native" / "shown" / "python"))
import shown  # beside the C++ library; the build links it into the package tree

from lintkit import not_code

# The checkers, each a module of this package.
CHECKERS = ("python_rules", "shell_cmake", "cpp_rules", "page")
# The checkers' own cases: each breaks a rule on purpose, and is read only when named as a file
# (scripts/tests/test_lint.py).
CASES = "scripts/lintkit/cases/"


@dataclass(frozen=True, order=True)
class Finding:
    """One rule broken at one line: shown as ``path:line: rule: instead``."""

    path: str
    line: int
    rule: str
    instead: str

    def __str__(self) -> str:
        return f"{shown.name(self.path)}:{self.line}: {self.rule}: {self.instead}"


class CheckerError(Exception):
    """A checker could not run (its tool missing or failing)."""


def repo_root() -> Path:
    """The checkout this package sits in."""
    return Path(__file__).resolve().parents[2]


def tree_files(root: Path) -> list[str]:
    """Every file of the checkout that git tracks or would track, relative to the root."""
    out = subprocess.run(
        ["git", "-C", str(root), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        check=True, capture_output=True,
    ).stdout
    return sorted({p for p in out.decode("utf-8", "surrogateescape").split("\0")
                   if p and not p.startswith(CASES) and (root / p).is_file()})


def named_files(root: Path, args: list[str]) -> list[str]:
    """The files named on the command line (a folder stands for the tracked files under it)."""
    tracked = None
    picked: set[str] = set()
    for a in args:
        p = Path(a).resolve()
        try:
            rel = p.relative_to(root).as_posix()
        except ValueError:
            raise CheckerError(f"{shown.name(a)}: not inside the checkout {shown.name(root)}") from None
        if p.is_dir():
            if tracked is None:
                tracked = tree_files(root)
            prefix = "" if rel == "." else rel + "/"
            picked.update(f for f in tracked if f.startswith(prefix))
        elif p.is_file():
            picked.add(rel)
        else:
            raise CheckerError(f"{shown.name(a)}: no such file or folder")
    return sorted(picked)


UNCLAIMED = ("no checker reads this file: give it a name its language's checker knows (a script its "
             "interpreter's first line), or list its kind in scripts/lintkit/not_code.py with the reason it is no code")


def unclaimed(files: list[str], checkers: list) -> Iterable[Finding]:
    """A finding for each file that no checker reads and that is not listed as no code."""
    for f in files:
        if not_code.reason(f) is None and not any(c.claims(f) for c in checkers):
            yield Finding(f, 1, "unclaimed", UNCLAIMED)


def load_checkers() -> list:
    """The checker modules."""
    return [importlib.import_module(f"lintkit.{name}") for name in CHECKERS]


def main(argv: list[str]) -> int:
    """Runs every checker over the named files (or the whole checkout); the exit status."""
    if argv and argv[0] in ("-h", "--help"):
        print("usage: scripts/lint [PATH...]")
        return 0
    root = repo_root()
    try:
        files = named_files(root, argv) if argv else tree_files(root)
        checkers = load_checkers()
    except CheckerError as e:
        print(f"lint: {e}", file=sys.stderr)
        return 2
    code = [f for f in files if not_code.reason(f) is None]
    jobs = []
    try:
        for c in checkers:
            mine = [f for f in code if c.claims(f)]
            if mine:
                jobs.append((c, mine))
        findings: list[Finding] = list(unclaimed(code, checkers))
    except Exception:  # a checker's own fault in telling its files: said as one, never taken for none
        print(f"lint: telling the files' checkers failed:\n{traceback.format_exc()}", file=sys.stderr)
        return 2
    failed = False
    with ThreadPoolExecutor(max_workers=max(1, min(len(jobs), os.cpu_count() or 1))) as pool:
        futures = [(c, pool.submit(lambda c=c, m=m: list(c.run(m, root)))) for c, m in jobs]
        for c, fut in futures:
            try:
                findings.extend(fut.result())
            except CheckerError as e:
                print(f"lint: {c.NAME}: {e}", file=sys.stderr)
                failed = True
            except Exception:  # a checker's own fault: said as one, never taken for a finding
                print(f"lint: {c.NAME} failed:\n{traceback.format_exc()}", file=sys.stderr)
                failed = True
    for f in sorted(set(findings)):
        print(f)
    if failed:
        return 2
    return 1 if findings else 0
