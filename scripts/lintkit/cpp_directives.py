"""The C and C++ house rules read on the preprocessor's own tokens: the ways a file could silence
or undo what cmake/house/rules.h makes the compiler refuse.

- house-suppression: a `#pragma GCC|clang diagnostic ignored|warning` (or its `_Pragma` form, in
  a macro too) of a warning the house's refusals ride on (-Wdeprecated-declarations, and the
  groups holding it): `VONTRA_HOUSE_EXCEPTION("reason", ...)` is the one way to keep a refused
  statement; a `#undef` or a new `#define` of a name rules.h defines (fopen, ofstream, getopt,
  O_WRONLY ...); a header made a system header (`#pragma GCC system_header`, a line marker),
  whose code neither the compiler's marks nor clang-query then see;
- suppression: any other warning silenced without its reason in a comment on its line (or in the
  comment just above it, past the `push` that opens it), and a `VONTRA_HOUSE_EXCEPTION` whose
  first argument is not a reason in words.

A file is read as the preprocessor reads it: comments, string and character literals (raw
ones too) and line continuations are tokens, never text to match.
"""

from __future__ import annotations

import functools
import re
from dataclasses import dataclass, field
from pathlib import Path

RULES_H = "cmake/house/rules.h"
# The warnings the house's refusals are (a refused name is a deprecated one, made an error).
HOUSE_WARNINGS = {"-Wdeprecated-declarations", "-Wdeprecated", "-Wall", "-Wextra", "-Weverything", "-Werror"}
HOUSE_EXCEPTION = "VONTRA_HOUSE_EXCEPTION"

HOUSE = ("keep a refused statement only inside VONTRA_HOUSE_EXCEPTION(\"reason\", ...) (cmake/house/rules.h): "
         "the house's refusals are never silenced, undone or hidden in a system header")
REASON = "say why the warning is silenced in a comment on its line (or just above it)"
EXCEPTION_REASON = "VONTRA_HOUSE_EXCEPTION's first argument is the reason, in words: VONTRA_HOUSE_EXCEPTION(\"why\", ...)"


@dataclass
class Token:
    """One preprocessing token: its kind (ident, number, string, char, punct), text and line."""

    kind: str
    text: str
    line: int


@dataclass
class Line:
    """One logical line: its first physical line, tokens, and the comments on it."""

    line: int
    tokens: list[Token] = field(default_factory=list)
    comments: list[str] = field(default_factory=list)
    last_line: int = 0


