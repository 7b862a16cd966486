"""The Python face of the one way to write a file, where the programs' table cannot look: what it
flushes before a new file takes the place of the user's."""
import contextlib
import errno
import grp
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import warnings

import pytest

from vontra_ko import userfile


@pytest.fixture
def flushes(monkeypatch):
    """The files the writer flushes, by the name each had then; one whose name starts with
    `flushes.failing` fails with EIO."""
    class Flushes(list):
        failing = None

    seen = Flushes()
    real = os.fsync

    def fsync(fd):
        seen.append(os.path.basename(os.readlink(f"/proc/self/fd/{fd}")))
        if seen.failing and seen[-1].startswith(seen.failing):
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        real(fd)
    monkeypatch.setattr(userfile.os, "fsync", fsync)
    return seen


def test_flushed_before_replacing_the_users_file(tmp_path, flushes):
    kept, fresh = tmp_path / "kept.json", tmp_path / "fresh.json"
    kept.write_bytes(b"earlier")
    userfile.write(kept, b"new")
    userfile.write(fresh, b"new")
    assert flushes == [f"kept.json.{os.getpid()}.tmp"]
    assert kept.read_bytes() == fresh.read_bytes() == b"new"

    # A flush that fails leaves the user's file as it was, and nothing beside it.
    kept.write_bytes(b"earlier")
    flushes.failing = "kept.json"
    with pytest.raises(OSError, match=f"Input/output error: '{kept}'"):
        userfile.write(kept, b"new")
    assert kept.read_bytes() == b"earlier"
    assert sorted(os.listdir(tmp_path)) == ["fresh.json", "kept.json"]


# ---------------------------------------------------------------------------------------------
# The lock of a folder's updates, against another user who reaches the folder.

def _user(name):
    try:
        pw = pwd.getpwnam(name)
    except KeyError:
        return None
    return pw.pw_uid, pw.pw_gid


def _as(user):
    def become():
        os.setgroups([])
        os.setgid(user[1])
        os.setuid(user[0])
    return become if user[0] != os.geteuid() else None


@pytest.fixture
def users():
    """root and nobody, for a test run as root that has the user nobody."""
    nobody = _user("nobody")
    if os.geteuid() != 0 or not nobody:
        pytest.skip("another user needs root and the user nobody")
    return {"root": (0, 0), "nobody": nobody}


@pytest.fixture
def shared_tmp():
    """A folder of the test's own that every user may enter."""
    d = tempfile.mkdtemp(prefix="userfile-lock-")
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


UPDATE = """import sys
from vontra_ko import userfile
userfile.LOCK_WAIT = float(sys.argv[2])
userfile.update(sys.argv[1], lambda current: (current or b"") + b"+")
"""


@contextlib.contextmanager
def held(path, user):
    """`user` holding an exclusive flock on `path` (made when missing) for the scope, by the
    system's flock(1), which needs no interpreter within that user's reach; its pid."""
    p = subprocess.Popen(["flock", "-x", path, "sh", "-c", 'echo "$PPID"; exec cat'], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, preexec_fn=_as(user))
    try:
        line = p.stdout.readline()
        assert line, "the holder ended before it held the lock"
        yield int(line)
    finally:
        p.stdin.close()
        p.wait(30)


def runs_python(user):
    try:
        return subprocess.run([sys.executable, "-c", ""], preexec_fn=_as(user), capture_output=True).returncode == 0
    except PermissionError:
        return False


def update_as(user, path, wait=10.0):
    return subprocess.run([sys.executable, "-c", UPDATE, path, str(wait)], capture_output=True, preexec_fn=_as(user),
                          timeout=120)


