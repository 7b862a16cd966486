"""The house rules on small pieces of code: each way around a rule written in writes.cpp,
output.cpp, numbers.cpp, media.cpp and sweeps.cpp fails to compile with the header the build
includes (cmake/house/rules.h) and names the piece to use instead, under GCC and under clang
alike (a case marked [gcc] or [clang] only that compiler refuses: scripts/lint finds it for both);
the legitimate code beside them compiles cleanly. What the compiler cannot refuse is
scripts/lint's: each file of lint_cases/ marks the lines its rules find ("finds: <rule>"), and
every other line must pass."""
import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import sysconfig
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
RULES = HERE.parent / "rules.h"
# Each file's cases and the piece its refusals name.
PIECES = {"writes.cpp": "userfile", "output.cpp": "cmdline", "numbers.cpp": "cnum", "media.cpp": "mediapath",
          "sweeps.cpp": "leftover", "children.cpp": "test_support::start_child",
          "c_twin.c": "userfile|cmdline|cnum|mediapath"}
# The fixtures compiled as a test program is (a test's children are its one rule).
TEST_PROGRAM = {"children.cpp"}
COMPILERS = [c for c in (os.environ.get("HOUSE_GCC", "g++"), os.environ.get("HOUSE_CLANG", "clang++-14"))
             if shutil.which(c)]


def cases(name):
    """(verdict, title, only, text) of each case of a fixture: the lines after its marker; `only`
    the one compiler that refuses it ("gcc", "clang"), or empty."""
    out, current = [], None
    for line in (HERE / name).read_text().splitlines(keepends=True):
        m = re.match(r"// @(refused|allowed) (.*?)(?: \[(gcc|clang)\])?\s*$", line)
        if m:
            current = [m.group(1), m.group(2), m.group(3) or "", ""]
            out.append(current)
        elif current:
            current[3] += line
    return [tuple(c) for c in out]


TABLE = [(name, compiler, *case) for name in PIECES for case in cases(name) for compiler in COMPILERS
         if not case[2] or (case[2] == "clang") == ("clang" in compiler)]


def program_flags(test_program):
    """The flags a case is compiled with besides its compiler's, as a test program's with
    `test_program`."""
    program = ["-DVONTRA_OUTSIDE_THE_HOUSE_RULES", "-DVONTRA_TEST_PROGRAM", "-I", str(ROOT / "src/testing/include")]
    return ["-std=c++20", "-I", str(ROOT / "backend/native/mediapath/include"), *(program if test_program else [])]


def c_compiler(compiler):
    """The C compiler beside a C++ one (g++: gcc, clang++-14: clang-14)."""
    return compiler.replace("clang++", "clang").replace("g++", "gcc")


