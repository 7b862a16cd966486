"""The house rules of the shell scripts and the CMake files, read on their own syntax: shell
through tree-sitter's bash grammar, CMake through a tokenizer of CMake's own grammar (command
invocations and their bracket, quoted and unquoted arguments).

- quoted: a script that sh runs (`sh -c`, `eval`, a here-document or an echo written into a
  file, a `file(WRITE)`/`configure_file` of CMake) takes no value that did not go through a
  quoter (CMake's `vontra_sh_quote`, bash's `${x@Q}`/`printf %q`); a CMake custom command is
  VERBATIM, and VERBATIM quotes its arguments for CMake, not for the sh inside an `sh -c`;
- leftover: a shell script sweeps no shared temporary folder (`rm /tmp/x-*`, `find /tmp -delete`,
  `find /tmp -exec unlink`, a listing of it handed to `xargs rm`);
- checkout: a walk through the checkout's root (`find` of it in a script, a `file(GLOB_RECURSE)`
  from it): it enters the build trees, which a build beside it changes as the walk goes;
- userfile: a shell script writes no file by itself (a redirection, tee, cp, mv, install, ln,
  dd, ffmpeg's output): only into a folder or file it made for itself (mktemp), onto a device, or
  where SKIPS says why it may. A command's program is followed through the script's variables
  (and a default's own); one the script takes from outside (the environment, `read`, its
  arguments) may be any program, and what it writes through an output argument is found.
- seeded: ffmpeg's generators given no seed in a filter graph of a command's words (seeded.py),
  and in tests `$RANDOM`: a test's random input drawn from no seed it names.
"""

from __future__ import annotations

import os
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path

from lintkit import commands, seeded
from lintkit.driver import CheckerError, Finding

NAME = "shell_cmake"

# ---------------------------------------------------------------------------------------------
# Where a rule does not apply, and why: (file, rule, the written target as it stands) -> why.
SKIPS = {
    ("scripts/bootstrap", "userfile", '"$stamp"'): "the set-up's own stamp in the checkout's .venv",
    ("scripts/bootstrap", "userfile", '"$node_stamp"'): "the set-up's own stamp in the checkout's .venv",
    ("scripts/bootstrap", "userfile", '"$ui_stamp"'): "the set-up's own stamp in the checkout's ui/node_modules",
    ("scripts/bootstrap", "userfile", ".venv/node/bin/npm"): "the set-up's own launcher in the checkout's .venv",
    ("scripts/bootstrap", "userfile", ".venv/node/bin/node"): "the set-up's own link in the checkout's .venv",
}
_TEST_PARTS = {"tests", "test", "bench", "fuzz", "testdata", "fixtures", "e2e"}
_CHECKOUT = ("walk a source folder, not the checkout's root: it holds the build trees, which a build beside "
             "this one changes as the walk goes")

SHELLS = {"sh", "bash", "dash", "zsh", "ksh"}
_SHARED_TMP = re.compile(r"""["']?(/(var/)?tmp(/|["']?$)|\$\{?TMPDIR\b)""")
_DEVICES = re.compile(r"^(/dev/(null|stdout|stderr|tty|fd/\d+)|&?\d*-?)$")


def in_tests(rel: str) -> bool:
    """Whether a file is a test's, a benchmark's or one of their helpers."""
    parts = rel.split("/")
    return bool(_TEST_PARTS & set(parts[:-1])) or parts[-1].startswith("test_")


def _first_line(root: Path, rel: str) -> bytes:
    try:
        with open(root / rel, "rb") as f:
            return f.readline(200)
    except OSError:
        return b""


def is_shell(relpath: str, root: Path | None = None) -> bool:
    """A shell script: .sh or .bash, or a program whose first line names a shell."""
    if relpath.endswith((".sh", ".bash")):
        return True
    if "." in relpath.rsplit("/", 1)[-1]:
        return False
    from lintkit.driver import repo_root
    first = _first_line(root or repo_root(), relpath)
    if not first.startswith(b"#!"):
        return False
    words = first[2:].split()
    prog = [w.rsplit(b"/", 1)[-1] for w in words[:2]]
    return any(p.decode("ascii", "replace") in SHELLS for p in prog)


def is_cmake(relpath: str) -> bool:
    """A CMake file: CMakeLists.txt or .cmake."""
    return relpath.rsplit("/", 1)[-1] == "CMakeLists.txt" or relpath.endswith(".cmake")


def is_template(relpath: str) -> bool:
    """A template CMake fills (`x.sh.in`, `x.cmake.in`, `x.desktop.in`): read as the file it
    becomes, each @VALUE@ a word of its own."""
    if not relpath.endswith(".in"):
        return False
    made = relpath[:-3]
    return made.endswith((".sh", ".bash", ".desktop")) or is_cmake(made) or "." not in made.rsplit("/", 1)[-1]


_SOURCED: dict[str, set[str]] = {}


def sourced_files(root: Path) -> set[str]:
    """The checkout's files a shell script of it reads with `source` or `.` (a library without a
    first line of its own), as far as their names can be told: a constant, or one made from the
    script's own folder (`$(dirname "$0")`, `${BASH_SOURCE%/*}`) or from a name bound to it."""
    key = str(root)
    if key in _SOURCED:
        return _SOURCED[key]
    _SOURCED[key] = found = set()
    from lintkit.driver import tree_files
    try:
        parser = _bash_parser()
    except CheckerError:
        return found
    try:
        tracked = tree_files(root)
    except (OSError, subprocess.CalledProcessError):
        return found  # no git checkout (a copy of the tree): no file is known to be sourced
    for rel in tracked:
        if not is_shell(rel, root):
            continue
        try:
            tree = parser.parse((root / rel).read_bytes())
        except OSError:
            continue
        here = str(root / rel).rsplit("/", 1)[0]
        folders = {}
        for n in _walk(tree.root_node):
            if n.type == "variable_assignment" and n.child_by_field_name("value") is not None:
                value = _text(n.child_by_field_name("value"))
                up = re.search(r'dirname\s+"?\$(?:0|\{0\}|\{BASH_SOURCE(?:\[0\])?\}|BASH_SOURCE)"?\)"?((?:/\.\.)*)', value)
                if up:
                    folders[_text(n.child_by_field_name("name"))] = here + up.group(1)
        for cmd in _commands(tree.root_node):
            if cmd.name not in ("source", ".") or not cmd.args:
                continue
            word = _text(cmd.args[0]).strip("\"'")
            word = re.sub(r'\$\(\s*dirname\s+"?\$(?:0|\{0\}|\{BASH_SOURCE(?:\[0\])?\}|BASH_SOURCE)"?\s*\)|\$\{BASH_SOURCE(?:\[0\])?%/\*\}',
                          here, word)
            for name, folder in folders.items():
                word = re.sub(r"\$\{?" + re.escape(name) + r"\b\}?", folder, word)
            if "$" in word:
                continue
            path = os.path.normpath(os.path.join(here, word))
            if path.startswith(str(root) + os.sep):
                found.add(os.path.relpath(path, root))
    return found


