"""Stands in for the service layer's project cache folders `vontra_ko.project.cache`.

`cache_dirs_for_read(project_path, kind)` lists the folders to search for cached results of
one kind, in search order: those a test registered with `set_read_dirs(project_path, dirs)`,
otherwise the one folder `<project_path>/cache/<kind>`. `cache_dir_for_path(project_path,
area)` is the project's cache folder of one area, `<project_path>/cache/<area>`, not created.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

_read_dirs: dict[str, list[Path]] = {}


def set_read_dirs(project_path: Any, dirs: list[Any]) -> None:
    _read_dirs[str(project_path)] = [Path(d) for d in dirs]


def clear() -> None:
    _read_dirs.clear()


def cache_dirs_for_read(project_path: Any, kind: str) -> list[Path]:
    return list(_read_dirs.get(str(project_path), [Path(project_path) / "cache" / kind]))


def cache_dir_for_path(project_path: Any, area: str) -> Path:
    return Path(project_path) / "cache" / area
