"""tolerance, in C and C++: a comparison of two floating-point results whose tolerance is under
1e-9 holds on one processor's code paths only if it comes from the maths (the operations' error
bound, the format's ulps), and a comment beside it says which. Such a tolerance without a
comment is a finding. It is read on the preprocessor's tokens (cpp_directives.logical_lines),
so it reaches every C and C++ file, the test programs' too, at no parse's cost.

A comparison is
- a comparer with a tolerance argument: GoogleTest's EXPECT_NEAR and ASSERT_NEAR, the matchers
  DoubleNear and FloatNear (and their NanSensitive forms), pykit's is_close; EXPECT_DOUBLE_EQ,
  ASSERT_DOUBLE_EQ and DoubleEq, whose tolerance is four ulps of a double;
- a size held against a bound: `std::abs(a - b) < tol` (fabs, hypot, abs of a value against zero, the
  bound on either side), or EXPECT_LT / EXPECT_LE (and ASSERT_) of a size and a bound;
- a call of a helper of the file or of the project's headers it includes (a function or a
  lambda) that hands one of its parameters (or that parameter's default) to a comparison's
  tolerance.

A tolerance is under 1e-9 when it is a constant under it (any spelling: 1e-12, 1.0E-12,
0.000000000001, 0x1p-40, a suffix; folded through arithmetic, casts, ldexp and pow, and the
names, macros and parameters' defaults bound to constants in the file or the headers it
includes), when a factor of it is (`1e-12 * scale`, `scale / 1e12`), when a branch of a choice
or an argument of min or max is, or when it is a double's epsilon or smallest value. A call of
any other function (the roundoff helpers' bounds) is read as the bound it computes.

The comment stands on the comparison's lines, on the lines of the statement that holds it, in
the comment lines right above that statement, or on (or right above) the line that binds the
constant the tolerance comes from.
"""

from __future__ import annotations

import math
import os
import re
import subprocess
import functools
from dataclasses import dataclass, field
from pathlib import Path

from lintkit.cpp_directives import Token, logical_lines, texts

RULE = "tolerance"
INSTEAD = ("derive a tolerance under 1e-9 from the maths (the operations' error bound, the format's ulps) "
           "and say it in a comment beside it, or compare exactly")
LIMIT = 1e-9

# The comparers: name -> the positions of their tolerance arguments (negative: from the end, for
# the matchers that take the tolerance alone inside Pointwise as well as beside the value).
COMPARERS = {
    "EXPECT_NEAR": (2,), "ASSERT_NEAR": (2,),
    "DoubleNear": (-1,), "FloatNear": (-1,), "NanSensitiveDoubleNear": (-1,), "NanSensitiveFloatNear": (-1,),
    "is_close": (2, 3),
}
# The comparers whose own tolerance, four ulps of a double, is under the limit.
ULP_COMPARERS = {"EXPECT_DOUBLE_EQ", "ASSERT_DOUBLE_EQ", "DoubleEq", "NanSensitiveDoubleEq"}
# Size against bound: (size, bound) argument positions.
ORDERED = {"EXPECT_LT": (0, 1), "EXPECT_LE": (0, 1), "ASSERT_LT": (0, 1), "ASSERT_LE": (0, 1),
           "EXPECT_GT": (1, 0), "EXPECT_GE": (1, 0), "ASSERT_GT": (1, 0), "ASSERT_GE": (1, 0)}
SIZES = {"abs", "fabs", "fabsf", "fabsl", "labs", "llabs", "hypot", "hypotf", "hypotl"}
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof", "decltype", "noexcept",
            "static_assert", "new", "delete", "throw", "co_return", "co_yield", "case", "else", "do", "operator"}
TYPES = {"double", "float", "long", "int", "unsigned", "short", "char", "bool", "auto", "signed", "size_t",
         "int64_t", "uint64_t", "int32_t", "uint32_t", "ptrdiff_t", "const", "constexpr", "static", "inline",
         "volatile", "std", "::", "<", ">", "*", "&", "&&"}
# Names that always open template arguments.
TEMPLATES = {"numeric_limits", "static_cast", "reinterpret_cast", "const_cast", "dynamic_cast", "bit_cast", "vector",
             "array", "span", "complex", "optional", "function", "pair", "tuple", "max", "min", "clamp", "get",
             "unique_ptr", "shared_ptr", "make_unique", "make_shared", "initializer_list", "basic_string"}
