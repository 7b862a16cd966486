"""The pair test and the clock-epoch validation."""

import pytest

from vontra_ko.modules.corvane import takebounds as tb

from takebounds_facts import TREF, WALL, at, bext, facts, fmt, ixml, profile_at, tracks


def node(cid, f):
    n = tb._Node(cid, f, [cid], [])
    tb._prepare(n)
    return n


def raw(cid, **fields):
    n = tb._Node(cid, facts(), [cid], [])
    for k, v in fields.items():
        setattr(n, k, v)
    return n


FAM = {"kind": "ixml_family_tracks", "values": {}}
PROF = {"kind": "h4essential_1_10_profile", "values": {}}

# (case, a, b, reasons, status, has order)
CASES = [
    ("blocked codes once, first", raw("a", blocked=["x", "invalid_format"]), raw("b", blocked=["invalid_format"]),
     ["invalid_format", "x", "channel_identity_unproven"], "rejected", False),
    ("unproven and format change", node("a", at(0, ixml=ixml(track_list=()))), node("b", at(1, fmt=fmt(channels=1))),
     ["invalid_track_list", "channel_identity_unproven", "format_change"], "rejected", False),
    ("kinds differ, capture equal", raw("a", membership=FAM, capture="c", format={}),
     raw("b", membership=PROF, capture="c", format={}), ["different_capture"], "rejected", False),
    ("channel differs", node("a", at(0)), node("b", at(1, ixml=ixml(file="U2", track_list=tracks((3, 1), (4, 2))))),
     ["different_channel"], "rejected", False),
    ("no clock", node("a", at(0)), node("b", at(1, ixml=ixml(file="U2"), sample_time=None)),
     ["sample_position_unproven"], "rejected", False),
    ("origins one second apart", node("a", at(0)), node("b", at(1, extra=48000, ixml=ixml(file="U2"))),
     ["clock_discontinuity"], "rejected", False),
    ("origins just under a second apart", node("a", at(0)), node("b", at(1, extra=47999, ixml=ixml(file="U2"))),
     [], "candidate", True),
    ("one wall missing", node("a", at(0)),
     node("b", at(1, extra=96000, ixml=ixml(file="U2"), origination_time=None,
                  bext=bext(origination_time="late", time_reference=TREF + 48000 + 96000))),
     [], "candidate", True),
    ("same clock", node("b", at(0, ixml=ixml(file="U2"))), node("a", at(0)), ["competing_successors"], "rejected",
     True),
    ("profile scene link", node("a", profile_at(0)), node("b", profile_at(1)), [], "candidate", True),
    # the earlier-clocked file was originated later: its wall second is where the other's scene points
    ("profile scene backwards", node("a", profile_at(5, extra=-5 * 48000)), node("b", profile_at(3, scene=2)),
     ["clock_discontinuity"], "rejected", False),
    ("profile no link", node("a", profile_at(0, scene=2)), node("b", profile_at(1)),
     ["vendor_scene_link_missing"], "rejected", False),
]


@pytest.mark.parametrize("case,a,b,reasons,status,ordered", CASES, ids=[c[0] for c in CASES])
def test_pair_table(case, a, b, reasons, status, ordered):
    d = tb._pair(a, b)
    assert d["files"] == [a.content_id, b.content_id]
    assert (d["reasons"], d["status"]) == (reasons, status)
    assert ("first" in d) == ("second" in d) == ("delta_samples" in d) == ordered
    assert d["evidence"]["values"] == [tb._evidence(a), tb._evidence(b)]
    assert list(d)[:4] == ["files", "status", "reasons", "evidence"]


def test_order_and_delta():
    early, late = node("a", at(0, frames=48000)), node("b", at(1, ixml=ixml(file="U2")))
    d = tb._pair(late, early)
    assert d["files"] == ["b", "a"]
    assert (d["first"], d["second"], d["delta_samples"], d["status"]) == ("a", "b", 0, "candidate")
    tied = tb._pair(node("b", at(0, ixml=ixml(file="U2"))), node("a", at(0, frames=1000)))
    assert (tied["first"], tied["delta_samples"]) == ("a", -1000)
    linked = tb._pair(node("a", profile_at(0)), node("b", profile_at(1)))
    assert linked["evidence"]["vendor_link"] == {"kind": "zSCENE_to_origination_second",
                                                 "values": [WALL + 1, WALL + 1], "precision": "second"}


def epoch_nodes():
    # Family files at 48 kHz with clock origins 30000, 60000 and 90000 samples.
    return {c: node(c, at(s, extra=e, ixml=ixml(file=c))) for c, s, e in
            (("A", 0, 30000), ("B", 1, 60000), ("C", 2, 90000))}


def accepted(nodes, a, b):
    d = tb._pair(nodes[a], nodes[b])
    assert d["status"] == "candidate"
    d["status"] = "accepted"
    return d


def test_epoch_validation_rejects_the_decision_that_leaves_no_common_origin():
    nodes = epoch_nodes()
    bc, ab = accepted(nodes, "B", "C"), accepted(nodes, "A", "B")
    tb._validate_clock_epochs(nodes, [bc, ab])
    assert ab["status"] == "accepted" and "epoch_clock_error" in ab["evidence"]
    err = ab["evidence"]["epoch_clock_error"]
    assert err["intersection"] == {"min_sample": 12001, "max_sample": 30000}
    assert (err["kind"], err["unit"], err["sample_rate"], err["members"]) == \
        ("common_clock_error_interval", "samples", 48000, ["A", "B"])
    assert err["intervals"] == [{"content_id": "A", "min_sample": -17999, "max_sample": 30000},
                                {"content_id": "B", "min_sample": 12001, "max_sample": 60000}]
    assert (bc["status"], bc["reasons"]) == ("rejected", ["clock_epoch_discontinuity"])
    assert bc["evidence"]["epoch_clock_error"]["intersection"] == {"min_sample": 42001, "max_sample": 30000}
    assert bc["evidence"]["epoch_clock_error"]["members"] == ["A", "B", "C"]


def test_epoch_validation_leaves_joined_and_unintervalled_pairs_alone():
    nodes = epoch_nodes()
    ab, ab2 = accepted(nodes, "A", "B"), accepted(nodes, "A", "B")
    tb._validate_clock_epochs(nodes, [ab, ab2])
    assert ab["status"] == ab2["status"] == "accepted"
    assert "epoch_clock_error" in ab["evidence"] and "epoch_clock_error" not in ab2["evidence"]
    prof = {"a": node("a", profile_at(0)), "b": node("b", profile_at(1))}
    d = accepted(prof, "a", "b")
    tb._validate_clock_epochs(prof, [d])
    assert d["status"] == "accepted" and "epoch_clock_error" not in d["evidence"]


def test_epoch_validation_errors_of_the_caller_propagate():
    nodes = epoch_nodes()
    d = accepted(nodes, "A", "B")
    del d["first"]
    with pytest.raises(KeyError):
        tb._validate_clock_epochs(nodes, [d])
