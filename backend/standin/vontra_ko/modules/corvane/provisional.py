"""Stands in for the backend service layer's provisional placement
`vontra_ko.modules.corvane.provisional`: what the run without a master draws while its
clip pairs are still being measured.

- `EdgeCollector()`: `add(index, edge)` from any thread stores an accepted edge under its
  index in the run's pair list; `edges` gives the edges collected so far in index order;
  `version` is an int, 0 at first, raised by one on every `add`.
- `ProvisionalPlacer(nodes, clips_by_id, durations, frame_rate, *, consensus_tol,
  min_agree)`: `place(edges)` solves the graph of those edges, bridges its components
  by creation time and returns one `CorvaneResult` per placed clip, in node order;
  `anchor` is the id of the clip the last placement put at 0 (None before any).
  Cheap enough to run on the event loop between two measurements.
"""

from __future__ import annotations

import threading
from collections.abc import Mapping, Sequence
from typing import Any

from vontra_ko.config import CorvaneResult
from vontra_ko.modules.corvane.config import CHRONOLOGY_AGREE_TOLERANCE_SEC


class EdgeCollector:
    """The accepted edges of a measurement in progress, keyed by pair index."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._edges: dict[int, Any] = {}
        self._version = 0

    def add(self, index: int, edge: Any) -> None:
        with self._lock:
            self._edges[index] = edge
            self._version += 1

    @property
    def version(self) -> int:
        with self._lock:
            return self._version

    @property
    def edges(self) -> list[Any]:
        with self._lock:
            return [self._edges[i] for i in sorted(self._edges)]


class ProvisionalPlacer:
    """Places the clips that the edges collected so far can place."""

    def __init__(self, nodes: Sequence[Any], clips_by_id: Mapping[str, Any],
                 durations: Mapping[str, float], frame_rate: float, *, consensus_tol: float,
                 min_agree: int) -> None:
        self._nodes = list(nodes)
        self._clips = clips_by_id
        self._durations = durations
        self._frame_rate = frame_rate
        self._consensus_tol = consensus_tol
        self._min_agree = min_agree
        self.anchor: str | None = None

    def place(self, edges: Sequence[Any]) -> list[CorvaneResult]:
        from vontra_ko.modules.corvane.anchorlink import bridge_components
        from vontra_ko.modules.corvane.confidence import bucket_from_score
        from vontra_ko.modules.corvane.meshfit import solve_components

        edges = list(edges)
        placements = solve_components(self._nodes, edges, consensus_tol=self._consensus_tol,
                                      min_agree=self._min_agree)
        positions = bridge_components(placements, self._nodes,
                                      agree_tol_sec=CHRONOLOGY_AGREE_TOLERANCE_SEC)
        best: dict[str, float] = {}
        for e in edges:
            for end in (e.a, e.b):
                if e.weight > best.get(end, 0.0):
                    best[end] = e.weight
        status = {p.node_id: p.status for p in placements}
        touched = set(best)
        out: list[CorvaneResult] = []
        for n in self._nodes:
            pos = positions.get(n.node_id)
            if pos is None or n.node_id not in touched:
                continue
            score = best[n.node_id]
            task = self._clips[n.node_id]
            out.append(CorvaneResult(
                clip_id=n.node_id, device_id=n.device_id, clip_name=task.clip_name,
                offset_frames=round(pos * self._frame_rate), offset_seconds=pos,
                standard_score=score, confidence_bucket=bucket_from_score(score),
                status=status[n.node_id], duration_seconds=self._durations.get(n.node_id),
                recovered_via="pairwise", creation_time=n.creation_time))
        origin = [r.clip_id for r in out if r.offset_seconds == 0]
        if origin:
            self.anchor = origin[0]
        return out