_RAW = re.compile(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(')
_STRING = re.compile(r'(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*"')
_CHAR = re.compile(r"(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)*'")
_IDENT = re.compile(r"[A-Za-z_]\w*")
_NUMBER = re.compile(r"\.?\d(?:[eEpP][+-]|[\w.'])*")
# The punctuators of more than one character, longest first (a `>>` may close two templates).
_PUNCT = re.compile(r"<=>|<<=|>>=|->\*|\.\.\.|::|->|\+\+|--|<<|>>|<=|>=|==|!=|&&|\|\||[-+*/%&|^]=|##|\.\*")


@functools.lru_cache(maxsize=4)
def logical_lines(text: str) -> list[Line]:
    """The file's logical lines, as the preprocessor's tokens and the comments on each (the
    last few files' kept, for the rules that read a file one after another; never changed)."""
    lines: list[Line] = []
    i, n, line = 0, len(text), 1
    current = Line(1, last_line=1)
    while i < n:
        c = text[i]
        if c == "\\" and text.startswith("\n", i + 1):
            i, line = i + 2, line + 1
            continue
        if c == "\n":
            current.last_line = line
            lines.append(current)
            i, line = i + 1, line + 1
            current = Line(line, last_line=line)
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if text.startswith("//", i):
            end = i
            while end < n and text[end] != "\n":
                end += 2 if text.startswith("\\\n", end) else 1
            current.comments.append(text[i + 2:end])
            line += text.count("\n", i, end)
            i = end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            current.comments.append(text[i + 2:end - 2])
            line += text.count("\n", i, end)
            i = end
            continue
        m = _RAW.match(text, i)
        if m:
            close = text.find(")" + m.group(1) + '"', m.end())
            end = n if close < 0 else close + len(m.group(1)) + 2
            current.tokens.append(Token("string", text[i:end], line))
            line += text.count("\n", i, end)
            i = end
            continue
        for kind, pattern in (("string", _STRING), ("char", _CHAR), ("ident", _IDENT), ("number", _NUMBER)):
            m = pattern.match(text, i)
            if m:
                current.tokens.append(Token(kind, m.group(), line))
                i = m.end()
                break
        else:
            m = _PUNCT.match(text, i)
            current.tokens.append(Token("punct", m.group() if m else c, line))
            i = m.end() if m else i + 1
    current.last_line = line
    lines.append(current)
    return [x for x in lines if x.tokens or x.comments]


def literal_value(token: Token) -> str:
    """The text of a plain string literal (its escapes left as written, but a quote's)."""
    body = re.sub(r'^(?:u8|u|U|L)?"', "", token.text)[:-1]
    return body.replace('\\"', '"').replace("\\\\", "\\")


def defined_names(text: str) -> set[str]:
    """The macros a file defines."""
    names = set()
    for x in logical_lines(text):
        t = x.tokens
        if len(t) > 2 and t[0].text == "#" and t[1].text == "define":
            names.add(t[2].text)
    return names


def _pragmas(x: Line):
    """The pragmas a logical line holds: (line, the pragma's tokens' texts), from a `#pragma`
    directive or a `_Pragma("...")` operator (inside a macro's definition too)."""
    t = x.tokens
    if len(t) > 1 and t[0].text == "#" and t[1].text == "pragma":
        yield t[0].line, [tok.text if tok.kind != "string" else literal_value(tok) for tok in t[2:]]
    for k, tok in enumerate(t):
        if tok.text == "_Pragma" and k + 3 < len(t) and t[k + 1].text == "(" and t[k + 2].kind == "string":
            words = re.findall(r'"[^"]*"|[^\s"()]+|[()]', literal_value(t[k + 2]))
            yield tok.line, [w[1:-1] if w.startswith('"') else w for w in words]


def _says_why(comments: list[str]) -> bool:
    """Whether a comment says something (the lint's own cases mark a line with `finds: rule`,
    which is no reason)."""
    return any(re.search(r"[^\W\d_]{3,}", re.sub(r"finds: [\w, -]+", "", c)) for c in comments)


def _has_reason(lines: list[Line], k: int) -> bool:
    """Whether a comment on logical line `k`, or the comment just above it (past the pushes
    that open the pragma's span, with no blank line between), says why."""
    if _says_why(lines[k].comments):
        return True
    j = k - 1
    while j >= 0 and not lines[j].comments and [t.text for t in lines[j].tokens[1:4]] in (
            ["pragma", "GCC", "diagnostic"], ["pragma", "clang", "diagnostic"]):
        j -= 1
    return (j >= 0 and not lines[j].tokens and _says_why(lines[j].comments)
            and lines[j].last_line + 1 == lines[j + 1].line)


def findings(rel: str, text: str, house_macros: set[str]) -> list[tuple[int, str, str]]:
    """(line, rule, instead) of each way a file silences, undoes or hides the house's rules."""
    out: list[tuple[int, str, str]] = []
    own = rel == RULES_H
    lines = logical_lines(text)
    for k, x in enumerate(lines):
        t = x.tokens
        directive = t[1].text if len(t) > 1 and t[0].text == "#" else None
        if t and t[0].text == "#" and len(t) > 1 and t[1].kind == "number":
            out.append((x.line, "house-suppression", HOUSE))  # a line marker: `# 1 "x.h" 3`
        if directive == "line":
            out.append((x.line, "house-suppression", HOUSE))
        if directive in ("undef", "define") and len(t) > 2 and t[2].text in house_macros and not own:
            out.append((x.line, "house-suppression", HOUSE))
        for line, words in _pragmas(x):
            if own or len(words) < 2:
                continue
            if words[0] in ("GCC", "clang") and words[1] == "system_header":
                out.append((line, "house-suppression", HOUSE))
            elif words[0] in ("GCC", "clang") and words[1] == "diagnostic" and len(words) > 3 \
                    and words[2] in ("ignored", "warning"):
                warning = words[3]
                if warning in HOUSE_WARNINGS:
                    out.append((line, "house-suppression", HOUSE))
                elif not _has_reason(lines, k):
                    out.append((line, "suppression", REASON))
        if not own and directive != "define":
            for j, tok in enumerate(t):
                if tok.text == HOUSE_EXCEPTION and j + 1 < len(t) and t[j + 1].text == "(":
                    reason, m = "", j + 2
                    while m < len(t) and t[m].kind == "string":
                        reason += literal_value(t[m])
                        m += 1
                    if m < len(t) and t[m].text != "," or not re.search(r"[^\W\d_]{2,}\s+[^\W\d_]{2,}", reason):
                        out.append((tok.line, "suppression", EXCEPTION_REASON))
    return out


_MACROS: dict[str, set[str]] = {}


def house_macros(root: Path) -> set[str]:
    """The names rules.h defines."""
    key = str(root)
    if key not in _MACROS:
        try:
            names = defined_names((root / RULES_H).read_text(errors="replace"))
        except OSError:
            names = set()
        _MACROS[key] = names
    return _MACROS[key]


def texts(relpaths, root: Path):
    """(path, text) of each of the given files that can be read."""
    for rel in relpaths:
        try:
            yield rel, (Path(root) / rel).read_text(encoding="utf-8", errors="surrogateescape")
        except OSError:
            continue


def check(relpaths, root: Path) -> list[tuple[str, int, str, str]]:
    """(path, line, rule, instead) over the given C and C++ files."""
    macros = house_macros(Path(root))
    return [(rel, *f) for rel, text in texts(relpaths, root) for f in findings(rel, text, macros)]
