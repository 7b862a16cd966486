"""The store of generator and oracle answers: an answer is reused only for the same source,
name and arguments, a damaged entry is computed again, nothing is kept outside a build, and
processes that compute one entry at once never read half of it."""

import importlib.machinery
import multiprocessing
import os
import sys
import types

import numpy as np
import pytest

import kept

ORACLE = '''
import numpy as np
from kept import answers

CALLS = []

@answers
def spectrum(y, scale=1.0):
    CALLS.append(len(y))
    if scale < 0:
        raise ValueError(f"scale={{scale}} must not be negative")
    return {{"mag": np.abs(np.fft.rfft(y)) * scale + {offset}}}
'''


def load(folder, offset=0.0, name="oracle_mod", write=True):
    """Imports the oracle module in `folder` anew, first written with the given constant."""
    path = folder / f"{name}.py"
    if write:
        path.write_text(ORACLE.format(offset=offset))
    return import_file(name, path)


def import_file(name, path):
    """A fresh module run from the file at `path`, whatever sys.modules holds under `name`."""
    module = types.ModuleType(name)
    module.__file__ = str(path)
    importlib.machinery.SourceFileLoader(name, str(path)).exec_module(module)
    return module


@pytest.fixture
def store(tmp_path, monkeypatch):
    monkeypatch.setenv("VONTRA_BUILD_DIR", str(tmp_path / "build" / "release"))
    return tmp_path / "build" / "kept"


def entries(store):
    return sorted(p for p in store.iterdir() if not p.name.startswith(".")) if store.exists() else []


def test_an_answer_is_reused_only_for_the_same_source_and_arguments(tmp_path, store):
    y = np.random.default_rng(1).standard_normal(256)
    first = load(tmp_path)
    a = first.spectrum(y)
    # Another process's import of the same source: read from the store, not computed.
    again = load(tmp_path)
    b = again.spectrum(y)
    assert first.CALLS == [256] and again.CALLS == []
    np.testing.assert_array_equal(a["mag"], b["mag"])
    # Every call hands back its own copy.
    b["mag"][:] = 0
    assert again.spectrum(y)["mag"].any()
    # Other arguments (an array's content, its dtype, a keyword) are other entries.
    changed = y.copy()
    changed[7] += 1e-12
    again.spectrum(changed)
    again.spectrum(y.astype(np.float32))
    again.spectrum(y, scale=2.0)
    assert len(again.CALLS) == 3
    # A changed oracle is computed anew, never answered from the old one's entry.
    edited = load(tmp_path, offset=1.0)
    np.testing.assert_array_equal(edited.spectrum(y)["mag"], a["mag"] + 1.0)
    assert edited.CALLS == [256]
    # A refusal is an answer too: raised again as it was, without computing.
    for _ in range(2):
        with pytest.raises(ValueError, match=r"^scale=-1.0 must not be negative$"):
            edited.spectrum(y, scale=-1.0)
    assert edited.CALLS == [256, 256]
    assert len(entries(store)) == 6


