"""Plain-Python statement of source reshaping, the oracle of the differential tests and
the peer of the benchmark.

It states each pass step by step, with the module's sound choices where the plain rules
would lose or mix up data: results are matched by the record itself rather than by clip
name or clip id, clips without a start are passed over where a pass has no rule for them,
new ids avoid every id the project holds, and a failed project update is taken back.
"""

import re
from pathlib import PurePosixPath

from vontra_ko.config import AudioSource
from vontra_ko.modules.corvane.confidence import aggregate_offsets
from vontra_ko.project.sources import (UnknownSource, find_source, remove_source, source_dir,
                                       upsert_source)

OVERLAP_THRESHOLD_RATIO = 0.3
CONSOLIDATE_OVERLAP_TOL_SEC = 0.5
ZOOM = re.compile(r"ZOOM[0-9]+_(Tr1_2|TrLR|TrMic|Tr1|Tr2)-[0-9]{4}")
ANCHOR = ("auto_accepted", "pending_review", "manual_override", "timestamp_positioned")
CORRECTABLE = ("parked", "pending_review", "timestamp_positioned")
TRUSTED = ("auto_accepted", "manual_override")
CONFIRM = 1.0
CONTRADICTION = 5.0
SEGMENT_TAIL = re.compile(r"(?:[_-]\d{2,}|\s*\(\d+\)|[\s_-]*(?<![^\W\d_])(?:take|tk)[\s_-]*\d+)$",
                          re.IGNORECASE)
NAME_EDGE = " \t_-.\u2013\u2014\u00b7:,;~+"
GENERATED = re.compile(r"__L\d+(?:_\d+)?$")
USABLE = ANCHOR

RECORDER_FIELDS = ("recorder_model", "sample_rate", "channels", "normalized", "source_fingerprint")


def new_source(new_id, name, frm, order, files):
    return AudioSource(device_id=new_id, name=name,
                       **{f: getattr(frm, f) for f in RECORDER_FIELDS},
                       clip_count=len(files), order=order, clip_filenames=files)


def moved(r, new_id):
    return r.model_copy(update={"device_id": new_id, "clip_id": new_id + "/" + r.clip_name})


# ---- Frame -------------------------------------------------------------------------------

def folders_of(config):
    out = {}
    for s in config.audio_sources:
        try:
            out[s.device_id] = str(source_dir(config, s.device_id))
        except UnknownSource:
            out[s.device_id] = "\0" + s.device_id
    return out


def mirror_rows(config, parent_id, new_ids, journal=None):
    row = find_source(config, parent_id)
    if row is None:
        return
    for i in new_ids:
        if i != parent_id:
            upsert_source(config, row.model_copy(update={"id": i, "name": i}))
            if journal is not None:
                journal.append(("added", i))
    if parent_id not in new_ids:
        remove_source(config, parent_id)
        if journal is not None:
            journal.append(("removed", row))


def undo(config, journal):
    for kind, x in reversed(journal):
        if kind == "added":
            remove_source(config, x)
        else:
            upsert_source(config, x)


def unique_device_id(base, taken):
    if base not in taken:
        return base
    n = 2
    while f"{base}_{n}" in taken:
        n += 1
    return f"{base}_{n}"


def stem(name):
    comp = name.rsplit("/", 1)[-1]
    dot = comp.rfind(".")
    return comp[:dot] if 0 < dot < len(comp) - 1 else comp


def ids_in_use(config):
    ids = {s.device_id for s in config.audio_sources}
    ids |= {c.device_id for c in config.cameras}
    ids |= {c.device_id for c in config.stills_sources}
    ids |= {row.id for row in config.sources}
    return ids


# ---- Overlap split -------------------------------------------------------------------------

