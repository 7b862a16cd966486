"""Every output of every command-line program against every kind of thing that can stand at its
path, as a careless user would try them: one table, one row a program's output and a target.

The rule each row checks: nothing the user had is lost, replaced or exposed; a device or a FIFO
is written in place and stays one; a folder, another output of the same run or an input is
refused before anything is written; a run that fails or is interrupted leaves nothing behind;
no failure ends with status 0; every message names its file. Devices are made with mknod in the
test's own folder (as root; those rows are skipped otherwise), never a shared /dev node."""
import array
import errno
import fcntl
import json
import math
import os
import pwd
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import wave
from dataclasses import dataclass, field

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "shared"))
import checkout  # the tests' shared helpers

BIN = {name: os.environ.get(name.upper(), "") for name in ("mixrun", "soundvet", "framevet", "quarn_ko", "noisetag",
                                                            "dialscan")}
# The Python writers run in children of this interpreter with what PYTHON_CHILD_* of the
# environment gives them (the package tree on PYTHONPATH, the tools' folder, a sanitizer's
# runtime); the package tree stands for them in BIN.
WRITER_ENV = {k[len("PYTHON_CHILD_"):]: v for k, v in os.environ.items() if k.startswith("PYTHON_CHILD_")}
BIN["writers"] = WRITER_ENV.get("PYTHONPATH", "")
SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "scripts")
ROOT = os.geteuid() == 0
RATE = 48000
MIX_BYTES = 44 + RATE * 8
STEM_BYTES = 104 + RATE * 6


def nobody():
    try:
        pw = pwd.getpwnam("nobody")
        return pw.pw_uid, pw.pw_gid
    except KeyError:
        return None


# ---------------------------------------------------------------------------------------------
# Media the programs read.

def write_timeline(path, lanes, length, clips_frames=RATE, channels=2):
    tl = {"schema_version": 1, "generation": "table", "sample_rate": RATE, "lane0_samples": 0,
          "length_samples": length, "grid": {"state": "ready"}, "lanes": []}
    for dev, pcm in lanes:
        clip = {"clip_name": dev, "path": pcm, "format": "s24le", "state": "ready", "start_sample": 0,
                "src_offset_sample": 0, "length_samples": clips_frames}
        if channels is not None:
            clip["channels"] = channels
        tl["lanes"].append({"device_id": dev, "role": "mic", "kind": "audio", "enabled": True, "lane_hash": dev,
                            "clips": [clip], "envelopes": []})
    with open(path, "w") as f:
        json.dump(tl, f)


@dataclass
class Media:
    dir: str
    tl: str = ""         # two lanes (MIC, BOARD) of one second
    long_tl: str = ""    # the same lanes over 20 minutes: a render still being written when acted on
    tone: str = ""
    wav: str = ""
    jpegs: str = ""
    clip: str = ""


@pytest.fixture(scope="module")
def media():
    d = tempfile.mkdtemp(prefix="every-output-media-")
    os.chmod(d, 0o755)
    m = Media(d)
    m.tone = os.path.join(d, "tone.pcm")
    sample = struct.pack("<i", int(0.25 * 8388607))[:3]
    with open(m.tone, "wb") as f:
        f.write(sample * 2 * RATE)
    m.tl = os.path.join(d, "t.json")
    write_timeline(m.tl, [("MIC", m.tone), ("BOARD", m.tone)], RATE)
    m.long_tl = os.path.join(d, "long.json")
    write_timeline(m.long_tl, [("MIC", m.tone), ("BOARD", m.tone)], RATE * 60 * 20)
    m.wav = os.path.join(d, "sine.wav")
    with wave.open(m.wav, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(array.array("h", (int(8000 * math.sin(2 * math.pi * 440 * i / RATE)) for i in range(RATE))).tobytes())
    if shutil.which("ffmpeg"):
        m.jpegs = os.path.join(d, "frames")
        os.mkdir(m.jpegs)
        m.clip = os.path.join(d, "clip.mp4")
        for args in (["-f", "lavfi", "-i", "color=white:s=64x64:d=0.1", "-frames:v", "1",
                      os.path.join(m.jpegs, "f001.jpg")],
                     ["-f", "lavfi", "-i", "testsrc=s=64x64:r=10:d=1", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                      m.clip]):
            subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True, timeout=60)
    yield m
    shutil.rmtree(d, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# Running a program.

@dataclass
class Run:
    status: int
    out: bytes
    err: bytes


def spawn(args, cwd, stdout=None, as_user=None, fsize=None, env=None):
    """Starts a program with standard error on a pipe (standard output on `stdout`: a file
    object, "closed", or a pipe), SIGTERM, SIGINT, SIGHUP, SIGPIPE and SIGXFSZ at their
    defaults, optionally as another user and under a file-size limit."""
    closed = stdout == "closed"

    def child():
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGPIPE, signal.SIGXFSZ):
            signal.signal(sig, signal.SIG_DFL)
        if fsize is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
        if as_user:
            os.setgroups([])
            os.setgid(as_user[1])
            os.setuid(as_user[0])
        if closed:
            os.close(1)
        os.umask(0o022)

    return subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE if stdout in (None, "closed") else stdout,
                            stderr=subprocess.PIPE, preexec_fn=child, env=env,
                            close_fds=True)


def finish(p, timeout=300):
    out, err = p.communicate(timeout=timeout)
    return Run(p.returncode, out or b"", err or b"")


def run(args, cwd, **kw):
    return finish(spawn(args, cwd, **kw))


def wait_for(proc, ready, what):
    """Waits until `ready()` holds; fails when the program ended first."""
    while not ready():
        if proc.poll() is not None:
            pytest.fail(f"the program ended before {what}: {proc.stderr.read()!r}")
        time.sleep(0.002)


# ---------------------------------------------------------------------------------------------
# What stands at an output path.

