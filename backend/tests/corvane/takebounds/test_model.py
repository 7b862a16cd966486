"""Canonical JSON texts, identities, wall-clock seconds and the two records."""

import dataclasses
import hashlib
import json
from fractions import Fraction

import pytest
from hypothesis import given, strategies as st

from vontra_ko.modules.corvane import takebounds as tb

from takebounds_facts import facts
from takebounds_reference import wall as oracle_wall


def oracle_json(v):
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=True)


leaves = (st.none() | st.booleans() | st.integers(-2**200, 2**200) | st.floats(allow_nan=True)
          | st.text(st.characters(exclude_categories=["Cs"])) | st.sampled_from([-0.0, 1e16, 1e-5, "\x01\n\"\\"]))
trees = st.recursive(leaves, lambda kids: st.lists(kids, max_size=4) | st.tuples(kids, kids)
                     | st.dictionaries(st.text(max_size=4), kids, max_size=4), max_leaves=20)


@given(trees)
def test_json_and_id_agree_with_json_dumps_and_hashlib(value):
    text = tb._json(value)
    assert text == oracle_json(value)
    digest = hashlib.sha256(text.encode("utf-8")).hexdigest()
    assert tb._id("recording", value) == "recording:" + digest


@given(st.dictionaries(st.text(max_size=3), st.integers(), min_size=2, max_size=6))
def test_insertion_order_does_not_change_the_text(d):
    reverse = dict(reversed(list(d.items())))
    assert tb._json(d) == tb._json(reverse)
    assert tb._id("epoch", d) == tb._id("epoch", reverse)


def test_canonical_text_cases():
    assert tb._json({"b": 1, "a": [1, 2.5, None, True]}) == '{"a":[1,2.5,null,true],"b":1}'
    assert tb._json("é\x01\n") == '"é\\u0001\\n"'
    assert tb._json([float("nan"), float("inf"), -0.0, 1e16, 1e-05]) == "[NaN,Infinity,-0.0,1e+16,1e-05]"
    assert tb._id("channel", ["a", "b"]) != tb._id("channel", ["b", "a"])
    ident = tb._id("recording", [])
    assert len(ident) == 74 and ident.startswith("recording:") and ident[10:] == ident[10:].lower()


@pytest.mark.parametrize("value", [Fraction(1, 3), {1, 2}, b"x", facts()])
def test_values_outside_json_are_refused(value):
    with pytest.raises(TypeError):
        tb._json(value)


def test_lone_surrogate_fails_at_encoding():
    assert tb._json("\ud800") == '"\ud800"'
    with pytest.raises(UnicodeEncodeError):
        tb._id("recording", ["\ud800"])


WALL_CASES = [
    ("2024-01-02", "03:04:05", 63839847845),
    ("2024-1-2", "3:4:5", 63839847845),
    ("0001-01-01", "00:00:00", 86400),
    ("9999-12-31", "23:59:59", 315537983999),
    ("2024-03- 5", "10:00:00", 63845316000),   # a day written " 5"
    ("2024-03-15 ", "10:00:00", 63846180000),  # a trailing space on the day still parses
    ("2024-03-15", "10:00:00 ", None),    # one on the time does not
    (None, "10:00:00", None), ("2024-03-15", None, None),
    ("2024/03/15", "10:00:00", None), ("24-03-15", "10:00:00", None),
    ("2023-02-29", "10:00:00", None), ("2024-02-29", "10:00:00", None), ("0000-01-01", "10:00:00", None),
    ("2024-03-15", "10:00", None), ("2024-03-15", "10:00:60", None), ("2024-03-15", "24:00:00", None),
    (" 2024-03-15", "10:00:00", None), ("2024-03-15", "10:00:00x", None),
    ("2024-03-15", 7, None), (20240315, "10:00:00", None), ("２０２４-03-15", "10:00:00", None),
]


@pytest.mark.parametrize("day,time,expected", WALL_CASES)
def test_wall_follows_strptime(day, time, expected):
    got = tb._wall(day, time)
    assert got == oracle_wall(day, time)
    if expected is not None:
        assert got == expected


def test_node_defaults_are_fresh_per_node():
    a = tb._Node("a", facts(), ["x"], [])
    b = tb._Node("b", facts(), ["y"], [])
    assert a.membership == {"kind": "unproven", "values": {}}
    assert (a.issues, a.blocked) == ([], [])
    assert (a.capture, a.channel, a.clock, a.wall, a.scene, a.format) == (None,) * 6
    a.membership["values"]["k"] = 1
    a.issues.append("x")
    assert b.membership == {"kind": "unproven", "values": {}} and b.issues == []
    assert [f.name for f in dataclasses.fields(tb._Node)][:4] == ["content_id", "facts", "locators", "observations"]


def test_recording_file_is_a_frozen_record():
    f = facts()
    r = tb.RecordingFile("c", f, "/a.wav")
    assert r == tb.RecordingFile(content_id="c", facts=f, locator="/a.wav")
    assert r != tb.RecordingFile("c", f, "/b.wav")
    with pytest.raises(dataclasses.FrozenInstanceError):
        r.locator = "x"
