"""Expected positions of every clip: the scan (copy time, durations, file-name times), the
result's shape and rounding, the window's marks, and random projects against the plain
statement of the estimate, step by step."""

import copy
import math
import random

import pytest

from projects import EVENT, make_project
from reference import Model
from vontra_ko.modules.corvane import formerplace as fp
from vontra_ko.modules.ingest.dji_action_parser import parse_dji_filename

RS = fp.RecordedStart


@pytest.fixture
def rome(local_tz):
    local_tz("Europe/Rome")


def offsets(result):
    return {dev: [(r["clip_name"], r["est_offset_seconds"], r["confidence"]) for r in rows]
            for dev, rows in result.items()}


@pytest.mark.parametrize("spread, confidence", [(100.0, "low"), (450.0, "medium")])
def test_copy_time(rome, make_clip, spread, confidence):
    # Three 600 s clips whose files were all written within `spread` seconds: 100 s is
    # less than a quarter of 1800 s, 450 s is not.
    clips = [(make_clip(f"c{i}.mp4", mtime=EVENT + spread * i / 2), 600.0) for i in range(3)]
    got = fp.estimate_formerplace({"cam": clips})
    assert [r["confidence"] for r in got["cam"]] == [confidence] * 3


def test_single_clips_and_named_clips_are_never_copy_time(rome, make_clip):
    named = [make_clip(f"DJI_2024060120{i}000_000{i}_D.MP4", mtime=EVENT + 86400) for i in range(3)]
    got = fp.estimate_formerplace({
        "one": [(make_clip("one.mp4", mtime=EVENT), 600.0)],
        "dji": [(p, 600.0) for p in named] + [(make_clip("x.mp4", mtime=EVENT + 86400), 600.0)],
    })
    assert [r["confidence"] for r in got["one"] + got["dji"]][:4] == ["medium", "high", "high", "high"]


def test_a_copied_clip_placed_from_its_own_start_is_high(rome, make_clip):
    a, b = make_clip("a.mp4", mtime=EVENT + 86400), make_clip("b.mp4", mtime=EVENT + 86401)
    got = fp.estimate_formerplace({"cam": [(a, 600.0), (b, 600.0)]}, {a: RS(EVENT, False)})
    # a's gap does not calibrate (its row was "low"), so b stays at its copy time, a day
    # outside the window.
    assert offsets(got) == {"cam": [("a.mp4", 0.0, "high"), ("b.mp4", None, "clock_off")]}


@pytest.mark.parametrize("duration", [math.nan, -5.0, math.inf, 0.0])
def test_durations_that_are_not_positive_and_finite_count_as_zero(rome, make_clip, duration):
    got = fp.estimate_formerplace({"cam": [(make_clip("a.mp4", mtime=EVENT), 600.0),
                                           (make_clip("b.mp4", mtime=EVENT + 1000.0), duration)]})
    assert offsets(got) == {"cam": [("a.mp4", 0.0, "medium"), ("b.mp4", 1600.0, "medium")]}


def test_rounding_to_milliseconds(rome, make_clip):
    base = 1.7e9
    deltas = [0.0, 0.0625, 0.1875, 12.3456]
    paths = [make_clip(f"c{i}.wav", mtime=base + 50000) for i in range(4)]
    got = fp.estimate_formerplace({"rec": [(p, 1.0) for p in paths]},
                                  {p: RS(base + d, False) for p, d in zip(paths, deltas)})
    assert [r["est_offset_seconds"] for r in got["rec"]] == [0.0, 0.062, 0.188, 12.346]


def test_result_shape(rome, make_clip, tmp_path):
    a = make_clip("a.mp4", mtime=EVENT)
    devices = {"z": [(str(a), 600.0)], "gone": [(str(tmp_path / "no.mp4"), 1.0)], "empty": []}
    got = fp.estimate_formerplace(devices)
    assert list(got) == ["z", "gone", "empty"] and got["gone"] == got["empty"] == []
    assert list(got["z"][0]) == ["clip_name", "est_offset_seconds", "confidence"]
    assert got == fp.estimate_formerplace(devices, None) == fp.estimate_formerplace(devices, {})
    assert fp.estimate_formerplace({}) == {}


