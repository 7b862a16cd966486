"""The house rules of the Python code that ruff cannot say, read in one walk of each module's
syntax tree, with the module's imports resolved (an alias or a from-import is the same call)
and what each name of a function is bound to:

- userfile: a file written by itself: opened with a mode or flags that are not provably
  read-only (a mode held in a variable is not), `write_text`/`write_bytes`, a path's rename,
  numpy's `save*`/`tofile`, `soundfile.write`, an ElementTree's `write`, a zip or tar archive in
  write mode, or a child (ffmpeg, sox) that writes its output file. Through the writer
  (`userfile.Output`'s `file` and `child_path`), into a folder the function made for itself
  (`tempfile.mkdtemp`, `TemporaryDirectory`) or onto the null device, it is no finding;
- userfile, a cache's own file: an entry under a cache folder of the program's own (one that a
  cache folder's giver made, here or through a function of the module that returns one) read
  or written as a user's file: through a link at its name, or a FIFO waited on. Read it with
  `userfile.read_own`, write it with `own=True`;
- shown: a message (print, standard error, logging, `os.write(2, ...)`, `sys.exit`, an
  exception raised) that shows a path or an outside text without `shown.name`/`shown.quoted`,
  each told by where its value comes from (a Path or os.path's making, a parameter, field or
  option declared a path, the command line, the environment, a child's output, a file's text),
  never by its name;
- quoted: a script, a build file or a desktop entry whose text takes a value outside the
  quoters (`quoted.sh`, `quoted.cmake`), and an `sh -c` script built with a value;
- leftover: a sweep of a shared temporary folder that removes what it finds without the owner
  rule (`userfile.remove_abandoned`);
- cnum: the locale's number forms (`:n`), and a locale set for the process other than C;
- mediapath: a path handed to ffmpeg or ffprobe as it stands, where the tool could read it as
  an option or a protocol (`_probe_input` makes it a "file:" path).
- suppression: a noqa silences the rules it names for its line only, and says why after them
  (ruff refuses one that names none, and one with nothing left to silence); a file-wide
  `ruff: noqa` or `flake8: noqa` is refused whatever it names.
- checkout: a walk through the checkout's root (rglob, a `**` glob, os.walk, `find`) by hand:
  it enters the build trees, which a build beside the tests changes as the walk goes;
  `checkout.source_files` (backend/tests/shared/checkout.py) walks the source alone.
- tolerance: a floating-point comparison's tolerance under 1e-9 without a comment that says
  where it comes from (tolerance.py).
- seeded: a test's random input drawn from no seed it names: ffmpeg's generators without their
  seed in a filter graph (anywhere), and in tests and benchmarks the shared generators of `random`
  and numpy, or a generator made without a seed (seeded.py).

The program a child runs is told by where the command's first word comes from (`programs`): a
text, a path made of one, a name bound to either, a list the command is spread from, a function
that gives one (here or in a module of the tree it imports, its parameters bound to the call's
arguments), another module's constant; a call of a function that runs a child from the words it
is handed (`def ffmpeg(*args)`) is a command line of its own. Never by a name.

Where each rule does not apply, and why, is SKIPS below.
"""

from __future__ import annotations

import ast
import builtins
import io
import os
import re
import tokenize
from collections import deque
from dataclasses import dataclass, field
from pathlib import Path

from lintkit import commands, seeded, shell_cmake
from lintkit.driver import Finding
from lintkit.tolerance import Tolerances

# ---------------------------------------------------------------------------------------------
# Where a rule does not apply, and why.

# Tests, benchmarks and their helpers: they write their fixtures in folders they make for
# themselves, hand ffmpeg the relative and hostile paths they test with, and their messages
# are a developer's. The scripts and build files they write still go through the quoters.
_TEST_PARTS = {"tests", "test", "bench", "fuzz", "testdata", "fixtures", "e2e"}
_TESTS_EXEMPT = {"userfile", "shown", "leftover", "cnum", "mediapath"}
SKIPS = {
    # (file, rule): why
    ("backend/native/userfile/python/userfile.py", "userfile"):
        "the one way to write a user's file itself",
    # (file, rule, function): why
    ("backend/src/vontra_ko/modules/ingest/clipclock/build_ffprobe.py", "userfile", "_run"):
        "appends to the build's log, which build() makes in the folder it made for itself (mkdtemp)",
    ("backend/src/vontra_ko/modules/ingest/clipclock/ship_ffprobe.py", "userfile", "main"):
        "links the system's ffmpeg beside the shipped ffprobe, in the build's own folder",
    ("scripts/tests/test_lint.py", "quoted",
     "test_every_program_that_walks_a_folder_is_read_by_the_shell_and_the_python_rules"):
        "writes shell code for the checker to read, never run: the folder it names is a variable of that code",
}


def in_tests(rel: str) -> bool:
    """Whether a file is a test's, a benchmark's or one of their helpers."""
    parts = rel.split("/")
    name = parts[-1]
    return (bool(_TEST_PARTS & set(parts[:-1])) or any(p.endswith(("_tests", "_test")) for p in parts[:-1])
            or name.startswith("test_") or name == "conftest.py")


def applies(rel: str, rule: str) -> bool:
    """Whether `rule` holds in the file `rel`."""
    if (rel, rule) in SKIPS:
        return False
    return not (rule in _TESTS_EXEMPT and in_tests(rel))


# ---------------------------------------------------------------------------------------------
# Names.

_OPEN_CALLS = {"open", "io.open", "codecs.open", "gzip.open", "bz2.open", "lzma.open", "wave.open", "aifc.open",
               "gzip.GzipFile", "bz2.BZ2File", "lzma.LZMAFile", "io.FileIO", "tarfile.open", "tarfile.TarFile",
               "zipfile.ZipFile", "zipfile.PyZipFile", "soundfile.SoundFile", "os.fdopen", "shelve.open",
               "dbm.open", "sqlite3.connect"}
# Where the mode is, for the calls that do not take it second.
_MODE_AT = {"io.FileIO": 1, "os.fdopen": 1, "shelve.open": 1, "dbm.open": 1}
_READ_FLAGS = {"O_RDONLY", "O_CLOEXEC", "O_NOFOLLOW", "O_DIRECTORY", "O_NONBLOCK", "O_NDELAY", "O_NOCTTY",
               "O_PATH", "O_NOATIME", "O_LARGEFILE", "O_BINARY", "O_SYNC", "O_DSYNC", "O_RSYNC", "O_ASYNC"}
# What a function makes for itself alone: a folder, or a file made exclusively.
_SCRATCH = {"tempfile.mkdtemp", "tempfile.TemporaryDirectory", "tempfile.mkstemp", "tempfile.NamedTemporaryFile"}
_SAVES = {"numpy.save": 0, "numpy.savez": 0, "numpy.savez_compressed": 0, "numpy.savetxt": 0, "soundfile.write": 0,
          "scipy.io.wavfile.write": 0, "json.dump": 1, "pickle.dump": 1}
_PATH_MAKERS = {"pathlib.Path", "pathlib.PurePath", "pathlib.PurePosixPath", "pathlib.PosixPath", "os.path.join",
                "os.path.abspath", "os.path.realpath", "os.path.normpath", "os.path.expanduser", "os.fspath",
                "os.fsdecode", "os.fsencode", "os.path.dirname", "tempfile.mkdtemp", "tempfile.gettempdir",
                "os.getcwd", "shutil.which", "os.path.relpath"}
_PATH_METHODS = {"with_suffix", "with_name", "with_stem", "resolve", "absolute", "expanduser", "joinpath",
                 "relative_to", "parent"}
_FILE_HANDLERS = {"logging.FileHandler", "logging.handlers.RotatingFileHandler", "logging.handlers.WatchedFileHandler",
                  "logging.handlers.TimedRotatingFileHandler"}
_STREAMS = {"io.BytesIO", "io.StringIO", "tempfile.TemporaryFile", "tempfile.SpooledTemporaryFile"}
_MEDIAPATH = {"_probe_input", "safe_media_argument", "media_argument"}
# What gives a cache folder of the program's own: what is made under one is the program's own file.
_CACHE_FOLDERS = {"vontra_ko.platform.paths.own_cache_dir", "vontra_ko.platform.paths.corvane_cache_dir",
                  "vontra_ko.platform.paths.user_cache_dir", "vontra_ko.project.cache.cache_dir_for_path",
                  "vontra_ko.project.cache.cache_dirs_for_read",
                  "vontra_ko.modules.corvane.stopwatch.ocr.cache_folder"}
# What reads a file's bytes from its path, and where the path is.
_FILE_READS = {"numpy.load": 0, "numpy.fromfile": 0, "numpy.loadtxt": 0, "numpy.genfromtxt": 0, "soundfile.read": 0}
# ffprobe's and ffmpeg's options that take no value.
_FLAG = re.compile(r"-(show_\w+|count_\w+|hide_banner|pretty|bitexact|nostdin|sexagesimal|unit|prefix|"
                   r"byte_binary_prefix|show_error|n|y)$")
_NULL = {"-", "pipe:", "pipe:0", "pipe:1", "/dev/null", "-n", "null"}


def _imports(tree: ast.Module) -> dict[str, str]:
    """Each name a module binds by an import: name -> the dotted name it stands for."""
    found: dict[str, str] = {}
    for node in walk(tree):
        if isinstance(node, ast.Import):
            for a in node.names:
                if a.asname:
                    found[a.asname] = a.name
                else:
                    found[a.name.split(".")[0]] = a.name.split(".")[0]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            for a in node.names:
                if a.name != "*":
                    found[a.asname or a.name] = f"{base}.{a.name}" if base else a.name
    # The house's usual short names stand for their modules also when imported inside a block
    # that is not read (a try/except ImportError).
    return found


_ALIASES = {"np": "numpy", "sf": "soundfile", "ET": "xml.etree.ElementTree"}
_NORMAL = (("builtins.", ""), ("numpy.", "numpy."), ("vontra_ko.userfile", "userfile"), ("vontra_ko.shown", "shown"),
           ("xml.etree.cElementTree", "xml.etree.ElementTree"), ("os.path", "os.path"))


def dotted(node: ast.AST) -> str | None:
    """'a.b.c' for the expression a.b.c, None for anything else."""
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        inner = dotted(node.value)
        return f"{inner}.{node.attr}" if inner else None
    return None


def words(identifier: str) -> list[str]:
    """An identifier's words: 'outputGainDb' and 'output_gain_db' are output, gain, db."""
    return [w for w in re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", identifier).lower().split("_") if w]


# Names of a path that are never one: the logging module's record fields.
NOT_PATHS = {"__name__", "__file__"}


_STUB_ROOTS = ("backend/src", "backend/standin", "scripts", "backend/tests/shared", "build/release/python")
_RETURNS_PATH: dict[str, set[str]] = {}
_ROOTS: list[Path] = []


def _stub_roots() -> list[Path]:
    """The folders modules are imported from (found once)."""
    if not _ROOTS:
        from lintkit.driver import repo_root
        root = repo_root()
        _ROOTS.extend([root / r for r in _STUB_ROOTS] + sorted((root / "backend" / "native").glob("*/python")))
    return _ROOTS


def _module_file(dotted_name: str, also: list[Path] = ()) -> Path | None:
    """The tree's file (or the build's typed stub) of a module named by its dotted name, looked
    for in the tree's package roots and then in the folders `also`."""
    rel = dotted_name.replace(".", "/")
    for base in [*_stub_roots(), *also]:
        for candidate in (base / f"{rel}.pyi", base / f"{rel}.py", base / rel / "__init__.pyi", base / rel / "__init__.py"):
            if candidate.is_file():
                return candidate
    return None


def returns_path(dotted_name: str) -> set[str]:
    """The top-level functions of a module (by its dotted name) declared to give a path."""
    if dotted_name not in _RETURNS_PATH:
        found: set[str] = set()
        _RETURNS_PATH[dotted_name] = found
        file = _module_file(dotted_name)
        try:
            tree = ast.parse(file.read_text(encoding="utf-8")) if file else None
        except (OSError, SyntaxError, UnicodeDecodeError):
            tree = None
        for f in tree.body if tree else []:
            if isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef)) and path_annotation(f.returns):
                found.add(f.name)
    return _RETURNS_PATH[dotted_name]


def imported_path_functions(nodes: list[ast.AST]) -> set[str]:
    """The names a module calls, through its imports, of functions declared to give a path."""
    found: set[str] = set()
    for node in nodes:
        if isinstance(node, ast.ImportFrom) and node.module and not node.level:
            for a in node.names:
                if a.name in returns_path(node.module):
                    found.add(a.asname or a.name)
                found |= returns_path(f"{node.module}.{a.name}")  # a module imported from its package
        elif isinstance(node, ast.Import):
            for a in node.names:
                found |= returns_path(a.name)
    return found


def path_annotation(ann: ast.AST | None) -> bool:
    """Whether an annotation declares a path (Path, PurePath, os.PathLike, StrPath, and what holds
    one: `Path | None`, `list[Path]`)."""
    return ann is not None and bool(re.search(r"\b(Path|PurePath|PurePosixPath|PosixPath|PathLike|StrPath)\b",
                                              ast.unparse(ann)))


# ---------------------------------------------------------------------------------------------
# The walk.

def children(node: ast.AST) -> list[ast.AST]:
    """A node's children, found once and kept on the node (the rules walk a module many times)."""
    try:
        return node._children
    except AttributeError:
        kids = []
        for name in node._fields:
            value = getattr(node, name, None)
            if isinstance(value, ast.AST):
                kids.append(value)
            elif isinstance(value, list):
                kids.extend(x for x in value if isinstance(x, ast.AST))
        node._children = kids
        return kids


def walk(node: ast.AST):
    """Every node under `node`, itself first, in ast.walk's order (on the kept children)."""
    todo = deque([node])
    while todo:
        n = todo.popleft()
        todo.extend(children(n))
        yield n

DEFINITIONS = (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda, ast.ClassDef)


def walk_here(node: ast.AST):
    """The nodes of `node` down to a function or class defined in it: the definition itself
    is the last node of its branch, what it holds is its own scope's."""
    todo = [node]
    while todo:
        n = todo.pop()
        yield n
        if not isinstance(n, DEFINITIONS):
            todo.extend(reversed(children(n)))


def _target_names(target: ast.AST) -> list[str]:
    return [n.id for n in walk(target) if isinstance(n, ast.Name)]


@dataclass
class Frame:
    """A function's (or the module's, or a class body's) names: what each is bound to."""

    node: ast.AST
    parent: Frame | None
    binds: dict[str, list[ast.AST]] = field(default_factory=dict)
    params: dict[str, ast.AST | None] = field(default_factory=dict)
    with_names: set[str] = field(default_factory=set)
    loop_sources: dict[str, list[ast.AST]] = field(default_factory=dict)
    # the names that hold a path or an outside text here (the shown rule's), for the functions inside
    outside: set[str] = field(default_factory=set)

    def lookup(self, name: str):
        """(values bound, annotation or None, is a parameter, bound by a with) in the nearest
        frame that binds `name`."""
        frame = self
        while frame is not None:
            if name in frame.binds or name in frame.params or name in frame.loop_sources:
                return frame
            frame = frame.parent
        return None


