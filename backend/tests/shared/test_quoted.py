"""Paths written into scripts and build files, quoted for what reads them.

Each quoter against its real reader, over the names users give their folders (a space, an
apostrophe, double quotes, `$`, a backslash, letters beyond ASCII, a newline): sh runs the
script, `cmake -P` reads the CMake file, and the build's launcher of the backend is packed and
started from such a folder. Then the guard: the whole source read for a script or build file
written with a value put into its text by hand, outside the quoters (the C++ ones are tested
against sh and GLib's desktop-entry launcher in backend/native/quoted/tests).
"""

from __future__ import annotations

import ast
import functools
import os
import re
import subprocess
import tarfile
from pathlib import Path

import pytest

import quoted

ROOT = Path(os.environ.get("VONTRA_SOURCE_DIR") or Path(__file__).resolve().parents[3])
# The children run without the sanitizer runtime a sanitized test run preloads.
ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

HOSTILE = [
    "My Projects/Bob's Müsik vontra",
    'a "quoted" \'word\'',
    "$HOME $(id) ${x} `id`",
    "back\\slash \\n \\\\ \\'",
    "a\nnew line and a\ttab",
    ";&|<>*?[]~#!{} (x) @v@",
    "-n",
]


def run(argv: list, **kw) -> subprocess.CompletedProcess[bytes]:
    """Runs a program to its end, its output kept."""
    return subprocess.run(argv, env=ENV, capture_output=True, timeout=120, check=False, **kw)


def words(out: bytes) -> list[str]:
    """The words a run printed, each followed by a NUL."""
    return out.decode("utf-8", "surrogateescape").split("\0")[:-1]


def folder_named(base: Path, value: str) -> Path:
    """A folder whose own name is `value` (a slash in it read as another folder)."""
    folder = base / value.strip("/")
    folder.mkdir(parents=True)
    return folder


def test_sh_words_come_back_unchanged(tmp_path: Path) -> None:
    values = [*HOSTILE, "", "not UTF-8: \udcff\udcfe"]
    script = tmp_path / "words"
    script.write_text("#!/bin/sh\nprintf '%s\\0' " + " ".join(quoted.sh(v) for v in values) + "\n",
                      errors="surrogateescape")
    script.chmod(0o755)
    done = run([script])
    assert done.returncode == 0, done.stderr
    assert words(done.stdout) == values


@pytest.mark.parametrize("value", HOSTILE)
def test_cmake_arguments_come_back_unchanged(tmp_path: Path, value: str) -> None:
    # A file included from a folder of that name writes the value itself: both paths and the
    # value pass through CMake's reading as they are. (include() takes a backslash in a path
    # for a separator, whatever the quoting: that folder goes without its backslashes.)
    folder = folder_named(tmp_path, value.replace("\\", ""))
    out = folder / "out.txt"
    (folder / "part.cmake").write_text(f"file(WRITE {quoted.cmake(out)} {quoted.cmake(value)})\n")
    (tmp_path / "main.cmake").write_text(f"include({quoted.cmake(folder / 'part.cmake')})\n")
    done = run(["cmake", "-P", tmp_path / "main.cmake"])
    assert done.returncode == 0, done.stderr
    assert out.read_text() == value


def test_a_nul_is_refused() -> None:
    for quote in (quoted.sh, quoted.cmake):
        with pytest.raises(ValueError):
            quote("a\0b")


