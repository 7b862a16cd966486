"""The merge of a new run into the previous results, and the carrying of results without a
run."""

import logging
import subprocess
import sys
from fractions import Fraction as F

import pytest

from vontra_ko.modules.corvane import keenalign
from vontra_ko.modules.corvane.meshfit import SolvedResults
from conftest import rec, snapshot


def keys_of(results, **extra):
    """Keys equal to clip ids, unless given."""
    keys = keenalign.SmartKeys(set())
    for r in results:
        keys[r.clip_id] = extra.get(r.clip_id, r.clip_id)
    return keys


def merge(prev, new, *, fps=25, mixer_arrived=True, prev_keys=None, new_keys=None, **kw):
    return keenalign.merge_smart(prev, prev_keys or keys_of(prev), new, new_keys or keys_of(new), fps=fps,
                                 mixer_arrived=mixer_arrived, **kw)


def at(clip_id, seconds, fps=25, **kw):
    return rec(clip_id, offset_seconds=seconds, offset_frames=round(F(repr(seconds)) * fps), **kw)


def test_origin_before_zero_moves_every_placed_result(calls, events, untouched):
    prev = [at("O", -2.0, drift={"d": 0}), at("W", 3.0, post_sync_shift_frames=4, clockmark_offset_frames=75),
            at("M", 4.0, status="manual_override", manual_override_frames=100, auto_offset_frames=75,
               auto_placement_snapshot=snapshot(3.0, 75)),
            at("gone", 9.0)]
    new = SolvedResults([at("O", 0.0), at("W", 5.0), at("M", 7.0), at("N", 1.0), at("F", 2.0, status="failed")],
                        {"O"})
    guard = untouched(prev, new)
    out = merge(prev, new)
    guard.check(out.results)
    assert (out.new_clips, out.kept, out.shift_frames) == (1, 3, 50)
    o, w, m, n, f = out.results
    assert [r.clip_id for r in out.results] == ["O", "W", "M", "N", "F"]
    assert (o.offset_seconds, o.offset_frames) == (0.0, 0)
    assert (w.offset_seconds, w.offset_frames, w.post_sync_shift_frames, w.clockmark_offset_frames) == (5.0, 125, 54, 125)
    assert (m.offset_seconds, m.offset_frames, m.manual_override_frames, m.auto_offset_frames) == (6.0, 150, 150, 125)
    assert m.auto_placement_snapshot["row"]["offset_seconds"] == 5.0
    assert m.auto_placement_snapshot["row"]["offset_frames"] == 125
    assert m.auto_placement_snapshot["context"]["reference_rows"]["ref"] == {"offset_seconds": 3.5, "note": "kept"}
    assert m.auto_placement_snapshot["document_fps"] == {"numerator": "25", "denominator": "1"}
    # N was placed by the new run at 1.0 s; the witnesses measure -2.0 s, the origin shift +2.0 s.
    assert (n.offset_seconds, n.offset_frames) == (1.0, 25)
    assert n.drift == {"stale": True, "stale_reason": "relative_placement_changed",
                       "moves": [{"seconds": "2", "offset_frames": 25, "document_fps": "25", "global_axis": True}]}
    assert (f.offset_seconds, f.status) == (2.0, "failed")
    assert o.drift == {"d": 0, "moves": [{"seconds": "2", "offset_frames": 0, "document_fps": "25",
                                         "global_axis": True}]}
    assert [a[0].clip_id for name, a, _ in calls if name == "discard_unverified_auto"] == ["O", "W", "M", "N"]
    assert events() == []


def test_origin_after_zero_moves_nothing(calls):
    prev = [at("O", 3.0), at("W", 8.0)]
    new = SolvedResults([at("O", 0.0), at("W", 5.0), at("N", 1.0)], {"O"})
    out = merge(prev, new)
    assert out.shift_frames == 0
    assert [(r.offset_seconds, r.offset_frames) for r in out.results] == [(3.0, 75), (8.0, 200), (4.0, 100)]
    assert not [c for c in calls if c[0] in ("discard_unverified_auto", "translate_record")]


def test_no_witness_leaves_new_placements(events, calls):
    new = [at("a", 1.0, drift={"d": 1}), at("b", 2.0), at("c", 3.0, status="pending_review")]
    out = merge([], new)
    assert [(r.offset_seconds, r.offset_frames, r.drift) for r in out.results] == [
        (1.0, 25, {"d": 1}), (2.0, 50, None), (3.0, 75, None)]
    assert (out.new_clips, out.kept, out.shift_frames) == (3, 0, 0)
    assert events() == ["corvane.smart.no_witness"]
    assert not [c for c in calls if c[0] == "stale_record"]


