"""tolerance: a comparison of two floating-point results whose tolerance is under 1e-9 holds on
one processor's code paths only if it comes from the maths, the error bound of the operations
or the ulps of the format, and a comment beside it says which. Such a tolerance without a
comment (on the comparison's own lines, the comment lines right above it, or the line that
binds the name it is given through) is a finding.

A comparison is a call of numpy's, pytest's, math's or unittest's comparers with a tolerance
(keyword or positional), or a size (`abs(a - b)`, `abs(x)`, a norm, hypot) held against a bound. A tolerance is under 1e-9
when it is a constant under it (folded through arithmetic and the names bound to constants),
when a factor of it is (`1e-12 * scale`), or when it is a format's epsilon or ulp.
"""

from __future__ import annotations

import ast
import io
import re
import tokenize

RULE = "tolerance"
INSTEAD = ("derive a tolerance under 1e-9 from the maths (the operations' error bound, the format's ulps) "
           "and say it in a comment beside it, or compare exactly")
LIMIT = 1e-9

# The comparers: dotted name -> (positions of the tolerance arguments, their keywords).
COMPARERS = {
    "numpy.testing.assert_allclose": ((2, 3), ("rtol", "atol")),
    "numpy.allclose": ((2, 3), ("rtol", "atol")),
    "numpy.isclose": ((2, 3), ("rtol", "atol")),
    "pytest.approx": ((1, 2), ("rel", "abs")),
    "math.isclose": ((), ("rel_tol", "abs_tol")),
    "cmath.isclose": ((), ("rel_tol", "abs_tol")),
}
# Comparers whose tolerance is a count of decimal places: the bound is 1.5 * 10**-places.
PLACES = {
    "numpy.testing.assert_almost_equal": (2, "decimal"),
    "numpy.testing.assert_array_almost_equal": (2, "decimal"),
}
# unittest's assertAlmostEqual(first, second, places, msg, delta), called on a test case.
UNITTEST = {"assertAlmostEqual", "assertNotAlmostEqual"}
ABS = {"abs", "numpy.abs", "numpy.absolute", "numpy.fabs", "math.fabs", "numpy.linalg.norm", "scipy.linalg.norm",
       "math.dist", "math.hypot", "numpy.hypot"}
EPSILONS = {"eps": 2.0 ** -52, "epsilon": 2.0 ** -52, "resolution": 1e-15}
ULPS = {"math.ulp", "numpy.spacing", "numpy.nextafter", "math.nextafter"}
MARK = re.compile(r"\s*finds:\s*[\w-]+(?:,\s*[\w-]+)*\s*")


def comments(text: str) -> dict[int, str]:
    """Each line's comment text (the lint cases' own marks taken out), and whether the line
    holds nothing else: line -> text, with full-line comments' lines in `full`."""
    found: dict[int, str] = {}
    try:
        for tok in tokenize.generate_tokens(io.StringIO(text).readline):
            if tok.type == tokenize.COMMENT:
                body = MARK.sub(" ", tok.string.lstrip("#")).strip()
                if body:
                    found[tok.start[0]] = body
    except (tokenize.TokenError, IndentationError, SyntaxError):
        pass
    return found


