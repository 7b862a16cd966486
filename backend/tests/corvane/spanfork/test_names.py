"""Lane display names from file names, and the repair of lanes that still show their
generated id."""

import pytest
from hypothesis import given, strategies as st

import reference
from support import Spy, project, source
from vontra_ko.config import Source
from vontra_ko.modules.corvane import spanfork

TABLE = [
    ([["Concert Cam A.wav"], ["Concert Cam B.wav"]], ["A", "B"]),
    ([["Concert 1.wav"], ["Concert 2.wav"]], ["Concert 1", "Concert 2"]),
    ([["A1.wav"], ["A2.wav"]], ["A1", "A2"]),
    ([["01.wav"], ["02.wav"]], ["01", "02"]),
    ([["#1.wav"], ["#2.wav"]], ["1", "2"]),
    ([["Stage Left 001.wav", "Stage Left 002.wav"], ["Stage Right 001.wav"]], ["Left", "Right 001"]),
    ([["Stage.wav"], ["Stage Left.wav"]], ["Stage", "Stage Left"]),
    ([["Stage-Mic (2).wav"], ["Stage-DJ.wav"]], ["Mic", "DJ"]),
    ([["Guitar_take_01.wav", "Guitar_take_02.wav"], ["Vocals_take_01.wav"]], ["Guitar_take", "Vocals"]),
    ([["Vox_01.wav", "Vox_02.wav"], ["Vox_03.wav"]], ["Vox", "Vox_03"]),
    ([["Take 2.wav"], ["Drums.wav"]], ["Take 2", "Drums"]),
    ([["Track_01.wav"]], ["Track"]),
    ([["DJ.wav"]], ["DJ"]),
    ([["kick.wav", "snare.wav"]], [None]),
    ([[], ["A.wav"]], [None, "A"]),
    ([["--.wav"], ["X.wav"]], [None, "X"]),
    ([["Room L.wav"], ["room l.wav"], ["Stage.wav"]], [None, None, "Stage"]),
    ([["Crowd L.wav", "Crowd L-0002.wav"], ["Crowd R.wav"]], ["L", "R"]),
    ([], []),
    ([[], []], [None, None]),
    ([["ZOOM0001_Tr1.wav", "ZOOM0002_Tr1.wav"], ["ZOOM0001_Tr2.wav", "ZOOM0002_Tr2.wav"]], [None, None]),
    ([["/a/b/Crowd L.wav"], ["Crowd R.wav"]], ["L", "R"]),
    ([["Straße.wav"], ["STRASSE.wav"], ["Outtake 3.wav"]], [None, None, "Outtake 3"]),
]


@pytest.mark.parametrize("lanes, names", TABLE)
def test_lane_display_names_table(lanes, names):
    assert spanfork.lane_display_names(lanes) == names


CHARS = st.sampled_from(list("aZ09 _-.:~+()\t") + ["Cam", "take", "tk", "TK", "\u212a", "\u0662", "\u00b2", "ß",
                                                     "\u1e9e", "e\u0301", "\u2013", "\u00b7", "\udc80", "\n",
                                                     "Ⅻ", "/", "é"])
TEXT = st.lists(CHARS, max_size=8).map("".join)
LANES = st.lists(st.lists(TEXT.map(lambda t: t + ".wav"), max_size=3), max_size=4)


@given(st.lists(TEXT, min_size=1, max_size=4), st.integers(-3, 12))
def test_text_primitives_agree_with_python(texts, i):
    for t in texts:
        assert spanfork._is_word_boundary(t, i) == reference.is_word_boundary(t, i)
    assert spanfork._back_to_boundary(texts, i) == reference.back_to_boundary(texts, i)
    assert spanfork._common_word_prefix(texts) == reference.common_word_prefix(texts)
    assert spanfork._lane_key(texts) == reference.lane_key(texts)
    assert spanfork._distinct(texts) == reference.distinct(texts)


@given(LANES)
def test_lane_display_names_agree_with_python(lanes):
    assert spanfork.lane_display_names(lanes) == reference.lane_display_names(lanes)


def test_every_code_point_is_classed_as_python_classes_it():
    """Beside a letter and beside a digit, a character makes a boundary exactly as its
    isalnum() and isdigit() say: every code point, lone surrogates included."""
    for neighbour in "a1":
        texts = [chr(c) + neighbour for c in range(0x110000)]
        assert [spanfork._is_word_boundary(t, 1) for t in texts] == [reference.is_word_boundary(t, 1) for t in texts]
    assert spanfork._is_word_boundary("a", 10**30) and spanfork._back_to_boundary(["ab"], 10**30) == 10**30


def test_out_of_range_positions():
    assert spanfork._back_to_boundary(["ab"], -4) == -4
    assert spanfork._is_word_boundary("ab", -(10**30))
    with pytest.raises(ValueError):
        spanfork._common_word_prefix([])


# ---- Repair of generated names --------------------------------------------------------------

@pytest.mark.parametrize("device_id, generated", [
    ("Desk__L2", True), ("Desk__L2_3", True), ("Desk_L2", False), ("Desk__L", False), ("Desk__L2x", False)])
def test_generated_lane_ids(device_id, generated):
    config = project([source(device_id, ["Guitar_take_01.wav"]), source("Other", ["Vocals_take_01.wav"])],
                     folders={device_id: "/p/F", "Other": "/p/F"})
    assert spanfork.repair_lane_names(config) is generated
    assert config.audio_sources[0].name == ("Guitar" if generated else device_id)


def lanes_project(**extra):
    audio = [source("rec__L1", ["Guitar_take_01.wav"]), source("rec__L2", ["Vocals_take_01.wav"]),
             source("rec__L3", []), source("named__L4", ["Bass.wav"], name="My bass")]
    folders = {"rec__L1": "/p/F", "rec__L2": "/p/F", "rec__L3": "/p/F", "named__L4": "/p/F"}
    config = project(audio, folders=folders, **extra)
    config.sources[1].name = "user row name"
    return config


def test_repair_names_targets_from_the_whole_folder(monkeypatch):
    config = lanes_project()
    spy = Spy(monkeypatch, spanfork)
    assert spanfork.repair_lane_names(config)
    assert [s.name for s in config.audio_sources] == ["Guitar", "Vocals", "rec__L3", "My bass"]
    assert [r.name for r in config.sources] == ["Guitar", "user row name", "rec__L3", "named__L4"]
    assert spy.calls == [("find_source", "rec__L1"), ("find_source", "rec__L2")]
    assert not spanfork.repair_lane_names(config)


def test_repair_refuses_names_in_use_and_the_first_folder_wins():
    config = lanes_project(cameras=["GUITAR"])
    config.audio_sources += [source("x__L1", ["Left.wav"]), source("y__L1", ["Left.wav"])]
    config.sources += [Source(id="x__L1", kind="audio", path="/p/X"), Source(id="y__L1", kind="audio", path="/p/Y")]
    assert spanfork.repair_lane_names(config)
    assert [s.name for s in config.audio_sources] == ["rec__L1", "Vocals", "rec__L3", "My bass", "Left", "y__L1"]


def test_repair_of_a_project_without_generated_names_changes_nothing():
    config = project([source("a", ["x.wav"]), source("b__L1", ["y.wav"], name="user")], folders={"a": "/p"})
    before = config.model_dump()
    assert not spanfork.repair_lane_names(config) and config.model_dump() == before