@pytest.mark.parametrize("prev_status, placed_by, new_status, mixer, kept", [
    ("auto_accepted", None, "auto_accepted", True, True),
    ("clock_positioned", None, "auto_accepted", False, True),
    ("clock_positioned", None, "auto_accepted", True, False),
    ("clock_positioned", None, "pending_review", True, True),
    ("timestamp_positioned", "clock", "auto_accepted", True, True),
    ("timestamp_positioned", None, "auto_accepted", True, False),
    ("parked", None, "auto_accepted", True, False),
])
def test_keep_or_replace(prev_status, placed_by, new_status, mixer, kept):
    prev = [at("x", 4.0, status=prev_status, placed_by=placed_by)]
    new = [at("x", 6.0, status=new_status, device_id="camB")]
    out = merge(prev, new, mixer_arrived=mixer)
    [r] = out.results
    assert (out.kept, out.new_clips) == ((1, 0) if kept else (0, 1))
    assert r.status == (prev_status if kept else new_status)
    assert r.device_id == "camB"
    if kept:
        assert r.offset_seconds == 4.0 and r.drift == {"stale": True, "stale_reason": "identity_unresolved"}


def test_kept_record_takes_the_new_identity():
    prev = [at("old-id", 4.0, device_id="camA", drift={"d": 1})]
    new = [at("new-id", 9.0, device_id="camB")]
    out = merge(prev, new, prev_keys={"old-id": "K"}, new_keys={"new-id": "K"})
    [r] = out.results
    assert (r.clip_id, r.device_id, r.offset_seconds) == ("new-id", "camB", 4.0)
    assert r.drift == {"d": 1, "stale": True, "stale_reason": "identity_unresolved"}


def witnessed(count, *, new_at=0.0, spread=None):
    """Previous and new results with `count` auto-accepted witnesses and one new clip N."""
    spread = spread or [float(i) for i in range(count)]
    prev = [at(f"w{i}", s + 10.0 + i) for i, s in enumerate(spread)]
    new = [at(f"w{i}", s) for i, s in enumerate(spread)] + [at("N", new_at)]
    return prev, new


@pytest.mark.parametrize("count, want", [(1, 10.0), (2, 10.5), (5, 12.0), (6, 12.0)])
def test_new_clip_moves_by_its_nearest_witnesses(count, want):
    # Witness i sits at i s in the new run and i + 10 + i s before: its shift is 10 + i.
    prev, new = witnessed(count)
    out = merge(prev, new, origin_keys=set())
    assert out.results[-1].offset_seconds == want


def test_equal_distances_keep_the_order_of_new():
    # Witnesses at -1 and +1 around N: six of them, the two farthest tie and the earlier is taken.
    spread = [1.0, -1.0, 2.0, -2.0, 3.0, -3.0]
    prev = [at(f"w{i}", s + shift) for i, (s, shift) in enumerate(zip(spread, [1, 2, 3, 4, 100, 200]))]
    new = [at(f"w{i}", s) for i, s in enumerate(spread)] + [at("N", 0.0)]
    out = merge(prev, new, origin_keys=set())
    assert out.results[-1].offset_seconds == 3.0   # median of 1, 2, 3, 4, 100


def test_witnesses_without_auto_accepted_pairs():
    prev = [at("a", 5.0, status="manual_override"), at("b", 6.0, status="clock_positioned")]
    new = [at("a", 1.0, status="pending_review"), at("b", 2.0, status="pending_review"), at("N", 1.5)]
    out = merge(prev, new, origin_keys=set())
    assert out.results[-1].offset_seconds == 5.5   # only a is a witness (firm previous record)


def test_unknown_witness_position_still_keeps_the_record(events):
    prev = [at("O", 2.0), at("a", 5.0, manual_override_frames=7, status="manual_override")]
    new = SolvedResults([at("O", 0.0), at("a", 1.0), at("N", 1.0)], {"O"})
    out = merge(prev, new)
    assert out.results[1].offset_seconds == 5.0 and out.kept == 2
    assert out.results[2].offset_seconds == 3.0   # moved by O alone