@pytest.mark.parametrize("value", HOSTILE)
def test_the_backends_launcher_starts_its_interpreter_from_any_folder(tmp_path: Path, value: str) -> None:
    # The interpreter in a folder of that name, as the project's .venv in such a checkout: a
    # stand-in that prints how it was started.
    python = folder_named(tmp_path / "checkout", value) / "python"
    python.write_text("#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\"\n")
    python.chmod(0o755)
    standin, ffprobe, out = tmp_path / "main.py", tmp_path / "ffprobe", tmp_path / "resources"
    standin.write_text("")
    ffprobe.write_text("")
    out.mkdir()
    done = run(["cmake", f"-DSTANDIN={standin}", f"-DPYTHON={python}", f"-DOUT={out}", f"-DFFPROBE={ffprobe}",
                "-P", ROOT / "src" / "backend_cleanup" / "pack_bundle.cmake"])
    assert done.returncode == 0, done.stderr
    with tarfile.open(out / "quarn-backend.tar") as tar:
        tar.extractall(tmp_path / "installed", filter="tar")
    backend = tmp_path / "installed" / "quarn-backend" / "quarn-backend"
    done = run([backend, "--port", "8123"])
    assert done.returncode == 0, done.stderr
    assert words(done.stdout) == [str(python), f"{backend.parent}/_internal/main.py", "--port", "8123"]


# ---------------------------------------------------------------------------------------------
# The guard: every value put into the text of a script or a build file goes through a quoter.

# What marks a text as a script's or a build file's: a program's first line, a command run by
# exec, a desktop entry, a CMake command.
MARKERS = re.compile(r"#!/|^\s*exec\s|\[Desktop Entry\]|^Exec=|"
                     r"^\s*(include|add_subdirectory|cmake_minimum_required|project|file|execute_process|"
                     r"add_custom_command|add_custom_target)\s*\(", re.M)
# A program's first line alone, with its body appended: the body is checked where it is built.
HEADER = re.compile(r"#![^\n]*\n")
SKIPPED = {".git", ".venv", "node_modules", "dist", "__pycache__"}


def sources(root: Path):
    """(path, language) of every source file of the project, the build folders left out."""
    for dirpath, dirnames, filenames in os.walk(root):
        here = Path(dirpath)
        dirnames[:] = [d for d in dirnames if d not in SKIPPED and not (here == root and d == "build")]
        for name in filenames:
            path = here / name
            suffix = path.suffix
            if suffix == ".py":
                yield path, "python"
            elif suffix in (".cpp", ".h", ".cc", ".hpp"):
                yield path, "cpp"
            elif suffix == ".cmake" or name == "CMakeLists.txt":
                yield path, "cmake"
            elif suffix in (".ts", ".tsx", ".mts", ".js", ".mjs"):
                yield path, "js"
            elif not suffix and path.is_file():
                with open(path, "rb") as f:
                    first = f.readline(200)
                if first.startswith(b"#!") and (b"sh" in first.split(b"/")[-1] or b"env bash" in first):
                    yield path, "shell"
                elif first.startswith(b"#!") and b"python" in first:
                    yield path, "python"


# Python: the syntax tree's texts built from pieces (f-strings, +, %, str.format).

def _is_quoter(node: ast.AST) -> bool:
    """Whether `node` names one of the quoters (quoted.sh, quoted.cmake)."""
    return (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id == "quoted")


def _quoted(value: ast.AST) -> bool:
    """Whether an interpolated value is a constant or went through a quoter."""
    if isinstance(value, ast.Constant):
        return True
    if not isinstance(value, ast.Call):
        return False
    if _is_quoter(value.func):
        return True
    # " ".join(quoted.sh(w) for w in words), " ".join(map(quoted.sh, words))
    if isinstance(value.func, ast.Attribute) and value.func.attr == "join" and value.args:
        arg = value.args[0]
        if isinstance(arg, (ast.GeneratorExp, ast.ListComp)):
            return _quoted(arg.elt)
        if isinstance(arg, ast.Call) and isinstance(arg.func, ast.Name) and arg.func.id == "map" and arg.args:
            return _is_quoter(arg.args[0])
    return False


