"""Plain-Python statement of the drift plan compiler and its payload, with `fractions`,
`json` and `hashlib`: the oracle that creepchart is checked against (tests) and timed beside
(bench/creepchart). Inputs are plain values; segments are (start, end, source) triples."""
import hashlib
import json
from fractions import Fraction

WIRE_RATE = 48000
JS_SAFE_INTEGER = 2 ** 53 - 1


class Refused(ValueError):
    pass


def round_half_even(q):
    q = Fraction(q)
    n, d = q.numerator, q.denominator
    floor = n // d
    twice = 2 * (n - floor * d)
    return floor + 1 if twice > d or (twice == d and floor % 2) else floor


def ceil(q):
    q = Fraction(q)
    return -(-q.numerator // q.denominator)


def source_index(a, b, n):
    """Brute force: the source frame of output frame n, b + a n rounded half to even."""
    return round_half_even(b + a * n)


def next_seam(slope, intercept, k):
    direction = 1 if slope > 0 else -1
    crossing = (k + Fraction(direction, 2) - intercept) / slope
    lower = crossing.numerator // crossing.denominator
    if crossing.denominator == 1 and (lower + k) % 2:
        return lower
    return lower + 1


def compile_plan(*, anchor_sync, anchor_source, a, rate, origin, count, domain, scope, max_segments):
    """Segments and reasons of the plan (the mapping and grid checks are the caller's)."""
    reasons = []
    if domain[0] > scope[0] or domain[1] < scope[1]:
        reasons.append("domain_clipped")
    start, end = max(domain[0], scope[0]), min(domain[1], scope[1])
    segments = []
    if start < end:
        first = ceil((start - origin) * rate)
        stop = ceil((end - origin) * rate)
        b = (anchor_source + a * (origin - anchor_sync)) * rate
        source_first = ceil((Fraction(-1, 2) - b) / a)
        twice = (Fraction(2 * count - 1, 2) - b) / a
        source_stop = ceil(twice) if count % 2 == 0 else twice.numerator // twice.denominator + 1
        if first < source_first or stop > source_stop or count == 0:
            reasons.append("source_clipped")
        first, stop = max(first, source_first), min(stop, source_stop)
        if count == 0:
            stop = first
        if first < stop:
            for v in (first, stop):
                if abs(v) > JS_SAFE_INTEGER:
                    raise Refused("integer_unsafe")
            n = first
            source = source_index(a, b, n)
            k = source - n
            while n < stop:
                seam = next_seam(a - 1, b, k)
                if seam <= n:
                    raise Refused("seam_invalid")
                if len(segments) >= max_segments:
                    raise Refused("segment_limit")
                segment_end = min(seam, stop)
                segments.append((n, segment_end, source))
                if seam >= stop:
                    break
                before, after = source_index(a, b, seam - 1), source_index(a, b, seam)
                n, source, k = seam, after, after - seam
    if not segments:
        reasons.append("no_representable_frames")
    return segments, reasons


def pair(q):
    q = Fraction(q)
    return {"numerator": str(q.numerator), "denominator": str(q.denominator)}


def sample(frame, rate):
    return round_half_even(Fraction(frame * WIRE_RATE) / rate)


def segment_payload(segment, output_rate, source_rate, origin):
    start, end, source = segment
    source_end = source + end - start
    ts, te = sample(start, output_rate), sample(end, output_rate)
    ss, se = sample(source, source_rate), sample(source_end, source_rate)
    return {"out_frame_start": start, "out_frame_end": end, "source_in_frame": source,
            "sync_start": pair(origin + Fraction(start) / output_rate),
            "sync_end_exclusive": pair(origin + Fraction(end) / output_rate),
            "wire_48k": {"timeline_start_sample": ts, "timeline_end_sample": te,
                         "timeline_length_samples": te - ts, "source_start_sample": ss,
                         "source_end_sample": se, "source_length_samples": se - ss}}


def plan_payload(*, mapping, grid, domain, scope, measurement_id, source_identity, segments, reasons):
    """mapping: (anchor_sync, anchor_source, source_per_sync, legacy_offset); grid: (output_rate,
    source_rate, origin_sync, count, pts_origin, cfr, authoritative); ranges: (start, end)."""
    names = ("anchor_sync", "anchor_source", "source_per_sync", "legacy_offset")
    out_rate, src_rate, origin, count, pts, cfr, authoritative = grid
    return {
        "version": 1,
        "mapping": {k: pair(v) for k, v in zip(names, mapping)},
        "grid": {"output_rate": pair(out_rate), "source_rate": pair(src_rate), "origin_sync": pair(origin),
                 "source_frame_count": count, "source_pts_origin": pair(pts), "source_cfr": cfr,
                 "rates_authoritative": authoritative},
        "certified_domain": {"start": pair(domain[0]), "end": pair(domain[1])},
        "scope": {"start": pair(scope[0]), "end": pair(scope[1])},
        "measurement_id": measurement_id,
        "source_identity": source_identity,
        "out_frame_range": [segments[0][0], segments[-1][1]] if segments else None,
        "reasons": list(reasons),
        "wire_rate": WIRE_RATE,
        "segments": [segment_payload(s, out_rate, src_rate, origin) for s in segments],
    }


def plan_hash(payload):
    text = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    return hashlib.sha256(text.encode()).hexdigest()
