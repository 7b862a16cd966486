"""Plain-Python statements of the pair choice, the readmission of rejected edges and the
result records, written from their descriptions; the oracles of the differential tests
and the peers of the benchmark."""

from __future__ import annotations

from vontra_ko.modules.corvane.earagree import STRONG_AUDIO_SCORE, confirmed_by_devices, recorder_of
from vontra_ko.modules.corvane.meshfit import solve_components


def interval_gap(a0, a1, b0, b1):
    d = max(a0, b0) - min(a1, b1)
    return d if d > 0.0 else 0.0


def candidate_pairs(nodes, slack_sec, top_k, anchor_k=6):
    ordered = sorted(nodes, key=lambda n: n.duration_sec, reverse=True)
    anchors = [n.node_id for n in ordered[:anchor_k]]
    pairs = set()
    held = {}  # pairs holding each id

    def add(x, y):
        if x == y:
            return
        pair = (x, y) if x < y else (y, x)
        if pair not in pairs:
            pairs.add(pair)
            held[x] = held.get(x, 0) + 1
            held[y] = held.get(y, 0) + 1

    for n in nodes:
        for a in anchors:
            add(n.node_id, a)
        if n.creation_time is None:
            for b in ordered:
                if b.node_id == n.node_id:
                    continue
                add(n.node_id, b.node_id)
                if held.get(n.node_id, 0) >= top_k:
                    break
            continue
        n0, n1 = n.creation_time, n.creation_time + n.duration_sec
        near = []
        for b in nodes:
            if b.node_id == n.node_id or b.creation_time is None:
                continue
            b0 = b.creation_time
            if interval_gap(n0, n1, b0, b0 + b.duration_sec) <= slack_sec:
                near.append((abs(n0 - b0), b.node_id))
        near.sort(key=lambda c: c[0])
        for _, b in near[:top_k]:
            add(n.node_id, b)
    return sorted(pairs)


def readmit_by_device_consensus(nodes, edges, rejected, *, consensus_tol, min_agree):
    if not rejected:
        return []
    placements = {p.node_id: p for p in solve_components(
        nodes, edges, consensus_tol=consensus_tol, min_agree=min_agree)}
    device = {n.node_id: n.device_id for n in nodes}
    strong = set()
    for e in edges:
        if e.weight >= STRONG_AUDIO_SCORE:
            strong.update((e.a, e.b))

    def anchor(nid):
        p = placements.get(nid)
        if p is None or p.status != "auto_accepted" or nid not in strong or p.position_sec is None:
            return None
        return p

    measured = [(e, None) for e in edges] + [(e, i) for i, e in enumerate(rejected)]
    targets = sorted({x for e in rejected for x in (e.a, e.b) if x in device})
    chosen = set()
    for t in targets:
        own = recorder_of(device[t])
        votes = {}
        for e, tag in measured:
            if t not in (e.a, e.b):
                continue
            other = e.b if e.a == t else e.a
            p = anchor(other)
            if p is None or recorder_of(device[other]) == own:
                continue
            pos = p.position_sec - e.lag if e.a == t else p.position_sec + e.lag
            votes.setdefault(p.component, []).append((pos, device[other], e.weight, tag))
        best, best_votes = None, None
        for comp in sorted(votes):
            res = confirmed_by_devices([(p, d, w) for p, d, w, _ in votes[comp]], device[t])
            if res is None:
                continue
            if best is None or (len(res.recorders), res.weight) > (len(best.recorders), best.weight):
                best, best_votes = res, votes[comp]
        if best is None:
            continue
        chosen.update(tag for pos, _, _, tag in best_votes if tag is not None and best.includes(pos))
    return [rejected[i] for i in sorted(chosen)]


def best_edge_scores(nodes, edges):
    best = {n.node_id: 0.0 for n in nodes}
    for e in edges:
        if e.weight > best.get(e.a, 0.0):
            best[e.a] = e.weight
        if e.weight > best.get(e.b, 0.0):
            best[e.b] = e.weight
    return best


def emit_results(nodes, placements, global_pos, clip_tasks_by_id, durations, frame_rate,
                 edge_best_score):
    from vontra_ko.config import CorvaneResult
    from vontra_ko.modules.corvane.confidence import bucket_from_score

    by_id = {p.node_id: p for p in placements}
    out = []
    for n in nodes:
        placement = by_id[n.node_id]
        task = clip_tasks_by_id[n.node_id]
        score = edge_best_score.get(n.node_id, 0.0)
        bucket = bucket_from_score(score)
        pos = global_pos.get(n.node_id)
        common = dict(clip_id=n.node_id, device_id=n.device_id, clip_name=task.clip_name,
                      standard_score=score, confidence_bucket=bucket,
                      duration_seconds=durations.get(n.node_id), creation_time=n.creation_time)
        if pos is None:
            out.append(CorvaneResult(**common, offset_frames=0, offset_seconds=0.0, status="parked",
                                     recovered_via="parked", gate_status="parked"))
        else:
            out.append(CorvaneResult(**common, offset_frames=round(pos * frame_rate),
                                     offset_seconds=pos, status=placement.status,
                                     recovered_via="pairwise"))
    return out
