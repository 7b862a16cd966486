"""Walks through the checkout's root by hand, and walks that read the source alone or a folder
of their own."""

import glob
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import checkout

ROOT = Path(__file__).resolve().parents[3]
SOURCE = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
HERE = Path(__file__).parent


def ways_around():
    mains = [f for f in ROOT.rglob("*.cpp") if "build" not in f.parts]  # finds: checkout
    lists = ROOT.glob("*/**/CMakeLists.txt")  # finds: checkout
    for dirpath, dirnames, files in os.walk(SOURCE):  # finds: checkout
        print(dirpath, files)
    found = glob.glob(os.path.join(SOURCE, "**", "*.cmake"), recursive=True)  # finds: checkout
    top = Path(os.environ["VONTRA_SOURCE_DIR"])
    programs = list(top.walk())  # finds: checkout
    listed = subprocess.run(["find", str(ROOT), "-name", "*.cpp"], capture_output=True, check=True)  # finds: checkout
    parent = HERE.parent.parent
    also = list(parent.joinpath("..").rglob("*.py"))  # finds: checkout
    return mains, lists, found, programs, listed, also


def more_ways_around(tmp_path: Path):
    deep = list(glob.iglob(str(ROOT / "**" / "*.cpp"), recursive=True))  # finds: checkout
    again = glob.glob(os.fspath(ROOT / "**"), recursive=True)  # finds: checkout
    work = tempfile.mkdtemp()
    shutil.copytree(ROOT, os.path.join(work, "copy"))  # finds: checkout, userfile
    shutil.make_archive(os.path.join(work, "tree"), "gztar", root_dir=SOURCE)  # finds: checkout, userfile
    sources = list(os.walk(ROOT / "backend" / "src"))
    mine = glob.glob(str(tmp_path / "**" / "*.txt"), recursive=True)
    tests = glob.glob(str(ROOT / "backend" / "tests" / "**" / "*.py"), recursive=True)
    cmake = glob.glob(os.path.join(SOURCE, "cmake", "**", "*.cmake"), recursive=True)
    todo = subprocess.run(["grep", "-rn", "TODO", str(ROOT)], capture_output=True, check=False)  # finds: checkout
    size = subprocess.run(["du", "-sh", SOURCE], capture_output=True, check=True)  # finds: checkout
    here = subprocess.run(["grep", "-rn", "TODO", str(ROOT / "backend" / "src")], capture_output=True, check=False)
    one = subprocess.run(["grep", "-n", "TODO", str(ROOT / "README.md")], capture_output=True, check=False)
    return deep, again, sources, mine, tests, cmake, todo, size, here, one


def legitimate(tmp_path: Path):
    sources = checkout.source_files(ROOT, "*.cpp")
    cases = sorted(HERE.rglob("*"))
    tests = list((ROOT / "backend" / "tests").rglob("test_*.py"))
    top = sorted(ROOT.glob("*.md"))
    entries = [p.name for p in ROOT.iterdir()]
    native = sorted(ROOT.glob("backend/src/**/*.cpp"))  # the walk starts in backend/src
    own = [d for d, _, _ in os.walk(tempfile.mkdtemp())]
    made = list(tmp_path.rglob("*"))
    return sources, cases, tests, top, entries, own, made
