"""The set-up as a newcomer meets it: VONTRA_WERROR takes effect on a tree configured before."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


WERROR_PROJECT = """cmake_minimum_required(VERSION 3.25)
project(werror NONE)
include({module})
get_directory_property(options COMPILE_OPTIONS)
message(STATUS "compile options: [${{options}}]")
"""


def test_werror_follows_the_environment_on_a_configured_tree(tmp_path: Path) -> None:
    source = tmp_path / "source"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(WERROR_PROJECT.format(module=ROOT / "cmake" / "Werror.cmake"))
    base = {k: v for k, v in os.environ.items() if k != "VONTRA_WERROR"}
    # One tree configured again and again, as scripts/configure does: (the environment's value,
    # or None for unset; the extra arguments; whether warnings are errors after it).
    steps = [(None, [], False), ("1", [], True), (None, [], True), ("0", [], False), ("", [], False),
             (None, ["-DVONTRA_WERROR=ON"], True), ("0", [], False)]
    for value, args, werror in steps:
        env = dict(base) if value is None else {**base, "VONTRA_WERROR": value}
        done = subprocess.run(["cmake", "-S", source, "-B", tmp_path / "build", *args], env=env,
                              capture_output=True, text=True, timeout=120, check=True)
        expected = "[-Werror]" if werror else "[]"
        assert f"compile options: {expected}" in done.stdout, (value, args, done.stdout)
