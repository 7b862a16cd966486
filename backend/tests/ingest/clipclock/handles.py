"""A job handle that records every call the module makes on it, with a scripted answer to
should_yield."""

from __future__ import annotations


class Handle:
    def __init__(self, yields=False):
        self.calls = []
        self.yields = yields
        self.attached = []

    def should_yield(self):
        self.calls.append(("should_yield",))
        return self.yields() if callable(self.yields) else self.yields

    def step(self, label, done, total, unit):
        self.calls.append(("step", label, done, total, unit))

    def progress(self, done, total, unit):
        self.calls.append(("progress", done, total, unit))

    def attach_child(self, proc):
        self.attached.append(proc)
        self.calls.append(("attach_child", proc.pid))

    def detach_child(self, pid):
        self.calls.append(("detach_child", pid))

    def named(self, name):
        return [c for c in self.calls if c[0] == name]
