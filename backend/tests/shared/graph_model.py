"""Plain-Python model of the graph solver, the creation-time bridge and the lane
builder, written for clarity rather than speed. The property tests run it side by side
with the compiled modules on random inputs and demand identical results.

Records are duck-typed: anything with the right attributes serves. The group totals of
the agreement step use the compensated summation of Python 3.12's sum() (the kit's
transcription of it, as this interpreter's sum() is plain), and the search for the
heaviest group starts below every possible total, so that negative weights still pick a
group.
"""
import dataclasses
import math
import statistics
from collections import deque

from _pykit_probe import sum312 as compensated_sum


class UnionFind:
    def __init__(self, ids):
        for i in ids:
            if not isinstance(i, str):
                raise TypeError("node ids must be str")
        self.parent = {i: i for i in ids}

    def find(self, x):
        root = x
        while self.parent[root] != root:
            root = self.parent[root]
        while self.parent[x] != root:
            self.parent[x], x = root, self.parent[x]
        return root

    def union(self, a, b):
        ra, rb = self.find(a), self.find(b)
        if ra != rb:
            self.parent[rb] = ra


def connected_components(nodes, edges):
    ids = [n.node_id for n in nodes]
    uf = UnionFind(ids)
    known = set(ids)
    for e in edges:
        if e.a in known and e.b in known:
            uf.union(e.a, e.b)
    index, comp = {}, {}
    for n in nodes:
        root = uf.find(n.node_id)
        if root not in index:
            index[root] = len(index)
        comp[n.node_id] = index[root]
    return comp


def spanning_tree_positions(comp_nodes, comp_edges):
    uf = UnionFind(comp_nodes)
    adj = {n: [] for n in comp_nodes}
    for e in sorted(comp_edges, key=lambda e: e.weight, reverse=True):
        if e.a in uf.parent and e.b in uf.parent and uf.find(e.a) != uf.find(e.b):
            uf.union(e.a, e.b)
            adj[e.a].append((e.b, e.lag))
            adj[e.b].append((e.a, -e.lag))
    start = comp_nodes[0]
    pos = {start: 0.0}
    queue = deque([start])
    while queue:
        cur = queue.popleft()
        for other, off in adj[cur]:
            if other not in pos:
                pos[other] = pos[cur] + off
                queue.append(other)
    base = min(pos.values())
    return {k: v - base for k, v in pos.items()}


def reject_outliers(comp_nodes, comp_edges, tol, max_iters):
    work = list(comp_edges)
    for _ in range(max_iters):
        if not work:
            break
        pos = spanning_tree_positions(comp_nodes, work)
        bad = [e for e in work
               if e.a in pos and e.b in pos and abs(pos[e.b] - pos[e.a] - e.lag) > tol]
        if not bad:
            break
        worst = min(bad, key=lambda e: e.weight)
        work = [e for e in work if e is not worst]
    return work


def agreement(node_id, pos, incident, tol):
    props = []
    for e in incident:
        if e.a == node_id and e.b in pos:
            props.append((float(pos[e.b] - e.lag), float(e.weight)))
        elif e.b == node_id and e.a in pos:
            props.append((float(pos[e.a] + e.lag), float(e.weight)))
    if not props:
        return pos.get(node_id, 0.0), 0
    best, best_total = [], -math.inf
    for anchor, _ in sorted(props):
        group = [(p, w) for p, w in props if abs(p - anchor) <= tol]
        total = compensated_sum([w for _, w in group])
        if total > best_total:
            best, best_total = group, total
    return statistics.median([p for p, _ in best]), len(best)


@dataclasses.dataclass(frozen=True)
class Placed:
    node_id: str
    component: int
    position_sec: float
    status: str
    agree_count: int


