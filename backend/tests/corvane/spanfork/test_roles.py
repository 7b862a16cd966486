"""Channel role tokens of recorder file names, channel roles of sources, and the overlap
test of a group of clips."""

import pytest
from hypothesis import given, strategies as st

import reference
from support import result, source
from vontra_ko.modules.corvane import spanfork

ROLE_TABLE = [
    ("ZOOM0001_TrLR-0001.WAV", "TrLR"), ("ZOOM0012_Tr1_2-0003.wav", "Tr1_2"), ("ZOOM0001_Tr2-0010.WAV", "Tr2"),
    ("rec/ZOOM0001_TrMic-0002.WAV", "TrMic"), ("ZOOM0001_Tr1.WAV", "Tr1"), ("ZOOM0001_Tr1_2.WAV", "2"),
    ("ZOOM0001_TrLR-0001_1.WAV", "1"), ("ZOOM0001_TrLR-001.WAV", "TrLR-001"),
    ("ZOOM0001_Tr3-0001.WAV", "Tr3-0001"), ("zoom0001_tr1-0001.wav", "tr1-0001"), ("Stage_Left_Mic.wav", "Mic"),
    ("a_b.c.wav", "b.c"), ("take_.wav", None), ("board.wav", None), ("", None),
]


@pytest.mark.parametrize("name, token", ROLE_TABLE)
def test_role_token_table(name, token):
    assert spanfork._role_token(name) == token


NAME_PARTS = st.sampled_from(["ZOOM", "0", "12", "_", "-", "Tr1", "Tr1_2", "TrLR", "TrMic", "Tr2", "0001",
                              "/", ".", "WAV", "٢", "\udc80", "x", ".wav"])


@given(st.lists(NAME_PARTS, max_size=10).map("".join) | st.text(max_size=20))
def test_role_token_agrees_with_the_pattern_as_python_runs_it(name):
    assert spanfork._role_token(name) == reference.role_token(name)


@pytest.mark.parametrize("files, role", [
    (["ZOOM0001_TrLR-0001.WAV", "ZOOM0001_TrLR-0002.WAV"], "TrLR"),
    (["ZOOM0001_TrLR-0001.WAV", "ZOOM0001_TrLR-0002.WAV", "ZOOM0002_Tr1-0001.WAV"], None),
    (["ZOOM0001_TrLR-0001.WAV", "ZOOM0001_TrLR.WAV"], "TrLR"),
    (["ZOOM0001_Tr1_2-0001.WAV", "ZOOM0001_Tr1_2.WAV"], None),
    (["a.wav", "b.wav"], None), ([], None), (["board.wav", "a_Mic.wav"], None),
])
def test_channel_role_of(files, role):
    assert spanfork._channel_role_of(source("s", files)) == role


def clips(*spans):
    return [result("d", f"c{i}", start, length) for i, (start, length) in enumerate(spans)]


@pytest.mark.parametrize("spans, tol, expected", [
    ([], 0.5, False), ([(0, 10)], 0.5, False),
    ([(0, 10), (10, 10)], 0.0, False),
    ([(0, 10), (9.5, 10)], 0.5, False), ([(0, 10), (9.4, 10)], 0.5, True),
    ([(0, 100), (10, 1), (30, 1)], 0.5, True), ([(0, 100), (100.2, 9.8)], 0.5, False),
    ([(0, 10), (0, 0.2)], 0.5, True), ([(0, 0.2), (0, 10)], 0.5, False),
    ([(0, 10), (10.3, 9.7)], -0.5, True),
    ([(20, 5), (0, 100)], 0.5, True),
])
def test_any_overlap(spans, tol, expected):
    assert spanfork._any_overlap(clips(*spans), tol) is expected


def test_any_overlap_needs_numbers():
    bad = clips((0, 10))
    bad[0].offset_seconds = None
    with pytest.raises(TypeError):
        spanfork._any_overlap(bad, 0.5)