def entry(path):
    """What stands at `path`, to compare before and after: its kind, mode, owner, and the bytes
    of a file (a link's text, a folder's names)."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    kind = stat.S_IFMT(st.st_mode)
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            body = f.read()
    elif stat.S_ISLNK(st.st_mode):
        body = os.readlink(path)
    elif stat.S_ISDIR(st.st_mode):
        body = sorted(os.listdir(path))
    else:
        body = st.st_rdev
    return kind, stat.S_IMODE(st.st_mode), st.st_uid, body


def is_update_lock(path):
    """Whether `path` is the lock that updates of a file in its folder make and leave there (the
    probe store's)."""
    return os.path.basename(path) == ".quarn.lock"


def tree(folder):
    """Every entry below `folder` (links not followed) with what stands there."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            out[os.path.relpath(p, folder)] = entry(p)
    return out


class FifoReader:
    """Reads a FIFO on a thread from when a writer opens it until the writer closes it."""

    def __init__(self, path):
        self.path, self.data = path, b""
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        with open(self.path, "rb") as f:
            self.data = f.read()

    def close(self):
        if self.thread.is_alive():
            # Nobody opened it: a writer of our own lets the reader end.
            fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            os.close(fd)
        self.thread.join(10)


# ---------------------------------------------------------------------------------------------
# The outputs. Each knows how to run its program for a target path and what its product is.

@dataclass
class Outcome:
    status: int
    said: str      # standard error and the status lines, as text
    target: str


class Output:
    replaces = True      # a regular file there is replaced (else never: "Output already exists")
    folder_made = False  # a missing folder is made for it
    product_size = None
    name = "out"         # the target's file name in the row's folder

    def __init__(self, media):
        self.m = media

    def is_product(self, data):
        return len(data) == self.product_size

    def reason(self, kind, why):
        """What a refusal of `kind` says, of which `why` is the programs' text."""
        return why

    def exists_said(self, target):
        """What a run that never writes over anything says of a target that stands there."""
        return f"Output already exists: {target}"

    def beside(self, kind):
        """What a run that succeeds may make beside its target (relative to the row's folder)."""
        return set()

    def run(self, target, cwd, **kw):
        raise NotImplementedError

    def long_run(self, target, cwd):
        raise NotImplementedError


class Mix(Output):
    product_size = MIX_BYTES

    def args(self, target, tl=None, extra=()):
        return [BIN["mixrun"], "render", tl or self.m.tl, target, *extra]

    def run(self, target, cwd, **kw):
        r = run(self.args(target), cwd, **kw)
        return Outcome(r.status, r.err.decode(errors="replace"), target)

    def long_run(self, target, cwd):
        return spawn(self.args(target, self.m.long_tl), cwd, stdout=subprocess.DEVNULL)

    def started(self, target):
        folder = os.path.dirname(target)
        return lambda: any(n.endswith(".tmp") and os.path.getsize(os.path.join(folder, n)) > (1 << 20)
                           for n in os.listdir(folder))


class Stem(Mix):
    """Lane MIC's stem, named after the target, in the target's folder; BOARD.wav beside it."""
    name = "out.wav"
    product_size = STEM_BYTES
    folder_made = True

    def args(self, target, tl=None, extra=()):
        stem = os.path.basename(target)[:-len(".wav")]
        return [BIN["mixrun"], "render", tl or self.m.tl, "--stems", os.path.dirname(target), "--lanes",
                f"MIC={stem},BOARD", *extra]


class Progress(Output):
    """The progress file of a stem render into the folder "progress-stems" of the row."""
    done = b'{"rendered_s":1.000,"total_s":1.000,"lanes":2,"done":true}'

    def is_product(self, data):
        # A file holds the last line; a device or FIFO every line, one a line.
        return data == self.done or data.endswith(b"\n" + self.done + b"\n") or data == self.done + b"\n"

    def args(self, target, cwd, tl=None):
        return [BIN["mixrun"], "render", tl or self.m.tl, "--stems", os.path.join(cwd, "progress-stems"),
                "--progress", target]

    def run(self, target, cwd, **kw):
        r = run(self.args(target, cwd), cwd, **kw)
        return Outcome(r.status, r.err.decode(errors="replace"), target)

    def long_run(self, target, cwd):
        return spawn(self.args(target, cwd, self.m.long_tl), cwd, stdout=subprocess.DEVNULL)

    def started(self, target):
        return lambda: os.path.exists(target) and os.path.getsize(target) > 0 and open(target, "rb").read() != EARLIER


class RenderMode(Output):
    name = "out.mp4"
    replaces = False

    def is_product(self, data):
        return data[4:8] == b"ftyp"

    def plan(self, target, cwd, frames=5):
        # A long render shows black frames only: no clip ends before it does.
        shots = [{"clip": self.m.clip, "out_f0": 0, "out_f1": frames, "src_start_s": 0.0, "rotation": 0,
                  "zoom_a": 1.0, "zoom_b": 1.0, "crop": [], "crop_w": 1.0, "crop_h": 1.0}] if frames <= 10 else []
        plan = {"output": target, "width": 64, "height": 64, "fps_num": 10, "fps_den": 1, "codec": "h264",
                "bitrate": None, "total_frames": frames, "shots": shots}
        path = os.path.join(cwd, "plan.json")
        with open(path, "w") as f:
            json.dump(plan, f)
        os.chmod(path, 0o644)
        return path

    def run(self, target, cwd, **kw):
        r = run([BIN["quarn_ko"], "--quarn-render", self.plan(target, cwd)], cwd, **kw)
        return Outcome(r.status, r.out.decode(errors="replace") + r.err.decode(errors="replace"), target)

    def long_run(self, target, cwd):
        return spawn([BIN["quarn_ko"], "--quarn-render", self.plan(target, cwd, frames=100000)], cwd)

    def started(self, target):
        folder = os.path.dirname(target)
        return lambda: any(n.startswith(".quarn-render-") for n in os.listdir(folder))


class AnalyzeMode(Output):
    replaces = False

    def is_product(self, data):
        return data.startswith(b"[") and data.endswith(b"]\n")

    def run(self, target, cwd, **kw):
        path = os.path.join(cwd, "request.json")
        with open(path, "w") as f:
            json.dump({"clip": self.m.clip, "rotation": 0, "fps": 1.0, "max_side": 64, "out": target}, f)
        os.chmod(path, 0o644)
        r = run([BIN["quarn_ko"], "--quarn-analyze", path], cwd, **kw)
        return Outcome(r.status, r.out.decode(errors="replace") + r.err.decode(errors="replace"), target)


class PyWriter(Output):
    """A Python writer, run by a child of this interpreter as `code` with the target and `args`:
    what it said is its standard error (on a failure, the traceback's last line)."""
    code = ""

    def args(self, target, cwd):
        return []

    def reason(self, kind, why):
        return "Is a directory" if kind in ("folder", "link-to-folder") else why

    def run(self, target, cwd, **kw):
        if kw.get("as_user") and not python_runs_as(kw["as_user"]):
            pytest.skip("the interpreter is out of that user's reach")
        r = run([sys.executable, "-c", self.code, target, *self.args(target, cwd)], cwd,
                env={**os.environ, **WRITER_ENV}, **kw)
        return Outcome(r.status, r.err.decode(errors="replace"), target)


def python_runs_as(user, checked={}):
    if user not in checked:
        try:
            checked[user] = run([sys.executable, "-c", ""], "/", as_user=user).status == 0
        except PermissionError:
            checked[user] = False
    return checked[user]


class Cut(PyWriter):
    """harvest.cut_sample_wav: ffmpeg cuts half a second of a WAV into the target, whose missing
    folders are made with it."""
    name = "out.wav"
    folder_made = True
    code = """import sys
from types import SimpleNamespace
from vontra_ko.modules.audio.mix import harvest
from vontra_ko.modules.ingest.audio_input import AudioSelection
target, wav = sys.argv[1:]
harvest.cut_sample_wav(SimpleNamespace(path=wav, audition_frames=None, input_args=()), 0.0, 0.5, target,
                       selection=AudioSelection(wav, 0, ["-map", "0:a:0"]))
"""

    def args(self, target, cwd):
        return [self.m.wav]

    def is_product(self, data):
        return data[:4] == b"RIFF" and data[8:12] == b"WAVE" and len(data) >= 24000 * 4

    def beside(self, kind):
        return {"missing"} if kind == "missing-folder" else set()


class Conform(PyWriter):
    """The run's chain conforming a clip's sound (scripts/run_chain.py): ffmpeg writes the PCM,
    the target, in its device's folder, which is made for it; its sidecar goes beside it."""
    name = "out.s24le"
    folder_made = True
    product_size = RATE * 6
    code = """import sys
from pathlib import Path
sys.path.insert(0, sys.argv[3])
import run_chain
target, wav = Path(sys.argv[1]), Path(sys.argv[2])
run_chain.conform(run_chain.PlacedClip("c", target.parent.name, target.stem, wav, 0.0, 1.0, False, True),
                  target.parent.parent)
"""

    def args(self, target, cwd):
        return [self.m.wav, SCRIPTS]

    def beside(self, kind):
        return {"missing", "missing/out.json"} if kind == "missing-folder" else {"out.json"}


class ProbeStore(PyWriter):
    """The project's probe store: read, changed and written back."""
    name = "probe_store.json"
    record = {"a.mp4": {"mtime": 1, "size": 2, "probe": {}}}
    code = """import os, sys
from vontra_ko.modules.ingest import probe_store
probe_store.store_probes(os.path.dirname(sys.argv[1]), "CAM", {"a.mp4": {"mtime": 1, "size": 2, "probe": {}}},
                         kind="camera")
"""

    def is_product(self, data):
        return json.loads(data) == {"camera": {"CAM": self.record}}


class StateFile(PyWriter):
    """A state file of the clip timing observation (paths.staged_output): published once, never
    over anything."""
    replaces = False
    code = """import os, sys
from vontra_ko.modules.ingest import paths
target, root = sys.argv[1:]
with paths.staged_output(target, [root]) as (fd, tmp, publish):
    os.write(fd, b"{}")
    publish()
"""

    def args(self, target, cwd):
        return [cwd]

    def is_product(self, data):
        return data == b"{}"

    def exists_said(self, target):
        return f"File exists: '{target}'"


OUTPUTS = {"mix": Mix, "stem": Stem, "progress": Progress, "render": RenderMode, "analyze": AnalyzeMode,
           "cut": Cut, "conform": Conform, "probe-store": ProbeStore, "state": StateFile}
NEEDS = {"mix": "mixrun", "stem": "mixrun", "progress": "mixrun", "render": "quarn_ko", "analyze": "quarn_ko",
         "cut": "writers", "conform": "writers", "probe-store": "writers", "state": "writers"}


# ---------------------------------------------------------------------------------------------
# The kinds of target, each made in a folder `d` at the path `t` (d's entry "out"), with what the
# row expects of the run.

# What stood at a target before (a JSON text, which a writer that reads its file first takes too).
EARLIER = b'"earlier"'


def make_regular(mode, owner=None):
    def make(t, d, m):
        with open(t, "wb") as f:
            f.write(EARLIER)
        os.chmod(t, mode)
        if owner:
            os.chown(t, *owner)
    return make


def make_hard_link(t, d, m):
    with open(os.path.join(d, "other-name"), "wb") as f:
        f.write(EARLIER)
    os.link(os.path.join(d, "other-name"), t)


def make_dangling(t, d, m):
    os.symlink("elsewhere/written-here", t)
    os.mkdir(os.path.join(d, "elsewhere"))


def make_link_to_folder(t, d, m):
    os.mkdir(os.path.join(d, "a-folder"))
    with open(os.path.join(d, "a-folder", "keep"), "wb") as f:
        f.write(b"keep")
    os.symlink("a-folder", t)


def make_folder(t, d, m):
    os.mkdir(t)
    with open(os.path.join(t, "keep"), "wb") as f:
        f.write(b"keep")


def make_fifo(t, d, m):
    os.mkfifo(t)


def make_foreign_link_in_shared_folder(t, d, m):
    """The row's folder shared as /tmp is (sticky, everyone writes), and in it another user's link
    at the target to a file of the running user's, in a folder only that user enters."""
    os.chmod(d, 0o1777)
    private = os.path.join(d, "private")
    os.mkdir(private, 0o700)
    with open(os.path.join(private, "victim"), "wb") as f:
        f.write(EARLIER)
    os.chmod(os.path.join(private, "victim"), 0o600)
    os.symlink(os.path.join(private, "victim"), t)
    os.chown(t, *nobody(), follow_symlinks=False)


def daemon():
    try:
        pw = pwd.getpwnam("daemon")
        return pw.pw_uid, pw.pw_gid
    except KeyError:
        return None


def make_foreign_link_on_the_way(t, d, m, runner=None, planter=None):
    """The row's folder shared, and in it another user's link standing for the target's folder
    ("dir"), to a folder only the running user enters: a writer that follows it writes there."""
    os.chmod(d, 0o1777)
    victim = os.path.join(d, "private", "victim")
    os.makedirs(victim, 0o700)
    if runner:
        os.chown(os.path.dirname(victim), *runner)
        os.chown(victim, *runner)
    os.symlink(victim, os.path.dirname(t))
    os.chown(os.path.dirname(t), *(planter or nobody()), follow_symlinks=False)


def make_foreign_link_on_the_way_of_nobody(t, d, m):
    """The same, the run as nobody and the link a third user's (daemon)."""
    if not daemon():
        pytest.skip("a third user needs the user daemon")
    make_foreign_link_on_the_way(t, d, m, runner=nobody(), planter=daemon())


def make_foreign_folder(t, d, m, runner=None, owner=None):
    """The row's folder shared, and in it another user's folder as the target's folder ("dir"),
    holding that user's link at the target to a file of the running user's in a folder only that
    user enters: the stems' folder another user made first in /tmp."""
    os.chmod(d, 0o1777)
    private = os.path.join(d, "private")
    os.mkdir(private, 0o700)
    victim = os.path.join(private, "victim")
    with open(victim, "wb") as f:
        f.write(EARLIER)
    os.chmod(victim, 0o600)
    if runner:
        os.chown(private, *runner)
        os.chown(victim, *runner)
    os.mkdir(os.path.dirname(t), 0o755)
    os.symlink(victim, t)
    for made in (t, os.path.dirname(t)):
        os.chown(made, *(owner or nobody()), follow_symlinks=False)


def make_foreign_folder_of_nobody(t, d, m):
    """The same, the run as nobody and the folder a third user's (daemon)."""
    if not daemon():
        pytest.skip("a third user needs the user daemon")
    make_foreign_folder(t, d, m, runner=nobody(), owner=daemon())


def make_foreign_folder_above(t, d, m):
    """The row's folder shared, another user's folder in it ("dir"), and in that the running
    user's folder that holds the target ("dir/sub"): the other user may swap "sub" at any time."""
    os.chmod(d, 0o1777)
    os.makedirs(os.path.dirname(t), 0o755)
    os.chown(os.path.dirname(os.path.dirname(t)), *nobody())


def make_open_folder_through_own_link(t, d, m):
    """The running user's own link ("mine") to a folder of the user's that everyone may write to
    and that is not sticky ("open"): another user may put a link in place of the target."""
    os.mkdir(os.path.join(d, "open"))
    os.chmod(os.path.join(d, "open"), 0o777)
    os.symlink("open", os.path.dirname(t))


def make_foreign_node_in_shared_folder(make_node):
    """The row's folder shared, and another user's node (a FIFO, a device, a file) at the target."""
    def make(t, d, m):
        os.chmod(d, 0o1777)
        make_node(t, d, m)
        os.chmod(t, 0o666)
        os.chown(t, *nobody())
    return make


def make_device(rdev):
    def make(t, d, m):
        if not ROOT:
            pytest.skip("a device node needs root")
        os.mknod(t, 0o666 | stat.S_IFCHR, rdev)
    return make


def make_read_only(t, d, m):
    """The user's file on a file system of the test's own, mounted read-only (the target's folder)."""
    folder = os.path.dirname(t)
    os.mkdir(folder)
    if not ROOT or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", folder]).returncode != 0:
        pytest.skip("a file system of our own needs root")
    make_regular(0o644)(t, d, m)
    subprocess.run(["mount", "-o", "remount,ro", folder], check=True)


NULL_DEVICE, FULL_DEVICE = os.makedev(1, 3), os.makedev(1, 7)


@dataclass
class Kind:
    make: object = None          # (t, d, media): makes what stands at t
    as_nobody: bool = False
    expect: str = "written"      # written | refused | in_place | full | missing_folder
    why: str = ""                # a part of the message a refusal gives
    folder: str = ""             # the target's folder in the row's folder, when not the row's own
    refused: str = ""            # a folder on the way the refusal names, in the row's folder
    planted: bool = False        # something stands at the target (a writer that never replaces says so)


KINDS = {
    "absent": Kind(),
    "regular-0644": Kind(make_regular(0o644)),
    "regular-0600": Kind(make_regular(0o600)),
    "regular-0444-as-nobody": Kind(make_regular(0o444), as_nobody=True, expect="refused", why="Permission denied"),
    "another-users-file": Kind(make_regular(0o644, owner=nobody())),
    # Followed, it would let that user choose which of the running user's files is replaced.
    "another-users-link-in-a-shared-folder": Kind(make_foreign_link_in_shared_folder, expect="refused",
                                                  why="Permission denied"),
    # Whatever the system's fs.protected_* settings, that user chooses nothing the run writes to:
    # not the folder it writes in, nor a FIFO or device that takes the run's bytes (a FIFO nobody
    # reads would hold the run for ever), nor a file that leaves them in that user's hands.
    "another-users-link-on-the-way-in-a-shared-folder": Kind(make_foreign_link_on_the_way, expect="refused",
                                                             why="Permission denied"),
    "another-users-link-on-the-way-in-a-shared-folder-as-nobody": Kind(make_foreign_link_on_the_way_of_nobody,
                                                                       as_nobody=True, expect="refused",
                                                                       why="Permission denied"),
    # No folder on the way that another user controls, at any place on it: the target's folder,
    # a folder above it, one reached through the user's own link; the message names it.
    "another-users-folder-in-a-shared-folder": Kind(make_foreign_folder, expect="refused", why="nobody (uid 65534)",
                                                    folder="dir", refused="dir", planted=True),
    "another-users-folder-in-a-shared-folder-as-nobody": Kind(make_foreign_folder_of_nobody, as_nobody=True,
                                                              expect="refused", why="(uid 1)", folder="dir",
                                                              refused="dir", planted=True),
    "another-users-folder-above-in-a-shared-folder": Kind(make_foreign_folder_above, expect="refused",
                                                          why="nobody (uid 65534)", folder="dir/sub", refused="dir"),
    "a-folder-others-may-write-through-the-users-own-link": Kind(make_open_folder_through_own_link,
                                                                 expect="refused", folder="mine", refused="open"),
    "another-users-fifo-in-a-shared-folder": Kind(make_foreign_node_in_shared_folder(make_fifo), expect="refused",
                                                  why="Permission denied"),
    "another-users-device-in-a-shared-folder": Kind(make_foreign_node_in_shared_folder(make_device(NULL_DEVICE)),
                                                    expect="refused", why="Permission denied"),
    "another-users-file-in-a-shared-folder": Kind(make_foreign_node_in_shared_folder(make_regular(0o644)),
                                                  expect="refused", why="Permission denied"),
    "hard-link": Kind(make_hard_link),
    "dangling-link": Kind(make_dangling),
    "link-to-folder": Kind(make_link_to_folder, expect="refused", why="cartella"),
    "folder": Kind(make_folder, expect="refused", why="cartella"),
    "fifo": Kind(make_fifo, expect="in_place"),
    "device": Kind(make_device(NULL_DEVICE), expect="in_place"),
    "full-device": Kind(make_device(FULL_DEVICE), expect="full", why="No space left on device"),
    "missing-folder": Kind(expect="missing_folder", why="No such file or directory"),
    "read-only-file-system": Kind(make_read_only, expect="refused", why="Read-only file system"),
}


def target_path(out, kind, d):
    folder = KINDS[kind].folder or {"missing-folder": "missing", "read-only-file-system": "read-only",
                                    "another-users-link-on-the-way-in-a-shared-folder": "dir",
                                    "another-users-link-on-the-way-in-a-shared-folder-as-nobody": "dir"}.get(kind)
    return os.path.join(d, folder, out.name) if folder else os.path.join(d, out.name)


def check_target(out, kind, k, d, t, before, r):
    """What a run left at and around its target, by the kind of target."""
    said = r.said
    expect = k.expect
    on_the_way = kind.startswith("another-users-link-on-the-way") or bool(k.refused)
    if not out.replaces and k.make and expect not in ("missing_folder",) and (not on_the_way or k.planted):
        expect = "exists"
    if expect == "missing_folder" and out.folder_made:
        expect = "written"
    if expect == "written":
        assert r.status == 0, said
        written = os.path.realpath(t) if kind == "dangling-link" else t
        st = os.lstat(written)
        assert stat.S_ISREG(st.st_mode), kind
        with open(written, "rb") as f:
            assert out.is_product(f.read())
        if before is not None and kind != "dangling-link":
            # The replaced file's mode and owner, and another name keeps the earlier content.
            assert (stat.S_IMODE(st.st_mode), st.st_uid) == (before[1], before[2])
        if kind == "dangling-link":
            assert os.path.islink(t)
        if kind == "hard-link":
            assert entry(os.path.join(d, "other-name"))[3] == EARLIER
    elif expect == "in_place":
        assert r.status == 0, said
        assert entry(t)[:2] == before[:2], "the node is still what it was"
    elif expect == "full":
        assert r.status == 1, said
        assert entry(t)[:2] == before[:2]
        assert t in said and out.reason(kind, k.why) in said, said
    elif expect == "exists":
        assert r.status == 1, said
        assert entry(t) == before
        # (or, where another user's folder holds it, that folder's refusal, whichever comes first)
        assert out.exists_said(t) in said or (k.planted and os.path.join(d, k.refused) in said), said
    else:  # refused, or a missing folder
        assert r.status in (1, 2), said
        assert entry(t) == before
        # A refused folder on the way may be what the message names (the stems' folder).
        named = t in said or (on_the_way and os.path.dirname(t) in said)
        assert named and out.reason(kind, k.why) in said, said
        # A folder on the way that another user controls is named, whichever the output.
        assert not k.refused or os.path.join(d, k.refused) in said, said


# ---------------------------------------------------------------------------------------------
# The table.

@dataclass
class Case:
    id: str
    check: object
    needs: tuple = ()
    marks: list = field(default_factory=list)


CASES = []


def case(id, needs, marks=()):
    def register(fn):
        CASES.append(Case(id, fn, tuple(needs), list(marks)))
        return fn
    return register


@pytest.fixture
def work():
    """A folder of the test's own that other users may enter (a run as nobody reads the media),
    and no one but its owner may write to (the writers refuse one that others may)."""
    d = tempfile.mkdtemp(prefix="every-output-")
    os.chmod(d, 0o755)
    yield d
    for dirpath, _, _ in os.walk(d):
        if os.path.ismount(dirpath):
            subprocess.run(["umount", dirpath], check=False)
    shutil.rmtree(d, ignore_errors=True)


def output_kind_case(out_name, kind):
    def check(m, d):
        out = OUTPUTS[out_name](m)
        k = KINDS[kind]
        if k.as_nobody and not (ROOT and nobody()):
            pytest.skip("running as another user needs root and the user nobody")
        if kind.startswith("another-users-") and not (ROOT and nobody()):
            pytest.skip("another user's file or link needs root and the user nobody")
        t = target_path(out, kind, d)
        rel = os.path.relpath(t, d)
        if k.as_nobody:
            os.chown(d, *nobody())  # the row's folder is the running user's
        if k.make:
            k.make(t, d, m)
        if out_name == "stem" and kind != "missing-folder":
            # A stem of an earlier render beside it: replaced only together with the target.
            with open(os.path.join(d, "BOARD.wav"), "wb") as f:
                f.write(EARLIER)
        before = entry(t)
        others = {p: e for p, e in tree(d).items() if p != rel}
        # Another user's FIFO gets a reader too: a writer that takes it shows, rather than hangs.
        reader = FifoReader(t) if "fifo" in kind and out.replaces else None
        try:
            r = out.run(t, d, as_user=nobody() if k.as_nobody else None)
        finally:
            if reader:
                reader.close()
        # Nothing beside the target but what the run was asked to write.
        after = {p: e for p, e in tree(d).items() if p != rel and not is_update_lock(p)}
        made = set(after) - set(others)
        allowed = {"plan.json", "request.json"}
        if out_name == "progress" and r.status == 0:
            allowed |= {"progress-stems", "progress-stems/MIC.wav", "progress-stems/BOARD.wav"}
        if out_name == "stem" and r.status == 0:
            allowed |= {"missing", "missing/BOARD.wav"} if kind == "missing-folder" else {"BOARD.wav"}
        if kind == "dangling-link" and r.status == 0:
            allowed |= {"elsewhere/written-here"}
        if r.status == 0:
            allowed |= out.beside(kind)
        assert made <= allowed, sorted(made - allowed)
        replaced = {"BOARD.wav"} if out_name == "stem" and r.status == 0 else set()
        changed = [p for p, e in others.items() if after.get(p) != e and not p.startswith("elsewhere") and p not in replaced]
        assert not changed, f"changed: {changed}"
        check_target(out, kind, k, d, t, before, r)
        if reader and k.expect == "in_place":
            assert out.is_product(reader.data), len(reader.data)
        elif reader:
            assert reader.data == b"", len(reader.data)
    return check


for _out in OUTPUTS:
    for _kind in KINDS:
        CASES.append(Case(f"{_out}:{_kind}", output_kind_case(_out, _kind), (NEEDS[_out],)))


# Another output of the same run, and an input, as the target.

@case("progress:a-stem-of-the-same-run", ["mixrun"])
def _(m, d):
    stems = os.path.join(d, "st")
    os.mkdir(stems)
    with open(os.path.join(stems, "MIC.wav"), "wb") as f:
        f.write(EARLIER)
    before = tree(d)
    r = run([BIN["mixrun"], "render", m.tl, "--stems", stems, "--progress", os.path.join(stems, "MIC.wav")], d)
    assert r.status == 1, r.err
    assert os.path.join(stems, "MIC.wav").encode() in r.err
    assert tree(d) == before


@case("mix,progress,stem:an-input-of-the-run", ["mixrun"])
def _(m, d):
    stems = os.path.join(d, "st")
    os.mkdir(stems)
    os.symlink(m.tone, os.path.join(stems, "MIC.wav"))
    before, tl_before = tree(d), entry(m.tl)
    for args in ([m.tl, m.tl], [m.tl, "--stems", os.path.join(d, "other"), "--progress", m.tl],
                 [m.tl, "--stems", stems]):
        r = run([BIN["mixrun"], "render", *args], d)
        assert r.status == 1, r.err
        assert b"il render non scrive sopra i file che legge" in r.err, r.err
    assert tree(d) == before and entry(m.tl) == tl_before


@case("render:the-clip-it-reads", ["quarn_ko"])
def _(m, d):
    before = entry(m.clip)
    r = RenderMode(m).run(m.clip, d)
    assert r.status == 1 and f"Output already exists: {m.clip}" in r.said
    assert entry(m.clip) == before


# A full disk: a file-size limit, a small file system of its own, standard output on a full
# device or closed.

def limited(out_name, fsize):
    def check(m, d):
        out = OUTPUTS[out_name](m)
        t = os.path.join(d, out.name)
        if out.replaces:
            with open(t, "wb") as f:
                f.write(EARLIER)
            os.chmod(t, 0o644)
        before = tree(d)
        r = out.run(t, d, fsize=fsize)
        assert r.status == 1, (r.status, r.said)
        assert "File too large" in r.said and t in r.said, r.said
        assert {p: e for p, e in tree(d).items() if p not in ("plan.json", "request.json") and not is_update_lock(p)} \
            == {p: e for p, e in before.items() if p not in ("plan.json", "request.json")}
    return check


for _out, _limit in (("mix", 100000), ("stem", 100000), ("render", 2000), ("analyze", 10), ("cut", 10000),
                     ("conform", 100000), ("probe-store", 10)):
    CASES.append(Case(f"{_out}:file-size-limit", limited(_out, _limit), (NEEDS[_out],)))


def small_disk(out_name):
    def check(m, d):
        if not ROOT or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", d]).returncode != 0:
            pytest.skip("a file system of our own needs root")
        os.chmod(d, 0o755)
        out = OUTPUTS[out_name](m)
        t = os.path.join(d, out.name)
        with open(t, "wb") as f:
            f.write(EARLIER)
        before = tree(d)
        r = run(out.args(t, extra=("--end", str(RATE * 10))), d)
        assert r.status == 1, r.err
        assert b"No space left on device" in r.err, r.err
        assert t.encode() in r.err or os.path.join(d, "BOARD.wav").encode() in r.err, r.err
        assert tree(d) == before
    return check


for _out in ("mix", "stem"):
    CASES.append(Case(f"{_out}:full-file-system", small_disk(_out), ("mixrun",)))


def full_disk(out_name):
    """The target's folder on a small file system of the test's own that is full before the run
    starts: the run fails naming its target and the reason, and leaves everything there as it was."""
    def check(m, d):
        disk = os.path.join(d, "disk")
        os.mkdir(disk)
        if not ROOT or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", disk]).returncode != 0:
            pytest.skip("a file system of our own needs root")
        os.chmod(disk, 0o755)
        out = OUTPUTS[out_name](m)
        t = os.path.join(disk, out.name)
        if out.replaces:
            with open(t, "wb") as f:
                f.write(EARLIER)
        with open(os.path.join(disk, "filler"), "wb", buffering=0) as f:
            with pytest.raises(OSError):
                while True:
                    f.write(b"\0" * 4096)
        before = tree(disk)
        r = out.run(t, d)
        assert r.status == 1, r.said
        assert "No space left on device" in r.said, r.said
        assert t in r.said or os.path.join(disk, "BOARD.wav") in r.said, r.said
        assert {p: e for p, e in tree(disk).items() if not is_update_lock(p)} == before
    return check


# (A state file's bytes are its caller's to write: the writer hands out the descriptor.)
for _out in ("mix", "stem", "progress", "render", "analyze", "cut", "conform", "probe-store"):
    CASES.append(Case(f"{_out}:a-file-system-already-full", full_disk(_out), (NEEDS[_out],)))


def stdout_run(program, m, d):
    return {
        "mixrun": lambda **kw: run([BIN["mixrun"], "render", m.tl, os.path.join(d, "o.wav")], d, **kw),
        "mixrun-stems": lambda **kw: run([BIN["mixrun"], "render", m.tl, "--stems", os.path.join(d, "st")], d, **kw),
        "soundvet": lambda **kw: run([BIN["soundvet"], "offline", "--cycles", "0", "--sustain-minutes", "0",
                                      "--lanes", "1", "--dir", os.path.join(d, "fixture")], d, **kw),
        "framevet": lambda **kw: run([BIN["framevet"], "decode", "--files", m.clip, "--seconds", "0.2"], d, **kw),
        "quarn_ko": lambda **kw: run([BIN["quarn_ko"], "--quarn-render", RenderMode(m).plan(os.path.join(d, "o.mp4"), d)],
                                     d, **kw),
        "noisetag": lambda **kw: run([BIN["noisetag"], m.wav], d, **kw),
        "dialscan": lambda **kw: run([BIN["dialscan"], m.jpegs], d, **kw),
    }[program]


def standard_output(program, how):
    """A run whose report standard output does not take fails (never with status 0), and what it
    would have published stays as it was: the earlier mix, the earlier stems, no render."""
    def check(m, d):
        for name in ("o.wav", "st/MIC.wav", "st/BOARD.wav"):
            os.makedirs(os.path.dirname(os.path.join(d, name)), exist_ok=True)
            with open(os.path.join(d, name), "wb") as f:
                f.write(EARLIER)
        before = tree(d)
        if how == "full-device":
            if not ROOT:
                pytest.skip("a device node needs root")
            full = os.path.join(d, "full")
            os.mknod(full, 0o666 | stat.S_IFCHR, FULL_DEVICE)
            with open(full, "wb") as f:
                r = stdout_run(program, m, d)(stdout=f)
            reason = b"No space left on device"
        else:
            r = stdout_run(program, m, d)(stdout="closed")
            reason = b"Bad file descriptor"
        assert r.status != 0, r.err
        assert b"standard output" in r.err and reason in r.err, r.err
        assert {p: e for p, e in tree(d).items() if p not in ("full", "plan.json")} == before
    return check


for _program in ("mixrun", "mixrun-stems", "soundvet", "framevet", "quarn_ko", "noisetag", "dialscan"):
    for _how in ("full-device", "closed"):
        CASES.append(Case(f"{_program}:standard-output-{_how}", standard_output(_program, _how),
                          (_program.partition("-")[0],)))


# Interrupted half-way: nothing left, nothing replaced; killed, the same command again cleans up.

def interrupted(out_name, sig):
    def check(m, d):
        out = OUTPUTS[out_name](m)
        t = os.path.join(d, out.name)
        if out.replaces:
            with open(t, "wb") as f:
                f.write(EARLIER)
        before = tree(d)
        p = out.long_run(t, d)
        wait_for(p, out.started(t), "it started writing")
        p.send_signal(sig)
        r = finish(p)
        if sig == signal.SIGKILL:
            r = out.run(t, d)
            assert r.status == 0, r.said
            assert out.is_product(open(t, "rb").read())
            kept = {out.name, "BOARD.wav", "plan.json", "progress-stems", "progress-stems/MIC.wav",
                    "progress-stems/BOARD.wav"}
            assert set(tree(d)) <= kept | set(before), sorted(set(tree(d)) - kept - set(before))
        else:
            assert r.status == (130 if out_name == "render" else 1), (r.status, r.err)
            assert {p: e for p, e in tree(d).items() if p != "plan.json"} == \
                {p: e for p, e in before.items() if p != "plan.json"}
    return check


for _out in ("mix", "stem", "progress", "render"):
    for _sig in (signal.SIGTERM, signal.SIGKILL):
        CASES.append(Case(f"{_out}:{signal.Signals(_sig).name}-half-way", interrupted(_out, _sig), (NEEDS[_out],)))


# Killed at each step of its publication (strace ends the render at the step's system call): a
# later run, a render that writes nothing (a file-size limit of 0) or a Python writer, finds the
# user's earlier stems and progress file whole or, once the set was published, the whole new set,
# and nothing else beside them: nothing of the user's is taken for a temporary file and swept.

PUBLISHING_CALLS = "rename,renameat,renameat2,link,linkat,unlink,unlinkat,pwrite64"


def strace_kills():
    """Whether strace is here and may end a program it traces at a system call."""
    if not shutil.which("strace"):
        return False
    with tempfile.TemporaryDirectory() as d:
        probe = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=unlink,unlinkat:signal=SIGKILL",
                                "rm", "-f", os.path.join(d, "x")], stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=60)
    return probe.returncode == -signal.SIGKILL  # strace ends as its program did