@pytest.mark.parametrize("blocked_keys, new_keys", [({"K"}, None), ((), {"x": "K", "y": "K"})])
def test_blocked_keys_inherit_nothing(blocked_keys, new_keys, caplog):
    prev = [at("x", 4.0, manual_override_frames=100, status="manual_override")]
    new = [at("x", 1.0, device_id="camA"), at("y", 2.0, device_id="camB")]
    prev_keys = {"x": "K"}
    new_keys = new_keys or {"x": "K", "y": "L"}
    with caplog.at_level(logging.WARNING):
        out = merge(prev, new, prev_keys=prev_keys, new_keys=new_keys, blocked_keys=blocked_keys)
    x = out.results[0]
    assert (x.status, x.offset_frames, x.offset_seconds, x.manual_override_frames) == ("parked", 0, 0, None)
    assert out.kept == 0 and out.new_clips == (1 if new_keys["y"] == "L" else 0)
    logged = [r for r in caplog.records if r.name == keenalign.__name__]
    assert len(logged) == (0 if new_keys["y"] == "L" else 1)


def test_not_placed_new_record_is_an_unchanged_copy(calls):
    r = at("x", 4.0, status="failed", drift={"d": 1})
    out = merge([], [r])
    assert out.results == [r] and out.results[0] is not r and out.new_clips == 0
    assert [name for name, _, _ in calls] == ["frame_from_seconds"]   # the origin's frame only


def test_rescaled_carry(events):
    # Previous results written at 25 fps, the project now at 30000/1001.
    prev = [at("a", 10.0, clockmark_offset_frames=250, post_sync_shift_frames=25),
            rec("u", offset_seconds=float("nan"), offset_frames=250)]
    out = merge(prev, [at("a", 10.0), at("u", 1.0)], fps=30000 / 1001)
    a, u = out.results
    assert (a.offset_frames, a.clockmark_offset_frames, a.post_sync_shift_frames) == (300, 300, 30)
    assert u.offset_frames == 250   # untrusted seconds keep their frames
    assert events() == []


def test_log_and_events_in_order(monkeypatch):
    order = []

    class Handler(logging.Handler):
        def emit(self, record):
            order.append("log")
    handler = Handler()
    keenalign.logger.addHandler(handler)
    real_emit = keenalign.emit
    monkeypatch.setattr(keenalign, "emit", lambda level, name, **f: order.append(name) or real_emit(level, name, **f))
    # Rows of no inferable rate (0.53 s at 12 frames, 0.2 s at 30), a key on two cameras, and a
    # placed new clip without any witness.
    prev = [at("a", 0.53, clockmark_offset_frames=5), at("b", 0.2, status="pending_review"),
            at("c1", 0.0, device_id="camA"), at("c2", 0.0, device_id="camB")]
    prev[0].offset_frames, prev[1].offset_frames = 12, 30
    keys = {"a": "a", "b": "b", "c1": "C", "c2": "C"}
    try:
        out = merge(prev, [at("c1", 1.0), at("N", 2.0)], fps=24, prev_keys=keys, new_keys={"c1": "C", "N": "N"},
                    origin_keys=set())
    finally:
        keenalign.logger.removeHandler(handler)
    assert order == ["log", "corvane.smart.reframe_unknown_base", "corvane.smart.no_witness"]
    assert [r.status for r in out.results] == ["parked", "auto_accepted"]


def test_results_follow_new():
    prev = [at(c, 1.0) for c in "abc"]
    new = [at(c, 1.0) for c in "dcb"]
    assert [r.clip_id for r in merge(prev, new).results] == ["d", "c", "b"]


def test_arguments_by_name_only():
    with pytest.raises(TypeError):
        keenalign.merge_smart([], {}, [], {}, 25, True)
    with pytest.raises(TypeError):
        keenalign.merge_smart([], {}, [], {}, fps=25)
    with pytest.raises(TypeError):
        keenalign.keep_without_run([], {}, set(), 25)
    assert merge([], [], origin_keys=None, blocked_keys=()) == keenalign.SmartMerge([], 0, 0, 0)


def test_a_rate_that_is_not_positive_is_refused_not_looped(monkeypatch):
    # A timing service that takes any number must not make the origin loop run for ever.
    monkeypatch.setattr(keenalign, "exact_frame_rate", lambda fps: F(fps))
    monkeypatch.setattr(keenalign, "frame_from_seconds", lambda s, fps: round(F(repr(s)) * fps))
    prev = [at("O", -2.0)]
    new = SolvedResults([at("O", 0.0)], {"O"})
    with pytest.raises(ValueError, match="positive, finite frame rate"):
        merge(prev, new, fps=-25)