def _python_texts(tree: ast.AST):
    """(node, constant text, interpolated values, body) of every text built from pieces; body
    names the variable appended to a program's first line, where that is all the text is."""
    statements = tree.body if isinstance(getattr(tree, "body", None), list) else []
    constants = {t.id: n.value.value for n in statements if isinstance(n, ast.Assign)
                 for t in n.targets if isinstance(t, ast.Name)
                 and isinstance(n.value, ast.Constant) and isinstance(n.value.value, str)}

    def template(node: ast.AST) -> str | None:
        if isinstance(node, ast.Constant) and isinstance(node.value, str):
            return node.value
        if isinstance(node, ast.Name):
            return constants.get(node.id)
        return None

    inner: set[int] = set()
    for node in ast.walk(tree):
        if id(node) in inner:
            continue
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add):
            operands: list[ast.AST] = []
            stack = [node]
            while stack:
                n = stack.pop()
                if isinstance(n, ast.BinOp) and isinstance(n.op, ast.Add):
                    inner.add(id(n))
                    stack += [n.right, n.left]
                else:
                    operands.append(n)
            texts, values = [], []
            for o in operands:
                if isinstance(o, ast.Constant) and isinstance(o.value, str):
                    texts.append(o.value)
                elif isinstance(o, ast.JoinedStr):
                    inner.add(id(o))
                    texts += [p.value for p in o.values if isinstance(p, ast.Constant)]
                    values += [p.value for p in o.values if isinstance(p, ast.FormattedValue)]
                else:
                    values.append(o)
            if texts:
                # A program's first line and its body, built elsewhere.
                header = (len(operands) in (2, 3) and isinstance(operands[1], ast.Name)
                          and HEADER.fullmatch(texts[0] or "") is not None and texts[1:] in ([], ["\n"]))
                yield node, "".join(texts), values, operands[1].id if header else None
        elif isinstance(node, ast.JoinedStr):
            yield (node, "".join(p.value for p in node.values if isinstance(p, ast.Constant)),
                   [p.value for p in node.values if isinstance(p, ast.FormattedValue)], None)
        elif isinstance(node, ast.BinOp) and isinstance(node.op, ast.Mod) and template(node.left) is not None:
            right = node.right.elts if isinstance(node.right, ast.Tuple) else [node.right]
            yield node, template(node.left), right, None
        elif (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "format"
              and template(node.func.value) is not None):
            yield node, template(node.func.value), [*node.args, *(k.value for k in node.keywords)], None


_parse = functools.lru_cache(maxsize=None)(ast.parse)


def python_writers(text: str) -> dict[str, int]:
    """The functions that write a program from a body they are given: name -> the body's place
    among their arguments."""
    writers: dict[str, int] = {}
    if "#!" not in text:
        return writers
    for function in ast.walk(_parse(text)):
        if isinstance(function, (ast.FunctionDef, ast.AsyncFunctionDef)):
            params = [a.arg for a in function.args.args]
            for _, _, _, body in _python_texts(function):
                if body in params:
                    writers[function.name] = params.index(body)
    return writers


def python_findings(text: str, writers: dict[str, int] = {}) -> list[int]:
    """The lines of a Python source that put a value into a script's or build file's text by
    hand, or hand one so built to a writer of programs."""
    tree = _parse(text)
    found = {node.lineno for node, constant, values, body in _python_texts(tree)
             if not body and MARKERS.search(constant) and not all(_quoted(v) for v in values)}
    # A body handed to a writer of programs is a script, whatever it says.
    for call in ast.walk(tree):
        if not isinstance(call, ast.Call):
            continue
        name = call.func.id if isinstance(call.func, ast.Name) else getattr(call.func, "attr", None)
        if name in writers and len(call.args) > writers[name]:
            arg = ast.Expression(call.args[writers[name]])
            if any(not body and not all(_quoted(v) for v in values) for _, _, values, body in _python_texts(arg)):
                found.add(call.lineno)
    return sorted(found)


# C++: a token stream; texts are chains of operands joined by + (or written with << into a
# stream), at least one of them a string literal.