def _frame_of(node: ast.AST, parent: Frame | None) -> Frame:
    frame = Frame(node, parent)
    if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
        a = node.args
        for p in a.posonlyargs + a.args + a.kwonlyargs + [x for x in (a.vararg, a.kwarg) if x]:
            frame.params[p.arg] = p.annotation
    body = node.body if isinstance(node.body, list) else [node.body]
    for stmt in body:
        for n in walk_here(stmt):
            if isinstance(n, ast.Assign):
                for t in n.targets:
                    if isinstance(t, ast.Name):
                        frame.binds.setdefault(t.id, []).append(n.value)
                    elif isinstance(t, (ast.Tuple, ast.List)):
                        for e in t.elts:
                            if isinstance(e, ast.Name):
                                frame.binds.setdefault(e.id, []).append(ast.Tuple(elts=[], ctx=ast.Load()))
            elif isinstance(n, (ast.AnnAssign, ast.AugAssign)) and isinstance(n.target, ast.Name) and n.value:
                frame.binds.setdefault(n.target.id, []).append(n.value)
                if isinstance(n, ast.AnnAssign):
                    frame.params.setdefault(n.target.id, n.annotation)
            elif isinstance(n, ast.NamedExpr):
                frame.binds.setdefault(n.target.id, []).append(n.value)
            elif isinstance(n, (ast.With, ast.AsyncWith)):
                for item in n.items:
                    if isinstance(item.optional_vars, ast.Name):
                        frame.binds.setdefault(item.optional_vars.id, []).append(item.context_expr)
                        frame.with_names.add(item.optional_vars.id)
            elif isinstance(n, (ast.For, ast.AsyncFor, ast.comprehension)):
                for name in _target_names(n.target):
                    frame.loop_sources.setdefault(name, []).append(n.iter)
    return frame


class Module:
    """One module's tree, its imports and the frames of its functions."""

    def __init__(self, rel: str, text: str, tree: ast.Module) -> None:
        self.rel, self.text, self.tree = rel, text, tree
        # every node of the module, walked once for the rules that read them all
        self.nodes = list(walk(tree))
        self.imports = _imports(tree)
        self.findings: list[Finding] = []
        # (the seeded rule's members read only a module whose text could hold them: a filter
        # graph's option, or in a test a random source imported)
        self.graphs_possible = "lavfi" in text or any(o in text for o in seeded.GRAPH_OPTIONS)
        self.draws_possible = in_tests(rel) and re.search(r"random|secrets|urandom", text) is not None
        # The command lines handed to a child: the first argument of subprocess's calls.
        self.child_arguments = {id(c.args[0]) for c in self.nodes if isinstance(c, ast.Call) and c.args
                                and (self.qual(c.func).startswith(("subprocess.", "asyncio.create_subprocess"))
                                     or self.qual(c.func).split(".")[-1] in ("run_process", "Popen", "check_output"))}
        self.function = ""  # the function read: its name, in the functions that hold it
        # The module's functions that give a path: declared so, or returning one they make.
        self.path_functions: set[str] = set()
        for f in self.nodes:
            if isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef)):
                ret = ast.unparse(f.returns) if f.returns is not None else ""
                if re.search(r"\b(Path|PathLike)\b", ret) or not ret and any(
                        isinstance(r, ast.Return) and isinstance(r.value, ast.Call)
                        and self.qual(r.value.func) in ("pathlib.Path", "os.path.join", "tempfile.mkdtemp")
                        for r in walk(f)):
                    self.path_functions.add(f.name)
        # The functions of the modules it imports (the tree's own, and the typed stubs the build
        # makes for its native modules) that are declared to give a path.
        self.path_functions |= imported_path_functions(self.nodes)
        # The attributes a class of the module declares, or sets, as a path (`file: Path` in its
        # body, `self.root = Path(...)`, `self.src = src` with src a parameter declared a path).
        self.path_fields: set[str] = set()
        for c in self.nodes:
            if not isinstance(c, ast.ClassDef):
                continue
            for n in c.body:
                if isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name) and path_annotation(n.annotation):
                    self.path_fields.add(n.target.id)
            for f in c.body:
                if not isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    continue
                params = {a.arg: a.annotation for a in f.args.posonlyargs + f.args.args + f.args.kwonlyargs}
                for n in walk(f):
                    if isinstance(n, (ast.Assign, ast.AnnAssign)) and n.value is not None:
                        for t in (n.targets if isinstance(n, ast.Assign) else [n.target]):
                            if isinstance(t, ast.Attribute) and isinstance(t.value, ast.Name) and t.value.id == "self":
                                v = n.value
                                if isinstance(n, ast.AnnAssign) and path_annotation(n.annotation) or \
                                        isinstance(v, ast.Name) and path_annotation(params.get(v.id)) or \
                                        isinstance(v, ast.Call) and (self.qual(v.func) in _PATH_MAKERS
                                                                     or self.qual(v.func).split(".")[-1] == "Path"):
                                    self.path_fields.add(t.attr)
        # The attributes a class of the module declares, or sets, as a logger.
        self.logger_fields: set[str] = set()
        for c in self.nodes:
            if isinstance(c, ast.AnnAssign) and isinstance(c.target, (ast.Name, ast.Attribute)) \
                    and re.search(r"\b(Logger|LoggerAdapter)\b", ast.unparse(c.annotation)):
                self.logger_fields.add(c.target.id if isinstance(c.target, ast.Name) else c.target.attr)
            elif isinstance(c, ast.Assign) and isinstance(c.value, ast.Call) and self.called(c.value) in _LOGGER_MAKERS:
                self.logger_fields.update(t.attr for t in c.targets if isinstance(t, ast.Attribute))
        # The command line's options, by their destinations: those declared a path (type=Path)
        # and those that hold a number or a switch (no outside text).
        self.path_options: set[str] = set()
        self.quiet_options: set[str] = set()
        for c in self.nodes:
            if isinstance(c, ast.Call) and isinstance(c.func, ast.Attribute) and c.func.attr == "add_argument":
                dest = next((k.value.value for k in c.keywords if k.arg == "dest" and isinstance(k.value, ast.Constant)),
                            None)
                names = [a.value for a in c.args if isinstance(a, ast.Constant) and isinstance(a.value, str)]
                if dest is None and names:
                    longs = [n for n in names if n.startswith("--")]
                    dest = (longs or names)[0].lstrip("-").replace("-", "_")
                kind = next((k.value for k in c.keywords if k.arg == "type"), None)
                action = next((k.value.value for k in c.keywords if k.arg == "action"
                               and isinstance(k.value, ast.Constant)), None)
                if dest is None:
                    continue
                if kind is not None and (self.qual(kind) in ("pathlib.Path", "os.fspath") or self.qual(kind).endswith(".Path")):
                    self.path_options.add(dest)
                elif kind is not None and self.qual(kind) in ("int", "float", "bool") or action in (
                        "store_true", "store_false", "count", "store_const"):
                    self.quiet_options.add(dest)
        self._seen: set[tuple[int, str]] = set()
        # Where each function is: the function (or None for the top level) that holds it.
        self._frames: dict[int, Frame] = {}
        self._holders: dict[int, ast.AST | None] = {}
        self._functions: dict[str, list[ast.AST]] = {}
        self._import_roots: list[Path] | None = None
        self._module_files: dict[str, Path | None] = {}
        self._returns: dict[int, list[ast.AST]] = {}
        self.programs_seen: dict[int, set[str]] = {}  # (what each command's word runs, once told)
        self.relayed: dict[str, list[ast.AST]] | None = None  # (command_relays)
        holders: list[tuple[ast.AST, ast.AST]] = [(tree, None)]
        while holders:
            node, holder = holders.pop()
            for child in children(node):
                if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
                    self._holders[id(child)] = holder if holder is not None else tree
                    if not isinstance(child, ast.Lambda):
                        self._functions.setdefault(child.name, []).append(child)
                    holders.append((child, child))
                else:
                    holders.append((child, holder))
        self._holders[id(tree)] = None

    # -- names ------------------------------------------------------------------------------

    def qual(self, node: ast.AST) -> str:
        """The dotted name an expression stands for, the module's imports resolved."""
        d = dotted(node)
        if d is None:
            return ""
        head, _, rest = d.partition(".")
        base = self.imports.get(head) or _ALIASES.get(head) or head
        q = f"{base}.{rest}" if rest else base
        for a, b in _NORMAL:
            if q.startswith(a):
                q = b + q[len(a):]
        if q.endswith(".userfile.Output") or q == "userfile.Output":
            return "userfile.Output"
        return q

    def called(self, call: ast.Call) -> str:
        """The dotted name of the function a call calls."""
        return self.qual(call.func)

    def find(self, node: ast.AST, rule: str, instead: str) -> None:
        """Reports `rule` broken at `node`, unless SKIPS says why it may be."""
        line = getattr(node, "lineno", 1)
        if (self.rel, rule, self.function) in SKIPS:
            return
        if (line, rule) not in self._seen and applies(self.rel, rule):
            self._seen.add((line, rule))
            self.findings.append(Finding(self.rel, line, rule, instead))

    # -- what a value is --------------------------------------------------------------------

    def values_of(self, name: str, frame: Frame | None) -> list[ast.AST]:
        """What `name` is bound to, in the nearest frame that binds it."""
        f = frame.lookup(name) if frame else None
        return f.binds.get(name, []) if f else []

    def _any(self, node: ast.AST, frame: Frame | None, test, depth: int = 0) -> bool:
        """Whether `node` or a name in it (followed to its values) meets `test`."""
        if depth > 6:
            return False
        for n in walk(node):
            if test(n):
                return True
            if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Load):
                for v in self.values_of(n.id, frame):
                    if v is not node and self._any(v, frame, test, depth + 1):
                        return True
        return False

    def scratch(self, node: ast.AST, frame: Frame | None) -> bool:
        """Inside a folder the function made for itself."""
        return self._any(node, frame, lambda n: isinstance(n, ast.Call) and self.called(n) in _SCRATCH)

    def through_writer(self, node: ast.AST, frame: Frame | None) -> bool:
        """A writer's output: its file, its descriptor or its child's path."""
        def test(n):
            if isinstance(n, ast.Attribute) and n.attr in ("file", "child_path", "fd"):
                return self._any(n.value, frame,
                                 lambda m: isinstance(m, ast.Call) and self.called(m) == "userfile.Output")
            return isinstance(n, ast.Call) and self.called(n) in ("userfile.write", "userfile.update")
        return self._any(node, frame, test)

    def null_device(self, node: ast.AST) -> bool:
        """Whether `node` is the null device."""
        return self.qual(node) == "os.devnull" or (isinstance(node, ast.Constant)
                                                   and node.value in ("/dev/null", b"/dev/null"))

    def excused(self, node: ast.AST | None, frame: Frame | None) -> bool:
        """Written where it may be: the null device, the writer's output, a folder of one's own."""
        return node is not None and (self.null_device(node) or self.through_writer(node, frame)
                                     or self.scratch(node, frame))

    def pathlike(self, node: ast.AST, frame: Frame | None, depth: int = 0) -> bool:
        """Plainly a path: a text, a Path or what is made from one, or a name bound to one or
        declared one."""
        if depth > 6:
            return False
        if isinstance(node, (ast.Constant, ast.JoinedStr)):
            return isinstance(node, ast.JoinedStr) or isinstance(node.value, (str, bytes))
        if isinstance(node, ast.BinOp) and isinstance(node.op, (ast.Div, ast.Add)):
            return self.pathlike(node.left, frame, depth + 1) or isinstance(node.op, ast.Div)
        if isinstance(node, ast.Call):
            q = self.called(node)
            if q in _PATH_MAKERS or q.split(".")[-1] in ("Path", "PurePath") or q in ("str",):
                return True
            if isinstance(node.func, ast.Attribute) and node.func.attr in _PATH_METHODS:
                return self.pathlike(node.func.value, frame, depth + 1)
            return False
        if isinstance(node, ast.Attribute):
            if node.attr in ("parent",):
                return self.pathlike(node.value, frame, depth + 1)
            return node.attr in ("child_path",) or node.attr in self.path_fields
        if isinstance(node, ast.Name):
            f = frame.lookup(node.id) if frame else None
            if f is None:
                return False
            ann = f.params.get(node.id)
            if ann is not None:
                text = ast.unparse(ann)
                return bool(re.search(r"\b(Path|PathLike|str|bytes|StrPath)\b", text)) and "IO" not in text
            if node.id in f.with_names:
                return False
            return any(self.pathlike(v, frame, depth + 1) for v in f.binds.get(node.id, []))
        return False

    def streamlike(self, node: ast.AST, frame: Frame | None, depth: int = 0) -> bool:
        """Provably an open stream: a name bound by a `with`, a buffer, a parameter declared a
        stream."""
        if depth > 6:
            return False
        if isinstance(node, ast.Call) and self.called(node) in _STREAMS:
            return True
        if isinstance(node, ast.Name):
            f = frame.lookup(node.id) if frame else None
            if f is None:
                return False
            if node.id in f.with_names:
                return True
            ann = f.params.get(node.id)
            if ann is not None and re.search(r"\b(IO|BinaryIO|TextIO|BufferedWriter|RawIOBase|IOBase)\b",
                                             ast.unparse(ann)):
                return True
            return any(self.streamlike(v, frame, depth + 1) for v in f.binds.get(node.id, []))
        return False

    def names_tool(self, node: ast.AST, tools: tuple[str, ...], frame: Frame | None) -> bool:
        """Whether a command's first word runs one of `tools`, told by where its value comes
        from (programs), never by a name."""
        return bool(programs(self, node, frame) & set(tools))

    # -- where a function is ------------------------------------------------------------------

    def frame_for(self, definition: ast.AST) -> Frame:
        """The frame of a function (or the module's top level) of this module, with the frames
        of the functions that hold it."""
        key = id(definition)
        if key not in self._frames:
            holder = self._holders.get(key)
            self._frames[key] = _frame_of(definition, self.frame_for(holder) if holder is not None else None)
        return self._frames[key]

    def returns(self, function: ast.AST) -> list[ast.AST]:
        """The values a function of this module returns (its own return statements')."""
        key = id(function)
        if key not in self._returns:
            self._returns[key] = [n.value for stmt in function.body for n in walk_here(stmt)
                                  if isinstance(n, ast.Return) and n.value is not None]
        return self._returns[key]

    def functions_named(self, name: str) -> list[ast.AST]:
        """The module's functions of that name (at any depth)."""
        return self._functions.get(name, [])

    def module_file(self, dotted_name: str) -> Path | None:
        """The file of a module this one imports: from the tree's package roots, the module's own
        folder or a folder of the checkout it puts on sys.path."""
        if self._import_roots is None:
            from lintkit.driver import repo_root
            root = repo_root()
            self._import_roots = [(root / self.rel).parent]
            for c in self.nodes:
                if isinstance(c, ast.Call) and self.qual(c.func) in ("sys.path.insert", "sys.path.append") and c.args:
                    where = _folder(self, c.args[-1], self.frame_for(self.tree))
                    if where is not None and ".." not in where:
                        self._import_roots.append(root.joinpath(*where))
        if dotted_name not in self._module_files:
            self._module_files[dotted_name] = _module_file(dotted_name, self._import_roots)
        return self._module_files[dotted_name]


# ---------------------------------------------------------------------------------------------
# What a child runs: the program a command's first word names, followed from where its value
# comes from (a text, a path made of one, a name bound to either, a function that gives one, a
# module's constant), never told by a name.

_OTHER_MODULES: dict[Path, Module | None] = {}
# Calls that give their (first) argument's program back: the same file, found or made absolute.
_SAME_PROGRAM = {"shutil.which", "str", "os.fspath", "os.fsdecode", "os.fsencode", "os.path.abspath",
                 "os.path.realpath", "os.path.normpath", "os.path.expanduser", "pathlib.Path", "pathlib.PurePath",
                 "pathlib.PosixPath", "pathlib.PurePosixPath"}