@case("stems,progress:SIGKILL-at-each-step-of-publication", ["mixrun", "writers"])
def _(m, d):
    if not strace_kills():
        pytest.skip("strace cannot end a program at a system call here")
    os.mkdir(os.path.join(d, "st"))
    earlier = {"p.json": b"the user's", "st/BOARD.wav": b"earlier BOARD", "st/MIC.wav": b"earlier MIC"}
    paths = [os.path.join(d, name) for name in earlier]
    args = [BIN["mixrun"], "render", m.tl, "--stems", os.path.join(d, "st"), "--progress", paths[0]]

    def render(*traced):
        for path, body in zip(paths, earlier.values()):
            with open(path, "wb") as f:
                f.write(body)
        # LeakSanitizer cannot run under ptrace and ends a sanitized build's run with status 1;
        # the untraced runs below still check its leaks
        leaks_off = ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"), "detect_leaks=0")))
        return run(["strace", "-f", "-qq", *traced, "-e", f"trace={PUBLISHING_CALLS}", *args], d,
                   env={**os.environ, "ASAN_OPTIONS": leaks_off})

    # The calls a whole render makes; strace counts each call apart.
    log = os.path.join(os.path.dirname(d), "calls")
    assert render("-o", log).status == 0
    with open(log) as f:
        calls = sorted({line.split("(")[0].split()[-1] for line in f if "(" in line})
    os.unlink(log)
    steps = 0
    for call in calls:
        for n in range(1, 60):
            killed = render("-o", "/dev/null", "-e", f"inject={call}:signal=SIGKILL:when={n}")
            assert killed.status in (0, -signal.SIGKILL), (call, n, killed.status, killed.err)
            if (steps := steps + 1) % 2:
                later = run(args, d, fsize=0)
                assert later.status == 1 and b"File too large" in later.err, (call, n, later.err)
            else:
                later = finish(python_writer("""import sys
from vontra_ko import userfile
for path in sys.argv[1:]:
    userfile.Output(path).discard()
""", *paths))
                assert later.status == 0 and not later.err, (call, n, later.err)
            found = {}
            for name in earlier:
                with open(os.path.join(d, name), "rb") as f:
                    found[name] = f.read()
            new_set = b'"done":true' in found["p.json"] and all(found[k][:4] in (b"RIFF", b"RF64") for k in found if
                                                               k.endswith(".wav"))
            assert new_set if killed.status == 0 else found == earlier or new_set, (call, n, found)
            assert sorted(tree(d)) == ["p.json", "st", "st/BOARD.wav", "st/MIC.wav"], (call, n, sorted(tree(d)))
            if killed.status == 0:
                break
    assert steps > 10, calls