def claims(relpath: str) -> bool:
    """Shell scripts (those another one sources too) and CMake files, and their templates."""
    if is_cmake(relpath) or is_shell(relpath) or is_template(relpath):
        return True
    from lintkit.driver import repo_root
    return relpath in sourced_files(repo_root())


def run(relpaths, root):
    """The findings over the given shell scripts and CMake files."""
    root = Path(root)
    found: list[Finding] = []
    parser = None
    for rel in relpaths:
        try:
            text = (root / rel).read_bytes()
        except OSError as e:
            found.append(Finding(rel, 1, NAME, f"not readable: {e.strerror}"))
            continue
        made = rel[:-3] if is_template(rel) else rel
        if made != rel:
            # each @VALUE@ CMake fills is read as one word
            text = re.sub(rb"@(\w+)@", rb"__\1__", text)
            if made.endswith(".desktop"):
                continue  # a desktop entry's values are read where CMake fills it (configure_file)
        if is_cmake(made):
            found += cmake_findings(rel, text.decode("utf-8", "surrogateescape"), root)
        else:
            if parser is None:
                parser = _bash_parser()
            found += shell_findings(rel, text, parser)
    return found


# ---------------------------------------------------------------------------------------------
# Shell.

def _bash_parser():
    try:
        import tree_sitter_bash
        from tree_sitter import Language, Parser
    except ImportError as e:
        raise CheckerError(f"tree-sitter's bash grammar is not installed in the .venv ({e.name}); "
                           "scripts/bootstrap installs it") from None
    return Parser(Language(tree_sitter_bash.language()))


_EXPANSIONS = {"simple_expansion", "expansion", "command_substitution", "arithmetic_expansion"}


def _walk(node):
    yield node
    for c in node.children:
        yield from _walk(c)


def _text(node) -> str:
    return node.text.decode("utf-8", "surrogateescape")


def _quoted_expansion(node) -> bool:
    """An expansion that quotes its value for sh: ${x@Q}, $(printf %q ...)."""
    t = _text(node)
    return bool(re.fullmatch(r"\$\{[^{}]*@Q\}", t) or re.fullmatch(r"\$\(\s*printf\s+(['\"]?)%q\1.*\)", t, re.S))


def _raw_expansions(node) -> list:
    """The expansions in a word that put a value into the text as it stands."""
    out = []
    stack = [node]
    while stack:
        n = stack.pop()
        if n.type in _EXPANSIONS:
            if not _quoted_expansion(n):
                out.append(n)
            continue
        stack.extend(n.children)
    return out


@dataclass
class _Command:
    node: object
    name: str
    args: list  # argument nodes


def _commands(root):
    for n in _walk(root):
        if n.type == "command":
            name_node = n.child_by_field_name("name")
            if name_node is None:
                continue
            args = [c for c in n.children if c.type not in (
                "command_name", "variable_assignment", "file_redirect", "heredoc_redirect", "herestring_redirect",
                "comment")]
            yield _Command(n, _text(name_node), args)


def _word(node) -> str | None:
    """A word's value when it holds no expansion: a bare word (a number too) or a quoted constant."""
    if node.type in ("word", "number"):
        return _text(node)
    if node.type == "raw_string":
        return _text(node)[1:-1]
    if node.type == "string" and not any(c.type in _EXPANSIONS for c in _walk(node)):
        return _text(node)[1:-1]
    return None


def _graph_word(node) -> str:
    """A word as a filter graph reads it: its quotes taken off, each expansion standing as "{}"."""
    text = _text(node)
    for e in sorted((c for c in _walk(node) if c.type in _EXPANSIONS), key=lambda c: -c.start_byte):
        text = text[:e.start_byte - node.start_byte] + "{}" + text[e.end_byte - node.start_byte:]
    return text[1:-1] if node.type in ("string", "raw_string") and len(text) >= 2 else text


def _unquoted_words(cmd: _Command) -> list:
    """The words of an echo or a printf that go into its text as they stand: all of echo's;
    printf's format, and each argument its format takes with a conversion other than %q (which
    quotes it for sh)."""
    if cmd.name.rsplit("/", 1)[-1] != "printf" or not cmd.args or _word(cmd.args[0]) is None:
        return list(cmd.args)
    conversions = [c for c in re.findall(r"%[-+ #0']*(?:\d+|\*)?(?:\.(?:\d+|\*))?([a-zA-Z%])", _word(cmd.args[0]))
                   if c != "%"]
    if not conversions:
        return list(cmd.args)
    values = cmd.args[1:]
    return [cmd.args[0]] + [v for k, v in enumerate(values) if conversions[k % len(conversions)] != "q"]


# A program word the script cannot tell: its value comes from outside (the environment, `read`,
# the script's arguments, a command's output), so it may be any program.
ANY = "<any program>"


def _unwrap(cmd: _Command, bindings: Bindings | None = None) -> list[tuple[str, list]]:
    """The programs a command may run, each with its words, past the wrappers that run another
    (exec, env and its assignments, nice -n 10, sudo, timeout 30 ...) and through the values its
    program word may take (`"$FFMPEG"`, `${FFMPEG:-ffmpeg}`, `"${cmd[@]}"`): ANY for one that
    comes from outside the script."""
    return _runs(cmd.node.child_by_field_name("name"), list(cmd.args), bindings or Bindings(None))


