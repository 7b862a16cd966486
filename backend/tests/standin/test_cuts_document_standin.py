"""The cut document stand-in behaves as the planner relies on: links from bare group names,
mutable boundaries with independent deep copies, anchors with their defaults, presets dumping
to plain maps."""

import pytest

from vontra_ko.modules.cuts import document as doc


def test_links_validate_from_raw_entries():
    assert doc.ZoomLink.model_validate("stage") == doc.ZoomLink(group="stage")
    assert doc.ZoomLink.model_validate({"group": "g", "framing": "odd"}).framing == "odd"
    for raw in (3, None, ["g"]):
        with pytest.raises(ValueError):
            doc.ZoomLink.model_validate(raw)


def test_boundaries_are_mutable_and_deep_copies_share_nothing():
    b = doc.ZoomBoundary(at_sec=1.0)
    assert (b.manuals, b.first_dir, b.first_phase, b.neighbor_link) == ([], None, None, None)
    b.manuals.append("in")
    c = b.model_copy(update={"at_sec": 2.0}, deep=True)
    c.manuals.append("out")
    assert (b.at_sec, b.manuals, c.at_sec, c.manuals) == (1.0, ["in"], 2.0, ["in", "out"])
    assert doc.ZoomBoundary(at_sec=0.0).manuals == []


def test_anchor_defaults_cut_and_presets():
    a = doc.ZoomAnchor(start_sec=0.0)
    assert (a.entry, a.exit, a.end_sec, a.phase_fixed, a.lookahead_dir, a.lookahead_tail_steps) == (
        None, None, None, False, None, None)
    cut = doc.Cut(t_start_sec=1.5, device_id="cam")
    assert (cut.user_touched, cut.zoom) == (False, None)
    z = doc.Zoom(dir="in", amount=10.0, source="auto")
    assert cut.model_copy(update={"zoom": z}).zoom is z and cut.zoom is None
    assert set(doc.PRESET_RHYTHMS["dynamic"].model_dump()) == {"drop", "breakdown", "groove", "buildup", "mix"}
