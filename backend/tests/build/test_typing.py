"""The stubs checked by a type checker: mypy --strict reads every module's stub (a stub that
names what it does not import, or defaults a field wrongly, fails) and the usage files in
typing/, which call modules of each group as the service layer does, so a stub whose types
disagree with its callers fails too."""
import os
import pathlib
import subprocess
import sys

import pytest

BUILD = pathlib.Path(os.environ["VONTRA_BUILD_DIR"])
TREE = BUILD / "python"
USAGE = pathlib.Path(__file__).parent / "typing"


def test_stubs_and_usage_files_type_check(tmp_path):
    pytest.importorskip("mypy", reason="mypy is in backend/requirements.txt: run scripts/bootstrap")
    modules = sorted(".".join(p.relative_to(TREE).with_suffix("").parts) for p in TREE.rglob("*.pyi"))
    assert modules
    every = tmp_path / "import_every_module.py"
    every.write_text("".join(f"import {m}\n" for m in modules))
    env = dict(os.environ, MYPYPATH=str(TREE))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--hide-error-context",
         "--cache-dir", str(BUILD / "mypy_cache"), str(every), *sorted(map(str, USAGE.glob("*.py")))],
        env=env, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