_SAME_PROGRAM_METHODS = {"resolve", "absolute", "expanduser", "as_posix", "__fspath__"}
_JOINS = {"os.path.join", "pathlib.Path", "pathlib.PurePath", "pathlib.PosixPath", "pathlib.PurePosixPath"}


def other_module(m: Module, dotted_name: str) -> Module | None:
    """Another module of the tree that `m` imports, read once."""
    file = m.module_file(dotted_name)
    if file is None:
        return None
    if file not in _OTHER_MODULES:
        _OTHER_MODULES[file] = None
        try:
            from lintkit.driver import repo_root
            text = file.read_text(encoding="utf-8")
            try:
                rel = file.resolve().relative_to(repo_root()).as_posix()
            except ValueError:
                rel = file.as_posix()
            _OTHER_MODULES[file] = Module(rel, text, ast.parse(text, str(file)))
        except (OSError, SyntaxError, UnicodeDecodeError, ValueError):
            pass
    return _OTHER_MODULES[file]


def _program_word(text: str | bytes) -> str:
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    return text.rsplit("/", 1)[-1]


_CALLED = " called"  # (in the names bound for a call followed: the function called)


class _Programs:
    """One question of what a value runs, with the places already followed (a cycle ends)."""

    def __init__(self) -> None:
        self.seen: set[tuple[int, tuple]] = set()
        self.done: dict[tuple[int, tuple], set[str]] = {}  # (each place followed once)
        self.steps = 0

    def of(self, m: Module, node: ast.AST, frame: Frame | None, env: dict, depth: int = 0) -> set[str]:
        key = (id(node), tuple(sorted((k, id(v[0]) if isinstance(v, tuple) else v) for k, v in env.items())))
        if key in self.done:
            return self.done[key]
        self.steps += 1
        if depth > 12 or key in self.seen or self.steps > 5000:
            return set()
        self.seen.add(key)
        try:
            found = self.done[key] = self._of(m, node, frame, env, depth + 1)
            return found
        finally:
            self.seen.discard(key)

    def _of(self, m: Module, node: ast.AST, frame: Frame | None, env: dict, depth: int) -> set[str]:
        if isinstance(node, ast.Constant) and isinstance(node.value, (str, bytes)):
            return {_program_word(node.value)} if node.value else set()
        if isinstance(node, ast.JoinedStr):
            last = node.values[-1] if node.values else None
            if isinstance(last, ast.Constant) and "/" in last.value:
                return {_program_word(last.value)}
            return self.of(m, last.value, frame, env, depth) if isinstance(last, ast.FormattedValue) \
                and len(node.values) == 1 else set()
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Div):
            return self.of(m, node.right, frame, env, depth)
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add):
            right = node.right
            if isinstance(right, ast.Constant) and isinstance(right.value, str) and "/" in right.value:
                return {_program_word(right.value)}
            return set()
        if isinstance(node, ast.IfExp):
            return self.of(m, node.body, frame, env, depth) | self.of(m, node.orelse, frame, env, depth)
        if isinstance(node, ast.BoolOp):
            return set().union(*(self.of(m, v, frame, env, depth) for v in node.values))
        if isinstance(node, ast.NamedExpr):
            return self.of(m, node.value, frame, env, depth)
        if isinstance(node, ast.Call):
            return self._call(m, node, frame, env, depth)
        if isinstance(node, ast.Name):
            return self._name(m, node.id, frame, env, depth)
        if isinstance(node, ast.Attribute):
            # a module's constant (`tools.FFMPEG`)
            q = m.qual(node.value)
            other = other_module(m, q) if q and isinstance(node.value, (ast.Name, ast.Attribute)) \
                and q in m.imports.values() else None
            if other is not None:
                return self._name(other, node.attr, other.frame_for(other.tree), {}, depth)
        return set()

    def _name(self, m: Module, name: str, frame: Frame | None, env: dict, depth: int) -> set[str]:
        if name in env and name != _CALLED:
            value, caller, caller_frame, caller_env = env[name]
            return self.of(caller, value, caller_frame, caller_env, depth)
        f = frame.lookup(name) if frame is not None else None
        if f is None and name not in m.imports:
            f = m.frame_for(m.tree)
            f = f if name in f.binds else None
        if f is not None:
            found: set[str] = set()
            for v in f.binds.get(name, []):
                if not (isinstance(v, ast.Tuple) and not v.elts):  # (a name unpacked from a tuple)
                    found |= self.of(m, v, frame, env, depth)
            for it in f.loop_sources.get(name, []):
                if isinstance(it, (ast.List, ast.Tuple, ast.Set)):
                    found |= set().union(*(self.of(m, e, frame, env, depth) for e in it.elts))
            if name in f.params and isinstance(f.node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                # (in a call followed here, a parameter it was not handed is its default)
                found |= self._parameter(m, f.node, name, depth, callers=env.get(_CALLED) != id(f.node))
            return found
        imported = m.imports.get(name)
        if imported and "." in imported:
            where, _, what = imported.rpartition(".")
            other = other_module(m, where)
            if other is not None and what != "*":
                top = other.frame_for(other.tree)
                if what in top.binds or what in other.imports:
                    return self._name(other, what, top, {}, depth)
        return set()

    def _parameter(self, m: Module, function: ast.AST, name: str, depth: int, callers: bool = True) -> set[str]:
        """What a parameter of a module's function may run: its default, and what the module's
        own calls of the function hand it."""
        a = function.args
        positional = a.posonlyargs + a.args
        found: set[str] = set()
        defaults = dict(zip([p.arg for p in positional][len(positional) - len(a.defaults):], a.defaults))
        defaults.update({p.arg: d for p, d in zip(a.kwonlyargs, a.kw_defaults) if d is not None})
        holder = m.frame_for(m._holders.get(id(function)) or m.tree)
        if name in defaults:
            found |= self.of(m, defaults[name], holder, {}, depth)
        at = next((k for k, p in enumerate(positional) if p.arg == name), None)
        for call in m.nodes if callers else []:
            if not (isinstance(call, ast.Call) and isinstance(call.func, ast.Name) and call.func.id == function.name):
                continue
            value = next((k.value for k in call.keywords if k.arg == name), None)
            if value is None and at is not None and at < len(call.args) \
                    and not any(isinstance(x, ast.Starred) for x in call.args[:at + 1]):
                value = call.args[at]
            if value is not None:
                found |= self.of(m, value, m.frame_for(_enclosing(m, call)), {}, depth)
        return found

    def _call(self, m: Module, call: ast.Call, frame: Frame | None, env: dict, depth: int) -> set[str]:
        q = m.called(call)
        func = call.func
        if q in _JOINS and len(call.args) > 1 and not any(isinstance(x, ast.Starred) for x in call.args):
            return self.of(m, call.args[-1], frame, env, depth)
        if q in _SAME_PROGRAM and call.args:
            return self.of(m, call.args[0], frame, env, depth)
        if q in ("os.environ.get", "os.getenv") and len(call.args) > 1:
            return self.of(m, call.args[1], frame, env, depth)  # the program when the variable is unset
        if isinstance(func, ast.Attribute):
            if func.attr in _SAME_PROGRAM_METHODS and not call.args:
                return self.of(m, func.value, frame, env, depth)
            if func.attr in ("joinpath", "with_name") and call.args:
                return self.of(m, call.args[-1], frame, env, depth)
        # A function of the module's, or one it imports from the tree: what it returns, with its
        # parameters bound to the call's arguments.
        target: tuple[Module, ast.AST] | None = None
        if isinstance(func, ast.Name):
            local = m.functions_named(func.id)
            if local and func.id not in m.imports:
                target = (m, local[-1])
            elif func.id in m.imports and "." in m.imports[func.id]:
                where, _, what = m.imports[func.id].rpartition(".")
                other = other_module(m, where)
                found = other.functions_named(what) if other is not None else []
                if found:
                    target = (other, found[-1])
        elif isinstance(func, ast.Attribute) and isinstance(func.value, ast.Name) and func.value.id in m.imports:
            other = other_module(m, m.imports[func.value.id])
            found = other.functions_named(func.attr) if other is not None else []
            if found:
                target = (other, found[-1])
        if target is None:
            return set()
        owner, function = target
        a = function.args
        positional = [p.arg for p in a.posonlyargs + a.args]
        bound: dict = {_CALLED: id(function)}
        if not any(isinstance(x, ast.Starred) for x in call.args):
            for p, value in zip(positional, call.args):
                bound[p] = (value, m, frame, env)
        for k in call.keywords:
            if k.arg:
                bound[k.arg] = (k.value, m, frame, env)
        inner = owner.frame_for(function)
        found: set[str] = set()
        for value in owner.returns(function):
            found |= self.of(owner, value, inner, bound, depth)
        return found


def _enclosing(m: Module, node: ast.AST) -> ast.AST:
    """The function (or the module) a node of `m` is in."""
    best, best_span = m.tree, None
    line = getattr(node, "lineno", 0)
    for functions in m._functions.values():
        for f in functions:
            if f.lineno <= line <= (f.end_lineno or f.lineno):
                span = (f.end_lineno or f.lineno) - f.lineno
                if best_span is None or span < best_span:
                    best, best_span = f, span
    return best


def programs(m: Module, node: ast.AST, frame: Frame | None) -> set[str]:
    """The programs a command's first word may run (their file names: "ffmpeg", "sh"), from
    where its value comes from; empty when that cannot be told."""
    key = id(node)
    if key not in m.programs_seen:
        m.programs_seen[key] = _Programs().of(m, node, frame, {})
    return m.programs_seen[key]


def spread(m: Module, node: ast.AST, frame: Frame | None, depth: int = 0) -> list[ast.AST] | None:
    """The words of a list a command is spread from (`[*FFMPEG_BASE, "-i", src]`): a list or
    tuple the name is bound to, here or in the module it is imported from; None when unknown."""
    if depth > 6:
        return None
    if isinstance(node, (ast.List, ast.Tuple)):
        return list(node.elts)
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add):
        left = spread(m, node.left, frame, depth + 1)
        right = spread(m, node.right, frame, depth + 1)
        return left + right if left is not None and right is not None else left
    if isinstance(node, ast.Name):
        for v in m.values_of(node.id, frame) or m.frame_for(m.tree).binds.get(node.id, []):
            words = spread(m, v, frame, depth + 1)
            if words:
                return words
        imported = m.imports.get(node.id)
        if imported and "." in imported:
            where, _, what = imported.rpartition(".")
            other = other_module(m, where)
            if other is not None:
                return spread(other, ast.Name(id=what, ctx=ast.Load()), other.frame_for(other.tree), depth + 1)
    if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id in m.imports:
        other = other_module(m, m.imports[node.value.id])
        if other is not None:
            return spread(other, ast.Name(id=node.attr, ctx=ast.Load()), other.frame_for(other.tree), depth + 1)
    return None


def _child_call(m: Module, call: ast.Call) -> bool:
    q = m.called(call)
    return q.startswith(("subprocess.", "asyncio.create_subprocess", "os.exec", "os.spawn", "os.posix_spawn")) \
        or q.split(".")[-1] in ("run_process", "Popen", "check_output")


def _spread_of(node: ast.AST, name: str) -> list[ast.AST] | None:
    """The words before a function's `*args` in a command made of them (`["ffmpeg", "-y", *args]`,
    `[str(a) for a in args]`, `list(args)`, `args`); None when `node` is made of no such thing."""
    if isinstance(node, ast.Name) and node.id == name:
        return []
    if isinstance(node, (ast.List, ast.Tuple)):
        for k, e in enumerate(node.elts):
            if isinstance(e, ast.Starred) and _spread_of(e.value, name) is not None:
                return node.elts[:k] + _spread_of(e.value, name)
        return None
    if isinstance(node, (ast.ListComp, ast.GeneratorExp)) and len(node.generators) == 1:
        return _spread_of(node.generators[0].iter, name)
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id in ("list", "tuple", "map"):
        return _spread_of(node.args[-1], name) if node.args else None
    return None


def command_relays(m: Module) -> dict[str, list[ast.AST]]:
    """The functions of a module that run a child from the arguments they are given
    (`def ffmpeg(*args): subprocess.run(["ffmpeg", "-y", *args])`): name -> the words their
    command holds before those arguments. A call of one is a command line of its own."""
    if m.relayed is None:
        m.relayed = {}
        functions = [f for fs in m._functions.values() for f in fs if f.args.vararg is not None]
        grew = True
        while grew:
            grew = False
            for f in functions:
                if f.name in m.relayed:
                    continue
                name = f.args.vararg.arg
                for n in (n for stmt in f.body for n in walk_here(stmt)):
                    if not isinstance(n, ast.Call):
                        continue
                    words = None
                    if _child_call(m, n) and n.args:
                        words = _spread_of(n.args[0], name)
                    elif isinstance(n.func, ast.Name) and n.func.id in m.relayed:
                        # handed on to another such function: its words, then these
                        words = _spread_of(ast.List(elts=n.args), name)
                        words = None if words is None else m.relayed[n.func.id] + words
                    if words is not None:
                        m.relayed[f.name] = words
                        grew = True
                        break
    return m.relayed


def relayed_command(m: Module, call: ast.Call) -> ast.List | None:
    """A call of a function that runs a child from its arguments (here or imported from the
    tree), as the command line it makes: the function's own words, then the call's."""
    func = call.func
    words = None
    if isinstance(func, ast.Name) and func.id not in m.imports:
        words = command_relays(m).get(func.id)
    elif isinstance(func, ast.Name) and "." in m.imports[func.id]:
        where, _, what = m.imports[func.id].rpartition(".")
        other = other_module(m, where)
        words = command_relays(other).get(what) if other is not None else None
    if words is None or any(isinstance(a, ast.Starred) for a in call.args) or not call.args:
        return None
    made = ast.List(elts=([ast.Starred(value=ast.List(elts=words, ctx=ast.Load()), ctx=ast.Load())] if words else [])
                    + list(call.args), ctx=ast.Load())
    return ast.copy_location(made, call)


# ---------------------------------------------------------------------------------------------
# The rules, each called by the walk for the nodes it reads.

_WRITER = "write through userfile.Output (or userfile.write), or into a folder of the function's own (mkdtemp)"


def _bound_only(m: Module | None, node: ast.AST, frame: Frame | None, test, depth: int) -> bool:
    """Whether a name of the function is bound only to values that meet `test` (never a
    parameter, whose value is the caller's)."""
    if m is None or frame is None or depth > 4:
        return False
    f = frame.lookup(node.id)
    if f is None or node.id in f.params or node.id in f.loop_sources:
        return False
    values = f.binds.get(node.id, [])
    return bool(values) and all(test(v, depth + 1) for v in values)


def _read_only_mode(mode: ast.AST | None, m: Module | None = None, frame: Frame | None = None,
                    depth: int = 0) -> bool:
    """Whether an open's mode is provably one that only reads."""
    if mode is None:
        return True
    if isinstance(mode, ast.Name):
        return _bound_only(m, mode, frame, lambda v, d: _read_only_mode(v, m, frame, d), depth)
    return (isinstance(mode, ast.Constant) and isinstance(mode.value, str)
            and not re.search(r"[wax+]", mode.value))


