"""The checkout's walk: what it lists, what it never enters, and a source folder it cannot read."""

import os
from pathlib import Path

import pytest

import checkout


def tree(root: Path, files: list[str]) -> None:
    for rel in files:
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text("add_executable(x main.cpp)\n" if p.name == "CMakeLists.txt" else "int main() {}\n")


# (files of the checkout, what source_files(root, "*.cpp") lists)
TABLE = [
    (["a.cpp", "src/b.cpp", "src/b.h"], ["a.cpp", "src/b.cpp"]),
    # the build trees, by name or by their cache, and what is never source
    (["src/a.cpp", "build/release/gen.cpp", "out/CMakeCache.txt", "out/gen.cpp", ".venv/lib/x.cpp",
      "env2/pyvenv.cfg", "env2/x.cpp", "ui/node_modules/p/x.cpp", ".git/x.cpp"], ["src/a.cpp"]),
    # a folder named like a build file is still source; only a folder is skipped by its name
    (["src/build.cpp", "src/CMakeCache.txt.cpp"], ["src/CMakeCache.txt.cpp", "src/build.cpp"]),
]


@pytest.mark.parametrize("files,listed", TABLE)
def test_the_walk_lists_the_source_alone(tmp_path, files, listed):
    tree(tmp_path, files)
    assert [p.relative_to(tmp_path).as_posix() for p in checkout.source_files(tmp_path, "*.cpp")] == listed


def test_a_build_beside_the_walk_cannot_break_it(tmp_path, monkeypatch):
    # A build makes and removes folders in its tree as the walk goes: the walk never reads there.
    tree(tmp_path, ["src/a.cpp", "build/asan/CMakeFiles/x.cpp"])
    read = []
    scandir = os.scandir
    monkeypatch.setattr(os, "scandir", lambda p=".": read.append(os.fspath(p)) or scandir(p))
    assert checkout.source_files(tmp_path, "*.cpp") == [tmp_path / "src" / "a.cpp"]
    assert read and not [p for p in read if "build" in Path(p).relative_to(tmp_path).parts]


def test_a_source_folder_that_vanishes_is_an_error(tmp_path, monkeypatch):
    tree(tmp_path, ["src/a.cpp"])
    scandir = os.scandir

    def gone(p="."):
        if Path(p).name == "src":
            raise FileNotFoundError(2, "No such file or directory", os.fspath(p))
        return scandir(p)

    monkeypatch.setattr(os, "scandir", gone)
    with pytest.raises(FileNotFoundError):
        checkout.source_files(tmp_path, "*.cpp")


def test_the_programs_the_build_makes(tmp_path):
    for rel, text in [("CMakeLists.txt", "add_executable(top main.cpp)\n"),
                      ("tools/t/CMakeLists.txt", "add_executable(\n  t-tool main.cpp)\n"
                                                 "add_executable(t_fuzz f.cpp)\nadd_executable(late EXCLUDE_FROM_ALL l.cpp)\n"),
                      ("cmake/Mods.cmake", "add_executable(${name} ${src})\nadd_executable(desktop_asset_pack p.cpp)\n"),
                      ("build/release/CMakeLists.txt", "add_executable(generated g.cpp)\n")]:
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(text)
    assert checkout.built_programs(tmp_path) == {"top", "t-tool"}