@pytest.mark.parametrize("runner, holder", [("root", "nobody"), ("nobody", "root")])
def test_another_user_who_reads_the_folder_cannot_hold_its_updates(users, shared_tmp, runner, holder):
    if not runs_python(users[runner]):
        pytest.skip("the interpreter is out of that user's reach")
    project = os.path.join(shared_tmp, "project")
    os.mkdir(project, 0o755)
    os.chown(project, *users[runner])
    store = os.path.join(project, "probe_store.json")
    # The holder takes every lock within its reach: the folder itself, and the lock file, which it
    # may only read.
    with held(project, users[holder]):
        r = update_as(users[runner], store)
        assert r.returncode == 0, r.stderr
    with open(store, "rb") as f:
        assert f.read() == b"+"


def test_a_lock_another_user_planted_is_waited_for_a_bounded_time(users, shared_tmp):
    shared = os.path.join(shared_tmp, "shared")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    store = os.path.join(shared, "probe_store.json")
    with held(os.path.join(shared, userfile.LOCK_NAME), users["nobody"]) as pid:
        r = update_as(users["root"], store, wait=0.2)
    assert r.returncode != 0
    said = r.stderr.decode().strip().splitlines()[-1]
    assert f"its folder's lock {shared}/{userfile.LOCK_NAME} is held by process {pid} (nobody)" in said, said
    assert store in said and not os.path.exists(store)


# ---------------------------------------------------------------------------------------------
# A render killed while its progress file stood over the user's file left that file under its
# stash name: the next writer of the path puts it back before anything else.

def _gone_pid():
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    return pid


# How the killed run left the path: what it holds after the next writer's start, whether the stash
# stays beside it, and whether the writer says so.
KILLED_RUNS = {
    "aside": (b"the user's", False, False),                # the path holds the run's own file
    "moved-aside": (b"the user's", False, False),          # the path holds nothing (no second names)
    "second-name": (b"the user's", False, False),          # killed before its own file took the path
    "its-run-goes-on": (b'{"done":false}', True, False),
    "rewritten-since": (b"newer", True, True),             # in place, by the user
    "replaced-since": (b"newer", True, True),              # under a new name, by another program
    "published": (b'{"done":true}', False, False),         # killed while it cleared what it kept
}


@pytest.mark.parametrize("how", KILLED_RUNS)
def test_a_killed_runs_stash_goes_back_only_over_its_own_file(tmp_path, how):
    target = tmp_path / "p.json"
    pid = os.getppid() if how == "its-run-goes-on" else _gone_pid()
    target.write_bytes(b'{"done":true}' if how == "published" else b'{"done":false}')
    stash = tmp_path / userfile.stash_name("p.json", pid, 0, [userfile.file_mark(os.lstat(target))]).decode()
    if how == "second-name":
        target.write_bytes(b"the user's")
        os.link(target, stash)
    else:
        stash.write_bytes(b"the user's")
    if how == "moved-aside":
        target.unlink()
    if how == "rewritten-since":
        with open(target, "r+b") as f:
            f.truncate(0)
            f.write(b"newer")
    if how == "replaced-since":
        (tmp_path / "new").write_bytes(b"newer")
        os.rename(tmp_path / "new", target)
    marker = tmp_path / userfile.set_marker_name(pid, 0).decode()
    marker.write_bytes(b"+" if how == "published" else b"-")
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        out = userfile.Output(target)
    holds, stays, told = KILLED_RUNS[how]
    assert target.read_bytes() == holds
    assert out.stashes_kept == ([os.fsencode(stash)] if told else [])
    assert any(stash.name in str(w.message) for w in said) == told, [str(w.message) for w in said]
    out.discard()
    left = {p.name for p in tmp_path.iterdir()}
    assert left == ({"p.json", stash.name, marker.name} if stays else {"p.json"})


# ---------------------------------------------------------------------------------------------
# Every part of the way, as the C++ library walks it.