_CPP_TOKEN = re.compile(r"""
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^(\s]*)\((?P<body>.*?)\)(?P=delim)")
  | (?P<string>(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*")
  | (?P<char>'(?:[^'\\\n]|\\.)*')
  | (?P<word>[A-Za-z_][A-Za-z_0-9]*|\d[\w.']*)
  | (?P<op>::|<<=|<<|>>|->|&&|\|\||[-+*/%=<>!&|^~?:;,.(){}\[\]\#])
  | (?P<space>\s+)
  | (?P<other>.)
""", re.S | re.X)
_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "0": "\0"}
_STOPS = {",", "=", "?", ":", "&&", "||", "return", "+", "<<"}
_ENDS = {";", "{", "}", "#"}  # a statement's or a block's end: no operand reaches past one


@functools.lru_cache(maxsize=None)
def _cpp_tokens(text: str) -> list[tuple[str, str, int]]:
    """(kind, text, line) of each token, comments left out; a string literal's text unescaped."""
    tokens, line = [], 1
    for m in _CPP_TOKEN.finditer(text):
        kind = m.lastgroup if m.lastgroup != "delim" and m.lastgroup != "body" else "raw"
        at, line = line, line + m.group().count("\n")
        if kind in ("comment", "space"):
            continue
        if kind == "raw":
            tokens.append(("string", m.group("body"), at))
        elif kind == "string":
            body = m.group()[m.group().index('"') + 1:-1]
            tokens.append(("string", re.sub(r"\\(.)", lambda e: _ESCAPES.get(e.group(1), e.group(1)), body), at))
        else:
            tokens.append((kind, m.group(), at))
    return tokens


def _operand(tokens: list, at: int, step: int) -> int:
    """The far end of the operand that starts at `at` and runs in the direction `step`."""
    depth, i = 0, at
    opening, closing = ("(", "["), (")", "]")
    while 0 <= i < len(tokens):
        kind, value, _ = tokens[i]
        if kind == "string":
            pass
        elif value in _ENDS:
            break
        elif value in (opening if step > 0 else closing):
            depth += 1
        elif value in (closing if step > 0 else opening):
            if depth == 0:
                break
            depth -= 1
        elif depth == 0 and value in _STOPS:
            break
        i += step
    return i - step


def _cpp_chains(tokens: list):
    """(line, texts, values, operands) of every chain holding a string literal."""
    seen: set[int] = set()
    for i, (kind, _, line) in enumerate(tokens):
        if kind != "string" or i in seen:
            continue
        # The operator chain around the literal: operands as (first, last) token indexes.
        first = _operand(tokens, i, -1)
        last = _operand(tokens, i, 1)
        operands = [(first, last)]
        op = None
        j = first - 1
        while j >= 0 and tokens[j][1] in ("+", "<<") and op in (None, tokens[j][1]):
            op = tokens[j][1]
            start = _operand(tokens, j - 1, -1)
            operands.insert(0, (start, j - 1))
            j = start - 1
        j = last + 1
        while j < len(tokens) and tokens[j][1] in ("+", "<<") and op in (None, tokens[j][1]):
            op = tokens[j][1]
            end = _operand(tokens, j + 1, 1)
            operands.append((j + 1, end))
            j = end + 1
        if op == "<<":
            operands = operands[1:]  # the stream written to
        texts, values = [], []
        for a, b in operands:
            span = tokens[a:b + 1]
            if span and all(t[0] == "string" for t in span):
                seen.update(range(a, b + 1))
                texts.append("".join(t[1] for t in span))
            else:
                values.append(span)
        yield line, texts, values, operands


def _cpp_quoted(value: list) -> bool:
    """Whether an operand is a call of a quoter (quoted::sh, quoted::desktop_exec)."""
    return len(value) >= 2 and value[0][1] == "quoted" and value[1][1] == "::"


def _cpp_header_and_body(texts: list, values: list) -> str | None:
    """The body's name, where a chain is a program's first line and a body built elsewhere."""
    if (texts and HEADER.fullmatch(texts[0]) and texts[1:] in ([], ["\n"]) and len(values) == 1
            and len(values[0]) == 1 and values[0][0][0] == "word"):
        return values[0][0][1]
    return None


