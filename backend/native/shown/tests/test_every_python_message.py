"""Every message of the house's Python (the scripts, the stand-in service modules, the build's own
scripts) shows a file name or an outside text through shown's Python face, and through no other
quoter: their whole source is read for a message that takes in such a value without shown.name
or shown.quoted around it.

A message is what reaches a terminal or a log: the arguments of print, of a write to standard
error or output, of a logging call, of sys.exit and of warnings.warn, the text of an exception
(raised, or made to be raised), and a text bound to a name that one of those takes. Its values are the fields of an f-string,
the operands of a % or a + and the arguments of str.format, a logging call's arguments after its
format and print's after a text. A value is a path by the names in it, by the rule of the C++
programs' reading (test_every_message.PATH_WORDS, NAME_FIELDS), and an outside text when it is a
command-line argument (argv), a variable of the environment, what another program printed
(.stdout, .stderr) or bytes read and decoded, or when it is bound from one in the same function. repr() and !r are no
quoter here: their quotes and escapes are another rule's."""
import ast
import builtins
import os
import re

import pytest

from test_every_message import NAME_FIELDS, PATH_WORDS, SOURCE, words

# Folders of no Python the house runs for a user: tests, benchmarks, the web interface, the
# build's output, and the analysis modules' C++ (their messages are the asked ones).
LEFT_OUT_PARTS = {"tests", "modes_tests", "fuzz", "bench", "build", "node_modules", "ui", ".venv", "__pycache__"}
LEFT_OUT = {"backend/native/shown/python/shown.py"}
# Values whose names read as paths and are not: the file, the value and why.
NOT_PATHS = {
    ("scripts/run_main.py", "plan.plan_hash[:12]"): "a digest's first hex digits",
}

# Outside texts by name: a command line's arguments, what another program printed.
OUTSIDE_NAMES = {"argv"}
OUTSIDE_FIELDS = {"argv", "stdout", "stderr"}
# The members and calls that leave a path a path (its name, its parent, its text).
PATH_MEMBERS = {"name", "stem", "parent", "suffix", "parts", "anchor"}
PATH_CALLS = {"str", "fspath", "fsdecode", "fsencode", "Path", "PurePath", "PurePosixPath", "abspath", "realpath",
              "normpath", "basename", "dirname", "relpath", "join", "resolve", "absolute", "as_posix", "relative_to",
              "with_suffix", "with_name", "expanduser", "strip", "rstrip", "lstrip", "repr", "ascii"}
# Bytes made text: what a file, a pipe or another program held.
OUTSIDE_CALLS = {"decode"}
LOG_CALLS = {"debug", "info", "warning", "error", "exception", "critical", "log"}


def python_sources():
    for dirpath, dirnames, files in os.walk(SOURCE):
        rel = os.path.relpath(dirpath, SOURCE)
        dirnames[:] = sorted(n for n in dirnames if n not in LEFT_OUT_PARTS and not n.startswith("."))
        for f in sorted(files):
            path = os.path.normpath(os.path.join(rel, f))
            if path in LEFT_OUT:
                continue
            if f.endswith(".py"):
                yield path
            elif "." not in f:
                with open(os.path.join(SOURCE, path), "rb") as text:
                    if re.match(rb"#!.*python", text.readline()):
                        yield path


# ---------------------------------------------------------------------------------------------

def is_shown(node):
    return (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and
            isinstance(node.func.value, ast.Name) and node.func.value.id == "shown")


def environment(node):
    """Whether `node` reads the environment: os.environ[...], os.environ.get(...), os.getenv(...)."""
    target = node.value if isinstance(node, ast.Subscript) else node.func if isinstance(node, ast.Call) else None
    if isinstance(target, ast.Attribute) and target.attr == "get":
        target = target.value
    return isinstance(target, ast.Attribute) and target.attr in ("environ", "getenv")


def named(identifier):
    return identifier in NAME_FIELDS or bool(words(identifier) & PATH_WORDS)


