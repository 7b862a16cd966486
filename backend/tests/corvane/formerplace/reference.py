"""The recording-clock estimate stated in plain Python: the oracle of the differential tests
and the peer of the benchmark. Readings are the module's own records, so that results
compare equal; rows are dicts with the fields the module's working rows have."""

from __future__ import annotations

import bisect
import math
import os
import statistics
from datetime import datetime, timezone

SAME_CLOCK_SEC = 60.0
SESSION_GAP_SEC = 14400.0
MIN_MARGIN_SEC = 3600.0
VOTING = ("high", "medium")


class Model:
    """The estimate over the record classes and file-name reader of module `fp`."""

    def __init__(self, fp, parse_dji_filename):
        self.RecordedStart = fp.RecordedStart
        self.Candidates = fp._Candidates
        self.Placed = fp._Placed
        self.parse_dji = parse_dji_filename

    # ---- clock candidates of a file

    def usable(self, value, dji, mtime, duration):
        if not isinstance(value, self.RecordedStart):
            return None
        try:
            e = float(value.epoch)
        except (TypeError, ValueError, OverflowError):
            return None
        if not math.isfinite(e) or e < 946684800.0:
            return None
        if not value.zoned:
            return self.RecordedStart(e, False)
        try:
            wall = datetime.fromtimestamp(e, timezone.utc).replace(tzinfo=None)
            local = wall.timestamp()
            refs = [datetime.fromtimestamp(mtime - duration)]
            if dji is not None:
                refs.append(dji if dji.tzinfo is None else dji.astimezone().replace(tzinfo=None))
        except (ValueError, OverflowError, OSError):
            return self.RecordedStart(e, True)
        if abs(local - e) <= SAME_CLOCK_SEC:
            return self.RecordedStart(e, True)
        matches = any(abs((wall - ref).total_seconds()) <= SAME_CLOCK_SEC for ref in refs)
        return self.Candidates(e, local, matches)

    def file_start(self, reading, choice):
        if reading is None or choice == "fallback":
            return None
        if isinstance(reading, self.Candidates):
            return (reading.utc, "utc") if choice == "utc" else (reading.local, "local")
        return (reading.epoch, "utc") if reading.zoned else (reading.epoch, "local")

    # ---- placing a device's clips on one clock

    @staticmethod
    def calibration(rows, recorded):
        pairs = [(row, rec) for row, rec in zip(rows, recorded)
                 if rec is not None and row["confidence"] != "low"]
        gaps = [rec[0] - row["_fallback"] for row, rec in pairs]
        if not gaps or max(gaps) - min(gaps) > SAME_CLOCK_SEC:
            return None
        clocks = {rec[1] for _, rec in pairs}
        return statistics.median(gaps), (clocks.pop() if len(clocks) == 1 else "local")

    def placed(self, rows, choice, copy_time):
        recorded = [self.file_start(row["_reading"], choice) for row in rows]
        cal = self.calibration(rows, recorded)
        out = []
        for row, rec in zip(rows, recorded):
            if rec is not None:
                start, clock, from_file = rec[0], rec[1], True
            elif cal is not None:
                start, clock, from_file = row["_fallback"] + cal[0], cal[1], False
            else:
                start, clock, from_file = row["_fallback"], row["_fallback_clock"], False
            if clock == "local" and not copy_time and abs(start - row["_mtime_start"]) <= SAME_CLOCK_SEC:
                clock = "mtime"
            out.append(self.Placed(start, clock, from_file))
        return out

    # ---- clock choice by voting

    @staticmethod
    def voting_footage(rows, placed):
        spans = sorted((p.start, p.start + row["_dur"]) for row, p in zip(rows, placed)
                       if p.clock != "local" and (p.from_file or row["confidence"] in VOTING))
        starts, ends = [], []
        for s, e in spans:
            if starts and s <= ends[-1]:
                ends[-1] = max(ends[-1], e)
            else:
                starts.append(s)
                ends.append(e)
        return starts, ends

    @staticmethod
    def support(rows, placed, others):
        clips = [(p.start, p.start + row["_dur"]) for row, p in zip(rows, placed)]
        count = 0
        for starts, ends in others:
            for s, e in clips:
                i = bisect.bisect_right(starts, e) - 1
                if i >= 0 and ends[i] >= s:
                    count += 1
                    break
        return count

    def choose_clocks(self, raw, copy_time):
        first = {}
        for dev, rows in raw.items():
            cands = [r["_reading"] for r in rows if isinstance(r["_reading"], self.Candidates)]
            m = sum(1 for c in cands if c.matches)
            first[dev] = "local" if 2 * m > len(cands) else "utc"
        footage = {dev: self.voting_footage(rows, self.placed(rows, first[dev], False))
                   for dev, rows in raw.items() if not copy_time[dev]}
        result = dict(first)
        for dev, rows in raw.items():
            if first[dev] == "local" or copy_time[dev]:
                continue
            if not any(r["_reading"] is not None and r["_dur"] > 0 for r in rows):
                continue
            others = [f for d, f in footage.items() if d != dev and f[0]]
            if not others:
                continue
            utc = self.placed(rows, "utc", False)
            fallback = self.placed(rows, "fallback", False)
            if all(abs(u.start - f.start) <= SAME_CLOCK_SEC for u, f in zip(utc, fallback)):
                continue
            if self.support(rows, fallback, others) >= self.support(rows, utc, others):
                result[dev] = "fallback"
        return result

    # ---- plausible session window

    @staticmethod
    def with_margin(lo, hi):
        margin = 0.5 * (hi - lo) if 0.5 * (hi - lo) > MIN_MARGIN_SEC else MIN_MARGIN_SEC
        return lo - margin, hi + margin

    def best_session(self, voters, judges=()):
        sessions = []
        for start, end, dev, clock in voters:
            if not sessions or start > sessions[-1]["end"] + SESSION_GAP_SEC:
                sessions.append({"start": start, "end": end, "devices": set(), "utc": set(),
                                 "footage": 0.0})
            s = sessions[-1]
            s["end"] = max(s["end"], end)
            s["devices"].add(dev)
            if clock == "utc":
                s["utc"].add(dev)
            s["footage"] += end - start
        if not sessions:
            return None

        def local_inside(s):
            lo, hi = self.with_margin(s["start"], s["end"])
            return len({d for st, _, d, _ in judges if lo <= st <= hi and d not in s["devices"]})

        return max(sessions, key=lambda s: (len(s["devices"]), local_inside(s), len(s["utc"]),
                                            s["footage"]))

    def plausible_window(self, raw):
        voters = sorted((r["_start"], r["_end"], dev, r["_clock"])
                        for dev, rows in raw.items() for r in rows if r["confidence"] in VOTING)
        zoned = [v for v in voters if v[3] != "local"]
        judges = [v for v in voters if v[3] == "local"]
        best = self.best_session(zoned, judges) if zoned else None
        if best is None or len(best["devices"]) < 2:
            best = self.best_session(voters)
        if best is None:
            return None
        return self.with_margin(best["start"], best["end"])

    def mark_clock_off(self, raw):
        window = self.plausible_window(raw)
        if window is None:
            return
        lo, hi = window
        for rows in raw.values():
            outside = [not (lo <= r["_start"] <= hi) for r in rows]
            judged = [o for r, o in zip(rows, outside) if r["confidence"] in VOTING] or outside
            device_off = 2 * sum(judged) > len(judged)
            for r, o in zip(rows, outside):
                if device_off or o:
                    r["confidence"] = "clock_off"

    # ---- estimating expected positions

    def estimate(self, devices, recorded_starts=None):
        return self.finish(*self.scan(devices, recorded_starts))

    def scan(self, devices, recorded_starts=None):
        """The working rows of every device and the devices' copy-time flags."""
        recorded_starts = recorded_starts or {}
        raw, copy_time = {}, {}
        for dev, clips in devices.items():
            rows, mtimes, total = [], [], 0.0
            for path, d in clips:
                try:
                    mtime = os.stat(path).st_mtime
                except (OSError, ValueError):
                    continue
                dur = float(d) if math.isfinite(float(d)) and float(d) > 0 else 0.0
                name = os.path.basename(path)
                dji = self.parse_dji(name)
                name_time = None
                if dji is not None:
                    try:
                        name_time = dji.timestamp()
                    except (ValueError, OverflowError, OSError):
                        dji = None
                if name_time is not None:
                    fallback, confidence, fallback_clock = name_time, "high", "local"
                else:
                    fallback, confidence, fallback_clock = mtime - dur, "medium", "mtime"
                    mtimes.append(mtime)
                total += dur
                rows.append({"clip_name": name,
                             "_reading": self.usable(recorded_starts.get(path), dji, mtime, dur),
                             "_fallback": fallback, "_fallback_clock": fallback_clock,
                             "_mtime_start": mtime - dur, "_dur": dur, "confidence": confidence})
            copied = len(mtimes) >= 2 and total > 0 and max(mtimes) - min(mtimes) < 0.25 * total
            if copied:
                for r in rows:
                    if r["confidence"] == "medium":
                        r["confidence"] = "low"
            raw[dev], copy_time[dev] = rows, copied
        return raw, copy_time

    def place_all(self, raw, copy_time):
        """Chooses the clocks and places every row."""
        clocks = self.choose_clocks(raw, copy_time)
        for dev, rows in raw.items():
            for r, p in zip(rows, self.placed(rows, clocks[dev], copy_time[dev])):
                if p.from_file:
                    r["confidence"] = "high"
                r["_start"], r["_end"], r["_clock"] = p.start, p.start + r["_dur"], p.clock

    def finish(self, raw, copy_time):
        self.place_all(raw, copy_time)
        self.mark_clock_off(raw)
        plausible = [r["_start"] for rows in raw.values() for r in rows if r["confidence"] != "clock_off"]
        origin = min(plausible) if plausible else 0.0
        return {dev: [{"clip_name": r["clip_name"],
                       "est_offset_seconds": None if r["confidence"] == "clock_off"
                       else round(r["_start"] - origin, 3),
                       "confidence": r["confidence"]} for r in rows]
                for dev, rows in raw.items()}
