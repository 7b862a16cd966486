"""Every program's command line, read one way, and its standard output, through one hook: one
table, a row a program and what a careless user types.

The rule each row checks: an option the command does not read, an option without its value (or
with an empty one) and a value given to a flag are usage errors (status 2) that name the option,
before anything is done; `--name=value` reads as `--name value` for every option; `--help` and
`--version` answer with status 0, and with status 1 and the reason when standard output does not
take the answer (a full device made with mknod in the test's own folder, a closed output).

Every program the build makes is in the table. (That each reads its command line only through the
shared reader and writes standard output only through the hook is the compiler's and
scripts/lint's to say: cmake/house/rules.h, scripts/lintkit/cpp_rules.py.)"""
import os
import re
import signal
import stat
import subprocess
import sys
import wave
from dataclasses import dataclass, field
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[4]
sys.path.insert(0, str(ROOT / "backend" / "tests" / "shared"))  # the tests' shared helpers
import checkout

BIN = {name: os.environ.get(name.upper(), "") for name in
       ("mixrun", "soundvet", "framevet", "noisetag", "dialscan", "quarn_ko")}
FULL_DEVICE = os.makedev(1, 7)
RATE = 48000


# ---------------------------------------------------------------------------------------------
# The programs.

@dataclass
class Program:
    """A program's command line: per command the arguments a run starts from (`base`), with
    options that keep a run short (`fast`: left out where the row tries one of them), and for
    each option the command reads a value it answers without running long (None for a flag)."""
    binary: str
    commands: dict = field(default_factory=dict)   # command -> (base(d) -> args, fast(d) -> {option: value}, {option: value or None})
    words: bool = True                              # --help and --version
    main: list = field(default_factory=list)        # its main() file(s)
    exceptions: str = ""                            # why rows of the table do not apply


def none(d):
    return {}


def short_run(duration):
    """A soundvet run that is over at once, in `d`."""
    return lambda d: {"cycles": "0", duration: "0", "lanes": "1", "dir": str(d)}


def fast_args(fast, d, leaving=None):
    return [a for k, v in fast(d).items() if k != leaving for a in (f"--{k}", v)]