def compile_case(compiler, text, tmp, test_program=False, rules=RULES, c=False):
    """The compiler's status and messages on `text`, written into the folder `tmp` (compiled as
    a test program is, with `test_program`; as C with `c`), with the header `rules` included
    first."""
    tmp.mkdir(parents=True, exist_ok=True)
    src = tmp / ("case.c" if c else "case.cpp")
    src.write_text(text)
    flags = ["-std=c17"] if c else program_flags(test_program)
    r = subprocess.run([c_compiler(compiler) if c else compiler, "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                        "-include", str(rules), *flags, str(src)],
                       capture_output=True, text=True, timeout=600)
    return r.returncode, r.stderr


def precompiled_rules(compiler, folder, test_program):
    """A copy of the rules' header in `folder`, beside the compiler's precompiled form of it for
    the flags of `test_program`: included by that path, the header is read from the precompiled
    form (a case's compile takes a fifth of the time), with the same meaning. When it cannot be
    made, the copy is read as text, as the header itself is."""
    folder.mkdir(parents=True)
    header = folder / "rules.h"
    shutil.copy2(RULES, header)
    clang = "clang" in Path(compiler).name
    made = folder / ("rules.h.pch" if clang else "rules.h.gch")
    quiet = ["-Wno-pragma-once-outside-header"] if clang else []
    r = subprocess.run([compiler, "-Wall", "-Wextra", *quiet, *program_flags(test_program), "-x", "c++-header",
                        str(header), "-o", str(made)], capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        made.unlink(missing_ok=True)
    return header


@pytest.fixture(scope="module")
def compiled(tmp_path_factory):
    """Every case of the table compiled once, the cases side by side, each compiler reading the
    rules' header precompiled."""
    base = tmp_path_factory.mktemp("cases")
    workers = max(2, os.cpu_count() or 2)
    with ThreadPoolExecutor(max_workers=workers) as pool:
        kinds = {(c, p) for c in COMPILERS for p in (False, True)}
        made = {kind: pool.submit(precompiled_rules, kind[0], base / f"rules-{k}", kind[1])
                for k, kind in enumerate(sorted(kinds))}
        rules = {kind: f.result() for kind, f in made.items()}
        futures = {row: pool.submit(compile_case, row[1], row[5], base / str(k), row[0] in TEST_PROGRAM,
                                    RULES if row[0].endswith(".c") else rules[(row[1], row[0] in TEST_PROGRAM)],
                                    row[0].endswith(".c"))
                   for k, row in enumerate(TABLE)}
        return {row: f.result() for row, f in futures.items()}


def test_a_case_reads_the_same_with_the_rules_precompiled(tmp_path):
    """The precompiled header changes no verdict and no piece named: a refused and an allowed
    case, each compiler, as text and precompiled."""
    refused = "#include <cstdio>\nint main() { std::puts(\"x\"); }\n"
    allowed = "#include <cstdio>\nint main() { return std::fputs(\"x\", stderr) < 0; }\n"
    for k, compiler in enumerate(COMPILERS):
        rules = precompiled_rules(compiler, tmp_path / f"rules-{k}", False)
        assert list(rules.parent.glob("rules.h.*")), f"{compiler}: no precompiled header"
        for n, text in enumerate((refused, allowed)):
            plain = compile_case(compiler, text, tmp_path / f"plain-{k}-{n}")
            fast = compile_case(compiler, text, tmp_path / f"fast-{k}-{n}", rules=rules)
            assert (plain[0] == 0) == (fast[0] == 0) == (text is allowed), (compiler, plain, fast)
            assert ("cmdline" in plain[1]) == ("cmdline" in fast[1]) == (text is refused), (compiler, plain, fast)


@pytest.mark.parametrize("row", TABLE, ids=[f"{n}:{c}:{t}" for n, c, _, t, _, _ in TABLE])
def test_case(row, compiled):
    name, compiler, verdict, title, only, text = row
    status, err = compiled[row]
    if verdict == "allowed":
        assert status == 0, err
    else:
        assert status != 0, f"{title}: compiled"
        assert re.search(PIECES[name], err), err


def test_every_rule_has_its_ways_around_and_its_legitimate_code():
    for name in PIECES:
        verdicts = [c[0] for c in cases(name)]
        assert verdicts.count("refused") >= 5 and "allowed" in verdicts, name


# ---------------------------------------------------------------------------------------------
# What scripts/lint finds on Clang's syntax tree.

LINT_CASES = sorted(f for f in (HERE / "lint_cases").iterdir() if f.suffix in (".c", ".cpp"))


def marked(path):
    """(line, rule) of every line of a case file marked "finds: <rule>"."""
    out = set()
    for number, line in enumerate(path.read_text().splitlines(), 1):
        m = re.search(r"// finds: ([\w -]+)$", line)
        if m:
            out |= {(number, rule) for rule in m.group(1).split()}
    return out


def lint_cases(build, matcher=()):
    """The checker's findings over the case files, compiled in `build` as a target of the house
    would; with `matcher` (the flags that load the house's matcher), built with them first."""
    sys.path.insert(0, str(ROOT / "scripts"))
    from lintkit import cpp_rules

    if not shutil.which(cpp_rules.CLANG_QUERY):
        pytest.skip(f"{cpp_rules.CLANG_QUERY} not installed")
    build.mkdir(parents=True, exist_ok=True)
    flags = subprocess.run(["pkg-config", "--cflags", "glib-2.0", "sndfile", "libavformat"], capture_output=True,
                           text=True, check=True).stdout.split()
    includes = [f"-I{ROOT / 'backend/native' / p / 'include'}" for p in ("cmdline", "shown")]
    commands = [[*(["clang-14", "-std=c17"] if f.suffix == ".c" else ["clang++-14", "-std=c++20"]),
                 *includes, *flags, *matcher, "-c", str(f), "-o", f.stem + ".o"] for f in LINT_CASES]
    (build / "compile_commands.json").write_text(json.dumps([
        {"directory": str(build), "file": str(f), "command": shlex.join(command)}
        for f, command in zip(LINT_CASES, commands)]))
    if matcher:
        with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
            for r in pool.map(lambda c: subprocess.run(c, cwd=build, capture_output=True, text=True), commands):
                assert r.returncode == 0, r.stderr
    wanted = {f.relative_to(ROOT).as_posix() for f in LINT_CASES}
    return cpp_rules.check(ROOT, build, wanted)


@pytest.fixture(scope="module")
def linted(tmp_path_factory):
    """The checker's findings over the case files."""
    return lint_cases(tmp_path_factory.mktemp("lintbuild"))


def test_units_read_together_find_what_each_finds_alone(linted, tmp_path, monkeypatch):
    """The units that share a command are read in one parse; two that define one name (each
    case's main) cannot be, and are read alone: either way the findings are those of one parse
    per unit."""
    from lintkit import cpp_rules

    read_together, set_aside = [], []
    batch = cpp_rules.batch_matches

    def watched(cache, units, *rest):
        matches, named = batch(cache, units, *rest)
        (read_together if matches is not None else set_aside).append((len(units), named))
        return matches, named

    monkeypatch.setattr(cpp_rules, "batch_matches", watched)
    together = lint_cases(tmp_path / "together")
    assert any(n > 1 for n, _ in read_together)
    assert any(any(p.endswith("_without_end.cpp") or p.endswith("main_by_hand.cpp") for p in named)
               for _, named in set_aside)
    monkeypatch.setattr(cpp_rules, "batch_matches", lambda *a: (None, set()))
    alone = lint_cases(tmp_path / "alone")
    assert together == alone == linted


FOLDERS = HERE / "lint_folders"


@pytest.mark.parametrize("names, read_together", [(("one", "three"), True), (("one", "two", "three"), False)])
def test_units_with_folders_of_their_own_are_read_together_only_as_built(names, read_together, tmp_path,
                                                                         monkeypatch):
    """Units that differ only in their include folders are read in one parse with all their
    folders, when that parse opens exactly the files the build recorded for them; where a
    header of one name stands in two targets' folders, the parse would read one for both, and
    the units are read as built instead. The findings are the same either way."""
    sys.path.insert(0, str(ROOT / "scripts"))
    from lintkit import cpp_rules
    if not shutil.which(cpp_rules.CLANG_QUERY):
        pytest.skip(f"{cpp_rules.CLANG_QUERY} not installed")
    db, deps = [], {}
    for name in names:
        unit, folder = FOLDERS / name / "unit.cpp", FOLDERS / name / "include"
        obj = tmp_path / f"{name}.o"
        db.append({"directory": str(tmp_path), "file": str(unit),
                   "command": shlex.join(["clang++-14", "-std=c++20", f"-I{folder}", "-c", str(unit), "-o", str(obj)])})
        deps[str(obj)] = [str(unit), *(str(h) for h in folder.iterdir())]
    (tmp_path / "compile_commands.json").write_text(json.dumps(db))
    monkeypatch.setattr(cpp_rules, "dependencies", lambda build: deps)
    mixed = []
    batch = cpp_rules.batch_matches

    def watched(cache, units, *rest):
        matches, named = batch(cache, units, *rest)
        if len({cpp_rules.include_args(u) for u in units}) > 1:
            mixed.append(matches is not None)
        return matches, named

    monkeypatch.setattr(cpp_rules, "batch_matches", watched)
    files = [p for name in names for p in (FOLDERS / name).rglob("*") if p.is_file()]
    found = cpp_rules.check(ROOT, tmp_path, {p.relative_to(ROOT).as_posix() for p in files})
    assert {(f.path, f.line, f.rule) for f in found} == {
        (p.relative_to(ROOT).as_posix(), line, rule) for p in files for line, rule in marked(p)}
    assert mixed == [read_together]


@pytest.mark.parametrize("named", ["sources", "header", "whole tree"])
def test_a_unity_batch_is_read_for_its_sources(named, tmp_path, monkeypatch):
    """A target built in unity batches is in the build's database by its batches alone: CMake
    lists the generated file that includes a few sources, never the sources. What those sources
    and the headers only they include break is found through the batch, named or in the whole
    tree, at the source's own lines."""
    sys.path.insert(0, str(ROOT / "scripts"))
    from lintkit import cpp_rules
    if not shutil.which(cpp_rules.CLANG_QUERY):
        pytest.skip(f"{cpp_rules.CLANG_QUERY} not installed")
    header = FOLDERS / "one" / "include" / "part.h"
    sources = [HERE / "lint_cases" / "float_text.cpp", FOLDERS / "one" / "unit.cpp"]
    batch = tmp_path / "CMakeFiles" / "one.dir" / "Unity" / "unity_0_cxx.cxx"
    batch.parent.mkdir(parents=True)
    batch.write_text("/* generated by CMake */\n\n" + "".join(f'#include "{f}"\n\n' for f in sources))
    (tmp_path / "compile_commands.json").write_text(json.dumps([{"directory": str(tmp_path), "file": str(batch),
        "command": shlex.join(["clang++-14", "-std=c++20", f"-I{header.parent}", "-c", str(batch),
                               "-o", "CMakeFiles/one.dir/Unity/unity_0_cxx.cxx.o"])}]))
    monkeypatch.setattr(cpp_rules, "dependencies", lambda build: {
        str(tmp_path / "CMakeFiles" / "one.dir" / "Unity" / "unity_0_cxx.cxx.o"): [str(batch), *map(str, sources),
                                                                               str(header)]})
    files = {"sources": sources, "header": [header], "whole tree": [*sources, header]}[named]
    wanted = None if named == "whole tree" else {f.relative_to(ROOT).as_posix() for f in files}
    found = {(f.path, f.line, f.rule) for f in cpp_rules.check(ROOT, tmp_path, wanted)}
    assert found == {(f.relative_to(ROOT).as_posix(), line, rule) for f in files for line, rule in marked(f)} != set()


def _two_bindings(tmp_path, monkeypatch):
    """A build folder at `tmp_path` with the bindings of two modules (the same source, so the same
    names in each: each is read alone), and the marks of the findings in them; the checker
    module."""
    sys.path.insert(0, str(ROOT / "scripts"))
    from lintkit import cpp_rules
    if not shutil.which(cpp_rules.CLANG_QUERY) or not shutil.which(cpp_rules.CLANG):
        pytest.skip(f"{cpp_rules.CLANG_QUERY} or {cpp_rules.CLANG} not installed")
    nanobind = subprocess.run([sys.executable, "-m", "nanobind", "--include_dir"], capture_output=True, text=True,
                              check=True).stdout.strip()
    python = sysconfig.get_paths()["include"]
    source = FOLDERS / "binding" / "module.cpp"
    header = FOLDERS / "binding" / "include" / "part.h"
    entries, deps = [], {}
    for target in ("one", "two"):
        batch = tmp_path / "CMakeFiles" / f"{target}.dir" / "Unity" / "unity_0_cxx.cxx"
        batch.parent.mkdir(parents=True)
        batch.write_text(f'#include "{source}"\n')
        entries.append({"directory": str(tmp_path), "file": str(batch), "command": shlex.join([
            "c++", f"-D{target}_EXPORTS", f"-I{python}", f"-I{nanobind}", f"-I{header.parent}",
            f"-I{ROOT / 'cmake' / 'house' / 'tests' / target}", "-std=c++20", "-c", str(batch),
            "-o", f"CMakeFiles/{target}.dir/Unity/unity_0_cxx.cxx.o"])})
        deps[str(batch.parent / "unity_0_cxx.cxx.o")] = [str(batch), str(source), str(header),
                                                        os.path.join(nanobind, "nanobind", "nanobind.h")]
    (tmp_path / "compile_commands.json").write_text(json.dumps(entries))
    monkeypatch.setattr(cpp_rules, "dependencies", lambda build: deps)
    marks = {(f.relative_to(ROOT).as_posix(), line, rule) for f in (source, header) for line, rule in marked(f)}
    return cpp_rules, marks


def test_bindings_are_read_with_nanobind_precompiled(tmp_path, monkeypatch):
    """The bindings of two modules, each read alone (the same names in each), are read with one
    header of nanobind precompiled for both: the same findings as without it, in the source and in
    the module's own header."""
    cpp_rules, marks = _two_bindings(tmp_path, monkeypatch)
    found = {(f.path, f.line, f.rule) for f in cpp_rules.check(ROOT, tmp_path, None)}
    assert found == marks
    cache = tmp_path / "lint-cache"
    assert len(list(cache.glob("pch/*/nanobind.pch"))) == 1 and len(list(cache.glob("alone/*"))) == 2
    shutil.rmtree(cache)
    monkeypatch.setattr(cpp_rules, "CLANG", "no-such-compiler")
    assert {(f.path, f.line, f.rule) for f in cpp_rules.check(ROOT, tmp_path, None)} == marks
    assert not list(cache.glob("pch/*/nanobind.pch"))


def test_the_cache_holds_only_the_checkers_own_files(tmp_path, monkeypatch):
    """What stands at a name in the checker's cache is the checker's to replace: a link there is
    replaced, never what it names (the user's file, or a list of findings that would hide
    them); a FIFO is replaced, never waited on; and the folders made are the user's alone under
    any umask, so that the next write does not refuse them as folders others may write."""
    cpp_rules, marks = _two_bindings(tmp_path, monkeypatch)

    def check():
        return {(f.path, f.line, f.rule) for f in cpp_rules.check(ROOT, tmp_path, None)}

    assert check() == marks
    cache = tmp_path / "lint-cache"
    precious, empty = tmp_path / "precious.txt", tmp_path / "none.json"
    precious.write_text("mine")
    empty.write_text("[]")
    linked, fifo = sorted(cache.glob("*.json"))
    prefix = next(cache.glob("pch/*/nanobind.hpp"))
    for entry in (linked, fifo, prefix, cache / "queries.txt"):
        entry.unlink()
    linked.symlink_to(empty)
    (cache / "queries.txt").symlink_to(precious)
    os.mkfifo(fifo)
    os.mkfifo(prefix)
    shutil.rmtree(cache / "alone")
    earlier = os.umask(0)
    try:
        assert check() == marks
    finally:
        os.umask(earlier)
    assert (precious.read_text(), empty.read_text()) == ("mine", "[]")
    for entry in (cache, *cache.rglob("*")):
        mode = entry.lstat().st_mode
        assert (stat.S_ISDIR(mode) or stat.S_ISREG(mode)) and not mode & 0o022, (entry, oct(mode))
    # A cache folder others may write (made so by hand) stops the checker, saying which.
    (cache / "alone").chmod(0o777)
    for hit in cache.glob("*.json"):
        hit.unlink()
    with pytest.raises(cpp_rules.CheckerError, match=rf"cannot keep its cache: .*the folder {cache}/alone can be "
                                                      r"changed by other users \(everyone may write to it\)"):
        cpp_rules.check(ROOT, tmp_path, None)


def test_a_unity_batch_built_outside_the_rules_is_a_finding_on_its_sources(tmp_path):
    """A batch's command is each of its sources': built with the refusals silenced, each source
    is a finding; a test's program that compiles a piece's source beside its own tests stands
    outside the rules with it."""
    sys.path.insert(0, str(ROOT / "scripts"))
    from lintkit import cpp_rules

    def batch(target, rels, *flags):
        f = tmp_path / "CMakeFiles" / f"{target}.dir" / "Unity" / "unity_0_cxx.cxx"
        f.parent.mkdir(parents=True)
        f.write_text("".join(f'#include "{ROOT / rel}"\n' for rel in rels))
        return {"directory": str(tmp_path), "file": str(f),
                "command": shlex.join(["c++", *flags, "-c", str(f), "-o", "x.o"])}

    (tmp_path / "compile_commands.json").write_text(json.dumps([
        batch("host", ["src/engine/host/a.cpp", "src/engine/host/b.cpp"], "-O2", "-w"),
        batch("host_outside", ["src/engine/host/c.cpp"], "-DVONTRA_OUTSIDE_THE_HOUSE_RULES"),
        batch("host_tests", ["src/engine/host/tests/host_test.cpp", "src/engine/host/d.cpp"],
              "-DVONTRA_OUTSIDE_THE_HOUSE_RULES", "-w"),
        batch("quiet", ["src/engine/host/e.cpp"], "-O2", "-Wall", "-Werror"),
    ]))
    found = sorted(rel for rel, rule, _ in cpp_rules.opted_out(tmp_path, ROOT))
    assert found == ["src/engine/host/a.cpp", "src/engine/host/b.cpp", "src/engine/host/c.cpp"]


@pytest.fixture(scope="module")
def matched(tmp_path_factory, linted):
    """The case files compiled with the house's matcher (the plugin the asan configuration builds,
    named by VONTRA_HOUSE_MATCHER_PLUGIN): the build's folder and the checker module."""
    from lintkit import cpp_rules
    plugin = os.environ.get("VONTRA_HOUSE_MATCHER_PLUGIN")
    assert plugin, "VONTRA_HOUSE_MATCHER_PLUGIN names no plugin (the asan configuration's CTest entry gives it)"
    build = tmp_path_factory.mktemp("matched")
    queries = build / "queries.txt"
    queries.write_text(cpp_rules.query_text())
    lint_cases(build, [f"-fplugin={plugin}", *cpp_rules.matcher_flags(str(queries), str(ROOT))])
    return build, cpp_rules


# What may stand beside a unit's object in place of what the compiler wrote for the unit as it is now.
NOT_STANDING = {
    "a file it read has changed": lambda data, source: {**data, "read": {**data["read"], source: "0" * 64}},
    "its source is not among what it read": lambda data, source: {
        **data, "read": {f: d for f, d in data["read"].items() if f != source}},
    "other queries": lambda data, source: {**data, "key": "0" * 64},
    "cut short": lambda data, source: json.dumps(data)[:40],
    "not the matcher's": lambda data, source: [],
    "nothing": lambda data, source: None,
}


@pytest.mark.parametrize("standing", NOT_STANDING)
def test_what_the_compiler_wrote_is_read_while_it_stands(standing, matched, linted, monkeypatch):
    """A unit built with the house's matcher is not parsed again: what the compiler wrote beside
    its object finds what clang-query finds in it. What no longer stands for the unit as it is now
    (see NOT_STANDING) is not read: the unit is parsed again, and finds the same."""
    build, cpp_rules = matched
    wanted = {f.relative_to(ROOT).as_posix() for f in LINT_CASES}
    real = cpp_rules.CLANG_QUERY
    monkeypatch.setattr(cpp_rules, "CLANG_QUERY", "no-such-clang-query")
    assert cpp_rules.check(ROOT, build, wanted) == linted
    written = build / "float_text.o.house"
    kept = written.read_text()
    changed = NOT_STANDING[standing](json.loads(kept), str(LINT_CASES[1]))
    assert LINT_CASES[1].name == "float_text.cpp"
    try:
        if changed is None:
            written.unlink()
        else:
            written.write_text(changed if isinstance(changed, str) else json.dumps(changed))
        with pytest.raises(cpp_rules.CheckerError, match="no-such-clang-query"):
            cpp_rules.check(ROOT, build, wanted)
        monkeypatch.setattr(cpp_rules, "CLANG_QUERY", real)
        assert cpp_rules.check(ROOT, build, wanted) == linted
    finally:
        written.write_text(kept)


@pytest.mark.parametrize("standing", ["fifo", "link"])
def test_the_builds_queries_are_its_own(standing, tmp_path):
    """The queries the build hands the matcher are written at configure time as the build's own
    file: a FIFO at their name is replaced, never waited on; a link, never followed."""
    sys.path.insert(0, str(ROOT / "scripts"))
    from lintkit import cpp_rules
    queries, precious = tmp_path / "queries.txt", tmp_path / "precious.txt"
    precious.write_text("mine")
    if standing == "fifo":
        os.mkfifo(queries)
    else:
        queries.symlink_to(precious)
    # (a bound on a hang, not a wait: the command takes a fraction of a second)
    done = subprocess.run([sys.executable, "-m", "lintkit.cpp_rules", "matcher", str(queries), str(ROOT)],
                          cwd=ROOT / "scripts", capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert stat.S_ISREG(queries.lstat().st_mode) and queries.read_text() == cpp_rules.query_text()
    assert precious.read_text() == "mine"
    assert f"-fplugin-arg-house_matcher-key={cpp_rules.matcher_key()}" in done.stdout


@pytest.mark.parametrize("case", LINT_CASES, ids=[f.name for f in LINT_CASES])
def test_lint_case(case, linted):
    rel = case.relative_to(ROOT).as_posix()
    found = {(f.line, f.rule) for f in linted if f.path == rel}
    assert found == marked(case)


def test_lint_findings_read_as_the_command_prints_them(linted):
    """path:line: rule: what to use instead."""
    assert linted and all(re.fullmatch(r"cmake/house/tests/lint_cases/\w+\.c(pp)?:\d+: [\w-]+: .+", str(f))
                          for f in linted)


def test_a_unit_opted_out_of_the_rules_other_than_by_its_piece_is_a_finding(tmp_path):
    """The compile database says what each unit is built with: a flag that silences the
    refusals, a piece's opt-out on another target, or a program outside the rules that is no
    test's is a finding on that unit; the pieces' own opt-outs and the tests' programs pass."""
    sys.path.insert(0, str(ROOT / "scripts"))
    from lintkit import cpp_rules

    def unit(rel, *flags):
        return {"directory": str(tmp_path), "file": str(ROOT / rel),
                "command": shlex.join(["c++", *flags, "-c", str(ROOT / rel), "-o", "x.o"])}

    (tmp_path / "compile_commands.json").write_text(json.dumps([
        unit("src/engine/host/a.cpp", "-O2", "-Wno-deprecated-declarations"),
        unit("src/engine/host/b.cpp", "-DVONTRA_OWNS_FILE_WRITES"),
        unit("src/engine/host/c.cpp", "-DVONTRA_OUTSIDE_THE_HOUSE_RULES"),
        unit("src/engine/host/d.cpp", "-w"),
        unit("backend/native/userfile/src/output.cpp", "-DVONTRA_OWNS_FILE_WRITES", "-DVONTRA_OWNS_SWEEPS"),
        unit("backend/native/cmdline/src/read.cpp", "-DVONTRA_OWNS_COMMAND_LINE"),
        unit("engine-core/tests/mixer_test.cpp", "-DVONTRA_OUTSIDE_THE_HOUSE_RULES", "-w"),
        unit("src/engine/host/e.cpp", "-O2", "-Wall", "-Werror"),
    ]))
    found = sorted(rel for rel, rule, _ in cpp_rules.opted_out(tmp_path, ROOT))
    assert found == ["src/engine/host/a.cpp", "src/engine/host/b.cpp", "src/engine/host/c.cpp",
                     "src/engine/host/d.cpp"]