def _runs(node, args: list, bindings: Bindings, depth: int = 0) -> list[tuple[str, list]]:
    """The programs a command whose program word is `node` may run, each with its words."""
    if depth > 8:
        return [(ANY, args)]
    out = []
    for name, extra in bindings.programs(node):
        words = extra + args
        if name is None:  # an empty value: the next word is the program
            if words:
                out += _runs(words[0], words[1:], bindings, depth + 1)
        else:
            out += _past_wrappers(name, words, bindings, depth)
    return out


def _past_wrappers(name: str, args: list, bindings: Bindings, depth: int = 0) -> list[tuple[str, list]]:
    """The programs `name` with `args` may run, past the wrappers that run another."""
    if name not in commands.WRAPPERS or not args:
        return [(name, args)]
    args = args[commands.wrapper_words(name, [_word(a) for a in args]):]
    if not args:
        return [(name, args)]
    return _runs(args[0], args[1:], bindings, depth + 1)


class _Split:
    """One word of a constant that an unquoted expansion splits (`$transcode` holding
    "ffmpeg -nostdin"), read as the words the script writes."""

    type = "word"
    children: tuple = ()

    def __init__(self, text: str, at) -> None:
        self.text = text.encode("utf-8", "surrogateescape")
        self.start_point = at.start_point


# The options by which a program is commonly handed the file it writes.
_OUTPUT_OPTIONS = {"-o", "--output", "--out", "--outfile", "--output-file"}

_SPECIAL = re.compile(r"[@*#?$!0-9-]|\d+")
_LOOKUPS = {"command": "-v", "which": None, "type": "-P"}


class Bindings:
    """What each variable of a script may hold as far as the script tells: the values its
    assignments give it (a word, an array, a constant with several words, `$(command -v ffmpeg)`)
    and each `${X:=default}`. A variable the script never binds, or binds from outside (`read`,
    `mapfile`, `getopts`, `printf -v`, a `for` over the arguments), holds any value."""

    def __init__(self, root) -> None:
        self.values: dict[str, list] = {}  # name -> its value nodes (None: empty)
        self.outside: set[str] = set()  # names bound from outside as well
        self.defaults: dict[str, list] = {}  # name -> its := defaults
        if root is None:
            return
        for n in _walk(root):
            if n.type == "variable_assignment" and n.parent is not None and n.parent.type != "command":
                if any(c.type == "+=" for c in n.children):
                    continue  # appending keeps the first word, which names the program
                self.values.setdefault(_text(n.child_by_field_name("name")), []).append(
                    n.child_by_field_name("value"))
            elif n.type == "for_statement":
                var = n.child_by_field_name("variable")
                items = n.children_by_field_name("value")
                if var is not None:
                    if items:
                        self.values.setdefault(_text(var), []).extend(items)
                    else:
                        self.outside.add(_text(var))
            elif n.type == "expansion":
                parts = [c for c in n.children if c.type not in ("${", "}")]
                if len(parts) >= 2 and parts[0].type == "variable_name" and _text(parts[1]) in (":=", "="):
                    self.defaults.setdefault(_text(parts[0]), []).extend(parts[2:3])
        for cmd in _commands(root):
            name, words = cmd.name, [_word(a) or "" for a in cmd.args]
            if name in ("read", "mapfile", "readarray"):
                operands = [w for k, w in enumerate(words) if not w.startswith("-") and not (
                    k and words[k - 1] in ("-a", "-d", "-p", "-t", "-n", "-N", "-u", "-i", "-C", "-c", "-O", "-s"))]
                self.outside.update(w for w in operands if re.fullmatch(r"\w+", w))
                if name == "read" and "-a" in words[:-1]:
                    self.outside.add(words[words.index("-a") + 1])
            elif name == "getopts" and len(words) >= 2:
                self.outside.add(words[1])
            elif name == "printf" and "-v" in words[:-1]:
                self.outside.add(words[words.index("-v") + 1])

    def _variable(self, name: str, seen: frozenset) -> list[tuple[str | None, list]]:
        """The programs a variable's value may name."""
        if _SPECIAL.fullmatch(name) or name in seen:
            return [(ANY, [])]
        seen = seen | {name}
        out = []
        for value in self.values.get(name, []):
            out += self._value(value, seen)
        for value in self.defaults.get(name, []):
            out += self.programs(value, seen)
        if name in self.outside or name not in self.values:
            out.append((ANY, []))
        return out

    def _value(self, value, seen: frozenset) -> list[tuple[str | None, list]]:
        """The programs a value bound to a variable names: an array's first word (its others
        are the program's first words), a constant's first word when it holds several."""
        if value is None or _word(value) == "":
            return [(None, [])]
        if value.type == "array":
            items = [c for c in value.children if c.type not in ("(", ")", "comment")]
            if not items:
                return [(None, [])]
            return [(name, extra + items[1:]) for name, extra in self.programs(items[0], seen)]
        word = _word(value)
        if word is not None and len(word.split()) > 1:
            first, *rest = word.split()
            return [(first.rsplit("/", 1)[-1], [_Split(w, value) for w in rest])]
        return self.programs(value, seen)

    def programs(self, node, seen: frozenset = frozenset()) -> list[tuple[str | None, list]]:
        """The programs a program word may name, each with the words its value puts after it
        (an array's, a split constant's), or None for an empty value (the next word is the
        program): a constant by its name without its folder, a variable by the values the script
        gives it, a default (`${X:-ffmpeg}`) by its own as well, a lookup (`$(command -v x)`) by
        the program it looks up, and ANY for a value from outside."""
        if node.type == "command_name":
            node = node.children[0]
        word = _word(node)
        if word is not None:
            return [(word.rsplit("/", 1)[-1].lstrip("\\"), [])]
        if node.type in ("string", "concatenation"):
            parts = [c for c in node.children if c.type != '"']
            if len(parts) == 1:
                return self.programs(parts[0], seen)
            # a folder from a value, the program's name written: "$TOOLS/ffmpeg"
            last = _text(parts[-1]) if parts else ""
            if parts and parts[-1].type in ("string_content", "word") and "/" in last:
                return [(last.rsplit("/", 1)[-1], [])]
            return [(ANY, [])]
        if node.type == "simple_expansion":
            return self._variable(_text(node)[1:], seen)
        if node.type == "expansion":
            parts = [c for c in node.children if c.type not in ("${", "}")]
            if not parts:
                return [(ANY, [])]
            head = parts[0]
            if head.type == "subscript":
                index = head.child_by_field_name("index")
                head = head.child_by_field_name("name")
                if index is None or _text(index) not in ("@", "*", "0"):
                    return [(ANY, [])]
            if head.type not in ("variable_name", "special_variable_name"):
                return [(ANY, [])]  # ${#x}, ${!x}: a length, an indirection
            op = _text(parts[1]) if len(parts) > 1 else ""
            if op in ("", ":?", "?"):
                return self._variable(_text(head), seen)
            if op in (":-", "-", ":=", "="):
                return self._variable(_text(head), seen) + [
                    alt for p in parts[2:3] for alt in self._value(p, seen)]
            return [(ANY, [])]
        if node.type == "command_substitution":
            # `$(command -v ffmpeg || command -v avconv)`: the programs it looks up
            found, other = [], False
            for c in _walk(node):
                if c.type != "command":
                    continue
                cname = _word(c.child_by_field_name("name").children[0]) if c.child_by_field_name("name") else None
                args = [_word(a) for a in c.children[1:]]
                if cname in _LOOKUPS and args and args[-1] and (_LOOKUPS[cname] is None or args[:-1] == [_LOOKUPS[cname]]):
                    found.append((args[-1].rsplit("/", 1)[-1], []))
                else:
                    other = True
            return found + ([(ANY, [])] if other or not found else [])
        return [(ANY, [])]


