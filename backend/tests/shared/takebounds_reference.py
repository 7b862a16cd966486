"""A plain-Python statement of the recording-span resolver: the oracle of the differential
tests and the peer of the benchmark. It reads the same records and writes the same
document, step by step, with Python's own json, hashlib, datetime and Fraction."""

import dataclasses
import datetime
import hashlib
import json
import re
from fractions import Fraction

TRUNCATION = {"data_truncated", "riff_size_exceeds_file", "data_not_multiple_of_block_align"}
IXML = "ixml_family_tracks"
PROFILE = "h4essential_1_10_profile"


def canonical(v):
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=True)


def ident(kind, values):
    return kind + ":" + hashlib.sha256(canonical(values).encode("utf-8")).hexdigest()


def wall(day, time):
    if day is None or time is None:
        return None
    try:
        d = datetime.datetime.strptime(day + " " + time, "%Y-%m-%d %H:%M:%S")
    except (TypeError, ValueError):
        return None
    return d.toordinal() * 86400 + d.hour * 3600 + d.minute * 60 + d.second


def tree(v):
    if isinstance(v, dict):
        return {k: tree(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [tree(x) for x in v]
    if dataclasses.is_dataclass(v) and not isinstance(v, type):
        return {f.name: tree(getattr(v, f.name)) for f in dataclasses.fields(v)}
    return v


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def iso_day(text):
    if not isinstance(text, str) or not re.fullmatch(r"[0-9]{4}-[0-9]{2}-[0-9]{2}", text, re.ASCII):
        return None
    try:
        return datetime.date(int(text[:4]), int(text[5:7]), int(text[8:])).toordinal()
    except ValueError:
        return None


def scene_second(text):
    m = isinstance(text, str) and re.fullmatch(r"([0-9]{2})([0-9]{2})([0-9]{2})_([0-9]{2})([0-9]{2})([0-9]{2})",
                                                 text, re.ASCII)
    if not m:
        return None
    d, mo, y, h, mi, s = (int(g) for g in m.groups())
    try:
        when = datetime.datetime(2000 + y if y <= 68 else 1900 + y, mo, d, h, mi, s)
    except ValueError:
        return None
    return wall(when.strftime("%Y-%m-%d"), when.strftime("%H:%M:%S"))


def index(v):
    if is_int(v):
        return v
    if isinstance(v, str) and re.fullmatch(r"[+-]?[0-9]+", v.strip(), re.ASCII):
        return int(v.strip())
    return None


@dataclasses.dataclass
class Node:
    content_id: str
    facts: object
    locators: list
    observations: list
    issues: list = dataclasses.field(default_factory=list)
    blocked: list = dataclasses.field(default_factory=list)
    membership: dict = dataclasses.field(default_factory=lambda: {"kind": "unproven", "values": {}})
    capture: object = None
    channel: object = None
    clock: object = None
    wall: object = None
    scene: object = None
    format: object = None


def prepare(n):
    f = n.facts
    conflicts = list(f.conflicts)
    n.issues.extend(conflicts)
    trunc_only = bool(f.truncated) and all(c in TRUNCATION for c in conflicts)
    if f.status != "ok" and not (trunc_only and f.status == "malformed"):
        n.blocked.append("untrusted_metadata")
    if conflicts and not trunc_only:
        n.blocked.append("untrusted_metadata")
    fmt = f.fmt
    if (fmt is not None and is_int(fmt.resolved_tag) and fmt.resolved_tag in (1, 3)
            and all(is_int(getattr(fmt, k)) and getattr(fmt, k) > 0
                    for k in ("sample_rate", "channels", "block_align", "bits_per_sample"))):
        n.format = {"tag": fmt.resolved_tag, "channels": fmt.channels, "sample_rate": fmt.sample_rate,
                    "block_align": fmt.block_align, "bits_per_sample": fmt.bits_per_sample,
                    "valid_bits_per_sample": fmt.valid_bits_per_sample, "channel_mask": fmt.channel_mask}
    else:
        n.blocked.append("invalid_format")
    if not (is_int(f.frames_available) and f.frames_available >= 0):
        n.blocked.append("invalid_available_frames")
    bext, ot = f.bext, f.origination_time
    if bext is not None and ot is not None and (bext.origination_date != ot.date
                                                or bext.origination_time != ot.time):
        n.blocked.append("origination_conflict")
    if bext is not None:
        n.wall = wall(bext.origination_date, bext.origination_time)
    st = f.sample_time
    if st is not None:
        ok = (n.format is not None and is_int(st.sample_rate) and st.sample_rate == fmt.sample_rate
              and st.precision == "sample" and st.unit == "samples" and is_int(st.value) and st.value >= 0
              and bext is not None and bext.time_reference == st.value)
        if not ok:
            n.blocked.append("sample_time_conflict")
        elif st.value > 0:
            day = iso_day(bext.origination_date)
            if day is None:
                n.blocked.append("invalid_bwf_date")
            else:
                n.clock = day * 86400 * fmt.sample_rate + st.value
    identity = False
    ix = f.ixml
    if ix is not None:
        fam = ix.fields.get("FAMILY_UID", "").strip()
        fid = ix.fields.get("FILE_UID", "").strip()
        tracks = sorted((dict(t) for t in ix.tracks), key=canonical)
        identity = bool(fam or fid or tracks)
        valid, canon = False, []
        if fmt is not None and len(tracks) == fmt.channels:
            ch = [index(t.get("CHANNEL_INDEX")) for t in tracks]
            il = [index(t.get("INTERLEAVE_INDEX")) for t in tracks]
            if None not in ch and None not in il:
                valid = (len(set(ch)) == len(ch) and sorted(il) == list(range(1, len(tracks) + 1))
                         and all(c > 0 for c in ch))
                canon = [dict(t, CHANNEL_INDEX=c, INTERLEAVE_INDEX=i) for t, c, i in zip(tracks, ch, il)]
        if tracks and not valid:
            n.blocked.append("invalid_track_list")
        if fam and fid and valid:
            n.capture = fam
            n.channel = canonical(sorted(canon, key=canonical))
            n.membership = {"kind": IXML, "values": {"FAMILY_UID": fam, "FILE_UID": fid, "TRACK_LIST": tracks},
                            "source": tree(ix.source)}
        else:
            n.issues.append("incomplete_ixml_identity" if identity else "ixml_non_identifying")
    if not identity and not n.blocked and bext is not None and bext.originator == "ZOOM H4essential":
        hints = {}
        for h in f.vendor_hints:
            if h.field != ("Description" if h.key in ("zTAKE", "zSCENE") else "CodingHistory"):
                continue
            if h.key in hints and hints[h.key] != h.value:
                n.blocked.append("vendor_hint_conflict")
            hints[h.key] = h.value
        trk, mid = hints.get("TRK"), hints.get("MID", "")
        if (hints.get("T") == "H4essential" and hints.get("VERSION") == "1.10"
                and ((trk == "1" and mid == "XY") or (trk == "3" and mid == ""))
                and hints.get("F") == "48000" and hints.get("W") == "32" and hints.get("M") == "stereo"
                and hints.get("zTAKE", "") != "" and n.format is not None
                and (n.format["tag"], fmt.sample_rate, fmt.channels, fmt.bits_per_sample) == (3, 48000, 2, 32)):
            n.scene = scene_second(hints.get("zSCENE", ""))
            if n.scene is None:
                n.issues.append("invalid_vendor_scene")
            elif n.wall is not None and n.scene > n.wall:
                n.capture = canonical([bext.originator, hints["VERSION"], hints["zTAKE"], trk, mid])
                n.channel = canonical([trk, mid])
                n.membership = {"kind": PROFILE, "values": {"Originator": bext.originator, **hints},
                                "source": tree(bext.source), "hardware_identity": "unproven"}
    if n.membership["kind"] == "unproven":
        n.issues.append("channel_identity_unproven")
    if n.blocked:
        n.clock = None
    n.issues = sorted(set(n.issues) | set(n.blocked))
    n.blocked = sorted(set(n.blocked))


def evidence(n):
    f = n.facts
    ix = f.ixml
    return {"content_id": n.content_id, "membership": n.membership,
            "sample_time": None if f.sample_time is None else tree(f.sample_time),
            "origination": None if f.origination_time is None else tree(f.origination_time),
            "ixml": None if ix is None else {"fields": dict(ix.fields), "tracks": [dict(t) for t in ix.tracks],
                                             "source": tree(ix.source)},
            "frames_available": f.frames_available, "frames_declared": f.frames_declared,
            "format": n.format, "issues": n.issues}


def time_key(n):
    if n.clock is None:
        return (True, Fraction(0), n.content_id)
    return (False, Fraction(n.clock, n.format["sample_rate"]), n.content_id)


def origin(n):
    return n.clock - n.wall * n.format["sample_rate"]


def pair(a, b, ev=evidence):
    d = {"files": [a.content_id, b.content_id], "status": "rejected", "reasons": [],
         "evidence": {"kind": "membership_and_sample_interval", "values": [ev(a), ev(b)]}}
    r = d["reasons"]
    r.extend(sorted(set(a.blocked) | set(b.blocked)))
    ka, kb = a.membership["kind"], b.membership["kind"]
    if ka == "unproven" or kb == "unproven":
        r.append("channel_identity_unproven")
    elif ka != kb or a.capture != b.capture:
        r.append("different_capture")
    elif a.channel != b.channel:
        r.append("different_channel")
    if a.format != b.format:
        r.append("format_change")
    if r:
        return d
    if a.clock is None or b.clock is None:
        r.append("sample_position_unproven")
        return d
    if ka == IXML and a.wall is not None and b.wall is not None:
        if abs(origin(a) - origin(b)) >= a.format["sample_rate"]:
            r.append("clock_discontinuity")
            return d
    first, second = sorted([a, b], key=lambda x: (x.clock, x.content_id))
    if ka == PROFILE:
        if first.scene != second.wall:
            r.append("clock_discontinuity" if second.scene == first.wall else "vendor_scene_link_missing")
            return d
        d["evidence"]["vendor_link"] = {"kind": "zSCENE_to_origination_second",
                                        "values": [first.scene, second.wall], "precision": "second"}
    d["first"], d["second"] = first.content_id, second.content_id
    d["delta_samples"] = second.clock - first.clock - first.facts.frames_available
    if a.clock == b.clock:
        r.append("competing_successors")
    else:
        d["status"] = "candidate"
    return d


def validate_clock_epochs(nodes, decisions):
    parent = {c: c for c in nodes}
    members = {c: [c] for c in nodes}
    intervals = {}
    for c, n in nodes.items():
        if n.membership["kind"] == IXML and n.clock is not None and n.wall is not None:
            o = origin(n)
            intervals[c] = {"content_id": c, "min_sample": o - n.format["sample_rate"] + 1, "max_sample": o}

    def root(c):
        while parent[c] != c:
            c = parent[c]
        return c

    accepted = sorted((d for d in decisions if d["status"] == "accepted"),
                      key=lambda d: (time_key(nodes[d["first"]]), time_key(nodes[d["second"]]), d["files"]))
    for d in accepted:
        ra, rb = root(d["first"]), root(d["second"])
        if ra == rb:
            continue
        group = sorted(members[ra] + members[rb])
        got = [intervals[m] for m in group if m in intervals]
        if got:
            lo = max(i["min_sample"] for i in got)
            hi = min(i["max_sample"] for i in got)
            d["evidence"]["epoch_clock_error"] = {
                "kind": "common_clock_error_interval", "unit": "samples",
                "sample_rate": nodes[d["first"]].format["sample_rate"], "members": group, "intervals": got,
                "intersection": {"min_sample": lo, "max_sample": hi}}
            if lo > hi:
                d["status"] = "rejected"
                d["reasons"].append("clock_epoch_discontinuity")
                continue
        parent[rb] = ra
        members[ra] = group


def describe(members, nodes, decisions, ambiguous):
    member_ids = sorted(m.content_id for m in members)
    rec = {"recording_id": ident("recording", member_ids), "channels": []}
    by_channel = {}
    for m in members:
        by_channel.setdefault(m.channel or m.content_id, []).append(m)
    for key in sorted(by_channel):
        chan = by_channel[key]
        ids = {m.content_id for m in chan}
        edges = [d for d in decisions if d["status"] == "accepted" and set(d["files"]) <= ids]
        parent = {m.content_id: m.content_id for m in chan}

        def epoch(c):
            while parent[c] != c:
                c = parent[c]
            return c

        for e in edges:
            parent[epoch(e["second"])] = epoch(e["first"])
        epochs = {}
        for m in chan:
            epochs.setdefault(epoch(m.content_id), []).append(m)
        pos = {}
        for group in epochs.values():
            clocks = [m.clock for m in group if m.clock is not None]
            o = min(clocks) if clocks else None
            eid = ident("epoch", sorted(m.content_id for m in group))
            for m in group:
                pos[m.content_id] = (0 if m.clock is None else m.clock - o, eid)
        chan = sorted(chan, key=time_key)
        entry = {"channel_id": ident("channel", [member_ids, key]), "membership": chan[0].membership,
                 "segments": [], "relations": [], "gaps": [], "overlaps": [],
                 "ambiguities": [a for a in ambiguous
                                 if ({*a["candidates"], *([a["from"]] if "from" in a else []),
                                      *([a["to"]] if "to" in a else [])} & ids)]}
        for m in chan:
            f = m.facts
            start, eid = pos[m.content_id]
            fa = f.frames_available
            entry["segments"].append({
                "content_id": m.content_id, "locators": m.locators, "start_sample": start,
                "end_sample": start + fa if is_int(fa) and fa >= 0 else None, "epoch_id": eid,
                "clock_start_sample": m.clock, "position_precision": "unknown" if m.clock is None else "sample",
                "frames_available": fa, "frames_declared": f.frames_declared, "format": m.format,
                "membership": m.membership, "issues": m.issues,
                "origination": None if f.origination_time is None else tree(f.origination_time),
                "observations": m.observations if len(m.observations) >= 2 else []})
        for e in sorted(edges, key=lambda e: (time_key(nodes[e["first"]]), e["files"])):
            delta = e["delta_samples"]
            entry["relations"].append({"from": e["first"], "to": e["second"],
                                       "kind": "contiguous" if delta == 0 else "gap" if delta > 0 else "overlap",
                                       "delta_samples": delta, "evidence": e["evidence"]})
            end = pos[e["first"]][0] + nodes[e["first"]].facts.frames_available
            start = pos[e["second"]][0]
            if delta > 0:
                entry["gaps"].append({"start_sample": end, "end_sample": start})
            elif delta < 0:
                entry["overlaps"].append({"start_sample": start, "end_sample": min(
                    end, start + nodes[e["second"]].facts.frames_available)})
        rec["channels"].append(entry)
    return rec


def resolve(files):
    by_content = {}
    for f in files:
        if not isinstance(f.content_id, str) or not f.content_id:
            raise ValueError("content_id must be an observed, non-empty identity")
        by_content.setdefault(f.content_id, []).append(f)
    nodes = {}
    for cid in sorted(by_content):
        aliases = by_content[cid]
        texts = {}
        for a in aliases:
            texts.setdefault(canonical(tree(a.facts)), a.facts)
        order = sorted(texts)
        n = Node(cid, texts[order[0]], sorted({a.locator for a in aliases}), [json.loads(t) for t in order])
        if len(order) >= 2:
            n.blocked.append("content_facts_conflict")
        prepare(n)
        nodes[cid] = n
    uids = {}
    for n in nodes.values():
        if n.facts.ixml is not None:
            uid = n.facts.ixml.fields.get("FILE_UID", "").strip()
            if uid:
                uids.setdefault(uid, []).append(n)
    for held in uids.values():
        if len(held) >= 2:
            for n in held:
                n.blocked.append("file_uid_collision")
                n.issues = sorted(set(n.issues) | {"file_uid_collision"})
                n.clock = None
    ordered = list(nodes.values())
    snapshots = {n.content_id: evidence(n) for n in ordered}
    decisions = [pair(a, b, lambda n: snapshots[n.content_id])
                 for i, a in enumerate(ordered) for b in ordered[i + 1:]]
    resets = {frozenset(d["files"]) for d in decisions if "clock_discontinuity" in d["reasons"]}
    for d in decisions:
        if d["status"] != "candidate":
            continue
        a, b = nodes[d["files"][0]], nodes[d["files"][1]]
        if a.wall is None or b.wall is None:
            continue
        lo, hi = min(a.wall, b.wall), max(a.wall, b.wall)
        barriers = [c.content_id for c in ordered
                    if c.capture == a.capture and c.channel == a.channel
                    and c.membership["kind"] == a.membership["kind"] and c.wall is not None and lo < c.wall < hi
                    and (frozenset((a.content_id, c.content_id)) in resets
                         or frozenset((b.content_id, c.content_id)) in resets)]
        if barriers:
            d["status"] = "rejected"
            d["reasons"].append("clock_epoch_barrier")
            d["evidence"]["barriers"] = barriers
    candidates = [d for d in decisions if d["status"] == "candidate"]
    ambiguous, tied = [], set()
    for d in decisions:
        if "competing_successors" in d["reasons"]:
            tied.update(d["files"])
            ambiguous.append({"kind": "competing_successors", "candidates": list(d["files"])})
    outgoing, incoming = {}, {}
    for d in candidates:
        outgoing.setdefault(d["first"], []).append(d)
    for pred, options in outgoing.items():
        if nodes[pred].membership["kind"] == IXML:
            nearest = min(nodes[d["second"]].clock for d in options)
            for d in options:
                if nodes[d["second"]].clock != nearest:
                    d["status"] = "rejected"
                    d["reasons"].append("intervening_segment")
            options = [d for d in options if d["status"] == "candidate"]
        if len(options) >= 2:
            ambiguous.append({"kind": "competing_successors", "from": pred,
                              "candidates": sorted(d["second"] for d in options)})
            for d in options:
                d["status"] = "ambiguous"
                d["reasons"].append("competing_successors")
        elif options:
            incoming.setdefault(options[0]["second"], []).append(options[0])
    for succ, options in incoming.items():
        if len(options) >= 2:
            ambiguous.append({"kind": "competing_predecessors", "to": succ,
                              "candidates": sorted(d["first"] for d in options)})
            for d in options:
                d["status"] = "ambiguous"
                d["reasons"].append("competing_predecessors")
    for d in candidates:
        if d["status"] == "candidate":
            if set(d["files"]) & tied:
                d["status"] = "ambiguous"
                d["reasons"].append("competing_successors")
            else:
                d["status"] = "accepted"
    validate_clock_epochs(nodes, decisions)
    parent = {c: c for c in nodes}

    def root(c):
        while parent[c] != c:
            c = parent[c]
        return c

    def join(a, b):
        parent[root(b)] = root(a)

    families = {}
    for n in ordered:
        if n.membership["kind"] == IXML and not n.blocked:
            families.setdefault(n.capture, []).append(n)
    for fam in families.values():
        for n in fam[1:]:
            join(fam[0].content_id, n.content_id)
    for d in decisions:
        if d["status"] == "accepted":
            join(d["first"], d["second"])
    groups = {}
    for n in ordered:
        groups.setdefault(root(n.content_id), []).append(n)
    recordings = [describe(g, nodes, decisions, ambiguous) for g in groups.values()]
    return {"resolver_version": 1, "recordings": sorted(recordings, key=lambda r: r["recording_id"]),
            "decisions": decisions, "ambiguities": ambiguous}
