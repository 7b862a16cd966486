"""The guards, the canonical text and digest (against json + hashlib) and the configuration
revision."""
import dataclasses
import math
import sys
from decimal import Decimal
from fractions import Fraction as F
from pathlib import Path, PurePosixPath

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from vontra_ko.config import Camera, ProjectConfig, Source, SyncData
from reelmap_reference import canonical_hash as py_hash, canonical_text as py_text
from vontra_ko.modules.engine import reelmap as r


class FractionSub(F):
    pass


class IntSub(int):
    pass


def outcome(fn, *args):
    try:
        return fn(*args)
    except (ValueError, TypeError) as e:
        return type(e), str(e)


RATIONAL = (ValueError, "Video timing requires exact rational facts")
FRAMES = (ValueError, "Video frames must be integers")
TEXT = (ValueError, "Video identity and provenance must be explicit")
BIG = 10**400

# value -> (_fraction, _integer, _text); "same" means the very object comes back.
GUARDS = [
    (True, RATIONAL, FRAMES, TEXT),
    (False, RATIONAL, FRAMES, TEXT),
    (-5, F(-5), "same", TEXT),
    (25, F(25), "same", TEXT),
    (25.0, RATIONAL, FRAMES, TEXT),
    (F(6, 4), F(3, 2), FRAMES, TEXT),
    (FractionSub(6, 4), F(3, 2), FRAMES, TEXT),
    (IntSub(7), F(7), "same", TEXT),
    (Decimal(1), RATIONAL, FRAMES, TEXT),
    ("25", RATIONAL, FRAMES, None),
    (" ", RATIONAL, FRAMES, None),
    ("", RATIONAL, FRAMES, TEXT),
    (b"x", RATIONAL, FRAMES, TEXT),
    (Path("a"), RATIONAL, FRAMES, TEXT),
    (None, RATIONAL, FRAMES, TEXT),
    (np.int64(1), RATIONAL, FRAMES, TEXT),
    (BIG, F(BIG), "same", TEXT),
]


@pytest.mark.parametrize("value, fraction, integer, text", GUARDS, ids=repr)
def test_guards(value, fraction, integer, text):
    got = outcome(r._fraction, value)
    assert got == fraction
    if not isinstance(fraction, tuple):
        assert type(got) is F and got is not value
    got = outcome(r._integer, value)
    assert got is value if integer == "same" else got == integer
    assert outcome(r._text, value) == text


def test_worked_example_and_text_rules():
    value = {"b": F(30000, 1001), "a": [1, True, None, "é"]}
    assert py_text(value) == '{"a":[1,true,null,"\\u00e9"],"b":["30000","1001"]}'
    assert r._hash(value) == "1d6979ac55e23f375f0e5736ced121236008f9934c652b4c9d34ff50be62261d"
    # keys by code point, escapes, empty containers, rationals and paths
    assert py_text({c: 0 for c in "zA_ké"}) == '{"A":0,"_":0,"k":0,"z":0,"\\u00e9":0}'
    cases = [
        ({c: 0 for c in "zA_ké"}, None),
        ("\n\"\\\x7f", '"\\n\\"\\\\\\u007f"'),
        ("\U0001F600", '"\\ud83d\\ude00"'),
        ([{}, [], ()], "[{},[],[]]"),
        ([F(1, 2), 3, F(3)], '[["1","2"],3,["3","1"]]'),
        ([F(-2, 4), F(0)], '[["-1","2"],["0","1"]]'),
        (PurePosixPath("/Volumes//Card/./DCIM/"), '"/Volumes/Card/DCIM"'),
        ([25.0, 29.97, 0.0001, 1e15, 1e-05, 1.5e-07, 1e16, -0.0, 1.2345678901234568e+17], None),
    ]
    for value, text in cases:
        if text is not None:
            assert py_text(value) == text
        assert r._hash(value) == py_hash(value)
    # rationals are written in lowest terms whatever their size or however they were made
    for q, text in [(F(-2**63), '[["-9223372036854775808","1"]]'), (F(1, 2**64), None),
                    (F(6, 4, _normalize=False), '[["3","2"]]'), (F(-3, -6, _normalize=False), '[["1","2"]]')]:
        assert r._hash([q]) == py_hash([F(q.numerator, q.denominator)])
        assert text is None or py_text([F(q.numerator, q.denominator)]) == text
    assert r._encode(F(-6, 4)) == ["-3", "2"] and r._encode(FractionSub(1, 3)) == ["1", "3"]
    assert r._encode(Path("./a")) == "a" and r._encode(PurePosixPath("//a/../b")) == "//a/../b"


any_char = st.characters(blacklist_categories=())  # lone surrogates, controls and astral ones
texts = st.text(any_char, max_size=6)
paths = st.lists(st.sampled_from(["", ".", "..", "a", "é", "clip 1.mov", "\U0001F600"]), max_size=4).map(
    lambda parts: "/" * len(parts) + "/".join(parts))