def test_carry_without_a_run(events, untouched, caplog):
    prev = [at("a", 10.0, clockmark_offset_frames=250, manual_override_frames=250, status="manual_override"),
            at("b", 4.0, auto_offset_frames=50, drift={"d": 1}), at("gone", 1.0),
            at("s1", 1.0, device_id="camA"), at("s2", 1.0, device_id="camB"), at("x", 2.0)]
    keys = {"a": "a", "b": "b", "gone": "gone", "s1": "S", "s2": "S", "x": "x"}
    guard = untouched(prev, keys)
    out = keenalign.keep_without_run(prev, keys, {"a", "b", "S", "x"}, fps=F(30000, 1001), blocked_keys=["x"])
    guard.check(out.results)
    assert [r.clip_id for r in out.results] == ["a", "b", "s1", "s2", "x"]
    assert (out.new_clips, out.kept, out.shift_frames) == (0, 2, 0)
    a, b, s1, s2, x = out.results
    assert (a.offset_frames, a.clockmark_offset_frames, a.manual_override_frames) == (300, 300, 300)
    assert (b.offset_frames, b.auto_offset_frames) == (120, 60)
    assert b.drift["moves"][0]["document_fps"] == "30000/1001"
    assert all(r.status == "parked" and r.offset_seconds == 0 for r in (s1, s2, x))
    assert len([r for r in caplog.records if r.name == keenalign.__name__]) == 1 and events() == []

    same = keenalign.keep_without_run(prev[:2], keys, {"a", "b"}, fps=25)
    assert same.results == prev[:2] and same.kept == 2
    assert keenalign.keep_without_run([], {}, set(), fps=25) == keenalign.SmartMerge([], 0, 0, 0)


def test_carry_from_an_unknown_base(events):
    prev = [at("a", 0.53, post_sync_shift_frames=3), at("b", 0.2)]
    prev[0].offset_frames, prev[1].offset_frames = 12, 30
    out = keenalign.keep_without_run(prev, {"a": "a", "b": "b"}, {"a", "b"}, fps=24)
    assert [(r.offset_frames, r.post_sync_shift_frames) for r in out.results] == [(13, 3), (5, None)]
    assert events() == ["corvane.smart.reframe_unknown_base"]


def test_audio_lanes_share_a_key_without_being_blocked():
    prev = [at("l1", 1.0, device_id="rec__L1"), at("l2", 2.0, device_id="rec__L2")]
    keys = keenalign.SmartKeys({"rec__L1", "rec__L2"})
    keys.update({"l1": "K", "l2": "K"})
    out = keenalign.keep_without_run(prev, keys, {"K"}, fps=25)
    assert [r.status for r in out.results] == ["auto_accepted", "auto_accepted"] and out.kept == 2


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


def test_loads_without_the_drift_state_services():
    done = run_python(
        "import sys\n"
        "sys.modules['vontra_ko.modules.corvane.drift_state'] = None\n"
        "from vontra_ko.config import CorvaneResult\n"
        "from vontra_ko.modules.corvane import keenalign\n"
        "r = CorvaneResult(clip_id='a', device_id='d', clip_name='a', offset_frames=0, offset_seconds=0.0,\n"
        "                  standard_score=1.0, confidence_bucket='high', status='failed')\n"
        "assert keenalign.merge_smart([], {}, [r], {'a': 'a'}, fps=25, mixer_arrived=True).results == [r]\n"
        "try:\n"
        "    keenalign._unresolved(r)\n"
        "except ModuleNotFoundError:\n"
        "    print('refused')\n")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "refused\n"


def test_a_missing_timing_name_fails_the_import():
    done = run_python(
        "import sys, types\n"
        "timing = types.ModuleType('vontra_ko.xml.timing')\n"
        "timing.exact_frame_rate = timing.frame_from_seconds = lambda *a: None\n"
        "sys.modules['vontra_ko.xml.timing'] = timing\n"
        "from vontra_ko.modules.corvane import keenalign\n")
    assert done.returncode != 0 and "rescale_frame" in done.stderr and "ImportError" in done.stderr


def test_an_origin_beyond_frame_resolution_is_refused_not_looped():
    # At -1e300 s one frame no longer changes a float64 sum: stepping frame by frame would
    # never settle the shift.
    prev = [rec("O", offset_seconds=-1e300, offset_frames=-25 * 10**300)]
    new = SolvedResults([at("O", 0.0)], {"O"})
    with pytest.raises(ValueError, match="too far from zero"):
        merge(prev, new)