def source_has_overlap(source, results):
    clips = [r for r in results if r.device_id == source.device_id and r.status != "failed"
             and r.duration_seconds is not None and r.duration_seconds > 0
             and r.offset_seconds is not None]
    for i, a in enumerate(clips):
        for b in clips[i + 1:]:
            ae, be = a.offset_seconds + a.duration_seconds, b.offset_seconds + b.duration_seconds
            ov = min(ae, be) - max(a.offset_seconds, b.offset_seconds)
            if not ov > 0:
                ov = 0
            shorter = min(a.duration_seconds, b.duration_seconds)
            if shorter > 0 and ov >= OVERLAP_THRESHOLD_RATIO * shorter:
                return True
    return False


def promote_source(source, all_results, existing_device_ids):
    mine = [i for i, r in enumerate(all_results) if r.device_id == source.device_id]
    if not mine:
        return [], list(all_results)
    taken = set(existing_device_ids)
    taken.discard(source.device_id)
    new_sources, new_id = [], {}
    for k, i in enumerate(mine):
        r = all_results[i]
        nid = unique_device_id(source.device_id + "__" + stem(r.clip_name), taken)
        taken.add(nid)
        new_id[i] = nid
        new_sources.append(new_source(nid, nid, source, source.order + k, [r.clip_name]))
    return new_sources, [moved(r, new_id[i]) if i in new_id else r for i, r in enumerate(all_results)]


def apply_spanfork(config, results, master_device_id, master_clip_name=None):
    to_split = [s for s in config.audio_sources if source_has_overlap(s, results)]
    if not to_split:
        return config, results
    existing = ids_in_use(config)
    new_audio = list(config.audio_sources)
    current = list(results)
    master = None
    promoted_from = {}
    for src in to_split:
        new_sources, current = promote_source(src, current, existing)
        idx = next(i for i, s in enumerate(new_audio) if s.device_id == src.device_id)
        new_audio[idx:idx + 1] = new_sources
        existing.discard(src.device_id)
        existing.update(s.device_id for s in new_sources)
        if src.device_id == master_device_id and master_clip_name is not None:
            hit = next((s for s in new_sources if s.clip_filenames == [master_clip_name]), None)
            if hit is not None:
                master = hit.device_id
            else:
                synth_id = unique_device_id(src.device_id + "__" + stem(master_clip_name), existing)
                existing.add(synth_id)
                synth = new_source(synth_id, synth_id, src, src.order, [master_clip_name])
                for k, rec in enumerate(new_sources):
                    bumped = rec.model_copy(update={"order": rec.order + 1})
                    new_sources[k] = bumped
                    new_audio[idx + k] = bumped
                new_sources.insert(0, synth)
                new_audio.insert(idx, synth)
                master = synth_id
        promoted_from[src.device_id] = [s.device_id for s in new_sources]
    old_audio, journal = config.audio_sources, []
    old_master = config.sync_data.corvane_master if master is not None else None
    try:
        config.audio_sources = new_audio
        for old_id, new_ids in promoted_from.items():
            mirror_rows(config, old_id, new_ids, journal)
        if master is not None:
            config.sync_data.corvane_master = master
    except BaseException:
        undo(config, journal)
        config.audio_sources = old_audio
        if master is not None:
            config.sync_data.corvane_master = old_master
        raise
    return config, current


# ---- Roles and seams ---------------------------------------------------------------------------

def role_token(name):
    s = stem(name)
    m = ZOOM.fullmatch(s)
    if m:
        return m.group(1)
    token = s.rsplit("_", 1)[-1] if "_" in s else ""
    return token or None


def channel_role_of(source):
    roles = {role_token(n) for n in source.clip_filenames}
    return next(iter(roles)) if len(roles) == 1 else None


def any_overlap(clips, tol):
    end = None
    for c in sorted(clips, key=lambda c: c.offset_seconds):
        if end is not None and end - c.offset_seconds > tol:
            return True
        c_end = c.offset_seconds + c.duration_seconds
        end = c_end if end is None else max(end, c_end)
    return False