def _inner_commands(name: str, args: list, bindings: Bindings | None = None) -> list[tuple[str, list]]:
    """The commands another runs with its words: find's -exec (to its `;` or `+`), xargs's, each
    past the wrappers that run another (xargs sudo rm), through the values its program word may
    take and named without its folder (/bin/rm)."""
    bindings = bindings or Bindings(None)
    return [run for node, a in _listed_commands(name, args) for run in _runs(node, a, bindings)]


# The programs that remove the files they are handed.
REMOVERS = {"rm", "rmdir", "unlink"}


def _removes(name: str, args: list, bindings: Bindings | None = None) -> bool:
    """Whether a command removes what it is handed: rm, rmdir, unlink, find's -delete, or one of
    these that it runs (find -exec, xargs)."""
    return name in REMOVERS or name == "find" and any(_word(a) == "-delete" for a in args) or any(
        inner in REMOVERS for inner, _ in _inner_commands(name, args, bindings))


def _listed_commands(name: str, args: list) -> list[tuple[object, list]]:
    """The commands another runs: each one's program word and its words."""
    out = []
    words = [_word(a) or _text(a) for a in args]
    if name == "find":
        for k, w in enumerate(words):
            if w in ("-exec", "-execdir", "-ok", "-okdir") and k + 1 < len(args):
                end = next((j for j in range(k + 1, len(words)) if words[j] in (";", "\\;", "+", "';'")), len(words))
                if end > k + 1:
                    out.append((args[k + 1], args[k + 2:end]))
    elif name == "xargs":
        k = 0
        while k < len(words) and words[k].startswith("-"):
            k += 2 if words[k] in ("-n", "-I", "-P", "-d", "-L", "-s", "-E", "-a") else 1
        if k < len(words):
            out.append((args[k], args[k + 1:]))
    return out


_WRITER = "write the user's file through the house's writer (userfile), or into a folder of the script's own (mktemp -d)"


def written(name: str, args: list) -> list[tuple[str, str, bool]]:
    """The files the program `name` writes by itself, named among its words `args` (nodes): for
    each, its word as written, what to use instead, and whether it is a finding wherever it
    goes (ffmpeg's -y, which replaces the output by itself), else only outside a folder of the
    script's own."""
    words = [_word(a) for a in args]
    operands = [w for w in words if not (w or "").startswith("-")]
    out: list[tuple[str, str, bool]] = []
    if name in ("cp", "mv", "install", "ln", "rsync") and len(operands) >= 2:
        out.append((_text(args[-1]), f"{name} writes by itself: {_WRITER}", False))
    elif name == "tee":
        out += [(_text(a), f"tee writes a file by itself: {_WRITER}", False)
                for a, w in zip(args, words) if not (w or "").startswith("-")]
    elif name == "dd":
        out += [(_text(a)[3:], "dd writes a file by itself: write through the house's writer (userfile)", False)
                for w, a in zip(words, args) if (w or _text(a)).startswith("of=")]
    elif name in ("ffmpeg", "sox") and args:
        target = _text(args[-1])
        if "-y" in words or not (_word(args[-1]) in ("-", "-n") or target.startswith("pipe:")):
            out.append((target, f"{name} writes its output by itself: hand it the writer's temporary file "
                                "(userfile)", "-y" in words))
    elif name in ("curl", "wget"):
        flags = ("-o", "--output") if name == "curl" else ("-O", "--output-document")
        for k, (a, w) in enumerate(zip(args, words)):
            t = _text(a)
            target = _text(args[k + 1]) if w in flags and k + 1 < len(args) else \
                t.split("=", 1)[1] if t.startswith(f"{flags[1]}=") else None
            if target is not None and target.strip("\"'") != "-":
                out.append((target, f"{name} writes its download by itself: into a folder of the script's own "
                                    "(mktemp -d), then through the house's writer", False))
    elif changed := commands.changed_in_place(name, words):
        out += [(_text(args[k]), f"{name} changes a file in place by itself: write the new content through "
                                 "the house's writer (userfile)", False) for k in changed]
    elif name == ANY:
        # A program the script does not name may be any: what it writes through an output
        # argument (-o FILE, --output=FILE, of=FILE, or its last word after -y), when that is a
        # path or a value, it writes by itself.
        targets = []
        for k, (a, w) in enumerate(zip(args, words)):
            t = _text(a)
            if w in _OUTPUT_OPTIONS and k + 1 < len(args):
                targets.append(_text(args[k + 1]))
            elif re.match(r"(--(output|out|outfile|output-file)|of)=", t):
                targets.append(t.split("=", 1)[1])
        if "-y" in words and not _text(args[-1]).startswith("-"):
            targets.append(_text(args[-1]))
        out += [(t, "a program the script does not name writes its output by itself: hand it the writer's "
                    "temporary file (userfile), or a folder of the script's own (mktemp -d)", False)
                for t in targets if re.search(r"[$/.`]", t) and not t.strip("\"'").startswith("pipe:")]
    return out


