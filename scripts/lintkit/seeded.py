"""seeded: a test's random input is drawn from a seed it names, so that a failing draw can be made
again on any machine. The ways around it that each language's checker reads:

- ffmpeg's generators whose seed, left out, comes from the clock (`anoisesrc`, `cellauto`,
  `life`, `gradients`, `sierpinski`, `random`, `noise`, and `perms`/`aperms` in their random
  mode), in a filter graph handed to ffmpeg: the word after `-f lavfi … -i`, or after `-vf`,
  `-af`, `-filter_complex`, `-lavfi`, `-filter:v`, `-filter:a`, in a command's words or in a
  command line written as one text. This module reads those; each checker hands it the words it
  reads on its language's syntax (a list's elements, a call's arguments, a shell command's words,
  a C++ statement's string literals), and the page's rule reads the same table of cases
  (seeded_graphs.json);
- in Python tests and benchmarks, the shared generators (`random.random()` and the other
  functions of the `random` module, numpy's `np.random.rand()` and its other global functions)
  and a generator made without a seed (`random.Random()`, `np.random.default_rng()`,
  `RandomState()`) (pyrules);
- in C and C++ tests and benchmarks, `std::random_device` (cpp_seeded); in the page's tests,
  `Math.random()` (the page's own rule); in shell tests, `$RANDOM` (shell_cmake);
- in Python and C++ tests and benchmarks, a seed that changes at every run (`RUN_SOURCES`: the
  clock, the process id, the system's random source): `default_rng(time.time_ns())`,
  `std::mt19937 gen(std::chrono::steady_clock::now().time_since_epoch().count())`,
  `srand(time(nullptr))`, and in Python the system's random source drawn directly
  (`os.urandom`, `secrets.randbelow`; its tokens are names, no input).
"""

from __future__ import annotations

import json
import re
import shlex
from collections.abc import Iterable, Sequence
from pathlib import Path

RULE = "seeded"

INSTEAD = ("draw a test's random input from a seed it names (ffmpeg's generators: seed=N; Python: "
           "random.Random(seed), np.random.default_rng(seed); C++: an engine seeded with a constant) "
           "and say the seed when a draw fails")

# ffmpeg's filters whose output a seed decides, each with the option names that set it and the
# option and value that make it random (None when it always is); a seed left out is -1, which each
# of them takes from the clock. And ffmpeg's options whose value is a filter graph. Both are the
# shared table's (the page's rule reads them there too).
TABLE = Path(__file__).with_name("seeded_graphs.json")
_TABLE = json.loads(TABLE.read_text(encoding="utf-8"))
GENERATORS: dict[str, tuple[tuple[str, ...], tuple[str, str] | None]] = {
    name: (tuple(seeds), tuple(randomly) if randomly else None)
    for name, (seeds, randomly) in _TABLE["generators"].items()}
GRAPH_OPTIONS = frozenset(_TABLE["graph_options"])
# What gives a value that changes at every run (the clock, the process, the system's random
# source), by each language's names: a seed taken from one is no seed a failing draw can be made
# again from. Python: the function's module and name; C and C++: the function's own name, whatever
# namespace or class holds it; the page: the member and the interface or module of the platform
# that declares it. The shared table's too.
RUN_SOURCES: dict[str, frozenset[str]] = {language: frozenset(names)
                                          for language, names in _TABLE["run_sources"].items()}

# One filter of a graph: its name (an instance name after '@' aside), then its options after '='.
_FILTER = re.compile(r"(?:^|(?<=[,;\]\s]))([a-z0-9_]+)(?:@[\w]+)?(?:=((?:\\.|'[^']*'|[^,;\[])*))?")


def unseeded_generator(graph: str) -> str | None:
    """The first of ffmpeg's seeded generators in the filter graph `graph` that is given no seed
    (so takes one from the clock), or None."""
    for m in _FILTER.finditer(graph):
        name, options = m.group(1), m.group(2) or ""
        if name not in GENERATORS:
            continue
        seeds, randomly = GENERATORS[name]
        given = {}
        for part in re.split(r"(?<!\\):", options):
            key, eq, value = part.partition("=")
            if eq:
                given[key.strip()] = value.strip().strip("'")
        if randomly and given.get(randomly[0]) != randomly[1]:
            continue
        if not any(s in given for s in seeds):
            return name
    return None


def graphs_in_words(words: Sequence[str | None]) -> Iterable[tuple[int, str]]:
    """(index, graph) of each filter graph in a command's words (None for a word not known as a
    text): the word after `-i` once `-f lavfi` has been given, and the word after a graph option."""
    lavfi = False
    for k, w in enumerate(words):
        if w is None or k + 1 >= len(words):
            continue
        after = words[k + 1]
        if w == "-f":
            lavfi = after == "lavfi"
        elif (w == "-i" and lavfi or w in GRAPH_OPTIONS) and after is not None:
            yield k + 1, after


def graphs_in_text(text: str) -> Iterable[str]:
    """The filter graphs of a command line written as one text (a shell command, a format
    string): its words as the shell splits them."""
    if "lavfi" not in text and not any(o in text for o in GRAPH_OPTIONS):
        return
    try:
        words = shlex.split(text)
    except ValueError:
        words = text.split()
    for _, graph in graphs_in_words(words):
        yield graph


def unseeded_in_words(words: Sequence[str | None]) -> Iterable[tuple[int, str]]:
    """(index, generator) of each word of a command whose graph has a generator without a seed;
    a word that is itself a whole command line is read as one too."""
    for k, graph in graphs_in_words(words):
        name = unseeded_generator(graph)
        if name:
            yield k, name
    for k, w in enumerate(words):
        if w is not None and " " in w:
            for graph in graphs_in_text(w):
                name = unseeded_generator(graph)
                if name:
                    yield k, name
