"""The files of the checkout that are no code, each kind with the reason no rule reads it.

Every file git tracks is read by a checker (its `claims`) or is one of these; one that is
neither is a finding of its own (`unclaimed`), so that a new kind of file, or code under a name
no checker knows, is never passed over in silence. A kind is named by a file's name, or by the
one folder that holds such files; a script is never listed here, whatever its name.
"""

from __future__ import annotations

from fnmatch import fnmatchcase

# (pattern on the path relative to the checkout's root, `*` within one name; why it is no code)
NOT_CODE = [
    ("*.md", "prose: the README and the notes beside the code"),
    ("*.txt", "plain text: package lists, usage texts and licences (CMakeLists.txt is CMake's)"),
    ("*LICENSE", "a licence's text"),
    ("*.json", "data and tools' settings: JSON holds no code"),
    ("*.ini", "a tool's settings (pytest's)"),
    ("*.toml", "a tool's settings (ruff's)"),
    (".clang-format", "the formatter's settings"),
    ("*.gitignore", "git's list of files it does not track"),
    ("*.npmrc", "npm's settings"),
    ("*.map", "a linker's version script: which symbols a program exports"),
    ("*.wav", "a sound the tests read"),
    ("*.m4a", "a sound the tests read, or one the interface plays"),
    ("*.mov", "a video the tests read"),
    ("*.mp4", "a video the tests read"),
    ("*.png", "an image"),
    ("*.svg", "an icon (an image, no script in it)"),
    ("*.woff2", "a font the interface ships"),
    ("*.qnpk", "a project package the tests read"),
    ("*.ref", "a program's expected output, compared by its test"),
    ("*.csv", "a table a test compares against"),
    ("*.dict", "a fuzz target's dictionary of tokens"),
    ("src/video/fuzz/corpus/*", "a fuzz target's seeds: media streams (an MPEG transport stream is a .ts)"),
]


def reason(relpath: str) -> str | None:
    """Why a file is no code, or None when it is (or may be) code."""
    name = relpath.rsplit("/", 1)[-1]
    for pattern, why in NOT_CODE:
        target = relpath if "/" in pattern else name
        if fnmatchcase(target, pattern) if "/" not in pattern else _match(relpath, pattern):
            return why
    return None


def _match(relpath: str, pattern: str) -> bool:
    """A folder's pattern: `dir/*` is any file under dir."""
    folder = pattern.rstrip("*").rstrip("/")
    return relpath.startswith(folder + "/")