def scratch_names(root) -> set[str]:
    """The names a script binds to a folder or file it made for itself (mktemp: a new name, the
    user's alone)."""
    found = set()
    for n in _walk(root):
        if n.type == "variable_assignment":
            value = n.child_by_field_name("value")
            if value is not None and re.search(r"\bmktemp\b", _text(value)):
                found.add(_text(n.child_by_field_name("name")))
    return found


def _in_scratch(target: str, scratch: set[str]) -> bool:
    """Whether a script's word names a device, or a path in a folder bound to one of `scratch`."""
    return bool(_DEVICES.match(target.strip("\"'"))) or any(
        re.match(r'"?\$\{?' + re.escape(v) + r"\b", target) for v in scratch)


def positional(word: str) -> int | None:
    """N for a word that is a script's positional parameter as it stands ("$1", ${2}), else None."""
    m = re.fullmatch(r'"?\$\{?([1-9])\}?"?', word)
    return int(m.group(1)) if m else None


def script_writes(script: str, parser=None) -> list[tuple[str, str, bool]]:
    """The files a constant sh script (an sh -c script) writes by itself: its commands' (past
    the wrappers, and those find -exec or xargs run) and its redirections', as `written` gives
    them, each target as the script writes it ("$2" for the second word handed to it); none
    into a device or a folder of the script's own."""
    parser = parser or _bash_parser()
    tree = parser.parse(script.encode("utf-8", "surrogateescape"))
    bindings = Bindings(tree.root_node)
    scratch = scratch_names(tree.root_node)
    out = []
    for c in _commands(tree.root_node):
        for name, args in _unwrap(c, bindings):
            for run_name, run_args in [(name, args)] + _inner_commands(name, args, bindings):
                out += written(run_name, run_args)
    for r in _walk(tree.root_node):
        if r.type == "file_redirect" and any(c.type in (">", ">>", "&>", "&>>", ">|") for c in r.children):
            dest = r.child_by_field_name("destination") or r.children[-1]
            out.append((_text(dest), "a redirection in its sh -c script writes a file by itself: write through the "
                                     "house's writer (userfile)", False))
    return [w for w in out if w[2] or not _in_scratch(w[0], scratch)]


