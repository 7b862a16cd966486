"""child_lines and _terminate: lines of a real child one per pull under the four budgets,
and a child that is always ended, reaped and detached."""

import math
import os
import signal
import sys
import time

import pytest

from handles import Handle
from vontra_ko.modules.ingest import clipclock as cc
from vontra_ko.modules.jobs.children import CHILDREN


def python(code):
    return [sys.executable, "-c", code]


def drain(lines):
    """The lines delivered, then the refusal or "end"."""
    out = []
    try:
        for line in lines:
            out.append(line)
    except cc.Unsupported as e:
        out.append(str(e))
    else:
        out.append("end")
    return out


def reaped(handle):
    (pid,) = [c[1] for c in handle.named("attach_child")]
    assert handle.named("detach_child") == [("detach_child", pid)]
    with pytest.raises(ChildProcessError):
        os.waitpid(pid, os.WNOHANG)
    assert all(p.stdout.closed and p.stderr.closed for p in handle.attached)
    return handle.attached[0]


W = "import sys; w = sys.stdout.buffer.write; e = sys.stderr.buffer.write; "

# (id, child code, budgets, lines and outcome)
ROWS = [
    ("lines with their terminators", W + "w(b'a\\nbb\\r\\n')", {}, [b"a\n", b"bb\r\n", "end"]),
    ("nothing at all", "pass", {}, ["end"]),
    ("a line of exactly the budget", W + "w(b'1234567\\n')", {"max_line_bytes": 8}, [b"1234567\n", "end"]),
    ("a line one byte over", W + "w(b'12345678\\n')", {"max_line_bytes": 8}, ["record-byte-budget"]),
    ("an unfinished line over the budget", W + "w(b'123456789'); sys.stdout.flush(); import time; time.sleep(30)",
     {"max_line_bytes": 8}, ["record-byte-budget"]),
    ("no newline at the end", W + "w(b'a\\nb')", {}, [b"a\n", "unterminated-record"]),
    ("one byte on standard error", W + "w(b'a\\n'); e(b'!')", {}, [b"a\n", "probe-failed-or-decoder-error"]),
    ("exit status 1", "raise SystemExit(1)", {}, ["probe-failed-or-decoder-error"]),
    ("killed by a signal", W + "w(b'a\\n'); sys.stdout.flush(); import os, signal; os.kill(os.getpid(), 9)", {},
     [b"a\n", "probe-failed-or-decoder-error"]),
    ("output of exactly the budget", W + "w(b'x' * 9 + b'\\n')", {"max_output_bytes": 10}, [b"x" * 9 + b"\n", "end"]),
    ("output one byte over", W + "w(b'x' * 10 + b'\\n')", {"max_output_bytes": 10}, ["probe-output-budget"]),
    ("standard error over its budget", W + "e(b'!' * 11)", {"max_stderr_bytes": 10}, ["stderr-byte-budget"]),
]


@pytest.mark.parametrize("code, budgets, expected", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_lines_and_budgets(code, budgets, expected):
    handle = Handle()
    assert drain(cc.child_lines(python(code), handle=handle, limits=cc.Limits(**budgets))) == expected
    reaped(handle)


def test_a_nan_time_budget_fails_the_first_wait_like_the_selector():
    # The wait takes the smaller of the budget and 0.1 s; a NaN budget stays NaN, which the
    # selector cannot turn into milliseconds. The child is still ended and reaped.
    handle = Handle()
    with pytest.raises(ValueError, match="^cannot convert float NaN to integer$"):
        drain(cc.child_lines(python(W + "w(b'a\\n')"), handle=handle, limits=cc.Limits(active_seconds=math.nan)))
    reaped(handle)


def test_a_child_that_outlives_its_budget_is_killed():
    # The shell ignores SIGTERM before the interpreter starts (an ignored signal stays ignored
    # across exec), so a slow start-up on a loaded machine cannot let the terminate through.
    code = "import os, time; os.close(1); os.close(2); time.sleep(60)"
    argv = ["/bin/sh", "-c", 'trap "" TERM; exec "$0" -c "$1"', sys.executable, code]
    handle = Handle()
    start = time.monotonic()
    assert drain(cc.child_lines(argv, handle=handle, limits=cc.Limits(active_seconds=0.3))) == \
        ["probe-timeout"]
    assert reaped(handle).returncode == -signal.SIGKILL
    assert 1.0 < time.monotonic() - start < 10


def test_closing_early_ends_a_suspended_child(tmp_path):
    handle = Handle()
    lines = cc.child_lines(python(W + "w(b'a\\n'); sys.stdout.flush(); import time; time.sleep(60)"), handle=handle)
    assert next(lines) == b"a\n"
    pid = handle.attached[0].pid
    os.kill(pid, signal.SIGSTOP)
    CHILDREN.suspended.add(pid)
    try:
        lines.close()
    finally:
        CHILDREN.suspended.discard(pid)
    assert reaped(handle).returncode == -signal.SIGTERM
    assert next(lines, "end") == "end"


def test_a_checkpoint_that_raises_first_starts_nothing(tmp_path):
    marker = tmp_path / "started"

    def stop():
        raise cc.Cancelled()
    handle = Handle()
    with pytest.raises(cc.Cancelled):
        next(cc.child_lines(python(f"open({str(marker)!r}, 'w')"), handle=handle, checkpoint=stop))
    assert not marker.exists() and handle.calls == []


def test_time_is_charged_only_outside_checkpoints_and_pauses():
    slow = python("import time; time.sleep(0.6); print('x')")
    assert drain(cc.child_lines(slow, limits=cc.Limits(active_seconds=0.3))) == ["probe-timeout"]
    paused = Handle(yields=True)
    assert drain(cc.child_lines(slow, handle=paused, limits=cc.Limits(active_seconds=0.3))) == [b"x\n", "end"]
    quick = python("print('x')")
    assert drain(cc.child_lines(quick, checkpoint=lambda: time.sleep(0.2),
                                limits=cc.Limits(active_seconds=0.15))) == [b"x\n", "end"]


def test_terminate_only_reaps_a_child_that_has_ended():
    import subprocess
    proc = subprocess.Popen(python("pass"))
    proc.wait()
    handle = Handle()
    cc._terminate(proc, handle)
    assert handle.calls == [("detach_child", proc.pid)] and proc.returncode == 0