def unshown(node, outside):
    """The name that makes the value `node` a path or an outside text shown as it stands; None
    when it shows none. `outside` holds the names bound from one in the function."""
    if is_shown(node):
        return None
    if environment(node):
        return "os.environ"
    if isinstance(node, ast.Name):
        if node.id.isupper():
            return None  # a constant of the program's own
        return node.id if named(node.id) or node.id in OUTSIDE_NAMES or node.id in outside else None
    if isinstance(node, ast.Attribute):
        if named(node.attr) or node.attr in OUTSIDE_FIELDS:
            return node.attr
        return unshown(node.value, outside) if node.attr in PATH_MEMBERS else None
    if isinstance(node, (ast.Subscript, ast.Starred)):
        return unshown(node.value, outside)
    if isinstance(node, ast.Call):
        func = node.func
        called = func.id if isinstance(func, ast.Name) else func.attr if isinstance(func, ast.Attribute) else ""
        if called in OUTSIDE_CALLS:
            return called
        if called not in PATH_CALLS:
            return None
        parts = list(node.args) + ([func.value] if isinstance(func, ast.Attribute) else [])
        return next((n for n in (unshown(p, outside) for p in parts) if n), None)
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Div):
        return unshown(node.left, outside) or unshown(node.right, outside)
    if isinstance(node, ast.IfExp):
        return unshown(node.body, outside) or unshown(node.orelse, outside)
    if isinstance(node, ast.BoolOp):
        return next((n for n in (unshown(v, outside) for v in node.values) if n), None)
    if isinstance(node, (ast.JoinedStr, ast.FormattedValue)):
        return next((n for n in (unshown(v, outside) for v in ast.iter_child_nodes(node)) if n), None)
    return None


def is_text(node):
    """A message's text: a str literal with a space, or an f-string whose literal parts hold one."""
    if isinstance(node, ast.Constant):
        return isinstance(node.value, str) and " " in node.value
    if isinstance(node, ast.JoinedStr):
        return any(isinstance(v, ast.Constant) and " " in v.value for v in node.values)
    return False


def message_values(node):
    """The values a message expression takes in, or None when `node` is no message."""
    if isinstance(node, ast.JoinedStr) and is_text(node):
        return [v.value for v in node.values if isinstance(v, ast.FormattedValue)]
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Mod) and is_text(node.left):
        return list(node.right.elts) if isinstance(node.right, ast.Tuple) else [node.right]
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "format" \
            and is_text(node.func.value):
        return list(node.args) + [k.value for k in node.keywords]
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add):
        operands, stack = [], [node]
        while stack:
            x = stack.pop()
            if isinstance(x, ast.BinOp) and isinstance(x.op, ast.Add):
                stack += [x.right, x.left]
            else:
                operands.append(x)
        if any(is_text(o) for o in operands):
            found = []
            for o in operands:
                inner = message_values(o)
                found += inner if inner is not None else [] if isinstance(o, ast.Constant) else [o]
            return found
    return None


def sink_arguments(call, relays=frozenset()):
    """The arguments of a call that reach a terminal or a log as a message, [] for other calls.
    `relays` names the file's own functions that print or log what they are given."""
    func = call.func
    called = called_name(call)
    receiver = func.value if isinstance(func, ast.Attribute) else None
    if called == "print" or isinstance(func, ast.Name) and called in relays:
        return call.args
    if called == "write" and isinstance(receiver, ast.Attribute) and receiver.attr in ("stderr", "stdout"):
        return call.args
    if called in LOG_CALLS and isinstance(receiver, ast.Name) and re.search(r"log", receiver.id, re.I):
        return call.args
    if called == "exit" and isinstance(receiver, ast.Name) and receiver.id == "sys":
        return call.args
    if called == "warn" and isinstance(receiver, ast.Name) and receiver.id == "warnings":
        return call.args
    return []


def annotated_paths(function):
    """The parameters of a function declared as paths."""
    args = function.args
    return {a.arg for a in args.posonlyargs + args.args + args.kwonlyargs
            if a.annotation is not None and "Path" in ast.unparse(a.annotation)}


def relays(tree):
    """The functions of a module that hand a parameter of theirs to a message's sink."""
    found = set()
    for f in ast.walk(tree):
        if not isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef)):
            continue
        params = {a.arg for a in f.args.posonlyargs + f.args.args + f.args.kwonlyargs}
        for n in (n for stmt in f.body for n in walk_here(stmt)):
            if isinstance(n, ast.Call) and any(isinstance(x, ast.Name) and x.id in params
                                               for a in sink_arguments(n) for x in ast.walk(a)):
                found.add(f.name)
    return found


