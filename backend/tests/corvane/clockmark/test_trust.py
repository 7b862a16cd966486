"""Per-device timecode trust, bias clusters, debiasing and the clockmark records."""

import dataclasses
import math

import pytest
from hypothesis import given, strategies as st

import clockmark_reference as ref
from vontra_ko.modules.corvane import clockmark as cm

NAN = math.nan
T0 = 1717243200.0  # 2024-06-01 12:00 UTC


def mk(clip_id, tc_seconds, creation):
    """A clip whose timecode reads `tc_seconds` after T0's midnight (None: no timecode),
    created `creation` seconds after T0 (None: no creation time)."""
    info = None if tc_seconds is None else cm.ClockmarkInfo(
        clockmark_str="", clockmark_frames=0, clockmark_seconds=43200.0 + tc_seconds, fps=25,
        drop_frame=False)
    return cm.ClockmarkClipMeta(clip_id, info, None if creation is None else T0 + creation)


def te(tc_seconds):
    return T0 + tc_seconds


# (clips as (id, timecode seconds, creation seconds), mode, mapping, reason)
CLASSIFY_ROWS = {
    "empty": ([], "none", [], None),
    "nothing usable": ([("A", None, 0), ("B", 5, None)], "none", [], None),
    "single": ([("A", None, 0), ("B", 5, 10), ("C", 7, None)], "single", [("B", te(5))], None),
    "degenerate": ([("A", 0, 0), ("B", 100, 0.5)], "untrusted", [],
                   "ct degenerate: A..B nello stesso secondo (\u0394creation_time 0.500s < 1.0s)"
                   " \u2014 CLOCKMARK non verificabile"),
    "exactly the tolerance": ([("A", 0, 0), ("B", 62, 60)], "free_run",
                              [("A", te(0)), ("B", te(62))], None),
    "just past it": ([("A", 0, 0), ("B", 62.01, 60)], "untrusted", [],
                     "clockmark/creation_time discordanti tra A e B: scarto 2.01s > tolleranza "
                     "2.0s (pairwise)"),
    "62.5 s over 60 s": ([("A", 0, 0), ("B", 62.5, 60)], "untrusted", [],
                         "clockmark/creation_time discordanti tra A e B: scarto 2.50s > "
                         "tolleranza 2.0s (pairwise)"),
    "cumulative": ([("A", 0, 0), ("B", 61.5, 60), ("C", 123, 120)], "untrusted", [],
                   "clockmark/creation_time discordanti cumulativamente tra A e C: scarto 3.00s"
                   " > tolleranza 2.0s (cumulative)"),
    "largest pair, in any input order": (
        [("D", 30, 30), ("A", 0, 0), ("C", 26, 20), ("B", 13, 10)], "untrusted", [],
        "clockmark/creation_time discordanti tra C e D: scarto 6.00s > tolleranza 2.0s "
        "(pairwise)"),
    "earliest of equal pairs": ([("A", 0, 0), ("B", 13, 10), ("C", 26, 20)], "untrusted", [],
                                "clockmark/creation_time discordanti tra A e B: scarto 3.00s > "
                                "tolleranza 2.0s (pairwise)"),
    "skipped clips": (
        # B lies inside its bracket, C outside, E after the last checkpoint.
        [("A", 0, 0), ("B", 0.3, 0.3), ("C", 10, 0.6), ("D", 5, 5), ("E", 5.3, 5.3)],
        "free_run", [("A", te(0)), ("D", te(5)), ("B", te(0.3))], None),
    "0.6 s chain": ([(c, 0.6 * i, 0.6 * i) for i, c in enumerate("ABCDE")], "free_run",
                    [("A", te(0)), ("C", te(1.2)), ("E", te(2.4)), ("B", te(0.6)),
                     ("D", te(0.6 * 3))], None),
    "NaN creation time": ([("A", 0, 0), ("N", 0, NAN), ("B", 0.5, 0.5), ("C", 1.2, 1.2)],
                          "untrusted", [],
                          "span verificato insufficiente: nessun checkpoint oltre A "
                          "(\u0394creation_time 0.500s < 1.0s)"),
    "repeated id keeps its first place": ([("A", 0, 0), ("B", 10, 10), ("A", 20, 20)],
                                          "free_run", [("A", te(20)), ("B", te(10))], None),
    "ids that are not text, or lone surrogates": (
        [(7, 0, 0), ("\udcff", 100, 0.5)], "untrusted", [],
        "ct degenerate: 7..\udcff nello stesso secondo (\u0394creation_time 0.500s < 1.0s) "
        "\u2014 CLOCKMARK non verificabile"),
}


@pytest.mark.parametrize("clips,mode,mapping,reason", CLASSIFY_ROWS.values(), ids=CLASSIFY_ROWS)
def test_classify_clockmark_mode(clips, mode, mapping, reason):
    result = cm.classify_clockmark_mode([mk(*c) for c in clips])
    assert type(result) is cm.ClockmarkDeviceMode
    assert result.mode == mode
    assert list(result.clockmark_epoch_by_clip.items()) == mapping
    assert result.reason == reason


