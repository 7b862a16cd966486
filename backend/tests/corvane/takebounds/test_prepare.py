"""Preparation of single files: trust, format, clock, wall, iXML and profile membership."""

from dataclasses import replace
from fractions import Fraction

import pytest

from vontra_ko.modules.corvane import takebounds as tb
from vontra_ko.modules.ingest.wav_metadata import ChunkSource, IxmlFacts, OriginationTime, VendorHint

from takebounds_facts import (CLOCK, DAY, PROFILE_HISTORY, TREF, WALL, bext, facts, fmt, hints, ixml, profile,
                              stamp, tracks)

CANONICAL = '[{"CHANNEL_INDEX":1,"INTERLEAVE_INDEX":1},{"CHANNEL_INDEX":2,"INTERLEAVE_INDEX":2}]'
TRUNC = ("data_truncated", "riff_size_exceeds_file")
U = "channel_identity_unproven"


def prepared(f, cid="c1", blocked=()):
    n = tb._Node(cid, f, ["loc"], [])
    n.blocked.extend(blocked)
    tb._prepare(n)
    return n


# (case, facts, blocked, issues beyond blocked, clock set, membership kind)
CASES = [
    ("clean", facts(), [], [], True, "ixml_family_tracks"),
    ("only truncated", facts(status="malformed", truncated=True, conflicts=TRUNC),
     [], list(TRUNC), True, "ixml_family_tracks"),
    ("truncated, empty conflicts", facts(status="malformed", truncated=True), [], [], True, "ixml_family_tracks"),
    ("conflicts without truncation", facts(status="malformed", conflicts=TRUNC),
     ["untrusted_metadata"], list(TRUNC), False, "ixml_family_tracks"),
    ("a foreign conflict", facts(status="malformed", truncated=True, conflicts=("data_truncated", "odd")),
     ["untrusted_metadata"], ["data_truncated", "odd"], False, "ixml_family_tracks"),
    ("other status", facts(status="partial", truncated=True), ["untrusted_metadata"], [], False,
     "ixml_family_tracks"),
    ("ok status, truncation conflicts and truncated", facts(truncated=True, conflicts=TRUNC),
     [], list(TRUNC), True, "ixml_family_tracks"),
    ("tag 2", facts(fmt=fmt(resolved_tag=2)), ["invalid_format", "sample_time_conflict"], [], False,
     "ixml_family_tracks"),
    ("tag as bool", facts(fmt=fmt(resolved_tag=True)), ["invalid_format", "sample_time_conflict"], [], False,
     "ixml_family_tracks"),
    ("zero block align", facts(fmt=fmt(block_align=0)), ["invalid_format", "sample_time_conflict"], [], False,
     "ixml_family_tracks"),
    ("no fmt", facts(fmt=None), ["invalid_format", "invalid_track_list", "sample_time_conflict"], ["incomplete_ixml_identity", U],
     False, "unproven"),
    ("zero channels against two tracks", facts(fmt=fmt(channels=0)),
     ["invalid_format", "invalid_track_list", "sample_time_conflict"], ["incomplete_ixml_identity", U], False, "unproven"),
    ("zero channels, no tracks", facts(fmt=fmt(channels=0), ixml=ixml(track_list=())),
     ["invalid_format", "sample_time_conflict"], [], False, "ixml_family_tracks"),
    ("no frames", facts(frames_available=0), [], [], True, "ixml_family_tracks"),
    ("negative frames", facts(frames_available=-1), ["invalid_available_frames"], [], False, "ixml_family_tracks"),
    ("float frames", facts(frames_available=1.0), ["invalid_available_frames"], [], False, "ixml_family_tracks"),
    ("bool frames", facts(frames_available=True), ["invalid_available_frames"], [], False, "ixml_family_tracks"),
    ("origination disagrees", facts(origination_time=OriginationTime("2024-03-15", "10:00:01")),
     ["origination_conflict"], [], False, "ixml_family_tracks"),
    ("sample time without bext", facts(bext=None), ["sample_time_conflict"], [], False, "ixml_family_tracks"),
    ("sample time at another rate", facts(sample_time=stamp(rate=44100)), ["sample_time_conflict"], [], False,
     "ixml_family_tracks"),
    ("time reference differs", facts(bext=bext(time_reference=TREF + 1)), ["sample_time_conflict"], [], False,
     "ixml_family_tracks"),
    ("frame precision", facts(sample_time=stamp(precision="frame")), ["sample_time_conflict"], [], False,
     "ixml_family_tracks"),
    ("value zero", facts(tref=0), [], [], False, "ixml_family_tracks"),
    ("no sample time", facts(sample_time=None), [], [], False, "ixml_family_tracks"),
    ("date with colons", facts(bext=bext(origination_date="2024:03:15"), origination_time=None),
     ["invalid_bwf_date"], [], False, "ixml_family_tracks"),
    ("date without zeros", facts(bext=bext(origination_date="2024-3-15"), origination_time=None),
     ["invalid_bwf_date"], [], False, "ixml_family_tracks"),
    ("family and file, no tracks", facts(ixml=ixml(track_list=())), [], ["incomplete_ixml_identity", U], True,
     "unproven"),
    ("blank identity", facts(ixml=ixml(family="  ", file=None, track_list=())), [],
     ["ixml_non_identifying", U], True, "unproven"),
    ("duplicate channel", facts(ixml=ixml(track_list=tracks((1, 1), (1, 2)))), ["invalid_track_list"], ["incomplete_ixml_identity", U],
     False, "unproven"),
    ("interleave gap", facts(ixml=ixml(track_list=tracks((1, 1), (2, 3)))), ["invalid_track_list"], ["incomplete_ixml_identity", U],
     False, "unproven"),
    ("channel zero", facts(ixml=ixml(track_list=tracks((0, 1), (2, 2)))), ["invalid_track_list"], ["incomplete_ixml_identity", U], False,
     "unproven"),
    ("three tracks, two channels", facts(ixml=ixml(track_list=tracks((1, 1), (2, 2), (3, 3)))),
     ["invalid_track_list"], ["incomplete_ixml_identity", U], False, "unproven"),
    ("missing index", facts(ixml=ixml(track_list=({"CHANNEL_INDEX": "1"}, {"CHANNEL_INDEX": "2"}))),
     ["invalid_track_list"], ["incomplete_ixml_identity", U], False, "unproven"),
    ("index not a number", facts(ixml=ixml(track_list=tracks(("a", 1), (2, 2)))), ["invalid_track_list"], ["incomplete_ixml_identity", U],
     False, "unproven"),
    ("index as float", facts(ixml=ixml(track_list=({"CHANNEL_INDEX": 1.0, "INTERLEAVE_INDEX": 1},
                                                    {"CHANNEL_INDEX": 2, "INTERLEAVE_INDEX": 2}))),
     ["invalid_track_list"], ["incomplete_ixml_identity", U], False, "unproven"),
    ("no file uid", facts(ixml=ixml(file=None)), [], ["incomplete_ixml_identity", U], True, "unproven"),
    ("profile", profile(), [], [], True, "h4essential_1_10_profile"),
    ("profile TRK 2", profile(vendor_hints=hints(history=PROFILE_HISTORY[:6] + (("TRK", "2"), ("MID", "XY")))),
     [], [U], True, "unproven"),
    ("profile TRK 3 with MID XY", profile(vendor_hints=hints(history=PROFILE_HISTORY[:6] + (("TRK", "3"),
                                                                                           ("MID", "XY")))),
     [], [U], True, "unproven"),
    ("profile TRK 3 without MID", profile(vendor_hints=hints(history=PROFILE_HISTORY[:6] + (("TRK", "3"),))),
     [], [], True, "h4essential_1_10_profile"),
    ("zTAKE in CodingHistory", profile(vendor_hints=hints(take=None) + (VendorHint("zTAKE", "CodingHistory", "1"),)),
     [], [U], True, "unproven"),
    ("VERSION in Description", profile(vendor_hints=tuple(h for h in hints() if h.key != "VERSION")
                                       + (VendorHint("VERSION", "Description", "1.10"),)),
     [], [U], True, "unproven"),
    ("zTAKE conflict", profile(vendor_hints=hints() + (VendorHint("zTAKE", "Description", "0002"),)),
     ["vendor_hint_conflict"], [], False, "h4essential_1_10_profile"),
    ("scene equal to wall", profile(vendor_hints=hints(scene="150324_100000")), [], [U], True, "unproven"),
    ("scene unreadable", profile(vendor_hints=hints(scene="15-03-24")), [], ["invalid_vendor_scene", U], True,
     "unproven"),
    ("scene with one-digit day", profile(vendor_hints=hints(scene="10324_100000")), [],
     ["invalid_vendor_scene", U], True, "unproven"),
    ("profile at 16 bits", profile(fmt=fmt(resolved_tag=1, bits_per_sample=16, block_align=4)), [], [U], True,
     "unproven"),
    ("profile with iXML identity", profile(ixml=ixml(family="", file="", track_list=tracks((1, 1), (2, 2)))),
     [], ["incomplete_ixml_identity", U], True, "unproven"),
    ("profile with empty iXML", profile(ixml=ixml(family=None, file=None, track_list=())), [],
     ["ixml_non_identifying"], True, "h4essential_1_10_profile"),
]