def shell_findings(rel: str, text: bytes, parser) -> list[Finding]:
    """The findings of one shell script."""
    # The grammar reads a command word escaped at the start of a line (`\cp a b`, which skips an
    # alias) as one more argument of the command before it: the same command as `command cp`,
    # written so, keeps each command its own (and every line where it was).
    text = re.sub(rb"(?m)^([ \t]*)\\(?=[A-Za-z_])", rb"\1command ", text)
    tree = parser.parse(text)
    found: list[Finding] = []
    tests = in_tests(rel)
    if tree.root_node.has_error:
        # What the grammar cannot read, no rule can: said, so that a rule break never hides in it.
        bad = next(n for n in _walk(tree.root_node) if n.type == "ERROR" or n.is_missing)
        found.append(Finding(rel, bad.start_point[0] + 1, "syntax",
                             "write this as bash's grammar has it, so that the house's rules can read it"))

    def find(node, rule: str, instead: str, target: str | None = None) -> None:
        if target is not None and (rel, rule, target) in SKIPS:
            return
        finding = Finding(rel, node.start_point[0] + 1, rule, instead)
        if finding not in found:  # (once, whichever of the programs a command may run breaks it)
            found.append(finding)

    if tests:
        for n in _walk(tree.root_node):
            if n.type == "variable_name" and _text(n) in ("RANDOM", "SRANDOM") \
                    and n.parent is not None and n.parent.type != "variable_assignment":
                find(n, seeded.RULE, f"${_text(n)} is drawn from no seed the test names; " + seeded.INSTEAD)

    scratch = scratch_names(tree.root_node)

    def own(target: str) -> bool:
        """A device, a folder or file of the script's own (mktemp), or the checkout's own build
        tree (the set-up's and the build's logs)."""
        return _in_scratch(target, scratch | build_names) or any(
            re.match(r'"?\$\{?' + re.escape(v) + r'\}?/build(/|"?$)', target) for v in checkout_names)

    # Names bound to the checkout's root: `$(cd "$(dirname "$0")/.." && pwd)` from as deep a
    # folder, `git rev-parse --show-toplevel`, or the build's VONTRA_SOURCE_DIR.
    checkout_names = {"VONTRA_SOURCE_DIR"}
    depth = rel.count("/")
    for n in _walk(tree.root_node):
        if n.type == "variable_assignment" and n.child_by_field_name("value") is not None:
            value = _text(n.child_by_field_name("value"))
            up = re.search(r'dirname\s+"?\$(?:0|\{0\}|\{BASH_SOURCE(?:\[0\])?\}|BASH_SOURCE)"?\)"?((?:/\.\.)*)', value)
            if "rev-parse --show-toplevel" in value or up and up.group(1).count("..") == depth:
                checkout_names.add(_text(n.child_by_field_name("name")))

    # Names bound to the checkout's own build tree ($root/build/...).
    build_names = set()
    for n in _walk(tree.root_node):
        if n.type == "variable_assignment" and n.child_by_field_name("value") is not None:
            value = _text(n.child_by_field_name("value"))
            if any(re.match(r'"?\$\{?' + re.escape(v) + r'\}?/build(/|"?$)', value) for v in checkout_names):
                build_names.add(_text(n.child_by_field_name("name")))

    def checkout_root(node) -> bool:
        m = re.fullmatch(r'"?\$\{?(\w+)\}?(?:/"?|"/?)?', _text(node))
        return bool(m) and m.group(1) in checkout_names

    # Files the script writes a program into: a first line "#!" or a desktop entry's header.
    script_targets = set()
    for n in _walk(tree.root_node):
        if n.type == "redirected_statement":
            body = n.child_by_field_name("body")
            if body is not None and re.search(r"#!|\[Desktop Entry\]", _text(body)):
                for r in n.children:
                    if r.type == "file_redirect" and r.children and r.children[-1] is not None:
                        script_targets.add(_text(r.children[-1]))

    def writer(node, name: str, args: list) -> None:
        """A command that writes a file by itself."""
        for target, instead, always in written(name, args):
            if always or not own(target):
                find(node, "userfile", instead, target)

    def inner_writers(node, script: str, handed: list) -> None:
        """The files a constant sh -c script writes by itself, said at the command that runs it:
        its $1, $2 ... read as the words `handed` to it ($0 first), so that a folder of the
        script's own stays its own."""
        for target, instead, always in script_writes(script, parser):
            k = positional(target)
            target = _text(handed[k]) if k is not None and k < len(handed) else target
            if always or not own(target):
                find(node, "userfile", instead, target)

    def ran(cmd, name: str, args: list) -> None:
        """The rules over one program a command may run, with its words."""
        words = [_word(a) for a in args]
        for k, generator in seeded.unseeded_in_words([name] + [_graph_word(a) for a in args]):
            find(args[k - 1] if k else cmd.node, seeded.RULE,
                 f"{generator} takes its seed from the clock: give it one (seed=N); " + seeded.INSTEAD)
        # sh -c SCRIPT (also as the command another one runs: xargs, find -exec, su), eval
        programs = [name] + [(w or "").rsplit("/", 1)[-1] for w in words]
        for k in range(len(words)):
            if programs[k] not in SHELLS:
                continue
            # past the shell's own options (-e, -u, -o pipefail, +x) to its -c
            j = k
            while j < len(words) and re.fullmatch(r"[-+][a-bd-z]+|[-+]o", words[j] or ""):
                j += 2 if words[j] in ("-o", "+o") else 1
            if j + 1 < len(words) and re.fullmatch(r"-[a-z]*c[a-z]*", words[j] or ""):
                if _raw_expansions(args[j + 1]):
                    find(args[j + 1], "quoted", "keep the sh -c script constant (single quotes) and hand it the "
                                                "values as its arguments: sh -c '... \"$1\"' sh \"$value\"")
                elif words[j + 1] is not None and not tests:
                    inner_writers(cmd.node, words[j + 1], args[j + 2:])
        if name == "eval" and any(_raw_expansions(a) for a in args):
            find(cmd.node, "quoted", "no eval of a built text: run the command with its words as they are")
        # the folders it walks all through (find's, grep -r's, du's, a recursive copy's ...)
        if any(checkout_root(args[k]) for k in commands.walked(name, words)):
            find(cmd.node, "checkout", _CHECKOUT)
        if tests:
            return
        # A sweep of the shared temporary folder: everyone's entries, held or not.
        shared = [a for a in args if _SHARED_TMP.match(_text(a))]
        if name == "rm" and any(re.search(r"[*?\[]", _text(a)) for a in shared) or \
                name == "find" and shared and _removes(name, args, bindings):
            find(cmd.node, "leftover", "sweep through the owner rule (userfile.remove_abandoned): only what a "
                                       "gone process of this user left, and nothing someone holds")
        # Writers: the command, and those it runs with its words (find -exec, xargs).
        for run_name, run_args in [(name, args)] + _inner_commands(name, args, bindings):
            writer(cmd.node, run_name, run_args)

    bindings = Bindings(tree.root_node)
    for cmd in _commands(tree.root_node):
        for name, args in _unwrap(cmd, bindings):
            ran(cmd, name, args)

    # A listing of the shared temporary folder piped into a removal (find /tmp ... | xargs rm).
    for n in _walk(tree.root_node):
        if n.type == "pipeline" and not tests:
            cmds = [c for c in (next(_commands(p), None) for p in n.children
                                if p.type in ("command", "redirected_statement")) if c is not None]
            unwrapped = [run for c in cmds for run in _unwrap(c, bindings)]
            # (a walk or a listing of the folder, or its entries by a pattern: printf '%s\0' /tmp/x-*)
            lists = any(any(_SHARED_TMP.match(_text(a)) and (nm in ("find", "ls") or re.search(r"[*?\[]", _text(a)))
                            for a in ag) for nm, ag in unwrapped)
            first = len(_unwrap(cmds[0], bindings)) if cmds else 0
            removes = any(_removes(nm, ag, bindings) for nm, ag in unwrapped[first:])
            if lists and removes:
                find(n, "leftover", "sweep through the owner rule (userfile.remove_abandoned): only what a gone "
                                    "process of this user left, and nothing someone holds")

    # A built text piped into sh: a script like any other.
    for n in _walk(tree.root_node):
        if n.type == "pipeline":
            parts = [c for c in n.children if c.type in ("command", "redirected_statement")]
            last = parts[-1] if parts else None
            if last is not None and last.type == "command":
                cmd = next(_commands(last))
                if any(name in SHELLS and not [a for a in args if not (_word(a) or "").startswith("-")]
                       for name, args in _unwrap(cmd, bindings)) \
                        and any(_raw_expansions(a) for p in parts[:-1] for a in p.children[1:]):
                    find(n, "quoted", "no script built from values and piped into sh: run the command with "
                                      "its words as they are")

    for n in _walk(tree.root_node):
        if n.type != "redirected_statement":
            continue
        body = n.child_by_field_name("body")
        heredoc = next((r for r in n.children if r.type == "heredoc_redirect"), None)
        writes = any(r.type == "file_redirect" and any(c.type in (">", ">>", "&>", "&>>", ">|") for c in r.children)
                     for r in n.children)
        programs = {name for name, _ in _unwrap(next(_commands(body)), bindings)} \
            if body is not None and body.type == "command" else set()
        # A program made of a here-document (written into a file, handed to tee or to sh): with
        # its word unquoted, it takes the script's values as they stand.
        if heredoc is not None and (writes or programs & (SHELLS | {"tee"})):
            start = next((c for c in heredoc.children if c.type == "heredoc_start"), None)
            body_node = next((c for c in heredoc.children if c.type == "heredoc_body"), None)
            if start is not None and not re.match(r"['\"\\]", _text(start)) and body_node is not None \
                    and _raw_expansions(body_node):
                find(heredoc, "quoted", "quote the here-document's word (<<'EOF') and hand the script its "
                                        "values as arguments, or put each in as ${value@Q}")
        for r in n.children:
            if r.type != "file_redirect":
                continue
            ops = [c for c in r.children if c.type in (">", ">>", "&>", "&>>", ">|", ">&", "<>")]
            dest = r.child_by_field_name("destination") or (r.children[-1] if r.children else None)
            if not ops or dest is None:
                continue
            target = _text(dest)
            if ops[0].type == ">&" and re.fullmatch(r"\d+|-", target):
                continue
            # A program written into a file by echo or printf, a line built with a value.
            echoed = heredoc is None and body is not None and body.type == "command"
            if echoed and (target in script_targets or re.search(r"(^|\s|\")exec\s|Exec=", _text(body))) \
                    and any(_raw_expansions(a) for a in _unquoted_words(next(_commands(body)))):
                find(n, "quoted", "put each value into the script as ${value@Q} (or printf %q)")
            if not tests and not own(target):
                find(n, "userfile", "a redirection writes a file by itself: write through the house's writer "
                                    "(userfile), or into a folder of the script's own (mktemp -d)", target)
    return found


