"""Runs a compile command, then writes the dependency file it made (-MF) again with the paths of
the checkout and of the build folder relative to the build folder, where Ninja runs it.

Ninja 1.11 reads a name in a dependency file only up to a character it does not know, an
apostrophe and a backquote among them: from a checkout such as "Bob's Music", every header's
name breaks in two, names no file, and every object is compiled again at every build. Relative
to the build folder inside the checkout, the names hold none of the checkout's own characters.
The build runs compilers through this script only from such a checkout (cmake/Depfiles.cmake).

Usage: relative_depfile.py <checkout> <build folder> <compiler command...>
"""

from __future__ import annotations

import os
import subprocess
import sys


def escaped(path: bytes) -> bytes:
    """A path as the compiler writes it into a dependency file."""
    return path.replace(b"$", b"$$").replace(b"#", b"\\#").replace(b" ", b"\\ ")


def relative(text: bytes, root: bytes, build: bytes) -> bytes:
    """The dependency file's text with the paths under the build folder, then those under the
    checkout, relative to the build folder."""
    text = text.replace(escaped(build + b"/"), b"")
    return text.replace(escaped(root + b"/"), escaped(os.path.relpath(root, build) + b"/"))


def main(argv: list[str]) -> int:
    """Runs the command and rewrites its dependency file; the command's status."""
    root, build, command = os.fsencode(argv[1]), os.fsencode(argv[2]), argv[3:]
    status = subprocess.call(command)
    if status != 0 or "-MF" not in command[:-1]:
        return status
    depfile = command[command.index("-MF") + 1]
    with open(depfile, "rb") as f:
        text = f.read()
    changed = relative(text, root, build)
    if changed != text:
        # The checkout's own writer, found by its path with the quoter it uses.
        for piece in ("userfile", "shown"):
            sys.path.insert(0, os.path.join(argv[1], "backend", "native", piece, "python"))
        import userfile  # noqa: E402

        userfile.write(depfile, changed)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
