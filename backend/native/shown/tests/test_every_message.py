"""Every message of the programs shows a file name, and any other text from outside, through
shown, and through no other quoter: the whole C++ source that goes into them is read for a text
meant for a person (a string with a space in it) that takes in a path, a file, a folder, a clip or
a lane's name, or a text of a document or of the environment, without shown::name or
shown::quoted around it. Such a text is a message wherever it ends: standard error or output, a
log line, an exception's text, a status line, a reason handed up to be printed.

A value counts as a path by its name: an identifier with one of the words of PATH_WORDS in it
(tl_path, out_folder, s.clip, lut), or one of NAME_FIELDS. An argument of the command line is one
too (ARGUMENTS: args[0], arg). It is an outside text when it is a
field that holds a document's text (OUTSIDE_FIELDS), or a variable of the function bound from a
document's string or key (read_str, read_string, next_key) or from the environment (getenv),
there or through another such variable. The values the rule reads are the arguments after a
message's format (fmt::format, fprintf and the like) and the operands of a + or << chain that
holds a message; a call of a quoter or of a text of numbers is no path."""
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
# The command line's arguments, as the programs name them.
ARGUMENTS = {"arg", "args", "argument", "arguments", "operand", "operands"}
# Fields that hold a document's text: the timeline's generation, a lane's keys, a clip's id.
OUTSIDE_FIELDS = {"generation", "expected_generation", "lane_hash", "lane_key", "bed_key", "clip_id", "source_kind",
                  "mapping_view_hash"}
# The calls that hand a function a text from outside: a document's string, the environment.
OUTSIDE_CALLS = {"read_str", "read_string", "getenv", "secure_getenv"}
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
    ("engine-core/src/bin/mixrun/mixrun.cpp", "outputs"): "how many files a render writes",
    ("engine-core/src/bin/mixrun/mixrun.cpp", "stems"): "how many stems a render writes",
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


def path_in(value, outside=frozenset()):
    """The identifier that makes `value` a path or an outside text shown as it stands; None when
    it shows none. `outside` holds the function's variables bound from an outside text."""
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
        if t[0] != "id":
            continue
        if t[1] in NAME_FIELDS or t[1] in OUTSIDE_FIELDS or t[1] in ARGUMENTS or words(t[1]) & PATH_WORDS:
            return t[1]
        if t[1] in outside and toks[k - 1][1] not in (".", "->"):
            return t[1]
    return None


NOT_TYPES = KEYWORDS | CONTROL | {"co_await", "co_yield", "delete", "new", "sizeof", "goto"}


def statements(toks):
    part = []
    for t in toks:
        if t[0] == "op" and t[1] in (";", "{", "}"):
            if part:
                yield part
            part = []
        else:
            part.append(t)
    if part:
        yield part