class Tolerances:
    """The rule over one module: called with each call and comparison of the walk."""

    def __init__(self, m) -> None:
        self.m = m
        self.notes = comments(m.text)
        self.lines = m.text.splitlines()
        self.statement: dict[int, ast.stmt] = {}
        for s in ast.walk(m.tree):
            if isinstance(s, ast.stmt):
                for n in ast.walk(s):
                    if isinstance(n, ast.expr):
                        self.statement[id(n)] = s  # the innermost statement is walked last

    # -- where a comment may stand -----------------------------------------------------------

    def explained(self, node: ast.AST) -> bool:
        """A comment on the lines of the statement that holds `node`, or right above it."""
        s = self.statement.get(id(node))
        first = s.lineno if s is not None else node.lineno
        last = (s.end_lineno if s is not None else node.end_lineno) or first
        # a compound statement's own lines are its header's
        if s is not None and isinstance(s, (ast.If, ast.For, ast.While, ast.With, ast.AsyncFor, ast.AsyncWith)):
            body = getattr(s, "body", None)
            last = body[0].lineno - 1 if body else last
        if any(line in self.notes for line in range(first, last + 1)):
            return True
        line = first - 1
        while line >= 1 and self.lines[line - 1].lstrip().startswith("#"):
            if line in self.notes:
                return True
            line -= 1
        return False

    # -- the tolerance's value ----------------------------------------------------------------

    def small(self, node: ast.AST, frame, seen: tuple = ()) -> ast.AST | None:
        """Where a tolerance is under the limit: the node (a binding's value, or `node`) whose
        statement should carry the comment, or None when it is not under it."""
        value = self.fold(node, frame, seen)
        if value is not None:
            return node if 0 < abs(value) < LIMIT else None
        if isinstance(node, ast.Name) and node.id not in seen:
            for v in self.m.values_of(node.id, frame):
                at = self.small(v, frame, seen + (node.id,))
                if at is not None:
                    return at
            return None
        if isinstance(node, ast.BinOp) and isinstance(node.op, (ast.Mult, ast.Div)):
            left = self.small(node.left, frame, seen)
            if left is not None:
                return node if left is node.left else left
            if isinstance(node.op, ast.Mult):
                right = self.small(node.right, frame, seen)
                return node if right is node.right else right
            divisor = self.fold(node.right, frame, seen)
            return node if divisor is not None and abs(divisor) > 1 / LIMIT else None
        if isinstance(node, (ast.IfExp, ast.BoolOp)):
            parts = [node.body, node.orelse] if isinstance(node, ast.IfExp) else node.values
            for p in parts:
                at = self.small(p, frame, seen)
                if at is not None:
                    return node if at is p else at
            return None
        if isinstance(node, ast.Call) and self.m.called(node) in ("max", "min", "float") and node.args:
            for p in node.args:
                at = self.small(p, frame, seen)
                if at is not None:
                    return node if at is p else at
        return None

    def fold(self, node: ast.AST, frame, seen: tuple = ()) -> float | None:
        """A tolerance's value where it is constant: numbers, arithmetic on them, names bound once
        to them, a format's epsilon and ulp."""
        if isinstance(node, ast.Constant) and isinstance(node.value, (int, float)) and not isinstance(node.value, bool):
            return float(node.value)
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)):
            v = self.fold(node.operand, frame, seen)
            return None if v is None else (-v if isinstance(node.op, ast.USub) else v)
        if isinstance(node, ast.BinOp):
            a, b = self.fold(node.left, frame, seen), self.fold(node.right, frame, seen)
            if a is None or b is None:
                return None
            try:
                if isinstance(node.op, ast.Add):
                    return a + b
                if isinstance(node.op, ast.Sub):
                    return a - b
                if isinstance(node.op, ast.Mult):
                    return a * b
                if isinstance(node.op, ast.Div):
                    return a / b
                if isinstance(node.op, ast.Pow):
                    return float(a ** b)
            except (ZeroDivisionError, OverflowError, TypeError):
                return None
            return None
        if isinstance(node, ast.Attribute) and node.attr in EPSILONS:
            return EPSILONS[node.attr]
        if isinstance(node, ast.Call) and self.m.called(node) in ULPS:
            return 2.0 ** -52
        if isinstance(node, ast.Name) and node.id not in seen:
            values = self.m.values_of(node.id, frame)
            if len(values) == 1:
                return self.fold(values[0], frame, seen + (node.id,))
        return None

    # -- the comparisons ----------------------------------------------------------------------

    def keywords(self, call: ast.Call, frame) -> dict[str, ast.AST]:
        """A call's keywords, those it spreads from a dict it names or spells (`**kw`) too."""
        found = {k.arg: k.value for k in call.keywords if k.arg}
        for k in call.keywords:
            if k.arg is None:
                spread = [k.value] + (self.m.values_of(k.value.id, frame) if isinstance(k.value, ast.Name) else [])
                for v in spread:
                    if isinstance(v, ast.Dict):
                        found.update({key.value: val for key, val in zip(v.keys, v.values)
                                      if isinstance(key, ast.Constant) and isinstance(key.value, str)})
                    elif isinstance(v, ast.Call) and self.m.called(v) == "dict":
                        found.update({kw.arg: kw.value for kw in v.keywords if kw.arg})
        return found

    def tolerances(self, call: ast.Call, frame=None) -> list[tuple[ast.AST, float]]:
        """The tolerance arguments of a comparer's call (or of functools.partial's of one), each
        with the scale of its bound."""
        q = self.m.called(call)
        keywords = self.keywords(call, frame)
        if q == "functools.partial" and call.args:
            q = self.m.qual(call.args[0])
            call = ast.Call(func=call.args[0], args=call.args[1:], keywords=call.keywords)
        if q in COMPARERS:
            positions, names = COMPARERS[q]
            found = [(call.args[p], 1.0) for p in positions if p < len(call.args)]
            return found + [(keywords[k], 1.0) for k in names if k in keywords]
        if q in PLACES:
            at, name = PLACES[q]
            places = call.args[at] if at < len(call.args) else keywords.get(name)
            return [(places, -1.0)] if places is not None else []
        if isinstance(call.func, ast.Attribute) and call.func.attr in UNITTEST:
            found = [(call.args[2], -1.0)] if len(call.args) > 2 else []
            found += [(keywords["places"], -1.0)] if "places" in keywords else []
            return found + ([(keywords["delta"], 1.0)] if "delta" in keywords else [])
        return []

    def check_call(self, call: ast.Call, frame) -> None:
        """A comparer called with a tolerance under the limit and no comment."""
        for tol, scale in self.tolerances(call, frame):
            if scale < 0:  # decimal places: under the limit from 10 places on
                places = self.fold(tol, frame)
                at = tol if places is not None and 1.5 * 10.0 ** -places < LIMIT else None
            else:
                at = self.small(tol, frame)
            self.report(call, at)

    def check_compare(self, node: ast.Compare, frame) -> None:
        """`abs(a - b) < tol` (or `tol > abs(a - b)`, `np.abs(a - b).max() <= tol`)."""
        if len(node.ops) != 1 or not isinstance(node.ops[0], (ast.Lt, ast.LtE, ast.Gt, ast.GtE)):
            return
        left, right = node.left, node.comparators[0]
        difference, bound = (left, right) if isinstance(node.ops[0], (ast.Lt, ast.LtE)) else (right, left)
        if self.differs(difference):
            self.report(node, self.small(bound, frame))

    def differs(self, node: ast.AST) -> bool:
        """Whether an expression holds a size: abs or a norm of a difference, or of a value
        against zero."""
        return any(isinstance(n, ast.Call) and self.m.called(n) in ABS and n.args for n in ast.walk(node))

    def report(self, comparison: ast.AST, at: ast.AST | None) -> None:
        if at is None or self.explained(comparison) or at is not comparison and self.explained(at):
            return
        self.m.find(comparison, RULE, INSTEAD)