def _read_only_flags(flags: ast.AST | None, m: Module | None = None, frame: Frame | None = None,
                     depth: int = 0) -> bool:
    """Whether os.open's flags are provably ones that only read."""
    if flags is None:
        return False
    if isinstance(flags, ast.Name) and not flags.id.startswith("O_"):
        return _bound_only(m, flags, frame, lambda v, d: _read_only_flags(v, m, frame, d), depth)
    for n in walk(flags):
        if isinstance(n, ast.BinOp) and not isinstance(n.op, ast.BitOr):
            return False
        if isinstance(n, (ast.Name, ast.Attribute)):
            last = n.id if isinstance(n, ast.Name) else n.attr
            if last != "os" and last not in _READ_FLAGS:
                return False
        elif isinstance(n, ast.Constant) and n.value != 0:
            return False
        elif not isinstance(n, (ast.BinOp, ast.BitOr, ast.Name, ast.Attribute, ast.Load, ast.Constant)):
            return False
    return True


def _arg(call: ast.Call, at: int, *keywords: str) -> ast.AST | None:
    if len(call.args) > at and not any(isinstance(a, ast.Starred) for a in call.args[:at + 1]):
        return call.args[at]
    return next((k.value for k in call.keywords if k.arg in keywords), None)


_SHELL_CALLS = {"subprocess.getoutput", "subprocess.getstatusoutput", "asyncio.create_subprocess_shell",
                "os.system", "os.popen"}
_CHILD_CALLS = {"run", "Popen", "call", "check_call", "check_output"}


def rule_shell(m: Module, call: ast.Call, frame: Frame | None) -> None:
    """A child started through a shell, however its shell= is spelled (ruff reads the
    literal ones)."""
    q = m.called(call)
    if q in _SHELL_CALLS:
        m.find(call, "shell", "no shell: hand the child its arguments as a list")
        return
    if q.startswith("subprocess.") or q.split(".")[-1] in _CHILD_CALLS:
        for k in call.keywords:
            if k.arg == "shell" and not (isinstance(k.value, ast.Constant) and not k.value.value):
                m.find(call, "shell", "no shell: hand the child its arguments as a list")


def rule_userfile_call(m: Module, call: ast.Call, frame: Frame | None) -> None:
    """A file opened, written or named by itself."""
    q = m.called(call)
    if isinstance(call.func, ast.Name) and frame is not None:
        # a function held in a name (`opener = open`): the function it holds
        held = [v for v in m.values_of(call.func.id, frame) if isinstance(v, (ast.Name, ast.Attribute))]
        if held and m.qual(held[0]) in _OPEN_CALLS | _FILE_HANDLERS:
            q = m.qual(held[0])
    func = call.func
    method = func.attr if isinstance(func, ast.Attribute) else None
    receiver = func.value if isinstance(func, ast.Attribute) else None
    target = _arg(call, 0, "file", "name", "path", "filename", "fname", "fp", "fileobj")
    if q in _OPEN_CALLS:
        mode = _arg(call, _MODE_AT.get(q, 1), "mode", "flag")
        if q == "sqlite3.connect" or not _read_only_mode(mode, m, frame):
            fileobj = next((k.value for k in call.keywords if k.arg == "fileobj"), None)
            if fileobj is not None:
                target = fileobj
            if not m.excused(target, frame) and not (target is not None and m.streamlike(target, frame)):
                m.find(call, "userfile", f"{q}() writes by itself: {_WRITER}")
        return
    if q in _FILE_HANDLERS:
        if not m.excused(_arg(call, 0, "filename"), frame):
            m.find(call, "userfile", f"{q}() writes a log file by itself: log to standard error, or write the "
                                     "file through userfile.Output")
        return
    if q == "logging.basicConfig":
        where = next((k.value for k in call.keywords if k.arg == "filename"), None)
        if where is not None and not m.excused(where, frame):
            m.find(call, "userfile", "logging.basicConfig(filename=...) writes a log file by itself: log to standard "
                                     "error, or write the file through userfile.Output")
        return
    if q in ("urllib.request.urlretrieve",):
        dest = _arg(call, 1, "filename")
        if dest is not None and not m.excused(dest, frame):
            m.find(call, "userfile", f"urlretrieve() writes its download by itself: {_WRITER}")
        return
    if q == "functools.partial" and call.args and m.called(ast.Call(func=call.args[0], args=[], keywords=[])) \
            in _OPEN_CALLS:
        # open made into another function: its mode is the partial's
        opened = m.called(ast.Call(func=call.args[0], args=[], keywords=[]))
        mode = _arg(ast.Call(func=call.args[0], args=call.args[1:], keywords=call.keywords), _MODE_AT.get(opened, 1),
                    "mode", "flag")
        if not _read_only_mode(mode, m, frame):
            m.find(call, "userfile", f"{opened}() with a mode that may write, kept in a partial: {_WRITER}")
        return
    if q in ("tempfile.NamedTemporaryFile", "tempfile.mkstemp"):
        folder = next((k.value for k in call.keywords if k.arg == "dir"), None)
        kept = q == "tempfile.mkstemp" or any(k.arg == "delete" and isinstance(k.value, ast.Constant)
                                              and k.value.value is False for k in call.keywords)
        if folder is not None and kept and not m.excused(folder, frame):
            m.find(call, "userfile", f"{q}() leaves a file in someone's folder: {_WRITER}")
        return
    if q == "os.open":
        if not _read_only_flags(_arg(call, 1, "flags"), m, frame) and not m.excused(target, frame):
            m.find(call, "userfile", f"os.open() with flags that may write: {_WRITER}")
        return
    if q in ("os.mkfifo", "os.mknod", "os.truncate"):
        if not m.excused(target, frame):
            m.find(call, "userfile", f"{q}() writes by itself: {_WRITER}")
        return
    if q in _SAVES:
        dest = _arg(call, _SAVES[q], "file", "fname", "fp")
        if dest is not None and not m.excused(dest, frame) and (
                q in ("json.dump", "pickle.dump") and m.pathlike(dest, frame)
                or q not in ("json.dump", "pickle.dump") and not m.streamlike(dest, frame)):
            m.find(call, "userfile", f"{q}() to a path: {_WRITER} and hand it out.file")
        return
    if method is None or receiver is None:
        return
    if method in ("write_text", "write_bytes", "touch", "symlink_to", "hardlink_to", "mkfifo"):
        if not m.excused(receiver, frame):
            m.find(call, "userfile", f"{method}() writes by itself: {_WRITER}")
    elif method == "open":
        if m.qual(receiver) in m.imports.values() or m.qual(receiver) in ("os", "io"):
            return
        if m.pathlike(receiver, frame) or (call.args and isinstance(call.args[0], ast.Constant)
                                           and isinstance(call.args[0].value, str)
                                           and re.fullmatch(r"[rwaxbtU+]+", call.args[0].value)):
            mode = _arg(call, 0, "mode")
        else:
            mode = _arg(call, 1, "mode")
        if not _read_only_mode(mode, m, frame) and not m.excused(receiver, frame):
            m.find(call, "userfile", f"open() with a mode that may write: {_WRITER}")
    elif method in ("rename", "replace") and len(call.args) == 1 and not call.keywords:
        if m.pathlike(receiver, frame) and not m.excused(receiver, frame):
            m.find(call, "userfile", f"a path's {method}(): {_WRITER}; it gives the file its name when complete")
    elif method in ("extractall", "extract") and _is_archive(m, receiver, frame):
        dest = _arg(call, 0 if method == "extractall" else 1, "path")
        if not m.excused(dest, frame):
            m.find(call, "userfile", f"an archive's {method}() writes files by itself: unpack into a folder of the "
                                     "function's own (mkdtemp), then publish through userfile")
    elif method == "tofile":
        dest = _arg(call, 0, "fid", "file")
        if dest is not None and not m.streamlike(dest, frame) and not m.excused(dest, frame):
            m.find(call, "userfile", f"tofile() to a path: {_WRITER} and hand it out.file")
    elif method == "write" and call.args and _is_element_tree(m, receiver, frame):
        if not m.streamlike(call.args[0], frame) and not m.excused(call.args[0], frame):
            m.find(call, "userfile", f"an ElementTree's write() to a path: {_WRITER} and hand it out.file")


def in_own_cache(m: Module, node: ast.AST, frame: Frame | None, depth: int = 0) -> bool:
    """Made under a cache folder of the program's own: a path that comes from a cache folder's
    giver, here or through a function of this module that returns one, by the ways a path is
    made of another (`/`, a text that holds it, Path and os.path's makers, a path's methods, an
    item of a list of folders). A value read from such a file, or handed to anything else, is
    not one."""
    if depth > 8:
        return False

    def step(n: ast.AST) -> bool:
        return in_own_cache(m, n, frame, depth + 1)

    if isinstance(node, ast.Name):
        return any(step(v) for v in m.values_of(node.id, frame) if v is not node)
    if isinstance(node, ast.BinOp) and isinstance(node.op, (ast.Div, ast.Add)):
        return step(node.left)
    if isinstance(node, ast.JoinedStr):
        return any(step(v.value) for v in node.values if isinstance(v, ast.FormattedValue))
    if isinstance(node, (ast.Subscript, ast.Starred)):
        return step(node.value)
    if isinstance(node, ast.Attribute) and node.attr == "parent":
        return step(node.value)
    if not isinstance(node, ast.Call):
        return False
    q = m.called(node)
    if q in _CACHE_FOLDERS:
        return True
    if q in _PATH_MAKERS or q.split(".")[-1] in ("Path", "PurePath") or q == "str":
        return any(step(a) for a in node.args)
    if isinstance(node.func, ast.Attribute) and node.func.attr in _PATH_METHODS:
        return step(node.func.value)
    return isinstance(node.func, ast.Name) and any(
        in_own_cache(m, r, m.frame_for(f), depth + 1) for f in m.functions_named(node.func.id) for r in m.returns(f))


_OWN_WRITE = ("a cache's entry is the program's own: write it with own=True, which replaces a link or a FIFO at "
              "its name rather than following or opening it")
_OWN_READ = ("a cache's entry is the program's own: read it with userfile.read_own, which reads nothing but a "
             "regular file of its own (a link at its name is not followed, a FIFO not waited on)")


def rule_own_file(m: Module, call: ast.Call, frame: Frame | None) -> None:
    """A cache's entry written or read as a user's file."""
    q = m.called(call)
    func = call.func
    if q in ("userfile.write", "userfile.Output"):
        own = next((k.value for k in call.keywords if k.arg == "own"), None)
        target = _arg(call, 0, "path")
        if not (isinstance(own, ast.Constant) and own.value is True) and target is not None \
                and in_own_cache(m, target, frame):
            m.find(call, "userfile", _OWN_WRITE)
    elif q in _OPEN_CALLS or q in _FILE_READS:
        source = _arg(call, _FILE_READS.get(q, 0), "file", "name", "path", "filename", "fname")
        reads = q in _FILE_READS or _read_only_mode(_arg(call, _MODE_AT.get(q, 1), "mode", "flag"), m, frame)
        if source is not None and reads and in_own_cache(m, source, frame):
            m.find(call, "userfile", _OWN_READ)
    elif isinstance(func, ast.Attribute) and func.attr in ("read_bytes", "read_text", "open") \
            and in_own_cache(m, func.value, frame):
        m.find(call, "userfile", _OWN_READ)


def _is_archive(m: Module, node: ast.AST, frame: Frame | None) -> bool:
    """Whether `node` is a tar or zip archive opened by the module."""
    def test(n):
        return isinstance(n, ast.Call) and m.called(n) in ("tarfile.open", "tarfile.TarFile", "zipfile.ZipFile")
    if isinstance(node, ast.Name):
        return any(test(v) for v in m.values_of(node.id, frame))
    return test(node)


def _is_element_tree(m: Module, node: ast.AST, frame: Frame | None) -> bool:
    def test(n):
        if isinstance(n, ast.Call) and isinstance(n.func, ast.Attribute) and n.func.attr == "getroottree":
            return True  # lxml's element's own tree
        if isinstance(n, ast.Call):
            q = m.called(n)
            return q.endswith((".ElementTree", ".parse")) and ("etree" in q or "ElementTree" in q)
        return False
    if isinstance(node, ast.Call):
        return test(node)
    if isinstance(node, ast.Name):
        return any(test(v) or isinstance(v, ast.Call) and test(v) for v in m.values_of(node.id, frame))
    return False


def _command(m: Module, node: ast.AST):
    """The elements of a command line as a list or tuple literal."""
    if isinstance(node, (ast.List, ast.Tuple)) and node.elts:
        return node.elts
    return None


def rule_commands(m: Module, node: ast.AST, frame: Frame | None, extends: set[int]) -> None:
    """A child's command line: what it writes, the media paths it reads, an sh -c script."""
    elts = _command(m, node)
    if elts is None:
        return
    # The words of the lists it is spread from (`[*FFMPEG_BASE, "-i", src, out]`), then the
    # program past the wrappers that run another (nice -n 10, sudo, env X=1, timeout 30).
    own = {id(e) for e in elts}
    elts = _expanded(m, elts, frame)
    start = _wrapped(m, elts, frame)
    elts = elts[start:] if start < len(elts) else elts
    consts = [e.value if isinstance(e, ast.Constant) else None for e in elts]
    first = elts[0]
    runs = programs(m, first, frame)
    prog = next(iter(runs)) if len(runs) == 1 else ""
    if any(not (isinstance(written, ast.Constant) and written.value in _NULL) and not m.excused(written, frame)
           for written in _written_by(prog, elts, consts)):
        m.find(node, "userfile", f"{prog} writes a file by itself: {_WRITER}")
    ffmpeg = "ffmpeg" in runs
    ffprobe = "ffprobe" in runs
    sox = "sox" in runs
    copier = prog in ("cp", "mv", "install", "ln", "rsync", "tee", "dd")
    part = id(node) in extends
    # What the child writes.
    # (-y is ffmpeg's, or that of a program that cannot be told here; another's is its own)
    if "-y" in consts and (ffmpeg or not runs) and not m.excused(node, frame):
        m.find(node, "userfile", "ffmpeg's -y replaces the output by itself: hand it userfile.Output's child_path")
    elif (ffmpeg or sox) and not part and len(elts) > 2 \
            and not (isinstance(consts[-1], str) and consts[-1].startswith("-")) \
            and not (sox and any(c in ("-n", "--null", "-") for c in consts)):  # sox's null or standard output
        out = elts[-1]
        if not (isinstance(out, ast.Constant) and (out.value in _NULL or str(out.value).startswith("pipe:"))) \
                and not isinstance(out, ast.Starred) and not m.excused(out, frame) and not m.null_device(out):
            m.find(node, "userfile", f"{'ffmpeg' if ffmpeg else 'sox'} writes its output by itself: "
                                     "hand it userfile.Output's child_path")
    if copier and len(elts) > 2 and not m.excused(elts[-1], frame):
        m.find(node, "userfile", f"{prog} writes by itself: {_WRITER}")
    # The media paths it reads.
    if ffmpeg or ffprobe or part:
        for k, e in enumerate(elts):
            if isinstance(e, (ast.Constant, ast.Starred)) or id(e) not in own:
                continue
            before = consts[k - 1] if k else None
            positional = ffprobe and k > 0 and not (isinstance(before, str) and before.startswith("-")
                                                   and not _FLAG.match(before))
            if before == "-i" or positional:
                if not _media_safe(m, e, frame):
                    m.find(e, "mediapath", _MEDIA)
    # Its numbers: a thousands separator is no number a tool reads.
    if ffmpeg or ffprobe or sox or part or id(node) in m.child_arguments:
        for e in (e for e in elts if id(e) in own):
            for v in walk(e):
                if isinstance(v, ast.FormattedValue) and v.format_spec is not None and re.match(
                        r"[^{}]*[,_]", "".join(p.value for p in v.format_spec.values if isinstance(p, ast.Constant))):
                    m.find(v, "cnum", "no thousands separator in a tool's number: f'{x:.3f}', f'{n}'")
    # A script for sh: the word after the -c among the shell's own options (bash -e -o pipefail -c).
    if runs & _SHELLS:
        k = 1
        while k < len(elts) - 1 and isinstance(consts[k], str) and consts[k][:1] in ("-", "+"):
            if consts[k] in ("-o", "+o", "-O", "+O", "--rcfile", "--init-file"):
                k += 2
                continue
            if re.fullmatch(r"-[a-zA-Z]*c[a-zA-Z]*", consts[k]):
                script = elts[k + 1]
                if not _script_constant(m, script, frame):
                    m.find(script if id(script) in own else node, "quoted",
                           "keep the sh -c script a constant and hand it the values as its arguments (\"$1\"), "
                           "or quote each through quoted.sh")
                elif isinstance(consts[k + 1], str):
                    rule_script_writes(m, node, consts[k + 1], elts[k + 2:], frame)
                break
            k += 1


