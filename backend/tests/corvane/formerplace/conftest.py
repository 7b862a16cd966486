"""Fixtures of the recording-clock tests: an empty memo around every test, a clock the
test moves by hand, and clip files with chosen modification times."""

import os
import threading

import pytest

from vontra_ko.modules.corvane import faithcheck, formerplace


@pytest.fixture(autouse=True)
def empty_memo():
    formerplace._PROBED.clear()
    formerplace._MISSED_UNTIL.clear()
    yield
    formerplace._PROBED.clear()
    formerplace._MISSED_UNTIL.clear()


class Clock:
    """A monotonic clock that stands still until the test (or a fake probe) moves it."""

    def __init__(self, now=1000.0):
        self.now = now
        self.lock = threading.Lock()

    def __call__(self):
        return self.now

    def advance(self, seconds):
        with self.lock:
            self.now += seconds


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(formerplace, "_monotonic", c)
    return c


class Probes:
    """faithcheck.probe_clip_times answering from a table (an epoch, None, or an exception
    to raise; a callable is called with the path) and recording the paths it was given."""

    def __init__(self, answers=None, default=None):
        self.answers = dict(answers or {})
        self.default = default
        self.calls = []

    def __call__(self, path):
        self.calls.append(str(path))
        answer = self.answers.get(str(path), self.default)
        if callable(answer):
            answer = answer(path)
        if isinstance(answer, BaseException):
            raise answer
        return answer, None


@pytest.fixture
def probes(monkeypatch):
    def install(answers=None, default=None):
        p = Probes(answers, default)
        monkeypatch.setattr(faithcheck, "probe_clip_times", p)
        return p
    return install


@pytest.fixture
def make_clip(tmp_path):
    """make_clip(name, mtime=..., size=...) writes a file and sets its modification time."""
    def make(name, mtime=1_717_264_800.0, size=16, folder=None):
        path = (folder or tmp_path) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"\0" * size)
        os.utime(path, (mtime, mtime))
        return path
    return make
