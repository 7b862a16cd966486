"""The plain-Python statement of the shots module: mapped spans (as a Python record of their
own), the spans of a drift plan, and the two shot planners over the module's own records; the
oracle of the shots tests and the peer of its benchmark."""
from dataclasses import dataclass
from fractions import Fraction
from pathlib import Path

from vontra_ko.modules.corvane import creepchart


def _frame_integer(value):
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError("Mapped frame indices must be integers")
    return value


def _exact_fraction(value):
    if isinstance(value, bool) or not isinstance(value, (int, Fraction)):
        raise ValueError("Mapped grids require exact rational values")
    return Fraction(value)


@dataclass(frozen=True)
class MappedVideoSpan:
    out_f0: int
    out_f1: int
    source_in_frame: int
    frame_rate: Fraction
    origin_sync: Fraction
    clip_path: Path
    clip_name: str
    source_identity: str
    plan_hash: str

    def __post_init__(self):
        for v in (self.out_f0, self.out_f1, self.source_in_frame):
            _frame_integer(v)
        if self.out_f1 <= self.out_f0 or self.source_in_frame < 0:
            raise ValueError("Mapped span has an invalid frame range")
        rate = _exact_fraction(self.frame_rate)
        if rate <= 0:
            raise ValueError("Mapped frame rate must be positive")
        object.__setattr__(self, "frame_rate", rate)
        object.__setattr__(self, "origin_sync", _exact_fraction(self.origin_sync))
        object.__setattr__(self, "clip_path", Path(self.clip_path))
        for v in (self.clip_name, self.source_identity, self.plan_hash):
            if not isinstance(v, str) or not v:
                raise ValueError("Mapped spans require clip identity and plan hash")


def spans_from_drift_plan(plan, clip):
    if not isinstance(plan, creepchart.DriftPlan):
        raise ValueError("A compiled DriftPlan is required")
    grid = plan.grid
    if (not grid.rates_authoritative or not grid.source_cfr or grid.source_pts_origin != 0
            or grid.output_rate != grid.source_rate):
        raise ValueError("Mapped source grid is unsupported")
    spans, previous_end = [], None
    for segment in plan.segments:
        if not isinstance(segment, creepchart.DriftSegment):
            raise ValueError("Invalid compiled drift segment")
        if previous_end is not None and segment.out_frame_start < previous_end:
            raise ValueError("Mapped segments must be ordered without overlaps")
        length = segment.out_frame_end - segment.out_frame_start
        if segment.source_in_frame + length > grid.source_frame_count:
            raise ValueError("Mapped segment exceeds physical source frames")
        spans.append(MappedVideoSpan(segment.out_frame_start, segment.out_frame_end, segment.source_in_frame,
                                     grid.output_rate, grid.origin_sync, clip.file_path, clip.name,
                                     plan.source_identity, plan.plan_hash))
        previous_end = segment.out_frame_end
    return tuple(spans)


# ---- the shot planners, over the module's own records --------------------------------------

def _scales(zoom, base):
    scale_a = scale_b = base
    if zoom is not None and zoom.dir != "none" and zoom.amount > 0:
        if zoom.dir == "in":
            scale_b = base + zoom.amount
        else:
            scale_a = base + zoom.amount
    return scale_a, scale_b


def _ask(bases, device, cut):
    from vontra_ko.modules.cuts.document import resolve_reframe
    resolved = resolve_reframe(bases.get(device), cut)
    return None if resolved is None else resolved.ask()


