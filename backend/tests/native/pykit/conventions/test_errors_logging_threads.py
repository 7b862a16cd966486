"""Exceptions, logging, trace events and worker threads of _pykit_example."""

import contextvars
import logging
import threading

import pytest

import _pykit_example as ex
import vontra_ko.pipeline.event as event


@pytest.fixture(autouse=True)
def _clean_events():
    event.clear()
    yield
    event.clear()


def test_raise_from_keeps_the_cause():
    with pytest.raises(ex.ExampleError) as info:
        ex.parse_count("zz")
    e = info.value
    assert e.code == "bad_count"
    assert type(e.__cause__) is ValueError and "invalid literal" in str(e.__cause__)
    assert e.__suppress_context__ and e.__context__ is e.__cause__
    assert ex.parse_count(" 12 ") == 12
    with pytest.raises(TypeError):                          # other errors pass unchanged
        ex.parse_count(None)


def test_raise_from_none_hides_the_context():
    with pytest.raises(LookupError) as info:
        ex.lookup({}, "k")
    e = info.value
    assert type(e) is LookupError and str(e) == "chiave sconosciuta"
    assert e.__cause__ is None and e.__suppress_context__
    assert type(e.__context__) is KeyError


def test_logging_gets_template_and_arguments_unformatted(caplog):
    clip = object()
    with caplog.at_level(logging.WARNING, logger="_pykit_example"):
        ex.report(clip, 0.25)
        ex.report(clip, 0.75)
    [rec] = caplog.records
    assert rec.name == "_pykit_example" and rec.levelname == "WARNING"
    assert rec.msg == "punteggio basso per %s: %s"
    assert rec.args[0] is clip and rec.args[1] == 0.25


def test_emit_is_captured_in_order_and_its_failure_propagates(monkeypatch):
    ex.report("a", 0.9)
    ex.report("b", 0.1)
    assert [(e.level, e.name, list(e.fields.items())) for e in event.events()] == [
        ("info", "corvane.example.score", [("clip", "a"), ("score", 0.9)]),
        ("info", "corvane.example.score", [("clip", "b"), ("score", 0.1)]),
    ]
    boom = RuntimeError("emit down")
    event.fail_with(boom)
    with pytest.raises(RuntimeError) as info:
        ex.report("c", 0.9)
    assert info.value is boom
    # emit is looked up at call time: a replacement is seen by the next call.
    seen = []
    monkeypatch.setattr(ex, "emit", lambda *a, **k: seen.append((a, k)))
    ex.report("d", 1.0)
    assert seen == [(("info", "corvane.example.score"), {"clip": "d", "score": 1.0})]


def test_workers_run_in_parallel_without_the_gil():
    assert ex.peak_concurrency(8) == 8


def test_callbacks_from_worker_threads_see_the_callers_context():
    var = contextvars.ContextVar("var")
    var.set("caller")

    def cb(x):
        seen = var.get()
        var.set("changed in worker")                 # stays inside that call's copy
        return (x, seen)

    items = list(range(20))
    assert ex.map_in_workers(items, cb, 4) == [(i, "caller") for i in items]
    assert var.get() == "caller"

    var2 = contextvars.ContextVar("var2")
    ctx = contextvars.copy_context()
    ctx.run(var2.set, 7)
    assert ctx.run(ex.map_in_workers, [1], lambda x: var2.get(), 2) == [7]


def test_callback_failure_reaches_the_caller_as_the_same_object():
    boom = KeyError("k")
    calls = []

    def cb(x):
        calls.append(x)
        if x == 3:
            raise boom
        return x

    with pytest.raises(KeyError) as info:
        ex.map_in_workers(list(range(1000)), cb, 1)
    assert info.value is boom
    assert calls == [0, 1, 2, 3]                           # the hand-out stops at the failure