def _has(t, *fields):
    return all(getattr(t, f) is not None for f in fields)


def apply_bwf_seam(sources, results, frame_rate, overlap_tol_sec=0.5, folders=None):
    tol = overlap_tol_sec
    fmap = folders if folders is not None else {s.device_id: "\0" + s.device_id for s in sources}
    takes = {}
    for i, r in enumerate(results):
        if r.device_id not in fmap:
            continue
        role = role_token(r.clip_name)
        if role is None:
            continue
        takes.setdefault((fmap[r.device_id], role), []).append(i)
    patched = {}
    for take in takes.values():
        _correct_take(results, take, patched, frame_rate, tol)
    return [patched.get(i, r) for i, r in enumerate(results)]


def _correct_take(results, take, patched, frame_rate, tol):
    R = results
    if len(take) < 2:
        return
    anchors = [i for i in take if R[i].status in ANCHOR and _has(R[i], "duration_seconds", "creation_time",
                                                                    "offset_seconds")]
    if not anchors:
        return
    anchor = min(anchors, key=lambda i: R[i].offset_seconds)
    A = R[anchor]

    def clock(ref, t):
        return R[ref].offset_seconds + (R[t].creation_time - R[ref].creation_time)

    def agrees(ref, t):
        return abs(clock(ref, t) - R[t].offset_seconds) <= CONFIRM

    def overlap(off, dur, x0, x1):
        return min(off + dur, x1) - max(off, x0)

    chain, frontier = set(), A.offset_seconds
    cands = [(clock(anchor, i), i) for i in take
             if i != anchor and _has(R[i], "creation_time", "duration_seconds")]
    cands.sort(key=lambda c: c[0] + R[c[1]].duration_seconds, reverse=True)
    for start, i in cands:
        end = start + R[i].duration_seconds
        if frontier - CONFIRM <= end <= frontier + tol:
            chain.add(i)
            frontier = start
        elif end < frontier - CONFIRM:
            break

    trusted = [i for i in anchors if R[i].status in TRUSTED]
    if not any_overlap([R[i] for i in trusted], tol):
        trusted = []

    def support(a):
        return sum(1 for t in trusted if t == a or agrees(a, t))

    lead, best = None, None
    for t in trusted:
        s = support(t)
        if lead is None or s > best or (s == best and R[t].offset_seconds < R[lead].offset_seconds):
            lead, best = t, s
    confirmed = [t for t in trusted if lead is not None and (t == lead or agrees(lead, t))]
    outsiders = [t for t in trusted if t not in confirmed]
    rival = any(agrees(a, b) for k, a in enumerate(outsiders) for b in outsiders[k + 1:])
    lead_confirmed = (lead is not None and len(confirmed) >= 2
                      and 3 * len(confirmed) >= 2 * len(trusted) and not rival)

    def span_overlap(t, x0, x1):
        return overlap(R[t].offset_seconds, R[t].duration_seconds, x0, x1)

    def weaker(r, others):
        return bool(others) and R[r].standard_score is not None and all(
            R[o].standard_score is not None and R[r].standard_score < R[o].standard_score for o in others)

    def on_a_seam(b0, b1):
        return any(abs(b0 - (R[c].offset_seconds + R[c].duration_seconds)) <= CONFIRM
                   or abs(b1 - R[c].offset_seconds) <= CONFIRM for c in confirmed)

    before_zero = []
    for i in take:
        r = R[i]
        if not _has(r, "creation_time", "duration_seconds"):
            continue
        if r.status == "auto_accepted":
            if not lead_confirmed or i == lead or i == anchor or r.offset_seconds is None:
                continue
            implied = clock(lead, i)
            x0 = r.offset_seconds
            clash = [o for o in confirmed if o != i and span_overlap(o, x0, x0 + r.duration_seconds) > tol]
            b0, b1 = implied, implied + r.duration_seconds
            if (abs(implied - r.offset_seconds) > CONTRADICTION and clash and weaker(i, clash)
                    and implied >= 0 and on_a_seam(b0, b1)
                    and not any(x != i and span_overlap(x, b0, b1) > tol for x in confirmed)):
                patched[i] = r.model_copy(update={
                    "offset_seconds": implied, "offset_frames": round(implied * frame_rate),
                    "status": "pending_review", "gate_status": "pending_review",
                    "gate_reason": "bwf_seam", "recovered_via": "bwf_seam"})
            continue
        if i == anchor or r.status not in CORRECTABLE:
            continue
        implied = clock(anchor, i)
        b0, b1 = implied, implied + r.duration_seconds
        if overlap(A.offset_seconds, A.duration_seconds, b0, b1) > tol:
            continue
        if implied < min(0, A.offset_seconds) and i not in chain:
            if r.status != "parked":
                before_zero.append(i)
            continue
        parked = r.status == "parked"
        patched[i] = r.model_copy(update={
            "offset_seconds": implied, "offset_frames": round(implied * frame_rate),
            "status": "timestamp_positioned" if parked else r.status,
            "gate_status": None if parked else r.gate_status, "recovered_via": "bwf_seam"})

    skip = set(before_zero)
    on_clock = []
    for i in take:
        s = patched.get(i, R[i])
        if (i not in skip and s.status in ANCHOR and _has(s, "creation_time", "duration_seconds", "offset_seconds")
                and abs(A.offset_seconds + (s.creation_time - A.creation_time) - s.offset_seconds) <= CONFIRM):
            on_clock.append(s)
    for i in before_zero:
        r = R[i]
        if r.offset_seconds is None:
            continue
        x0, x1 = r.offset_seconds, r.offset_seconds + r.duration_seconds
        if any(overlap(o.offset_seconds, o.duration_seconds, x0, x1) > tol for o in on_clock):
            patched[i] = r.model_copy(update={"status": "parked", "gate_status": "parked",
                                              "gate_reason": "bwf_before_zero"})


