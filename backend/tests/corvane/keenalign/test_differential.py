"""The module against its plain-Python statement (reference.py) on random previous and new
result sets: statuses, frame rates, overrides, snapshots, blocked and colliding keys."""

import copy
import logging
import math
from fractions import Fraction as F

import pytest
from hypothesis import given, strategies as st

import reference
from vontra_ko.config import CorvaneResult, ProjectConfig, Source
from vontra_ko.modules.corvane import drift_state, keenalign
from vontra_ko.modules.corvane.meshfit import SolvedResults
from vontra_ko.pipeline import event

STATUSES = sorted(keenalign.FIRM_STATUSES | keenalign.LOOSE_STATUSES)
WRITTEN_AT = [F(24), F(25), F(30000, 1001), F(50), F(60000, 1001)]
FPS = [24, 25, 25.0, F(30000, 1001), 29.97, 30000 / 1001, 50, F(24000, 1001), "x"]
SNAPSHOT_RATES = [("25", "1"), ("30000", "1001"), (24, 1), ("50", "2")]

seconds = st.one_of(
    st.integers(-400, 4000).map(lambda n: n / 8),
    st.floats(-600, 600, allow_nan=False, allow_infinity=False),
    st.sampled_from([0.0, -0.0, 0.5005, 0.53, 10.01, 25.025, math.nan, math.inf]))
# The strategies below are built once: one built inside a draw is validated anew at every
# draw, which cost more than the checks themselves.
finite_seconds = seconds.filter(math.isfinite)
offsets = st.integers(-3000, 3000)
frame_choice = st.integers(0, 2)
drifts_in_rows = st.sampled_from([None, {"r": 1}])
snapshot_rates = st.sampled_from(SNAPSHOT_RATES)
versions = st.sampled_from([1, 1, 2, None])
statuses = st.sampled_from(STATUSES + ["auto_accepted"] * 12)
devices = st.sampled_from(["camA", "camA", "camB", "rec__L1", "rec__L2"])
placed_by = st.sampled_from([None, "clock"])
shifts = st.one_of(st.none(), st.integers(-9, 9))
drifts = st.sampled_from([None, {"d": 1}])
one_in_ten = st.integers(0, 9)
written_at = st.sampled_from(WRITTEN_AT)
audio_devices = st.sampled_from([(), ("rec__L1", "rec__L2")])
jitters = st.sampled_from([0.0, 0.0, 0.04, -0.5, 1.25, -3.0])
run_fps = st.sampled_from(FPS)
shared_keys = st.sampled_from([f"K{i}" for i in range(15)])
origin_keys = st.one_of(st.none(), st.none(), st.sets(shared_keys, max_size=3))
blocked_keys = st.sets(shared_keys, max_size=2)


# A frame field: mostly unset, sometimes the record's own frames (drawn as SAME), sometimes any.
SAME = object()
frame_fields = st.one_of(st.none(), st.none(), st.none(), st.just(SAME), offsets)


@st.composite
def frame_field(draw, frames):
    value = draw(frame_fields)
    return frames if value is SAME else value


@st.composite
def placement_snapshot(draw):
    s = draw(finite_seconds)
    row = {"offset_seconds": draw(st.sampled_from([s, round(s)])), "offset_frames": draw(offsets)}
    for name in ("clockmark_offset_frames", "post_sync_shift_frames", "auto_offset_frames", "manual_override_frames"):
        choice = draw(frame_choice)
        if choice == 1:
            row[name] = None
        elif choice == 2:
            row[name] = draw(offsets)
    if draw(st.booleans()):
        row["drift"] = draw(drifts_in_rows)
    numerator, denominator = draw(snapshot_rates)
    snap = {"row": row, "document_fps": {"numerator": numerator, "denominator": denominator},
            "context": {"reference_rows": {"r1": {"offset_seconds": draw(finite_seconds)}}}}
    version = draw(versions)
    if version is not None:
        snap["version"] = version
    return snap


snapshots = st.one_of(st.none(), placement_snapshot())