def test_follows_every_part_of_the_way(tmp_path):
    d = str(tmp_path)
    os.makedirs(f"{d}/a/b")
    os.symlink("a/b", f"{d}/rel")
    os.symlink(f"{d}/a", f"{d}/abs")
    os.symlink("a/new", f"{d}/dangling")
    os.symlink("l2", f"{d}/l1")
    os.symlink("l1", f"{d}/l2")
    cases = [
        (f"{d}/rel/x", f"{d}/a/b/x"),
        (f"{d}/abs/b/", f"{d}/a/b/"),
        (f"{d}/a/b/../x", f"{d}/a/x"),
        (f"{d}/rel/../x", f"{d}/a/x"),  # ".." after a link: above the folder it leads to
        (f"{d}/dangling", f"{d}/a/new"),
        (f"{d}/missing/x/..", f"{d}/missing/x/../"),
        (f"{d}/l1/x", errno.ELOOP),
    ]
    nobody = _user("nobody")
    if os.geteuid() == 0 and nobody:
        for shared in ("shared", "theirs"):
            os.mkdir(f"{d}/{shared}")
            os.chmod(f"{d}/{shared}", 0o1777)
            os.symlink(f"{d}/a", f"{d}/{shared}/link")
            os.chown(f"{d}/{shared}/link", *nobody, follow_symlinks=False)
        os.symlink(f"{d}/a", f"{d}/shared/mine")
        os.chown(f"{d}/theirs", *nobody)
        cases += [
            (f"{d}/shared/link/x", errno.EACCES),
            (f"{d}/rel/../../shared/link/b/x", errno.EACCES),
            (f"{d}/shared/mine/x", f"{d}/a/x"),
            (f"{d}/theirs/link/x", f"{d}/a/x"),  # the folder owner's own link
        ]
    for path, want in cases:
        if isinstance(want, int):
            with pytest.raises(OSError) as e:
                userfile.follow_links(path)
            assert (e.value.errno, e.value.filename) == (want, path)
        else:
            assert userfile.follow_links(path) == want.encode(), path


# ---------------------------------------------------------------------------------------------
# No folder on the way that another user controls, at any place on it, as the C++ library
# refuses it; the refusal names the folder and its owner.

def test_no_folder_another_user_controls_on_the_way(users, shared_tmp, monkeypatch):
    d = shared_tmp
    nobody = users["nobody"]

    def folder(name, mode, owner=(0, 0)):
        os.makedirs(f"{d}/{name}", exist_ok=True)
        os.chmod(f"{d}/{name}", mode)
        os.chown(f"{d}/{name}", *owner)

    folder("theirs", 0o755, nobody)
    folder("theirs/sub", 0o755)
    folder("open", 0o777)
    folder("own-group", 0o775)  # root's private group: only root is in it
    folder("shared", 0o1777, nobody)
    folder("shared/mine", 0o755)
    os.symlink("theirs/sub", f"{d}/mine")
    os.symlink(f"{d}/open", f"{d}/abs")
    owned, everyone = "belongs to another user, nobody (uid 65534)", "can be changed by other users (everyone may write to it)"
    cases = [
        (f"{d}/theirs/out.wav", f"{d}/theirs", owned),
        (f"{d}/theirs/sub/out.wav", f"{d}/theirs", owned),
        (f"{d}/theirs/", f"{d}/theirs", owned),
        (f"{d}/mine/out.wav", f"{d}/theirs", owned),
        (f"{d}/open/out.wav", f"{d}/open", everyone),
        (f"{d}/abs/out.wav", f"{d}/open", everyone),
        (f"{d}/own-group/out.wav", None, None),
        (f"{d}/shared/out.wav", None, None),
        (f"{d}/shared/mine/out.wav", None, None),
    ]
    try:
        team = grp.getgrnam("users").gr_gid
    except KeyError:
        team = None
    if team is not None:
        folder("team", 0o775, (0, team))
        cases.append((f"{d}/team/out.wav", f"{d}/team", "can be changed by other users (the group users may write to it)"))
    for path, refused, why in cases:
        for check in (userfile.follow_links, userfile.look):
            if refused is None:
                check(path)
                continue
            with pytest.raises(PermissionError) as e:
                check(path)
            assert e.value.filename == path, path
            assert e.value.strerror == f"Permission denied (the folder {refused} {why})", path
    # From a working folder inside another user's folder, a relative path is refused too.
    monkeypatch.chdir(f"{d}/theirs/sub")
    with pytest.raises(PermissionError, match=f"the folder {d}/theirs belongs"):
        userfile.look("out.wav")
    # A writer makes nothing behind such a folder.
    monkeypatch.chdir(d)
    with pytest.raises(PermissionError, match=f"the folder {d}/theirs belongs"):
        userfile.write(f"{d}/theirs/sub/new/out.wav", b"x")
    assert not os.path.exists(f"{d}/theirs/sub/new")