# Folders of a program's own: the benchmark's PCM, the self-tests' fixtures.

def gone_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


@case("bench:--dir-holding-a-folder-or-link-of-that-name", ["mixrun"])
def _(m, d):
    users = os.path.join(d, "users")
    os.makedirs(os.path.join(d, "quarn-bench"))
    os.makedirs(users)
    for folder in (os.path.join(d, "quarn-bench"), users):
        with open(os.path.join(folder, "mine.txt"), "w") as f:
            f.write("mine")
    sub = os.path.join(d, "linked")
    os.makedirs(sub)
    os.symlink(users, os.path.join(sub, "quarn-bench"))
    before = tree(d)
    for where in (d, sub):
        r = run([BIN["mixrun"], "bench", "--lanes", "1", "--minutes", "0.01", "--dir", where], d)
        assert r.status == 0, r.err
    assert tree(d) == before


@case("bench:--dir-missing-or-a-file", ["mixrun"])
def _(m, d):
    r = run([BIN["mixrun"], "bench", "--lanes", "1", "--minutes", "0.01", "--dir", os.path.join(d, "new", "deep")], d)
    assert r.status == 0, r.err
    assert os.listdir(d) == []
    with open(os.path.join(d, "file"), "w") as f:
        f.write("x")
    r = run([BIN["mixrun"], "bench", "--lanes", "1", "--minutes", "0.01", "--dir", os.path.join(d, "file")], d)
    assert r.status == 1 and os.path.join(d, "file").encode() in r.err, r.err
    assert os.listdir(d) == ["file"]