# ---------------------------------------------------------------------------------------------
# CMake.

_CMAKE_TOKEN = re.compile(r"""
    (?P<bracket_comment>\#\[(?P<bc>=*)\[.*?\](?P=bc)\])
  | (?P<comment>\#[^\n]*)
  | (?P<bracket>\[(?P<eq>=*)\[.*?\](?P=eq)\])
  | (?P<quoted>"(?:[^"\\]|\\.)*")
  | (?P<open>\()
  | (?P<close>\))
  | (?P<space>[ \t\r\n]+)
  | (?P<unquoted>(?:[^\s()#"\\]|\\.)+)
""", re.S | re.X)


@dataclass
class Arg:
    """One argument of a command invocation: its text as written, its kind and its line."""

    raw: str
    kind: str  # "quoted", "bracket" or "unquoted"
    line: int

    @property
    def value(self) -> str:
        """The text CMake reads, references left unexpanded."""
        if self.kind == "quoted":
            body = self.raw[1:-1]
            return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t", "r": "\r", ";": "\\;"}.get(m.group(1), m.group(1)),
                          body.replace("\\\n", ""))
        if self.kind == "bracket":
            m = re.match(r"\[(=*)\[\n?(.*)\]\1\]\Z", self.raw, re.S)
            return m.group(2) if m else self.raw
        return re.sub(r"\\(.)", lambda m: m.group(1), self.raw)


    @property
    def refs(self) -> list[str]:
        """The variables and generator expressions CMake puts into it (a bracket argument's
        text is taken as it stands, and so is an escaped `$`)."""
        if self.kind in ("bracket", "paren"):
            return []
        return _refs(re.sub(r"\\.", "", self.raw))


@dataclass
class Invocation:
    """A command invocation: its name, arguments and line."""

    name: str
    args: list[Arg]
    line: int


_IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def cmake_commands(text: str) -> list[Invocation]:
    """The command invocations of a CMake file, in order."""
    out: list[Invocation] = []
    i, n, line = 0, len(text), 1
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            continue
        if c in " \t\r":
            i += 1
            continue
        if c == "#":
            m = _CMAKE_TOKEN.match(text, i)
            line += m.group().count("\n")
            i = m.end()
            continue
        m = _IDENT.match(text, i)
        if not m:
            raise ValueError(f"line {line}: not a command")
        name, start_line = m.group(), line
        i = m.end()
        while i < n and text[i] in " \t":
            i += 1
        if i >= n or text[i] != "(":
            raise ValueError(f"line {line}: a command without its '('")
        i += 1
        depth, args = 1, []
        while i < n and depth:
            t = _CMAKE_TOKEN.match(text, i)
            if not t:
                raise ValueError(f"line {line}: an argument CMake does not read")
            kind = next(k for k in ("bracket_comment", "comment", "bracket", "quoted", "open", "close", "space",
                                    "unquoted") if t.group(k) is not None)
            if kind == "open":
                depth += 1
                args.append(Arg("(", "paren", line))
            elif kind == "close":
                depth -= 1
                if depth:
                    args.append(Arg(")", "paren", line))
            elif kind in ("quoted", "bracket", "unquoted"):
                args.append(Arg(t.group(), kind, line))
            line += t.group().count("\n")
            i = t.end()
        if depth:
            raise ValueError(f"line {start_line}: '{name}(' is not closed")
        out.append(Invocation(name.lower(), args, start_line))
    return out


_REF = re.compile(r"\$\{(\w+)\}|\$<[^>]*>|\$ENV\{(\w+)\}")
_AT_REF = re.compile(r"@(\w+)@")
_SCRIPT_MARK = re.compile(r"#!|\[Desktop Entry\]|^(Try)?Exec=|^\s*exec\s", re.M)


def _refs(value: str) -> list[str]:
    """The variables (and generator expressions) a value puts in as they stand."""
    return [m.group(1) or m.group(2) or m.group() for m in _REF.finditer(value)]


