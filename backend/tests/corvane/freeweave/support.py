"""What the freeweave tests share: a clip task, nodes and edges in short form."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any

from vontra_ko.modules.corvane.meshfit import SolverEdge, SolverNode


@dataclass
class Task:
    """The fields of a clip task that the run reads."""

    device_id: str
    clip_path: Any
    clip_name: str = ""

    def __post_init__(self):
        if not self.clip_name:
            self.clip_name = os.path.basename(os.fspath(self.clip_path))


def node(nid, duration=10.0, ct=None, device=None):
    return SolverNode(node_id=nid, device_id=device or nid.split("/")[0], duration_sec=duration,
                      creation_time=ct)


def edge(a, b, lag, weight):
    return SolverEdge(a=a, b=b, lag=lag, weight=weight)
