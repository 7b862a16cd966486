"""Stands in for the platform's folder locator `vontra_ko.platform.paths`.

- `corvane_cache_dir()`: the synchronisation engine's cache folder, one for every project:
  `$VONTRA_CORVANE_CACHE_DIR` when set, else "corvane" in `user_cache_dir()`, made and checked
  by `own_cache_dir` (so refused with `ForeignCacheDir` when another user owns it or can write
  to it). Every call is counted in `calls`.
- `user_cache_dir()`: this user's cache folder of the system: "vontra" in `$XDG_CACHE_HOME`
  when that is an absolute path, else in `~/.cache`. It is not created.
- `own_cache_dir(folder, create=True)`: `folder`, made (mode 0700) when missing unless
  `create` is false, once it is certain to be this user's own: a folder (links followed) that
  this user owns and no one else can write, reached through no link or folder that another user
  controls (the writers' rule, `vontra_ko.userfile.follow_links`), nothing made behind one.
  Otherwise `ForeignCacheDir`, a `PermissionError` (a missing folder not created:
  `FileNotFoundError`). A cache folder that another user owns or can write may hold entries
  planted there, which would be read as this user's measurements.
"""

from __future__ import annotations

import os
import stat
from pathlib import Path

from vontra_ko import shown, userfile

calls = 0


class ForeignCacheDir(PermissionError):
    """A cache folder that another user owns or can write: it is neither read nor written."""


def user_cache_dir() -> Path:
    base = os.environ.get("XDG_CACHE_HOME", "")
    return (Path(base) if os.path.isabs(base) else Path.home() / ".cache") / "vontra"


def _way(folder: Path) -> Path:
    """`folder` with no link left on its way, or ForeignCacheDir where another user controls it."""
    try:
        return Path(os.fsdecode(userfile.follow_links(folder)))
    except PermissionError as e:
        raise ForeignCacheDir(f"cache folder not used, another user owns it or can write to it or to a folder on its "
                              f"way ({e.strerror}): {shown.name(folder)}") from None


def own_cache_dir(folder: str | os.PathLike[str], create: bool = True) -> Path:
    folder = Path(folder)
    real = _way(folder)
    if create:
        try:
            real.mkdir(mode=0o700, parents=True, exist_ok=True)
        except FileExistsError:
            pass  # something else than a folder: refused below
        _way(folder)  # a folder on the way swapped meanwhile
    st = os.stat(folder)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid() or st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        raise ForeignCacheDir(f"cache folder not used, another user owns it or can write to it: {shown.name(folder)}")
    return folder


def corvane_cache_dir() -> Path:
    global calls
    calls += 1
    root = os.environ.get("VONTRA_CORVANE_CACHE_DIR")
    return own_cache_dir(Path(root) if root else user_cache_dir() / "corvane")
