"""Builders of planner inputs and cuts shared by the planner's test files."""

from vontra_ko.modules.cuts import planner
from vontra_ko.modules.cuts.document import Cut

RHYTHM = {"drop": 75, "breakdown": 25, "groove": 50, "buildup": 65, "mix": 40}


def make_input(downbeats=(), drops=(), energy=(), rate=10.0, coverage=None, roles=None, weights=None,
               pace="dynamic", rhythm=RHYTHM, follow_intensity=True, track_starts=(), shares=None):
    return planner.PlannerInput(
        downbeats=list(downbeats), drops=list(drops), energy=list(energy), energy_rate_hz=rate,
        coverage={} if coverage is None else coverage, roles={} if roles is None else roles,
        weights={} if weights is None else weights, pace=pace, rhythm=rhythm,
        follow_intensity=follow_intensity, track_starts=tuple(track_starts), shares=shares)


def bars(step=2.0, end=100.0, start=0.0):
    """Downbeats every `step` seconds from `start` to `end`, both included."""
    n = int(round((end - start) / step))
    return [start + k * step for k in range(n + 1)]


def cut(t, dev, **kw):
    return Cut(t_start_sec=t, device_id=dev, **kw)


def state(inp, scope_start=0.0, scope_end=100.0, keep=(), attempt=0, on_cut=None):
    """The planning state that plan_cuts would walk with for these arguments."""
    return planner._planning_state(inp, scope_start, scope_end, list(keep), attempt, on_cut)