@pytest.mark.parametrize("damage", ["cut short", "one byte changed", "empty"])
def test_a_damaged_entry_is_computed_and_written_again(tmp_path, store, damage):
    y = np.arange(64.0)
    oracle = load(tmp_path)
    want = oracle.spectrum(y)["mag"]
    [entry] = entries(store)
    data = bytearray(entry.read_bytes())
    if damage == "cut short":
        data = data[: len(data) // 2]
    elif damage == "one byte changed":
        data[-20] ^= 0x01
    else:
        data = b""
    entry.write_bytes(bytes(data))
    np.testing.assert_array_equal(oracle.spectrum(y)["mag"], want)
    assert oracle.CALLS == [64, 64]
    # Written again whole: the next call reads it.
    np.testing.assert_array_equal(oracle.spectrum(y)["mag"], want)
    assert oracle.CALLS == [64, 64]


@pytest.mark.parametrize("outside", ["no build", "no pytest"])
def test_nothing_is_kept_outside_a_test_run_of_a_build(tmp_path, store, monkeypatch, outside):
    if outside == "no build":
        monkeypatch.delenv("VONTRA_BUILD_DIR")
    else:  # a benchmark that times an oracle as its peer
        monkeypatch.delitem(sys.modules, "pytest")
    oracle = load(tmp_path)
    oracle.spectrum(np.ones(8))
    oracle.spectrum(np.ones(8))
    assert oracle.CALLS == [8, 8] and entries(store) == []


class Doubling:
    """A scale with no content the store can key: numpy hands the product to it."""
    __array_ufunc__ = None

    def __lt__(self, other):
        return False

    def __rmul__(self, other):
        return other * 2.0


def test_an_argument_without_stable_content_is_computed_not_kept(tmp_path, store):
    oracle = load(tmp_path)
    y = np.ones(8)
    want = oracle.spectrum(y, scale=2.0)["mag"]
    for _ in range(2):
        np.testing.assert_array_equal(oracle.spectrum(y, scale=Doubling())["mag"], want)
    assert len(oracle.CALLS) == 3 and len(entries(store)) == 1


def _compute_many(folder, build, rounds, out):
    os.environ["VONTRA_BUILD_DIR"] = build
    oracle = load(folder, write=False)
    y = np.random.default_rng(3).standard_normal(1 << 16)
    want = np.abs(np.fft.rfft(y))
    ok = 0
    for _ in range(rounds):
        ok += bool(np.array_equal(oracle.spectrum(y)["mag"], want))
    out.put(ok)


def test_processes_computing_one_entry_at_once_read_whole_answers(tmp_path, store):
    (tmp_path / "src").mkdir()
    load(tmp_path / "src")
    build = os.environ["VONTRA_BUILD_DIR"]
    ctx = multiprocessing.get_context("spawn")
    out = ctx.Queue()
    procs = [ctx.Process(target=_compute_many, args=(tmp_path / "src", build, 30, out)) for _ in range(4)]
    for p in procs:
        p.start()
    results = [out.get(timeout=600) for _ in procs]
    for p in procs:
        p.join()
    assert results == [30] * 4
    assert len(entries(store)) == 1 and not list(store.glob(".part-*"))


MAKER = '''
import os
from dataclasses import dataclass, field
from pathlib import Path
from kept import files

CALLS = []

@dataclass
class Made:
    folder: Path
    items: list = field(default_factory=list)
    names: dict = field(default_factory=dict)

@files()
def make(folder, count, *, stamp):
    CALLS.append(count)
    made = Made(folder)
    (folder / "empty").mkdir()
    for i in range(count):
        path = folder / "sub" / f"f{{i}}.bin"
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(bytes([i]) * 1000)
        os.utime(path, (stamp + i, stamp + i))
        made.items.append(path)
        made.names[str(path)] = str(path)
    return made
'''


def test_generated_files_are_copied_with_their_times_and_the_answer_moved(tmp_path, store, monkeypatch):
    path = tmp_path / "maker_mod.py"
    path.write_text(MAKER.format())
    maker = import_file("maker_mod", path)
    monkeypatch.setitem(sys.modules, "maker_mod", maker)  # its answer's class is pickled by name

    first = maker.make(tmp_path / "a", 3, stamp=1_750_000_000)
    second = maker.make(tmp_path / "b", 3, stamp=1_750_000_000)
    assert maker.CALLS == [3]
    assert second.folder == tmp_path / "b" and (second.folder / "empty").is_dir()
    assert second.items == [tmp_path / "b" / "sub" / f"f{i}.bin" for i in range(3)]
    assert second.names == {str(p): str(p) for p in second.items}
    for a, b in zip(first.items, second.items):
        assert b.read_bytes() == a.read_bytes()
        assert b.stat().st_mtime_ns == a.stat().st_mtime_ns == (1_750_000_000 + first.items.index(a)) * 10**9

    # A kept file that was damaged, or lost, makes the entry anew.
    [entry] = entries(store)
    kept_file = entry / "files" / "sub" / "f1.bin"
    kept_file.write_bytes(b"x" * 1000)
    assert maker.make(tmp_path / "c", 3, stamp=1_750_000_000).items[1].read_bytes() == bytes([1]) * 1000
    (entry / "files" / "sub" / "f2.bin").unlink()
    assert maker.make(tmp_path / "d", 3, stamp=1_750_000_000).items[2].read_bytes() == bytes([2]) * 1000
    assert maker.CALLS == [3, 3, 3]
    maker.make(tmp_path / "e", 3, stamp=1_750_000_000)
    maker.make(tmp_path / "f", 2, stamp=1_750_000_000)
    assert maker.CALLS == [3, 3, 3, 2]
