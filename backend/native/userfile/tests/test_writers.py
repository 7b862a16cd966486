"""Every file the project writes goes through the one way to write a user's file: the C++ library
`userfile` (with `leftover`) or its Python face `vontra_ko.userfile`. This reads the whole source
of the programs, modules and scripts (tests and benchmarks aside) for what writes a file by
itself: a file opened for writing, a name given to a file (a rename, a link, a copy, a
temporary file), a `write_text`/`write_bytes`/`json.dump`/`np.save` to a path, an output path
handed to a child (ffmpeg's `-y`), and a shell's redirection, and fails on any that neither goes
through the writer nor is one of the few places listed below, each with the reason it may.

Through the writer, in Python: a stream of a writer's output (`with userfile.Output(p) as out:`
... `out.file`), a child's command that writes `out.child_path`, and anything written inside a
folder the function made for itself (`tempfile.mkdtemp`, `TemporaryDirectory`). In C++ the
writer's outputs hand out descriptors, so every other way of writing is listed here."""
import ast
import os
import re
from dataclasses import dataclass

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", ".."))
# What is read: the programs, modules, scripts and the page's sources.
SOURCES = ("backend", "engine-core", "src", "tools", "scripts", "cmake", "ui/src")
# The writer itself.
WRITER = ("backend/native/userfile/", "backend/native/leftover/")
TEST_FOLDERS = {"tests", "test", "e2e", "fuzz", "bench", "testdata", "fixtures", "node_modules", "cases"}

# The places that write by themselves, and why they may: (file, a part of the line) -> reason.
ALLOWED = {
    ("src/platform/writer/writer.cpp", "AVIO_FLAG_WRITE"):
        "the video encoder writes the file its caller names: the render mode's product, in the mode's "
        "own staging folder, published through userfile (src/video/publish)",
    ("src/video/framing/framing.cpp", "O_WRONLY | O_CREAT | O_TRUNC"):
        "the analysis mode writes its product in the mode's own staging folder, published through "
        "userfile (publish::stage_and_publish)",
    ("backend/native/dsp/src/audio_file.cpp", "SFM_WRITE"):
        "writes the file its one caller made for it: harvest's cleaned crowd sample, a new temporary "
        "file (mkstemp)",
    ("backend/src/vontra_ko/modules/audio/mix/harvest/module.cpp", 'tempfile.attr("mkstemp")'):
        "the cleaned crowd sample handed to the caller: a new temporary file, made exclusively and for "
        "the user alone (mkstemp)",
    ("backend/src/vontra_ko/modules/audio/mix/harvest/samples.cpp", 'cmd.append("-y")'):
        "ffmpeg writes the writer's temporary file (Output.child_path)",
    ("backend/src/vontra_ko/modules/audio/mix/throngmaker/module.cpp", '"-y", "-loglevel", "error"'):
        "ffmpeg writes the writer's temporary file (Output.child_path)",
    ("backend/src/vontra_ko/modules/audio/mix/throngmaker/module.cpp", "O_CREAT | O_EXCL | O_WRONLY"):
        "claims a clip's name: an empty file made exclusively, never over anything; the clip replaces "
        "only it, through the writer",
    ("backend/src/vontra_ko/modules/corvane/deckline/sampling.cpp", '"16000", "-y"'):
        "ffmpeg writes into a folder the call made for itself (mkdtemp), removed after",
    ("backend/src/vontra_ko/modules/corvane/preprocess/decode.cpp", '"-y", "-loglevel", "error"'):
        "ffmpeg writes its standard output ('-'), no file",
    ("src/backend_cleanup/extraction.cpp", '"/dev/null", O_WRONLY'):
        "a child's standard output on the null device",
    ("src/backend_cleanup/extraction.cpp", "::rename(staging->path().c_str(), installation.c_str())"):
        "installs the engine's folder, the program's own, under the installation's lock",
    ("backend/src/vontra_ko/modules/ingest/clipclock/build_ffprobe.py", 'open(log, "ab")'):
        "the build's log, in the folder the build made for itself (build(): mkdtemp)",
    ("scripts/bootstrap", 'tee "$logs/'):
        "the set-up's own logs in the checkout's build folder",
    ("scripts/bootstrap", "> \"$stamp\""):
        "the set-up's own stamp in the checkout's .venv",
    ("scripts/bootstrap", '> "$node_stamp"'):
        "the set-up's own stamp in the checkout's .venv",
    ("scripts/bootstrap", '> "$ui_stamp"'):
        "the set-up's own stamp in the checkout's ui/node_modules",
    ("scripts/bootstrap", "cat > .venv/node/bin/npm"):
        "the set-up's own launcher in the checkout's .venv",
}


