"""Every message of the programs shows a file name through shown, and through no other quoter:
the whole C++ source that goes into them is read for a text meant for a person (a string with a
space in it) that takes in a path, a file, a folder, a clip or a lane's name without shown::name
or shown::quoted around it. Such a text is a message wherever it ends: standard error or output,
a log line, an exception's text, a status line, a reason handed up to be printed.

A value counts as a path by its name: an identifier with one of the words of PATH_WORDS in it
(tl_path, out_folder, s.clip, lut), or one of NAME_FIELDS. The values the rule reads are the
arguments after a message's format (fmt::format, fprintf and the like) and the operands of a +
or << chain that holds a message; a call of a quoter or of a text of numbers is no path."""
import os
import re

import pytest

SOURCE = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))

# Folders of no program: tests, fuzz targets and benchmarks, the analysis modules (Python
# extension modules, whose texts are Python's exceptions) with their glue, and shown itself.
LEFT_OUT_PARTS = {"tests", "modes_tests", "fuzz", "bench", "build", "node_modules", "ui", "example"}
LEFT_OUT = {"backend/src", "backend/native/pykit", "backend/native/shown"}

PATH_WORDS = {"path", "paths", "file", "files", "filename", "dir", "dirs", "directory", "folder", "folders", "target",
              "output", "outputs", "lut", "progress", "params", "clip", "exe", "executable", "archive", "bundle",
              "plan", "request", "url", "uri", "link", "sidecar", "tile", "stem", "stems"}
NAME_FIELDS = {"device_id", "lane_id", "clip_name", "out"}
# A call whose text holds no path: the system's error texts and numbers.
TEXT_CALLS = {"strerror", "to_string", "os_error_text", "os_text", "error_text", "fixed", "human", "secs", "hms",
              "shortest", "message"}
# The members of a path that are the path still.
PATH_MEMBERS = {"c_str", "string", "native", "generic_string", "data", "filename"}
FORMATS = {"format", "print", "fprintf", "printf", "snprintf", "sprintf", "format_to"}
# Values whose names read as paths and are not: the file, the value and why.
NOT_PATHS = {
    ("engine-core/src/engine.cpp", "lane_id"): "a lane's number",
    ("engine-core/src/offline/renderer.cpp", "l . lane_id"): "a lane's number",
    ("engine-core/src/offline/renderer.cpp", "slowest -> lane_id"): "a lane's number",
    ("src/bin/soundvet/offline.cpp", "target"): "the sample a locate goes to",
    ("src/bin/soundvet/realtime.cpp", "target"): "the sample a locate goes to",
}


# ---------------------------------------------------------------------------------------------
# Reading C++: tokens, the tree of brackets, the expressions of a group.

OPS = ("<<=", ">>=", "->*", "::", "->", "<<", ">>", "+=", "-=", "==", "!=", "<=", ">=", "&&", "||", "++", "--", "*=",
       "/=", "|=", "&=")