# Constants of the formats: a qualified name's tail -> its value.
LIMITS = [
    (re.compile(r"numeric_limits<(long double|double)>::epsilon$"), 2.0 ** -52),
    (re.compile(r"numeric_limits<float>::epsilon$"), 2.0 ** -23),
    (re.compile(r"numeric_limits<(long double|double)>::(min|denorm_min|round_error)$"), None),
    (re.compile(r"numeric_limits<float>::(min|denorm_min)$"), 2.0 ** -126),
]
MACROS = {"DBL_EPSILON": 2.0 ** -52, "FLT_EPSILON": 2.0 ** -23, "LDBL_EPSILON": 2.0 ** -63,
          "DBL_MIN": 2.0 ** -1022, "FLT_MIN": 2.0 ** -126, "DBL_TRUE_MIN": 2.0 ** -1074}
CLOSE = {"(": ")", "[": "]", "{": "}"}
MARK = re.compile(r"finds: [\w, -]+")


def _says(comments: list[str]) -> bool:
    """Whether a comment says something (the lint's own cases mark a line with `finds: rule`)."""
    return any(re.search(r"[^\W\d_]{3,}", MARK.sub("", c)) for c in comments)


def number(text: str) -> float | None:
    """A numeric literal's value (None for what is not one)."""
    t = text.replace("'", "").lower()
    try:
        if t.startswith("0x"):
            if "p" in t:
                return float.fromhex(t.rstrip("fl"))
            return float(int(t.rstrip("ulz"), 16))
        if t.startswith("0b"):
            return float(int(t[2:].rstrip("ulz"), 2))
        if re.fullmatch(r"0[0-7']*[ulz]*", t):
            return float(int(t.rstrip("ulz") or "0", 8))
        m = re.fullmatch(r"(\d*\.?\d*(?:e[+-]?\d+)?)(f16|f32|f64|bf16|f|l|[ulz]+)?", t)
        return float(m.group(1)) if m else None
    except (ValueError, OverflowError):
        return None


def included(t: list[Token]) -> str | None:
    """The header a line's `#include "x"` or `#include <x>` names."""
    if len(t) > 2 and t[0].text == "#" and t[1].text == "include":
        if t[2].kind == "string":
            return t[2].text[1:-1]
        if t[2].text == "<":
            return "".join(tok.text for tok in t[3:-1])
    return None


# -- the expression read on tokens ---------------------------------------------------------------


@dataclass
class Node:
    """A piece of an expression: kind (num, name, call, bin, un, cond, cast, other), with the
    token index it starts at, its operator or name, and its parts."""

    kind: str
    at: int
    text: str = ""
    parts: list = field(default_factory=list)
    value: float | None = None


@dataclass
class Binding:
    """A name bound to a value (tokens [start, end)), or a parameter of the function `owner`
    (its index, and its default's tokens if any), visible in `block`."""

    name: str
    block: int
    line: int
    start: int = 0
    end: int = 0
    owner: str | None = None
    index: int = -1
    file: object = None