def rule_script_writes(m: Module, node: ast.AST, script: str, handed: list[ast.AST], frame: Frame | None) -> None:
    """The files a constant sh -c script writes by itself, as the shell scripts' rule reads them,
    its "$1", "$2" ... read as the words `handed` to it ($0 first)."""
    for target, instead, always in shell_cmake.script_writes(script):
        k = shell_cmake.positional(target)
        word = handed[k] if k is not None and k < len(handed) else None
        if always or word is None or not (m.excused(word, frame) or m.null_device(word)):
            m.find(node, "userfile", instead)


_SHELLS = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "busybox"}
_MEDIA = ("hand ffmpeg or ffprobe the path through _probe_input (a \"file:\" path where it could read an option "
          "or a protocol)")


def _expanded(m: Module, elts: list[ast.AST], frame: Frame | None) -> list[ast.AST]:
    """A command's words with each list it is spread from (`*FFMPEG_BASE`) put in its place,
    where that list can be told."""
    out: list[ast.AST] = []
    for e in elts:
        words = spread(m, e.value, frame) if isinstance(e, ast.Starred) else None
        out.extend(words if words else [e])
    return out or elts


def _wrapped(m: Module, elts: list[ast.AST], frame: Frame | None) -> int:
    """Where the program a command runs stands, past the wrappers that run another one, their
    options and their values (a nice level, a timeout, env's assignments)."""
    k = 0
    while k < len(elts):
        runs = programs(m, elts[k], frame)
        wrapper = next(iter(runs)) if len(runs) == 1 else ""
        if wrapper not in commands.WRAPPERS:
            break
        k += 1
        k += commands.wrapper_words(wrapper, [str(e.value) if isinstance(e, ast.Constant) else None for e in elts[k:]])
    return k


def _written_by(prog: str, elts: list[ast.AST], consts: list) -> list[ast.AST]:
    """The files a tool writes by itself, named among its words: tar's archive when it makes one
    (or the folder it unpacks into), each of curl's downloads and wget's, zip's archive, each file
    tee writes or sed -i and truncate change."""
    words = [str(c) if c is not None else None for c in consts]

    def after(k: int) -> list[ast.AST]:
        return [elts[k + 1]] if k + 1 < len(elts) else []

    if prog in ("tar", "bsdtar"):
        # (its mode: -c, -r, -u or -A make an archive, in a cluster or its first word without a dash)
        modes = [w for k, w in enumerate(words[1:], 1) if w and (w.startswith("-") or k == 1)]
        if any(w in ("--extract", "--get") or not w.startswith("--") and "x" in w.lstrip("-") for w in modes):
            # unpacked into the folder -C names, or the one it runs in
            for k, w in enumerate(words[1:], 1):
                if w in ("-C", "--directory"):
                    return after(k)
                if w is not None and w.startswith("--directory="):
                    return [elts[k]]
            return [elts[0]]
        if not any(w in ("--create", "--append", "--update") or not w.startswith("--") and set(w.lstrip("-")) & set("cruA")
                   for w in modes):
            return []
        for k, w in enumerate(words[1:], 1):
            if w is None:
                continue
            if w.startswith("--file="):
                return [elts[k]]
            if w == "--file" or not w.startswith("--") and (w.startswith("-") or k == 1) and w.lstrip("-").endswith("f"):
                return after(k)
    if prog == "curl":
        out = []
        for k, w in enumerate(words):
            if w in ("-o", "--output"):
                out += after(k)
            elif w in ("-O", "--remote-name", "--remote-name-all"):
                out.append(elts[k])
        return out
    if prog == "wget":
        for k, w in enumerate(words):
            if w in ("-O", "--output-document", "-P", "--directory-prefix"):
                return after(k)
        return [elts[0]]  # wget keeps its download in the folder it runs in
    if prog == "unzip":
        if any(w and w.startswith("-") and set(w[1:]) & set("ltvpcZz") for w in words[1:]):
            return []  # lists, tests or prints what it holds
        for k, w in enumerate(words):
            if w == "-d":
                return after(k)
        return [elts[0]]  # into the folder it runs in
    if prog == "tee":
        return [e for e, w in zip(elts[1:], words[1:]) if not (w or "").startswith("-")]
    if prog in ("zip", "7z"):
        operands = [e for e, w in zip(elts[1:], words[1:]) if not (w or "").startswith("-")]
        return operands[:1]
    return [elts[k + 1] for k in commands.changed_in_place(prog, words[1:])]


def _script_constant(m: Module, node: ast.AST, frame: Frame | None, depth: int = 0) -> bool:
    if isinstance(node, ast.Constant):
        return True
    if isinstance(node, ast.Name) and depth < 4:
        values = m.values_of(node.id, frame)
        return bool(values) and all(_script_constant(m, v, frame, depth + 1) for v in values)
    texts = _texts_of(m, node)
    return texts is not None and all(_quoted(m, v, frame) for v in texts[1])


def _media_safe(m: Module, node: ast.AST, frame: Frame | None, depth: int = 0) -> bool:
    if isinstance(node, ast.Constant):
        return True
    if isinstance(node, ast.Call):
        return m.called(node).split(".")[-1] in _MEDIAPATH
    if m.through_writer(node, frame) or m.null_device(node):
        return True
    if isinstance(node, ast.Name) and depth < 4:
        values = [v for v in m.values_of(node.id, frame) if not isinstance(v, ast.Tuple)]
        return bool(values) and all(_media_safe(m, v, frame, depth + 1) for v in values)
    if isinstance(node, ast.IfExp):
        return _media_safe(m, node.body, frame, depth + 1) and _media_safe(m, node.orelse, frame, depth + 1)
    return False


# -- leftover ---------------------------------------------------------------------------------

_LISTINGS = {"os.listdir", "os.scandir", "os.walk", "glob.glob", "glob.iglob"}
_LISTING_METHODS = {"iterdir", "glob", "rglob"}
_REMOVALS = {"os.remove", "os.unlink", "os.rmdir", "shutil.rmtree", "os.removedirs"}
_REMOVAL_METHODS = {"unlink", "rmdir"}


def _shared_temp(m: Module, node: ast.AST, frame: Frame | None) -> bool:
    def test(n):
        if isinstance(n, ast.Call) and m.called(n) in ("tempfile.gettempdir", "tempfile.gettempdirb"):
            return True
        if isinstance(n, ast.Constant) and isinstance(n.value, str) and re.match(r"/(var/)?tmp(/|$)", n.value):
            return True
        if isinstance(n, ast.Constant) and n.value == "TMPDIR":
            return True
        return m.qual(n) == "tempfile.tempdir"
    return m._any(node, frame, test)


def _listing(m: Module, node: ast.AST, frame: Frame | None, depth: int = 0) -> bool:
    """Whether `node` lists a shared temporary folder."""
    if depth > 4:
        return False
    for n in walk(node):
        if isinstance(n, ast.Call):
            q = m.called(n)
            if q in _LISTINGS and _shared_temp(m, n, frame):
                return True
            if isinstance(n.func, ast.Attribute) and n.func.attr in _LISTING_METHODS \
                    and _shared_temp(m, n.func.value, frame):
                return True
        if isinstance(n, ast.Name):
            for v in m.values_of(n.id, frame):
                if v is not node and isinstance(v, ast.Call) and _listing(m, v, frame, depth + 1):
                    return True
    return False


def _removes(m: Module, nodes) -> bool:
    for n in nodes:
        for c in walk(n):
            if isinstance(c, ast.Call) and (m.called(c) in _REMOVALS or isinstance(c.func, ast.Attribute)
                                            and c.func.attr in _REMOVAL_METHODS):
                return True
    return False


def rule_leftover(m: Module, node: ast.AST, frame: Frame | None) -> None:
    """A sweep: entries of a shared temporary folder removed as they are listed."""
    if isinstance(node, (ast.For, ast.AsyncFor)):
        if _listing(m, node.iter, frame) and _removes(m, node.body):
            m.find(node, "leftover", "sweep with userfile.remove_abandoned: only a gone process's own "
                                     "entries, and none that someone holds")
    elif isinstance(node, (ast.ListComp, ast.SetComp, ast.GeneratorExp)):
        if any(_listing(m, g.iter, frame) for g in node.generators) and _removes(m, [node.elt]):
            m.find(node, "leftover", "sweep with userfile.remove_abandoned: only a gone process's own "
                                     "entries, and none that someone holds")
    elif isinstance(node, ast.Call) and m.called(node) in ("shutil.rmtree",) and node.args:
        a = node.args[0]
        if isinstance(a, ast.Call) and m.called(a) in ("tempfile.gettempdir",) or \
                isinstance(a, ast.Constant) and a.value in ("/tmp", "/tmp/", "/var/tmp"):
            m.find(node, "leftover", "sweep with userfile.remove_abandoned: the shared folder is everyone's")


# -- cnum -------------------------------------------------------------------------------------

def rule_cnum(m: Module, node: ast.AST, frame: Frame | None) -> None:
    """The locale's number forms."""
    instead = "Python's own number formatting (f'{x:.3f}', str(x)) is the C locale's; ':n' is the user's"
    if isinstance(node, ast.FormattedValue) and node.format_spec is not None:
        conversion = "".join(v.value for v in node.format_spec.values if isinstance(v, ast.Constant))
        if conversion.endswith("n"):
            m.find(node, "cnum", instead)
    elif isinstance(node, ast.Call):
        q = m.called(node)
        if q == "format" and len(node.args) == 2 and isinstance(node.args[1], ast.Constant) \
                and str(node.args[1].value).endswith("n"):
            m.find(node, "cnum", instead)
        elif isinstance(node.func, ast.Attribute) and node.func.attr == "format" \
                and isinstance(node.func.value, ast.Constant) and isinstance(node.func.value.value, str) \
                and re.search(r"\{[^{}]*:[^{}]*n\}", node.func.value.value):
            m.find(node, "cnum", instead)
        elif q == "locale.setlocale":
            value = _arg(node, 1, "locale")
            # (None asks which locale is set, and sets none)
            if value is not None and not (isinstance(value, ast.Constant) and value.value in ("C", "C.UTF-8", "POSIX", None)):
                m.find(node, "cnum", "leave the process in the C locale: numbers for a tool and from one "
                                     "are read and written as C writes them")


# -- quoted -----------------------------------------------------------------------------------

MARKERS = re.compile(r"#!/|^\s*exec\s|\[Desktop Entry\]|^(Try)?Exec=|"
                     r"^\s*(include|add_subdirectory|cmake_minimum_required|project|file|execute_process|"
                     r"add_custom_command|add_custom_target|set|configure_file)\s*\(", re.M | re.I)
HEADER = re.compile(r"#![^\n]*\n")


def _is_quoter(m: Module, node: ast.AST) -> bool:
    q = m.qual(node)
    return q.split(".")[-2:-1] == ["quoted"] and q.split(".")[-1] in ("sh", "cmake")


def _quoted(m: Module, value: ast.AST, frame: Frame | None = None, depth: int = 0) -> bool:
    """Whether an interpolated value is a constant or went through a quoter, also where a name
    holds it (each value the name is bound to)."""
    if isinstance(value, ast.Constant):
        return True
    if isinstance(value, ast.FormattedValue):
        return _quoted(m, value.value, frame, depth)
    if isinstance(value, ast.Name) and frame is not None and depth < 4:
        values = m.values_of(value.id, frame)
        return bool(values) and all(v is not value and _quoted(m, v, frame, depth + 1) for v in values)
    if not isinstance(value, ast.Call):
        return False
    if _is_quoter(m, value.func):
        return True
    if isinstance(value.func, ast.Attribute) and value.func.attr == "join" and value.args:
        arg = value.args[0]
        if isinstance(arg, (ast.GeneratorExp, ast.ListComp)):
            return _quoted(m, arg.elt, frame, depth)
        if isinstance(arg, ast.Call) and isinstance(arg.func, ast.Name) and arg.func.id == "map" and arg.args:
            return _is_quoter(m, arg.args[0])
    return False


def _added(node: ast.BinOp) -> list[ast.AST]:
    """The operands of a chain of `+`, left to right."""
    operands, stack = [], [node]
    while stack:
        n = stack.pop()
        if isinstance(n, ast.BinOp) and isinstance(n.op, ast.Add):
            stack += [n.right, n.left]
        else:
            operands.append(n)
    return operands


def _texts_of(m: Module, node: ast.AST):
    """(constant text, interpolated values, operands) of a text built from pieces; None for
    anything else."""
    if isinstance(node, ast.JoinedStr):
        return ("".join(p.value for p in node.values if isinstance(p, ast.Constant)),
                [p.value for p in node.values if isinstance(p, ast.FormattedValue)], None)
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add):
        operands = _added(node)
        texts, values = [], []
        for o in operands:
            if isinstance(o, ast.Constant) and isinstance(o.value, str):
                texts.append(o.value)
            elif isinstance(o, ast.JoinedStr):
                texts += [p.value for p in o.values if isinstance(p, ast.Constant)]
                values += [p.value for p in o.values if isinstance(p, ast.FormattedValue)]
            else:
                values.append(o)
        if not texts:
            return None
        return "".join(texts), values, operands
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Mod):
        t = _template(m, node.left)
        if t is not None:
            return t, node.right.elts if isinstance(node.right, ast.Tuple) else [node.right], None
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "format":
        t = _template(m, node.func.value)
        if t is not None:
            return t, [*node.args, *(k.value for k in node.keywords)], None
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) \
            and node.func.attr in ("substitute", "safe_substitute"):
        # string.Template("...$value...").substitute(value=...)
        made = node.func.value
        if isinstance(made, ast.Name):
            made = next((st.value for st in m.tree.body if isinstance(st, ast.Assign) and any(
                isinstance(t, ast.Name) and t.id == made.id for t in st.targets)), made)
        if isinstance(made, ast.Call) and m.called(made).split(".")[-1] == "Template" and made.args:
            t = _template(m, made.args[0])
            if t is not None:
                return t, [*node.args, *(k.value for k in node.keywords)], None
    return None


