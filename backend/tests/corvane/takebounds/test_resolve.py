"""Resolution of recorder files into the takebounds document: scenarios checked whole
against the plain-Python statement, plus the properties every document keeps."""

import json
import random
from dataclasses import replace

import pytest
from hypothesis import given, strategies as st

from vontra_ko.modules.corvane import takebounds as tb
from vontra_ko.modules.ingest.wav_metadata import VendorHint

import takebounds_reference as ref
from concurrency import assert_threads_agree
from takebounds_facts import CLOCK, at, facts, ixml, profile_at, tracks


def rf(cid, f, loc=None):
    return tb.RecordingFile(cid, f, loc or "/rec/" + cid + ".wav")


def check(files):
    """Resolves, checks the document against the statement, a shuffled input and the
    properties every document keeps, and returns it."""
    doc = tb.resolve_takebounds(files)
    assert json.dumps(doc) == json.dumps(ref.resolve(files))
    shuffled = list(files)
    random.Random(len(files)).shuffle(shuffled)
    assert json.dumps(tb.resolve_takebounds(iter(shuffled))) == json.dumps(doc)

    ids = sorted({f.content_id for f in files})
    assert [d["files"] for d in doc["decisions"]] == [[a, b] for i, a in enumerate(ids) for b in ids[i + 1:]]
    assert all(d["status"] in ("rejected", "ambiguous", "accepted") for d in doc["decisions"])
    assert sorted(r["recording_id"] for r in doc["recordings"]) == [r["recording_id"] for r in doc["recordings"]]
    seen = []
    for rec in doc["recordings"]:
        members = sorted(s["content_id"] for c in rec["channels"] for s in c["segments"])
        seen += members
        assert rec["recording_id"] == tb._id("recording", members)
        for chan in rec["channels"]:
            for s in chan["segments"]:
                epoch = sorted(x["content_id"] for x in chan["segments"] if x["epoch_id"] == s["epoch_id"])
                assert s["epoch_id"] == tb._id("epoch", epoch)
            for rel in chan["relations"]:
                delta = rel["delta_samples"]
                assert rel["kind"] == ("gap" if delta > 0 else "overlap" if delta < 0 else "contiguous")
            assert [g["end_sample"] - g["start_sample"] for g in chan["gaps"]] == \
                [r["delta_samples"] for r in chan["relations"] if r["kind"] == "gap"]
    assert sorted(seen) == ids
    return doc


def decision(doc, a, b):
    return next(d for d in doc["decisions"] if d["files"] == [a, b])


def only_channel(doc):
    (rec,) = doc["recordings"]
    (chan,) = rec["channels"]
    return chan


def test_no_files():
    assert tb.resolve_takebounds([]) == {"resolver_version": 1, "recordings": [], "decisions": [], "ambiguities": []}


@pytest.mark.parametrize("bad", ["", None, 7])
def test_an_empty_id_refuses_the_whole_call(bad):
    walked = []

    def files():
        for r in (rf("a", at(0)), rf("b", at(1, ixml=ixml(file="U2"))), tb.RecordingFile(bad, facts(), "/x")):
            walked.append(r)
            yield r
    with pytest.raises(ValueError, match="^content_id must be an observed, non-empty identity$"):
        tb.resolve_takebounds(files=files())
    assert len(walked) == 3


@pytest.mark.parametrize("fields,error", [({"FAMILY_UID": b"F1"}, TypeError),  # no canonical text
                                          ({"FILE_UID": 5}, AttributeError)])     # not text to trim
def test_a_failing_file_fails_the_whole_call(fields, error):
    bad = replace(at(1), ixml=replace(at(1).ixml, fields=fields))
    with pytest.raises(error):
        tb.resolve_takebounds([rf("a", at(0)), rf("b", bad)])


