"""Signatures, lazy iterators, child processes, arrays, type tests and identity."""

import decimal
import gc
import math
import numbers
import os
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, strategies as st

import _pykit_example as ex
from vontra_ko import config
from oracle import outcome, same_outcome

PY = sys.executable


# ---- Signatures: CPython's binding and TypeError texts ---------------------------------

def motion_step(motion, *, in_frame, out_frame):
    return (motion, in_frame, out_frame)


def rich(a, b=1, /, c=2, *, d, e=3):
    return (a, b, c, d, e)


def pair(x, y):
    return (x, y)


NAMES = ["motion", "in_frame", "out_frame", "a", "b", "c", "d", "e", "x", "y", "zz"]


@given(st.lists(st.integers(0, 9), max_size=5),
       st.dictionaries(st.sampled_from(NAMES), st.integers(0, 9), max_size=5))
def test_arguments_bind_as_cpython_binds_them(args, kwargs):
    for kit, python in ((ex.motion_step, motion_step), (ex.rich, rich), (ex.pair, pair)):
        same_outcome(kit, python, *args, **kwargs)


def test_binding_messages_table():
    cases = [
        ((1,), {"in_frame": 0}, "motion_step() missing 1 required keyword-only argument: "
                                "'out_frame'"),
        ((), {}, "rich() missing 1 required positional argument: 'a'"),
        ((1, 2, 3, 4), {"d": 1}, "rich() takes from 1 to 3 positional arguments but 4 positional "
                                 "arguments (and 1 keyword-only argument) were given"),
        ((1, 2), {"in_frame": 1}, "motion_step() takes 1 positional argument but 2 positional "
                                  "arguments (and 1 keyword-only argument) were given"),
        ((1,), {"a": 1, "b": 2}, "rich() got some positional-only arguments passed as keyword "
                                 "arguments: 'a, b'"),
        ((1,), {"x": 2}, "pair() got multiple values for argument 'x'"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError) as info:
            ex.__dict__[message.split("(")[0]](*args, **kwargs)
        assert str(info.value) == message
    with pytest.raises(TypeError, match=r"^pair\(\) missing 2 required positional arguments: "
                                        r"'x' and 'y'$"):
        ex.pair()
    with pytest.raises(ValueError):                      # bool is not an integer here
        ex.motion_step(None, in_frame=True, out_frame=2)


# ---- Lazy iterators over a child process ---------------------------------------------

def _gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True                                        # ended and reaped
    return False


def test_nothing_starts_before_the_first_pull(tmp_path):
    marker = tmp_path / "started"
    it = ex.child_lines([PY, "-c", f"open({str(marker)!r}, 'w'); print('a'); print('b\\r')"])
    assert not marker.exists()
    assert next(it) == b"a\n" and marker.exists()
    assert list(it) == [b"b\r\n"]
    with pytest.raises(StopIteration):
        next(it)
    assert iter(it) is it


@pytest.mark.parametrize("how", ["close", "drop"])
def test_stopping_early_kills_and_reaps_the_child(how):
    it = ex.child_lines([PY, "-u", "-c",
                         "import os, time; print(os.getpid()); time.sleep(60)"])
    pid = int(next(it))
    assert not _gone(pid)
    if how == "close":
        it.close()
        it.close()                                          # a second close does nothing
        with pytest.raises(StopIteration):
            next(it)
    else:
        del it
        gc.collect()
    assert _gone(pid)


def test_a_failing_pull_raises_then_the_sequence_is_over(tmp_path):
    it = ex.child_lines([str(tmp_path / "missing-tool")])
    with pytest.raises(FileNotFoundError):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


# ---- Child processes -------------------------------------------------------------------

@pytest.mark.parametrize("path, arg", [
    ("-x.wav", "file:-x.wav"), ("a:b.wav", "file:a:b.wav"), ("http://h/x", "file:http://h/x"),
    ("dir/a:b.wav", "dir/a:b.wav"), ("/abs/-x:y.wav", "/abs/-x:y.wav"), ("x.wav", "x.wav"),
    ("", ""), ("d/-x", "d/-x"), ("\udcff:x", "file:\udcff:x"), (Path("-a"), "file:-a"),
    (b"-a", b"file:-a"), (b"a/b:c", b"a/b:c"), (b"c:\x00", b"file:c:\x00"),
    # libavformat reads "subfile,<options>,,<name>" as its protocol, whatever comes before a "/"
    ("subfile,,start,0,end,0,,/x:y.wav", "file:subfile,,start,0,end,0,,/x:y.wav"),
    (b"subfile,d/a:b", b"file:subfile,d/a:b"), ("subfile,d/x.wav", "subfile,d/x.wav"), ("d/subfile,/a:b", "d/subfile,/a:b"),
])
def test_media_path_argument(path, arg):
    assert ex.media_arg(path) == arg
    if isinstance(path, str):
        assert (ex.media_arg(path) is path) == (arg == path)    # unchanged means the same


def test_media_path_argument_refuses_non_paths():
    with pytest.raises(TypeError):
        ex.media_arg(3)


def test_run_child_text_null_stdin_and_bounded_message():
    assert ex.run_tool([PY, "-c", "import sys; print(len(sys.stdin.read()), 'é')"], 10) == "0 é\n"
    with pytest.raises(RuntimeError) as info:
        ex.run_tool([PY, "-c", "import sys; sys.stderr.write('x' * 2000); sys.exit(1)"], 10)
    assert str(info.value) == "tool failed: " + "x" * 500


def test_run_child_time_limit_kills_and_reaps(tmp_path):
    pidfile = tmp_path / "pid"
    code = f"import os, time; open({str(pidfile)!r}, 'w').write(str(os.getpid())); time.sleep(60)"
    with pytest.raises(subprocess.TimeoutExpired):
        ex.run_tool([PY, "-c", code], 1.0)
    assert _gone(int(pidfile.read_text()))


# ---- Arrays ------------------------------------------------------------------------------

@pytest.mark.parametrize("x", [[1, 2, 3], np.arange(10.0)[::3], np.arange(4, dtype=np.float32),
                               np.ones((2, 2)), [], 7])
def test_array_inputs_are_converted_by_numpy(x):
    out = ex.scaled_copy(x, 2.0)
    want = np.asarray(x, dtype=np.float64).ravel() * 2.0
    assert out.dtype == np.float64 and out.ndim == 1
    np.testing.assert_array_equal(out, want)
    assert not out.flags.writeable
    with pytest.raises(ValueError):
        out[...] = 0


def test_array_conversion_errors_are_numpys():
    for bad in ["abc", [1, "x"], [[1], [1, 2]]]:
        assert outcome(ex.scaled_copy, bad, 1.0)[:2] == outcome(np.asarray, bad, np.float64)[:2]


# ---- Type tests --------------------------------------------------------------------------

class IntSub(int):
    pass


@pytest.mark.parametrize("v", [True, 1, 1.0, np.int64(1), np.float32(1), Fraction(1),
                               decimal.Decimal(1), "1", IntSub(1), 10**400, 0, float("nan")],
                         ids=repr)
def test_type_checks_follow_python(v):
    fin = outcome(math.isfinite, v)
    want = (type(v) is int, isinstance(v, int) and not isinstance(v, bool),
            isinstance(v, numbers.Real), isinstance(v, numbers.Integral), bool(v),
            fin[1] if fin[0] == "ok" else fin[1].__name__)
    assert ex.type_checks(v) == want


def test_type_check_table_highlights():
    assert ex.type_checks(10**400)[-1] == "OverflowError"       # math.isfinite(10**400)
    assert ex.type_checks("1")[-1] == "TypeError"
    assert ex.type_checks(decimal.Decimal(1))[2] is False      # Decimal is not numbers.Real
    assert ex.type_checks(np.float32(1))[2] is True


# ---- Identity and in-place changes -------------------------------------------------------

def test_gate_writes_in_place_and_returns_the_very_objects():
    assert ex._PLACED is config.PLACED_STATUSES
    base = dict(device_id="d", clip_name="n", offset_frames=0, offset_seconds=0.0,
                standard_score=1.0, confidence_bucket="low")
    a = config.CorvaneResult(clip_id="a", status="auto_accepted", **base)
    b = config.CorvaneResult(clip_id="b", status="failed", **base)
    results = [a, b]
    out = ex.park_unplaced(results)
    assert out is results and out[0] is a and out[1] is b
    assert (a.status, a.gate_reason, b.status, b.gate_reason) == \
        ("auto_accepted", None, "parked", "not_placed")