def long_own_folder(program, d):
    if program == "bench":
        return spawn([BIN["mixrun"], "bench", "--lanes", "1", "--minutes", "60", "--dir", d], d,
                     stdout=subprocess.DEVNULL)
    return spawn([BIN["soundvet"], "offline", "--cycles", "0", "--sustain-minutes", "1", "--lanes", "1", "--dir", d],
                 d, stdout=subprocess.PIPE, env=dict(os.environ, QUARN_AUDIO_OUTPUT="null"))


def own_folder_started(d):
    def ready():
        for dirpath, _, files in os.walk(d):
            if any(os.path.getsize(os.path.join(dirpath, f)) > (1 << 20) for f in files):
                return True
        return False
    return ready


def own_folder_interrupted(program, sig):
    def check(m, d):
        p = long_own_folder(program, d)
        wait_for(p, own_folder_started(d), "it wrote its files")
        if program == "soundvet" and sig != signal.SIGKILL:
            time.sleep(0.5)  # into the sustained run
        p.send_signal(sig)
        r = finish(p)
        if sig == signal.SIGKILL:
            again = run({"bench": [BIN["mixrun"], "bench", "--lanes", "1", "--minutes", "0.01", "--dir", d],
                         "soundvet": [BIN["soundvet"], "offline", "--cycles", "0", "--sustain-minutes", "0",
                                      "--lanes", "1", "--dir", d]}[program], d)
            assert again.status in (0, 1) and b"Traceback" not in again.err, again.err
        else:
            assert r.status != 0
        assert os.listdir(d) == [], os.listdir(d)
    return check


for _program in ("bench", "soundvet"):
    for _sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL):
        CASES.append(Case(f"{_program}:{signal.Signals(_sig).name}-half-way", own_folder_interrupted(_program, _sig),
                          ("mixrun" if _program == "bench" else "soundvet",)))


@case("bench,soundvet,selftest:a-folder-whose-name-is-not-UTF-8", ["mixrun", "soundvet"])
def _(m, d):
    # The fixture's paths stay bytes through the timeline and the engine (which finds every clip
    # and reaches its verdict); the reports show them escaped, and each run removes its folder.
    where = os.path.join(os.fsencode(d), b"Q\xffZ")
    os.mkdir(where)
    runs = [([BIN["mixrun"], "bench", "--lanes", "1", "--minutes", "0.01", "--dir", where], None),
            ([BIN["soundvet"], "offline", "--cycles", "1", "--sustain-minutes", "0", "--lanes", "1", "--dir", where],
             {"QUARN_AUDIO_OUTPUT": "null"}),
            ([BIN["mixrun"], "selftest", "--offline"], {"TMPDIR": where})]
    said = b""
    for args, env in runs:
        r = run(args, d, env=None if env is None else {**os.environ, **env})
        # A verdict of its own (a timing criterion may fail on a loaded machine), never an error.
        assert r.status in (0, 1) and r.err == b"" and b"VERDETTO" in r.out, (args[1], r.out[-300:], r.err)
        said += r.out + r.err
        assert os.listdir(where) == [], os.listdir(where)
    assert b"\xff" not in said and b"Q\\x{ff}Z/quarn-selftest-" in said, said