def test_tolerance_is_read_at_call_time(monkeypatch):
    clips = [mk("A", 0, 0), mk("B", 62.5, 60)]
    monkeypatch.setattr(cm, "CLOCKMARK_FREERUN_TOLERANCE_SEC", 5.0)
    assert cm.classify_clockmark_mode(clips).mode == "free_run"
    monkeypatch.setattr(cm, "CLOCKMARK_FREERUN_TOLERANCE_SEC", 1)
    assert cm.classify_clockmark_mode(clips).reason == (
        "clockmark/creation_time discordanti tra A e B: scarto 2.50s > tolleranza 1s (pairwise)")


def test_classify_reads_clips_lazily():
    class Bare:  # no clip_id, and no creation_epoch when there is no timecode
        clockmark = None

    assert cm.classify_clockmark_mode(iter([Bare(), Bare()])).mode == "none"
    with pytest.raises(AttributeError):
        cm.classify_clockmark_mode([mk("A", 0, 0), object()])


clip_rows = st.lists(st.tuples(
    st.sampled_from(["A", "B", "C", "D", "E"]),
    st.one_of(st.none(), st.floats(-50, 200), st.sampled_from([0.0, 1.0, 2.0, 60.0])),
    st.one_of(st.none(), st.floats(-5, 150), st.sampled_from([0.0, 0.5, 1.0, 60.0, NAN]))),
    max_size=8)


@given(clip_rows, st.sampled_from([2.0, 0.5, 5, 0.0]))
def test_classify_matches_python(rows, tol):
    clips = [mk(*c) for c in rows]
    saved = cm.CLOCKMARK_FREERUN_TOLERANCE_SEC, ref.CLOCKMARK_FREERUN_TOLERANCE_SEC
    cm.CLOCKMARK_FREERUN_TOLERANCE_SEC = ref.CLOCKMARK_FREERUN_TOLERANCE_SEC = tol
    try:
        got, want = cm.classify_clockmark_mode(clips), ref.classify_clockmark_mode(clips)
    finally:
        cm.CLOCKMARK_FREERUN_TOLERANCE_SEC, ref.CLOCKMARK_FREERUN_TOLERANCE_SEC = saved
    assert (got.mode, got.reason) == (want.mode, want.reason)
    exact = lambda mapping: [(k, repr(v)) for k, v in mapping.items()]  # NaN-aware, bit-exact
    assert exact(got.clockmark_epoch_by_clip) == exact(want.clockmark_epoch_by_clip)


# ---- Bias clusters and debiasing -----------------------------------------------------------

def dev(mode, *biases):
    """A device whose anchors have the given offset - te differences."""
    return cm.DeviceClockmarkAnchors(mode, [(1000.0 + i, 1000.0 + i + b) for i, b in enumerate(biases)])


CLUSTER_ROWS = {
    "no devices": ({}, 24, []),
    "fps 0": ({"a": dev("free_run", 1.0), "b": dev("free_run", 1.0)}, 0, []),
    "fps below 0": ({"a": dev("free_run", 1.0), "b": dev("free_run", 1.0)}, -24, []),
    "fps NaN": ({"a": dev("free_run", 1.0), "b": dev("free_run", 1.0)}, NAN, []),
    "joined at the tolerance": ({"a": dev("free_run", 10.0), "b": dev("free_run", 10.125)}, 24,
                                [{"a", "b"}]),
    "apart beyond it": ({"a": dev("free_run", 10.0), "b": dev("free_run", 10.25)}, 24, []),
    "single needs two anchors": ({"a": dev("single", 1.0), "b": dev("free_run", 1.0)}, 24, []),
    "single with two": ({"a": dev("single", 1.0, 1.0), "b": dev("free_run", 1.0)}, 24,
                        [{"a", "b"}]),
    "untrusted never": ({"a": dev("untrusted", 1.0), "b": dev("free_run", 1.0),
                         "c": cm.DeviceClockmarkAnchors("none")}, 24, []),
    "chain": ({"x": dev("free_run", 0.0), "y": dev("free_run", 0.1), "z": dev("free_run", 0.2)},
              24, [{"x", "y", "z"}]),
    "order by smallest member": (
        {"camB": dev("free_run", 5.0), "camC": dev("free_run", 5.05), "camE": dev("free_run", 9.0),
         "camA": dev("free_run", 1.0), "camD": dev("free_run", 1.1)}, 24,
        [{"camA", "camD"}, {"camB", "camC"}]),
}


@pytest.mark.parametrize("devices,fps,expected", CLUSTER_ROWS.values(), ids=CLUSTER_ROWS)
def test_compute_clockmark_clusters(devices, fps, expected):
    assert cm.compute_clockmark_clusters(devices, fps) == expected


def test_untrusted_device_without_anchors_is_not_read():
    class NoAnchors:
        mode = "untrusted"

    assert cm.compute_clockmark_clusters({"a": NoAnchors()}, 25) == []