@pytest.mark.parametrize("case,f,blocked,issues,clocked,kind", CASES, ids=[c[0] for c in CASES])
def test_preparation_table(case, f, blocked, issues, clocked, kind):
    n = prepared(f)
    assert n.blocked == blocked
    assert n.issues == sorted(set(blocked) | set(issues))
    assert (n.clock is not None) == clocked
    if clocked:
        assert n.clock == CLOCK
    assert n.membership["kind"] == kind
    assert (n.capture is None) == (n.channel is None) == (kind == "unproven")


def test_clean_file_fields():
    n = prepared(facts())
    assert n.format == {"tag": 3, "channels": 2, "sample_rate": 48000, "block_align": 8, "bits_per_sample": 32,
                        "valid_bits_per_sample": 32, "channel_mask": 3}
    assert list(n.format) == ["tag", "channels", "sample_rate", "block_align", "bits_per_sample",
                              "valid_bits_per_sample", "channel_mask"]
    assert (n.wall, n.scene, n.capture, n.channel) == (WALL, None, "F1", CANONICAL)
    assert n.clock == n.wall * 48000
    assert n.membership == {"kind": "ixml_family_tracks",
                            "values": {"FAMILY_UID": "F1", "FILE_UID": "U1", "TRACK_LIST": list(tracks((1, 1), (2, 2)))},
                            "source": {"chunk": "iXML", "offset": 646, "size": 400}}