@case("selftest:what-a-killed-selftest-left", ["mixrun"])
def _(m, d):
    left = os.path.join(d, f"quarn-selftest-{gone_pid()}-0")
    os.makedirs(left)
    with open(os.path.join(left, "tone.pcm"), "wb") as f:
        f.write(b"x" * 100)
    r = run([BIN["mixrun"], "selftest", "--offline"], d, env=dict(os.environ, TMPDIR=d))
    assert r.status == 0, r.err
    assert os.listdir(d) == []


# What a gone process left, swept by the next run as root in a shared temporary folder (sticky,
# as /tmp is): another user's entries under the swept names stay as they are, the user's own go.
# Each program's sweep: (the name a gone process left, whether it is a folder, the run).
SWEEPS = {
    "soundvet": ("quarn-selftest-{}-0", True,
                 lambda m, d: [BIN["soundvet"], "offline", "--cycles", "0", "--sustain-minutes", "0", "--lanes", "1"]),
    "selftest": ("quarn-selftest-{}-0", True, lambda m, d: [BIN["mixrun"], "selftest", "--offline"]),
    "bench": ("quarn-bench-{}-0", True,
              lambda m, d: [BIN["mixrun"], "bench", "--lanes", "1", "--minutes", "0.01", "--dir", d]),
    "mix": ("out.wav.{}.tmp", False, lambda m, d: Mix(m).args(os.path.join(d, "out.wav"))),
    "render": (".quarn-render-{}-0", True,
               lambda m, d: [BIN["quarn_ko"], "--quarn-render", RenderMode(m).plan(os.path.join(d, "out.mp4"), d)]),
}


def sweep_in_a_shared_folder(program):
    def check(m, d):
        if not (ROOT and nobody()):
            pytest.skip("another user's entries need root and the user nobody")
        name, folder, args = SWEEPS[program]
        os.chmod(d, 0o1777)
        theirs, mine = os.path.join(d, name.format(gone_pid())), os.path.join(d, name.format(gone_pid()))
        for path, owner in ((theirs, nobody()), (mine, None)):
            inside = os.path.join(path, "tone.pcm") if folder else path
            if folder:
                os.mkdir(path)
            with open(inside, "wb") as f:
                f.write(EARLIER)
            if owner:
                os.chown(inside, *owner)
                os.chown(path, *owner)
        their_link = os.path.join(d, name.format(gone_pid()))
        os.symlink("elsewhere", their_link)
        os.chown(their_link, *nobody(), follow_symlinks=False)

        def theirs_now():
            return entry(theirs), tree(theirs) if folder else None, entry(their_link)

        before = theirs_now()
        r = run(args(m, d), d, env=dict(os.environ, TMPDIR=d, QUARN_AUDIO_OUTPUT="null"))
        # soundvet without cycles measures nothing and reports a failed verdict: status 1.
        assert r.status in ((0, 1) if program == "soundvet" else (0,)), r.err
        assert theirs_now() == before, sorted(os.listdir(d))
        assert entry(mine) is None, sorted(os.listdir(d))
    return check


for _program in SWEEPS:
    CASES.append(Case(f"{_program}:sweep-beside-another-users-entries", sweep_in_a_shared_folder(_program),
                      ({"soundvet": "soundvet", "render": "quarn_ko"}.get(_program, "mixrun"),)))


def own_folder_limited(program):
    def check(m, d):
        args = {"bench": [BIN["mixrun"], "bench", "--lanes", "1", "--minutes", "0.01", "--dir", d],
                "soundvet": [BIN["soundvet"], "offline", "--cycles", "0", "--sustain-minutes", "0", "--lanes", "1",
                             "--dir", d],
                "selftest": [BIN["mixrun"], "selftest", "--offline"]}[program]
        r = run(args, d, fsize=1000, env=dict(os.environ, TMPDIR=d))
        assert r.status == 1, (r.status, r.err)
        assert b"File too large" in r.err and d.encode() in r.err, r.err
        assert os.listdir(d) == []
    return check


for _program in ("bench", "soundvet", "selftest"):
    CASES.append(Case(f"{_program}:file-size-limit", own_folder_limited(_program),
                      ("soundvet" if _program == "soundvet" else "mixrun",)))


def temporary_folder_missing(program):
    """TMPDIR names a folder that is not there: a run that would write into it says so, naming
    TMPDIR, before anything is written; one given --dir does not need it."""
    def check(m, d):
        args, dir_option = {
            "bench": ([BIN["mixrun"], "bench", "--lanes", "1", "--minutes", "0.01"], True),
            "selftest": ([BIN["mixrun"], "selftest", "--offline"], False),
            "soundvet": ([BIN["soundvet"], "offline", "--cycles", "0", "--sustain-minutes", "0", "--lanes", "1"],
                         True),
        }[program]
        missing = os.path.join(d, "missing")
        env = dict(os.environ, TMPDIR=missing, QUARN_AUDIO_OUTPUT="null")
        r = run(args, d, env=env)
        assert r.status == 1, (r.status, r.err)
        assert missing.encode() + b" (TMPDIR): No such file or directory" in r.err, r.err
        if dir_option:
            r = run([*args, "--dir", d], d, env=env)
            assert r.status in (0, 1) and b"TMPDIR" not in r.err and b"terminate" not in r.err, (r.status, r.err)
        assert os.listdir(d) == []
    return check


for _program in ("bench", "selftest", "soundvet"):
    CASES.append(Case(f"{_program}:temporary-folder-missing", temporary_folder_missing(_program),
                      ("soundvet" if _program == "soundvet" else "mixrun",)))


# A Python writer interrupted half-way: ffmpeg reads its source from a FIFO the test feeds, and
# has written part of the output when the signal comes. The writer ends by that signal, and its
# target, the temporary file and the folders made for it are as they were before the run.

def streaming_wav_header():
    """A WAV header of mono 16-bit sound at 48 kHz whose length is not known (as a pipe's)."""
    return (b"RIFF" + struct.pack("<I", 0xFFFFFFFF) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16)
            + b"data" + struct.pack("<I", 0xFFFFFFFF))


def python_writer_interrupted(out_name, sig):
    def check(m, d):
        out = OUTPUTS[out_name](m)
        t = os.path.join(d, "made", out.name)
        source_folder = tempfile.mkdtemp(prefix="every-output-source-")
        try:
            source = os.path.join(source_folder, "source.wav")
            os.mkfifo(source)
            before = tree(d)
            args = out.args(t, d)
            # (A cut long enough to outlast what the test feeds.)
            code = out.code.replace("0.0, 0.5,", "0.0, 60.0,")
            p = spawn([sys.executable, "-c", code, t, source, *args[1:]], d, env={**os.environ, **WRITER_ENV})
            with open(source, "wb") as f:  # once ffmpeg reads it
                f.write(streaming_wav_header() + b"\0" * (RATE * 2 * 4))
                f.flush()
                wait_for(p, lambda: any(os.path.getsize(os.path.join(dirpath, n)) > 0
                                        for dirpath, _, names in os.walk(d) for n in names if n.endswith(".tmp")),
                         "ffmpeg wrote part of the output")
                p.send_signal(sig)
                r = Run(p.wait(timeout=60), b"", b"")
            finish(p)
        finally:
            shutil.rmtree(source_folder, ignore_errors=True)
        assert r.status == -sig, r.status
        assert tree(d) == before, sorted(set(tree(d)) ^ set(before))
    return check


for _out in ("cut", "conform"):
    for _sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        CASES.append(Case(f"{_out}:{signal.Signals(_sig).name}-half-way", python_writer_interrupted(_out, _sig),
                          ("writers",)))


# A Python writer interrupted at a moment its output changes state (the signal sent as the call
# named returns), and while a write waits for a FIFO that nobody reads: the interrupt waits for
# that change to end, and the writer ends by it with nothing left of its outputs.

INTERRUPTED_WRITER = """import os, signal, sys
from vontra_ko import userfile
t, fifo, moment, sig = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def at(name, when=lambda *a: True):
    real = getattr(os, name)
    def call(*a, **k):
        r = real(*a, **k)
        if when(*a):
            setattr(os, name, real)
            os.kill(os.getpid(), sig)
        return r
    setattr(os, name, call)
if moment == "a-write-waits":
    with userfile.Output(t) as a, userfile.Output(fifo) as b:
        a.file.write(b"x" * 100000)
        b.file.write(b"y" * 1000000)
elif moment == "while-discarded":
    with userfile.Output(t) as a:
        a.file.write(b"x")
        at("close")
        raise ValueError("the writer failed")
else:
    if moment == "a-folder-made":
        at("mkdir")
    else:
        at("open", lambda path, *a: os.fsencode(path).endswith(b".tmp"))
    with userfile.Output(t, folders=True) as a:
        a.file.write(b"x")
"""


def python_writer_interrupted_at(moment, sig):
    def check(m, d):
        t = os.path.join(d, "made", "out.json")
        fifo = os.path.join(d, "fifo")
        os.mkfifo(fifo)
        if moment != "a-folder-made":
            os.mkdir(os.path.dirname(t))
        before = tree(d)
        p = python_writer(INTERRUPTED_WRITER, t, fifo, moment, str(int(sig)))
        if moment == "a-write-waits":
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            try:
                full = fcntl.fcntl(reader, fcntl.F_GETPIPE_SZ)
                queued = lambda: struct.unpack("i", fcntl.ioctl(reader, termios.FIONREAD, b"\0" * 4))[0]
                wait_for(p, lambda: queued() >= full, "its write filled the FIFO")
                p.send_signal(sig)
                r = finish(p)
            finally:
                os.close(reader)
        else:
            r = finish(p)
        assert r.status == -sig, (r.status, r.err)
        if sig != signal.SIGINT:
            assert r.err == b"", r.err
        assert tree(d) == before, sorted(set(tree(d)) ^ set(before))
    return check


