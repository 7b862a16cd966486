"""Records, built-in subclasses, module globals and imports of _pykit_example."""

import copy
import dataclasses
import os
import pickle
import subprocess
import sys
import typing

import pytest

import _pykit_example as ex


def test_frozen_record_is_a_real_dataclass():
    s = ex.Span(1.0, 2.0, label="a")
    assert dataclasses.is_dataclass(s)
    assert ex.Span.__module__ == "_pykit_example"
    assert [f.name for f in dataclasses.fields(ex.Span)] == ["start", "end", "label", "key"]
    assert repr(s) == "Span(start=1.0, end=2.0, label='a')"          # key has repr=False
    assert s == ex.Span(start=1.0, end=2.0, label="a")
    assert s != ex.Span(1.0, 2.5, "a")
    assert hash(s) == hash(ex.Span(1.0, 2.0, "a"))
    assert dataclasses.asdict(s) == {"start": 1.0, "end": 2.0, "label": "a", "key": "1.0-2.0"}
    with pytest.raises(dataclasses.FrozenInstanceError):
        s.start = 0.0
    with pytest.raises(TypeError):
        ex.Span(1.0, 2.0, "a", "k")                                    # key is init=False
    assert pickle.loads(pickle.dumps(s)) == s
    assert copy.deepcopy(s) == s


def test_post_init_validates_and_computes_on_replace_too():
    s = ex.Span(1.0, 2.0)
    r = dataclasses.replace(s, end=3.0)
    assert (r.key, r.length, s.key) == ("1.0-3.0", 2.0, "1.0-2.0")
    with pytest.raises(ValueError, match="^fine prima dell'inizio$"):
        dataclasses.replace(s, end=0.5)
    assert s.includes(1.5) and not s.includes(2.0) and s.includes(t=1.0)


def test_record_subclass_and_equality_within_one_class():
    class Sub(ex.Span):
        pass

    sub = Sub(1.0, 2.0)
    assert isinstance(sub, ex.Span) and sub.key == "1.0-2.0"
    assert sub != ex.Span(1.0, 2.0)                        # dataclass eq needs the same class


def test_mutable_slots_record_with_default_factory():
    a, b = ex.Task("x.wav"), ex.Task("y.wav", 3)
    assert not hasattr(a, "__dict__")
    a.attempts += 1
    a.notes.append("n")
    assert (a.attempts, a.notes, b.notes, b.attempts) == (1, ["n"], [], 3)
    with pytest.raises(AttributeError):
        a.other = 1
    with pytest.raises(TypeError):
        hash(a)                                             # mutable, eq: unhashable


def test_list_subclass_keeps_the_very_set_and_loses_it_on_slicing():
    ids = frozenset({"c1"})
    r = ex.SolvedResults(["r1", "r2"], ids)
    assert r.origin_ids is ids and isinstance(r, list)
    assert r == ["r1", "r2"] and r == ex.SolvedResults(["r1", "r2"], frozenset())
    assert type(r[:1]) is list and not hasattr(r[:1], "origin_ids")
    assert ex.SolvedResults(results=[], origin_ids=ids).origin_ids is ids


def test_vocabulary_and_code_exception():
    assert typing.get_args(ex.Status) == ("placed", "pending", "failed")
    e = ex.ExampleError("some_code")
    assert isinstance(e, ValueError) and e.code == "some_code" and str(e) == "some_code"
    assert e.args == ("some_code",) and ex.ExampleError.__module__ == "_pykit_example"
    again = pickle.loads(pickle.dumps(e))
    assert type(again) is ex.ExampleError and again.code == "some_code"


def test_bound_names_are_read_at_call_time_and_defaults_at_load(monkeypatch):
    assert ex.scaled(3) == 6
    monkeypatch.setattr(ex, "SCALE", 10)
    assert ex.scaled(3) == 30
    monkeypatch.delattr(ex, "SCALE")
    with pytest.raises(NameError, match="name 'SCALE' is not defined"):
        ex.scaled(3)
    monkeypatch.setattr(ex, "DEFAULT_WINDOW", 9.0)
    assert ex.window(1) == (1, 0.5)
    with pytest.raises(TypeError):
        ex.window(1, 2.0)                                   # size is keyword-only


def test_setting_read_on_every_call(monkeypatch):
    import vontra_ko.modules.corvane.config as cfg
    assert ex.above_threshold(cfg.THRESHOLD_AUTO_ACCEPT)
    monkeypatch.setattr(cfg, "THRESHOLD_AUTO_ACCEPT", cfg.THRESHOLD_AUTO_ACCEPT + 1)
    assert not ex.above_threshold(cfg.THRESHOLD_AUTO_ACCEPT - 0.5)
    assert ex.FS_COARSE_HZ is cfg.FS_COARSE_HZ
    import vontra_ko.modules.corvane.run_control as run_control
    assert ex.run_control is run_control


def test_call_time_import_happens_at_the_call():
    code = ("import sys, _pykit_example as m\n"
            "assert 'colorsys' not in sys.modules\n"
            "assert m.hue(0.0, 1.0, 0.0) == 1/3\n"
            "assert 'colorsys' in sys.modules\n")
    subprocess.run([sys.executable, "-c", code], check=True, env=os.environ.copy())


def test_missing_bound_name_fails_the_import(tmp_path):
    # A stand-in tree without the setting the module binds at load.
    pkg = tmp_path / "vontra_ko"
    (pkg / "modules" / "corvane").mkdir(parents=True)
    (pkg / "pipeline").mkdir()
    for d in (pkg, pkg / "modules", pkg / "modules" / "corvane", pkg / "pipeline"):
        (d / "__init__.py").write_text("")
    (pkg / "modules" / "corvane" / "config.py").write_text("OTHER = 1\n")
    (pkg / "pipeline" / "event.py").write_text("def emit(*a, **k): pass\n")
    so = ex.__file__
    (tmp_path / os.path.basename(so)).symlink_to(so)
    r = subprocess.run([sys.executable, "-c", "import _pykit_example"],
                       env={**os.environ, "PYTHONPATH": str(tmp_path)},
                       capture_output=True, text=True)
    assert r.returncode != 0
    assert "ImportError: cannot import name 'FS_COARSE_HZ' from " \
           "'vontra_ko.modules.corvane.config'" in r.stderr
