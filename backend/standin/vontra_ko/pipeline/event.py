"""Stands in for the backend service layer's trace event writer `vontra_ko.pipeline.event`.

`emit(level, name, **fields)` records each event in memory (for tests, in call order,
with the fields in the order given) and writes one log line. Tests can make it raise
with `fail_with(exc)` to check that an analysis module lets the error through.
"""

from __future__ import annotations

import logging
import threading
from typing import Any, NamedTuple

logger = logging.getLogger(__name__)


class Event(NamedTuple):
    level: str
    name: str
    fields: dict[str, Any]


_lock = threading.Lock()
_events: list[Event] = []
_failure: BaseException | None = None

_LEVELS = {"debug": logging.DEBUG, "info": logging.INFO, "warning": logging.WARNING,
           "error": logging.ERROR, "critical": logging.CRITICAL}


def emit(level: str, name: str, **fields: Any) -> None:
    with _lock:
        failure = _failure
        if failure is None:
            _events.append(Event(level, name, dict(fields)))
    if failure is not None:
        raise failure
    logger.log(_LEVELS.get(level, logging.INFO), "%s %s", name, fields)


def events() -> list[Event]:
    """The events recorded so far, oldest first."""
    with _lock:
        return list(_events)


def clear() -> None:
    """Forget the recorded events and any failure set by `fail_with`."""
    global _failure
    with _lock:
        _events.clear()
        _failure = None


def fail_with(exc: BaseException | None) -> None:
    """Make every later `emit` raise `exc` (None: record again)."""
    global _failure
    with _lock:
        _failure = exc