def _template(m: Module, node: ast.AST) -> str | None:
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return node.value
    if isinstance(node, ast.Name):
        for stmt in m.tree.body:
            if isinstance(stmt, ast.Assign) and isinstance(stmt.value, ast.Constant) \
                    and isinstance(stmt.value.value, str) and any(isinstance(t, ast.Name) and t.id == node.id
                                                                  for t in stmt.targets):
                return stmt.value.value
    return None


def _header_and_body(texts) -> bool:
    """A program's first line with a body built elsewhere: the body is checked where it is built."""
    text, values, operands = texts
    return (operands is not None and len(operands) in (2, 3) and isinstance(operands[1], ast.Name)
            and isinstance(operands[0], ast.Constant) and isinstance(operands[0].value, str)
            and HEADER.fullmatch(operands[0].value) is not None
            and (len(operands) == 2 or isinstance(operands[2], ast.Constant) and operands[2].value == "\n"))


def script_writers(m: Module) -> dict[str, int]:
    """The functions of a module that write a program from a body they are given: name -> the
    body's place among their arguments."""
    found: dict[str, int] = {}
    for f in m.nodes:
        if isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef)):
            params = [a.arg for a in f.args.args]
            for n in walk(f):
                if isinstance(n, ast.BinOp) and isinstance(n.op, ast.Add):
                    t = _texts_of(m, n)
                    if t and _header_and_body(t) and t[2][1].id in params:
                        found[f.name] = params.index(t[2][1].id)
    return found


def rule_quoted_text(m: Module, node: ast.AST, frame: Frame | None, inner: set[int], script_lists: set[int]) -> None:
    """A script's, a build file's or a desktop entry's text with a value put in by hand."""
    if id(node) in inner:
        return
    texts = _texts_of(m, node)
    if texts is None:
        return
    if isinstance(node, ast.BinOp):
        for n in walk(node):
            if n is not node:
                inner.add(id(n))
    text, values, _ = texts
    if _header_and_body(texts):
        return
    if re.search(r"\[Desktop Entry\]|^(Try)?Exec=", text, re.M):
        # A desktop entry's Exec line has a quoting of its own, which sh's is not.
        if not all(isinstance(v, ast.Constant) for v in values):
            m.find(node, "quoted", _DESKTOP)
    elif (MARKERS.search(text) or id(node) in script_lists) and not all(_quoted(m, v, frame) for v in values):
        m.find(node, "quoted", "put each value into a script or build file through quoted.sh / quoted.cmake")


_DESKTOP = ("a desktop entry's Exec line has a quoting of its own: write the entry through the launcher's "
            "quoted::desktop_exec, not by hand")


def rule_desktop_entry(m: Module, node: ast.AST, frame: Frame | None) -> None:
    """An Exec line of a desktop entry written through configparser."""
    values = []
    if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Subscript):
        key = node.targets[0].slice
        if isinstance(key, ast.Constant) and key.value in ("Exec", "TryExec"):
            values.append(node.value)
        elif isinstance(key, ast.Constant) and key.value == "Desktop Entry" and isinstance(node.value, ast.Dict):
            values += [v for k, v in zip(node.value.keys, node.value.values)
                       if isinstance(k, ast.Constant) and k.value in ("Exec", "TryExec")]
    elif isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "set" \
            and len(node.args) == 3 and isinstance(node.args[1], ast.Constant) \
            and node.args[1].value in ("Exec", "TryExec"):
        values.append(node.args[2])
    for v in values:
        t = _texts_of(m, v)
        if not isinstance(v, ast.Constant) and not (t and all(isinstance(x, ast.Constant) for x in t[1])):
            m.find(v, "quoted", _DESKTOP)


def _script_lists(m: Module, body_nodes: list[ast.AST], frame: Frame | None) -> set[int]:
    """The texts that become lines of a script: the elements of a list that holds a program's
    first line or a desktop entry's header, and what is appended to it."""
    found: set[int] = set()
    names: set[str] = set()
    for n in body_nodes:
        if isinstance(n, (ast.List, ast.Tuple)) and any(
                isinstance(e, ast.Constant) and isinstance(e.value, str) and re.match(r"#!/|\[Desktop Entry\]", e.value)
                for e in n.elts):
            found.update(id(e) for e in n.elts)
    for n in body_nodes:
        if isinstance(n, ast.Assign) and isinstance(n.value, (ast.List, ast.Tuple)) \
                and id(n.value.elts[0] if n.value.elts else n) in found:
            names.update(_target_names(n.targets[0]))
        # a text begun as a program's first line and carried on with +=
        elif isinstance(n, ast.Assign) and isinstance(n.value, ast.Constant) and isinstance(n.value.value, str) \
                and re.match(r"#!/|\[Desktop Entry\]", n.value.value):
            names.update(_target_names(n.targets[0]))
    for n in body_nodes:
        if isinstance(n, ast.Call) and isinstance(n.func, ast.Attribute) \
                and n.func.attr in ("append", "extend", "insert") \
                and isinstance(n.func.value, ast.Name) and n.func.value.id in names:
            for a in n.args:
                found.add(id(a))
                if isinstance(a, (ast.List, ast.Tuple)):
                    found.update(id(e) for e in a.elts)
        elif isinstance(n, ast.AugAssign) and isinstance(n.target, ast.Name) and n.target.id in names:
            found.add(id(n.value))
            if isinstance(n.value, (ast.List, ast.Tuple)):
                found.update(id(e) for e in n.value.elts)
    return found


def rule_script_writer_call(m: Module, call: ast.Call, writers: dict[str, int]) -> None:
    """A body handed to a function that writes a program from it is a script, whatever it says."""
    name = call.func.id if isinstance(call.func, ast.Name) else getattr(call.func, "attr", None)
    if name in writers and len(call.args) > writers[name]:
        arg = call.args[writers[name]]
        for n in walk(arg):
            t = _texts_of(m, n)
            if t and not _header_and_body(t) and not all(_quoted(m, v) for v in t[1]):
                m.find(call, "quoted", "put each value into a script through quoted.sh")
                return


# -- checkout ---------------------------------------------------------------------------------

_CHECKOUT = "walk the source with checkout.source_files (backend/tests/shared): it never enters a build tree"
_SAME_FOLDER = {"pathlib.Path", "pathlib.PurePath", "pathlib.PosixPath", "pathlib.PurePosixPath", "os.path.abspath",
                "os.path.realpath", "os.path.normpath", "os.fspath", "os.fsdecode", "str"}
_SAME_FOLDER_METHODS = {"resolve", "absolute", "expanduser"}


def _moved(parts: tuple[str, ...] | None, steps) -> tuple[str, ...] | None:
    """`parts` (a folder relative to the checkout's root) after the path steps `steps`; None
    when a step is not a constant."""
    if parts is None:
        return None
    out = list(parts)
    for s in steps:
        if not (isinstance(s, ast.Constant) and isinstance(s.value, str)):
            return None
        for word in s.value.split("/"):
            if word == "..":
                out = out[:-1] if out and out[-1] != ".." else [*out, ".."]
            elif word not in ("", "."):
                out.append(word)
    return tuple(out)


def _folder(m: Module, node: ast.AST, frame: Frame | None, depth: int = 0) -> tuple[str, ...] | None:
    """The folder (or file) an expression names, as parts relative to the checkout's root
    (`..` for a step above it); None when it cannot be told. It follows __file__, the source
    folder the build names in the environment, Path's and os.path's steps, and names bound to
    one value."""
    if depth > 8:
        return None
    if isinstance(node, ast.Name):
        if node.id == "__file__":
            return tuple(m.rel.split("/"))
        values = m.values_of(node.id, frame)
        found = {_folder(m, v, frame, depth + 1) for v in values}
        return found.pop() if len(found) == 1 else None
    if environment(node):
        key = node.slice if isinstance(node, ast.Subscript) else node.args[0] if getattr(node, "args", None) else None
        return () if isinstance(key, ast.Constant) and key.value == "VONTRA_SOURCE_DIR" else None
    if isinstance(node, ast.Attribute) and node.attr == "parent":
        return _moved(_folder(m, node.value, frame, depth + 1), [ast.Constant("..")])
    if isinstance(node, ast.Subscript) and isinstance(node.value, ast.Attribute) and node.value.attr == "parents" \
            and isinstance(node.slice, ast.Constant) and isinstance(node.slice.value, int):
        return _moved(_folder(m, node.value.value, frame, depth + 1), [ast.Constant("..")] * (node.slice.value + 1))
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Div):
        return _moved(_folder(m, node.left, frame, depth + 1), [node.right])
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add) and isinstance(node.right, ast.Constant) \
            and isinstance(node.right.value, str) and node.right.value.startswith("/"):
        # a text of a path with more of it added (str(ROOT) + "/", SOURCE + "/backend")
        return _moved(_folder(m, node.left, frame, depth + 1), [ast.Constant(node.right.value.lstrip("/"))])
    if isinstance(node, ast.Call) and node.args:
        q = m.called(node)
        if q in _SAME_FOLDER or q == "os.path.join" or q.split(".")[-1] in ("Path", "PurePath"):
            return _moved(_folder(m, node.args[0], frame, depth + 1), node.args[1:])
        if q == "os.path.dirname":
            return _moved(_folder(m, node.args[0], frame, depth + 1), [ast.Constant("..")])
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute):
        if node.func.attr in _SAME_FOLDER_METHODS and not node.args:
            return _folder(m, node.func.value, frame, depth + 1)
        if node.func.attr == "joinpath":
            return _moved(_folder(m, node.func.value, frame, depth + 1), node.args)
    return None


def _recursive_pattern(node: ast.AST | None) -> bool:
    return isinstance(node, ast.Constant) and isinstance(node.value, str) and "**" in node.value


def rule_checkout(m: Module, call: ast.Call, frame: Frame | None) -> None:
    """A walk through the checkout's root by hand."""
    q = m.called(call)
    roots: list[ast.AST] = []
    if isinstance(call.func, ast.Attribute) and call.func.attr in ("rglob", "walk") and not q.startswith("os."):
        roots.append(call.func.value)
    elif isinstance(call.func, ast.Attribute) and call.func.attr == "glob" and q != "glob.glob" \
            and _recursive_pattern(_arg(call, 0, "pattern")):
        # the walk starts at the pattern's folders before its first wildcard
        fixed = "/".join(p for p in re.split(r"[*?\[]", _arg(call, 0, "pattern").value, maxsplit=1)[0].split("/")[:-1])
        if _moved(_folder(m, call.func.value, frame), [ast.Constant(fixed)]) == ():
            m.find(call, "checkout", _CHECKOUT)
        return
    elif q in ("os.walk", "os.fwalk") and call.args:
        roots.append(call.args[0])
    elif q in ("glob.glob", "glob.iglob"):
        recursive = next((k.value for k in call.keywords if k.arg == "recursive"), None)
        pattern = _arg(call, 0, "pathname")
        if isinstance(recursive, ast.Constant) and recursive.value is True:
            root_dir = next((k.value for k in call.keywords if k.arg == "root_dir"), None)
            if root_dir is not None:
                roots.append(root_dir)
            else:
                # (through str() or os.fspath(): a Path's / parts or os.path.join's, the walk starting
                # at those before the first wildcard; an f-text's first value)
                while isinstance(pattern, ast.Call) and m.called(pattern) in ("str", "os.fspath") and pattern.args:
                    pattern = pattern.args[0]
                parts: list[ast.AST] = []
                while isinstance(pattern, ast.BinOp) and isinstance(pattern.op, ast.Div):
                    parts.insert(0, pattern.right)
                    pattern = pattern.left
                if isinstance(pattern, ast.Call) and m.called(pattern) == "os.path.join" and pattern.args:
                    pattern, parts = pattern.args[0], [*pattern.args[1:], *parts]
                if isinstance(pattern, ast.JoinedStr) and pattern.values \
                        and isinstance(pattern.values[0], ast.FormattedValue):
                    pattern = pattern.values[0].value
                fixed = []
                for part in parts:
                    if not isinstance(part, ast.Constant) or re.search(r"[*?\[]", str(part.value)):
                        break
                    fixed.append(part)
                if pattern is not None and not isinstance(pattern, ast.Constant) \
                        and _moved(_folder(m, pattern, frame), fixed) == ():
                    m.find(call, "checkout", _CHECKOUT)
    elif q in ("shutil.copytree", "shutil.make_archive"):
        # a copy or an archive of a folder walks all of it
        source = _arg(call, 0, "src") if q == "shutil.copytree" else next(
            (k.value for k in call.keywords if k.arg == "root_dir"), None)
        if source is not None:
            roots.append(source)
    elif call.args and isinstance(call.args[0], (ast.List, ast.Tuple)) and len(call.args[0].elts) > 1 \
            and (q.startswith("subprocess.") or q.split(".")[-1] in ("run", "Popen", "check_output")) \
            and isinstance(call.args[0].elts[0], ast.Constant) and isinstance(call.args[0].elts[0].value, str):
        # the folders a child walks all through (find's, grep -r's, du's, a recursive copy's ...)
        rest = call.args[0].elts[1:]
        words = [e.value if isinstance(e, ast.Constant) and isinstance(e.value, str) else None for e in rest]
        roots += [rest[k] for k in commands.walked(os.path.basename(call.args[0].elts[0].value), words)]
    if any(_folder(m, r, frame) == () for r in roots):
        m.find(call, "checkout", _CHECKOUT)


# -- shown ------------------------------------------------------------------------------------

PATH_CALLS = {"str", "fspath", "fsdecode", "fsencode", "Path", "PurePath", "PurePosixPath", "abspath", "realpath",
              "normpath", "basename", "dirname", "relpath", "join", "resolve", "absolute", "as_posix", "relative_to",
              "with_suffix", "with_name", "expanduser", "strip", "rstrip", "lstrip", "repr", "ascii", "format",
              "decode", "joinpath", "encode", "bytes"}
PATH_MEMBERS = {"name", "stem", "parent", "parents", "suffix", "parts", "anchor", "filename"}
OUTSIDE_CALLS = {"decode", "getenv", "read_text", "readline", "input"}
# The user and group databases' entries, and the fields that hold their texts (a user's or a
# group's name, a home, a shell): outside text, which a user may name with control characters.
DATABASE_CALLS = {"pwd.getpwuid", "pwd.getpwnam", "grp.getgrgid", "grp.getgrnam"}
DATABASE_TEXTS = {"pw_name", "pw_gecos", "pw_dir", "pw_shell", "gr_name"}
LOG_CALLS = {"debug", "info", "warning", "warn", "error", "exception", "critical", "log", "fatal"}
_LISTING_CALLS = {"glob", "rglob", "iterdir", "listdir", "scandir", "walk", "iglob"}
BUILTIN_EXCEPTIONS = {n for n, v in vars(builtins).items() if isinstance(v, type) and issubclass(v, BaseException)}


def is_shown(m: Module, node: ast.AST) -> bool:
    """Whether `node` calls shown.name or shown.quoted."""
    if not isinstance(node, ast.Call):
        return False
    q = m.called(node)
    return q.split(".")[-2:-1] == ["shown"] or q in ("shown.name", "shown.quoted")


def environment(node: ast.AST) -> bool:
    """Whether `node` reads the environment: os.environ[...], os.environ.get(...), os.getenv(...)."""
    target = node.value if isinstance(node, ast.Subscript) else node.func if isinstance(node, ast.Call) else None
    if isinstance(target, ast.Attribute) and target.attr == "get":
        target = target.value
    return isinstance(target, (ast.Attribute, ast.Name)) and (
        getattr(target, "attr", None) in ("environ", "getenv") or getattr(target, "id", None) in ("environ", "getenv"))