def mapped_shots(seq, spans_by_device, rotations, to_frames, scope_start, scope_end, frame_rate, reframes,
                 editorial_frame_bounds):
    from vontra_ko.modules.render import shots
    rate = _exact_fraction(frame_rate)
    if rate <= 0:
        raise ValueError("Mapped frame rate must be positive")
    origin = None
    for spans in spans_by_device.values():
        previous_end = None
        for span in spans:
            if not isinstance(span, shots.MappedVideoSpan):
                raise ValueError("Mapped and undeclared legacy grids cannot be mixed")
            if span.frame_rate != rate or (origin is not None and span.origin_sync != origin):
                raise ValueError("Mapped spans require the same canonical rate and origin")
            origin = span.origin_sync
            if previous_end is not None and span.out_f0 < previous_end:
                raise ValueError("Mapped spans must be ordered without overlaps")
            previous_end = span.out_f1
    if editorial_frame_bounds is None or len(editorial_frame_bounds) != 2:
        raise ValueError("Mapped shots require original editorial_frame_bounds")
    full_start, full_end = (_frame_integer(v) for v in editorial_frame_bounds)
    if full_end <= full_start:
        raise ValueError("Original editorial bounds are reversed or empty")

    def cf(seconds):
        exact = Fraction(repr(seconds)) if isinstance(seconds, float) else Fraction(seconds)
        frame = round(exact * rate)
        if _frame_integer(to_frames(seconds)) != frame:
            raise ValueError("Mapped callback differs from the canonical session grid")
        return frame

    start, end = cf(scope_start), cf(scope_end)
    if start < full_start or end > full_end:
        raise ValueError("Trim exceeds original editorial bounds")
    ordered = sorted(seq.cuts, key=lambda c: c.t_start_sec)
    boundaries = [cf(c.t_start_sec) for c in ordered]
    out_shots, out_gaps = [], []
    if not ordered or end <= start:
        return out_shots, out_gaps
    bases = reframes or {}
    for index, cut in enumerate(ordered):
        cut_start = full_start if index == 0 else max(full_start, boundaries[index])
        cut_end = min(full_end, boundaries[index + 1]) if index + 1 < len(ordered) else full_end
        first, stop = max(start, cut_start), min(end, cut_end)
        if stop <= first:
            continue
        scale_a, scale_b = _scales(cut.zoom, 100.0)
        ask = _ask(bases, cut.device_id, cut)
        cursor = first
        for span in spans_by_device.get(cut.device_id, []):
            if span.out_f1 <= cursor or span.out_f0 >= stop:
                continue
            if span.out_f0 > cursor:
                out_gaps.append(shots.Gap(cursor - start, span.out_f0 - start, cut.device_id))
                cursor = span.out_f0
            item_end = min(stop, span.out_f1)
            progress_a = (cursor - cut_start) / (cut_end - cut_start)
            progress_b = (item_end - cut_start) / (cut_end - cut_start)
            percent_a = scale_a + (scale_b - scale_a) * progress_a
            percent_b = scale_a + (scale_b - scale_a) * progress_b
            source_in = span.source_in_frame + cursor - span.out_f0
            out_shots.append(shots.Shot(
                device_id=cut.device_id, clip_path=span.clip_path, clip_name=span.clip_name,
                rotation=rotations.get((cut.device_id, span.clip_name), 0), out_f0=cursor - start,
                out_f1=item_end - start, src_start_s=float(Fraction(source_in) / rate), zoom_a=percent_a / 100,
                zoom_b=percent_b / 100, _zoom_percent=(percent_a, percent_b), reframe=ask,
                source_in_frame=source_in, plan_hash=span.plan_hash))
            cursor = item_end
            if cursor >= stop:
                break
        if cursor < stop:
            out_gaps.append(shots.Gap(cursor - start, stop - start, cut.device_id))
    return out_shots, out_gaps


def shots_for_sequence(seq, spans_by_device, rotations, to_frames, scope_start, scope_end, frame_rate,
                       reframes=None, *, editorial_frame_bounds=None):
    from vontra_ko.modules.render import shots
    if editorial_frame_bounds is not None or any(
            isinstance(s, shots.MappedVideoSpan) for spans in spans_by_device.values() for s in spans):
        return mapped_shots(seq, spans_by_device, rotations, to_frames, scope_start, scope_end, frame_rate,
                            reframes, editorial_frame_bounds)
    out_shots, out_gaps = [], []
    bases = reframes or {}
    if not seq.cuts or scope_end <= scope_start:
        return out_shots, out_gaps
    scope0 = to_frames(scope_start)
    ordered = sorted(seq.cuts, key=lambda c: c.t_start_sec)
    for i, cut in enumerate(ordered):
        f0 = scope0 if i == 0 else to_frames(max(cut.t_start_sec, scope_start))
        f1 = to_frames(min(ordered[i + 1].t_start_sec, scope_end)) if i + 1 < len(ordered) else to_frames(scope_end)
        if f1 <= f0:
            continue
        scale_a, scale_b = _scales(cut.zoom, 100)
        ask = _ask(bases, cut.device_id, cut)
        cursor = f0
        for span_start, span_end, clip in spans_by_device.get(cut.device_id, []):
            if span_end <= cursor or span_start >= f1:
                continue
            if span_start > cursor:
                out_gaps.append(shots.Gap(cursor - scope0, span_start - scope0, cut.device_id))
                cursor = span_start
            item_end = min(span_end, f1)
            percent_a = scale_a + (scale_b - scale_a) * ((cursor - f0) / (f1 - f0))
            percent_b = scale_a + (scale_b - scale_a) * ((item_end - f0) / (f1 - f0))
            out_shots.append(shots.Shot(
                device_id=cut.device_id, clip_path=clip.file_path, clip_name=clip.name,
                rotation=rotations.get((cut.device_id, clip.name), 0), out_f0=cursor - scope0,
                out_f1=item_end - scope0, src_start_s=(cursor - span_start) / frame_rate, zoom_a=percent_a / 100,
                zoom_b=percent_b / 100, _zoom_percent=(percent_a, percent_b), reframe=ask))
            cursor = item_end
            if cursor >= f1:
                break
        if cursor < f1:
            out_gaps.append(shots.Gap(cursor - scope0, f1 - scope0, cut.device_id))
    return out_shots, out_gaps
