"""What the checkers of the shell scripts, the CMake files and the Python code know alike of the
programs a command line runs, told from its words as they stand (None for a word that is not a
constant):

- the wrappers that run another program (nice -n 10, timeout 60, flock FILE, sudo ...): how many
  of the words after one's name are its own (`wrapper_words`), so that the program it runs, and
  the file that one writes, are read past it;
- the tools that change the files they are handed in place (sed -i, truncate): which of their
  words those files are (`changed_in_place`).

`EXAMPLES` holds, for each wrapper, a way it is commonly written before the program; the tests
run every checker over each.
"""

from __future__ import annotations

import re

# Each wrapper's options that take a value as the next word.
WRAPPERS: dict[str, set[str]] = {
    "exec": set(), "command": set(), "builtin": set(), "nohup": set(), "setsid": set(),
    "env": {"-u", "-C", "-S", "--unset", "--chdir", "--split-string"},
    "nice": {"-n", "--adjustment"},
    "ionice": {"-c", "-n", "-p", "--class", "--classdata"},
    "timeout": {"-s", "-k", "--signal", "--kill-after"},
    "stdbuf": {"-i", "-o", "-e"},
    "sudo": {"-u", "-g", "-C", "-h", "-p", "-U"},
    "doas": {"-u", "-C"},
    "chrt": set(),
    "taskset": set(),
    "time": {"-o", "-f"},
    "flock": {"-w", "-E", "--timeout", "--conflict-exit-code"},
    "watch": {"-n", "--interval"},
}

EXAMPLES: dict[str, list[str]] = {
    "exec": [], "command": [], "builtin": [], "nohup": [], "setsid": ["-w"],
    "env": ["-u", "LANG", "LC_ALL=C"], "nice": ["-n", "10"], "ionice": ["-c", "3"],
    "timeout": ["-k", "5", "60"], "stdbuf": ["-oL"], "sudo": ["-u", "media"], "doas": ["-u", "media"],
    "chrt": ["-i", "0"], "taskset": ["-c", "0,1"], "time": ["-p"], "flock": ["-w", "5", "/run/lock/render"],
    "watch": ["-n", "1"],
}

# A value that a wrapper takes without an option before it: a duration, a priority, a processor list.
_NUMBER = re.compile(r"[\d.]+[smhd]?|0x[\da-fA-F]+|[\d,-]+")
_BARE_NUMBERS = {"timeout", "chrt", "taskset"}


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