scalars = st.one_of(
    st.none(), st.booleans(), st.integers(-2**200, 2**200), st.integers(-10, 10),
    st.floats(allow_nan=False, allow_infinity=False), texts,
    st.builds(F, st.integers(-2**80, 2**80), st.integers(1, 2**80)),
    st.builds(FractionSub, st.integers(-99, 99), st.integers(1, 99)),
    paths.map(Path), paths.map(PurePosixPath))
trees = st.recursive(scalars, lambda inner: st.one_of(
    st.lists(inner, max_size=4), st.lists(inner, max_size=3).map(tuple),
    st.dictionaries(texts, inner, max_size=4)), max_leaves=16)


@settings(max_examples=150)
@given(trees)
def test_hash_matches_json_and_hashlib(tree):
    assert r._hash(tree) == py_hash(tree)


@dataclasses.dataclass
class Plain:
    x: int = 1


def test_refused_trees():
    loop = [1]
    loop.append(loop)
    deep = []
    for _ in range(sys.getrecursionlimit() + 100):
        deep = [deep]
    cases = [
        ({1, 2}, TypeError, "set"),
        ({"a": [Plain()]}, TypeError, "Plain"),
        ([np.int64(1)], TypeError, "int64"),
        ([1.0, math.nan], ValueError, "Out of range float values are not JSON compliant"),
        ({"x": -math.inf}, ValueError, "Out of range float values are not JSON compliant"),
        (loop, ValueError, "Circular reference detected"),
        ({"a": {"b": None, "c": b"x"}}, TypeError, "bytes"),
    ]
    for value, exc, message in cases:
        with pytest.raises(exc) as caught:
            r._hash(value)
        assert str(caught.value) == message and type(caught.value) is exc
        with pytest.raises(exc, match=f"^{message}$"):
            py_hash(value)
    with pytest.raises(RecursionError):
        r._hash(deep)
    with pytest.raises(TypeError, match="^set$"):
        r._encode({1})
    assert r._hash(np.float64(0.1)) == py_hash(0.1)  # a float subclass writes as a float


def test_integers_are_written_at_any_size():
    # Python's own int text stops at its digit limit; the canonical text writes every digit.
    huge = -(10**5000) + 7
    old = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        expected = py_hash([huge, F(huge, 3)])
    finally:
        sys.set_int_max_str_digits(old)
    assert r._hash([huge, F(huge, 3)]) == expected


def project(**changes):
    values = dict(
        project_path="/p/show",
        sources=[Source(id="s1", kind="video", path="/m/a.mov", name="A")],
        cameras=[Camera(device_id="camA", name="Stage")],
        sync_data=SyncData(drift_mode="linear", offsets={"camA/A001": 1.5}),
        timeline_fps=25.0, timeline_rate="25", session_source_device="camA",
        tracks=[{"id": 1, "lanes": ["camA"]}])
    return ProjectConfig(**(values | changes))


def test_video_context_revision():
    base = project()
    nine = {"sync_data", "sources", "cameras", "audio_sources", "timeline_fps", "timeline_rate",
            "session_source_device", "session_source_auto", "tracks"}
    revision = r.video_context_revision(base)
    assert revision == py_hash(base.model_dump(mode="json", include=nine)) and len(revision) == 64
    outside = [dict(project_path="/elsewhere"), dict(stills_sources=[Camera(device_id="still")])]
    for change in outside:
        assert r.video_context_revision(project(**change)) == revision
    inside = [dict(sync_data=SyncData(drift_mode="linear", offsets={"camA/A001": 1.25})),
              dict(sync_data=SyncData(drift_mode="off", offsets={"camA/A001": 1.5})),
              dict(timeline_rate="30000/1001"), dict(session_source_auto=True), dict(tracks=[])]
    assert len({r.video_context_revision(project(**change)) for change in inside} - {revision}) == len(inside)

    class Broken:
        def model_dump(self, **kw):
            raise RuntimeError(sorted(kw))

    with pytest.raises(RuntimeError, match=r"\['include', 'mode'\]"):
        r.video_context_revision(Broken())


def test_loading_needs_the_neighbour_modules():
    import subprocess
    script = ("import sys; sys.modules[{!r}] = None\n"
              "try:\n    import vontra_ko.modules.engine.reelmap\nexcept ImportError as e:\n    print('refused')")
    for neighbour in ("vontra_ko.modules.render.shots", "vontra_ko.modules.corvane.creepchart"):
        out = subprocess.run([sys.executable, "-c", script.format(neighbour)], capture_output=True, text=True,
                             timeout=60)
        assert out.stdout.strip() == "refused", out.stderr
    assert r.MappedVideoSpan.__module__ == "vontra_ko.modules.render.shots"
    assert r.DriftPlan.__module__ == "vontra_ko.modules.corvane.creepchart"