@pytest.mark.parametrize("devices,error", [
    ({1: dev("free_run", 1.0), "b": dev("free_run", 1.0)}, TypeError),
    ({"a": cm.DeviceClockmarkAnchors("free_run", [(1.0,)])}, ValueError),
    ({"a": cm.DeviceClockmarkAnchors("free_run", [("1.0", "2.0")])}, TypeError),
    ({"a": cm.DeviceClockmarkAnchors("free_run", [1.0])}, TypeError),
    ({"a": object()}, AttributeError),
])
def test_compute_clockmark_clusters_errors(devices, error):
    with pytest.raises(error):
        cm.compute_clockmark_clusters(devices, 25)


@pytest.mark.parametrize("anchors,bias", [
    ([], None),
    ([(0.0, 1.0), (10.0, 13.0)], 2.0),
    ([(0, 1), (10, 13), (20, 30)], 3.0),
    ([(0.0, 1.0), (0.0, NAN), (0.0, 0.5)], None),  # NaN: order as Python's sort leaves it
])
def test_cluster_bias(anchors, bias):
    got = cm._cluster_bias(anchors)
    want = ref._cluster_bias(anchors)
    assert got == want or (got != got and want != want)
    if bias is not None:
        assert got == bias


@given(st.dictionaries(
    st.text(alphabet="abcdAB\u00e9\udcff", max_size=3),
    st.tuples(st.sampled_from(["free_run", "single", "untrusted"]),
              st.lists(st.tuples(st.floats(-1e3, 1e3), st.floats(-1e3, 1e3)), max_size=3)),
    max_size=8), st.sampled_from([24, 25.0, 29.97, 1.0]))
def test_clusters_match_python(devices, fps):
    mods = {k: cm.DeviceClockmarkAnchors(m, a) for k, (m, a) in devices.items()}
    assert cm.compute_clockmark_clusters(mods, fps) == ref.compute_clockmark_clusters(mods, fps)


@pytest.mark.parametrize("epochs,creations,expected", [
    ({"a": 1000.0, "b": 2000.0, "c": 3000.0}, {"a": 990.0, "b": 1990.0, "c": None},
     {"a": 990.0, "b": 1990.0, "c": 2990.0}),
    ({"a": 1000.0, "b": 2000.0}, {}, {"a": 1000.0, "b": 2000.0}),
    ({"a": 10.0, "b": 20.0, "c": 30.0}, {"a": 9.0, "b": 17.0, "c": 20.0, "z": 0.0},
     {"a": 7.0, "b": 17.0, "c": 27.0}),
    ({}, {"a": 1.0}, {}),
])
def test_debias_clockmark_epochs(epochs, creations, expected):
    result = cm.debias_clockmark_epochs(epochs, creations)
    assert list(result.items()) == list(expected.items())
    assert result is not epochs


@pytest.mark.parametrize("epochs,creations", [(None, {}), ({}, None)])
def test_debias_needs_both_mappings(epochs, creations):
    with pytest.raises((AttributeError, TypeError)):
        cm.debias_clockmark_epochs(epochs, creations)


# ---- Records -------------------------------------------------------------------------------

def test_records_are_plain_mutable_dataclasses():
    names = {cls: [f.name for f in dataclasses.fields(cls)] for cls in (
        cm.ClockmarkInfo, cm.ClockmarkClipMeta, cm.ClockmarkDeviceMode, cm.DeviceClockmarkAnchors)}
    assert list(names.values()) == [
        ["clockmark_str", "clockmark_frames", "clockmark_seconds", "fps", "drop_frame"],
        ["clip_id", "clockmark", "creation_epoch"],
        ["mode", "clockmark_epoch_by_clip", "reason"],
        ["mode", "anchors"]]
    a, b = cm.ClockmarkDeviceMode("free_run"), cm.ClockmarkDeviceMode("free_run")
    assert a == b and a.clockmark_epoch_by_clip is not b.clockmark_epoch_by_clip
    assert cm.DeviceClockmarkAnchors("x").anchors is not cm.DeviceClockmarkAnchors("x").anchors
    a.mode = "none"  # not frozen
    assert repr(cm.ClockmarkClipMeta("A", None, 1.5)) == (
        "ClockmarkClipMeta(clip_id='A', clockmark=None, creation_epoch=1.5)")
    assert cm.ClockmarkInfo.__module__ == "vontra_ko.modules.corvane.clockmark"
    assert (cm.CLOCKMARK_FREERUN_TOLERANCE_SEC, cm.CLOCKMARK_PRIOR_TOLERANCE_FRAMES,
            cm.CLOCKMARK_CLUSTER_TOLERANCE_FRAMES, cm._DAY_SEC) == (2.0, 5, 3, 86400)
    assert cm._CLOCKMARK_RE.pattern == r"^(\d{2}):(\d{2}):(\d{2})([:;])(\d{2})$"