def test_one_second_of_the_day_and_absurd_clocks():
    assert prepared(facts(tref=48000)).clock == DAY * 86400 * 48000 + 48000 == 3064614912048000
    huge = 2**64 - 1
    n = prepared(facts(tref=huge, fmt=fmt(sample_rate=2**40), sample_time=stamp(huge, rate=2**40)))
    assert n.clock == DAY * 86400 * 2**40 + huge


def test_wall_without_leading_zeros_and_no_wall_with_colons():
    assert prepared(facts(bext=bext(origination_date="2024-3-15"), origination_time=None)).wall == WALL
    assert prepared(facts(bext=bext(origination_date="2024:03:15"), origination_time=None)).wall is None


def test_track_texts_validate_as_integers_and_order_does_not_matter():
    spaced = ({"CHANNEL_INDEX": " 2 ", "INTERLEAVE_INDEX": "+2"}, {"CHANNEL_INDEX": "1", "INTERLEAVE_INDEX": 1})
    a = prepared(facts(ixml=ixml(track_list=spaced)))
    b = prepared(facts(ixml=ixml(track_list=tuple(reversed(spaced)))))
    assert a.channel == b.channel == CANONICAL
    assert a.membership["values"]["TRACK_LIST"] == sorted(spaced, key=tb._json)
    assert a.membership == b.membership