@st.composite
def record(draw, clip_id, rate, at=None):
    s = draw(seconds) if at is None else at
    frames = round(F(repr(s)) * rate) if math.isfinite(s) else draw(offsets)
    if draw(one_in_ten) == 0:
        frames = draw(offsets)
    status = draw(statuses)
    return CorvaneResult(
        clip_id=clip_id, device_id=draw(devices),
        clip_name=clip_id, offset_frames=frames, offset_seconds=s, standard_score=9.0, confidence_bucket="high",
        status=status, placed_by=draw(placed_by),
        manual_override_frames=draw(frame_field(frames)), auto_offset_frames=draw(frame_field(frames)),
        clockmark_offset_frames=draw(frame_field(frames)),
        post_sync_shift_frames=draw(shifts),
        auto_placement_snapshot=draw(snapshots),
        drift=draw(drifts))


def keys_for(draw, rows, audio):
    keys = keenalign.SmartKeys(set(audio))
    for r in rows:
        # Mostly the clip's own key (so that runs pair up), sometimes one of a few shared ones.
        n = int(r.clip_id[1:])
        keys[r.clip_id] = f"K{n}" if draw(st.integers(0, 5)) else f"K{draw(st.integers(0, 14))}"
    return keys


@st.composite
def result_set(draw, prefix, positions=None, count=15):
    rate = draw(written_at)
    ids = draw(st.lists(st.integers(0, count - 1), min_size=1, max_size=20))
    rows = [draw(record(f"{prefix}{i}", rate, None if positions is None else positions.get(i))) for i in ids]
    return rows, keys_for(draw, rows, draw(audio_devices))


@st.composite
def scenario(draw):
    prev, prev_keys = draw(result_set("p"))
    # The new run sees most clips where the previous run put them, less one timeline move.
    move = draw(st.sampled_from([0.0, 2.0, -2.0, 3.5, draw(finite_seconds)]))
    positions = {}
    for r in prev:
        if draw(st.integers(0, 3)) and math.isfinite(r.offset_seconds):
            jitter = draw(jitters)
            positions[int(r.clip_id[1:])] = r.offset_seconds + move + jitter
    if positions and draw(st.booleans()):
        positions[min(positions)] = 0.0
    new, new_keys = draw(result_set("n", positions, count=20))   # clips 15 to 19 are new
    for r in new:   # the same clip ids pair up through their keys
        new_keys[r.clip_id] = prev_keys.get("p" + r.clip_id[1:], new_keys[r.clip_id])
    if draw(st.integers(0, 3)):
        zero = [r.clip_id for r in new if r.offset_seconds == 0]
        new = SolvedResults(new, draw(st.sets(st.sampled_from([r.clip_id for r in new] + ["stray"]))) | set(zero))
    return {
        "prev": prev, "prev_keys": prev_keys, "new": new, "new_keys": new_keys,
        "fps": draw(run_fps), "mixer_arrived": draw(st.booleans()),
        "origin_keys": draw(origin_keys), "blocked_keys": draw(blocked_keys),
    }


def plain(value):
    """Call arguments and results in comparable form: records by their fields and the types
    of their offset fields."""
    if isinstance(value, CorvaneResult):
        return (value.model_dump(), type(value.offset_seconds), type(value.offset_frames))
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    return value


