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
import re
import subprocess
import sys


def escaped(path: bytes) -> bytes:
    """A path as the compiler writes it into a dependency file."""
    return path.replace(b"$", b"$$").replace(b"#", b"\\#").replace(b" ", b"\\ ")


# A name in a dependency file: up to a space or a line's end that no backslash escapes.
_NAME = re.compile(rb"(?:\\.|[^\s\\])+")


def relative(text: bytes, root: bytes, build: bytes) -> bytes:
    """The dependency file's text with each name that lies in the checkout (the build folder
    among it) made relative to the build folder, however the compiler or a launcher before it
    (ccache with a base folder above the checkout) wrote it: absolute, or relative through the
    checkout's own name."""
    def one(m: re.Match[bytes]) -> bytes:
        word = m.group()
        if word.endswith(b":"):
            return word  # the object's own name
        name = re.sub(rb"\\(.)", rb"\1", word).replace(b"$$", b"$")
        path = os.path.normpath(os.path.join(build, name))
        if path != root and not path.startswith(root + b"/"):
            return word
        return escaped(os.path.relpath(path, build))
    return _NAME.sub(one, text)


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
        import userfile

        userfile.write(depfile, changed)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