# Allowed places that hold only while their file hands the child the writer's temporary file.
THROUGH_THE_WRITER = {k for k, why in ALLOWED.items() if "Output.child_path" in why}


@dataclass(frozen=True)
class Site:
    file: str
    line: int
    text: str
    what: str

    def __str__(self):
        return f"{self.file}:{self.line}: {self.what}: {self.text.strip()}"


def sources(root):
    """The files read, relative to `root`, tests and benchmarks aside."""
    for top in SOURCES:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if d not in TEST_FOLDERS and not d.endswith(("_tests", "_test")))
            for name in sorted(filenames):
                if name.startswith("test_") or name == "conftest.py" or re.search(r"(_tests?|\.test|\.spec)\.\w+$", name):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, name), root)
                if not rel.startswith(WRITER):
                    yield rel


# ---------------------------------------------------------------------------------------------
# C++.

CPP = [
    (re.compile(r"\b(?:std::)?o?fstream\b"), "a file stream for writing"),
    (re.compile(r"\bfopen\s*\([^;]*\"[^\"]*[wa+][^\"]*\""), "a file opened for writing"),
    (re.compile(r"\bO_(?:WRONLY|RDWR|CREAT|TRUNC|APPEND)\b"), "a file opened for writing"),
    (re.compile(r"(?<![\w.>])creat\s*\("), "a file made"),
    (re.compile(r"\bSFM_(?:WRITE|RDWR)\b|\bAVIO_FLAG_WRITE\b|\bg_file_(?:set_contents|replace)\b"),
     "a file opened for writing"),
    (re.compile(r"(?<![\w.>])(?:[\w:]*::)?(?:rename|renameat2?|link|linkat|copy_file)\s*\("), "a name given"),
    (re.compile(r"\bopen\b.*\"(?:[rwax]b?\+|[wax]b?|[wax]\+b?)\""), "a file opened for writing (Python)"),
    (re.compile(r"\"(?:mkstemp|NamedTemporaryFile|write_text|write_bytes|copyfile|copy2|rename|link)\""),
     "a file written or named (Python)"),
    (re.compile(r"\bos\b[^;]*\"replace\"|\"os\",\s*\"replace\""), "a name given (Python)"),
    (re.compile(r"\"-y\""), "an output handed to ffmpeg"),
]


TOKENS = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def cpp_code(text):
    """The text with comments blanked (their lines kept), strings kept."""
    return TOKENS.sub(lambda m: m.group() if m.group()[0] in "\"'" else "\n" * m.group().count("\n"), text)


def cpp_sites(rel, text):
    for number, line in enumerate(cpp_code(text).splitlines(), 1):
        if line.lstrip().startswith("#"):
            continue
        for pattern, what in CPP:
            if pattern.search(line):
                yield Site(rel, number, line, what)
                break


# ---------------------------------------------------------------------------------------------
# Python.