# ---- Consolidation ------------------------------------------------------------------------------

def consolidate_sequential_sources(sources, results, other_device_ids, overlap_tol_sec=0.5,
                                   frame_rate=25.0, folders=None):
    tol = overlap_tol_sec
    fbd = folders if folders is not None else {s.device_id: "\0" + s.device_id for s in sources}
    results = apply_bwf_seam(sources, results, frame_rate, tol, folders=fbd)
    intervals = {}
    for r in results:
        if r.status not in USABLE:
            continue
        d = r.duration_seconds
        if not d:
            continue
        intervals.setdefault(r.device_id, []).append((r.offset_seconds, r.offset_seconds + d))

    def conflicts(a, b):
        return any(min(a1, b1) - max(a0, b0) > tol for a0, a1 in a for b0, b1 in b)

    by_folder = {}
    for s in sources:
        by_folder.setdefault(fbd.get(s.device_id, ""), []).append(s)
    taken = set(other_device_ids) | {s.device_id for s in sources}
    new_sources, rename, changed = [], {}, False
    for folder_sources in by_folder.values():
        mergeable = [s for s in folder_sources if s.device_id in intervals]
        passthrough = [s for s in folder_sources if s.device_id not in intervals]
        if len(mergeable) < 2:
            new_sources.extend(folder_sources)
            continue

        def earliest(s):
            return min(a for a, _ in intervals[s.device_id])

        ordered = sorted(mergeable, key=earliest)
        lanes = []
        for s in ordered:
            mine, role = intervals[s.device_id], channel_role_of(s)
            free = [k for k, lane in enumerate(lanes)
                    if not any(conflicts(mine, intervals[m.device_id]) for m in lane)]
            same = [k for k in free if channel_role_of(lanes[k][-1]) == role]
            if same:
                lanes[same[0]].append(s)
            elif free:
                lanes[free[0]].append(s)
            else:
                lanes.append([s])
        for k, lane in enumerate(lanes):
            if len(lane) == 1:
                new_sources.append(lane[0])
                continue
            changed = True
            prefixes = {m.device_id.split("__", 1)[0] for m in lane}
            if len(prefixes) == 1:
                parent = next(iter(prefixes))
            else:
                f = fbd.get(lane[0].device_id)
                parent = PurePosixPath(f).name if f is not None else ""
            role = channel_role_of(lane[0])
            if any(channel_role_of(m) != role for m in lane[1:]):
                role = None
            base = parent + "__" + role if role else parent + "__lane" + str(k + 1)
            for m in lane:
                taken.discard(m.device_id)
            nid = unique_device_id(base, taken)
            taken.add(nid)
            files = [n for _, n in sorted((earliest(m), n) for m in lane for n in m.clip_filenames)]
            first = min(lane, key=lambda m: m.order)
            new_sources.append(new_source(nid, nid, first, first.order, files))
            for m in lane:
                rename[m.device_id] = nid
        new_sources.extend(passthrough)
    if not changed:
        return list(sources), list(results), False
    rewritten = [moved(r, rename[r.device_id]) if r.device_id in rename else r for r in results]
    new_sources.sort(key=lambda s: s.order)
    return new_sources, rewritten, True


