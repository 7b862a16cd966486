"""The checkout's own files, for the tests that read the source as a whole (every program's
main(), every build file).

A walk of the checkout never enters a build tree: a build running beside the tests makes and
removes folders there as it configures and compiles, so a walk through it fails on a folder that
was there a moment before, and nothing in it is source. Nor does it enter a virtual environment,
the page's packages or git's own store."""

from __future__ import annotations

import os
import re
from fnmatch import fnmatch
from pathlib import Path

# Folders that are never source, by name; a build tree configured under another name is known
# by its CMakeCache.txt, and a virtual environment by its pyvenv.cfg.
NOT_SOURCE = frozenset({"build", ".venv", "node_modules", ".git"})
_MARKS = ("CMakeCache.txt", "pyvenv.cfg")
# The build's own tools, run by CMake on its own files: no user starts them.
BUILD_TOOLS = frozenset({"desktop_asset_pack"})


def _raise(error: OSError) -> None:
    raise error


def source_files(root: str | os.PathLike[str], *patterns: str) -> list[Path]:
    """The files under `root` whose names match one of `patterns` (fnmatch's forms), sorted,
    outside every build tree, virtual environment, the page's packages and git's store. A source
    folder that cannot be read is an error, not a folder skipped."""
    found = []
    for dirpath, dirnames, filenames in os.walk(root, onerror=_raise):
        dirnames[:] = sorted(n for n in dirnames if n not in NOT_SOURCE
                             and not any(os.path.exists(os.path.join(dirpath, n, m)) for m in _MARKS))
        found += [Path(dirpath, f) for f in filenames if any(fnmatch(f, p) for p in patterns)]
    return sorted(found)


def built_programs(root: str | os.PathLike[str]) -> set[str]:
    """The executables the build files under `root` make by default: every add_executable but
    those left out of the default build, the fuzz targets, names made by the build and its own
    tools (BUILD_TOOLS)."""
    made = set()
    for f in source_files(root, "CMakeLists.txt", "*.cmake"):
        for name, rest in re.findall(r"add_executable\(\s*([^\s)]+)([^)]*)\)", f.read_text()):
            if "EXCLUDE_FROM_ALL" not in rest and "fuzz" not in name and "$" not in name:
                made.add(name)
    return made - BUILD_TOOLS