def test_profile_membership():
    n = prepared(profile(vendor_hints=hints() + (VendorHint("F", "CodingHistory", "48000"),
                                                 VendorHint("Originator", "CodingHistory", "x"))))
    assert n.scene == WALL + 1
    assert n.capture == '["ZOOM H4essential","1.10","0001","1","XY"]'
    assert n.channel == '["1","XY"]'
    values = n.membership.pop("values")
    assert list(values) == ["Originator", "zTAKE", "zSCENE", "A", "F", "W", "M", "T", "VERSION", "TRK", "MID"]
    assert values["Originator"] == "x"
    assert n.membership == {"kind": "h4essential_1_10_profile",
                            "source": {"chunk": "bext", "offset": 36, "size": 602}, "hardware_identity": "unproven"}


def test_a_conflicting_copy_never_gets_the_profile_or_a_clock():
    n = prepared(profile(), blocked=["content_facts_conflict"])
    assert n.blocked == ["content_facts_conflict"]
    assert n.clock is None and n.membership["kind"] == "unproven"
    assert n.issues == ["channel_identity_unproven", "content_facts_conflict"]


def test_hint_conflict_still_sets_the_profile_membership():
    n = prepared(profile(vendor_hints=hints() + (VendorHint("zTAKE", "Description", "0002"),)))
    assert n.capture == '["ZOOM H4essential","1.10","0002","1","XY"]'


@pytest.mark.parametrize("change,error", [
    (dict(ixml=IxmlFacts({"FAMILY_UID": 7}, (), ChunkSource("iXML", 0, 0))), AttributeError),
    (dict(ixml=IxmlFacts({}, (["CHANNEL_INDEX", 1],), ChunkSource("iXML", 0, 0))), TypeError),
])
def test_malformed_facts_fail_with_the_underlying_error(change, error):
    with pytest.raises(error):
        prepared(facts(**change))


def test_evidence_snapshot():
    n = prepared(facts(frames_declared=48001))
    ev = tb._evidence(n)
    assert list(ev) == ["content_id", "membership", "sample_time", "origination", "ixml", "frames_available",
                        "frames_declared", "format", "issues"]
    assert ev["membership"] is n.membership and ev["format"] is n.format and ev["issues"] is n.issues
    assert ev["sample_time"] == {"value": TREF, "sample_rate": 48000, "precision": "sample", "unit": "samples",
                                 "origin": "bext"}
    assert ev["origination"] == {"date": "2024-03-15", "time": "10:00:00"}
    assert ev["ixml"] == {"fields": {"FAMILY_UID": "F1", "FILE_UID": "U1"}, "tracks": list(tracks((1, 1), (2, 2))),
                          "source": {"chunk": "iXML", "offset": 646, "size": 400}}
    assert ev["ixml"]["fields"] is not n.facts.ixml.fields
    assert (ev["frames_available"], ev["frames_declared"]) == (48000, 48001)
    bare = tb._evidence(prepared(facts(ixml=None, sample_time=None, origination_time=None, fmt=None)))
    assert (bare["ixml"], bare["sample_time"], bare["origination"], bare["format"]) == (None, None, None, None)


def test_time_key_orders_by_true_start_then_id():
    fast = prepared(facts(fmt=fmt(sample_rate=96000, block_align=8), sample_time=stamp(2 * TREF, rate=96000),
                          bext=bext(time_reference=2 * TREF)), cid="b")
    slow = prepared(facts(), cid="c")
    unclocked = prepared(facts(sample_time=None), cid="a")
    assert fast.clock == 2 * slow.clock
    assert tb._time_key(fast) == (False, Fraction(slow.clock, 48000), "b")
    assert tb._time_key(unclocked) == (True, 0, "a")
    assert sorted([unclocked, slow, fast], key=tb._time_key) == [fast, slow, unclocked]