# ---- Lane names -------------------------------------------------------------------------------

def is_word_boundary(text, i):
    if i <= 0 or i >= len(text):
        return True
    a, b = text[i - 1], text[i]
    if not a.isalnum() or not b.isalnum():
        return True
    return a.isdigit() != b.isdigit()


def back_to_boundary(texts, i):
    while i > 0:
        if all(is_word_boundary(t, i) for t in texts):
            return i
        i -= 1
    return i


def common_word_prefix(texts):
    first = texts[0]
    n = min(len(t) for t in texts)
    i = 0
    while i < n and all(t[i] == first[i] for t in texts):
        i += 1
    return back_to_boundary(texts, i)


def lane_key(files):
    stems = [PurePosixPath(f).stem for f in files]
    key = stems[0] if len(stems) == 1 else stems[0][:common_word_prefix(stems)]
    return key.strip(NAME_EDGE)


def distinct(values):
    return len({v.casefold() for v in values})


def lane_display_names(lanes):
    keys = [lane_key(lane) if lane else "" for lane in lanes]
    named = [i for i, k in enumerate(keys) if k]
    cands = {i: SEGMENT_TAIL.sub("", keys[i], count=1).strip(NAME_EDGE) for i in named}
    if all(cands.values()) and distinct(cands.values()) == distinct(keys[i] for i in named):
        for i in named:
            keys[i] = cands[i]
    nk = [keys[i] for i in named]
    cut = common_word_prefix(nk) if len(nk) >= 2 else 0
    while cut > 0 and any(not k[cut:].strip(NAME_EDGE) for k in nk):
        cut = back_to_boundary(nk, cut - 1)
    names = {}
    for i in named:
        key, start = keys[i], cut
        rest = key[start:].strip(NAME_EDGE)
        if rest.isdigit():
            j = start
            while j > 0 and not key[j - 1].isalnum():
                j -= 1
            if j > 0:
                start = back_to_boundary([key], j - 1)
        name = key[start:].strip(NAME_EDGE)
        if name:
            names[i] = name
    counts = {}
    for n in names.values():
        counts[n.casefold()] = counts.get(n.casefold(), 0) + 1
    return [names[i] if i in names and counts[names[i].casefold()] == 1 else None
            for i in range(len(lanes))]


def names_in_use(config, skip):
    taken = set()
    for rec in [*config.cameras, *config.audio_sources, *config.stills_sources]:
        if rec.device_id not in skip:
            taken.add(rec.device_id.casefold())
            taken.add(rec.name.casefold())
    return taken


# ---- Lane packing and normalisation ---------------------------------------------------------------

