"""decode_raw_window: its refusals (before any process starts), exact times, and the
checks on the decoder's output."""

import dataclasses
import decimal
import subprocess
from fractions import Fraction
from types import SimpleNamespace

import numpy as np
import pytest

from vontra_ko.modules.corvane import preprocess

SEL = SimpleNamespace(path="/m/clip.mov", stream_index=0, map_args=["-map", "0:0"])
OK = dict(sample_rate=8000, start_sec=1.0, duration_sec=2.0, max_samples=16000, timeout_sec=10.0)


@pytest.fixture
def never_run(monkeypatch):
    def refuse(*a, **k):
        raise AssertionError("a child process was started")
    monkeypatch.setattr(preprocess, "run_process", refuse)
    monkeypatch.setattr(preprocess, "get_ffmpeg_path", refuse)


PARAMS = "Parametri finestra non validi"
FINITE = "Servono tempi finiti"
WINDOW = "Finestra o timeout non valido"
BUDGET = "Budget campioni non valido"
SELECTION = "Serve una selezione audio esplicita"


@pytest.mark.parametrize("changes, selection, message", [
    (dict(start_sec="abc"), SEL, PARAMS),
    (dict(start_sec=None), SEL, PARAMS),
    (dict(duration_sec=True), SEL, PARAMS),
    (dict(timeout_sec=Fraction(1, 2)), SEL, PARAMS),            # "1/2" is no decimal
    (dict(start_sec=Fraction(10 ** 400)), SEL, PARAMS),         # too large for a float
    (dict(start_sec=1e30), SEL, PARAMS),                        # cannot round within 28 digits
    (dict(start_sec="nan"), SEL, FINITE),
    (dict(duration_sec=float("inf")), SEL, FINITE),
    (dict(timeout_sec="sNaN"), SEL, FINITE),
    (dict(start_sec="nan", sample_rate=-1), SEL, FINITE),       # the first failing step decides
    (dict(start_sec=-0.001), SEL, WINDOW),
    (dict(duration_sec=0), SEL, WINDOW),
    (dict(timeout_sec=0), SEL, WINDOW),
    (dict(duration_sec="0.0000000005"), SEL, BUDGET),           # rounds to zero nanoseconds
    (dict(sample_rate=8000.0), SEL, BUDGET),
    (dict(sample_rate=True), SEL, BUDGET),
    (dict(sample_rate=np.int64(8000)), SEL, BUDGET),
    (dict(sample_rate=0), SEL, BUDGET),
    (dict(max_samples=16000.0), SEL, BUDGET),
    (dict(max_samples=-1), SEL, BUDGET),
    (dict(max_samples=15999), SEL, BUDGET),
    (dict(max_samples=-1), SimpleNamespace(path="x", map_args=[]), BUDGET),
    ({}, SimpleNamespace(path="x", map_args=[]), SELECTION),
    ({}, SimpleNamespace(path="x", stream_index=None, map_args=[]), SELECTION),
    ({}, SimpleNamespace(path="x", stream_index=-1, map_args=[]), SELECTION),
    ({}, SimpleNamespace(path="x", stream_index=1.0, map_args=[]), SELECTION),
    ({}, SimpleNamespace(path="x", stream_index=False, map_args=[]), SELECTION),
])
def test_refusals_start_no_process(never_run, changes, selection, message):
    with pytest.raises(ValueError) as e:
        preprocess.decode_raw_window(selection, **{**OK, **changes})
    assert str(e.value) == message
    if message == PARAMS:
        assert e.value.__cause__ is not None
        assert isinstance(e.value.__cause__, (ArithmeticError, TypeError))
    else:
        assert e.value.__cause__ is None


def test_the_callers_decimal_context_is_neither_used_nor_changed(runner):
    with decimal.localcontext() as ctx:
        ctx.prec = 3
        ctx.traps[decimal.Inexact] = True
        w = preprocess.decode_raw_window(SEL, **{**OK, "start_sec": "1.0000000015"})
        assert decimal.getcontext().prec == 3
    assert w.start_sec == Fraction(500000001, 500000000)


@pytest.mark.parametrize("start, duration, rate, budget, want_start, want_duration", [
    ("1.0000000005", 1, 8000, 8000, Fraction(1), Fraction(1)),
    ("1.0000000015", 1, 8000, 8000, Fraction(500000001, 500000000), Fraction(1)),
    (Fraction(1, 3), 0.5, 8000, 8000, Fraction(333333333, 10 ** 9), Fraction(1, 2)),
    (0, "1", 48000, 48000, Fraction(0), Fraction(1)),
    (0.1, 2.5, 8000, 20000, Fraction(1, 10), Fraction(5, 2)),
])
def test_exact_times(runner, start, duration, rate, budget, want_start, want_duration):
    w = preprocess.decode_raw_window(SEL, sample_rate=rate, start_sec=start, duration_sec=duration,
                                     max_samples=budget, timeout_sec="5")
    assert (w.start_sec, w.duration_sec, w.sample_rate) == (want_start, want_duration, rate)
    assert type(w.start_sec) is Fraction and 10 ** 9 % w.start_sec.denominator == 0


def test_budget_boundary(never_run):
    with pytest.raises(ValueError, match=f"^{BUDGET}$"):
        preprocess.decode_raw_window(SEL, sample_rate=48000, start_sec=0, duration_sec="1.000000001",
                                     max_samples=48000, timeout_sec=1)


@pytest.mark.parametrize("stdout, message", [
    (b"", None),
    (b"\0" * 6, "Output PCM oltre budget o malformato"),
    (np.zeros(16001, "<f4").tobytes(), "Output PCM oltre budget o malformato"),
    (np.zeros(16000, "<f4").tobytes(), None),
    (np.array([0.5, np.nan], "<f4").tobytes(), "PCM non finito"),
    (np.array([np.inf], "<f4").tobytes(), "PCM non finito"),
])
def test_output_checks(runner, stdout, message):
    runner.stdout = stdout
    if message:
        with pytest.raises(ValueError, match=f"^{message}$"):
            preprocess.decode_raw_window(SEL, **OK)
        return
    w = preprocess.decode_raw_window(SEL, **OK)
    assert w.samples.dtype == np.float32 and len(w.samples) == len(stdout) // 4
    assert not w.samples.flags.writeable


def test_decoder_errors_reach_the_caller(runner):
    runner.error = subprocess.CalledProcessError(1, ["ffmpeg"])
    with pytest.raises(subprocess.CalledProcessError):
        preprocess.decode_raw_window(SEL, **OK)


def test_raw_window_record():
    samples = np.zeros(2, np.float32)
    w = preprocess.RawWindow(samples, 8000, Fraction(1), Fraction(2))
    assert [f.name for f in dataclasses.fields(w)] == ["samples", "sample_rate", "start_sec", "duration_sec"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        w.sample_rate = 1
    with pytest.raises(TypeError):
        preprocess.RawWindow(samples, 8000, Fraction(1))
    assert preprocess.RawWindow.__module__ == "vontra_ko.modules.corvane.preprocess"
    with pytest.raises(TypeError):
        preprocess.decode_raw_window(SEL, 8000, 1.0, 2.0, 16000, 10.0)   # keyword-only