class Source:
    """One file's tokens, with the blocks, templates, bindings and functions found in them."""

    def __init__(self, rel: str, text: str) -> None:
        self.rel = rel
        self.text_ = text
        self.tokens: list[Token] = []
        self.commented: set[int] = set()   # lines that carry a comment that says something
        self.comment_only: set[int] = set()  # lines that hold a comment and no token
        self.includes: list[str] = []
        lines = logical_lines(text)
        for x in lines:
            if _says(x.comments):
                self.commented.update(range(x.line, x.last_line + 1))
            if not x.tokens:
                if x.comments:
                    self.comment_only.update(range(x.line, x.last_line + 1))
                continue
            t = x.tokens
            if t[0].text == "#":
                spelled = included(t)
                if spelled:
                    self.includes.append(spelled)
                if len(t) > 1 and t[1].text == "define":
                    self.tokens += t
                    self.tokens.append(Token("end", ";", t[-1].line))
                continue
            self.tokens += t
        self.n = len(self.tokens)
        # the lines that open a check of the test framework's (a run of them shares a comment)
        self.checks = {x.line for x in lines if x.tokens and re.match(r"(EXPECT|ASSERT)_", x.tokens[0].text)}
        self.words = {tok.text for tok in self.tokens if tok.kind == "ident"}
        self._helpers: dict | None = None

    def helpers(self) -> dict:
        """The helpers this header defines, read on its own."""
        if self._helpers is None:
            rule = Tolerances(self, [])
            rule.learn(self)
            self._helpers = rule.helpers
        return self._helpers

    @functools.cached_property
    def match(self) -> dict[int, int]:
        return self._brackets()

    @functools.cached_property
    def block(self) -> list[int]:
        return self._blocks()

    @functools.cached_property
    def bindings(self) -> dict[str, list[Binding]]:
        self._bindings: dict[str, list[Binding]] = {}
        self._bind()
        return self._bindings

    # tokens
    def text(self, i: int) -> str:
        return self.tokens[i].text if 0 <= i < self.n else ""

    def line(self, i: int) -> int:
        return self.tokens[min(max(i, 0), self.n - 1)].line if self.n else 0

    def _template_end(self, i: int) -> int | None:
        """The index of the `>` that closes the template arguments opened at `i` (a `<` after a
        name), or None when that `<` is a comparison."""
        name = self.text(i - 1)
        if self.tokens[i - 1].kind != "ident" or name in KEYWORDS:
            return None
        depth, j = 0, i
        while j < self.n:
            t = self.tokens[j].text
            if t in ("(", "["):
                close = self._find_close(j)
                if close is None:
                    return None
                j = close + 1
                continue
            if t == "<":
                depth += 1
            elif t in (">", ">>"):
                depth -= len(t)
                if depth <= 0:
                    nxt = self.text(j + 1)
                    if name in TEMPLATES or nxt in ("::", "(", "{") or depth < 0:
                        return j
                    return None
            elif t in (";", "{", "}", ")", "]", "&&", "||", "?", "=", "==", "!=", "<=", ">=", "+=", "-=", "<<") \
                    or self.tokens[j].kind in ("string", "end"):
                return None
            j += 1
        return None

    def _find_close(self, i: int) -> int | None:
        want, depth = CLOSE[self.tokens[i].text], 0
        for j in range(i, self.n):
            t = self.tokens[j].text
            if t in CLOSE:
                depth += 1
            elif t in (")", "]", "}"):
                depth -= 1
                if depth == 0:
                    return j if t == want else None
        return None

    def _brackets(self) -> dict[int, int]:
        """Each opening bracket's closing one, both ways (template `<` `>` too)."""
        match: dict[int, int] = {}
        stack: list[int] = []
        for i, tok in enumerate(self.tokens):
            if tok.text in CLOSE:
                stack.append(i)
            elif tok.text in (")", "]", "}"):
                # an unbalanced closer (a macro's half) closes what it can
                while stack and CLOSE[self.tokens[stack[-1]].text] != tok.text:
                    stack.pop()
                if stack:
                    j = stack.pop()
                    match[j], match[i] = i, j
        for i, tok in enumerate(self.tokens):
            if tok.text == "<" and i > 0:
                end = self._template_end(i)
                if end is not None:
                    match[i], match[end] = end, i
        return match

    def _blocks(self) -> list[int]:
        """Each token's block: the index of the `{` of the innermost scope it stands in (-1: the
        file's). Namespaces', classes' and linkage blocks are no scopes of their own."""
        block, stack = [], [-1]
        for i, tok in enumerate(self.tokens):
            if tok.text == "{":
                head = [self.text(k) for k in range(max(0, i - 4), i)]
                transparent = ("namespace" in head[-2:] or self.text(i - 1) == "namespace"
                               or any(w in ("struct", "class", "union", "enum") for w in head[-3:])
                               or self.tokens[i - 1].kind == "string" if i else False)
                stack.append(stack[-1] if transparent else i)
                block.append(stack[-1])
            elif tok.text == "}":
                block.append(stack[-1])
                if len(stack) > 1:
                    stack.pop()
            else:
                block.append(stack[-1])
        return block

    def _split(self, start: int, end: int) -> list[tuple[int, int]]:
        """The comma-separated parts of tokens [start, end) (brackets kept whole)."""
        parts, i, first = [], start, start
        while i < end:
            t = self.text(i)
            if i in self.match and self.match[i] > i:
                i = self.match[i] + 1
                continue
            if t == ",":
                parts.append((first, i))
                first = i + 1
            i += 1
        if end > start:
            parts.append((first, end))
        return parts

    def _value_end(self, i: int) -> int:
        """Where an initializer starting at `i` ends: its `;` or `,` at its own depth."""
        while i < self.n:
            t = self.text(i)
            if i in self.match and self.match[i] > i:
                i = self.match[i] + 1
                continue
            if t in (";", ",", ")", "]", "}") or self.tokens[i].kind == "end":
                return i
            i += 1
        return i

    def _bind(self) -> None:
        """The bindings (`T name = v`, `name = v`, `T name{v}`, `#define NAME v`) and the
        functions and lambdas with their parameters."""
        for i, tok in enumerate(self.tokens):
            if tok.kind != "ident":
                continue
            before, after = self.text(i - 1), self.text(i + 1)
            if before == "define" and self.text(i - 2) == "#":
                if after != "(" or self.line(i + 1) != tok.line:
                    end = i + 1
                    while end < self.n and self.tokens[end].kind != "end":
                        end += 1
                    self._add(Binding(tok.text, -1, tok.line, i + 1, end))
                continue
            if before in (".", "->") or tok.text in KEYWORDS:
                continue
            if after == "=":
                self._add(Binding(tok.text, self.block[i], tok.line, i + 2, self._value_end(i + 2)))
            elif after == "{" and (self.tokens[i - 1].kind == "ident" and before not in KEYWORDS | {
                    "struct", "class", "union", "enum", "namespace", "return"} or before == ">"):
                close = self.match.get(i + 1)
                if close is not None:
                    self._add(Binding(tok.text, self.block[i], tok.line, i + 2, close))
        for i, tok in enumerate(self.tokens):
            if tok.text != "{" or i == 0:
                continue
            j = i - 1
            arrow = next((k for k in range(i - 1, max(0, i - 10), -1) if self.text(k) == "->"), None)
            if arrow is not None and all(self.tokens[k].kind == "ident" or self.text(k) in ("::", "<", ">", "*", "&")
                                         for k in range(arrow + 1, i)):
                j = arrow - 1
            while j > 0 and self.text(j) in ("const", "noexcept", "override", "final", "mutable", "constexpr"):
                j -= 1
            if self.text(j) != ")" or j not in self.match:
                continue
            open_ = self.match[j]
            name_at = open_ - 1
            if self.text(name_at) == "]" and name_at in self.match:  # a lambda: named by what it is bound to
                lead = self.match[name_at] - 1
                name = self.text(lead - 1) if self.text(lead) == "=" else ""
            elif self.tokens[name_at].kind == "ident" and self.text(name_at) not in KEYWORDS:
                name = self.text(name_at)
            else:
                continue
            params = []
            for k, (a, b) in enumerate(self._split(open_ + 1, j)):
                eq = next((m for m in range(a, b) if self.text(m) == "="), b)
                names = [m for m in range(a, eq) if self.tokens[m].kind == "ident"]
                if len(names) < 2 and not (eq < b and names):
                    continue
                p = Binding(self.text(names[-1]), i, self.line(names[-1]), eq + 1 if eq < b else 0,
                            b if eq < b else 0, owner=name, index=k)
                self._add(p)

    def _add(self, b: Binding) -> None:
        b.file = self
        self._bindings.setdefault(b.name, []).append(b)

    def enclosing(self, i: int) -> list[int]:
        """The scopes token `i` stands in, innermost first."""
        out, b = [], self.block[i] if 0 <= i < self.n else -1
        while b != -1:
            out.append(b)
            parent = self.block[b - 1] if b > 0 else -1
            # a block's parent is the scope its `{` stands in
            b = parent if parent != b else -1
        return out + [-1]