def is_resolved(r):
    return r.status in USABLE and r.duration_seconds is not None and r.duration_seconds > 0


def pack_folder(group, results_by_did, tol):
    """(atoms, resolved, unresolved, lanes as [files, last_end, role], lane_sets, unchanged,
    residual sources, residual ids)."""
    atoms, resolved, unresolved = [], {}, {}
    for s in group:
        resolved[s.device_id], unresolved[s.device_id], seen = set(), [], set()
        for r in results_by_did.get(s.device_id, ()):
            seen.add(r.clip_name)
            if is_resolved(r):
                atoms.append((r, s))
                resolved[s.device_id].add(r.clip_name)
            else:
                unresolved[s.device_id].append(r.clip_name)
        unresolved[s.device_id] += [n for n in s.clip_filenames if n not in seen]
    if not atoms:
        return [], resolved, unresolved, [], [], True, [], set()
    atoms.sort(key=lambda a: a[0].offset_seconds)
    lanes = []
    for r, s in atoms:
        start = r.offset_seconds
        end, role = start + r.duration_seconds, role_token(r.clip_name)
        free = [lane for lane in lanes if lane[1] <= start + tol]
        target = next((lane for lane in free if lane[2] == role), free[0] if free else None)
        if target is None:
            lanes.append([[(r, s)], end, role])
        else:
            target[0].append((r, s))
            if end > target[1]:
                target[1] = end
            target[2] = role
    lane_sets = [frozenset(r.clip_name for r, _ in lane[0]) for lane in lanes]
    existing = {d: frozenset(v) for d, v in resolved.items() if v}
    unchanged = len(set(lane_sets)) == len(lanes) and set(lane_sets) == set(existing.values())
    if unchanged:
        return atoms, resolved, unresolved, lanes, lane_sets, True, [], set()
    residual = [s for s in group if unresolved[s.device_id]]
    return atoms, resolved, unresolved, lanes, lane_sets, False, residual, {s.device_id for s in residual}


