"""Stands in for the backend service layer's run control `vontra_ko.modules.corvane.run_control`.

- `run_process(argv, *, capture_output=False, check=False, text=False, timeout=None)`:
  `subprocess.run` over an argument list (never a shell), standard input the null
  device; its errors (`CalledProcessError`, `TimeoutExpired` after kill and reap,
  `FileNotFoundError`) pass unchanged.
- `check_cancelled()` raises `SyncCancelled` once the run of the current context is
  cancelled. A run installs its flag with `cancel_scope()`; contexts copied inside the
  scope (worker threads through `contextual`) see the same flag.
- `contextual(fn)` captures the caller's context when it wraps `fn` and runs every call
  of the wrapper in a fresh copy of it, so one wrapper may run on several threads at
  once. `in_executor(loop, executor, fn, *args)` runs `fn(*args)` off the loop in a copy
  of the caller's context, as `asyncio.to_thread` does.
"""

from __future__ import annotations

import contextlib
import contextvars
import functools
import subprocess
import threading
from collections.abc import Callable, Iterator, Sequence
from typing import Any


class SyncCancelled(Exception):
    """The synchronisation run was cancelled."""


_CANCEL: contextvars.ContextVar[threading.Event | None] = contextvars.ContextVar(
    "corvane_run_cancel", default=None)


@contextlib.contextmanager
def cancel_scope() -> Iterator[threading.Event]:
    """Install a fresh cancellation flag for this context; set the event to cancel."""
    event = threading.Event()
    token = _CANCEL.set(event)
    try:
        yield event
    finally:
        _CANCEL.reset(token)


def check_cancelled() -> None:
    event = _CANCEL.get()
    if event is not None and event.is_set():
        raise SyncCancelled("synchronisation run cancelled")


def run_process(argv: Sequence[str], *, capture_output: bool = False, check: bool = False,
                text: bool = False, timeout: float | None = None
                ) -> subprocess.CompletedProcess:
    return subprocess.run(list(argv), stdin=subprocess.DEVNULL, capture_output=capture_output,
                          check=check, text=text, timeout=timeout)


def contextual(fn: Callable[..., Any]) -> Callable[..., Any]:
    ctx = contextvars.copy_context()

    @functools.wraps(fn)
    def run(*args: Any, **kwargs: Any) -> Any:
        # A Context entered by two threads at once raises RuntimeError: one copy per call.
        return ctx.copy().run(fn, *args, **kwargs)

    return run


def in_executor(loop, executor, fn: Callable[..., Any], *args: Any):
    return loop.run_in_executor(
        executor, functools.partial(contextvars.copy_context().run, fn, *args))
