"""Plain-Python statement of reelmap: the canonical text and digest (json + hashlib), the view with
its checks and digest (asdict), its builder and span_wire; the oracle of its tests and the peer of
its benchmark."""
import dataclasses
import hashlib
import json
from fractions import Fraction
from pathlib import Path, PurePath


def encode(value):
    """What the JSON writer writes in place of a value it cannot write itself."""
    if isinstance(value, Fraction):
        return [str(value.numerator), str(value.denominator)]
    if isinstance(value, PurePath):
        return str(value)
    raise TypeError(type(value).__name__)


def canonical_text(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True, allow_nan=False,
                      default=encode)


def canonical_hash(value):
    return hashlib.sha256(canonical_text(value).encode()).hexdigest()


# ---- placements as the service layer hands them over ---------------------------------------------

@dataclasses.dataclass
class Clip:
    """One placed clip: its name, its file and its own placement offset in seconds."""
    clip_name: str
    path: str
    own_offset_sec: object


@dataclasses.dataclass
class Device:
    """One device's placement: its kind ("video" for a camera) and its clips in order."""
    kind: str
    clips: list


# ---- the view and its builder, statement by statement -------------------------------------------

def _validate_fact(fact, context):
    if (fact.frame_rate != context.frame_rate or not fact.source_cfr or not fact.rates_authoritative
            or fact.source_pts_origin != 0):
        raise ValueError("Unverified or incompatible physical video facts")


def union(intervals):
    merged = []
    for start, end in sorted(intervals):
        if merged and start <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], end))
        else:
            merged.append((start, end))
    return merged


def unowned(span, owned):
    cursor = span.out_f0
    for start, end in owned:
        if end <= cursor:
            continue
        if start >= span.out_f1:
            break
        if start > cursor:
            yield dataclasses.replace(span, out_f0=cursor, out_f1=start,
                                      source_in_frame=span.source_in_frame + cursor - span.out_f0)
        cursor = max(cursor, end)
        if cursor >= span.out_f1:
            return
    if cursor < span.out_f1:
        yield dataclasses.replace(span, out_f0=cursor, source_in_frame=span.source_in_frame + cursor - span.out_f0)


@dataclasses.dataclass(frozen=True)
class View:
    """The canonical view as a plain dataclass: the same checks, asdict for the digest."""
    context: object
    device_spans: tuple
    physical_keys: tuple
    _binding: tuple = dataclasses.field(repr=False)
    view_hash: str = dataclasses.field(init=False)

    def __post_init__(self):
        from vontra_ko.modules.engine import reelmap
        from vontra_ko.modules.render.shots import MappedVideoSpan
        context = self.context
        if (not isinstance(context, reelmap.ReelmapContext) or not isinstance(self.device_spans, tuple)
                or not isinstance(self.physical_keys, tuple)):
            raise ValueError("Canonical video view must be immutable")
        if self._binding != (context.frame_rate, context.origin_sync, context.revision):
            raise ValueError("Canonical video context changed after project validation")
        for key in self.physical_keys:
            if not (isinstance(key, tuple) and len(key) == 2 and all(isinstance(p, str) and p for p in key)):
                raise ValueError("Canonical video keys must be immutable physical identities")
        facts = {f.key: f for f in context.facts}
        for f in context.facts:
            _validate_fact(f, context)
        if len(set(self.physical_keys)) != len(self.physical_keys) or set(facts) != set(self.physical_keys):
            raise ValueError("Canonical video view has incomplete physical facts")
        devices = []
        for lane in self.device_spans:
            if not isinstance(lane, tuple) or len(lane) != 2:
                raise ValueError("Canonical video lanes must be immutable")
            device_id, spans = lane
            if not isinstance(device_id, str) or not device_id:
                raise ValueError("Video identity and provenance must be explicit")
            if not isinstance(spans, tuple):
                raise ValueError("Canonical video spans must be immutable")
            devices.append(device_id)
            previous_end = None
            for span in spans:
                if not isinstance(span, MappedVideoSpan) or (device_id, span.clip_name) not in facts:
                    raise ValueError("Canonical span has no physical video source")
                fact = facts[(device_id, span.clip_name)]
                if (span.frame_rate != context.frame_rate or span.origin_sync != context.origin_sync
                        or span.source_identity != fact.source_identity or span.clip_path != fact.path
                        or span.source_in_frame + span.out_f1 - span.out_f0 > fact.source_frame_count
                        or (previous_end is not None and span.out_f0 < previous_end)):
                    raise ValueError("Canonical spans disagree with their physical video context")
                previous_end = span.out_f1
        if len(set(devices)) != len(devices) or any(k[0] not in devices for k in self.physical_keys):
            raise ValueError("Canonical video lanes are incomplete or duplicated")
        tree = {"context": dataclasses.asdict(context),
                "spans": [[d, [dataclasses.asdict(s) for s in spans]] for d, spans in self.device_spans],
                "keys": [list(k) for k in self.physical_keys]}
        object.__setattr__(self, "view_hash", canonical_hash(tree))

    def validate_config(self, config):
        from vontra_ko.modules.engine import reelmap
        if reelmap.video_context_revision(config) != self.context.revision:
            raise ValueError("Video view is stale for this project revision")
        if {c.device_id for c in config.cameras} != {d for d, _ in self.device_spans}:
            raise ValueError("Video view must cover every physical camera")
        rate = config.declared_timeline_rate()
        if rate is None or self.context.frame_rate != rate:
            raise ValueError("Video view has a different output frame rate")


