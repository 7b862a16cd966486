"""The house rules of the Python code: ruff (configured in ruff.toml beside this file) for the
calls it can ban by their resolved names and for `shell=True`, and, for what ruff cannot say,
one walk of each module's syntax tree (pyrules.py).
"""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

from lintkit import pyrules
from lintkit.driver import CheckerError, Finding, shown

NAME = "python"
_HERE = Path(__file__).resolve().parent


def is_python(relpath: str, root: Path | None = None) -> bool:
    """Whether a file of the checkout is Python: a .py file, or a program whose first line
    names a Python interpreter."""
    if relpath.endswith((".py", ".pyi")):
        return True
    name = relpath.rsplit("/", 1)[-1]
    if "." in name:
        return False
    from lintkit.driver import repo_root
    try:
        with open((root or repo_root()) / relpath, "rb") as f:
            first = f.readline(200)
    except OSError:
        return False
    return first.startswith(b"#!") and b"python" in first


def claims(relpath: str) -> bool:
    """Python files and programs."""
    return is_python(relpath)


def _ruff(relpaths: list[str], root: Path) -> list[Finding]:
    # The program that ruff's own package ships, wherever the interpreter finds that package (a
    # venv that sees the project's packages through a .pth file has none in its own bin folder).
    try:
        from ruff import find_ruff_bin
        ruff = find_ruff_bin()
    except (ImportError, FileNotFoundError):
        raise CheckerError("ruff is not installed in the .venv (scripts/bootstrap installs it)") from None
    done = subprocess.run(
        [str(ruff), "check", "--config", str(_HERE / "ruff.toml"), "--no-cache", "--no-fix",
         "--output-format", "json", "--exit-zero", "--", *relpaths],
        cwd=root, capture_output=True, check=False)
    if done.returncode != 0:
        raise CheckerError("ruff failed: " + shown.quoted(done.stderr.strip()))
    found = []
    for item in json.loads(done.stdout or b"[]"):
        rel = os.path.relpath(item["filename"], root)
        code, message = item.get("code") or "syntax", item["message"]
        if code == "TID251":
            # "`x` is banned: rule: instead"
            what, _, why = message.partition(" is banned: ")
            rule, _, instead = why.partition(": ")
            found.append(Finding(rel, item["location"]["row"], rule, f"{what}: {instead}"))
        elif code in ("S602", "S604", "S605"):
            found.append(Finding(rel, item["location"]["row"], "shell",
                                 "no shell: hand the child its arguments as a list"))
        else:
            found.append(Finding(rel, item["location"]["row"], code, message))
    return found


def _walk(args: tuple[str, str]) -> list[Finding]:
    root, rel = args
    try:
        text = (Path(root) / rel).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as e:
        return [Finding(rel, 1, "python", f"not readable as UTF-8 text: {e}")]
    return pyrules.check(rel, text)


def run(relpaths, root):
    """Findings of ruff and of the syntax-tree rules over the given Python files."""
    relpaths = list(relpaths)
    found = _ruff(relpaths, Path(root))
    jobs = [(str(root), r) for r in relpaths]
    for job in jobs:
        found.extend(_walk(job))
    return found