def test_a_single_file():
    doc = check([rf("a", at(0))])
    chan = only_channel(doc)
    (seg,) = chan["segments"]
    assert (seg["start_sample"], seg["end_sample"], seg["observations"], chan["relations"]) == (0, 48000, [], [])
    assert list(seg) == ["content_id", "locators", "start_sample", "end_sample", "epoch_id", "clock_start_sample",
                         "position_precision", "frames_available", "frames_declared", "format", "membership",
                         "issues", "origination", "observations"]
    assert list(chan) == ["channel_id", "membership", "segments", "relations", "gaps", "overlaps", "ambiguities"]


def test_copies_of_one_content():
    same = check([rf("a", at(0), "/2.wav"), rf("a", at(0), "/1.wav"), rf("a", at(0), "/1.wav")])
    (seg,) = only_channel(same)["segments"]
    assert seg["locators"] == ["/1.wav", "/2.wav"] and "content_facts_conflict" not in seg["issues"]

    cut = replace(at(0), status="malformed", truncated=True, conflicts=("data_truncated",), frames_available=100)
    differ = check([rf("a", at(0), "/1.wav"), rf("a", cut, "/2.wav"), rf("b", at(1, ixml=ixml(file="U2")))])
    assert len(differ["recordings"]) == 2
    seg = next(s for r in differ["recordings"] for c in r["channels"] for s in c["segments"]
               if s["content_id"] == "a")
    assert "content_facts_conflict" in seg["issues"] and seg["clock_start_sample"] is None
    assert len(seg["observations"]) == 2
    assert seg["frames_available"] == min((at(0), cut), key=lambda f: tb._json(ref.tree(f))).frames_available
    assert decision(differ, "a", "b")["reasons"][0] == "content_facts_conflict"


def test_file_uid_collision():
    doc = check([rf("a", at(0)), rf("b", at(1)), rf("c", at(2, ixml=ixml(file="U3")))])
    assert len(doc["recordings"]) == 3
    for d in doc["decisions"]:
        assert d["status"] == "rejected"
    for cid in "ab":
        seg = next(s for r in doc["recordings"] for c in r["channels"] for s in c["segments"]
                   if s["content_id"] == cid)
        assert "file_uid_collision" in seg["issues"] and seg["clock_start_sample"] is None


def test_three_pieces_contiguous_then_gap_and_overlap():
    files = [rf("a", at(0)), rf("b", at(1, ixml=ixml(file="U2"))), rf("c", at(2, extra=100, ixml=ixml(file="U3")))]
    chan = only_channel(check(files))
    assert [(s["content_id"], s["start_sample"], s["end_sample"]) for s in chan["segments"]] == \
        [("a", 0, 48000), ("b", 48000, 96000), ("c", 96100, 144100)]
    assert [(r["from"], r["to"], r["kind"], r["delta_samples"]) for r in chan["relations"]] == \
        [("a", "b", "contiguous", 0), ("b", "c", "gap", 100)]
    assert chan["gaps"] == [{"start_sample": 96000, "end_sample": 96100}] and chan["overlaps"] == []
    assert len({s["epoch_id"] for s in chan["segments"]}) == 1

    files[1] = rf("b", at(1, frames=48300, ixml=ixml(file="U2")))
    chan = only_channel(check(files))
    assert chan["overlaps"] == [{"start_sample": 96100, "end_sample": 96300}]
    files[1] = rf("b", at(1, frames=200000, ixml=ixml(file="U2")))
    assert only_channel(check(files))["overlaps"] == [{"start_sample": 96100, "end_sample": 144100}]


def test_intervening_segment():
    doc = check([rf("a", at(0)), rf("b", at(1, ixml=ixml(file="U2"))), rf("c", at(2, ixml=ixml(file="U3")))])
    assert (decision(doc, "a", "c")["status"], decision(doc, "a", "c")["reasons"]) == \
        ("rejected", ["intervening_segment"])
    assert decision(doc, "a", "b")["status"] == decision(doc, "b", "c")["status"] == "accepted"
    assert doc["ambiguities"] == []