WRITE_MODE = re.compile(r"[wax+]")
WRITE_FLAGS = {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND"}
NAMING = {("os", "replace"), ("os", "rename"), ("os", "renames"), ("os", "link"), ("shutil", "copy"),
          ("shutil", "copy2"), ("shutil", "copyfile"), ("shutil", "copytree"), ("shutil", "move"),
          ("tempfile", "mkstemp"), ("tempfile", "NamedTemporaryFile")}
# Calls that write to the path or stream their argument names: (module, function) -> that argument.
DUMPS = {("json", "dump"): 1, ("pickle", "dump"): 1, ("np", "save"): 0, ("np", "savez"): 0,
         ("np", "savez_compressed"): 0, ("numpy", "save"): 0, ("soundfile", "write"): 0, ("sf", "write"): 0}
SCRATCH = {("tempfile", "mkdtemp"), ("tempfile", "TemporaryDirectory")}


def dotted(node):
    """'a.b' for the expression a.b, 'b' for b; None for anything else."""
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        inner = dotted(node.value)
        return f"{inner}.{node.attr}" if inner else None
    return None


def names_in(node):
    return {n.id for n in ast.walk(node) if isinstance(n, ast.Name)}


def identifiers_in(node):
    return names_in(node) | {n.attr for n in ast.walk(node) if isinstance(n, ast.Attribute)}


def evidently_a_path(node):
    """Whether `node` is plainly a path rather than a stream: a text, a Path, a joined name."""
    if isinstance(node, (ast.Constant, ast.JoinedStr)) or (isinstance(node, ast.BinOp) and isinstance(node.op, ast.Div)):
        return True
    return isinstance(node, ast.Call) and (dotted(node.func) or "").split(".")[-1] in ("Path", "join", "fspath", "str")


def calls_of(node, names):
    """Whether `node` calls one of `names` ((module, function) pairs)."""
    return any(isinstance(c, ast.Call) and tuple((dotted(c.func) or "").rsplit(".", 1)[-2:]) in names
               for c in ast.walk(node))


class PyScan(ast.NodeVisitor):
    """The write sites of one module. Scratch names: those bound in a function to a folder it made
    for itself, or to what is made from one; writer names: those a writer's output is bound to."""

    def __init__(self, rel, text):
        self.rel, self.lines, self.sites = rel, text.splitlines(), []
        self.scratch, self.writers = [set()], [set()]

    def site(self, node, what):
        self.sites.append(Site(self.rel, node.lineno, self.lines[node.lineno - 1], what))

    def visit_FunctionDef(self, node):
        self.scratch.append(set())
        self.writers.append(set())
        self.generic_visit(node)
        self.scratch.pop()
        self.writers.pop()

    visit_AsyncFunctionDef = visit_FunctionDef

    def bind(self, target, value):
        bound = names_in(target)
        if calls_of(value, SCRATCH) or names_in(value) & self.scratch[-1]:
            self.scratch[-1] |= bound
        if calls_of(value, {("userfile", "Output")}):
            self.writers[-1] |= bound

    def visit_Assign(self, node):
        for target in node.targets:
            self.bind(target, node.value)
        self.generic_visit(node)

    def visit_With(self, node):
        for item in node.items:
            if item.optional_vars is not None:
                self.bind(item.optional_vars, item.context_expr)
        self.generic_visit(node)

    def excused(self, node):
        """Written inside a folder of the function's own, or through a writer's output."""
        used = names_in(node)
        return bool(used & self.scratch[-1]) or any(
            isinstance(a, ast.Attribute) and isinstance(a.value, ast.Name) and a.value.id in self.writers[-1]
            and a.attr in ("file", "child_path", "fd") for a in ast.walk(node))

    def visit_Call(self, node):
        name = dotted(node.func) or ""
        pair = tuple(name.rsplit(".", 1)[-2:])
        last = node.func.attr if isinstance(node.func, ast.Attribute) else name
        mode = node.args[1] if len(node.args) > 1 else next((k.value for k in node.keywords if k.arg == "mode"), None)
        what = None
        if last in ("open", "fdopen") and name != "os.open" and isinstance(mode, ast.Constant) \
                and isinstance(mode.value, str) and WRITE_MODE.search(mode.value):
            what = "a file opened for writing"
        elif name == "os.open" and len(node.args) > 1 and identifiers_in(node.args[1]) & WRITE_FLAGS:
            what = "a file opened for writing"
        elif last in ("write_text", "write_bytes") and isinstance(node.func, ast.Attribute):
            what = f"{last} to a path"
        elif pair in NAMING:
            what = "a file written or named"
        elif last in ("replace", "rename") and isinstance(node.func, ast.Attribute) and len(node.args) == 1 \
                and not node.keywords:
            what = "a name given"
        elif pair in DUMPS and len(node.args) > DUMPS[pair] and evidently_a_path(node.args[DUMPS[pair]]):
            what = f"{name} to a path"
        elif last == "tofile" and node.args and evidently_a_path(node.args[0]):
            what = "tofile to a path"
        elif self.overwriting(node.args):
            what = "an output handed to ffmpeg"
        if what and not self.excused(node):
            self.site(node, what)
        self.generic_visit(node)

    @staticmethod
    def overwriting(items):
        return any(isinstance(e, ast.Constant) and e.value == "-y" for e in items)

    def visit_List(self, node):
        # A command line as a list: ffmpeg's "-y" there overwrites whatever its output names.
        if self.overwriting(node.elts) and not self.excused(node):
            self.site(node, "an output handed to ffmpeg")
        self.generic_visit(node)

    visit_Tuple = visit_List


def py_sites(rel, text):
    scan = PyScan(rel, text)
    scan.visit(ast.parse(text, rel))
    return scan.sites


# ---------------------------------------------------------------------------------------------
# Shell scripts and the page.

SHELL = [(re.compile(r"(?<![<>&0-9])>>?\s*(?!&|/dev/null)\S"), "a redirection to a file"),
         (re.compile(r"\btee\b"), "a copy to a file")]
NODE = [(re.compile(r"\b(?:writeFile|writeFileSync|appendFile|appendFileSync|createWriteStream|copyFile|copyFileSync)\s*\("),
         "a file written")]


def line_sites(rel, text, patterns, comment):
    for number, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith(comment):
            continue
        for pattern, what in patterns:
            if pattern.search(line):
                yield Site(rel, number, line, what)
                break


def sites_of(rel, text):
    if rel.endswith((".cpp", ".cc", ".h", ".hpp")):
        return list(cpp_sites(rel, text))
    if rel.endswith(".py") or text.startswith("#!") and "python" in text.split("\n", 1)[0]:
        return py_sites(rel, text)
    if rel.endswith(".sh") or text.startswith("#!") and "sh" in text.split("\n", 1)[0]:
        return list(line_sites(rel, text, SHELL, "#"))
    if rel.endswith((".ts", ".tsx", ".js", ".mjs")):
        return list(line_sites(rel, text, NODE, "//"))
    return []


def writers_outside_the_rule(root):
    """Every write site of the source under `root` that no entry of ALLOWED covers, and the
    entries that cover nothing."""
    found, used = [], set()
    for rel in sources(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for site in sites_of(rel, text):
            keys = [k for k in ALLOWED if k[0] == site.file and k[1] in site.text
                    and (k not in THROUGH_THE_WRITER or "child_path" in text)]
            used.update(keys)
            if not keys:
                found.append(site)
    return found, sorted(set(ALLOWED) - used)


def test_every_writer_goes_through_the_rule():
    found, stale = writers_outside_the_rule(ROOT)
    assert not found, "written outside the one way to write a file:\n" + "\n".join(map(str, found))
    assert not stale, f"allowed places that no longer write: {stale}"


# What the reading finds, one sample of each way of writing: each a site, unless it goes through
# the writer.
SAMPLES = [
    ("x.py", "def f(p):\n    open(p, 'w').write('x')\n", 1),
    ("x.py", "def f(p):\n    with open(p, mode='ab') as f:\n        pass\n", 1),
    ("x.py", "def f(p):\n    open(p, 'rb').read()\n", 0),
    ("x.py", "import os\ndef f(p):\n    os.close(os.open(p, os.O_WRONLY | os.O_CREAT))\n", 1),
    ("x.py", "def f(p):\n    p.with_suffix('.json').write_text('x')\n", 1),
    ("x.py", "import os\ndef f(a, b):\n    os.replace(a, b)\n", 1),
    ("x.py", "def f(a, b):\n    a.replace(b)\n    'x'.replace('a', 'b')\n", 1),
    ("x.py", "import json\ndef f(d, p):\n    json.dump(d, open(p, 'w'))\n", 1),
    ("x.py", "import json\ndef f(d, stream):\n    json.dump(d, stream)\n", 0),
    ("x.py", "import numpy as np\ndef f(p, a):\n    np.save(p / 'a.npy', a)\n", 1),
    ("x.py", "import tempfile\ndef f():\n    tempfile.mkstemp()\n", 1),
    ("x.py", "import subprocess\ndef f(p):\n    subprocess.run(['ffmpeg', '-y', '-i', 'a', p])\n", 1),
    ("x.py", "from vontra_ko import userfile\ndef f(p):\n    with userfile.Output(p) as out:\n"
             "        run('ffmpeg', '-y', '-i', 'a', out.child_path)\n        json.dump({}, out.file)\n", 0),
    ("x.py", "import tempfile, os\ndef f():\n    work = tempfile.mkdtemp()\n    log = os.path.join(work, 'l')\n"
             "    open(log, 'w').write('x')\n", 0),
    ("x.cpp", "std::ofstream(p) << text;\n", 1),
    ("x.cpp", "int fd = ::open(p, O_WRONLY | O_CREAT | O_TRUNC, 0666);\n", 1),
    ("x.cpp", "int fd = ::open(p, O_RDONLY | O_CLOEXEC);  // not O_WRONLY\n", 0),
    ("x.cpp", "if (::rename(a.c_str(), b.c_str()) != 0) return errno;\n", 1),
    ("x.cpp", "std::filesystem::rename(a, b);\n", 1),
    ("x.cpp", 'nb::object f = pykit::import_attr("io", "open")(path, "wb");\n', 1),
    ("x.cpp", 'nb::object f = pykit::import_attr("io", "open")(path, "rb");\n', 0),
    ("x.cpp", 'st.replace = os.attr("replace");\n', 1),
    ("x.cpp", 'nb::object r = dt.attr("replace")("tzinfo"_a = none);\n', 0),
    ("x.cpp", 'for (const char* a : {"-y", "-loglevel", "error"}) cmd.append(a);\n', 1),
    ("x.sh", '#!/bin/sh\necho "$x" > "$stamp"\ncmake . >/dev/null 2>&1\n', 1),
    ("x.sh", '#!/bin/sh\nmake 2>&1 | tee "$log"\n', 1),
    ("x.ts", "fs.writeFileSync(p, text);\n", 1),
]


def test_the_reading_finds_each_way_of_writing():
    wrong = [(rel, text, len(sites_of(rel, text)), want) for rel, text, want in SAMPLES
             if len(sites_of(rel, text)) != want]
    assert not wrong