def test_clock_off_clips_have_no_offset_and_do_not_set_the_origin(rome, make_clip):
    # One device, three clips days apart: the window holds the first alone, so the device
    # lies mostly outside and every clip is off.
    lone = {"cam": [(make_clip(f"c{i}.mp4", mtime=EVENT + 1e6 * i), 60.0) for i in range(3)]}
    assert [r["est_offset_seconds"] for r in fp.estimate_formerplace(lone)["cam"]] == [None] * 3
    # Two devices agree; a third, placed earlier by a wrong clock, is off.
    got = fp.estimate_formerplace({
        "a": [(make_clip("a.mp4", mtime=EVENT + 600), 600.0)],
        "b": [(make_clip("b.mp4", mtime=EVENT + 700), 600.0)],
        "early": [(make_clip("e.mp4", mtime=EVENT - 1e6), 600.0)],
    })
    assert offsets(got) == {"a": [("a.mp4", 0.0, "medium")], "b": [("b.mp4", 100.0, "medium")],
                            "early": [("e.mp4", None, "clock_off")]}


def test_best_session_worked_example():
    spans = [(0.0, 600.0, "A", "utc"), (700.0, 1300.0, "A", "utc"), (1000.0, 1600.0, "B", "mtime"),
             (100000.0, 100600.0, "C", "utc")]
    assert fp._best_session(spans) == {"start": 0.0, "end": 1600.0, "devices": {"A", "B"}, "utc": {"A"},
                                       "footage": 1800.0}
    assert fp._best_session([]) is None
    assert fp._with_margin(0.0, 1600.0) == (-3600.0, 5200.0)


def test_rows_lacking_a_field_are_an_error():
    with pytest.raises(KeyError, match="_dur"):
        fp._support([{}], [fp._Placed(0.0, "utc", True)], [([0.0], [1.0])])


# ---- random projects against the plain statement -----------------------------------------

def as_records(starts):
    return {path: RS(epoch, zoned) for path, (epoch, zoned) in starts.items()}


@pytest.mark.parametrize("zone", ["Europe/Rome", "America/New_York", "UTC"])
def test_random_projects_step_by_step(local_tz, tmp_path, zone):
    local_tz(zone)
    model = Model(fp, parse_dji_filename)
    rng = random.Random(zone)
    for n in range(40):
        which = f"seed {zone!r}, project {n}"
        devices, starts, _ = make_project(rng, tmp_path / f"p{n}", rng.randint(1, 5), 6)
        starts = as_records(starts)
        raw, copy_time = model.scan(devices, starts)
        # The clock choice and the placement of every device under every choice.
        clocks = model.choose_clocks(raw, copy_time)
        assert fp._choose_clocks(raw, copy_time) == clocks, which
        for dev, rows in raw.items():
            for choice in ("utc", "local", "fallback"):
                placed = model.placed(rows, choice, copy_time[dev])
                assert fp._placed(rows, choice, copy_time[dev]) == placed, which
                assert fp._voting_footage(rows, placed) == model.voting_footage(rows, placed), which
                others = [model.voting_footage(r, model.placed(r, "utc", False)) for r in raw.values()]
                assert fp._support(rows, placed, others) == model.support(rows, placed, others), which
        # The window and its marks over the final placement.
        model.place_all(raw, copy_time)
        assert fp._plausible_window(raw) == model.plausible_window(raw), which
        marked = copy.deepcopy(raw)
        fp._mark_clock_off(marked)
        model.mark_clock_off(raw)
        assert marked == raw, which
        # And the whole estimate.
        assert fp.estimate_formerplace(devices, starts) == model.estimate(devices, starts), which
