"""Stands in for the backend service layer's run control `vontra_ko.modules.corvane.run_control`.

- `run_process(argv, *, capture_output=False, check=False, text=False, timeout=None)`:
  `subprocess.run` over an argument list (never a shell), standard input the null
  device; its errors (`CalledProcessError`, `TimeoutExpired` after kill and reap,
  `FileNotFoundError`) pass unchanged. Inside a run with a cancellation flag, the child
  is watched: once the flag is set it is terminated, killed when it has not ended
  within half a second, reaped, and `SyncCancelled` is raised.
- `check_cancelled()` raises `SyncCancelled` once the run of the current context is
  cancelled. A run installs its flag with `cancel_scope()`; contexts copied inside the
  scope (worker threads through `contextual`) see the same flag. `run_flag()` gives the
  flag of the current context for a block, installing a fresh one when there is none.
- `SyncCancelled` is a `BaseException`, as `asyncio.CancelledError` is: the handlers
  that turn an ordinary error into one clip's failure or a stage's fallback let it
  through, so a cancelled run stops instead of failing every clip.
- `run_record()` is the record of the run of the current context, a dict that every context
  copied inside the run's scope shares (what the run learnt about its files), or None
  outside a run; it goes with the run's flag.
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
import time
import weakref
from collections.abc import Callable, Iterator, Sequence
from typing import Any


class SyncCancelled(BaseException):
    """The synchronisation run was cancelled; not an ordinary error, so no handler of one
    takes it for a clip's or a stage's failure."""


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


@contextlib.contextmanager
def run_flag() -> Iterator[threading.Event]:
    """The cancellation flag of this context for the block: the installed one, or a fresh one."""
    event = _CANCEL.get()
    if event is not None:
        yield event
        return
    with cancel_scope() as event:
        yield event


_RECORDS: weakref.WeakKeyDictionary[threading.Event, dict[Any, Any]] = weakref.WeakKeyDictionary()
_RECORDS_LOCK = threading.Lock()


def run_record() -> dict[Any, Any] | None:
    """The record of the current context's run (shared by its copied contexts), or None."""
    event = _CANCEL.get()
    if event is None:
        return None
    with _RECORDS_LOCK:
        return _RECORDS.setdefault(event, {})


def check_cancelled() -> None:
    event = _CANCEL.get()
    if event is not None and event.is_set():
        raise SyncCancelled("synchronisation run cancelled")


# How often a watched child's run is asked whether it was cancelled, and how long a
# terminated child has to end before it is killed.
_POLL_SEC = 0.05
_TERMINATE_GRACE_SEC = 0.5


def run_process(argv: Sequence[str], *, capture_output: bool = False, check: bool = False,
                text: bool = False, timeout: float | None = None
                ) -> subprocess.CompletedProcess:
    flag = _CANCEL.get()
    if flag is None:
        return subprocess.run(list(argv), stdin=subprocess.DEVNULL, capture_output=capture_output,
                              check=check, text=text, timeout=timeout)
    check_cancelled()
    pipe = subprocess.PIPE if capture_output else None
    deadline = None if timeout is None else time.monotonic() + timeout
    with subprocess.Popen(list(argv), stdin=subprocess.DEVNULL, stdout=pipe, stderr=pipe,
                          text=text) as proc:
        while True:
            left = _POLL_SEC if deadline is None else max(0.0, min(_POLL_SEC, deadline - time.monotonic()))
            try:
                out, err = proc.communicate(timeout=left)
                break
            except subprocess.TimeoutExpired:
                if flag.is_set():
                    _end(proc)
                    raise SyncCancelled("synchronisation run cancelled") from None
                if deadline is not None and time.monotonic() >= deadline:
                    proc.kill()
                    out, err = proc.communicate()
                    raise subprocess.TimeoutExpired(proc.args, timeout, output=out, stderr=err) from None
        code = proc.poll()
    if check and code:
        raise subprocess.CalledProcessError(code, proc.args, output=out, stderr=err)
    return subprocess.CompletedProcess(proc.args, code, out, err)


def _end(proc: subprocess.Popen) -> None:
    """Terminate, then kill when the grace runs out; reaped either way."""
    proc.terminate()
    try:
        proc.communicate(timeout=_TERMINATE_GRACE_SEC)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()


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