def tokens(text):
    """The tokens of a C++ text as (kind, text, line), kind one of str, id, num and op; comments
    and preprocessor lines left out, a string literal's text without its quotes."""
    out, i, line, line_start = [], 0, 1, True
    while i < len(text):
        c = text[i]
        if c == "\n":
            line, i, line_start = line + 1, i + 1, True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if line_start and c == "#":
            while i < len(text) and text[i] != "\n":
                if text.startswith("\\\n", i):
                    line += 1
                    i += 1
                i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            i = text.find("\n", i) if "\n" in text[i:] else len(text)
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2) + 2
            line += text.count("\n", i, end)
            i = end
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^(\s]{0,16})\(', text[i:i + 40])
        if raw:
            end = text.find(")" + raw.group(1) + '"', i + raw.end())
            out.append(("str", text[i + raw.end():end], line))
            line += text.count("\n", i, end)
            i = end + len(raw.group(1)) + 2
            continue
        quote = re.match(r'(?:u8|u|U|L)?"', text[i:i + 3])
        if quote:
            j, body = i + quote.end(), []
            while text[j] != '"':
                step = 2 if text[j] == "\\" else 1
                body.append(text[j:j + step])
                j += step
            out.append(("str", "".join(body), line))
            i = j + 1
            continue
        if c == "'":
            j = i + 1
            while text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            out.append(("num", text[i:j + 1], line))
            i = j + 1
            continue
        word = re.match(r"[A-Za-z_]\w*|\.?\d[\w.']*", text[i:])
        if word:
            out.append(("id" if not word.group()[0].isdigit() and word.group()[0] != "." else "num", word.group(), line))
            i += word.end()
            continue
        op = next((o for o in OPS if text.startswith(o, i)), c)
        out.append(("op", op, line))
        i += len(op)
    return out


CLOSE = {"(": ")", "[": "]", "{": "}"}


class Group:
    """A bracketed part of the text ("" for the whole), its children tokens and groups."""

    def __init__(self, opener):
        self.opener, self.children = opener, []


def tree(toks):
    stack = [Group("")]
    for t in toks:
        if t[0] == "op" and t[1] in CLOSE:
            stack.append(Group(t[1]))
        elif t[0] == "op" and t[1] in (")", "]", "}") and len(stack) > 1:
            g = stack.pop()
            stack[-1].children.append(g)
        else:
            stack[-1].children.append(t)
    while len(stack) > 1:
        g = stack.pop()
        stack[-1].children.append(g)
    return stack[0]


def flat(items):
    for x in items:
        if isinstance(x, Group):
            yield ("op", x.opener, 0)
            yield from flat(x.children)
            yield ("op", CLOSE[x.opener], 0)
        else:
            yield x


def is_op(x, *ops):
    return isinstance(x, tuple) and x[0] == "op" and x[1] in ops


def is_id(x, names):
    return isinstance(x, tuple) and x[0] == "id" and x[1] in names


ENDS = {",", ";", "?", ":", "=", "+=", "-=", "|=", "&=", "*=", "/=", "==", "!=", "&&", "||", "<", ">", "<=", ">="}
KEYWORDS = {"return", "throw", "co_return", "case", "else", "do", "try"}
CONTROL = {"if", "while", "for", "switch", "catch"}


def expressions(children):
    """The expressions among a group's children: split where one ends, at a block and around
    the condition of a control statement."""
    part = []
    for k, x in enumerate(children):
        before = children[k - 1] if k else None
        ends = is_op(x, *ENDS) or is_id(x, KEYWORDS | CONTROL)
        block = isinstance(x, Group) and x.opener == "{" and (before is None or isinstance(before, Group) or
                                                               is_id(before, KEYWORDS | {"const", "override",
                                                                                          "noexcept", "mutable"}))
        condition = isinstance(x, Group) and x.opener == "(" and is_id(before, CONTROL)
        if ends or block or condition:
            if part:
                yield part
            part = []
        else:
            part.append(x)
    if part:
        yield part


def split(items, *ops):
    parts, part = [], []
    for x in items:
        if is_op(x, *ops) and part:
            parts.append(part)
            part = []
        else:
            part.append(x)
    parts.append(part)
    return parts


# ---------------------------------------------------------------------------------------------
# The rule.

def is_message(literal):
    """A text for a person: words, with a space between them (a path or a key has none)."""
    return " " in literal


def holds_message(items):
    return any(t[0] == "str" and is_message(t[1]) for t in flat(items))


def literal(items):
    return all(not isinstance(x, Group) and x[0] == "str" for x in items)


def values(group, found):
    """The values that the messages of `group` and the groups in it take in."""
    children = group.children
    for k, x in enumerate(children):
        if isinstance(x, Group) and x.opener == "(" and k and is_id(children[k - 1], FORMATS):
            args = split(x.children, ",")
            form = next((a for a, arg in enumerate(args) if literal(arg) and holds_message(arg)), None)
            if form is not None:
                found += [arg for arg in args[form + 1:] if not holds_message(arg)]
    for part in expressions(children):
        for op in ("+", "<<"):
            operands = split(part, op)
            if len(operands) > 1 and any(holds_message(o) for o in operands):
                # the stream that a << chain writes to is none of its values
                found += [o for o in operands[1 if op == "<<" else 0:] if not literal(o) and not holds_message(o)]
    for x in children:
        if isinstance(x, Group):
            values(x, found)


def words(identifier):
    return set(re.sub(r"([a-z])([A-Z])", r"\1_\2", identifier).lower().split("_"))


def path_in(value):
    """The identifier that makes `value` a path shown as it stands; None when it shows none."""
    toks = list(flat(value)) + [("op", "", 0)] * 2
    names = [t[1] for t in toks if t[0] == "id"]
    if not names or names[0] == "shown":
        return None
    call = next((k for k, t in enumerate(toks) if t[1] == "("), None)
    if call and toks[call - 1][0] == "id" and toks[call - 1][1] in TEXT_CALLS:
        return None
    for k, t in enumerate(toks[:-2]):
        after, member = toks[k + 1][1], toks[k + 2][1]
        # a function, a namespace or a template is no value, nor an object whose member is
        # taken (unless that member is the path itself: its text, its name)
        if after in ("(", "::", "<") or after in (".", "->") and member not in PATH_MEMBERS:
            continue
        if t[0] == "id" and (t[1] in NAME_FIELDS or words(t[1]) & PATH_WORDS):
            return t[1]
    return None


def unshown(text):
    """The values of the messages in a C++ text that show a path as it stands: (line, value)."""
    found = []
    values(tree(tokens(text)), found)
    out = []
    for value in found:
        if path_in(value):
            toks = list(flat(value))
            out.append((next((t[2] for t in toks if t[2]), 0), " ".join(t[1] for t in toks)))
    return out


def sources():
    for dirpath, dirnames, files in os.walk(SOURCE):
        rel = os.path.relpath(dirpath, SOURCE)
        dirnames[:] = sorted(n for n in dirnames if n not in LEFT_OUT_PARTS and not n.startswith(".") and
                             os.path.normpath(os.path.join(rel, n)) not in LEFT_OUT)
        for f in sorted(files):
            if f.endswith((".cpp", ".cc", ".h", ".hpp", ".inc")):
                yield os.path.normpath(os.path.join(rel, f))


def read(rel):
    with open(os.path.join(SOURCE, rel), encoding="utf-8", errors="replace") as f:
        return f.read()


# ---------------------------------------------------------------------------------------------

def test_every_message_shows_its_paths_through_shown():
    found = [f"{rel}:{line}: {value}" for rel in sources() for line, value in unshown(read(rel))
             if (rel, value) not in NOT_PATHS]
    assert found == []


def test_no_other_quoter():
    """A function that quotes or escapes a text for a message is shown's, or hands it to shown."""
    quoter = re.compile(r"std::string\s+(\w*(?:quote|quoted|escape|escaped)\w*)\s*\([^)]*\)\s*(?:const\s*)?\{")
    found = []
    for rel in sources():
        text = read(rel)
        for m in quoter.finditer(text):
            body = text[m.end():text.find("\n}", m.end()) if "\n}" in text[m.end():] else len(text)]
            if "shown::" not in body.split("}")[0]:
                found.append(f"{rel}: {m.group(1)}")
    assert found == []


def test_the_sources_read_hold_every_program():
    read_ = set(sources())
    for rel in ("engine-core/src/bin/mixrun/mixrun.cpp", "src/bin/soundvet/fixture.cpp", "src/bin/framevet/framevet.cpp",
                "tools/noisetag/src/reader.cpp", "tools/dialscan/src/dialscan.cpp", "src/bin/quarn_ko.cpp",
                "src/video/publish/publish.cpp", "engine-core/src/reader.cpp", "src/video/reader.cpp",
                "src/native_player/preview.cpp", "backend/native/userfile/src/outputs.cpp"):
        assert rel in read_, rel


@pytest.mark.parametrize("text, shows", [
    ('return fmt::format("non riesco a leggere {}: {}", path, why);', ["path"]),
    ('log_line(fmt::format("[engine-io {}] lane {}: {} -> {}", reader_, lane.lane_id, c.clip.path, st));',
     ["lane . lane_id", "c . clip . path"]),
    ('return "Output already exists: " + target;', ["target"]),
    ('return std::string(mode.failure) + " " + f->path + " for " + target + ": " + os_error_text(err);',
     ["f -> path", "target"]),
    ('std::fprintf(stderr, "[video] %s: durata non valida (%s)\\n", path.c_str(), text.c_str());', ["path . c_str ( )"]),
    ('out << fmt::format("fixture {} lane in {}\\n", f->lanes, f->dir) << \'\\n\';', ["f -> dir"]),
    ('if (ok) *out << "--keep: la fixture resta in " << dir << \'\\n\';', ["dir"]),
    ('throw Error("Error opening " + utf8_lossy(path) + ": " + reason);', ["utf8_lossy ( path )"]),
    # shown, or no path: nothing to find
    ('return fmt::format("non riesco a leggere {}: {}", shown::name(path), why);', []),
    ('err << "opzione sconosciuta: " << shown::name(arg) << "\\n";', []),
    ('return fmt::format("{} file, {} flussi", files.size(), streams);', []),
    ('log(fmt::format("sidecar di {} Hz, {} canali", sidecar->sample_rate, sidecar.channels));', []),
    ('return fmt::format("{} non e\' leggibile: {}", dir.filename().string(), why);', ["dir . filename ( ) . string ( )"]),
    ('return "Cannot inspect " + shown::name(target) + ": " + os_error_text(errno);', []),
    ('const std::string p = folder + "/" + name;', []),
    ('return "file:" + path;', []),
    ('return fmt::format("{}/lane{:02}.pcm", dir, j);', []),
    ('return fmt::format("{}: {}", shown::name(path), std::strerror(errno));', []),
    ('if (!exists(path)) std::cerr << "missing\\n";', []),
    ('write_trace(ns, "open_done", head() + " elapsed_us=" + std::to_string(us));', []),
])
def test_the_rule_reads_the_messages_it_is_about(text, shows):
    assert [value for _, value in unshown(text)] == shows