def solve_components(nodes, edges, *, consensus_tol, min_agree, max_loop_iters=8):
    comp_of = connected_components(nodes, edges)
    ids = {n.node_id for n in nodes}
    comp_nodes, comp_edges = {}, {}
    for n in nodes:
        comp_nodes.setdefault(comp_of[n.node_id], []).append(n.node_id)
    for e in edges:
        if e.a in ids and e.b in ids:
            comp_edges.setdefault(comp_of[e.a], []).append(e)
    final = {}
    for c in sorted(comp_nodes):
        members = comp_nodes[c]
        kept = reject_outliers(members, comp_edges.get(c, []), consensus_tol, max_loop_iters)
        pos = spanning_tree_positions(members, kept) if kept else {n: 0.0 for n in members}
        for n in members:
            incident = [e for e in kept if e.a == n or e.b == n]
            final[n] = agreement(n, pos, incident, consensus_tol)
    out = []
    for n in nodes:
        p, count = final[n.node_id]
        status = ("auto_accepted" if count >= min_agree
                  else "pending_review" if count >= 1 else "parked")
        out.append(Placed(n.node_id, comp_of[n.node_id], p, status, count))
    return out


def _within(pl):
    return pl.position_sec if pl.position_sec is not None else 0.0


def bridge_shift(comp_ids, placed, pl_by_id, node_by_id, global_pos):
    by_device = {}
    for i in comp_ids:
        node = node_by_id[i]
        if node.creation_time is not None:
            by_device.setdefault(node.device_id, []).append(i)
    contributions = []
    for device, ids in by_device.items():
        diffs = [global_pos[nid] - node.creation_time
                 for nid, node in node_by_id.items()
                 if nid in pl_by_id and node.device_id == device
                 and node.creation_time is not None
                 and pl_by_id[nid].component in placed
                 and global_pos.get(nid) is not None]
        if not diffs:
            continue
        mapping = statistics.median(diffs)
        contributions.append(statistics.median(
            [mapping + node_by_id[i].creation_time - _within(pl_by_id[i]) for i in ids]))
    return statistics.median(contributions) if contributions else None


def bridge_components(placements, nodes, *, agree_tol_sec):
    node_by_id = {n.node_id: n for n in nodes}
    pl_by_id = {p.node_id: p for p in placements}
    comps = {}
    for p in placements:
        comps.setdefault(p.component, []).append(p.node_id)
    if not comps:
        return {}
    ref, best = None, None
    for comp, ids in comps.items():
        cts = [node_by_id[i].creation_time for i in ids
               if node_by_id[i].creation_time is not None]
        if not cts:
            continue
        key = (min(cts), -len(ids), comp)
        if best is None or key < best:
            ref, best = comp, key
    if ref is None:
        ref = min(comps, key=lambda c: (-len(comps[c]), c))
    global_pos = {i: _within(pl_by_id[i]) for i in comps[ref]}
    placed = {ref}
    progress = True
    while progress:
        progress = False
        for comp in sorted(comps):
            if comp in placed:
                continue
            shift = bridge_shift(comps[comp], placed, pl_by_id, node_by_id, global_pos)
            if shift is not None:
                for i in comps[comp]:
                    global_pos[i] = _within(pl_by_id[i]) + shift
                placed.add(comp)
                progress = True
    for comp, ids in comps.items():
        if comp not in placed:
            for i in ids:
                global_pos[i] = None
    numbers = [v for v in global_pos.values() if v is not None]
    if numbers:
        low = min(numbers)
        global_pos = {k: (None if v is None else v - low) for k, v in global_pos.items()}
    return global_pos


def build_lanes(items, seam_tolerance_frames=15):
    lanes = []
    for item in sorted(items, key=lambda it: it.start_frames):
        reach = item.start_frames + seam_tolerance_frames
        free = [ln for ln in lanes
                if ln[-1].start_frames + ln[-1].duration_frames <= reach]
        if not free:
            lanes.append([item])
            continue
        same = [ln for ln in free if ln[-1].channel_role == item.channel_role]
        lane = (same or free)[0]
        end = lane[-1].start_frames + lane[-1].duration_frames
        if item.start_frames < end:
            item = dataclasses.replace(item, start_frames=end)
        lane.append(item)
    return lanes