def _database_entry(m: Module, node: ast.AST, outside: set[str]) -> bool:
    """Whether `node` is an entry of the user or group database: a call that reads one, or a name
    bound to one in the function."""
    if isinstance(node, ast.Call):
        return m.called(node) in DATABASE_CALLS
    return isinstance(node, ast.Name) and f"{node.id}:database" in outside


def unshown(m: Module, node: ast.AST, outside: set[str]) -> str | None:
    """The name that makes the value `node` a path or an outside text shown as it stands; None
    when it shows none. `outside` holds the names bound from one in the function."""
    if is_shown(m, node):
        return None
    if environment(node):
        return "os.environ"
    if isinstance(node, ast.Name):
        if node.id in NOT_PATHS:
            return None
        return node.id if node.id in outside else None
    if isinstance(node, ast.Attribute):
        if node.attr in PATH_MEMBERS:
            return unshown(m, node.value, outside)
        if node.attr in DATABASE_TEXTS and _database_entry(m, node.value, outside):
            return node.attr
        if m.qual(node) in ("sys.argv", "os.environ") or node.attr in ("stdout", "stderr") and not _std_stream(m, node):
            return node.attr  # the program's arguments, the environment, a child's output
        if node.attr in m.path_fields:
            return node.attr  # a path the module's own class holds
        if isinstance(node.value, ast.Name) and node.value.id in outside and f"{node.value.id}." in outside:
            # an option of the command line: a text from outside unless declared a number or switch
            return None if node.attr in m.quiet_options else node.attr
        return None
    if isinstance(node, (ast.Subscript, ast.Starred)):
        return unshown(m, node.value, outside)
    if isinstance(node, ast.Call):
        func = node.func
        called = func.id if isinstance(func, ast.Name) else func.attr if isinstance(func, ast.Attribute) else ""
        q = m.called(node)
        if called in OUTSIDE_CALLS:
            return called
        if called in m.path_functions:
            return called  # a function of the module that gives a path
        if not _is_quoter(m, func) and quoter_of_its_own(m, node):
            return called  # a quoter of the module's own: shown's rule is the house's
        if q in _PATH_MAKERS and q not in ("os.fspath", "os.fsdecode", "os.fsencode", "os.path.join",
                                           "os.path.abspath", "os.path.realpath", "os.path.normpath",
                                           "os.path.dirname", "os.path.relpath", "os.path.expanduser") \
                or called in ("Path", "PurePath") and not all(isinstance(a, ast.Constant) for a in node.args):
            inner = next((n for n in (unshown(m, a, outside) for a in node.args) if n), None)
            return inner or called
        if called not in PATH_CALLS:
            return None
        parts = list(node.args) + ([func.value] if isinstance(func, ast.Attribute) else [])
        return next((n for n in (unshown(m, p, outside) for p in parts) if n), None)
    if isinstance(node, ast.BinOp) and isinstance(node.op, (ast.Div, ast.Add)):
        return unshown(m, node.left, outside) or unshown(m, node.right, outside)
    if isinstance(node, ast.IfExp):
        return unshown(m, node.body, outside) or unshown(m, node.orelse, outside)
    if isinstance(node, (ast.List, ast.Tuple, ast.Set)):
        return next((n for n in (unshown(m, e, outside) for e in node.elts) if n), None)
    if isinstance(node, ast.BoolOp):
        return next((n for n in (unshown(m, v, outside) for v in node.values) if n), None)
    if isinstance(node, ast.FormattedValue):
        return unshown(m, node.value, outside)
    if isinstance(node, ast.JoinedStr):
        return next((n for n in (unshown(m, v, outside) for v in node.values) if n), None)
    return None


_QUOTES = "'\"`\u2018\u2019\u201c\u201d\u00ab\u00bb"
_QUOTERS = {"shlex.quote", "shlex.join", "pipes.quote"}


def _between_quotes(m: Module, value: ast.AST, params: set[str]) -> bool:
    """Whether a returned value is a parameter put between quote marks of the function's own."""
    def mine(v):
        return any(isinstance(n, ast.Name) and n.id in params for n in walk(v))
    if isinstance(value, ast.Call) and m.called(value) in _QUOTERS:
        return any(mine(a) for a in value.args)
    if isinstance(value, ast.Call) and isinstance(value.func, ast.Attribute) and mine(value.func.value) \
            and value.func.attr in ("replace", "translate", "encode"):
        # an escaper of its own: control characters, backslashes or quote marks written another way
        said = [a.value for a in walk(value) if isinstance(a, ast.Constant) and isinstance(a.value, str)]
        return any(re.search(f"[\x00-\x1f\x7f\\\\{_QUOTES}]", t) or t in ("unicode_escape", "backslashreplace")
                   for t in said)
    if isinstance(value, ast.JoinedStr):
        parts = value.values
        return any(isinstance(p, ast.FormattedValue) and mine(p.value) and 0 < k < len(parts) - 1
                   and isinstance(parts[k - 1], ast.Constant) and parts[k - 1].value.endswith(tuple(_QUOTES))
                   and isinstance(parts[k + 1], ast.Constant) and parts[k + 1].value.startswith(tuple(_QUOTES))
                   for k, p in enumerate(parts))
    if isinstance(value, ast.BinOp) and isinstance(value.op, ast.Add):
        operands = _added(value)

        def quote(o, end):
            return isinstance(o, ast.Constant) and isinstance(o.value, str) and o.value \
                and (o.value.endswith if end else o.value.startswith)(tuple(_QUOTES))
        return any(mine(o) and 0 < k < len(operands) - 1 and quote(operands[k - 1], True)
                   and quote(operands[k + 1], False) for k, o in enumerate(operands))
    template = value.left if isinstance(value, ast.BinOp) and isinstance(value.op, ast.Mod) else \
        value.func.value if isinstance(value, ast.Call) and isinstance(value.func, ast.Attribute) \
        and value.func.attr == "format" else None
    if isinstance(template, ast.Constant) and isinstance(template.value, str) and mine(value):
        return bool(re.search(f"[{_QUOTES}](%[-#0 +]*[sr]|{{[^{{}}]*}})[{_QUOTES}]", template.value))
    return False


def quoter_of_its_own(m: Module, call: ast.Call) -> bool:
    """Whether a call is of a quoter that is not shown's: sh's (shlex.quote), or a function of the
    module, or of one it imports from the tree, that hands back its parameter between quote marks
    of its own. Told by what the function returns, never by its name."""
    if m.called(call) in _QUOTERS:
        return True
    func = call.func
    target: tuple[Module, ast.AST] | None = None
    if isinstance(func, ast.Name) and func.id not in m.imports and m.functions_named(func.id):
        target = (m, m.functions_named(func.id)[-1])
    elif isinstance(func, ast.Name) and "." in m.imports.get(func.id, ""):
        where, _, what = m.imports[func.id].rpartition(".")
        other = other_module(m, where)
        if other is not None and other.functions_named(what):
            target = (other, other.functions_named(what)[-1])
    if target is None:
        return False
    owner, function = target
    a = function.args
    params = {p.arg for p in a.posonlyargs + a.args + a.kwonlyargs}
    return any(_between_quotes(owner, v, params) for v in owner.returns(function))


def is_text(node: ast.AST) -> bool:
    """A message's text: a str literal with a space, or an f-string whose literal parts hold one."""
    if isinstance(node, ast.Constant):
        return isinstance(node.value, str) and " " in node.value
    if isinstance(node, ast.JoinedStr):
        return any(isinstance(v, ast.Constant) and " " in v.value for v in node.values)
    return False


def message_values(node: ast.AST):
    """The values a message expression takes in, or None when `node` is no message."""
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "encode":
        return message_values(node.func.value)
    if isinstance(node, ast.JoinedStr) and is_text(node):
        return [v.value for v in node.values if isinstance(v, ast.FormattedValue)
                and not (v.format_spec is not None and v.conversion == -1 and _numeric_spec(v))]
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Mod) and is_text(node.left):
        return list(node.right.elts) if isinstance(node.right, ast.Tuple) else [node.right]
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "format" \
            and is_text(node.func.value):
        return list(node.args) + [k.value for k in node.keywords]
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add):
        operands = _added(node)
        if any(is_text(o) for o in operands):
            found = []
            for o in operands:
                inner = message_values(o)
                found += inner if inner is not None else [] if isinstance(o, ast.Constant) else [o]
            return found
    return None


def _numeric_spec(v: ast.FormattedValue) -> bool:
    conversion = "".join(p.value for p in v.format_spec.values if isinstance(p, ast.Constant))
    return bool(re.search(r"[bcdeEfFgGnoxX%]$", conversion))


class Messages:
    """One function's (or a module's top level's) messages and the values they show."""

    def __init__(self, m: Module, frame: Frame, body: list[ast.AST], relays: set[str], exceptions: set[str],
                 streams: set[str]) -> None:
        self.m, self.frame = m, frame
        # what the enclosing functions (or the module) hold that this one does not bind again
        enclosing = frame.parent
        while enclosing is not None and isinstance(enclosing.node, ast.ClassDef):
            enclosing = enclosing.parent
        self.outside: set[str] = {n for n in (enclosing.outside if enclosing is not None else ())
                                  if n.rstrip(".") not in frame.binds and n.rstrip(".") not in frame.params
                                  and n.rstrip(".") not in frame.loop_sources}
        frame.outside = self.outside
        node = frame.node
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            a = node.args
            params = a.posonlyargs + a.args + a.kwonlyargs + [x for x in (a.vararg, a.kwarg) if x]
            self.outside |= {p.arg for p in params if path_annotation(p.annotation)}
            # a parsed command line handed in: its options are texts from outside
            self.outside |= {n for p in params if p.annotation is not None
                             and re.search(r"\bNamespace\b", ast.unparse(p.annotation)) for n in (p.arg, p.arg + ".")}
        self.outside |= {n for n, ann in frame.params.items() if path_annotation(ann)}
        self.texts: dict[str, list[ast.AST]] = {}
        nodes = [n for stmt in body for n in walk_here(stmt)]
        for n in nodes:
            # the command line parsed here: its options are texts from outside
            if isinstance(n, ast.Assign) and isinstance(n.value, ast.Call) and isinstance(n.value.func, ast.Attribute) \
                    and n.value.func.attr in ("parse_args", "parse_intermixed_args"):
                for t in n.targets:
                    if isinstance(t, ast.Name):
                        self.outside |= {t.id, t.id + "."}
        assigns = [n for n in nodes
                   if isinstance(n, (ast.Assign, ast.AnnAssign, ast.AugAssign)) and n.value is not None]
        # an entry of the user or group database: its names are texts from outside
        self.outside |= {f"{t.id}:database" for a in assigns for t in (a.targets if isinstance(a, ast.Assign) else [a.target])
                         if isinstance(t, ast.Name) and _database_entry(m, a.value, set())}
        # (a comprehension's names are its own: what it binds does not reach the function's messages)
        loops = [n for n in nodes if isinstance(n, (ast.For, ast.AsyncFor))]
        changed = True
        while changed:
            changed = False
            for a in assigns:
                for t in (a.targets if isinstance(a, ast.Assign) else [a.target]):
                    if isinstance(t, ast.Name) and t.id not in self.outside and unshown(m, a.value, self.outside):
                        self.outside.add(t.id)
                        changed = True
            for loop in loops:
                it = loop.iter
                lists = isinstance(it, ast.Call) and isinstance(it.func, (ast.Attribute, ast.Name)) and (
                    getattr(it.func, "attr", None) or getattr(it.func, "id", None)) in _LISTING_CALLS
                if lists or unshown(m, it, self.outside):
                    for name in _target_names(loop.target):
                        if name not in self.outside:
                            self.outside.add(name)
                            changed = True
        for a in assigns:
            for t in (a.targets if isinstance(a, ast.Assign) else [a.target]):
                if isinstance(t, ast.Name) and message_values(a.value) is not None:
                    self.texts.setdefault(t.id, []).append(a.value)
        self.found: list[ast.AST] = []
        self.streams = streams | {n for n, vs in frame.binds.items() for v in vs if _std_stream(m, v)}
        raised = {id(n.exc) for n in nodes if isinstance(n, ast.Raise)}
        for n in nodes:
            if isinstance(n, ast.Raise) and isinstance(n.exc, ast.Call):
                self.read(n.exc.args, trailing=False)
            elif id(n) in raised:
                continue
            elif isinstance(n, ast.Call) and _called_name(n) in exceptions:
                # an exception made to be raised later: its text, not its other arguments
                # (an OSError's file name is the name itself, for its catcher)
                self.read(n.args, trailing=False)
            elif isinstance(n, ast.Call):
                self.read(self.sink_arguments(n, relays))

    def sink_arguments(self, call: ast.Call, relays: set[str]) -> list[ast.AST]:
        """The arguments of a call that reach a terminal or a log as a message."""
        m = self.m
        func = call.func
        called = _called_name(call)
        receiver = func.value if isinstance(func, ast.Attribute) else None
        q = m.called(call)
        if called == "print" and isinstance(func, ast.Name):
            # A message: to standard error, or a text in words. A value printed alone on standard
            # output is the program's answer, for the program that reads it.
            stream = next((k.value for k in call.keywords if k.arg == "file"), None)
            if stream is not None and (m.qual(stream) in ("sys.stderr", "sys.__stderr__") or
                                       isinstance(stream, ast.Name) and stream.id in self.streams) \
                    or any(is_text(a) or message_values(a) is not None for a in call.args):
                self.read_all(call.args)
            return []
        if isinstance(func, ast.Name) and called in relays:
            return call.args
        if called in ("write", "writelines") and receiver is not None and (
                _std_stream(m, receiver) or isinstance(receiver, ast.Name) and receiver.id in self.streams):
            self.read_all(call.args)
            return []
        if q == "os.write" and len(call.args) == 2 and _error_fd(m, call.args[0]):
            self.read_all(call.args[1:])
            return []
        if called in LOG_CALLS and receiver is not None and is_logger(m, receiver, self.frame):
            # the message (after the level, in log), however it is made, then what its format
            # takes in, whatever the format says
            form = 1 if called == "log" else 0
            self.read_all(call.args[form:form + 1])
            self.read_all(call.args[form + 1:])
            return []
        if q in ("sys.exit", "warnings.warn", "SystemExit"):
            self.read_all(call.args)  # on standard error as it stands
            return []
        if called in ("error", "exit") and isinstance(receiver, ast.Name) and any(
                isinstance(v, ast.Call) and m.called(v) == "argparse.ArgumentParser"
                for v in m.values_of(receiver.id, self.frame)):
            self.read_all(call.args)  # argparse prints it on standard error and ends the program
            return []
        return []

    def read_all(self, args) -> None:
        """Each argument shown as it stands (print's); a local that holds a message, by the
        values its message takes in."""
        for arg in args:
            before = len(self.found)
            for text in self.texts.get(arg.id, []) if isinstance(arg, ast.Name) else []:
                self.found += [v for v in message_values(text) or [] if unshown(self.m, v, self.outside)]
            if len(self.found) > before:
                continue
            values = message_values(arg)
            for v in values if values is not None else [arg]:
                if unshown(self.m, v, self.outside):
                    self.found.append(v)

    def read(self, args, trailing: bool = True) -> None:
        """The values of the messages among `args`; with `trailing`, also the arguments after a
        text (a logging call's)."""
        args = list(args)
        form = next((k for k, a in enumerate(args) if is_text(a)), None)
        for k, arg in enumerate(args):
            texts = self.texts.get(arg.id, [arg]) if isinstance(arg, ast.Name) else [arg]
            for text in texts:
                values = message_values(text)
                if values is None:
                    values = [text] if trailing and form is not None and k > form else []
                for v in values:
                    if unshown(self.m, v, self.outside):
                        self.found.append(v)


