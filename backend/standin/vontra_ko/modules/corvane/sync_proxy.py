"""Stands in for the backend service layer's sync proxy `vontra_ko.modules.corvane.sync_proxy`.

`select_sync_audio(path, project_path)` returns the path of the audio to synchronise a
file with: its registered proxy (`register_proxy`), or the path itself as given.
Every call is recorded in `calls` as (path, project_path).
"""

from __future__ import annotations

import os
import threading
from pathlib import Path
from typing import Any

_lock = threading.Lock()
_proxies: dict[str, Any] = {}
calls: list[tuple[Any, Any]] = []


def _key(path: Any) -> str:
    return os.path.normpath(os.fspath(path))


def register_proxy(path: str | Path, proxy: Any) -> None:
    with _lock:
        _proxies[_key(path)] = proxy


def clear() -> None:
    with _lock:
        _proxies.clear()
        calls.clear()


def select_sync_audio(path: Any, project_path: Any) -> Any:
    with _lock:
        calls.append((path, project_path))
        return _proxies.get(_key(path), path)