# -- the rule ----------------------------------------------------------------------------------


class Tolerances:
    """The rule over one file, with the headers of the project it includes (read when a name is
    not bound in the file, or for the helpers of those that hold a comparison)."""

    def __init__(self, src: Source, headers: list[Source] | None = None, root: Path | None = None) -> None:
        self.src = src
        self.root = root
        self._headers = headers
        self.helpers: dict[str, dict[int, list[Binding]]] = {}  # name -> tolerance index -> params
        self.found: set[int] = set()

    @property
    def headers(self) -> list[Source]:
        if self._headers is None:
            self._headers = headers_of(self.root, self.src) if self.root else []
        return self._headers

    # names
    def lookup(self, name: str, at: int, src: Source) -> list[Binding]:
        """The bindings of `name` visible at token `at` of `src`: the innermost scope's, else the
        file's and the included headers'."""
        own = src.bindings.get(name, [])
        for scope in src.enclosing(at):
            here = [b for b in own if b.block == scope]
            if here:
                return here
        out = []
        for h in self.headers if src is self.src else []:
            if h is not src:
                out += [b for b in h.bindings.get(name, []) if b.block == -1]
        return out

    # expressions
    def parse(self, src: Source, start: int, end: int) -> Node:
        """The expression of tokens [start, end)."""
        self._p = (src, end)
        self._i = start
        try:
            node = self._cond()
        except (IndexError, RecursionError):
            return Node("other", start)
        return node if self._i >= end else Node("other", start)

    def _peek(self) -> str:
        src, end = self._p
        return src.text(self._i) if self._i < end else ""

    def _cond(self) -> Node:
        c = self._binary(0)
        if self._peek() == "?":
            self._i += 1
            a = self._cond()
            if self._peek() != ":":
                return Node("other", c.at)
            self._i += 1
            b = self._cond()
            return Node("cond", c.at, "?", [c, a, b])
        return c

    LEVELS = [("||",), ("&&",), ("|",), ("^",), ("&",), ("==", "!="), ("<", ">", "<=", ">=", "<=>"), ("<<", ">>"),
              ("+", "-"), ("*", "/", "%")]

    def _binary(self, level: int) -> Node:
        if level == len(self.LEVELS):
            return self._unary()
        left = self._binary(level + 1)
        while self._peek() in self.LEVELS[level]:
            src, _ = self._p
            if self._peek() in ("<", ">") and self._i in src.match:
                break
            op = self._peek()
            self._i += 1
            right = self._binary(level + 1)
            left = Node("bin", left.at, op, [left, right])
        return left

    def _unary(self) -> Node:
        src, end = self._p
        t, at = self._peek(), self._i
        if t in ("-", "+", "!", "~", "*", "&", "++", "--"):
            self._i += 1
            return Node("un", at, t, [self._unary()])
        if t == "(" and at in src.match:
            close = src.match[at]
            inner = [src.text(k) for k in range(at + 1, close)]
            if inner and all(w in TYPES or w in ("double", "float") for w in inner) and close + 1 < end:
                self._i = close + 1
                return Node("cast", at, "", [self._unary()])
        return self._postfix()

    def _postfix(self) -> Node:
        src, end = self._p
        node = self._primary()
        while True:
            t = self._peek()
            if t == "(" and self._i in src.match:
                close = src.match[self._i]
                args = [self.parse_span(src, a, b) for a, b in src._split(self._i + 1, close)]
                self._p = (src, end)
                node = Node("call", node.at, node.text if node.kind == "name" else "", [node] + args)
                self._i = close + 1
            elif t in ("[", "{") and self._i in src.match:
                self._i = src.match[self._i] + 1
                node = Node("other", node.at)
            elif t in (".", "->"):
                self._i += 1
                name = self._primary()
                node = Node("member", node.at, name.text, [node, name])
            elif t in ("++", "--"):
                self._i += 1
            else:
                return node

    def parse_span(self, src: Source, a: int, b: int) -> Node:
        saved = (self._p, self._i)
        node = self.parse(src, a, b)
        self._p, self._i = saved
        return node

    def _primary(self) -> Node:
        src, end = self._p
        at = self._i
        tok = src.tokens[at]
        if tok.kind == "number":
            self._i += 1
            return Node("num", at, tok.text, value=number(tok.text))
        if tok.text == "(" and at in src.match:
            close = src.match[at]
            node = self.parse_span(src, at + 1, close)
            self._i = close + 1
            return node
        if tok.kind == "ident" or tok.text == "::":
            parts = []
            while self._i < end:
                cur = src.tokens[self._i]
                if cur.kind == "ident" or cur.text == "::":
                    parts.append(cur.text)
                    self._i += 1
                elif cur.text == "<" and self._i in src.match:
                    close = src.match[self._i]
                    parts.append("<" + " ".join(src.text(k) for k in range(self._i + 1, close)) + ">")
                    self._i = close + 1
                else:
                    break
                if parts[-1] not in ("::",) and self._peek() not in ("::", "<") and not (
                        self._peek() == "<" and self._i in src.match):
                    break
            name = "".join(parts)
            if re.search(r"_cast<", name) and self._peek() == "(":
                close = src.match[self._i]
                inner = self.parse_span(src, self._i + 1, close)
                self._i = close + 1
                return Node("cast", at, "", [inner])
            return Node("name", at, name)
        if tok.text in ("[",) and at in src.match:  # a lambda
            self._i = src.match[at] + 1
            while self._i < end and src.text(self._i) in ("(", "mutable", "->", "{"):
                if src.text(self._i) in ("(", "{") and self._i in src.match:
                    self._i = src.match[self._i] + 1
                else:
                    self._i += 1
            return Node("other", at)
        if tok.text == "{" and at in src.match:
            self._i = src.match[at] + 1
            return Node("other", at)
        self._i += 1
        return Node("other", at)

    # values
    def fold(self, node: Node, src: Source, seen: tuple = ()) -> float | None:
        """An expression's value where it is constant."""
        k = node.kind
        if k == "num":
            return node.value
        if k == "cast":
            return self.fold(node.parts[0], src, seen)
        if k == "un" and node.text in ("-", "+"):
            v = self.fold(node.parts[0], src, seen)
            return None if v is None else (-v if node.text == "-" else v)
        if k == "bin" and node.text in ("+", "-", "*", "/"):
            a, b = self.fold(node.parts[0], src, seen), self.fold(node.parts[1], src, seen)
            if a is None or b is None:
                return None
            try:
                return {"+": a + b, "-": a - b, "*": a * b}[node.text] if node.text != "/" else a / b
            except ZeroDivisionError:
                return None
        if k == "cond":
            a, b = self.fold(node.parts[1], src, seen), self.fold(node.parts[2], src, seen)
            return a if a == b else None
        if k == "name":
            tail = node.text.split("::")[-1]
            if tail in MACROS:
                return MACROS[tail]
            for pattern, value in LIMITS:
                if pattern.search(node.text):
                    return value if value is not None else 2.0 ** -1022
            bindings = self._values(node, src, seen)
            if len(bindings) == 1 and bindings[0].owner is None:
                b = bindings[0]
                return self.fold(self.parse_span(b.file, b.start, b.end), b.file, seen + (b.name,))
            return None
        if k == "call":
            callee = node.parts[0]
            if callee.kind == "name":
                for pattern, value in LIMITS:
                    if pattern.search(callee.text):
                        return value if value is not None else 2.0 ** -1022
                tail = callee.text.split("::")[-1]
                args = [self.fold(a, src, seen) for a in node.parts[1:]]
                if tail in TYPES | {"double", "float"} and len(args) == 1:
                    return args[0]
                if None in args:
                    return None
                try:
                    if tail in ("ldexp", "scalbn") and len(args) == 2:
                        return math.ldexp(args[0], int(args[1]))
                    if tail == "pow" and len(args) == 2:
                        return float(args[0] ** args[1])
                    if tail == "exp2" and len(args) == 1:
                        return 2.0 ** args[0]
                    if tail == "sqrt" and len(args) == 1:
                        return math.sqrt(args[0])
                except (ValueError, OverflowError, ZeroDivisionError, TypeError):
                    return None
        return None

    def _values(self, node: Node, src: Source, seen: tuple) -> list[Binding]:
        tail = node.text.split("::")[-1]
        if tail in seen or not re.fullmatch(r"\w+", tail):
            return []
        return self.lookup(tail, node.at, src)

    def small(self, node: Node, src: Source, seen: tuple = ()):
        """Where a tolerance is under the limit: the places (source, token) whose statements may
        carry its comment (the expression's, and where it is a name, the binding it comes
        through and theirs: a comment on a unit that is only a factor of the tolerance says
        nothing of the factor), a parameter of a helper (a Binding) when it is one, or None when
        it is not under the limit."""
        k = node.kind
        if k == "name":
            for b in self._values(node, src, seen):
                if b.owner is not None:
                    return b
                at = self.small(self.parse_span(b.file, b.start, b.end), b.file, seen + (b.name,))
                if isinstance(at, list):
                    return [(src, node.at), (b.file, b.start)] + at
        if k == "cast" or (k == "un" and node.text in ("-", "+")):
            return self.small(node.parts[0], src, seen)
        value = self.fold(node, src, seen)
        if value is not None:
            return [(src, node.at)] if 0 < abs(value) < LIMIT else None
        here = [(src, node.at)]
        if k == "bin" and node.text in ("*", "/"):
            left = self.small(node.parts[0], src, seen)
            if left is not None:
                return left if isinstance(left, Binding) else here
            if node.text == "*":
                right = self.small(node.parts[1], src, seen)
                return right if right is None or isinstance(right, Binding) else here
            divisor = self.fold(node.parts[1], src, seen)
            return here if divisor is not None and abs(divisor) > 1 / LIMIT else None
        parts = []
        if k == "cond":
            parts = node.parts[1:]
        elif k == "call" and node.parts[0].kind == "name" and node.parts[0].text.split("::")[-1] in (
                "max", "min", "fmax", "fmin", "double", "float"):
            parts = node.parts[1:]
        for p in parts:
            at = self.small(p, src, seen)
            if at is not None:
                # (a branch or an argument that is a name bound with its comment is explained)
                return at if isinstance(at, Binding) else here + at[1:]
        return None

    # where a comment may stand
    def statement_start(self, src: Source, i: int) -> int:
        """The first token of the statement that holds token `i`."""
        j = i - 1
        while j >= 0:
            t = src.text(j)
            if t in (";", "{", "}") or src.tokens[j].kind == "end":
                return j + 1
            j -= 1
        return 0

    def explained(self, src: Source, first: int, last: int) -> bool:
        """A comment on the lines of tokens [first, last] or of their statement, or in the
        comment lines right above that statement."""
        top = src.line(self.statement_start(src, first))
        bottom = src.line(last)
        if any(line in src.commented for line in range(min(top, src.line(first)), bottom + 1)):
            return True
        # the comment lines right above it, or above the run of checks it ends
        line = top - 1
        while line in src.comment_only or line in src.checks:
            if line in src.commented and line in src.comment_only:
                return True
            line -= 1
        return False

    def tolerance_at(self, src: Source, node: Node, first: int, last: int) -> None:
        """Reports a tolerance under the limit without its comment (on the comparison's statement
        or on a binding it comes through); a helper's parameter makes the helper a comparer."""
        at = self.small(node, src)
        if at is None:
            return
        if isinstance(at, Binding):
            if at.owner:
                self.helpers.setdefault(at.owner, {}).setdefault(at.index, []).append(at)
            return
        if self.explained(src, first, last) or any(self.explained(s, i, i) for s, i in at[1:]):
            return
        self.found.add(src.line(first))

    # the comparisons
    def check(self) -> set[int]:
        """The lines of the comparisons whose tolerance is under the limit without a comment."""
        for h in headers_of(self.root, self.src, comparing=True) if self.root else []:
            if h is not self.src:
                for name, found in h.helpers().items():
                    for index, params in found.items():
                        self.helpers.setdefault(name, {}).setdefault(index, []).extend(params)
        self.learn(self.src)
        self.found = set()
        self._walk(self.src, report=True)
        return self.found

    def learn(self, src: Source) -> None:
        """The helpers of a file: functions that hand a parameter to a comparison's tolerance
        (through each other too)."""
        for _ in range(3):
            before = {k: set(v) for k, v in self.helpers.items()}
            self._walk(src, report=False)
            if {k: set(v) for k, v in self.helpers.items()} == before:
                break

    def _walk(self, src: Source, report: bool) -> None:
        saved = self.found
        self.found = set()
        names = COMPARERS.keys() | ULP_COMPARERS | ORDERED.keys() | self.helpers.keys()
        sizes = not SIZES.isdisjoint(src.words)
        if not names & src.words and not sizes:
            self.found = saved
            return
        tokens, match = src.tokens, src.match
        ops = ("<", "<=", ">", ">=") if sizes else ()
        for i in [k for k, tok in enumerate(tokens) if tok.text in names or tok.text in ops]:
            tok = tokens[i]
            t = tok.text
            if tok.kind == "ident":
                if t not in names or src.text(i + 1) != "(" or (i + 1) not in match:
                    continue
                close = match[i + 1]
                args = src._split(i + 2, close)
                if t in COMPARERS:
                    for p in COMPARERS[t]:
                        if -len(args) <= p < len(args):
                            self.tolerance_at(src, self.parse(src, *args[p]), i, close)
                elif t in ULP_COMPARERS:
                    if not self.explained(src, i, close):
                        self.found.add(tok.line)
                elif t in ORDERED and len(args) == 2:
                    size, bound = (args[k] for k in ORDERED[t])
                    if self._holds_size(src, *size):
                        self.tolerance_at(src, self.parse(src, *bound), i, close)
                elif t in self.helpers and src.text(i - 1) not in (".", "->"):
                    self._helper_call(src, i, close, args)
            elif i not in match:
                left, right = self._operands(src, i)
                size, bound = (left, right) if t in ("<", "<=") else (right, left)
                if size and bound and self._holds_size(src, *size):
                    self.tolerance_at(src, self.parse(src, *bound), left[0], right[1] - 1)
        if report:
            saved |= self.found
        self.found = saved

    def _helper_call(self, src: Source, i: int, close: int, args: list[tuple[int, int]]) -> None:
        for index, params in self.helpers[src.text(i)].items():
            if index < len(args):
                self.tolerance_at(src, self.parse(src, *args[index]), i, close)
            else:
                for p in params:
                    if p.end > p.start:
                        node = self.parse(p.file, p.start, p.end)
                        at = self.small(node, p.file)
                        if isinstance(at, list) and not self.explained(p.file, p.start, p.end - 1) \
                                and not any(self.explained(s, k, k) for s, k in at[1:]) \
                                and not self.explained(src, i, close):
                            self.found.add(src.line(i))

    def _holds_size(self, src: Source, a: int, b: int) -> bool:
        return any(src.text(k) in SIZES and src.text(k + 1) == "(" and src.text(k - 1) not in (".", "->")
                   for k in range(a, b))

    STOPS = {",", ";", "&&", "||", "?", ":", "=", "==", "!=", "return", "<<", "+=", "-=", "*=", "/=", "case"}

    def _operands(self, src: Source, i: int) -> tuple[tuple[int, int] | None, tuple[int, int] | None]:
        """The spans of the operands of the comparison at token `i`."""
        j = i - 1
        while j >= 0:
            t = src.text(j)
            if t in (")", "]", "}") and j in src.match:
                j = src.match[j] - 1
                continue
            if t == ">" and j in src.match:
                j = src.match[j] - 1
                continue
            if t in ("(", "[", "{") or t in self.STOPS or src.tokens[j].kind == "end" or t in ("<", ">", "<=", ">="):
                break
            j -= 1
        k = i + 1
        while k < src.n:
            t = src.text(k)
            if t in ("(", "[", "{") and k in src.match:
                k = src.match[k] + 1
                continue
            if t == "<" and k in src.match:
                k = src.match[k] + 1
                continue
            if t in (")", "]", "}") or t in self.STOPS or src.tokens[k].kind == "end" or t in ("<", ">", "<=", ">="):
                break
            k += 1
        left = (j + 1, i) if j + 1 < i else None
        right = (i + 1, k) if k > i + 1 else None
        return left, right


