"""Fake programs that tests put where a tool is looked for (QUARN_BIN_DIR, a patched path)."""

import os
import sys
from pathlib import Path

import quoted

# Runs the source file named by the first argument as __main__, with the program's own path as
# sys.argv[0] and the program's arguments after it, as a `#!` line would.
_RUN = ('import sys; sys.argv.pop(0); source = sys.argv.pop(0); '
        'exec(compile(open(source, "rb").read(), source, "exec"), {"__name__": "__main__", "__file__": source})')


def python_tool(path, source):
    """Makes `path` a program that runs the Python `source` on this interpreter; returns `path`.

    A `#!` line cannot name this interpreter: the kernel cuts the line at its first space, and
    the project's interpreter lives in the checkout, which may be anywhere. So `path` is a small
    sh script that runs the interpreter on the source, kept beside it as `<name>.py`; the
    source sees `path` (as the caller named it) in `sys.argv[0]` and the arguments after it.
    """
    path = Path(path)
    script = path.with_name(path.name + ".py")
    script.write_text(source, encoding="utf-8")
    words = [sys.executable, "-c", _RUN, str(script)]
    path.write_text("#!/bin/sh\nexec " + " ".join(map(quoted.sh, words)) + ' "$0" "$@"\n')
    os.chmod(path, 0o755)
    return path
