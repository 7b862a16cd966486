"""Stands in for the platform's folder locator `vontra_ko.platform.paths`.

- `corvane_cache_dir()`: the synchronisation engine's cache folder, one for every project:
  `$VONTRA_CORVANE_CACHE_DIR` when set, else "corvane-cache" in the temporary folder. It is
  not created. Every call is counted in `calls`.
"""

from __future__ import annotations

import os
import tempfile
from pathlib import Path

calls = 0


def corvane_cache_dir() -> Path:
    global calls
    calls += 1
    root = os.environ.get("VONTRA_CORVANE_CACHE_DIR")
    return Path(root) if root else Path(tempfile.gettempdir()) / "corvane-cache"