@dataclasses.dataclass(frozen=True)
class _ClipRef:
    file_path: object
    name: str


def _base_offset(value):
    return value if isinstance(value, int) else Fraction(repr(value))


def build_video_view(config, placements, context, plans_by_clip):
    from vontra_ko.modules.corvane import creepchart, placement
    from vontra_ko.modules.engine import reelmap
    from vontra_ko.modules.render import shots
    if not isinstance(context, reelmap.ReelmapContext):
        raise ValueError("Declared video timing context is required")
    if config.sync_data.drift_mode == "off" and plans_by_clip:
        raise ValueError("Video timing correction is off; explicit neutral spans are required")
    anchor = placement.anchor_device_id(config)
    if anchor is not None and anchor not in placements:
        raise ValueError("Canonical video requires complete physical placements")
    declared = None
    if (context.revision != reelmap.video_context_revision(config)
            or (declared := config.declared_timeline_rate()) is None or context.frame_rate != declared
            or float(context.origin_sync) != placement.lane0_seconds(config, placements)):
        raise ValueError("Video context does not match the project origin, rate or revision")
    facts = {f.key: f for f in context.facts}
    neutral = {n.key: n for n in context.neutral_spans}
    keys = tuple((d, c.clip_name) for d, p in placements.items() if p.kind == "video" for c in p.clips)
    if len(set(keys)) != len(keys) or set(facts) != set(keys):
        raise ValueError("Video facts must cover every physical clip exactly once")
    if set(plans_by_clip) | set(neutral) != set(keys) or set(plans_by_clip) & set(neutral):
        raise ValueError("Every clip requires one plan or an explicit neutral placement")
    rate, origin = context.frame_rate, context.origin_sync
    device_spans = []
    for device_id, p in placements.items():
        if p.kind != "video":
            continue
        resolved, owned = [], []
        for clip in p.clips:
            key = (device_id, clip.clip_name)
            fact = facts[key]
            _validate_fact(fact, context)
            if fact.path != Path(clip.path):
                raise ValueError("Physical video source changed")
            if key in plans_by_clip:
                plan = plans_by_clip[key]
                grid = getattr(plan, "grid", None)
                if (not isinstance(plan, creepchart.DriftPlan) or plan.mapping.source_per_sync == 1
                        or plan.source_identity != fact.source_identity or grid.output_rate != rate
                        or grid.origin_sync != origin or grid.source_rate != fact.frame_rate
                        or grid.source_frame_count != fact.source_frame_count):
                    raise ValueError("Drift plan does not match declared video facts")
                if plan.mapping.legacy_offset != _base_offset(clip.own_offset_sec):
                    raise ValueError("Drift plan placement base changed")
                candidates = shots.spans_from_drift_plan(plan, _ClipRef(clip.path, clip.clip_name))
            else:
                span = neutral[key]
                effective = origin + Fraction(span.out_f0 - span.source_in_frame) / rate
                if (span.declared_offset_sync != _base_offset(clip.own_offset_sec)
                        or effective - span.declared_offset_sync != span.placement_residual_sync
                        or span.source_in_frame + span.out_f1 - span.out_f0 > fact.source_frame_count):
                    raise ValueError("Neutral placement provenance or source range is inconsistent")
                candidates = [shots.MappedVideoSpan(
                    span.out_f0, span.out_f1, span.source_in_frame, rate, origin, clip.path, clip.clip_name,
                    fact.source_identity, "neutral:" + canonical_hash(dataclasses.asdict(span)))]
            for candidate in candidates:
                resolved.extend(unowned(candidate, owned))
            owned = union(owned + [(c.out_f0, c.out_f1) for c in candidates])
        device_spans.append((device_id, tuple(sorted(resolved, key=lambda s: s.out_f0))))
    view = View(context, tuple(device_spans), keys, (rate, origin, context.revision))
    view.validate_config(config)
    return view


def span_wire(span):
    def sample(frame):
        return round(Fraction(frame * 48000) / span.frame_rate)  # a Fraction rounds half to even
    s0, s1 = sample(span.out_f0), sample(span.out_f1)
    return s0, s1 - s0, sample(span.source_in_frame)