_LOGGER_MAKERS = {"logging.getLogger", "logging.Logger", "logging.LoggerAdapter", "logging.getLoggerClass"}


def is_logger(m: Module, node: ast.AST, frame: Frame | None, depth: int = 0) -> bool:
    """Whether `node` is the logging module or a logger, told by where it comes from: made by
    logging (getLogger, a Logger, an adapter, a logger's child), a name bound to one here or in
    the module it is imported from, a parameter or a class's field declared one."""
    if depth > 6:
        return False
    q = m.qual(node)
    if q in ("logging", "logging.root"):
        return True
    if isinstance(node, ast.Call):
        if m.called(node) in _LOGGER_MAKERS:
            return True
        func = node.func
        return isinstance(func, ast.Attribute) and func.attr == "getChild" and is_logger(m, func.value, frame, depth + 1)
    if isinstance(node, ast.Name):
        f = (frame or m.frame_for(m.tree)).lookup(node.id)
        if f is not None:
            if re.search(r"\b(Logger|LoggerAdapter)\b", ast.unparse(f.params.get(node.id) or ast.Constant(""))):
                return True
            return any(is_logger(m, v, frame, depth + 1) for v in f.binds.get(node.id, []))
        imported = m.imports.get(node.id, "")
        if "." in imported:
            where, _, what = imported.rpartition(".")
            other = other_module(m, where)
            if other is not None:
                top = other.frame_for(other.tree)
                return any(is_logger(other, v, top, depth + 1) for v in top.binds.get(what, []))
        return False
    if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id in ("self", "cls"):
        return node.attr in m.logger_fields
    return False


def _std_stream(m: Module, node: ast.AST) -> bool:
    q = m.qual(node)
    return q in ("sys.stderr", "sys.stdout", "sys.stderr.buffer", "sys.stdout.buffer", "sys.__stderr__")


def _error_fd(m: Module, node: ast.AST) -> bool:
    if isinstance(node, ast.Constant):
        return node.value in (1, 2)
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "fileno":
        return _std_stream(m, node.func.value)
    return m.qual(node) in ("sys.stderr.fileno", "STDERR_FILENO")


def _called_name(call: ast.Call) -> str:
    func = call.func
    return func.id if isinstance(func, ast.Name) else func.attr if isinstance(func, ast.Attribute) else ""


def exception_classes(tree: ast.Module) -> set[str]:
    """The exception classes a module may make: the built-in ones and those it defines."""
    found = set(BUILTIN_EXCEPTIONS)
    classes = [n for n in walk(tree) if isinstance(n, ast.ClassDef)]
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


def relays(m: Module, tree: ast.Module) -> set[str]:
    """The functions of a module that hand a parameter of theirs to a message's sink."""
    found = set()
    for f in walk(tree):
        if not isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef)):
            continue
        params = {a.arg for a in f.args.posonlyargs + f.args.args + f.args.kwonlyargs}
        probe = Messages.__new__(Messages)
        probe.m, probe.streams, probe.found, probe.outside, probe.frame, probe.texts = m, set(), [], set(), None, {}
        for n in (n for stmt in f.body for n in walk_here(stmt)):
            if not isinstance(n, ast.Call):
                continue
            sunk = n.args if _called_name(n) == "print" else probe.sink_arguments(n, set())
            if any(isinstance(x, ast.Name) and x.id in params for a in sunk for x in walk(a)):
                found.add(f.name)
    return found


# ---------------------------------------------------------------------------------------------

class Walker:
    """The one walk of a module: each node handed to the rules that read it, with the frame of
    the function it is in."""

    def __init__(self, m: Module) -> None:
        self.m = m
        self.writers = script_writers(m)
        self.relays = relays(m, m.tree)
        self.exceptions = exception_classes(m.tree)
        self.tolerances = Tolerances(m)
        self.streams = {n for s in m.tree.body if isinstance(s, ast.Assign) and _std_stream(m, s.value)
                        for t in s.targets for n in _target_names(t)}

        self.functions: list[str] = []
        # A lambda handed to a function of the module whose parameter there is declared
        # Callable[[A, B], ...]: its parameters are an A and a B.
        self.lambda_types: dict[int, list[ast.AST]] = {}
        signatures = {f.name: f.args.posonlyargs + f.args.args for f in m.nodes
                      if isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef))}
        for call in m.nodes:
            if isinstance(call, ast.Call) and isinstance(call.func, ast.Name) and call.func.id in signatures:
                params = signatures[call.func.id]
                for k, a in enumerate(call.args):
                    if isinstance(a, ast.Lambda) and k < len(params) and params[k].annotation is not None:
                        ann = params[k].annotation
                        if isinstance(ann, ast.Subscript) and dotted(ann.value) in ("Callable", "typing.Callable",
                                                                                  "collections.abc.Callable") \
                                and isinstance(ann.slice, ast.Tuple) and isinstance(ann.slice.elts[0], ast.List):
                            self.lambda_types[id(a)] = ann.slice.elts[0].elts

    def walk(self) -> None:
        """Reads the whole module."""
        self.scope(self.m.tree, None)

    def scope(self, node: ast.AST, parent: Frame | None) -> None:
        """Reads one function, class body or the module's top level, then what it defines."""
        m = self.m
        frame = _frame_of(node, parent)
        if isinstance(node, ast.Lambda) and id(node) in self.lambda_types:
            for p, ann in zip(node.args.args, self.lambda_types[id(node)]):
                frame.params[p.arg] = ann
        m.function = ".".join(self.functions)
        body = node.body if isinstance(node.body, list) else [node.body]
        nodes = [n for stmt in body for n in walk_here(stmt)]
        if not isinstance(node, ast.Lambda):
            for v in Messages(m, frame, body, self.relays, self.exceptions, self.streams).found:
                m.find(v, "shown", f"show {ast.unparse(v)} through shown.name (or shown.quoted)")
        extends = self._command_parts(nodes, frame)
        # A list or tuple that is compared against (`name in ("cp", "mv")`) is a set of words, no command.
        compared = {id(c) for n in nodes if isinstance(n, ast.Compare) for c in n.comparators}
        script_lists = _script_lists(m, nodes, frame)
        inner: set[int] = set()
        for n in nodes:
            if isinstance(n, ast.Call):
                rule_userfile_call(m, n, frame)
                rule_own_file(m, n, frame)
                rule_shell(m, n, frame)
                rule_script_writer_call(m, n, self.writers)
                rule_desktop_entry(m, n, frame)
                rule_checkout(m, n, frame)
                self.tolerances.check_call(n, frame)
            if isinstance(n, ast.Compare):
                self.tolerances.check_compare(n, frame)
            if isinstance(n, (ast.List, ast.Tuple)) and id(n) not in compared:
                rule_commands(m, n, frame, extends)
            if isinstance(n, (ast.List, ast.Tuple, ast.Call)):
                rule_seeded(m, n, frame)
            if isinstance(n, ast.Call):
                made = relayed_command(m, n)
                if made is not None:
                    rule_commands(m, made, frame, extends)
            if isinstance(n, (ast.JoinedStr, ast.BinOp, ast.Call)):
                rule_quoted_text(m, n, frame, inner, script_lists)
            if isinstance(n, (ast.FormattedValue, ast.Call)):
                rule_cnum(m, n, frame)
            if isinstance(n, (ast.For, ast.AsyncFor, ast.ListComp, ast.SetComp, ast.GeneratorExp, ast.Call)):
                rule_leftover(m, n, frame)
            if isinstance(n, ast.Assign):
                rule_desktop_entry(m, n, frame)
        for child in nodes:
            if isinstance(child, DEFINITIONS) and child is not node:
                self.functions.append(getattr(child, "name", "<lambda>"))
                self.scope(child, frame)
                self.functions.pop()

    def _command_parts(self, nodes: list[ast.AST], frame: Frame) -> set[int]:
        """The lists added to a command line held in a name (`cmd += ["-i", path]`)."""
        m = self.m
        commands = set()
        for name, values in frame.binds.items():
            for v in values:
                words = _expanded(m, v.elts, frame) if isinstance(v, (ast.List, ast.Tuple)) and v.elts else []
                start = _wrapped(m, words, frame) if words else 0
                if start < len(words) and m.names_tool(words[start], ("ffmpeg", "ffprobe"), frame):
                    commands.add(name)
        found: set[int] = set()
        for n in nodes:
            if isinstance(n, ast.AugAssign) and isinstance(n.target, ast.Name) and n.target.id in commands:
                found.add(id(n.value))
            elif isinstance(n, ast.Call) and isinstance(n.func, ast.Attribute) and n.func.attr == "extend" \
                    and isinstance(n.func.value, ast.Name) and n.func.value.id in commands and n.args:
                found.add(id(n.args[0]))
            elif isinstance(n, ast.BinOp) and isinstance(n.op, ast.Add) and isinstance(n.left, ast.Name) \
                    and n.left.id in commands:
                found.add(id(n.right))
        # Words appended one at a time: the word after an "-i" is an input's path.
        appended: dict[str, list[ast.AST]] = {}
        for n in sorted((n for n in nodes if isinstance(n, ast.Call)), key=lambda c: (c.lineno, c.col_offset)):
            if isinstance(n.func, ast.Attribute) and n.func.attr == "append" and isinstance(n.func.value, ast.Name) \
                    and n.func.value.id in commands and len(n.args) == 1:
                appended.setdefault(n.func.value.id, []).append(n.args[0])
        for words in appended.values():
            for before, word in zip(words, words[1:]):
                if isinstance(before, ast.Constant) and before.value == "-i" and not _media_safe(m, word, frame):
                    m.find(word, "mediapath", _MEDIA)
        return found


# ---------------------------------------------------------------------------------------------
# seeded

# numpy's generators and bit generators: made from a seed (the first argument), or from the clock
# and the system's entropy without one.
_NUMPY_SEEDED = {"default_rng", "RandomState", "PCG64", "PCG64DXSM", "MT19937", "Philox", "SFC64", "SeedSequence"}


def _word(m: Module, node: ast.AST, frame: Frame | None, depth: int = 0) -> str | None:
    """A command's word as far as it is known: a text (a formatted value stands as "{}"), a name
    bound to one text alone, a text added to others (what is not known of them stands as "{}");
    None for anything else."""
    if isinstance(node, ast.Constant) and isinstance(node.value, (str, bytes)):
        return node.value if isinstance(node.value, str) else node.value.decode("utf-8", "replace")
    if isinstance(node, ast.JoinedStr):
        return "".join(v.value if isinstance(v, ast.Constant) else "{}" for v in node.values)
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add) and depth < 6:
        left, right = _word(m, node.left, frame, depth + 1), _word(m, node.right, frame, depth + 1)
        return None if left is None and right is None else (left or "{}") + (right or "{}")
    if isinstance(node, ast.Name) and depth < 6:
        values = m.values_of(node.id, frame)
        if len(values) == 1:
            return _word(m, values[0], frame, depth + 1)
    return None


def _random_source(m: Module, func: ast.AST, frame: Frame | None, depth: int = 0) -> str:
    """The dotted name of the function a call calls, followed through a name bound to one."""
    q = m.qual(func)
    if isinstance(func, ast.Name) and depth < 4 and not q.startswith(("random.", "numpy.random.")):
        values = m.values_of(func.id, frame)
        if len(values) == 1 and isinstance(values[0], (ast.Name, ast.Attribute)):
            return _random_source(m, values[0], frame, depth + 1)
    return q


def _no_seed(m: Module, call: ast.Call, frame: Frame | None) -> bool:
    """Whether a generator is made with no seed, None, or one that changes at every run (the
    clock, the process id, the system's random source; also through a name bound to one)."""
    seed = call.args[0] if call.args else next((k.value for k in call.keywords if k.arg in ("seed", "x")), None)
    return seed is None or isinstance(seed, ast.Constant) and seed.value is None or m._any(
        seed, frame, lambda n: isinstance(n, ast.Call) and m.called(n) in seeded.RUN_SOURCES["python"])


def rule_seeded(m: Module, node: ast.AST, frame: Frame | None) -> None:
    """ffmpeg's generators given no seed in a command's words (a list, a tuple, a call's
    arguments), and in tests the shared or unseeded generators of random and numpy."""
    elts = node.elts if isinstance(node, (ast.List, ast.Tuple)) else node.args if isinstance(node, ast.Call) else []
    if elts and m.graphs_possible:
        for k, name in seeded.unseeded_in_words([_word(m, e, frame) for e in elts]):
            m.find(elts[k], seeded.RULE, f"{name} takes its seed from the clock: give it one ({name}=...:seed=N); "
                   + seeded.INSTEAD)
    if not isinstance(node, ast.Call) or not m.draws_possible:
        return
    q = _random_source(m, node.func, frame)
    module, _, name = q.rpartition(".")
    shared = (module == "random" and name not in ("Random", "SystemRandom")
              or module == "numpy.random" and name not in _NUMPY_SEEDED | {"Generator"})
    unseeded = (q == "random.Random" or module == "numpy.random" and name in _NUMPY_SEEDED) and _no_seed(m, node, frame)
    # (the system's own draws; secrets' tokens are names, no input)
    system = q in ("random.SystemRandom", "os.urandom", "os.getrandom", "secrets.randbits", "secrets.randbelow",
                   "secrets.choice", "secrets.SystemRandom")
    if shared or unseeded or system:
        m.find(node, seeded.RULE, f"{q}() draws from no seed the test names; " + seeded.INSTEAD)


_NOQA = re.compile(r"#\s*noqa\b(?P<codes>\s*:\s*[A-Z]+[0-9]+(?:[\s,]+[A-Z]+[0-9]+)*)?(?P<rest>.*)$", re.I)
_FILE_NOQA = re.compile(r"#\s*(ruff|flake8)\s*:\s*noqa\b", re.I)
_REASON = re.compile(r"[^\W\d_]{2,}")


def rule_suppressions(m: Module) -> None:
    """Each noqa comment of a module: for its line, naming its rules, with its reason."""
    if "noqa" not in m.text.lower():
        return  # (no comment of the module can be one)
    try:
        comments = [t for t in tokenize.generate_tokens(io.StringIO(m.text).readline) if t.type == tokenize.COMMENT]
    except (tokenize.TokenError, SyntaxError):
        return
    for t in comments:
        line = t.start[0]
        if _FILE_NOQA.search(t.string):
            m.findings.append(Finding(m.rel, line, "suppression", "no file-wide silence: a noqa on the line that "
                                      "needs it, naming the rule, with its reason after it"))
            continue
        found = _NOQA.search(t.string)
        # (the reason is the text after the rules, up to another comment)
        if found and found.group("codes") and not _REASON.search(found.group("rest").split("#")[0]):
            m.findings.append(Finding(m.rel, line, "suppression", "say why after the rules a noqa names "
                                      "(# noqa: TID251  (into the folder the build made for itself))"))


def check(rel: str, text: str) -> list[Finding]:
    """The findings of the syntax-tree rules in one Python module."""
    try:
        tree = ast.parse(text, rel)
    except SyntaxError as e:
        return [Finding(rel, e.lineno or 1, "python", f"not Python's syntax: {e.msg}")]
    m = Module(rel, text, tree)
    Walker(m).walk()
    rule_suppressions(m)
    return m.findings