_CPP_DEFINITION = re.compile(r"\b(\w+)\s*\(([^;{}()]*)\)\s*(?:const\s*)?(?:noexcept\s*)?\{")


def cpp_writers(text: str) -> dict[str, int]:
    """The functions that write a program from a body they are given: name -> the body's place
    among their arguments."""
    writers: dict[str, int] = {}
    if "#!" not in text:
        return writers
    lines = text.splitlines(keepends=True)
    offsets = [0]
    for line in lines:
        offsets.append(offsets[-1] + len(line))
    for line, texts, values, _ in _cpp_chains(_cpp_tokens(text)):
        body = _cpp_header_and_body(texts, values)
        if body is None:
            continue
        definitions = list(_CPP_DEFINITION.finditer(text, 0, offsets[line]))
        if definitions:
            params = [p.split()[-1].lstrip("&*") if p.split() else "" for p in definitions[-1].group(2).split(",")]
            if body in params:
                writers[definitions[-1].group(1)] = params.index(body)
    return writers


def cpp_findings(text: str, writers: dict[str, int] = {}) -> list[int]:
    """The lines of a C++ source that put a value into a script's or desktop entry's text by
    hand, or hand one so built to a writer of programs."""
    tokens = _cpp_tokens(text)
    found = set()
    for line, texts, values, _ in _cpp_chains(tokens):
        if not texts or not MARKERS.search("".join(texts)) or _cpp_header_and_body(texts, values):
            continue
        if not all(_cpp_quoted(v) for v in values):
            found.add(line)
    # A body handed to a writer of programs is a script, whatever it says.
    for i, (kind, name, line) in enumerate(tokens[:-1]):
        if kind != "word" or name not in writers or tokens[i + 1][1] != "(":
            continue
        args, depth, start = [], 0, i + 2
        for j in range(i + 2, len(tokens)):
            value = tokens[j][1] if tokens[j][0] != "string" else None
            if value in ("(", "["):
                depth += 1
            elif value in (")", "]") and depth:
                depth -= 1
            elif value in (",", ")") and depth == 0:
                args.append(tokens[start:j])
                start = j + 1
                if value == ")":
                    break
        if len(args) <= writers[name] or not any(t[0] == "string" for t in args[writers[name]]):
            continue
        operands, depth, current = [], 0, []
        for t in args[writers[name]]:
            if t[0] != "string" and t[1] in ("(", "["):
                depth += 1
            elif t[0] != "string" and t[1] in (")", "]"):
                depth -= 1
            if t[0] != "string" and t[1] == "+" and depth == 0:
                operands.append(current)
                current = []
            else:
                current.append(t)
        operands.append(current)
        if not all(all(t[0] == "string" for t in o) or _cpp_quoted(o) for o in operands):
            found.add(line)
    return sorted(found)


# CMake: files written with a value in their text, and commands the build tool's shell runs
# without CMake quoting their arguments for it (VERBATIM).

_CMAKE_TOP = re.compile(r"#[^\n]*|\[(=*)\[.*?\]\1\]|([A-Za-z_]\w*)\s*\(|.", re.S)
_CMAKE_ARG = re.compile(r'\s+|#[^\n]*|"(?:[^"\\]|\\.)*"|\[(=*)\[.*?\]\1\]|\(|\)|(?:[^\s()#"\\]|\\.)+', re.S)


def _cmake_commands(text: str):
    """(name, arguments, line) of every command; an argument as written, quotes kept."""
    i, n = 0, len(text)
    while i < n:
        m = _CMAKE_TOP.match(text, i)
        i = m.end()
        if not m.group(2):
            continue
        line, args, depth = text.count("\n", 0, m.start()) + 1, [], 1
        while i < n and depth:
            a = _CMAKE_ARG.match(text, i)
            if not a:
                break
            i = a.end()
            token = a.group()
            if token == "(":
                depth += 1
            elif token == ")":
                depth -= 1
            elif not token.isspace() and not token.startswith("#"):
                args.append(token)
        yield m.group(2).lower(), args, line


