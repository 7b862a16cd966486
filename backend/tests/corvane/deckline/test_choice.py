"""The DJ feed choice: name hints, scores, the order of sources and the four safety tests."""

import dataclasses
import re

import pytest
from hypothesis import given
from hypothesis import strategies as st
from concurrency import assert_threads_agree

from vontra_ko.modules.corvane import deckline
from vontra_ko.modules.corvane.deckline import DecklineChoice, DecklineEvidence, choose_deckline, name_hint


@pytest.mark.parametrize("name, device_id, hint", [
    ("Main Out", "rec_1", 1.0),
    ("Mixer L-R", "", 0.95),
    ("DJ booth", "", 0.65),
    ("Stereo mix", "", 0.75),          # the larger of two mixer words
    ("Track 1", "mixer", 0.95),        # the device id counts
    ("Room mic", "", -1.0),
    ("DJ Crowd", "", -1.0),            # an ambience word wins over a mixer word
    ("MAIN_MIX", "", 1.0),
    ("Camera 2", "", 0.0),
    ("", "", 0.0),
    ("mixer2", "", 0.0),               # words match whole
    ("booth\u00a0room", "", -1.0),     # a no-break space separates words
    ("--desk__", "  ", 0.65),          # separators at the ends leave empty words behind
    ("MASTER", "\u0130", 0.9),         # full lower case
])
def test_name_hint(name, device_id, hint):
    assert name_hint(name, device_id) == hint


def python_hint(name, device_id):
    words = {w for w in re.split(r"[_\-\s]+", (name + " " + device_id).lower()) if w}
    if words & deckline._AMBIENCE_TOKENS:
        return -1.0
    return max((deckline._MIXER_TOKENS[w] for w in words if w in deckline._MIXER_TOKENS), default=0.0)


# Words of the tables, separators of every kind (Unicode white space among them) and
# characters whose lower case changes length.
PIECES = st.sampled_from(["main", "MIX", "Dj", "room", "mic", "cam", "stereo", "line", "x", "\u0130",
                          "\u1e9e", "_", "-", " ", "\u00a0", "\u2003", "\u3000", "\x1c", "\u200b", "\u2013",
                          "\t\n", "\u0085", "\ud800"])


@given(st.lists(PIECES, max_size=8).map("".join), st.lists(PIECES, max_size=4).map("".join))
def test_name_hint_splits_as_a_text_pattern_does(name, device_id):
    assert name_hint(name, device_id) == python_hint(name, device_id)


def test_name_hint_reads_the_token_tables_at_each_call(monkeypatch):
    monkeypatch.setitem(deckline._MIXER_TOKENS, "feed", 0.5)
    monkeypatch.setattr(deckline, "_AMBIENCE_TOKENS", {"booth"})
    assert name_hint("DJ feed", "") == 0.65
    assert name_hint("feed", "x") == 0.5
    assert name_hint("DJ booth", "") == -1.0


def test_constants_and_records():
    assert (deckline.DECKLINE_MARGIN, deckline.DECKLINE_MIN_SCORE, deckline._CACHE_VERSION) == (0.25, 0.65, 1)
    assert type(deckline._CACHE_VERSION) is int
    assert deckline._CROWD_CLASSES == ["crowd", "cheering", "screaming", "shout", "yell", "applause", "clapping"]
    assert list(deckline._MIXER_TOKENS.items()) == [
        ("main", 1.0), ("mixer", 0.95), ("master", 0.9), ("mix", 0.75), ("dj", 0.65), ("desk", 0.65),
        ("board", 0.6), ("line", 0.45), ("stereo", 0.35)]
    assert deckline._AMBIENCE_TOKENS == {"ambience", "amb", "room", "crowd", "audience", "cam", "mic"}
    assert deckline.logger.name == "vontra_ko.modules.corvane.deckline"

    ev = DecklineEvidence(0.5, 0.2)
    assert (ev.name_hint, ev.bass_dynamics) == (0.0, 0.0)
    assert [f.name for f in dataclasses.fields(DecklineChoice)] == ["device_id", "safe", "score", "margin", "scores"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        ev.music = 1.0
    assert hash(ev) == hash(DecklineEvidence(0.5, 0.2, 0.0, 0.0))
    with pytest.raises(TypeError):
        hash(DecklineChoice("a", True, 1.0, 1.0, {}))


def ev(music, crowd=0.0, hint=0.0, bass=0.0):
    return DecklineEvidence(music, crowd, hint, bass)


@pytest.mark.parametrize("evidence, expected", [
    # the worked example: the unrounded sum is 0.8270000000000001
    ({"a": ev(0.6, 0.1, 0.65, 0.3)}, ("a", True, 0.827, 0.827)),
    # equal scores: the smaller id wins, no margin, not safe
    ({"b": ev(0.9), "a": ev(0.9)}, ("a", False, 1.08, 0.0)),
    # leads of 0.24999999999999994 and of exactly 0.25
    ({"x": ev(0.7 / 1.2), "y": ev(0.45 / 1.2)}, ("x", False, 0.7, 0.25)),
    ({"x": ev(0.75), "y": ev(0.65 / 1.2)}, ("x", True, 0.9, 0.25)),
    # music just short, crowd just over, score below the minimum despite a large lead
    ({"a": ev(0.51, 0.0, 1.0), "b": ev(0.0, 0.5)}, ("a", False, 0.892, 1.492)),
    ({"a": ev(1.0, 0.41), "b": ev(0.0, 0.5)}, ("a", False, 0.708, 1.308)),
    ({"a": ev(0.6, 0.1), "b": ev(0.0, 0.9)}, ("a", False, 0.6, 1.68)),
    # every score negative: the least negative still wins
    ({"a": ev(0.0, 0.5), "b": ev(0.0, 0.2, -1.0)}, ("b", False, -0.52, 0.08)),
    # a score that is not a number ranks last
    ({"n": ev(float("nan")), "a": ev(0.9)}, ("a", False, 1.08, float("nan"))),
])
def test_choose_deckline(evidence, expected):
    before = dict(evidence)
    choice = choose_deckline(evidence)
    got = (choice.device_id, choice.safe, choice.score, choice.margin)
    assert got[:3] == expected[:3]
    assert got[3] == pytest.approx(expected[3], nan_ok=True, abs=0)
    assert list(choice.scores) == list(evidence)
    assert evidence == before


def test_scores_are_rounded_to_four_places_half_even_on_the_exact_double():
    # 0.12345 is stored just below the half: it rounds down, as round(x, 4) does.
    choice = choose_deckline({"a": ev(0.12345 / 1.2), "b": ev(0.0)})
    assert choice.scores["a"] == round(1.2 * (0.12345 / 1.2), 4)


def test_empty_evidence_and_thresholds_set_at_run_time(monkeypatch):
    assert choose_deckline({}) == DecklineChoice(None, False, 0.0, 0.0, {})
    monkeypatch.setattr(deckline, "DECKLINE_MIN_SCORE", 0.9)
    assert not choose_deckline({"a": ev(0.6, 0.1, 0.65, 0.3)}).safe
    monkeypatch.setattr(deckline, "DECKLINE_MIN_SCORE", 0.8)
    monkeypatch.setattr(deckline, "DECKLINE_MARGIN", 0.9)
    assert not choose_deckline({"a": ev(0.6, 0.1, 0.65, 0.3)}).safe


def test_choice_on_many_threads():
    evidence = {f"d{i}": ev(i / 10, 0.05, name_hint(f"desk {i}", "")) for i in range(10)}
    assert_threads_agree(lambda: choose_deckline(evidence))