def bindings(st):
    """(name, the tokens of its value) of each variable a statement gives a value: `name = value`
    (not a member's), a declaration `Type name(value)`, and the key `next_key(name)` reads into."""
    out = []
    for k, t in enumerate(st):
        if t[1] == "=" and t[0] == "op" and k and st[k - 1][0] == "id" and not (k > 1 and st[k - 2][1] in (".", "->")):
            depth, j = 0, k + 1
            while j < len(st) and not (depth == 0 and st[j][1] == ","):
                depth += {"(": 1, "[": 1, ")": -1, "]": -1}.get(st[j][1], 0) if st[j][0] == "op" else 0
                if depth < 0:
                    break
                j += 1
            out.append((st[k - 1][1], st[k + 1:j]))
        elif t == ("id", "next_key", t[2]) and k + 2 < len(st) and st[k + 1][1] == "(":
            out.append((st[k + 2][1], [("id", "read_str", 0), ("op", "(", 0)]))
    if len(st) >= 4 and st[-1][1] == ")" and st[0][1] not in NOT_TYPES and not any(x[1] in (".", "->", "=") for x in st):
        depth, j = 0, len(st) - 1
        for j in range(len(st) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(st[j][1], 0) if st[j][0] == "op" else 0
            if depth == 0:
                break
        if j >= 2 and st[j - 1][0] == "id" and (st[j - 2][0] == "id" and st[j - 2][1] not in NOT_TYPES or
                                                 st[j - 2][1] in (">", "&", "*")):
            out.append((st[j - 1][1], st[j + 1:-1]))
    return out


def outside_names(body):
    """The variables of a function's body bound from an outside text, directly or through another."""
    found, statements_ = set(), list(statements(list(flat(body.children))))
    grew = True
    while grew:
        grew = False
        for st in statements_:
            for name, value in bindings(st):
                if name in found:
                    continue
                for k, t in enumerate(value):
                    after = value[k + 1][1] if k + 1 < len(value) else ""
                    before = value[k - 1][1] if k else ""
                    if t[0] == "id" and ((t[1] in OUTSIDE_CALLS and after == "(") or
                                         (t[1] in found and after != "(" and before not in (".", "->", "::"))):
                        found.add(name)
                        grew = True
                        break
    return found


def functions(group):
    """The bodies of the functions defined in `group` (the outermost: a lambda is its function's)."""
    children = group.children
    for k, x in enumerate(children):
        if isinstance(x, Group) and x.opener == "{":
            j = k - 1
            while j >= 0 and is_id(children[j], {"const", "noexcept", "override", "mutable", "final"}):
                j -= 1
            if j >= 0 and isinstance(children[j], Group) and children[j].opener == "(":
                yield x
            else:
                yield from functions(x)


def unshown(text):
    """The values of the messages in a C++ text that show a path or an outside text as it stands:
    (line, value)."""
    out = []
    root = tree(tokens(text))
    for body, outside in [(root, frozenset())] + [(f, outside_names(f)) for f in functions(root)]:
        found = []
        values(body, found)
        for value in found:
            if path_in(value, outside):
                toks = list(flat(value))
                out.append((next((t[2] for t in toks if t[2]), 0), " ".join(t[1] for t in toks)))
    return list(dict.fromkeys(out))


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
        found += [f"{rel}:{line}: {value}" for line, value in quoted_by_hand(text) if (rel, value) not in BY_HAND]
    assert found == []


# Values put between double quotes by hand that are no outside text: the file, the value and why.
BY_HAND = {
    ("engine-core/src/offline/synthetic.cpp", "std :: string ( pcm_format_name ( format ) )"):
        "a sidecar's JSON, written with a format's own name",
    ("src/lib/desktop/media_transport.cpp", "std :: string ( kRemoteWords [ index ] )"):
        "a JSON string of one of the program's own words",
}


def quoted_by_hand(text):
    """(line, value) of each value that a + chain puts between double quotes of its own ("cell=\""
    + id + "\""), or that a format shows between them (\"{}\", \"%s\"): quoted without shown."""
    out = []

    def walk(group):
        for part in expressions(group.children):
            operands = split(part, "+")
            for a, value, b in zip(operands, operands[1:], operands[2:]):
                if literal(a) and literal(b) and not literal(value) and a[-1][1].endswith('\\"') and \
                        b[0][1].startswith('\\"'):
                    toks = list(flat(value))
                    out.append((next((t[2] for t in toks if t[2]), 0), " ".join(t[1] for t in toks)))
        for x in group.children:
            if isinstance(x, Group):
                walk(x)
            elif x[0] == "str" and is_message(x[1]) and re.search(r'\\"(\{[^}]*\}|%s)\\"', x[1]):
                out.append((x[2], x[1]))

    walk(tree(tokens(text)))
    return out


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
    ('return usage_error(fmt::format("sottocomando sconosciuto: {}", args[0]));', ["args [ 0 ]"]),
    ('err << "opzione sconosciuta: " << arg << "\\n";', ["arg"]),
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
    # outside texts: a document's, the environment's
    ('out += fmt::format("generation {}\\n", tl.generation);', ["tl . generation"]),
    ('void pick() { const char* env = std::getenv("QUARN_AUDIO_OUTPUT"); const std::string choice = env ? env : ""; '
     'std::fprintf(stderr, "[engine] QUARN_AUDIO_OUTPUT=%s non riconosciuto\\n", choice.c_str()); }',
     ["choice . c_str ( )"]),
    ('size_t Reader::read_enum() { const std::string_view s = read_str(expecting); '
     'fail_at(fmt::format("unknown variant `{}`, expected {}", s, one_of(variants)), pos_); }', ["s"]),
    ('void read(Reader& r) { while (r.next_key(key)) { std::string k(key); '
     'if (!seen.insert(k).second) r.fail_at("duplicate field `" + k + "`", r.key_end()); } }', ["k"]),
    ('Result<fs::path> executable() { fs::path folder; if (const char* env = std::getenv("BIN")) folder = env; '
     'const fs::path candidate = folder / fs::path(name); return Err(candidate.string() + ": eseguibile assente"); }',
     ["candidate . string ( )"]),
    ('size_t Reader::read_enum() { const std::string_view s = read_str(expecting); '
     'fail_at(fmt::format("unknown variant `{}`, expected {}", shown::name(s), one_of(variants)), pos_); }', []),
    ('void say(std::string_view s) { log(fmt::format("lettera {} di troppo", s)); }', []),
])

def test_the_rule_reads_the_messages_it_is_about(text, shows):
    assert [value for _, value in unshown(text)] == shows


@pytest.mark.parametrize("text, quoted", [
    ('trace("commit", "cell=\\"" + slot.id + "\\" pts=" + std::to_string(pts));', ["slot . id"]),
    ('return "codec " + ("Some(\\"" + name + "\\")") + ": serve H.264";', ["name"]),
    ('log(fmt::format("lane \\"{}\\" muta", id));', ['lane \\"{}\\" muta']),
    ('trace("commit", "cell=" + shown::quoted(slot.id) + " pts=" + std::to_string(pts));', []),
    ('out += "\\"" + std::string(kWords[i]) + "\\"";', ["std :: string ( kWords [ i ] )"]),
])
def test_the_rule_finds_what_is_quoted_by_hand(text, quoted):
    assert [value for _, value in quoted_by_hand(text)] == quoted