class Scope:
    """Reads one function (or a module's top level) for its messages' unshown values."""

    def __init__(self, body, paths=(), relays=frozenset(), exceptions=frozenset()):
        self.outside, self.texts = set(paths), {}
        nodes = [n for stmt in body for n in walk_here(stmt)]
        assigns = [n for n in nodes if isinstance(n, (ast.Assign, ast.AnnAssign, ast.AugAssign)) and n.value is not None]
        changed = True
        while changed:
            changed = False
            for a in assigns:
                for t in (a.targets if isinstance(a, ast.Assign) else [a.target]):
                    if isinstance(t, ast.Name) and t.id not in self.outside and unshown(a.value, self.outside):
                        self.outside.add(t.id)
                        changed = True
        for a in assigns:
            for t in (a.targets if isinstance(a, ast.Assign) else [a.target]):
                if isinstance(t, ast.Name) and message_values(a.value) is not None:
                    self.texts.setdefault(t.id, []).append(a.value)
        self.found = []
        raised = {id(n.exc) for n in nodes if isinstance(n, ast.Raise)}
        for n in nodes:
            if isinstance(n, ast.Raise) and isinstance(n.exc, ast.Call):
                self.read(n.exc.args, trailing=False)
            elif id(n) in raised:
                continue
            elif isinstance(n, ast.Call) and called_name(n) in exceptions:
                # an exception made to be raised later: its text, not its other arguments
                # (an OSError's file name is the name itself, for its catcher)
                self.read(n.args, trailing=False)
            elif isinstance(n, ast.Call):
                self.read(sink_arguments(n, relays))

    def read(self, args, trailing=True):
        """The values of the messages among `args`; with `trailing`, also the arguments after a
        text (a logging call's, print's)."""
        args = list(args)
        form = next((k for k, a in enumerate(args) if is_text(a)), None)
        for k, arg in enumerate(args):
            texts = self.texts.get(arg.id, [arg]) if isinstance(arg, ast.Name) else [arg]
            for text in texts:
                values = message_values(text)
                if values is None:
                    values = [text] if trailing and form is not None and k > form else []
                for v in values:
                    if unshown(v, self.outside):
                        self.found.append((v.lineno, ast.unparse(v)))


def called_name(call):
    func = call.func
    return func.id if isinstance(func, ast.Name) else func.attr if isinstance(func, ast.Attribute) else ""


BUILTIN_EXCEPTIONS = {n for n, v in vars(builtins).items() if isinstance(v, type) and issubclass(v, BaseException)}


def exception_classes(tree):
    """The exception classes a module may make: the built-in ones and those it defines."""
    found = set(BUILTIN_EXCEPTIONS)
    classes = [n for n in ast.walk(tree) if isinstance(n, ast.ClassDef)]
    grew = True
    while grew:
        grew = False
        for c in classes:
            if c.name not in found and any(ast.unparse(b).split(".")[-1] in found or
                                           ast.unparse(b).split(".")[-1].endswith(("Error", "Exception"))
                                           for b in c.bases):
                found.add(c.name)
                grew = True
    return found


DEFINITIONS = (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda, ast.ClassDef)


def walk_here(node):
    """The nodes of `node` down to, not into, a function or class defined in it."""
    if isinstance(node, DEFINITIONS):
        return
    yield node
    for child in ast.iter_child_nodes(node):
        yield from walk_here(child)


def unshown_messages(text):
    """(line, value) of each value a message of the Python text shows as it stands."""
    tree = ast.parse(text)
    own, exceptions = relays(tree), exception_classes(tree)
    scopes = [Scope(tree.body, relays=own, exceptions=exceptions)]
    for n in ast.walk(tree):
        if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)):
            scopes.append(Scope(n.body, annotated_paths(n), own, exceptions))
        elif isinstance(n, ast.ClassDef):
            scopes.append(Scope(n.body, relays=own, exceptions=exceptions))
    return sorted(f for scope in scopes for f in scope.found)