# ---------------------------------------------------------------------------------------------
# A file of the program's own (a cache's entry): what stands at its name is the program's to
# replace, never followed or opened; only a regular file is read back.

def _socket(path):
    import socket
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(path)


OWN_NAMES = {
    # what stands at the name: (made how, what read_own gives)
    "nothing": (lambda at, theirs: None, None),
    "a regular file": (lambda at, theirs: open(at, "wb").write(b"earlier"), b"earlier"),
    "a link to the user's file": (lambda at, theirs: os.symlink(theirs, at), None),
    "a dangling link": (lambda at, theirs: os.symlink(f"{theirs}.none", at), None),
    "a link to a folder": (lambda at, theirs: os.symlink(os.path.dirname(theirs), at), None),
    "a FIFO": (lambda at, theirs: os.mkfifo(at), None),
    "a device": (lambda at, theirs: os.mknod(at, 0o600 | stat.S_IFCHR, os.makedev(1, 3)), None),
    "a socket": (lambda at, theirs: _socket(at), None),
    "a folder": (lambda at, theirs: os.mkdir(at), None),
}


@pytest.mark.parametrize("standing", OWN_NAMES)
def test_a_file_of_the_programs_own_replaces_what_stands_at_its_name(tmp_path, standing):
    made, read = OWN_NAMES[standing]
    theirs = tmp_path / "user" / "theirs.txt"
    theirs.parent.mkdir()
    theirs.write_bytes(b"the user's")
    folder = tmp_path / "cache"
    folder.mkdir(mode=0o700)
    at = folder / "entry"
    try:
        made(str(at), str(theirs))
    except PermissionError:
        pytest.skip(f"making {standing} takes a privilege")
    assert userfile.read_own(at) == read
    if standing == "a folder":
        with pytest.raises(IsADirectoryError):
            userfile.write(at, b"new", own=True)
        assert at.is_dir() and sorted(folder.iterdir()) == [at]
    else:
        userfile.write(at, b"new", own=True)
        st = os.lstat(at)
        assert stat.S_ISREG(st.st_mode) and st.st_mode & 0o777 == 0o600 and at.read_bytes() == b"new"
        assert userfile.read_own(at) == b"new"
        assert sorted(folder.iterdir()) == [at]
    assert theirs.read_bytes() == b"the user's" and sorted(theirs.parent.iterdir()) == [theirs]


def test_the_folders_made_for_a_file_of_the_programs_own_are_the_users_alone(tmp_path):
    """Whatever the umask, so that the next write does not refuse them as others' folders."""
    earlier = os.umask(0)
    try:
        userfile.write(tmp_path / "own" / "a" / "entry", b"x", folders=True, own=True)
        userfile.write(tmp_path / "own" / "a" / "entry", b"y", folders=True, own=True)
    finally:
        os.umask(earlier)
    modes = {p.relative_to(tmp_path).as_posix(): p.stat().st_mode & 0o777 for p in tmp_path.rglob("*")}
    assert modes == {"own": 0o700, "own/a": 0o700, "own/a/entry": 0o600}
    assert userfile.read_own(tmp_path / "own" / "a" / "entry") == b"y"
    assert userfile.read_own(tmp_path / "none" / "entry") is None