for _moment in ("a-folder-made", "the-temporary-file-made", "while-discarded", "a-write-waits"):
    for _sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        CASES.append(Case(f"python-writer:{signal.Signals(_sig).name}-{_moment}",
                          python_writer_interrupted_at(_moment, _sig), ("writers",)))


# The Python writers: what a killed writer left, of either language, goes with the next writer into
# its target, and only what its own user left; a file read, changed and written back by two
# processes at once keeps both changes.

LONG = "\u00e9" * 125 + ".wav"  # 254 bytes: the temporary names cut it


def python_writer(code, *args):
    return spawn([sys.executable, "-c", code, *args], "/", env={**os.environ, **WRITER_ENV})


@case("mix,cut:what-a-killed-writer-of-the-other-language-left", ["mixrun", "writers"])
def _(m, d):
    t = os.path.join(d, LONG)
    mix = Mix(m)
    p = mix.long_run(t, d)
    wait_for(p, mix.started(t), "it started writing")
    p.send_signal(signal.SIGKILL)
    finish(p)
    assert os.listdir(d) != [LONG]
    r = Cut(m).run(t, d)
    assert r.status == 0, r.said
    assert os.listdir(d) == [LONG]
    killed = finish(python_writer("""import os, sys
from vontra_ko import userfile
out = userfile.Output(sys.argv[1])
out.file.write(b"half a file")
out.file.flush()
os.kill(os.getpid(), 9)
""", t))
    assert killed.status == -signal.SIGKILL and len(os.listdir(d)) == 2, (killed.err, os.listdir(d))
    r = run(mix.args(t), d)
    assert r.status == 0, r.err
    assert os.listdir(d) == [LONG]


@case("cut:what-another-user-left", ["writers"])
def _(m, d):
    if not (ROOT and nobody()):
        pytest.skip("another user's file needs root and the user nobody")
    t = os.path.join(d, "out.wav")
    left = f"{t}.{gone_pid()}.tmp"
    with open(left, "wb") as f:
        f.write(EARLIER)
    os.chown(left, *nobody())
    r = Cut(m).run(t, d)
    assert r.status == 0, r.said
    assert sorted(os.listdir(d)) == sorted(["out.wav", os.path.basename(left)])


@case("probe-store:two-processes-storing-at-once", ["writers"])
def _(m, d):
    code = """import sys
from vontra_ko.modules.ingest import probe_store
project, who = sys.argv[1:]
for n in range(200):
    probe_store.store_probes(project, f"{who}-{n}", {"a.mp4": {"mtime": n, "size": 1, "probe": {}}}, kind="audio")
"""
    writers = [python_writer(code, d, who) for who in ("a", "b")]
    for p in writers:
        r = finish(p)
        assert r.status == 0, r.err
    with open(os.path.join(d, "probe_store.json")) as f:
        assert len(json.load(f)["audio"]) == 400
    assert sorted(os.listdir(d)) == [".quarn.lock", "probe_store.json"]


# What the command line asks for, read whole before anything is written.

@case("mix:options-without-their-value", ["mixrun"])
def _(m, d):
    out = os.path.join(d, "out.wav")
    for args in (["--stems"], ["--params"], ["--params="], ["--stems", "--lanes", "MIC"]):
        r = run([BIN["mixrun"], "render", m.tl, out, *args], d)
        assert r.status == 2 and b"manca il valore" in r.err, (args, r.status, r.err)
    assert os.listdir(d) == []


@case("mix:a-raw-clip-without-channels", ["mixrun"])
def _(m, d):
    for channels in (None, 0, 9):
        tl = os.path.join(d, "t.json")
        write_timeline(tl, [("MIC", m.tone)], RATE, channels=channels)
        r = run([BIN["mixrun"], "render", tl, os.path.join(d, "out.wav")], d)
        assert r.status == 1 and m.tone.encode() in r.err and b"\"MIC\"" in r.err, (channels, r.err)
        assert os.listdir(d) == ["t.json"]


@case("mix:an-unknown-key-of-the-parameters-file", ["mixrun"])
def _(m, d):
    params = os.path.join(d, "p.json")
    with open(params, "w") as f:
        json.dump({"mastr": {}, "channels": {"MIC": {"gian_db": -6}}}, f)
    r = run([BIN["mixrun"], "render", m.tl, os.path.join(d, "out.wav"), "--params", params], d)
    assert r.status == 0, r.err
    assert b'"mastr"' in r.err and b'"gian_db"' in r.err and params.encode() in r.err, r.err


@case("stem:a-dangling-stems-folder", ["mixrun"])
def _(m, d):
    os.symlink("nowhere", os.path.join(d, "dangst"))
    r = run([BIN["mixrun"], "render", m.tl, "--stems", os.path.join(d, "dangst")], d)
    assert r.status == 1 and b"dangst" in r.err and b"nowhere" in r.err, r.err
    assert os.listdir(d) == ["dangst"]


@case("texts:no-other-systems-sound-interface", ["mixrun", "soundvet"])
def _(m, d):
    rt = run([BIN["mixrun"], "selftest", "--realtime"], d)
    shown = run([BIN["soundvet"], "--help"], d)
    report = run([BIN["soundvet"], "realtime", "--cycles", "0", "--minutes", "0.01", "--lanes", "1", "--dir", d], d,
                 env=dict(os.environ, QUARN_AUDIO_OUTPUT="null"))
    for text in (rt.out, shown.out, report.out):
        for name in (b"CoreAudio", b"AVAudio", b"AVFAudio"):
            assert name not in text, text
    assert b"build/src/bin/soundvet " not in rt.out
    assert b"device di default" not in report.out and b"uscita nulla" in report.out, report.out


# ---------------------------------------------------------------------------------------------
# Every program's failing paths with a name that could drive the terminal, break the line or
# read as another name: each message shows the name escaped, between double quotes, and none of
# its bytes as they stand.

@dataclass
class Hostile:
    raw: bytes
    escaped: bytes      # as a message shows it, without its quotes
    in_json: bool = True  # a JSON document can name it (the name is UTF-8)

    def shown(self, before=b"", after=b""):
        """A path made of `before`, this name and `after` (plain text both) as messages show it."""
        return b'"' + before + self.escaped + after + b'"'


HOSTILE = [
    Hostile(b"e\x1b[2J", rb"e\u{1b}[2J"),            # clears the terminal
    Hostile(b"n\nl", rb"n\nl"),                       # splits the message
    Hostile(b"c\xc2\x9b" b"31m", rb"c\u{9b}31m"),     # a C1 CSI
    Hostile(b"b\xff", rb"b\x{ff}", in_json=False),    # not UTF-8
    Hostile("r\u202evaw.exe".encode(), rb"r\u{202e}vaw.exe"),  # prints as "rexe.wav"
]
# Bytes no message may hold: what the names above are made of.
RAW = (b"\x1b", b"\xc2\x9b", b"\xff", "\u202e".encode())


def said(r):
    """What a run says: standard error, its report and the command modes' status texts."""
    texts = [r.err, r.out]
    for line in r.out.splitlines():
        try:
            status = json.loads(line)
        except ValueError:
            continue
        if isinstance(status, dict) and "error" in status:
            texts.append(status["error"].encode("utf-8", "surrogateescape"))
    return b"\n".join(texts)


def write_bytes(path, data=b"not media\n"):
    with open(path, "wb") as f:
        f.write(data)


def plan_with(m, d, output="o.mp4", clip=None, lut=None):
    shot = {"clip": clip or m.clip, "out_f0": 0, "out_f1": 2, "src_start_s": 0.0, "rotation": 0, "zoom_a": 1.0,
            "zoom_b": 1.0, "crop": [], "crop_w": 1.0, "crop_h": 1.0, "lut": lut}
    plan = {"output": output, "width": 64, "height": 64, "fps_num": 10, "fps_den": 1, "codec": "h264",
            "bitrate": None, "total_frames": 2, "shots": [shot]}
    with open(os.path.join(d, "plan.json"), "w") as f:
        json.dump(plan, f)
    return [BIN["quarn_ko"], "--quarn-render", "plan.json"]


def request_with(m, d, out="s.json", clip=None):
    with open(os.path.join(d, "request.json"), "w") as f:
        json.dump({"clip": clip or m.clip, "rotation": 0, "fps": 1.0, "max_side": 64, "out": out}, f)
    return [BIN["quarn_ko"], "--quarn-analyze", "request.json"]


def lane_timeline(d, device, path, fmt="s24le"):
    """A timeline of one lane `device` playing the clip at `path`, written to d/t.json."""
    clip = {"clip_name": device, "path": path, "format": fmt, "state": "ready", "start_sample": 0,
            "src_offset_sample": 0, "length_samples": RATE, "channels": 2}
    tl = {"schema_version": 1, "generation": "names", "sample_rate": RATE, "lane0_samples": 0,
          "length_samples": RATE, "grid": {"state": "ready"},
          "lanes": [{"device_id": device, "role": "mic", "kind": "audio", "enabled": True, "lane_hash": "h",
                     "clips": [clip], "envelopes": []}]}
    with open(os.path.join(d, "t.json"), "w") as f:
        json.dump(tl, f)
    return "t.json"


# Each program's failing paths, by row: a function (m, d, h) that makes what the row needs in d
# and gives the command line, run in d, the texts its messages must hold and, where the name comes
# from the environment, the variables to set. A row whose name travels in a JSON document (a
# timeline, a plan, a request) leaves out the name that is not UTF-8.
NAMED = {}


@dataclass
class Row:
    make: object
    in_json: bool


def named(program, row, in_json=False):
    def register(fn):
        NAMED.setdefault(program, {})[row] = Row(fn, in_json)
        return fn
    return register


def at(d, *names):
    """The path of `names` (bytes) in the folder d, made with what is missing of it."""
    path = os.path.join(d.encode(), *names)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    return path