def media(d):
    """A one-lane timeline of a second, a WAV of a second, a regular file."""
    tone = d / "tone.pcm"
    tone.write_bytes(b"\0" * 6 * RATE)
    tl = d / "t.json"
    tl.write_text('{"schema_version":1,"generation":"cmdline","sample_rate":48000,"lane0_samples":0,'
                  '"length_samples":48000,"grid":{"state":"ready"},"lanes":[{"device_id":"MIC","role":"mic",'
                  '"kind":"audio","enabled":true,"lane_hash":"MIC","envelopes":[],"clips":[{"clip_name":"c",'
                  f'"path":"{tone}","format":"s24le","channels":2,"state":"ready","start_sample":0,'
                  '"src_offset_sample":0,"length_samples":48000}]}]}')
    with wave.open(str(d / "a.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"\0\1" * RATE)
    (d / "a-file").write_text("not a folder\n")
    return tl


PROGRAMS = {
    "mixrun": Program(
        "mixrun",
        {"render": (lambda d: ["render", str(d / "t.json"), str(d / "out.wav")], none,
                    {"start": "x", "end": "x", "block": "x", "params": "missing.json", "raw": None, "no-wait": None}),
         "render --stems": (lambda d: ["render", str(d / "t.json"), "--stems", str(d / "st")], none,
                            {"lanes": "NOPE", "progress": "no/p.json", "stem-gain": "MIC=x"}),
         "render stems": (lambda d: ["render", str(d / "t.json")], none, {"stems": "a-file"}),
         "bench": (lambda d: ["bench"], none, {"lanes": "x", "hours": "x", "minutes": "x", "dir": "a-file",
                                              "block": "x", "format": "wav", "no-wait": None, "keep": None,
                                              "report-cpu": None}),
         "selftest": (lambda d: ["selftest"], none, {"offline": None, "realtime": None})},
        main=["engine-core/src/bin/mixrun/mixrun.cpp"]),
    "soundvet": Program(
        "soundvet",
        {"offline": (lambda d: ["offline"], short_run("sustain-minutes"),
                     {"cycles": "x", "lanes": "x", "sustain-minutes": "x", "dir": "a-file", "keep": None,
                      "verbose": None}),
         "realtime": (lambda d: ["realtime"], short_run("minutes"),
                      {"cycles": "x", "lanes": "x", "minutes": "x", "dir": "a-file", "keep": None, "verbose": None,
                       "sample-us": "x", "low-latency": None})},
        main=["src/bin/soundvet/main.cpp"]),
    "framevet": Program(
        "framevet",
        {"decode": (lambda d: ["decode", "--files", str(d / "a.mp4")], lambda d: {"seconds": "0.1"},
                    {"files": "missing.mp4", "seconds": "x", "streams": "x", "pixfmt": "x", "size": "x"}),
         "seek": (lambda d: ["seek", "--file", str(d / "a.mp4")], none,
                  {"file": "missing.mp4", "seeks": "x", "streams": "x", "pixfmt": "x", "size": "x"})},
        main=["src/bin/framevet/main.cpp"]),
    "noisetag": Program(
        "noisetag",
        {"": (lambda d: [str(d / "a.wav")], none, {"window": "0.5", "overlap": "0.25", "list": None})},
        main=["tools/noisetag/src/main.cpp"]),
    "dialscan": Program(
        "dialscan", {"": (lambda d: [str(d)], none, {})},
        main=["tools/dialscan/src/main.cpp"]),
    "quarn_ko": Program(
        "quarn-ko", {}, words=False,
        main=["src/bin/quarn_ko.cpp"],
        exceptions="its window takes no option (an argument is a document to open, one starting with '-' is "
                   "ignored), and a command mode takes whatever follows its flag as the document's path"),
}


def unknown(program, d):
    """The program's first command line with an option no command reads."""
    base, fast, _ = next(iter(PROGRAMS[program].commands.values()))
    return [*base(d), *fast_args(fast, d), "--bogus", "0.05"]


# ---------------------------------------------------------------------------------------------
# Running a program.

@dataclass
class Run:
    status: int
    out: bytes
    err: bytes


def run(program, args, d, stdout=None):
    """Runs the program in `d`; standard output on a pipe, on the file object `stdout`, or closed
    ("closed")."""
    closed = stdout == "closed"

    def child():
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGPIPE):
            signal.signal(sig, signal.SIG_DFL)
        if closed:
            os.close(1)

    p = subprocess.run([BIN[program], *args], cwd=d, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE if stdout in (None, "closed") else stdout, stderr=subprocess.PIPE,
                       preexec_fn=child, timeout=120, env=dict(os.environ, QUARN_AUDIO_OUTPUT="null"))
    return Run(p.returncode, p.stdout or b"", p.stderr)


def entries(d):
    return sorted(str(p.relative_to(d)) for p in d.rglob("*"))


@pytest.fixture
def work(tmp_path):
    media(tmp_path)
    return tmp_path


def needs(program):
    if not os.path.exists(BIN[program]):
        pytest.skip(f"{program} not built")


def usage_error(r, names, program=None):
    """Status 2 and the argument named on standard error, in the program's words; the usage line
    alone for a program whose usage error is that line."""
    assert r.status == 2, (r.status, r.err)
    if program in USAGE_LINE:
        assert r.err == USAGE_LINE[program], r.err
    else:
        assert names.encode() in r.err, r.err


# ---------------------------------------------------------------------------------------------
# The table.

ROWS = []
for _p, _program in PROGRAMS.items():
    if _program.commands:
        ROWS.append((_p, "unknown-option"))
    for _command, (_, _, _options) in _program.commands.items():
        for _name, _value in _options.items():
            ROWS.append((_p, f"{_command}:--{_name}"))
    if _program.words:
        for _word in ("--help", "--version"):
            for _how in ("read", "full-device", "closed"):
                ROWS.append((_p, f"{_word}:{_how}"))
for _p, _program in PROGRAMS.items():
    if any(_program.commands):
        ROWS.append((_p, "hostile-command"))
    for _command, (_, _, _options) in _program.commands.items():
        for _name, _value in _options.items():
            if _value is not None:
                ROWS.append((_p, f"{_command}:--{_name}:hostile-value"))
ROWS.append(("quarn_ko", "--quarn-render:missing-value"))
ROWS.append(("quarn_ko", "--quarn-analyze:missing-value"))


# Arguments that could drive the terminal, break the line or read as another text, as they are
# shown escaped (without their quotes), and the bytes no message may hold.
HOSTILE = [(b"e\x1b[2J", rb"e\u{1b}[2J"), (b"n\nl", rb"n\nl"), (b"c\xc2\x9b" b"31m", rb"c\u{9b}31m"),
           (b"b\xff", rb"b\x{ff}"), ("r\u202evaw".encode(), rb"r\u{202e}vaw")]
RAW = (b"\x1b", b"\xc2\x9b", b"\xff", "\u202e".encode())


def hostile_value(value, raw, d):
    """The table's value for an option with `raw` in it: the name of a file there when the value
    names one ("a-file"), `raw` before a missing file's name, `raw` after a "NAME=", else `raw`
    itself."""
    if value == "a-file":
        (d / os.fsdecode(raw)).write_text("not a folder\n")
        return raw
    if re.search(r"[a-z]\.[a-z]", value):
        return raw + value.encode()
    if "=" in value:
        return value.partition("=")[0].encode() + b"=" + raw
    return raw


def shows_escaped(r, raw, escaped):
    """Nothing the program printed holds the argument's bytes as they stand; its messages or its
    report show it, escaped (noisetag refuses a value it cannot read with its usage line alone,
    as its README says)."""
    said = r.out + r.err
    assert raw not in said and not any(b in said for b in RAW), (raw, said)
    assert escaped in said or r.err.startswith(b"usage: noisetag"), (escaped, said)


def measures_aside(out):
    """A report with each number in it as one 0: two runs measure their times, rates and
    memory each its own way, in as many digits as they take."""
    return re.sub(rb"\d+", b"0", out)


def test_measures_aside_holds_for_figures_of_other_widths():
    # Two runs of one framevet decode on a loaded machine.
    one = b"aggregato: 0.0 fps su 0.00 s (0 frame), 10.00 core-equivalenti, picco 39 MB\n"
    other = b"aggregato: 0.0 fps su 0.00 s (0 frame), 1.00 core-equivalenti, picco 100 MB\n"
    assert measures_aside(one) == measures_aside(other)
    assert measures_aside(b"2 flussi") != measures_aside(b"2 file")


@pytest.mark.parametrize("program,row", ROWS, ids=[f"{p}:{r}" for p, r in ROWS])
def test_command_line(program, row, work):
    needs(program)
    d = work
    before = entries(d)
    what, _, how = row.rpartition(":")
    if row == "hostile-command":
        # A command no program has, named as the user typed it, or as "" when empty.
        for raw, escaped in HOSTILE + [(b"", b'""')]:
            r = run(program, [raw], d)
            assert r.status == 2, (raw, r.status, r.err)
            shows_escaped(r, raw or b"\0", escaped)
        assert entries(d) == before
    elif how == "hostile-value":
        command, _, name = what.partition(":--")
        base, fast_options, options = PROGRAMS[program].commands[command]
        fast = fast_args(fast_options, d, leaving=name)
        given = base(d)
        if f"--{name}" in given:  # the value the command starts from gives way to this one
            at = given.index(f"--{name}")
            given = given[:at] + given[at + 2:]
        for raw, escaped in HOSTILE:
            r = run(program, [*given, *fast, f"--{name}", hostile_value(options[name], raw, d)], d)
            assert r.status != 0, (raw, r.out, r.err)
            shows_escaped(r, raw, escaped)
    elif row == "unknown-option":
        for args in (unknown(program, d), [*unknown(program, d)[:-2], "--bogus=0.05"]):
            r = run(program, args, d)
            usage_error(r, "--bogus", program)
            assert b"0.05" not in r.err, r.err
        assert entries(d) == before
    elif how == "missing-value":
        # The command modes' own contract: the error line naming the flag, and status 1.
        r = run(program, [what], d)
        assert r.status == 1 and b'{"error":"Expected a' in r.out and what.encode() in r.out, r.out
    elif what in ("--help", "--version"):
        if how == "read":
            r = run(program, [what], d)
            assert (r.status, r.err) == (0, b"") and r.out.strip(), r
        elif how == "closed":
            r = run(program, [what], d, stdout="closed")
            assert r.status == 1 and b"standard output" in r.err and b"Bad file descriptor" in r.err, (r.status, r.err)
        else:
            if os.geteuid() != 0:
                pytest.skip("a device node needs root")
            full = d / "full"
            os.mknod(full, 0o666 | stat.S_IFCHR, FULL_DEVICE)
            with open(full, "wb") as f:
                r = run(program, [what], d, stdout=f)
            assert r.status == 1 and b"standard output" in r.err and b"No space left on device" in r.err, \
                (r.status, r.err)
    else:
        command, _, name = row.partition(":--")
        base, fast_options, options = PROGRAMS[program].commands[command]
        value = options[name]
        fast = fast_args(fast_options, d, leaving=name)
        option = f"--{name}"
        if value is None:
            # A flag takes no value: given one, it is refused by name before anything is done.
            r = run(program, [*base(d), *fast, f"{option}=1"], d)
            usage_error(r, option, program)
            assert entries(d) == before
        else:
            # The value given after "=" reads as the value given apart, and so does an empty one
            # as none: both without their value are refused by name.
            apart = run(program, [*base(d), *fast, option, value], d)
            joined = run(program, [*base(d), *fast, f"{option}={value}"], d)
            assert (joined.status, measures_aside(joined.out), joined.err) == \
                (apart.status, measures_aside(apart.out), apart.err), (apart, joined)
            for words in (b"sconosciuta", b"unknown", b"inatteso", b"unexpected"):
                assert words not in joined.err, joined.err
            for args in ([*base(d), *fast, option], [*base(d), *fast, f"{option}="]):
                usage_error(run(program, args, d), option, program)


# ---------------------------------------------------------------------------------------------
# A name the program knows is never an unknown option: each command given each option that only
# another command reads is refused naming that command ("--hours vale solo con bench"), or takes
# it (framevet's commands take all seven names and leave the other's alone).

def read_by(program, word):
    """The options that the program's command `word` reads (its rows that start with that word)."""
    return {name for key, (_, _, options) in PROGRAMS[program].commands.items() if key.split()[0] == word
            for name in options}


ELSEWHERE = [(p, key) for p, program in PROGRAMS.items() for key in program.commands if key]


@pytest.mark.parametrize("program,command", ELSEWHERE, ids=[f"{p}:{c}" for p, c in ELSEWHERE])
def test_another_commands_option_is_named_as_one(program, command, work):
    needs(program)
    base, fast, options = PROGRAMS[program].commands[command]
    word = command.split()[0]
    known = {name: value for _, _, opts in PROGRAMS[program].commands.values() for name, value in opts.items()}
    for name in sorted(set(known) - read_by(program, word)):
        value = [] if known[name] is None else [known[name]]
        r = run(program, [*base(work), *fast_args(fast, work, leaving=name), f"--{name}", *value], work)
        assert b"sconosciut" not in r.err and b"unknown" not in r.err, (name, r.err)
        readers = [w for w in dict.fromkeys(k.split()[0] for k in PROGRAMS[program].commands)
                   if name in read_by(program, w)]
        named = f"{program}: --{name} vale solo con {' o '.join(readers)}\n".encode()
        # framevet takes the name (and may refuse its value); the others refuse it by name.
        assert r.err.startswith(named) if program != "framevet" else b"vale solo" not in r.err, (name, r.err)


# ---------------------------------------------------------------------------------------------
# Each program's own texts: its usage text, and each usage error and refusal in its own words and
# form, byte for byte.

USAGE_TEXTS = Path(__file__).parent / "usage"
USAGE_LINE = {"noisetag": b"usage: noisetag [--window seconds] [--overlap factor] <audio-file>\n",
              "dialscan": b"dialscan: usage: dialscan <JPEG-folder>\n"}
U = "<usage>"  # the program's usage text (usage/<program>.txt)
MIXRUN_VERSION = "mixrun 0.1.0 \u2014 asse sessione 48000 Hz, max 4096 frame per render\nrender-version 1\n"

# (program, arguments, status, standard output, standard error)
TEXTS = [
    ("mixrun", [], 2, U, ""),
    ("mixrun", ["help", "x"], 0, U, ""),
    ("mixrun", ["-V", "x"], 0, MIXRUN_VERSION, ""),
    # A lone "--" is refused before the command word is looked at.
    ("mixrun", ["foo", "--"], 2, U, "mixrun: `--` da solo non vuol dire niente\n\n"),
    ("mixrun", ["render", "t.json", "--", "out.wav"], 2, U, "mixrun: `--` da solo non vuol dire niente\n\n"),
    ("mixrun", ["version"], 2, U, "mixrun: sottocomando sconosciuto: version\n\n"),
    # A value never starts with "--": the option is then without one.
    ("mixrun", ["render", "t.json", "out.wav", "--start", "--end", "5"], 2, U, "mixrun: --start: manca il valore\n\n"),
    ("mixrun", ["render", "t.json", "out.wav", "--block", "1e3"], 1, "", "mixrun: --block: `1e3` non e' un numero\n"),
    ("mixrun", ["render", "t.json", "out.wav", "--start", "+-1"], 1, "", "mixrun: --start: `+-1` non e' un numero\n"),
    ("mixrun", ["bench", "--format", "wav"], 1, "", "mixrun: --format wav: solo s24le o f32le\n"),
    ("mixrun", ["render", "t.json"], 1, "", "mixrun: uso: mixrun render <timeline.json> <out.wav>\n"),
    ("mixrun", ["selftest"], 1, "", "mixrun: uso: mixrun selftest --offline\n"),
    ("soundvet", [], 2, U, ""),
    ("soundvet", ["help"], 0, U, ""),
    ("soundvet", ["offline", "extra"], 2, U, "soundvet: argomento inatteso: extra\n\n"),
    ("soundvet", ["offline", "-v"], 2, U, "soundvet: argomento inatteso: -v\n\n"),
    ("soundvet", ["offline", "--dir"], 2, U, "soundvet: --dir vuole un valore\n\n"),
    # The argument list is read before the run is named.
    ("soundvet", ["foo", "extra"], 2, U, "soundvet: argomento inatteso: extra\n\n"),
    ("soundvet", ["bench"], 2, U, "soundvet: sottocomando sconosciuto: bench\n\n"),
    # A value option takes the next argument, whatever it looks like; a number that is none is
    # the run's error.
    ("soundvet", ["offline", "--cycles", "--keep"], 1, "", "soundvet: --cycles: \"--keep\" non e' un numero\n"),
    ("soundvet", ["offline", "--cycles", "3x"], 1, "", "soundvet: --cycles: \"3x\" non e' un numero\n"),
    # A number its type cannot hold is out of range, not "not a number".
    ("soundvet", ["offline", "--cycles", "18446744073709551616"], 1, "",
     "soundvet: --cycles: \"18446744073709551616\" e' fuori scala\n"),
    ("framevet", [], 2, U, ""),
    ("framevet", ["-h"], 0, U, ""),
    ("framevet", ["decode", "--files", "a.mp4", "--streams"], 2, U, "framevet: --streams vuole un valore\n\n"),
    ("framevet", ["decode", "--files", "a.mp4", "--streams", "--seconds"], 2, U,
     "framevet: --streams: \"--seconds\" non e' un numero\n\n"),
    ("framevet", ["decode", "--files", "a.mp4", "--streams", "x"], 2, U, "framevet: --streams: \"x\" non e' un numero\n\n"),
    ("framevet", ["decode", "--files", ",,"], 2, U, "framevet: --files vuole almeno un file\n\n"),
    ("framevet", ["decode", "--files", "a.mp4", "--seconds", "-1"], 2, U,
     "framevet: --seconds -1: serve una durata positiva\n\n"),
    ("framevet", ["decode", "--files", "a.mp4", "--seconds", "1e400"], 2, U,
     "framevet: --seconds: \"1e400\" e' fuori scala\n\n"),
    ("framevet", ["decode", "--files", "a.mp4", "--size", "1280"], 2, U,
     "framevet: --size \"1280\": si scrive LARGHEZZAxALTEZZA\n\n"),
    ("framevet", ["decode", "--files", "a.mp4", "--size", "1280xabc"], 2, U,
     "framevet: --size \"1280xabc\": \"abc\" non e' un numero\n\n"),
    ("framevet", ["decode", "--files", "a.mp4", "--pixfmt", "BGRA"], 2, U,
     "framevet: --pixfmt \"BGRA\": conosco solo 420v e x422\n\n"),
    ("framevet", ["seek", "--file", "a.mp4", "--seeks", "1"], 2, U,
     "framevet: --seeks 1: il primo salto e' il warm-up, ne servono almeno 2\n\n"),
    ("framevet", ["seek", "--seeks", "5"], 2, U, "framevet: --file vuole un file\n\n"),
    # Options before the subcommand: an option's error wins.
    ("framevet", ["foo", "--bogus", "1"], 2, U, "framevet: opzione sconosciuta: --bogus\n\n"),
    ("framevet", ["foo"], 2, U, "framevet: sottocomando sconosciuto: foo\n\n"),
    # "--help" after a command's word is the help.
    *[(p, [word, "--help"], 0, U, "") for p, words in (("mixrun", ("render", "bench", "selftest")),
                                                        ("soundvet", ("offline", "realtime")),
                                                        ("framevet", ("decode", "seek"))) for word in words],
    ("noisetag", ["--version"], 0, "noisetag 1\n", ""),
    *[("noisetag", args, 2, "", USAGE_LINE["noisetag"].decode()) for args in
      ([], ["--window"], ["a.wav", "--window"], ["--window", "0", "a.wav"], ["--window", " 1", "a.wav"],
       ["--overlap", "1", "a.wav"], ["--overlap", "nan", "a.wav"], ["-x", "a.wav"], ["-", "a.wav"],
       ["--", "a.wav"], ["a.wav", "b.wav"], ["--version", "a.wav"], ["--list", "a.wav"], ["--bogus", "a.wav"])],
    ("dialscan", ["--version"], 0, "dialscan 1\n", ""),
    *[("dialscan", args, 2, "", USAGE_LINE["dialscan"].decode()) for args in ([], ["a", "b"], ["--version", "a"])],
    # One argument is the folder, whatever it looks like.
    ("dialscan", ["--"], 2, "", "dialscan: folder not found: --\n"),
    ("dialscan", ["-x"], 2, "", "dialscan: folder not found: -x\n"),
]


# Where a usage text says more or other than its documented form, each change and why: the
# help and version words every program answers, and the self-test's words for this system's audio
# output (no AVFAudio or CoreAudio here, and no device-wide buffer that realtime would change).
USAGE_CHANGES = {
    "mixrun": [("vede CoreAudio, non come", "vede l'uscita audio, non come")],
    "soundvet": [
        ("`AvfHost::start_manual`", "l'host audio in modo manuale"),
        ("parita' AVFAudio vs", "parita' host manuale vs"),
        ("come li vede CoreAudio.\n", "come li vede l'uscita audio che QUARN_AUDIO_OUTPUT\n      sceglie (PulseAudio, o "
                                      "l'uscita nulla).\n"),
        ("(default 200)\n\n", "(default 200)\n\n  soundvet --help | --version\n\n"),
        ("\nPERCHE' `realtime` VUOLE UN OK\n  Apre il dispositivo di uscita dell'utente e, con --low-latency, cambia il\n"
         "  buffer del device: e' una proprieta' GLOBALE, non del processo. Il valore\n  precedente si rimette "
         "all'uscita, Ctrl-C compreso (che qui e' ordinato).\n", ""),
    ],
    "framevet": [("[opzioni]\n\n", "[opzioni]\nframevet --help | --version\n\n")],
}


def usage_text(program):
    """The program's usage text: its documented form with the changes above, each found once."""
    text = (USAGE_TEXTS / f"{program}.txt").read_text()
    for old, new in USAGE_CHANGES.get(program, []):
        assert text.count(old) == 1, (program, old)
        text = text.replace(old, new)
    return text.encode()


@pytest.mark.parametrize("program,args,status,out,err", TEXTS, ids=[f"{t[0]}:{' '.join(t[1])}" for t in TEXTS])
def test_each_programs_own_texts(program, args, status, out, err, tmp_path):
    needs(program)
    r = run(program, args, tmp_path)
    expected_out = usage_text(program) if out == U else out.encode()
    assert (r.status, r.err.decode(errors="replace"), r.out) == (status, err, expected_out)


def test_the_help_names_every_option_the_table_tries(tmp_path):
    """An option a program's help names is in its row: one added later is tried too."""
    for program, p in PROGRAMS.items():
        if not p.words or not os.path.exists(BIN[program]):
            continue
        r = run(program, ["--help"], tmp_path)
        named = set(re.findall(rb"(?<![\w-])--([a-z][a-z-]*)", r.out)) - {b"help", b"version"}
        tried = {name.encode() for _, _, options in p.commands.values() for name in options}
        assert named <= tried, (program, sorted(named - tried))


# ---------------------------------------------------------------------------------------------
# The table holds every program.

def test_every_program_is_in_the_table():
    """Every file with a main() outside the tests, the benchmarks and the fuzz targets is a
    program of the table, and every program the build makes is one."""
    mains = set()
    for f in checkout.source_files(ROOT, "*.cpp"):
        rel = f.relative_to(ROOT)
        if rel.parts[0] in ("bench", "ui") or {"tests", "fuzz", "modes_tests"} & set(rel.parts):
            continue
        if re.search(r"^\s*int\s+main\s*\(", f.read_text(errors="replace"), re.M):
            mains.add(str(rel))
    # The build's own tool, run by CMake to pack the web interface: no user runs it.
    mains.discard("src/platform/desktop/asset_pack.cpp")
    assert mains == {m for p in PROGRAMS.values() for m in p.main}, mains
    made = checkout.built_programs(ROOT)
    assert made == {p.binary for p in PROGRAMS.values()}, made