def normalize_audio_lanes(config, results, frame_rate=25.0, overlap_tol_sec=0.5):
    by_did = {}
    for r in results:
        by_did.setdefault(r.device_id, []).append(r)
    fbd = folders_of(config)
    by_folder = {}
    for s in config.audio_sources:
        by_folder.setdefault(fbd.get(s.device_id, ""), []).append(s)
    donor = {}
    for did, folder in fbd.items():
        row = find_source(config, did)
        if row is not None and folder not in donor:
            donor[folder] = row
    lane_folder, camera_ids = {}, {c.device_id for c in config.cameras}
    taken = ids_in_use(config)
    new_audio, reassign, renames, names_given, changed = [], {}, {}, set(), False
    for folder, group in by_folder.items():
        _, resolved, unresolved, lanes, lane_sets, unchanged, residual, residual_ids = pack_folder(
            group, by_did, overlap_tol_sec)
        if unchanged:
            for s in group:
                lane_folder[s.device_id] = folder
                new_audio.append(s)
            continue
        changed = True
        taken -= {s.device_id for s in group}
        taken |= residual_ids
        ordered = [sorted(lane[0], key=lambda a: a[0].offset_seconds) for lane in lanes]
        lane_files = [[r.clip_name for r, _ in files] for files in ordered]
        display = lane_display_names(lane_files + [unresolved[s.device_id] for s in residual])
        keepers = {s.device_id for s in group if s.device_id in residual_ids or (
            not unresolved[s.device_id] and frozenset(resolved[s.device_id]) in set(lane_sets))}
        in_use = names_in_use(config, {s.device_id for s in group if s.device_id not in keepers})
        in_use |= names_given
        for k, lane in enumerate(lanes):
            clip_set, names = lane_sets[k], lane_files[k]
            reuse = next((s for s in group if resolved[s.device_id] == clip_set
                          and not unresolved[s.device_id] and s.device_id not in taken), None)
            if reuse is not None:
                lane_id = reuse.device_id
                taken.add(lane_id)
                src = reuse.model_copy(update={"clip_filenames": names, "clip_count": len(names)})
            else:
                prefixes = {s.device_id.split("__", 1)[0] for _, s in lane[0]}
                base = next(iter(prefixes)) if len(prefixes) == 1 else PurePosixPath(folder).name
                roles = {role_token(n) for n in names}
                role = next(iter(roles)) if len(roles) == 1 else None
                if role is not None and role.isdigit():
                    role = None
                cand = base + "__" + role if role is not None else base + "__L" + str(k + 1)
                lane_id = unique_device_id(cand, taken)
                taken.add(lane_id)
                name = lane_id
                shown = display[k]
                if role is None and shown and shown.casefold() not in in_use:
                    name = shown
                    in_use.add(shown.casefold())
                    names_given.add(shown.casefold())
                rep = min((s for _, s in lane[0]), key=lambda s: s.order)
                src = new_source(lane_id, name, rep, rep.order, names)
                if rep.device_id not in renames and rep.device_id not in residual_ids:
                    renames[rep.device_id] = lane_id
            lane_folder[lane_id] = folder
            new_audio.append(src)
            for r, _ in lane[0]:
                if r.device_id != lane_id:
                    reassign[id(r)] = lane_id
        for s in residual:
            lane_folder[s.device_id] = folder
            names = unresolved[s.device_id]
            new_audio.append(s.model_copy(update={"clip_filenames": names, "clip_count": len(names)}))
    if not changed:
        return config, results, False, {}
    rewritten = [moved(r, reassign[id(r)]) if id(r) in reassign else r for r in results]
    new_audio.sort(key=lambda s: s.order)
    after = {s.device_id for s in new_audio}
    upserts = []
    for s in new_audio:
        if find_source(config, s.device_id) is not None:
            continue
        d = donor.get(lane_folder.get(s.device_id, ""))
        if d is not None:
            upserts.append(d.model_copy(update={"id": s.device_id, "name": s.name}))
    removals = [(s.device_id, find_source(config, s.device_id))
                for s in config.audio_sources if s.device_id not in after]
    new_offsets = aggregate_offsets(rewritten)
    sync = config.sync_data
    old_offsets = sync.offsets
    fresh = {d: v for d, v in old_offsets.items() if d in after or d in camera_ids}
    for s in new_audio:
        if s.device_id in new_offsets:
            fresh[s.device_id] = new_offsets[s.device_id]
    old_audio, journal = config.audio_sources, []
    try:
        config.audio_sources = new_audio
        for row in upserts:
            upsert_source(config, row)
            journal.append(("added", row.id))
        for did, row in removals:
            remove_source(config, did)
            if row is not None:
                journal.append(("removed", row))
        sync.offsets = fresh
    except BaseException:
        undo(config, journal)
        config.audio_sources = old_audio
        sync.offsets = old_offsets
        raise
    return config, rewritten, True, renames


def repair_lane_names(config):
    fbd = folders_of(config)
    groups = {}
    for s in config.audio_sources:
        groups.setdefault(fbd.get(s.device_id, ""), []).append(s)
    changed = False
    for group in groups.values():
        targets = [s for s in group if s.name == s.device_id and GENERATED.search(s.device_id)]
        if not targets:
            continue
        siblings = [s for s in group if s.clip_filenames]
        names = lane_display_names([list(s.clip_filenames) for s in siblings])
        name_of = {s.device_id: n for s, n in zip(siblings, names)}
        taken = names_in_use(config, {t.device_id for t in targets})
        for t in targets:
            name = name_of.get(t.device_id)
            if name is None or name.casefold() in taken:
                continue
            taken.add(name.casefold())
            t.name = name
            row = find_source(config, t.device_id)
            if row is not None and row.name == t.device_id:
                row.name = name
            changed = True
    return changed

