"""Fixtures of the run against a master: trace capture, a recording process runner and a
master file whose modification time makes the master's start a known instant."""

import os
import subprocess
import sys
from types import SimpleNamespace

import pytest

from vontra_ko.modules.corvane import pipeline as pl
from vontra_ko.pipeline import event

M0 = 1_750_000_000.0   # the master's start, epoch seconds (June 2025: no DST change near it)
MASTER_SEC = 1200.0


@pytest.fixture(autouse=True)
def trace():
    event.clear()
    yield event
    event.clear()


def traced(prefix="corvane."):
    """(level, name, fields as a list of pairs) of every trace event under `prefix`."""
    return [(e.level, e.name, list(e.fields.items())) for e in event.events() if e.name.startswith(prefix)]


@pytest.fixture
def master_file(tmp_path):
    """An (empty) master file last written at M0 + MASTER_SEC."""
    path = tmp_path / "master.wav"
    path.write_bytes(b"")
    os.utime(path, (M0 + MASTER_SEC, M0 + MASTER_SEC))
    return path


class Runner:
    """Stands in for run_process: records every argv and answers from `answer(argv)`, a
    (returncode, stdout) pair or an exception to raise."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def __call__(self, argv, **kw):
        self.calls.append((list(argv), kw))
        got = self.answer(argv)
        if isinstance(got, BaseException):
            raise got
        code, out = got
        return subprocess.CompletedProcess(argv, code, stdout=out, stderr="")


@pytest.fixture
def runner(monkeypatch):
    def install(answer):
        r = Runner(answer)
        monkeypatch.setattr(pl, "run_process", r)
        return r
    return install