def test_competing_successors_of_a_profile_file():
    doc = check([rf("a", profile_at(0)), rf("b", profile_at(1)), rf("c", profile_at(1, extra=500))])
    assert doc["ambiguities"] == [{"kind": "competing_successors", "from": "a", "candidates": ["b", "c"]}]
    for other in "bc":
        d = decision(doc, "a", other)
        assert (d["status"], d["reasons"]) == ("ambiguous", ["competing_successors"])
    assert len(doc["recordings"]) == 3


def test_competing_predecessors():
    doc = check([rf("a", profile_at(0)), rf("b", profile_at(0, extra=500)), rf("c", profile_at(1))])
    assert doc["ambiguities"] == [{"kind": "competing_predecessors", "to": "c", "candidates": ["a", "b"]}]
    assert decision(doc, "a", "c")["reasons"] == decision(doc, "b", "c")["reasons"] == ["competing_predecessors"]
    chan_of_c = next(c for r in doc["recordings"] for c in r["channels"]
                     if c["segments"][0]["content_id"] == "c")
    assert chan_of_c["ambiguities"] == doc["ambiguities"]


def test_tied_clocks():
    doc = check([rf("a", at(0)), rf("b", at(0, ixml=ixml(file="U2"))), rf("c", at(1, ixml=ixml(file="U3")))])
    tie = decision(doc, "a", "b")
    assert (tie["status"], tie["reasons"], tie["first"], tie["delta_samples"]) == \
        ("rejected", ["competing_successors"], "a", -48000)
    assert doc["ambiguities"] == [{"kind": "competing_successors", "candidates": ["a", "b"]},
                                  {"kind": "competing_predecessors", "to": "c", "candidates": ["a", "b"]}]

    # a and b start on one sample (b's scene link from a holds); c follows a alone
    lone = check([rf("a", profile_at(0)), rf("b", profile_at(1, extra=-48000)), rf("c", profile_at(1))])
    assert decision(lone, "a", "b")["reasons"] == ["competing_successors"]
    d = decision(lone, "a", "c")
    assert (d["status"], d["reasons"]) == ("ambiguous", ["competing_successors"])


def test_clock_epoch_barrier():
    jump = rf("b", at(1, extra=5 * 48000, ixml=ixml(file="U2")))
    doc = check([rf("a", at(0)), jump, rf("c", at(2, ixml=ixml(file="U3")))])
    d = decision(doc, "a", "c")
    assert (d["status"], d["reasons"], d["evidence"]["barriers"]) == ("rejected", ["clock_epoch_barrier"], ["b"])
    chan = only_channel(doc)  # one family: one recording, three epochs
    assert [s["start_sample"] for s in chan["segments"]] == [0, 0, 0]
    assert len({s["epoch_id"] for s in chan["segments"]}) == 3

    same_wall = rf("b", at(0, extra=5 * 48000, ixml=ixml(file="U2")))
    doc = check([rf("a", at(0)), same_wall, rf("c", at(2, ixml=ixml(file="U3")))])
    assert decision(doc, "a", "c")["status"] == "accepted"


def test_rejected_family_pair_is_one_recording_with_two_epochs():
    doc = check([rf("a", at(0)), rf("b", at(1, extra=48000, ixml=ixml(file="U2")))])
    chan = only_channel(doc)
    assert decision(doc, "a", "b")["reasons"] == ["clock_discontinuity"]
    assert [s["start_sample"] for s in chan["segments"]] == [0, 0]
    assert chan["segments"][0]["epoch_id"] != chan["segments"][1]["epoch_id"]


