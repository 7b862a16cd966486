"""Fixtures of the re-sync merge tests: result records, a recorder of the drift-state and
timing calls, the trace events, and a guard that inputs come back unchanged."""

import copy

import pytest

from vontra_ko.config import CorvaneResult
from vontra_ko.modules.corvane import drift_state, keenalign
from vontra_ko.pipeline import event


def rec(clip_id="c1", *, device_id="camA", clip_name=None, offset_frames=0, offset_seconds=0.0,
        status="auto_accepted", **fields):
    """A result record; the clip name defaults to the clip id."""
    return CorvaneResult(clip_id=clip_id, device_id=device_id, clip_name=clip_name or clip_id,
                         offset_frames=offset_frames, offset_seconds=offset_seconds, standard_score=9.0,
                         confidence_bucket="high", status=status, **fields)


def snapshot(offset_seconds, offset_frames, fps=("25", "1"), version=1, **row):
    """A placement snapshot of version `version` whose row counts frames at `fps`."""
    out = {"row": {"offset_seconds": offset_seconds, "offset_frames": offset_frames, **row},
           "document_fps": {"numerator": fps[0], "denominator": fps[1]},
           "context": {"reference_rows": {"ref": {"offset_seconds": 1.5, "note": "kept"}}}}
    if version is not None:
        out["version"] = version
    return out


@pytest.fixture
def events():
    """The names of the trace events written during the test, in order."""
    event.clear()
    yield lambda: [e.name for e in event.events()]
    event.clear()


@pytest.fixture
def calls(monkeypatch):
    """Records every drift-state call (looked up per call by the module) and every timing
    call the module makes through its globals, as (name, args, kwargs)."""
    log = []

    def spy(owner, name):
        real = getattr(owner, name)

        def wrapper(*args, **kwargs):
            log.append((name, args, kwargs))
            return real(*args, **kwargs)
        monkeypatch.setattr(owner, name, wrapper)

    for name in ("stale_record", "translate_record", "discard_unverified_auto"):
        spy(drift_state, name)
    for name in ("frame_from_seconds", "rescale_frame"):
        spy(keenalign, name)
    return log


def _containers(value, found):
    if isinstance(value, (dict, list)):
        found.add(id(value))
        for v in (value.values() if isinstance(value, dict) else value):
            _containers(v, found)
    elif hasattr(value, "__dict__") and not isinstance(value, type):
        for v in vars(value).values():
            _containers(v, found)


class Untouched:
    """Remembers deep copies of the inputs and the ids of their nested dicts and lists."""

    def __init__(self, *inputs):
        self.inputs = inputs
        self.before = copy.deepcopy(inputs)
        self.ids = set()
        for value in inputs:
            for r in (value if isinstance(value, list) else [value]):
                _containers(r, self.ids)

    def check(self, results):
        assert self.inputs == self.before, "an input was changed"
        for r in results:
            inner = set()
            _containers(r, inner)
            assert not (inner & self.ids), "a result shares a nested value with an input"
            assert all(r is not x for value in self.inputs if isinstance(value, list) for x in value)


@pytest.fixture
def untouched():
    return Untouched
