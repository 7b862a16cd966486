"""The page's house rules: ESLint over the web interface's scripts, style sheets and pages, and
over every other script, style sheet and page of the checkout (the benchmarks' pages, the desktop
window's test page).

ESLint runs on the project's own Node with the interface's own packages (ui/node_modules, pinned
in ui/package.json); its configuration is ui/eslint.config.js (for what lies outside ui/,
ui/lint/outside.config.js), and the kit's rules are in ui/lint/. Each message becomes a finding
``path:line: rule: what to use instead``.
"""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path
from typing import Iterable

import shown

from lintkit.driver import CheckerError, Finding

NAME = "page"

UI = "ui"
EXTENSIONS = (".ts", ".tsx", ".js", ".jsx", ".mts", ".cts", ".mjs", ".cjs", ".html", ".css")
# what the interface's build and packages write, never its own source
SKIPPED = ("ui/node_modules/", "ui/dist/")
OUTSIDE_CONFIG = "ui/lint/outside.config.js"
RUNNER = "ui/lint/run.js"


def claims(relpath: str) -> bool:
    """The scripts, style sheets and pages of the checkout."""
    return relpath.endswith(EXTENSIONS) and not relpath.startswith(SKIPPED)


def eslint_command(root: Path, files: list[str], config: str | None = None) -> list[str]:
    """The ESLint run over `files` (relative to ui/, or with `config` to the checkout's root), on
    the project's Node, as JSON: ESLint's own command but for the type program, which
    ui/lint/run.js makes of the files named and what they import, not of the whole page."""
    node = root / ".venv" / "node" / "bin" / "node"
    eslint = root / UI / "node_modules" / "eslint" / "bin" / "eslint.js"
    if not node.exists():
        raise CheckerError(f"the project's Node is missing ({shown.name(node)}): run scripts/bootstrap")
    if not eslint.exists():
        raise CheckerError(f"ESLint is not installed ({shown.name(eslint)}): run scripts/bootstrap")
    chosen = ["--config", str(root / config)] if config else []
    return [str(node), str(root / RUNNER), *chosen, "--", *files]


# The rules that keep the silences themselves: a silence of one of them stands for nothing.
SILENCE_RULES = ("comments/", "styles/silences", "@typescript-eslint/ban-ts-comment", "kit/typed")


def findings(report: list[dict], root: Path) -> Iterable[Finding]:
    """The findings of ESLint's JSON report, with paths relative to the checkout: its messages,
    and those a directive silenced without its reason (`-- why`), or that silence the rules that
    keep the silences (a blanket disable silences its own finding)."""
    for result in report:
        path = Path(result["filePath"]).resolve().relative_to(root).as_posix()
        for m in result.get("messages", []):
            rule = m.get("ruleId") or ("parse" if m.get("fatal") else "eslint")
            text = " ".join(str(m.get("message", "")).split())
            yield Finding(path, int(m.get("line") or 1), rule, text)
        for m in result.get("suppressedMessages", []):
            rule = m.get("ruleId") or "eslint"
            why = " ".join(str(s.get("justification") or "") for s in m.get("suppressions", [])).strip()
            if rule.startswith(SILENCE_RULES) or not why:
                text = " ".join(str(m.get("message", "")).split())
                yield Finding(path, int(m.get("line") or 1), rule, f"{text} (silenced without its reason, or a "
                              "silence of the rules that keep the silences: name the rule and say why after --)")


def run(relpaths: list[str], root: Path) -> Iterable[Finding]:
    """Runs ESLint over the interface's files among `relpaths`, and over the others."""
    mine = [p for p in relpaths if claims(p)]
    inside = [p[len(UI) + 1:] for p in mine if p.startswith(UI + "/")]
    outside = [p for p in mine if not p.startswith(UI + "/")]
    found = []
    if inside:
        found += eslint(eslint_command(root, inside), root / UI, root)
    if outside:
        found += eslint(eslint_command(root, outside, OUTSIDE_CONFIG), root, root)
    return found


# Node's cache of the code it compiles, beside the packages it is compiled from (bootstrap's
# fresh install takes it away with them): ESLint, TypeScript and the plugins load in a fraction
# of the time from the second run on. Node checks each entry against its source.
COMPILE_CACHE = "ui/node_modules/.cache/lint-compile"


def eslint(command: list[str], cwd: Path, root: Path) -> list[Finding]:
    """The findings of one ESLint run."""
    env = {**os.environ, "NODE_COMPILE_CACHE": str(root / COMPILE_CACHE)}
    proc = subprocess.run(command, cwd=cwd, capture_output=True, text=True, env=env)
    # 0: clean, 1: findings; anything else is ESLint failing to run
    if proc.returncode not in (0, 1) or not proc.stdout.strip():
        raise CheckerError(f"ESLint failed ({proc.returncode}): {shown.quoted(proc.stderr.strip() or proc.stdout.strip())}")
    try:
        report = json.loads(proc.stdout)
    except json.JSONDecodeError as e:
        raise CheckerError(f"ESLint's report is not JSON ({e}): {shown.quoted(proc.stderr.strip())}") from None
    return list(findings(report, root))