def cmake_findings(text: str) -> list[int]:
    """The lines of a CMake file that write a file holding a script with a value put in by hand,
    or add a custom command without VERBATIM."""
    found = set()
    commands = list(_cmake_commands(text))
    own = {args[0] for name, args, _ in commands if name == "vontra_sh_quote" and args}
    for name, args, line in commands:
        if name == "file" and args[:1] and args[0] in ("WRITE", "APPEND", "GENERATE", "CONFIGURE"):
            content = " ".join(args[2:])
            if MARKERS.search(content.replace("\\n", "\n")) and \
                    any(v not in own for v in re.findall(r"\$\{(\w+)\}", content)):
                found.add(line)
        elif name in ("add_custom_command", "add_custom_target") and "COMMAND" in args and "VERBATIM" not in args:
            found.add(line)
    return sorted(found)


def js_findings(text: str) -> list[int]:
    """The lines of a JavaScript or TypeScript source that put a value into a script's text."""
    found = set()
    for m in re.finditer(r"`(?:[^`\\]|\\.)*`", text, re.S):
        if MARKERS.search(m.group()) and "${" in m.group():
            found.add(text.count("\n", 0, m.start()) + 1)
    for n, line in enumerate(text.splitlines(), 1):
        if MARKERS.search(line.replace("\\n", "\n")) and re.search(r"""['"]\s*\+|\+\s*['"]""", line):
            found.add(n)
    return sorted(found)


def shell_findings(text: str) -> list[int]:
    """The lines of a shell script that write a here-document whose word is not quoted into a file."""
    # A here-document written into a file takes the script's variables unless its word is quoted.
    return [n for n, line in enumerate(text.splitlines(), 1)
            if re.search(r">\s*\S+.*<<-?\s*[A-Za-z_]\w*\b|<<-?\s*[A-Za-z_]\w*\b.*>\s*\S+", line)]


FINDERS = {"python": python_findings, "cpp": cpp_findings, "cmake": cmake_findings, "js": js_findings,
           "shell": shell_findings}
WRITERS = {"python": python_writers, "cpp": cpp_writers}


def bypasses(root: Path) -> list[str]:
    """Every place under `root` that writes a value into a script or build file by hand."""
    texts = []
    for path, language in sources(root):
        try:
            texts.append((path, language, path.read_text(encoding="utf-8")))
        except (UnicodeDecodeError, OSError):
            continue
    writers: dict[str, dict[str, int]] = {language: {} for language in WRITERS}
    for path, language, text in texts:
        if language in WRITERS:
            writers[language].update(WRITERS[language](text))
    out = []
    for path, language, text in texts:
        found = FINDERS[language](text, writers[language]) if language in WRITERS else FINDERS[language](text)
        out += [f"{path.relative_to(root)}:{line}" for line in found]
    return out