# -- the files ---------------------------------------------------------------------------------

_TRACKED: dict[str, dict[str, list[str]]] = {}
_SOURCES: dict[str, Source | None] = {}
_RESOLVED: dict[tuple[str, str, str], str | None] = {}


def tracked(root: Path) -> dict[str, list[str]]:
    """The checkout's C and C++ headers (relative paths), by their file names."""
    key = str(root)
    if key not in _TRACKED:
        found: dict[str, list[str]] = {}
        try:
            out = subprocess.run(["git", "-C", key, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                                 check=True, capture_output=True).stdout.decode("utf-8", "surrogateescape")
            paths = out.split("\0")
        except (OSError, subprocess.CalledProcessError):
            # a copy of the checkout without git: its folders, but the build's and the packages'
            paths = []
            for folder, dirs, files in os.walk(key, followlinks=True):
                dirs[:] = [d for d in dirs if not d.startswith(".") and d not in ("build", "node_modules")]
                paths += [os.path.relpath(os.path.join(folder, f), key) for f in files]
        for p in paths:
            if p.endswith((".h", ".hpp", ".hh", ".hxx", ".inc", ".ipp")):
                found.setdefault(p.rsplit("/", 1)[-1], []).append(p)
        _TRACKED[key] = found
    return _TRACKED[key]


def source(root: Path, rel: str, text: str | None = None, comparing: bool = False) -> Source | None:
    """A file of the checkout read as tokens (once a run, while its text stays the same); with
    `comparing`, none for a file whose text holds no comparer's name."""
    key = str(root / rel)
    cached = _SOURCES.get(key)
    if cached is not None and (text is None or cached.text_ == text):
        return cached
    if text is None:
        try:
            text = (root / rel).read_text(encoding="utf-8", errors="surrogateescape")
        except OSError:
            return None
    if comparing and not COMPARING.search(text):
        return None
    _SOURCES[key] = Source(rel, text)
    return _SOURCES[key]


def resolve(root: Path, rel: str, spelled: str) -> str | None:
    """The checkout's header an include names: beside the file, else the tracked header whose
    path ends with it nearest the file."""
    key = (str(root), os.path.dirname(rel), spelled)
    if key not in _RESOLVED:
        beside = os.path.normpath(os.path.join(os.path.dirname(rel), spelled))
        ends = [p for p in tracked(root).get(spelled.rsplit("/", 1)[-1], [])
                if p == spelled or p.endswith("/" + spelled)]
        if beside in ends or (root / beside).is_file() and not ends:
            _RESOLVED[key] = beside
        else:
            _RESOLVED[key] = max(ends, key=lambda p: len(os.path.commonprefix([p, rel]))) if ends else None
    return _RESOLVED[key]


# Words without which a header holds no comparison (and so no helper): a header without any is not
# read as tokens for its helpers.
COMPARING = re.compile(r"\b(?:%s)\b" % "|".join(sorted(COMPARERS.keys() | ULP_COMPARERS | ORDERED.keys() | SIZES)))


def headers_of(root: Path, src: Source, depth: int = 2, comparing: bool = False) -> list[Source]:
    """The project's headers a file includes, and theirs, `depth` deep (with `comparing`, only
    those that may hold a comparison)."""
    out: list[Source] = []
    seen: set[str] = {src.rel}
    frontier = [src]
    for _ in range(depth):
        nxt = []
        for s in frontier:
            for spelled in s.includes:
                rel = resolve(root, s.rel, spelled)
                if rel is None or rel in seen:
                    continue
                seen.add(rel)
                h = source(root, rel, comparing=comparing)
                if h is not None:
                    out.append(h)
                    nxt.append(h)
        frontier = nxt
    return out


def findings(root: Path, rel: str, text: str) -> list[tuple[int, str, str]]:
    """(line, rule, instead) of each comparison of a file whose tolerance is under 1e-9 without a
    comment that says where it comes from."""
    if not COMPARING.search(text):
        # (no comparison of its own: only a call of a helper of the headers it includes may be one)
        shell = Source(rel, "")
        shell.includes = [spelled for x in logical_lines(text) if (spelled := included(x.tokens))]
        if not any(h.helpers() for h in headers_of(root, shell, comparing=True)):
            return []
    src = source(root, rel, text)
    if src is None or not src.n:
        return []
    rule = Tolerances(src, root=root)
    return [(line, RULE, INSTEAD) for line in sorted(rule.check())]


def check(relpaths, root: Path) -> list[tuple[str, int, str, str]]:
    """(path, line, rule, instead) over the given C and C++ files."""
    root = Path(root)
    return [(rel, *f) for rel, text in texts(relpaths, root) for f in findings(root, rel, text)]
