"""The passes against their plain-Python statement on random projects: recorder takes on
one clock with jitter and misplaced files, every status, Zoom and underscore roles, shared
and unknown folders, missing durations, starts and recording times."""

import copy
import random

from hypothesis import given, strategies as st

import reference
from support import project, result, shape, source
from vontra_ko.modules.corvane import spanfork

STATUSES = ["auto_accepted"] * 4 + ["pending_review"] * 2 + ["parked"] * 2 + [
    "manual_override", "timestamp_positioned", "failed", "clock_positioned", "out_of_set"]
FOLDERS = ["/p/Rec", "/p/Stage", "/Volumes/CARD/DCIM", "/p/Rec/"]
BASES = ["rec", "zoom", "Left", "rec__L1", "zoom__TrLR", "mic_2", "Stage"]


def inventory(seed, clips=12):
    rng = random.Random(seed)
    audio, registry, results, used = [], {}, [], set()
    for d in range(rng.randint(1, 6)):
        did = rng.choice(BASES)
        while did in used:
            did += f"_{d}"
        used.add(did)
        if rng.random() < 0.85:
            registry[did] = rng.choice(FOLDERS)
        clock, placed = rng.uniform(-100, 900), rng.choice([0.0, 40.0, rng.uniform(-60, 400)])
        names, ct = [], clock
        tracks = rng.choice([["TrLR"], ["Tr1", "Tr2"], ["Mic"], [None]])
        # A clean take: accepted files end to start, one of them misplaced with a weak score.
        clean, stray = rng.random() < 0.3, rng.randint(0, clips)
        for k in range(rng.randint(0, clips)):
            track = rng.choice(tracks)
            if track in ("TrLR", "Tr1", "Tr2"):
                name = f"ZOOM{d:04d}_{track}-{k:04d}.WAV"
            elif track:
                name = f"{did}_{k:02d}_{track}.wav"
            else:
                name = f"take {k}.wav"
            duration = rng.choice([60.0, 60.0, 30.5, 90.0, 0.0, None, 45.25])
            at = placed + (ct - clock) + rng.choice([0.0, 0.0, 0.0, 0.4, -0.7, rng.uniform(-200, 200)])
            status = rng.choice(STATUSES)
            score = rng.choice([4.0, 7.5, 9.0, 12.0, rng.uniform(0, 20)])
            if clean:
                duration = rng.choice([60.0, 30.5])
                at = placed + (ct - clock) + (rng.uniform(8, 40) if k == stray else 0.0)
                status, score = "auto_accepted", (2.0 if k == stray else 9.0)
            r = result(did, name, at, duration, status=status, standard_score=score,
                       creation_time=ct if rng.random() < 0.9 else None,
                       gate_status=rng.choice([None, "pending_review"]))
            if rng.random() < 0.01:
                r.offset_seconds = None
            results.append(r)
            names.append(name)
            ct += (duration or 60.0) + (0.0 if clean else rng.choice([0.0, 0.0, 0.5, 3.0]))
        if rng.random() < 0.2:
            names.append("orphan.wav")
        audio.append(source(did, names, order=rng.randint(0, 4)))
    rng.shuffle(results)
    config = project(audio, folders=registry, cameras=["cam", rng.choice(BASES)], stills=["stills"],
                     offsets={"cam": 3, audio[0].device_id: 7, "gone": 1})
    return config, results


def outcome(fn, *args):
    try:
        return "value", fn(*args)
    except TypeError as e:  # a usable clip without a start: both refuse the call
        return "raised", type(e)


@given(st.integers(0, 2**32 - 1))
def test_overlap_split_agrees(seed):
    config, results = inventory(seed)
    c1, c2 = copy.deepcopy(config), copy.deepcopy(config)
    r1, r2 = list(results), list(results)
    master = config.audio_sources[0].device_id
    got = outcome(spanfork.apply_spanfork, c1, r1, master, "M.wav")
    want = outcome(reference.apply_spanfork, c2, r2, master, "M.wav")
    assert got[0] == want[0]
    if got[0] == "value":
        assert got[1][0] is c1 and (got[1][1] is r1) == (want[1][1] is r2)
        assert shape(got[1][1], results) == shape(want[1][1], results)
    assert c1.model_dump() == c2.model_dump()


@given(st.integers(0, 2**32 - 1), st.sampled_from([0.5, 0.0, 2.0]), st.booleans())
def test_seam_correction_agrees(seed, tol, with_folders):
    config, results = inventory(seed)
    folders = reference.folders_of(config) if with_folders else None
    args = (config.audio_sources, results, 25.0, tol, folders)
    got, want = outcome(spanfork.apply_bwf_seam, *args), outcome(reference.apply_bwf_seam, *args)
    assert got[0] == want[0]
    if got[0] == "value":
        assert shape(got[1], results) == shape(want[1], results)


@given(st.integers(0, 2**32 - 1), st.sampled_from([0.5, 0.0, 5.0]), st.booleans())
def test_consolidation_agrees(seed, tol, with_folders):
    config, results = inventory(seed)
    folders = reference.folders_of(config) if with_folders else None
    args = (config.audio_sources, results, {"cam", "rec__TrLR"}, tol, 25.0, folders)
    got = outcome(spanfork.consolidate_sequential_sources, *args)
    want = outcome(reference.consolidate_sequential_sources, *args)
    assert got[0] == want[0]
    if got[0] == "value":
        assert got[1][2] is want[1][2]
        assert shape(got[1][0], config.audio_sources) == shape(want[1][0], config.audio_sources)
        assert shape(got[1][1], results) == shape(want[1][1], results)


@given(st.integers(0, 2**32 - 1), st.sampled_from([0.5, 0.0, 3.0]))
def test_lane_normalisation_agrees(seed, tol):
    config, results = inventory(seed, clips=8)
    c1, c2 = copy.deepcopy(config), copy.deepcopy(config)
    got = outcome(spanfork.normalize_audio_lanes, c1, results, 25.0, tol)
    want = outcome(reference.normalize_audio_lanes, c2, results, 25.0, tol)
    assert got[0] == want[0]
    if got[0] == "value":
        assert got[1][0] is c1 and (got[1][1] is results) == (want[1][1] is results)
        assert got[1][2] is want[1][2] and got[1][3] == want[1][3]
        assert list(got[1][3]) == list(want[1][3])
        assert shape(got[1][1], results) == shape(want[1][1], results)
    assert c1.model_dump() == c2.model_dump()