# Each language's ways of writing a value into a script or a build file, by hand (found) and
# through the quoters (not found).
GUARD_CASES = [
    ("python", "p.write_text(f\"#!/bin/sh\\nexec '{python}' \\\"$@\\\"\\n\")", True),
    ("python", "p.write_text(f\"#!/bin/sh\\nexec {quoted.sh(python)} \\\"$@\\\"\\n\")", False),
    ("python", "T = '#!/bin/sh\\nenv {real} \"$@\"\\n'\np.write_text(T.format(real=REAL))", True),
    ("python", "T = '#!/bin/sh\\nenv {real} \"$@\"\\n'\np.write_text(T.format(real=quoted.sh(REAL)))", False),
    ("python", "T = 'project(x NONE)\\ninclude({module})\\n'\np.write_text(T.format(module=ROOT / 'x.cmake'))", True),
    ("python", "p.write_text('#!/bin/sh\\nexec ' + ' '.join(map(quoted.sh, words)) + ' \"$@\"')", False),
    ("python", "p.write_text('#!/bin/sh\\nexec ' + ' '.join(words))", True),
    ("python", "p.write_text('#!/bin/sh\\n' + body + '\\n')", False),
    ("python", "def tool(name, body):\n    p.write_text('#!/bin/sh\\n' + body)\ntool('x', f\"cat '{wav}'\")", True),
    ("python", "def tool(name, body):\n    p.write_text('#!/bin/sh\\n' + body)\ntool('x', f'cat {quoted.sh(wav)}')", False),
    ("python", "p.write_text(f'cat \"{wav}\"\\nexec cp \"{wav}\" \"$last\"\\n')", True),
    ("cpp", "write_script(d, \"ffprobe\", \"echo x >> '\" + (d / \"n\").string() + \"'\\nexec /usr/bin/ffprobe\");", True),
    ("cpp", "void w(const path& d, const std::string& body) { write_file(d, \"#!/bin/sh\\n\" + body + \"\\n\"); }\n"
            "void f() { w(d, \"cat '\" + json.string() + \"'\"); }", True),
    ("cpp", "void w(const path& d, const std::string& body) { write_file(d, \"#!/bin/sh\\n\" + body + \"\\n\"); }\n"
            "void f() { w(d, \"cat \" + quoted::sh(json.string())); }", False),
    ("cpp", "write_script(d, \"ffprobe\", \"echo x >> \" + quoted::sh((d / \"n\").string()) + \"\\nexec f\");", False),
    ("cpp", "write_file(p, \"#!/bin/sh\\n\" + body + \"\\n\");", False),
    ("cpp", "std::ofstream(p) << \"[Desktop Entry]\\nExec=\" << program.string() << \" %U\\n\";", True),
    ("cpp", "std::ofstream(p) << \"[Desktop Entry]\\nExec=\" << quoted::desktop_exec(program) << \" %U\\n\";", False),
    ("cpp", "std::ofstream(p) << R\"(#!/bin/sh\nexec \")\" << exe << \"\\n\";", True),
    ("cmake", "file(WRITE ${t}/l \"#!/bin/sh\\nexec '${PYTHON}' \\\"$@\\\"\\n\")", True),
    ("cmake", "vontra_sh_quote(_p \"${PYTHON}\")\nfile(WRITE ${t}/l \"#!/bin/sh\\nexec ${_p} \\\"$@\\\"\\n\")", False),
    ("cmake", "add_custom_command(OUTPUT o COMMAND ${CMAKE_COMMAND} -DX=${CMAKE_SOURCE_DIR} -P x.cmake)", True),
    ("cmake", "add_custom_command(OUTPUT o COMMAND ${CMAKE_COMMAND} -DX=${CMAKE_SOURCE_DIR} -P x.cmake VERBATIM)",
     False),
    ("js", "writeFileSync(p, `#!/bin/sh\\nexec '${node}' \"$@\"\\n`);", True),
    ("js", "writeFileSync(p, '#!/bin/sh\\nexec ' + node + ' \"$@\"');", True),
    ("shell", "cat > \"$bin/npm\" <<EOF\n#!/bin/sh\nexec \"$node\"\nEOF", True),
    ("shell", "cat > \"$bin/npm\" <<'EOF'\n#!/bin/sh\nexec \"$node\"\nEOF", False),
]


@pytest.mark.parametrize("language, text, found", GUARD_CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(GUARD_CASES)])
def test_the_guard_finds_a_value_written_by_hand(language: str, text: str, found: bool) -> None:
    writers = WRITERS[language](text) if language in WRITERS else None
    assert bool(FINDERS[language](text, writers) if writers is not None else FINDERS[language](text)) == found


def test_no_script_or_build_file_is_written_with_a_value_outside_the_quoters() -> None:
    found = bypasses(ROOT)
    assert not found, "written by hand, not through quoted.sh / quoted.cmake / quoted::sh / " \
                      "quoted::desktop_exec / vontra_sh_quote, or a custom command without VERBATIM:\n" + "\n".join(found)
