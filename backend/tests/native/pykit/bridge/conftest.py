"""Fixtures of the asyncio bridge tests: a deadlock watchdog, a recording profiler, a
recording event sink and polling on the loop."""

import asyncio
import faulthandler
import os
import sys
import threading

import pytest

sys.path.insert(0, os.path.dirname(__file__))

# A deadlock fails the run with every thread's stack instead of hanging it.
WATCHDOG_SEC = 900 if os.environ.get("VONTRA_SANITIZED") else 300


@pytest.fixture(autouse=True)
def _watchdog():
    faulthandler.dump_traceback_later(WATCHDOG_SEC, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


class Profiler:
    """phase(name, **fields) gives an async context manager that logs its enter and exit
    (with the exception type it sees). Modes: "normal", "suppresses", "enter_raises",
    "exit_raises", "suspends" (both really yield to the loop)."""

    def __init__(self, mode="normal"):
        self.mode = mode
        self.log = []

    def phase(self, name, **fields):
        return _Phase(self, name, fields)


class _Phase:
    def __init__(self, profiler, name, fields):
        self.profiler, self.name, self.fields = profiler, name, fields

    async def __aenter__(self):
        p = self.profiler
        p.log.append(("enter", self.name, self.fields))
        if p.mode == "suspends":
            await asyncio.sleep(0)
        if p.mode == "enter_raises":
            raise LookupError("enter failed")
        return ("entered", self.name)

    async def __aexit__(self, exc_type, exc, tb):
        p = self.profiler
        p.log.append(("exit", self.name, exc_type, exc is None or exc.__traceback__ is tb))
        if p.mode == "suspends":
            await asyncio.sleep(0)
        if p.mode == "exit_raises":
            raise KeyError("exit failed")
        return p.mode == "suppresses"


@pytest.fixture
def profiler():
    return Profiler


class Sink:
    """An event callback that records (event, data, thread) and can fail."""

    def __init__(self, fail_on=None):
        self.events = []
        self.fail_on = fail_on

    def __call__(self, event, data):
        self.events.append((event, data, threading.get_ident()))
        if event == self.fail_on:
            raise RuntimeError("callback failed")

    def names(self):
        return [e for e, _, _ in self.events]


@pytest.fixture
def sink():
    return Sink


async def wait_until(condition):
    """Yields to the loop until condition() holds (the watchdog bounds a hang)."""
    while not condition():
        await asyncio.sleep(0.001)