class Recorder(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append((record.msg, plain(record.args)))


def outcome(fn, kwargs, owner):
    """What fn(**kwargs) gives: its result or error, the events, log records and service calls."""
    with pytest.MonkeyPatch.context() as monkeypatch:
        return _outcome(fn, kwargs, owner, monkeypatch)


def _outcome(fn, kwargs, owner, monkeypatch):
    calls = []
    for name in ("frame_from_seconds", "rescale_frame"):
        real = getattr(reference, name)
        monkeypatch.setattr(owner, name, lambda *a, _n=name, _r=real: calls.append((_n, plain(a))) or _r(*a))
    for name in ("stale_record", "translate_record", "discard_unverified_auto"):
        real = getattr(drift_state, name)
        monkeypatch.setattr(drift_state, name,
                            lambda *a, _n=name, _r=real, **k: calls.append((_n, plain(a), plain(k))) or _r(*a, **k))
    recorder = Recorder()
    keenalign.logger.addHandler(recorder)
    event.clear()
    args = copy.deepcopy(kwargs)
    if isinstance(kwargs.get("new"), SolvedResults):
        args["new"] = SolvedResults(args["new"], kwargs["new"].solver_origin_ids)
    try:
        merged = fn(**args)
        got = ("value", plain(merged.results), merged.new_clips, merged.kept, merged.shift_frames)
    except Exception as e:  # the error's kind and text are part of the behaviour
        got = ("raised", type(e), str(e))
    finally:
        keenalign.logger.removeHandler(recorder)
    assert plain(args["prev"]) == plain(kwargs["prev"]), "prev was changed"
    assert plain(list(args.get("new", []))) == plain(list(kwargs.get("new", []))), "new was changed"
    return got, [e.name for e in event.events()], recorder.records, calls


def merge_call(fn):
    def call(prev, prev_keys, new, new_keys, **kw):
        return fn(prev, prev_keys, new, new_keys, **kw)
    return call


def keep_call(fn):
    def call(prev, prev_keys, present_keys, fps, blocked_keys):
        return fn(prev, prev_keys, present_keys, fps=fps, blocked_keys=blocked_keys)
    return call


@given(scenario())
def test_merge_smart_agrees(case):
    ours = outcome(merge_call(keenalign.merge_smart), case, keenalign)
    theirs = outcome(merge_call(reference.merge_smart), case, reference)
    assert ours == theirs


@given(scenario(), st.sets(st.sampled_from([f"K{i}" for i in range(15)])))
def test_keep_without_run_agrees(case, present):
    kwargs = {"prev": case["prev"], "prev_keys": case["prev_keys"], "present_keys": present, "fps": case["fps"],
              "blocked_keys": case["blocked_keys"]}
    ours = outcome(keep_call(keenalign.keep_without_run), kwargs, keenalign)
    theirs = outcome(keep_call(reference.keep_without_run), kwargs, reference)
    assert ours == theirs


@given(result_set("p"), st.sampled_from(FPS + [-25, 0, math.nan]))
def test_rate_functions_agree(rows_keys, fps):
    rows, _ = rows_keys
    for name in ("_same_base", "fps_changed"):
        assert getattr(keenalign, name)(rows, fps) == getattr(reference, name)(rows, fps)
    got, want = keenalign.infer_previous_fps(rows), reference.infer_previous_fps(rows)
    assert got == want and type(got) is type(want)


PATHS = ["/p", "/p/A", "/p/A/B", "/Volumes/C1/DCIM/100", "/Volumes/C2/DCIM/100", "/Volumes", "/", "rel/x",
         "/p/../q", "//net/share/a", "/p/A/"]


@given(st.lists(st.tuples(st.sampled_from(["d1", "d2", "d3", "proxies"]), st.sampled_from(["camera", "audio", "stills"]),
                          st.sampled_from(PATHS)), max_size=6),
       st.sampled_from(["/p", "/p/", "", "/", "p"]),
       st.lists(st.tuples(st.sampled_from(["d1", "d2", "d3", "d1__L1", "d2__L2", "proxies", "zz"]),
                          st.text(max_size=4)), max_size=8))
def test_keys_agree(sources, project_path, clips):
    config = ProjectConfig(project_path=project_path, sources=[Source(id=i, kind=k, path=p) for i, k, p in sources])
    results = [CorvaneResult(clip_id=f"{d}:{n}", device_id=d, clip_name=n, offset_frames=0, offset_seconds=0.0,
                             standard_score=1.0, confidence_bucket="high", status="failed") for d, n in clips]
    for device in ("d1", "d2", "proxies", "zz"):
        assert keenalign.folder_key(config, device) == reference.folder_key(config, device)
    got, want = keenalign.clip_keys(config, results), reference.clip_keys(config, results)
    assert dict(got) == dict(want) and got.audio_devices == want.audio_devices
    assert keenalign.collision_keys((results, got)) == reference.collision_keys((results, want))
