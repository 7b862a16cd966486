"""seeded, in C and C++ (seeded.py): a filter graph handed to ffmpeg with one of its generators
that takes its seed from the clock, in any file; and in a test's or a benchmark's files,
`std::random_device`, a draw from no seed the test can name, and a generator seeded from what
changes at every run (`srand(time(nullptr))`, `std::mt19937 gen(...::now()...)`: seeded.RUN_SOURCES). Read on the preprocessor's tokens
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
# The standard library's random engines: a group right after one (or after the name it declares)
# is its seed.
_ENGINES = {"mt19937", "mt19937_64", "minstd_rand", "minstd_rand0", "default_random_engine", "ranlux24", "ranlux48",
            "ranlux24_base", "ranlux48_base", "knuth_b", "linear_congruential_engine", "mersenne_twister_engine",
            "subtract_with_carry_engine"}


def _type_before(tokens: list[Token], j: int) -> str:
    """The name of the type that ends at token `j`, past its template arguments (`<...>`)."""
    if j >= 0 and tokens[j].text in (">", ">>"):
        depth = 0
        while j >= 0:
            depth += tokens[j].text.count(">") - tokens[j].text.count("<")
            j -= 1
            if depth <= 0:
                break
    return tokens[j].text if j >= 0 else ""


def _seeds(tokens: list[Token], at: int) -> bool:
    """Whether the group opened at `at` holds a seed: srand's, an engine's seed() or an engine's
    own (`std::mt19937 gen(...)`, `std::mt19937{...}`, an engine template's)."""
    before = tokens[at - 1].text if at > 0 else ""
    if before in ("srand", "seed") or _type_before(tokens, at - 1) in _ENGINES:
        return True
    return at > 1 and tokens[at - 1].kind == "ident" and _type_before(tokens, at - 2) in _ENGINES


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
    if not re.search(r"lavfi|-filter|-[av]f\b|random_device|srand|\bseed\b|" + "|".join(sorted(_ENGINES)), text):
        return []
    tokens = [t for x in logical_lines(text) if x.tokens and x.tokens[0].text != "#" for t in x.tokens]
    found: set[tuple[int, str, str]] = set()
    # The open groups: (closing punctuator, its elements, whether a house exception holds it,
    # where it opened).
    stack: list[tuple[str, list[list[Token]], bool, int]] = [("", [[]], False, -1)]
    tests = in_tests(rel)
    for k, t in enumerate(tokens):
        close, elements, excused, opened = stack[-1]
        if t.kind == "punct" and t.text in _OPEN:
            opens_exception = t.text == "(" and k > 0 and tokens[k - 1].text == HOUSE_EXCEPTION
            stack.append((_OPEN[t.text], [[]], excused or opens_exception, k))
            elements[-1].append(t)
            continue
        if t.kind == "punct" and t.text == close and len(stack) > 1:
            stack.pop()
            if tests and not excused and close in (")", "}") and _seeds(tokens, opened):
                inside = tokens[opened + 1:k]
                if any(x.kind == "ident" and x.text in seeded.RUN_SOURCES["cpp"] and (
                        x.text == "random_device" or j + 1 < len(inside) and inside[j + 1].text == "(")
                       for j, x in enumerate(inside)):
                    found.add((tokens[opened].line, seeded.RULE, "a seed taken from the clock, the process or the "
                               "system's random source changes at every run; " + seeded.INSTEAD))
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
