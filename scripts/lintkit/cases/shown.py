"""Messages that show a path or an outside text as it stands, and messages that show nothing
from outside or show it through shown."""

import argparse
import grp
import logging
import os
import pwd
import subprocess
import sys
from pathlib import Path

from vontra_ko import shown
from vontra_ko.modules.ingest.clipclock import build_ffprobe
from vontra_ko.modules.ingest.clipclock.ship_ffprobe import chosen_ffprobe

log = logging.getLogger(__name__)


class Reader:
    def __init__(self):
        self._log = logging.getLogger("reader")

    def read(self, src: Path, wav: os.PathLike[str]):
        self._log.warning("cannot read %s", src)  # finds: shown
        raise RuntimeError(f"not a sound file: {wav}")  # finds: shown


def ways_around(folder: Path):
    argv = sys.argv
    err = sys.stderr
    where = folder / "a.wav"
    err.write(f"cannot open {where}\n")  # finds: shown
    os.write(2, f"cannot read {folder}\n".encode())  # finds: shown
    for clip in folder.glob("*.wav"):
        print(f"skipped {clip}")  # finds: shown
    home = os.environ.get("HOME", "")
    sys.exit(f"no settings in {home}")  # finds: shown
    log.error("bad argument: " + argv[1])  # finds: shown
    print("reading", sys.argv[1], file=sys.stderr)  # finds: shown
    sys.stderr.buffer.write(os.fsencode(where) + b": cannot read\n")  # finds: shown
    said = subprocess.run(["x"], capture_output=True).stdout.decode()
    alone(where)
    raise SystemExit(f"the tool said: {said}")  # finds: shown


def alone(where: Path):
    # shown as it stands whatever its format: a log's, the end of the program, standard error's
    log.warning("%s", where)  # finds: shown
    logging.log(logging.ERROR, "%s", where)  # finds: shown
    os.write(2, bytes(where))  # finds: shown
    sys.exit(str(where))  # finds: shown
    sys.exit(where)  # finds: shown
    # the program's own numbers and words
    log.warning("%d", len(where.parts))
    sys.exit(2)
    sys.exit("no input")


def settings_file() -> Path:
    return Path.home() / ".config" / "vontra"


def through_a_helper():
    log.info(f"settings read from {settings_file()}")  # finds: shown


def command_line(argv):
    parser = argparse.ArgumentParser()
    options = parser.parse_args(argv)
    if not os.path.exists(options.input):
        parser.error(f"no such file: {options.input}")  # finds: shown


def legitimate(path: Path, output_gain_db: float, file_count: int, name: str, out: int, target: float,
               stems: tuple[str, ...], root: str, args: list[str]):
    log.warning("cannot read %s", shown.name(path))
    print(f"gain {output_gain_db:.1f} dB over {file_count} files")
    sys.stderr.write(f"cannot open {shown.quoted(path)}\n")
    print(path)  # the program's answer on standard output, for the build that reads it
    raise ValueError(f"frame rate must be finite, not {output_gain_db!r}")
    # names that only sound like a path's or an argument's: a count, a loudness, the stems' names,
    # a musical key's root, the words of a command built here
    print(f"wrote {out} frames toward {target} LUFS from {stems}, key of {root}", file=sys.stderr)
    log.warning("running %s", " ".join(args))


def escape_for_message(text):
    return text.replace("\n", "\\n")


def own_quoter(text):
    print(f"cannot read {escape_for_message(text)}")  # finds: shown


class Take:
    """A recording of the module: its file, declared a path."""

    file: Path
    label: str

    def __init__(self, folder: Path, label: str) -> None:
        self.folder = folder
        self.label = label

    def report(self, count: int) -> None:
        log.warning("%d frames missing in %s", count, self.file)  # finds: shown
        log.warning("%d frames missing in %s", count, self.folder)  # finds: shown
        log.warning("%d frames missing in take %s", count, self.label)


def options() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--into", type=Path)
    parser.add_argument("--frames", type=int)
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("title")
    got = parser.parse_args()
    print(f"cannot write into {got.into}", file=sys.stderr)  # finds: shown
    print(f"no clip named {got.title}", file=sys.stderr)  # finds: shown
    print(f"{got.frames} frames, verbose {got.verbose}", file=sys.stderr)


def from_a_path(clip: Path) -> None:
    out = clip.with_suffix(".wav")
    stem = os.path.basename(clip)
    root = Path(os.environ.get("VONTRA_ROOT", "."))
    log.error("cannot convert into %s", out)  # finds: shown
    log.error("no stem %s", stem)  # finds: shown
    log.error("no settings under %s", root)  # finds: shown


def held_in_a_local(clip: Path, count: int) -> None:
    # a message made in a local, then printed: with %, a tuple of values or one
    msg = "cannot read %s" % clip  # finds: shown
    print(msg, file=sys.stderr)
    again = "cannot read %s (%d)" % (clip, count)  # finds: shown
    sys.stderr.write(again)
    said = "cannot read %s (%d)" % (shown.name(str(clip)), count)
    print(said, file=sys.stderr)
    # a log's message however it is made: joined, or the path alone
    parts = ["cannot read", str(clip)]
    log.error(" ".join(parts))  # finds: shown
    log.warning(clip)  # finds: shown
    log.info(" ".join(["read", shown.name(str(clip))]))
    log.debug(count)


def from_another_module(cache: Path) -> None:
    # what another module of the tree is declared to give: a path
    log.error("no ffprobe at %s", chosen_ffprobe(cache, cache))  # finds: shown
    log.error("built %s", build_ffprobe.build(cache))  # finds: shown
    log.error("fetched %s", shown.name(build_ffprobe.fetch_archive(cache)))


CHECKOUT = Path(__file__).resolve().parents[3]
report = logging.getLogger("report")


def wrapped(text):
    return "«" + text + "»"


def clean(text):
    return text.replace("\x1b", "")


def held_elsewhere(count: int, clip: Path, name: str) -> None:
    # a module's path and logger, whatever their names; a joined list; a quoter told by what it gives
    print(f"no build under {CHECKOUT}", file=sys.stderr)  # finds: shown
    report.error("cannot read %s", clip)  # finds: shown
    words = ["cannot read", str(clip)]
    print(" ".join(words), file=sys.stderr)  # finds: shown
    print(f"no take {wrapped(name)}", file=sys.stderr)  # finds: shown
    print(f"no take {clean(name)}", file=sys.stderr)  # finds: shown

    def later() -> None:
        print(f"still no build under {CHECKOUT}", file=sys.stderr)  # finds: shown

    later()
    print(f"{quota_left(count)} of {LIMIT} takes left, {requote_count(count)} quoted", file=sys.stderr)


LIMIT = 10


def quota_left(count: int) -> int:
    return LIMIT - count


def requote_count(count: int) -> int:
    return count * 2


def owners(uid: int, gid: int) -> None:
    # the user database's names: a user may be named with control characters
    print(f"belongs to {pwd.getpwuid(uid).pw_name} (uid {uid})", file=sys.stderr)  # finds: shown
    entry = grp.getgrgid(gid)
    log.warning("the group %s may write to it", entry.gr_name)  # finds: shown
    who = pwd.getpwuid(uid).pw_name
    print("held by " + who, file=sys.stderr)  # finds: shown
    # shown, compared, or the database's numbers
    print(f"belongs to {shown.user(uid)}; group {shown.name(entry.gr_name)}", file=sys.stderr)
    if who != entry.gr_name:
        print(f"uid {pwd.getpwuid(uid).pw_uid}, gid {entry.gr_gid}", file=sys.stderr)