def read(rel):
    with open(os.path.join(SOURCE, rel), encoding="utf-8") as f:
        return f.read()


# ---------------------------------------------------------------------------------------------

def test_every_python_message_shows_its_outside_texts_through_shown():
    found = [f"{rel}:{line}: {value}" for rel in python_sources() for line, value in unshown_messages(read(rel))
             if (rel, value) not in NOT_PATHS]
    assert found == []


def test_no_other_quoter():
    """A function that quotes or escapes a text for a message is shown's, or hands it to shown."""
    found = []
    for rel in python_sources():
        for f in ast.walk(ast.parse(read(rel))):
            if isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef)) and re.search(r"quot|escap", f.name) and \
                    not any(is_shown(n) for n in ast.walk(f)):
                found.append(f"{rel}:{f.lineno}: {f.name}")
    assert found == []


def test_the_sources_read_hold_every_kind_of_script():
    read_ = set(python_sources())
    for rel in ("scripts/run_chain.py", "scripts/run_main.py", "scripts/module_table", "cmake/stub_patterns.py",
                "backend/standin/vontra_ko/exec.py", "backend/standin/quarn_backend/main.py",
                "backend/src/vontra_ko/modules/ingest/clipclock/ship_ffprobe.py"):
        assert rel in read_, rel


@pytest.mark.parametrize("text, shows", [
    ('raise RuntimeError(f"durata non leggibile: {os.fspath(path)}")', ["os.fspath(path)"]),
    ('print(f"Files in {out}:")', ["out"]),
    ('print(f"  {label:<16}{path}")', ["path"]),
    ('logger.warning("cache folder not used: %s", folder)', ["folder"]),
    ('sys.stderr.write("cannot read " + str(clip.path) + "\\n")', ["str(clip.path)"]),
    ('raise ValueError("not an absolute path: %s" % p.name) if x else None', []),
    ('raise BuildFailed(f"{argv[0]} failed: {done.stderr!r}")', ["argv[0]", "done.stderr"]),
    ('said = done.stderr.decode()\nraise RuntimeError(f"ffmpeg failed: {said}")', ["said"]),
    ('home = os.environ.get("HOME", "")\nprint(f"installed in {home}")', ["home"]),
    ('message = f"no {tool} in {bin_dir}"\nfail(message)\nprint(message)', ["bin_dir"]),
    ('print("cannot read", sys.argv[1])', ["sys.argv[1]"]),
    ('def fail(why):\n    print(f"ship: {why}")\nfail(f"{info_file} has no line")', ["info_file"]),
    ('def own(ffprobe: Path):\n    info = ffprobe.parent / "SOURCE.txt"\n    raise OSError(f"{info} has no line")',
     ["info"]),
    ('raise BuildFailed(f"cannot fetch {ARCHIVE}: {reason}")', []),
    # shown, no path or no message: nothing to find
    ('raise RuntimeError(f"durata non leggibile: {shown.name(path)}")', []),
    ('print(f"{len(paths)} files, {path.stat().st_size} bytes")', []),
    ('print(f"{name}: {len(public)} names")', []),
    ('print(build(Path(argv[1])))', []),
    ('raise RecognitionError(f"tesseract failed: {err.read().decode(\'utf-8\', \'replace\')}")',
     ["err.read().decode('utf-8', 'replace')"]),
    ('lines = [f"library: {path} {sha256(path)}"]', []),
    ('raise ValueError(f"frame rate must be finite, not {fps!r}")', []),
    ('raise OSError(errno.EINVAL, "neither a file nor a FIFO", self.path)', []),
    ('def error(err, output, folder):\n    text = os.strerror(err)\n    text += f" (its folder {os.fsdecode(folder)})"\n'
     '    return OSError(err, text, output)', ["os.fsdecode(folder)"]),
    ('raise RuntimeError(f"{name} failed: {cause or said}")\nsaid = done.stderr.decode()', ["cause or said"]),
    ('logger.log(level, "%s %s", name, fields)', []),
])
def test_the_rule_reads_the_messages_it_is_about(text, shows):
    assert [value for _, value in unshown_messages(text)] == shows