def cmake_findings(rel: str, text: str, root: Path) -> list[Finding]:
    """The findings of one CMake file."""
    found: list[Finding] = []
    try:
        commands = cmake_commands(text)
    except ValueError as e:
        line, _, what = str(e).partition(": ")
        return [Finding(rel, int(line.split()[-1]), "syntax", f"{what}: write this as CMake reads it, so that the "
                                                                  "house's rules can read it")]

    def find(line: int, rule: str, instead: str) -> None:
        found.append(Finding(rel, line, rule, instead))

    for c in commands:
        words = [x.value for x in c.args if x.kind != "paren"]
        lines = [x.line for x in c.args if x.kind != "paren"]
        for k, generator in seeded.unseeded_in_words(words):
            find(lines[k], seeded.RULE, f"{generator} takes its seed from the clock: give it one (seed=N); "
                 + seeded.INSTEAD)

    # The variables the file quotes for sh.
    quoted = {c.args[0].value for c in commands if c.name == "vontra_sh_quote" and c.args}
    # The pieces of each variable: set(), string(APPEND/CONCAT/PREPEND), list(APPEND).
    pieces: dict[str, list[tuple[Arg, int]]] = {}
    for c in commands:
        a = [x for x in c.args if x.kind != "paren"]
        if c.name == "set" and a:
            pieces.setdefault(a[0].value, []).extend((x, c.line) for x in a[1:] if x.value not in ("PARENT_SCOPE",))
        elif c.name == "string" and len(a) >= 2 and a[0].value in ("APPEND", "PREPEND", "CONCAT"):
            pieces.setdefault(a[1].value, []).extend((x, c.line) for x in a[2:])
        elif c.name == "list" and len(a) >= 2 and a[0].value in ("APPEND", "PREPEND"):
            pieces.setdefault(a[1].value, []).extend((x, c.line) for x in a[2:])

    def unquoted_refs(arg: Arg, at: bool = False) -> list[str]:
        refs = arg.refs + (_AT_REF.findall(arg.value) if at and arg.kind != "paren" else [])
        return [r for r in refs if r not in quoted]

    def followed(args: list[Arg]) -> list[tuple[Arg, int]]:
        """The arguments and, through the variables they name, the pieces those were built of."""
        out, seen = [(x, x.line) for x in args], set()
        k = 0
        while k < len(out):
            for r in out[k][0].refs:
                if r in pieces and r not in seen:
                    seen.add(r)
                    out.extend(pieces[r])
            k += 1
        return out

    def script_text(args: list[Arg], path: Arg | None = None, at: bool = False) -> None:
        """Arguments that become a file's text: when it is a script (by its text, or by its name
        when it is written to a .sh or .desktop file), each value in it quoted (with `at`, also
        the @VAR@ that file(CONFIGURE) fills)."""
        parts = followed(args)
        named = path is not None and re.search(r"\.(sh|bash|desktop)$", path.value)
        if not named and not any(_SCRIPT_MARK.search(p.value) for p, _ in parts):
            return
        for p, line in parts:
            if any(r not in pieces for r in unquoted_refs(p, at)):
                find(line, "quoted", "put each value into the script through vontra_sh_quote (cmake/Quoted.cmake)")

    for c in commands:
        a = [x for x in c.args if x.kind != "paren"]
        words = [x.value for x in a]
        if c.name in ("add_custom_command", "add_custom_target", "execute_process"):
            if c.name != "execute_process" and "COMMAND" in words and "VERBATIM" not in words:
                find(c.line, "quoted", "add VERBATIM: CMake then quotes each argument for the build tool's shell")
            # sh -c SCRIPT: VERBATIM quotes the script as one argument; inside it, sh reads the values.
            for k, w in enumerate(words[:-1]):
                # the shell before its -c, past its own options (bash -e -c, sh -o pipefail -c)
                j = k - 1
                while j > 0 and (re.fullmatch(r"[-+][a-bd-z]+", words[j]) or j > 1 and words[j - 1] in ("-o", "+o")):
                    j -= 2 if j > 1 and words[j - 1] in ("-o", "+o") else 1
                prog = words[j].rsplit("/", 1)[-1] if j >= 0 else ""
                if re.fullmatch(r"-[a-z]*c[a-z]*", w) and prog in SHELLS and unquoted_refs(a[k + 1]):
                    find(a[k + 1].line, "quoted", "keep the sh -c script constant and hand it the values as its "
                                                  "arguments (\"$1\"), or quote each through vontra_sh_quote")
        elif c.name == "file" and words and words[0] in ("WRITE", "APPEND"):
            script_text(a[2:], a[1] if len(a) > 1 else None)
        elif c.name == "file" and words and words[0] in ("GENERATE", "CONFIGURE"):
            if "CONTENT" in words:
                script_text(a[words.index("CONTENT") + 1:], at=words[0] == "CONFIGURE")
            if words[0] == "GENERATE" and "INPUT" in words:
                _template(rel, a[words.index("INPUT") + 1], c.line, quoted, root, find, at_only=False)
        elif c.name == "file" and words and words[0] == "GLOB_RECURSE":
            # The globs, past the variable and the options; a glob walks from its folders before
            # its first wildcard.
            k, globs = 2, []
            while k < len(words):
                if words[k] in ("LIST_DIRECTORIES", "RELATIVE"):
                    k += 2
                    continue
                if words[k] not in ("CONFIGURE_DEPENDS", "FOLLOW_SYMLINKS"):
                    globs.append(words[k])
                k += 1
            top = rel == "CMakeLists.txt"
            roots = ("CMAKE_SOURCE_DIR", "PROJECT_SOURCE_DIR") + (
                ("CMAKE_CURRENT_SOURCE_DIR", "CMAKE_CURRENT_LIST_DIR") if top else ())
            for g in globs:
                m = re.match(r"\$\{(\w+)\}", g)
                if m and m.group(1) in roots:
                    g = g[m.end():]
                elif not top or g.startswith(("$", "/")):
                    continue  # a folder the build names, one below this file's own, or the system's
                if "${" in g:
                    continue
                fixed = [s for s in re.split(r"[*?\[]", g, 1)[0].split("/")[:-1] if s not in ("", ".")]
                if not fixed:
                    find(c.line, "checkout", _CHECKOUT)
        elif c.name == "configure_file" and len(a) >= 2 and "COPYONLY" not in words:
            _template(rel, a[0], c.line, quoted, root, find, at_only="@ONLY" in words)
    return found


def _template(rel: str, arg: Arg, line: int, quoted: set[str], root: Path, find, at_only: bool) -> None:
    """A template CMake fills: a script or desktop entry whose values are not quoted."""
    here = (root / rel).parent
    path = arg.value
    for var in ("CMAKE_CURRENT_SOURCE_DIR", "CMAKE_CURRENT_LIST_DIR"):
        path = path.replace("${" + var + "}", str(here))
    path = path.replace("${CMAKE_SOURCE_DIR}", str(root)).replace("${PROJECT_SOURCE_DIR}", str(root))
    if "${" in path or "$<" in path:
        find(line, "quoted", "name the template by its path in the source tree, so that its values can be read")
        return
    template = Path(path) if Path(path).is_absolute() else here / path
    try:
        body = template.read_text(encoding="utf-8", errors="surrogateescape")
    except OSError:
        find(line, "quoted", f"the template {arg.value} is not there to be read")
        return
    if not _SCRIPT_MARK.search(body):
        return
    refs = _AT_REF.findall(body) + ([] if at_only else _refs(body))
    desktop = "[Desktop Entry]" in body
    bad = [r for r in refs if r not in quoted or desktop]
    if bad:
        find(line, "quoted", f"the template's {', '.join(sorted(set(bad)))}: put each value in through "
                             "vontra_sh_quote (a desktop entry's Exec line through quoted::desktop_exec)")
