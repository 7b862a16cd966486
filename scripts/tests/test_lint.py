"""scripts/lint: each house rule against the ways around it written as ordinary code, and the
legitimate code beside them that must pass. The cases are files under scripts/lintkit/cases/:
a line marked `finds: RULE` in its comment is one the rule must report, every other line
must pass."""

from __future__ import annotations

import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

import quoted

ROOT = Path(__file__).resolve().parents[2]
CASES = ROOT / "scripts" / "lintkit" / "cases"
LINT = ROOT / "scripts" / "lint"
MARK = re.compile(r"finds: ([\w-]+(?:, [\w-]+)*)")

sys.path.insert(0, str(ROOT / "scripts"))


def lint(*paths: Path | str, cwd: Path = ROOT) -> subprocess.CompletedProcess[str]:
    """Runs scripts/lint on `paths`."""
    return subprocess.run([str(LINT), *map(str, paths)], cwd=cwd, capture_output=True, text=True, check=False,
                          timeout=300)


def expected(case: Path) -> set[tuple[int, str]]:
    """(line, rule) of each line a case marks as one its rule must report."""
    found = set()
    for number, line in enumerate(case.read_text().splitlines(), 1):
        m = MARK.search(line)
        if m:
            found.update((number, rule) for rule in m.group(1).split(", "))
    return found


# The cases a checker reads (the templates a case fills are read through it).
CASE_FILES = sorted(p for p in CASES.rglob("*") if p.is_file() and p.suffix != ".in")


@pytest.mark.parametrize("case", CASE_FILES, ids=[str(p.relative_to(CASES)) for p in CASE_FILES])
def test_each_rule_finds_its_ways_around_and_passes_the_rest(case: Path) -> None:
    done = lint(case)
    assert done.returncode in (0, 1), done.stderr
    rel = case.relative_to(ROOT).as_posix()
    found = set()
    for line in done.stdout.splitlines():
        path, number, rule, _ = line.split(": ", 1)[0].split(":") + line.split(": ")[1:2] + [None]
        assert path == rel, line
        found.add((int(number), rule))
    want = expected(case)
    assert sorted(want - found) == [], "missed"
    assert sorted(found - want) == [], "found on a legitimate line"


def test_the_command_reports_path_line_rule_and_its_status(tmp_path: Path) -> None:
    # One file named from another folder: only that file is read, its findings named from the
    # checkout's root, one line each, and any finding is status 1.
    done = lint("cases/shell.py", cwd=ROOT / "scripts" / "lintkit")
    assert done.returncode == 1, done.stderr
    lines = done.stdout.splitlines()
    assert lines and all(re.fullmatch(r"scripts/lintkit/cases/shell\.py:\d+: shell: \S.*", x) for x in lines), lines
    # A clean file: nothing printed, status 0.
    clean = lint(ROOT / "scripts" / "lintkit" / "driver.py")
    assert (clean.returncode, clean.stdout) == (0, "")
    # A path that is not there, or outside the checkout: status 2, said on standard error.
    for wrong in (ROOT / "no such file.py", tmp_path):
        failed = lint(wrong)
        assert failed.returncode == 2 and failed.stdout == "" and "lint: " in failed.stderr


def test_a_checker_that_fails_is_status_2_not_a_finding(monkeypatch, capsys) -> None:
    from lintkit import driver, python_rules

    def broken(relpaths, root):
        raise RecursionError("maximum recursion depth exceeded")

    monkeypatch.setattr(python_rules, "run", broken)
    assert driver.main([str(CASES / "shell.py")]) == 2
    out, err = capsys.readouterr()
    assert out == "" and "lint: python failed" in err and "RecursionError" in err


def test_every_skip_still_excuses_something(monkeypatch) -> None:
    # A place listed as one that may break a rule, and why, that no longer does is taken off
    # the list: each entry, left out alone, lets its rule report its file.
    from lintkit import pyrules, python_rules, shell_cmake

    def count(module, checker, key) -> int:
        rel, rule = key[0], key[1]
        return sum(f.rule == rule for f in checker.run([rel], ROOT))

    stale = []
    for module, checker in ((pyrules, python_rules), (shell_cmake, shell_cmake)):
        for key in list(module.SKIPS):
            kept = count(module, checker, key)
            monkeypatch.delitem(module.SKIPS, key)
            if count(module, checker, key) == kept:
                stale.append(key)
            monkeypatch.undo()
    assert stale == []


def test_a_file_nobody_reads_is_a_finding_whatever_its_folder(tmp_path: Path, monkeypatch) -> None:
    # (the whole checkout's are the lint's own findings, in the test command's `lint`)
    # A checkout of its own: a program, the library it sources, a template CMake fills, a C
    # source, a page's script, notes and a sound; beside them a script without a first line that
    # nothing sources, and a data file of a kind no list names.
    from lintkit import cpp_rules, driver, shell_cmake

    files = {
        "scripts/run": '#!/usr/bin/env bash\nhere=$(cd "$(dirname "$0")" && pwd)\n. "$here/lib/common"\n',
        "scripts/lib/common": "x=1\n",
        "scripts/lib/orphan": "y=1\n",
        "cmake/launcher.sh.in": "#!/bin/sh\nexec @PROGRAM@\n",
        "src/kit/new.ts": "export const x = 1;\n",
        "tools/probe/main.c": "int main(void) { return 0; }\n",
        "bench/ui/page.mjs": "export {};\n",
        "docs/notes.md": "notes\n",
        "tests/data/tone.wav": "RIFF",
        "tests/data/weights.npz": "PK",
    }
    for rel, text in files.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(text)
    (tmp_path / "scripts/run").chmod(0o755)
    subprocess.run(["git", "init", "-q", str(tmp_path)], check=True)
    monkeypatch.setattr(driver, "repo_root", lambda: tmp_path)
    monkeypatch.setattr(cpp_rules, "_BUILT", {str(tmp_path): set()})
    monkeypatch.setattr(shell_cmake, "_SOURCED", {})
    found = driver.unclaimed(driver.tree_files(tmp_path), driver.load_checkers())
    assert sorted((f.path, f.rule) for f in found) == [("scripts/lib/orphan", "unclaimed"),
                                                       ("tests/data/weights.npz", "unclaimed")]


