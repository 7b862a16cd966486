"""seeded, in C and C++ (seeded.py): a filter graph handed to ffmpeg with one of its generators
that takes its seed from the clock, in any file; and in a test's or a benchmark's files,
`std::random_device`, a draw from no seed the test can name. Read on the preprocessor's tokens
(cpp_directives.logical_lines): a command's words are the elements of one bracketed list (a
call's arguments, a braced list), each a string literal (adjacent ones joined) or not known; a
literal that holds a whole command line (a format string handed to the shell) is read as one.
A statement kept inside VONTRA_HOUSE_EXCEPTION("reason", ...) is kept for its reason.
"""

from __future__ import annotations

import re
from pathlib import Path

from lintkit import seeded
from lintkit.cpp_directives import HOUSE_EXCEPTION, Token, literal_value, logical_lines, texts
from lintkit.pyrules import in_tests

_OPEN = {"(": ")", "{": "}", "[": "]"}


def _word(element: list[Token]) -> str | None:
    """An element's text when it is string literals alone (a raw one's body as written)."""
    if not element or any(t.kind != "string" for t in element):
        return None
    out = []
    for t in element:
        raw = re.match(r'(?:u8|u|U|L)?R"([^(]*)\((.*)\)\1"\Z', t.text, re.S)
        out.append(raw.group(2) if raw else literal_value(t))
    return "".join(out)


def findings(rel: str, text: str) -> list[tuple[int, str, str]]:
    """(line, rule, instead) of each unseeded draw of a C or C++ file."""
    if not re.search(r"lavfi|-filter|-[av]f\b|random_device", text):
        return []
    tokens = [t for x in logical_lines(text) if x.tokens and x.tokens[0].text != "#" for t in x.tokens]
    found: set[tuple[int, str, str]] = set()
    # The open groups: (closing punctuator, its elements, whether a house exception holds it).
    stack: list[tuple[str, list[list[Token]], bool]] = [("", [[]], False)]
    tests = in_tests(rel)
    for k, t in enumerate(tokens):
        close, elements, excused = stack[-1]
        if t.kind == "punct" and t.text in _OPEN:
            opens_exception = t.text == "(" and k > 0 and tokens[k - 1].text == HOUSE_EXCEPTION
            stack.append((_OPEN[t.text], [[]], excused or opens_exception))
            elements[-1].append(t)
            continue
        if t.kind == "punct" and t.text == close and len(stack) > 1:
            stack.pop()
            if not excused:
                words = [_word(e) for e in elements]
                for at, generator in seeded.unseeded_in_words(words):
                    found.add((elements[at][0].line, seeded.RULE,
                               f"{generator} takes its seed from the clock: give it one (seed=N); "
                               + seeded.INSTEAD))
            stack[-1][1][-1].append(t)
            continue
        if t.kind == "punct" and t.text in (",", ";"):
            elements.append([])
            continue
        elements[-1].append(t)
        if tests and not excused and t.kind == "ident" and t.text == "random_device":
            found.add((t.line, seeded.RULE, "std::random_device draws from no seed the test names; "
                       + seeded.INSTEAD))
    # A command line written as one text, wherever it stands (a format string, an initializer).
    run: list[Token] = []
    for t in tokens + [Token("punct", ";", 0)]:
        if t.kind == "string":
            run.append(t)
            continue
        whole = _word(run) if run else None
        if whole is not None and " " in whole:
            for graph in seeded.graphs_in_text(whole):
                generator = seeded.unseeded_generator(graph)
                if generator and not _kept(tokens, run[0]):
                    found.add((run[0].line, seeded.RULE, f"{generator} takes its seed from the clock: give it one "
                               "(seed=N); " + seeded.INSTEAD))
        run = []
    return sorted(found)


def _kept(tokens: list[Token], at: Token) -> bool:
    """Whether a token stands inside VONTRA_HOUSE_EXCEPTION(...)."""
    depth = 0
    for k in range(next(i for i, t in enumerate(tokens) if t is at) - 1, -1, -1):
        t = tokens[k]
        if t.text in (")", "}", "]"):
            depth += 1
        elif t.text in _OPEN:
            if depth == 0 and t.text == "(" and k > 0 and tokens[k - 1].text == HOUSE_EXCEPTION:
                return True
            depth = max(depth - 1, 0)
    return False


def check(relpaths, root: Path) -> list[tuple[str, int, str, str]]:
    """(path, line, rule, instead) over the given C and C++ files."""
    return [(rel, *f) for rel, text in texts(relpaths, Path(root)) for f in findings(rel, text)]
