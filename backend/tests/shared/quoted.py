"""Values written into the text of a script or a build file, each quoted for what reads it: a
word of a POSIX sh script, an argument of a CMake file. Whatever a value holds (spaces,
apostrophes, double quotes, `$`, backslashes, newlines, letters beyond ASCII), its reader
takes it back as one word, unchanged. Every path the tests, the benchmarks and the scripts
write into such a text goes through here."""

from __future__ import annotations

import os


def _text(value: str | os.PathLike[str]) -> str:
    text = os.fspath(value)
    if not isinstance(text, str):
        raise TypeError(f"a text or a path of text, not {type(text).__name__}")
    if "\0" in text:
        raise ValueError(f"no script can hold a NUL: {text!r}")
    return text


def sh(value: str | os.PathLike[str]) -> str:
    """`value` as one word of a POSIX sh script: between single quotes, inside which sh reads
    every character as itself, each single quote of its own written as '\\''."""
    return "'" + _text(value).replace("'", "'\\''") + "'"


def cmake(value: str | os.PathLike[str]) -> str:
    """`value` as one quoted argument of a CMake file: between double quotes, with the
    characters CMake reads there (\\, " and the $ of a variable) escaped by a backslash and a
    newline written \\n."""
    text = _text(value).replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$").replace("\n", "\\n")
    return '"' + text + '"'