def test_ffmpegs_generators_without_a_seed_are_read_as_the_pages_rule_reads_them() -> None:
    # One table for every language's reading of a filter graph (the page's rule reads it too).
    from lintkit import seeded
    table = json.loads((ROOT / "scripts" / "lintkit" / "seeded_graphs.json").read_text())
    assert [(g, seeded.unseeded_generator(g)) for g, _ in table["graphs"]] == [tuple(row) for row in table["graphs"]]
    got = [sorted({k for k, _ in seeded.unseeded_in_words(words)}) for words, _ in table["commands"]]
    assert got == [[] if at is None else [at] for _, at in table["commands"]]


def test_every_wrapper_is_read_past_by_the_shell_and_the_python_rules() -> None:
    """Each program that runs another, written as it commonly is before the program, hides
    neither the file that program writes nor, written into a folder of the command's own, makes
    a finding: in a shell script and in a Python command line alike."""
    from lintkit import commands, pyrules, shell_cmake

    parser = shell_cmake._bash_parser()
    for wrapper, example in commands.EXAMPLES.items():
        words = [wrapper, *example]
        sh = " ".join(quoted.sh(w) for w in words)
        py = ", ".join(f'"{w}"' for w in words)
        head = "#!/bin/sh\nin=$1\nout=$2\nwork=$(mktemp -d)\n" + sh
        for text, finds in ((head + ' cp "$in" "$out"\n', True), (head + ' cp "$in" "$work/copy"\n', False)):
            found = {f.line for f in shell_cmake.shell_findings("scripts/x.sh", text.encode(), parser)
                     if f.rule == "userfile"}
            assert found == ({5} if finds else set()), text
        for target, finds in (("out", True), ("os.path.join(tempfile.mkdtemp(), 'copy')", False)):
            text = f"import os\nimport subprocess\nimport tempfile\n\n\ndef f(src, out):\n" \
                   f"    subprocess.run([{py}, 'cp', src, {target}], check=True)\n"
            found = {f.line for f in pyrules.check("scripts/x.py", text) if f.rule == "userfile"}
            assert found == ({7} if finds else set()), (py, target)
    assert set(commands.EXAMPLES) == set(commands.WRAPPERS)


def test_a_wrappers_own_words_are_read_as_the_shared_table_says() -> None:
    # (the page's twin, ui/lint/commands.js, is held to the same table in ui/lint/suites.test.js)
    from lintkit import commands
    table = json.loads(commands.WRAPPER_TABLE.read_text())["cases"]
    assert [[name, words, commands.wrapper_words(name, words)] for name, words, _ in table] == table


def test_the_folders_a_program_walks_are_read_as_the_shared_table_says() -> None:
    # (the page's twin, ui/lint/commands.js, is held to the same table in ui/lint/suites.test.js)
    from lintkit import commands
    table = json.loads(commands.WALKED_TABLE.read_text())["commands"]
    assert [[program, words, commands.walked(program, words)] for program, words, _ in table] == table


def test_every_program_that_walks_a_folder_is_read_by_the_shell_and_the_python_rules() -> None:
    """Each program that walks all through a folder, written as it commonly is, is a finding when
    the folder is the checkout's root and none when it is a source folder in it: in a shell
    script and in a Python command line alike."""
    from lintkit import commands, pyrules, shell_cmake

    parser = shell_cmake._bash_parser()
    for program, example in commands.WALK_EXAMPLES.items():
        assert commands.walked(program, [w.replace("{}", "R") for w in example]), program
        for folder, finds in (('"$root"', True), ('"$root/backend/src"', False)):
            words = " ".join(quoted.sh(w) if "{}" not in w else w for w in example)
            text = '#!/bin/sh\nroot=$(git rev-parse --show-toplevel)\n' + program + " " + words.replace("{}", folder) + "\n"
            found = {f.line for f in shell_cmake.shell_findings("scripts/x.sh", text.encode(), parser)
                     if f.rule == "checkout"}
            assert found == ({3} if finds else set()), text
        for folder, finds in (("str(ROOT)", True), ("str(ROOT / 'backend' / 'src')", False)):
            words = ", ".join(w.replace("{}", folder + " + '") + "'" if w.startswith("{}/") else folder if w == "{}"
                              else repr(w) for w in example)
            text = ("import subprocess\nfrom pathlib import Path\n\nROOT = Path(__file__).resolve().parents[1]\n\n\n"
                    f"def f():\n    subprocess.run([{program!r}, {words}], check=False)\n")
            found = {f.line for f in pyrules.check("scripts/x.py", text) if f.rule == "checkout"}
            assert found == ({8} if finds else set()), text