def test_two_channels_of_one_recording():
    doc = check([rf("a", at(0)), rf("b", at(0, ixml=ixml(file="U2", track_list=tracks((3, 1), (4, 2))))),
                 rf("c", at(1, ixml=ixml(file="U3")))])
    (rec,) = doc["recordings"]
    keys = [tb._json(sorted(({"CHANNEL_INDEX": c, "INTERLEAVE_INDEX": i} for c, i in p), key=tb._json))
            for p in (((1, 1), (2, 2)), ((3, 1), (4, 2)))]
    assert [c["channel_id"] for c in rec["channels"]] == \
        [tb._id("channel", [["a", "b", "c"], k]) for k in sorted(keys)]
    assert [len(c["segments"]) for c in rec["channels"]] == [2, 1]


def test_inputs_are_not_changed():
    files = [rf("a", at(0)), rf("b", at(1, ixml=ixml(file="U2")))]
    before = [json.dumps(ref.tree(f.facts)) for f in files]
    check(files)
    assert [json.dumps(ref.tree(f.facts)) for f in files] == before


# Files drawn from two families and the recorder profile, with clocks a few samples to two
# seconds apart, walls equal or a second off, blocking faults, shared FILE_UIDs and copies.
@st.composite
def recorder_files(draw):
    count = draw(st.integers(2, 7))
    out = []
    for k in range(count):
        seconds = draw(st.integers(0, 4))
        extra = draw(st.sampled_from([0] * 5 + [3, -3, 47999, 48000, 96000]))
        frames = draw(st.sampled_from([48000] * 4 + [47990, 48010, 96000]))
        kind = draw(st.sampled_from(["F1", "F1", "F1", "F2", "profile", "profile"]))
        if kind == "profile":
            f = profile_at(seconds, scene=draw(st.sampled_from([1, 1, 2, 0])), extra=extra, frames=frames,
                           take=draw(st.sampled_from(["0001", "0002"])))
            if draw(st.booleans()) and draw(st.booleans()):
                f = replace(f, vendor_hints=f.vendor_hints + (VendorHint("zTAKE", "Description", "9"),))
        else:
            pairs = draw(st.sampled_from([((1, 1), (2, 2)), ((2, 2), (1, 1)), ((3, 1), (4, 2))]))
            uid = draw(st.sampled_from(["U%d" % k] * 6 + ["U0"]))
            f = at(seconds, extra=extra, frames=frames, ixml=ixml(family=kind, file=uid, track_list=tracks(*pairs)))
        fault = draw(st.sampled_from([None] * 16 + ["status", "wall", "nofmt", "trunc"]))
        if fault == "status":
            f = replace(f, status="malformed", conflicts=("odd",))
        elif fault == "wall":
            f = replace(f, origination_time=None, bext=replace(f.bext, origination_time="xx"))
        elif fault == "nofmt":
            f = replace(f, fmt=None)
        elif fault == "trunc":
            f = replace(f, status="malformed", truncated=True, conflicts=("data_truncated",))
        cid = draw(st.sampled_from(["c%d" % k] * 6 + ["c0", "é%d" % k]))
        out.append(rf(cid, f, "/v%d/%s.wav" % (draw(st.integers(0, 1)), cid)))
    return out


@given(recorder_files())
def test_differential_against_the_statement(files):
    check(files)


def test_clocks_past_64_bits_stay_exact():
    huge = 2**64 + 12345
    chan = only_channel(check([rf("a", at(0, extra=huge)), rf("b", at(1, extra=huge, ixml=ixml(file="U2")))]))
    assert [s["clock_start_sample"] for s in chan["segments"]] == [CLOCK + huge, CLOCK + huge + 48000]
    assert [r["kind"] for r in chan["relations"]] == ["contiguous"]


def test_deeply_nested_facts_raise_instead_of_crashing():
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        tb.resolve_takebounds([rf("a", replace(at(0), conflicts=deep))])


def test_concurrent_calls_agree():
    files = [rf("a", at(0)), rf("b", at(1, ixml=ixml(file="U2"))), rf("c", profile_at(0)), rf("d", profile_at(1))]
    assert_threads_agree(lambda: json.dumps(tb.resolve_takebounds(files)), rounds=5)