@named("mixrun", "timeline-missing")
def _(m, d, h):
    return [BIN["mixrun"], "render", h.raw + b".json", "o.wav"], [h.shown(after=b".json")]


@named("mixrun", "parameters-missing")
def _(m, d, h):
    return [BIN["mixrun"], "render", m.tl, "o.wav", "--params", h.raw + b".json"], [h.shown(after=b".json")]


@named("mixrun", "mix-in-a-missing-folder")
def _(m, d, h):
    return [BIN["mixrun"], "render", m.tl, h.raw + b"/o.wav"], [h.shown(after=b"/o.wav")]


@named("mixrun", "mix-a-folder")
def _(m, d, h):
    os.mkdir(at(d, h.raw + b".wav"))
    return [BIN["mixrun"], "render", m.tl, h.raw + b".wav"], [h.shown(after=b".wav")]


@named("mixrun", "mix-over-its-timeline")
def _(m, d, h):
    shutil.copy(m.tl, at(d, h.raw + b".json"))
    return [BIN["mixrun"], "render", h.raw + b".json", h.raw + b".json"], [h.shown(after=b".json")]


@named("mixrun", "stems-a-dangling-link")
def _(m, d, h):
    os.symlink(h.raw, at(d, b"st"))
    return [BIN["mixrun"], "render", m.tl, "--stems", "st"], [h.shown()]


@named("mixrun", "report-of-a-render")
def _(m, d, h):
    shutil.copy(m.tl, at(d, h.raw + b".json"))
    return [BIN["mixrun"], "render", h.raw + b".json", h.raw + b".wav"], [h.shown(after=b".json"), h.shown(after=b".wav")]


@named("mixrun", "lane-of-a-missing-clip", in_json=True)
def _(m, d, h):
    return [BIN["mixrun"], "render", lane_timeline(d, h.raw.decode(), h.raw.decode() + ".pcm"), "o.wav"], \
        [h.shown(), h.shown(after=b".pcm")]


@named("mixrun", "lane-of-a-clip-that-is-no-wav", in_json=True)
def _(m, d, h):
    write_bytes(at(d, h.raw + b".wav"))
    return [BIN["mixrun"], "render", lane_timeline(d, h.raw.decode(), h.raw.decode() + ".wav", "wav"), "o.wav"], \
        [h.shown(), h.shown(after=b".wav")]


def edited_timeline(m, d, edit):
    """The media's timeline, changed by `edit` (a function of the document), written to d/t.json."""
    with open(m.tl) as f:
        tl = json.load(f)
    edit(tl)
    with open(os.path.join(d, "t.json"), "w") as f:
        json.dump(tl, f)
    return "t.json"


@named("mixrun", "generation-in-the-report", in_json=True)
def _(m, d, h):
    return [BIN["mixrun"], "render", edited_timeline(m, d, lambda tl: tl.update(generation=h.raw.decode())),
            "o.wav"], [b"generation " + h.shown()]


@named("mixrun", "a-clip-state-it-does-not-know", in_json=True)
def _(m, d, h):
    def edit(tl):
        tl["lanes"][0]["clips"][0]["state"] = h.raw.decode()
    return [BIN["mixrun"], "render", edited_timeline(m, d, edit), "o.wav"], [b"unknown variant `" + h.shown() + b"`"]


@named("mixrun", "a-clock-field-it-does-not-know", in_json=True)
def _(m, d, h):
    def edit(tl):
        tl["lanes"][0]["clips"][0]["clipclock"] = {h.raw.decode(): 1}
    return [BIN["mixrun"], "render", edited_timeline(m, d, edit), "o.wav"], [b"unknown field `" + h.shown() + b"`"]


@named("mixrun", "a-channel-of-the-parameters-named-twice", in_json=True)
def _(m, d, h):
    key = json.dumps(h.raw.decode())
    with open(os.path.join(d, "p.json"), "w") as f:
        f.write(f'{{"channels": {{{key}: {{}}, {key}: {{}}}}}}')
    return [BIN["mixrun"], "render", m.tl, "o.wav", "--params", "p.json"], [b"duplicate field `" + h.shown() + b"`"]


@named("mixrun", "bench-dir-a-file")
def _(m, d, h):
    write_bytes(at(d, h.raw))
    return [BIN["mixrun"], "bench", "--lanes", "1", "--minutes", "0.01", "--dir", h.raw], [h.shown()]


SOUNDVET_RUN = ["offline", "--cycles", "0", "--sustain-minutes", "0", "--lanes", "1"]


@named("soundvet", "dir-a-file")
def _(m, d, h):
    write_bytes(at(d, h.raw))
    return [BIN["soundvet"], *SOUNDVET_RUN, "--dir", h.raw], [h.shown()]


@named("soundvet", "dir-a-dangling-link")
def _(m, d, h):
    os.symlink(h.raw, at(d, b"fx"))
    return [BIN["soundvet"], *SOUNDVET_RUN, "--dir", "fx"], [h.shown()]


@named("soundvet", "an-audio-output-it-does-not-know")
def _(m, d, h):
    return [BIN["soundvet"], "realtime", "--cycles", "0", "--minutes", "0.01", "--lanes", "1", "--dir", d], \
        [b"QUARN_AUDIO_OUTPUT=" + h.shown()], {"QUARN_AUDIO_OUTPUT": h.raw}


@named("soundvet", "report-of-its-fixture")
def _(m, d, h):
    return [BIN["soundvet"], *SOUNDVET_RUN, "--dir", h.raw], [b'"' + h.escaped + b"/quarn-selftest-"]


@named("framevet", "decode-a-missing-file")
def _(m, d, h):
    return [BIN["framevet"], "decode", "--seconds", "1", "--files", h.raw + b".mp4"], [h.shown(after=b".mp4")]


@named("framevet", "seek-a-file-that-is-no-video")
def _(m, d, h):
    write_bytes(at(d, h.raw + b".mp4"))
    return [BIN["framevet"], "seek", "--file", h.raw + b".mp4"], [h.shown(after=b".mp4")]


@named("noisetag", "missing")
def _(m, d, h):
    return [BIN["noisetag"], h.raw + b".wav"], [h.shown(after=b".wav")]


@named("noisetag", "no-audio")
def _(m, d, h):
    write_bytes(at(d, h.raw + b".wav"))
    return [BIN["noisetag"], h.raw + b".wav"], [h.shown(after=b".wav")]


@named("dialscan", "folder-missing")
def _(m, d, h):
    return [BIN["dialscan"], h.raw], [h.shown()]


@named("dialscan", "a-picture-that-is-no-jpeg")
def _(m, d, h):
    write_bytes(at(d, b"f", h.raw + b".jpg"))
    return [BIN["dialscan"], "f"], [h.shown(after=b".jpg")]


# quarn-ko's command modes: the document, its field that names the file, the name's ending, and
# whether a file stands there first.
for _row, (_document, _field, _ending, _made) in {
    "render-over-an-existing-file": ("plan", "output", ".mp4", True),
    "render-of-an-offline-clip": ("plan", "clip", ".mp4", False),
    "render-of-a-clip-that-is-no-video": ("plan", "clip", ".mp4", True),
    "render-through-a-missing-lut": ("plan", "lut", ".cube", False),
    "render-into-a-missing-folder": ("plan", "output", "/o.mp4", False),
    "analysis-of-an-offline-clip": ("request", "clip", ".mp4", False),
    "analysis-over-an-existing-file": ("request", "out", ".json", True),
}.items():
    def _mode(m, d, h, document=_document, field=_field, ending=_ending.encode(), made=_made):
        if made:
            write_bytes(at(d, h.raw + ending))
        write = plan_with if document == "plan" else request_with
        return write(m, d, **{field: (h.raw + ending).decode()}), [h.shown(after=ending)]
    named("quarn_ko", _row, in_json=True)(_mode)


def named_case(program, row):
    def check(m, d):
        for h in HOSTILE:
            if NAMED[program][row].in_json and not h.in_json:
                continue
            folder = tempfile.mkdtemp(dir=d)
            args, shown, *env = NAMED[program][row].make(m, folder, h)
            r = run(args, folder, env={**os.environ, "QUARN_AUDIO_OUTPUT": "null", **(env[0] if env else {})})
            words = said(r)
            for text in shown:
                assert text in words, (h.raw, text, words)
            assert h.raw not in words, (h.raw, words)
            assert not any(b in words for b in RAW), (h.raw, words)
    return check


for _program, _rows in NAMED.items():
    for _row in _rows:
        CASES.append(Case(f"names:{_program}:{_row}", named_case(_program, _row), (_program,)))


@case("names:framevet:a-name-read-as-an-option", ["framevet"])
def _(m, d):
    """A name the reader hands to FFmpeg as "file:-i.mp4" is shown as the user gave it."""
    write_bytes(os.path.join(d, "-i.mp4"))
    for args in (["seek", "--file", "-i.mp4"], ["decode", "--seconds", "1", "--files", "-i.mp4"]):
        r = run([BIN["framevet"], *args], d)
        assert r.status == 1 and b"-i.mp4: " in said(r) and b"file:" not in said(r), r.err


def programs():
    """The programs the build makes, as NAMED spells them."""
    return {name.replace("-", "_") for name in checkout.built_programs(SOURCE)}


SOURCE = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))


def test_the_names_table_covers_every_program():
    assert programs() == set(NAMED), "a program without rows in NAMED, or rows of a program not built"


# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("c", CASES, ids=[c.id for c in CASES])
def test_every_output(c, media, work):
    missing = [n for n in c.needs if not os.path.exists(BIN[n])]
    if missing:
        pytest.skip(f"{', '.join(missing)} not built")
    if (any(n in ("quarn_ko", "framevet", "writers") for n in c.needs) and not media.clip
            or "dialscan" in c.id and not media.jpegs):
        pytest.skip("ffmpeg not installed")
    c.check(media, work)
