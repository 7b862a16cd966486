"""What the checkers of the shell scripts, the CMake files and the Python code know alike of the
programs a command line runs, told from its words as they stand (None for a word that is not a
constant):

- the wrappers that run another program (nice -n 10, timeout 60, flock FILE, sudo ...): how many
  of the words after one's name are its own (`wrapper_words`), so that the program it runs, and
  the file that one writes, are read past it;
- the tools that change the files they are handed in place (sed -i, truncate): which of their
  words those files are (`changed_in_place`);
- the tools that walk all through a folder (find, grep -r, ls -R, du, a recursive copy, tar when
  it makes an archive): which of their words those folders are (`walked`).

`EXAMPLES` holds, for each wrapper, a way it is commonly written before the program; the tests
run every checker over each.
"""

from __future__ import annotations

import json
import re
from pathlib import Path

# The table the wrappers are read by, which the page's twin (ui/lint/commands.js) is held to too:
# each wrapper's options that take a value as the next word, a way each is commonly written before
# the program (which the tests run every checker over), and words of some with how many are theirs.
WRAPPER_TABLE = Path(__file__).with_name("wrappers.json")
_WRAPPERS = json.loads(WRAPPER_TABLE.read_text())
WRAPPERS: dict[str, set[str]] = {name: set(takes) for name, takes in _WRAPPERS["takes"].items()}
EXAMPLES: dict[str, list[str]] = _WRAPPERS["examples"]

# A value that a wrapper takes without an option before it: a duration, a priority, a processor list.
_NUMBER = re.compile(_WRAPPERS["number"])
_BARE_NUMBERS = set(_WRAPPERS["bare_numbers"])


def wrapper_words(name: str, words: list[str | None]) -> int:
    """How many of `words` (those after the wrapper's name `name`) are the wrapper's own: its
    options and their values, env's and sudo's assignments, the bare number some take (a
    timeout's duration, a priority, a processor list) and the file flock locks. 0 for a name
    that is no wrapper; the words that follow are the program it runs and that one's words. A
    word that is not a constant ends the wrapper's own, unless an option takes it."""
    if name not in WRAPPERS:
        return 0
    takes, k = WRAPPERS[name], 0
    while k < len(words):
        w = words[k]
        if w in takes:
            k += 2
        elif w is not None and (w.startswith("-") or "=" in w and name in ("env", "sudo")
                                or name in _BARE_NUMBERS and _NUMBER.fullmatch(w)):
            k += 1
        else:
            break
    if name == "flock" and k < len(words):
        k += 1  # the file or folder it locks
    return min(k, len(words))


def changed_in_place(name: str, words: list[str | None]) -> list[int]:
    """Which of `words` (those after the program's name `name`) name a file the program changes in
    place: sed -i's (after its script, unless that comes with -e or -f) and truncate's. None
    for another program or when it only reads."""
    if name == "sed" and any(w is not None and re.fullmatch(r"-[a-zA-Z]*i.*|--in-place(=.*)?", w) for w in words):
        valued = ("-e", "--expression", "-f", "--file", "-l", "--line-length")
        scripted = any(w in valued[:4] for w in words)
    elif name == "truncate":
        valued, scripted = ("-s", "--size", "-r", "--reference"), True
    else:
        return []
    files, skip = [], False
    for k, w in enumerate(words):
        if skip:
            skip = False
        elif w in valued:
            skip = True
        elif not (w or "").startswith("-"):
            files.append(k)
    return files if scripted else files[1:]


# The table `walked` is held to, which the page's twin (ui/lint/commands.js) is held to too: for each
# program it knows, a way it is commonly written to walk a folder ("{}" stands for the folder),
# which the tests run every checker over; and words of each with the folders they name.
WALKED_TABLE = Path(__file__).with_name("walked.json")
WALK_EXAMPLES: dict[str, list[str]] = json.loads(WALKED_TABLE.read_text())["examples"]


def _operands(words: list[str | None], valued: tuple[str, ...] = ()) -> list[int]:
    """Where a command's operands stand among its words: not an option, nor an option's value."""
    out, skip, ended = [], False, False
    for k, w in enumerate(words):
        if skip:
            skip = False
        elif ended or w is None or not w.startswith("-") or w == "-":
            out.append(k)
        elif w == "--":
            ended = True
        elif w in valued:
            skip = True
    return out


def _flagged(words: list[str | None], short: str, long: tuple[str, ...]) -> bool:
    """Whether one of a command's options is set: a short one alone or in a cluster (-rn), or a
    long one."""
    return any(w is not None and (w in long or re.fullmatch(rf"-[a-zA-Z]*[{short}][a-zA-Z]*", w)) for w in words)


def walked(name: str, words: list[str | None]) -> list[int]:
    """Which of `words` (those after the program's name `name`) name a folder the program walks
    all through: find's starting points, grep -r's and ls -R's, du's, a recursive copy's or
    chmod's, tar's folder when it makes an archive. None for another program or use."""
    if name == "find":
        k = 0
        while k < len(words) and words[k] is not None and re.fullmatch(r"-[HLP]|-D|-O\d*", words[k]):
            k += 2 if words[k] == "-D" else 1
        starts = []
        while k < len(words) and not (words[k] or "").startswith(("-", "(", "!")):
            starts.append(k)
            k += 1
        return starts
    if name in ("grep", "egrep", "fgrep", "rg") and (name == "rg" or _flagged(words, "rR", ("--recursive", "--dereference-recursive"))):
        valued = ("-e", "-f", "-m", "-A", "-B", "-C", "--include", "--exclude", "--exclude-dir", "-g", "-t")
        operands = _operands(words, valued)
        given = any(w in ("-e", "-f") for w in words)
        return operands if given else operands[1:]
    if name == "ls" and _flagged(words, "R", ("--recursive",)):
        return _operands(words)
    if name == "du":
        return _operands(words, ("-d", "--max-depth", "-B", "--exclude"))
    if name in ("cp", "rsync", "scp") and _flagged(words, "rRa", ("--recursive", "--archive")):
        operands = _operands(words, ("-t", "--target-directory", "-e", "--exclude", "--include"))
        # (the copy's folder is its last operand, unless an option names it)
        targeted = any(w in ("-t", "--target-directory") or (w or "").startswith("--target-directory=") for w in words)
        return operands if targeted else operands[:-1]
    if name in ("chmod", "chown", "chgrp") and _flagged(words, "R", ("--recursive",)):
        return _operands(words)[1:]
    if name in ("tar", "bsdtar"):
        # (its mode: in a cluster of options, or its first word without a dash)
        modes = [w for k, w in enumerate(words) if w and (w.startswith("-") or k == 0)]
        if not any(w in ("--create", "--append") or not w.startswith("--") and set(w.lstrip("-")) & set("cr")
                   for w in modes):
            return []
        out, skip = [], False
        for k, w in enumerate(words):
            cluster = w is not None and len(w) > 1 and (w.startswith("-") and not w.startswith("--")
                                                         or k == 0 and not w.startswith("-"))
            if skip:
                skip = False
            elif w in ("-C", "--directory"):
                out += [k + 1] if k + 1 < len(words) else []
                skip = True
            elif w in ("-f", "--file", "-T", "-X", "--files-from", "--exclude-from") or cluster and w.endswith("f"):
                skip = True  # the archive, or a list of names
            elif not cluster and (w is None or not w.startswith("-")) and w != ".":
                out.append(k)
        return out
    return []
