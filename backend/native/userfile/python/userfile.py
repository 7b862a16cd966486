"""One way to write a user's file, for every Python writer of the project: the same rule as the
C++ library `userfile` beside this folder, which the command-line programs follow. What stands at
an output path decides what happens to it:

- nothing, or a regular file: the output is written into a new file beside it under a temporary
  name ("<name>.<pid>.tmp", "<name>.<pid>-<n>.tmp" after the first, the name cut where the whole
  would pass 255 bytes) and takes the path's name only when complete; a file it replaces hands
  over its mode, owner and group, and the new file is flushed to the disk before it takes the
  earlier one's place, so that a crash leaves one or the other whole; a link is followed to the
  file it names (also one that does not exist yet), and another name of a replaced file (a hard
  link) keeps the earlier content;
- a device or a FIFO: written in place, never replaced or removed;
- a folder, or anything else: refused before anything is written;
- another user's link anywhere on the way, or their file, FIFO or device at the path, in a sticky
  folder that everyone may write (/tmp): refused, whatever the system's settings;
- a folder on the way that another user controls (theirs, not root's, or one that others may
  write and that is not a sticky folder everyone shares, as /tmp): refused, naming the folder and
  its owner.

A user's file that a program was replacing when it was killed (a render's stems and progress
file) waits beside it as "<name>.<pid>-<set>-<marks>.earlier": before anything else, it is put
back over what that run left there, and only over that (the marks name the run's files), or
removed where the run had published its whole set; one whose path holds another file since stays
where it is, named in a warning.

An output that fails (an exception inside its scope, a failed write: a full disk or a file-size
limit is an OSError) leaves the path as it was and no temporary file, and so does a process that
SIGTERM or SIGHUP ends while it writes (as the programs, it undoes its outputs and then ends by
that signal, unless it set its own handler or ignores the signal; SIGINT raises KeyboardInterrupt
through the output's scope). An interrupt that comes while an output is being made, given its
name or discarded waits for that to end. Before a new temporary file is made, those a gone
process of this user left under a temporary name of the same target (a kill, a crash) are
removed, unless someone holds them: the C++ programs' leftovers too, and they remove this
module's.

A file that is read, changed and written back (`update`) is changed under the lock of its folder,
so that two processes changing it at once both keep their change: a file of the user's alone
there, which no other user can hold; where another user could, it is waited for a bounded time.

A file of the program's own (a cache's entry, a file it hands a tool it runs), written with
`own`, is the program's to replace whatever stands at its name: a link there is replaced, never
followed to the file it names; a FIFO, a device or a socket is replaced, never opened; a folder is
refused; the folders on the way are walked and refused as above. The folders it makes for such a
file are for this user alone (mode 0700, whatever the umask), so that the next run does not refuse
them as folders that others may write. `read_own` reads one back: nothing but a regular file at the
name is read.

Every failure is an OSError naming the output as it was given.
"""

from __future__ import annotations

import contextlib
import ctypes
import errno
import fcntl
import grp
import io
import os
import pwd
import signal
import stat
import threading
import time
import warnings
from collections.abc import Callable, Iterator
from typing import Any, BinaryIO

try:  # in the package tree, beside this module
    from vontra_ko import shown
except ImportError:  # beside the C++ library, where the build's scripts put shown's face too
    import shown

_NAME_MAX = 255
_TRIES = 100
_AT_FDCWD = -100
_RENAME_NOREPLACE = 1

_AT_EACCESS = 0x200
_libc = ctypes.CDLL(None, use_errno=True)
try:
    _renameat2: Any = _libc.renameat2
except AttributeError:  # a C library without it: the placeholder fallback below
    _renameat2 = None


def _fs(path: Any) -> bytes:
    return os.fsencode(path)


def _error(err: int | None, output: Any, folder: bytes | None = None) -> OSError:
    """The system's error `err` about `output` (as given), or about its folder."""
    err = err or errno.EIO
    text = os.strerror(err)
    if folder is not None:
        text += f" (its folder {shown.name(folder)})"
    return OSError(err, text, os.fsdecode(_fs(output)))


class _File(io.FileIO):
    """The descriptor an output is written through: a failed write names the output."""

    def __init__(self, fd: int, output: str) -> None:
        super().__init__(fd, "wb", closefd=False)
        self._output = output
        self.dropped = False

    def write(self, data: Any, /) -> int:
        if self.dropped:  # the output was discarded: what is still buffered goes nowhere
            return len(memoryview(data))
        try:
            return super().write(data) or 0
        except OSError as e:
            raise _error(e.errno, self._output) from None


# ---------------------------------------------------------------------------------------------
# Temporary names.

def temporary_name(name: str | bytes, pid: int, n: int) -> bytes:
    """The temporary name under which process `pid` writes the entry named `name` (try `n`, from
    0): "<name>.<pid>.tmp", or "<name>.<pid>-<n>.tmp" after the first, the name cut at the start of
    a character where the whole would pass a file name's 255 bytes."""
    raw = _fs(name)
    tail = f".{pid}".encode() + (f"-{n}".encode() if n else b"") + b".tmp"
    keep = len(raw)
    if keep + len(tail) > _NAME_MAX:
        keep = _NAME_MAX - len(tail)
        while keep > 0 and raw[keep] & 0xC0 == 0x80:
            keep -= 1
    return raw[:keep] + tail


def temporary_owner(entry: str | bytes, name: str | bytes) -> int | None:
    """The process whose temporary name of `name` the folder entry `entry` is; None when it is
    not one."""
    raw = _fs(entry)
    if not raw.endswith(b".tmp"):
        return None
    rest = raw[:-4]
    dot = rest.rfind(b".")
    if dot < 0:
        return None
    pid_text, _, n_text = rest[dot + 1:].partition(b"-")
    if not pid_text.isdigit() or (n_text and not n_text.isdigit()) or (not n_text and b"-" in rest[dot + 1:]):
        return None
    pid, n = int(pid_text), int(n_text or b"0")
    if pid <= 0 or pid > 0x7FFFFFFF or n > 0xFFFFFFFF or temporary_name(name, pid, n) != raw:
        return None
    return pid


def file_mark(st: os.stat_result) -> str:
    """The mark of a file a run put at an output's path: twelve hexadecimal digits drawn from its
    device, inode, size and modification time, which only that file, unchanged since, carries
    (the C++ library's `file_mark`)."""
    h = 0xCBF29CE484222325
    for v in (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns // 1_000_000_000, st.st_mtime_ns % 1_000_000_000):
        v &= 0xFFFFFFFFFFFFFFFF
        for i in range(8):
            h ^= (v >> (8 * i)) & 0xFF
            h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{h & 0xFFFFFFFFFFFF:012x}"


def stash_name(name: str | bytes, pid: int, set_number: int, marks: list[str]) -> bytes:
    """The name under which process `pid` keeps the user's file at the entry `name` while an
    output of its set `set_number` replaces it, until the set is published:
    "<name>.<pid>-<set>-<marks>.earlier", `marks` those of the run's files that may stand at the
    path meanwhile (one or two, joined by "-"), cut as a temporary name is. Never swept as a
    temporary file: put back by a later writer over its own run's file only."""
    raw = _fs(name)
    tail = f".{pid}-{set_number}{''.join('-' + m for m in marks)}.earlier".encode()
    keep = len(raw)
    if keep + len(tail) > _NAME_MAX:
        keep = _NAME_MAX - len(tail)
        while keep > 0 and raw[keep] & 0xC0 == 0x80:
            keep -= 1
    return raw[:keep] + tail


def _stash_fields(entry: bytes) -> tuple[int, int, list[str]] | None:
    """The process, set and marks of a folder entry that is a stash of any name."""
    if not entry.endswith(b".earlier"):
        return None
    rest = entry[:-8]
    dot = rest.rfind(b".")
    if dot < 0:
        return None
    fields = rest[dot + 1:].split(b"-")
    if not 3 <= len(fields) <= 4 or not all(f.isdigit() for f in fields[:2]):
        return None
    pid, set_number = int(fields[0]), int(fields[1])
    marks = [f.decode("ascii", "replace") for f in fields[2:]]
    if pid <= 0 or pid > 0x7FFFFFFF or any(len(m) != 12 or m.strip("0123456789abcdef") for m in marks):
        return None
    if stash_name(b"", pid, set_number, marks)[1:-8] != rest[dot + 1:]:
        return None
    return pid, set_number, marks


def stash_of(entry: str | bytes, name: str | bytes) -> tuple[int, int, list[str]] | None:
    """The process, set and marks of the stash of `name` that the folder entry `entry` is; None
    when it is not one."""
    raw = _fs(entry)
    fields = _stash_fields(raw)
    if fields is None or stash_name(name, *fields) != raw:
        return None
    return fields


def set_marker_name(pid: int, set_number: int) -> bytes:
    """The name of a set of outputs' mark in a folder where it keeps a stash (what it holds:
    `_read_mark`)."""
    return f".quarn-set-{pid}-{set_number}".encode()


def _set_marker_owner(entry: bytes) -> tuple[int, int] | None:
    if not entry.startswith(b".quarn-set-"):
        return None
    pid_text, _, set_text = entry[len(b".quarn-set-"):].partition(b"-")
    if not pid_text.isdigit() or not set_text.isdigit():
        return None
    pid, set_number = int(pid_text), int(set_text)
    if pid <= 0 or pid > 0x7FFFFFFF or set_marker_name(pid, set_number) != entry:
        return None
    return pid, set_number


# ---------------------------------------------------------------------------------------------
# Names.

def rename_exclusive(source: str | bytes | os.PathLike[Any], target: str | bytes | os.PathLike[Any]) -> None:
    """Renames `source` to `target` unless something stands at `target` (FileExistsError). Where
    the file system cannot rename exclusively (exFAT, CIFS, NFS), `target` is first made
    exclusively as an empty placeholder (a folder for a folder) and `source` renamed over it; the
    placeholder goes again when that rename fails."""
    a, b = _fs(source), _fs(target)
    err = errno.ENOSYS
    if _renameat2 is not None:
        if _renameat2(_AT_FDCWD, a, _AT_FDCWD, b, _RENAME_NOREPLACE) == 0:
            return
        err = ctypes.get_errno()
    if err not in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
        raise OSError(err, os.strerror(err), os.fsdecode(a), None, os.fsdecode(b))
    folder = stat.S_ISDIR(os.lstat(a).st_mode)
    if folder:
        os.mkdir(b, 0o700)
    else:
        os.close(os.open(b, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600))
    try:
        os.rename(a, b)
    except BaseException:
        with contextlib.suppress(OSError):
            os.rmdir(b) if folder else os.unlink(b)
        raise


# ---------------------------------------------------------------------------------------------
# What stands at a path.

class Target:
    """What stands at an output path, links followed: `file` the entry written, `folder` and
    `name` its folder ("." when it names none) and last component, `kind` one of "absent",
    "regular", "stream" (a device or a FIFO), "folder" and "other", `st` what stands there and
    `at` its folder."""

    def __init__(self, path: Any, file: bytes, kind: str, st: os.stat_result | None,
                 at: os.stat_result) -> None:
        self.path = path
        self.at = at
        self.file = file
        self.folder = os.path.dirname(file) or b"."
        self.name = os.path.basename(file)
        self.kind = kind
        self.st = st


def _foreign_in_shared(st: os.stat_result, at: os.stat_result) -> bool:
    """The rule of the kernel's fs.protected_symlinks, fs.protected_fifos and fs.protected_regular,
    kept here whatever the system's settings say: in a sticky folder that every user may write
    (/tmp), an entry `st` standing in the folder `at` that is neither the caller's nor the folder
    owner's is another user's trap, never to be followed or written into."""
    shared = bool(at.st_mode & stat.S_ISVTX) and bool(at.st_mode & stat.S_IWOTH)
    return shared and st.st_uid != os.geteuid() and st.st_uid != at.st_uid


def _group_of_others(gid: int, user: int) -> bool:
    """Whether the group `gid` may hold users other than `user`: any group but the user's own
    private one (the user's primary group, named as the user, with no other member)."""
    try:
        me = pwd.getpwuid(user)
        group = grp.getgrgid(gid)
    except KeyError:
        return True
    return me.pw_gid != gid or group.gr_name != me.pw_name or any(m != me.pw_name for m in group.gr_mem)


def foreign_folder(st: os.stat_result, user: int) -> str | None:
    """Why the folder `st` is out of the hands of `user` (and root), in English ("belongs to
    another user, nobody (uid 65534)", "can be changed by other users (everyone may write to
    it)"); None when it is in them. A folder of another user than the caller and root is out of
    them, and so is one that others may write to (everyone, or a group with a member besides the
    caller), unless it is a sticky folder, as /tmp, whose entries are each their owner's (or the
    folder owner's): one that everyone shares is in them whoever owns it."""
    if st.st_mode & stat.S_ISVTX and st.st_mode & stat.S_IWOTH:
        return None
    if st.st_uid not in (user, 0):
        return f"belongs to another user, {shown.user(st.st_uid)}"
    if st.st_mode & stat.S_ISVTX:
        return None
    if st.st_mode & stat.S_IWOTH:
        return "can be changed by other users (everyone may write to it)"
    if st.st_mode & stat.S_IWGRP and _group_of_others(st.st_gid, user):
        try:
            group = shown.name(grp.getgrgid(st.st_gid).gr_name)
        except KeyError:
            group = f"gid {st.st_gid}"
        return f"can be changed by other users (the group {group} may write to it)"
    return None


class ForeignFolder(PermissionError):
    """A folder on an output's way that another user controls: the message names it and why."""


def _refuse_foreign(folder: bytes, st: os.stat_result, output: Any) -> None:
    """Raises the refusal of `folder` (stat `st`), naming it and why, when another user controls it."""
    why = foreign_folder(st, os.geteuid())
    if why is not None:
        raise ForeignFolder(errno.EACCES, f"{os.strerror(errno.EACCES)} (the folder {shown.name(folder)} {why})",
                            os.fsdecode(_fs(output)))


def _check_working_folder(output: Any) -> None:
    """The folder a relative path starts from and every folder above it, each refused when another
    user controls it."""
    at = os.getcwdb()
    while True:
        try:
            st = os.stat(at)
        except OSError as e:
            raise _error(e.errno, output) from None
        _refuse_foreign(at, st, output)
        parent = os.path.dirname(at)
        if parent == at:
            return
        at = parent


def _joined(folder: bytes, part: bytes) -> bytes:
    if not folder:
        return part
    return folder + part if folder.endswith(b"/") else folder + b"/" + part


def _parts(path: bytes) -> list[bytes]:
    """The parts of `path` between its slashes, in reverse order (the next to walk last)."""
    return [p for p in path.split(b"/") if p][::-1]


def follow_links(path: Any) -> bytes:
    """The entry `path` leads to, each part of the way followed as an open follows it (a relative
    link from the folder that holds it), also where the last part is a link to an entry that does
    not exist yet: the path with no link left among the parts that exist. The kernel's rule for
    shared folders is kept whatever the system's settings: another user's link in a sticky folder
    that everyone may write (/tmp), wherever it stands on the way, is refused (EACCES), unless it
    is the folder owner's. So is every folder on the way that another user controls
    (`foreign_folder`, for the effective user): each folder walked through, links' targets'
    among them, the folder a relative path starts from and those above it, and the last part when
    it is a folder; the message names that folder and why. Every failure is an OSError naming
    `path`."""
    raw = _fs(path)
    if b"\0" in raw:
        raise _error(errno.EINVAL, path)
    # A path that ends in a slash (or "/.", ".") names a folder: it keeps that ending, so that
    # nothing takes it for a file's name.
    folder_form = raw.endswith((b"/", b"/.", b"/..")) or raw in (b".", b"..")
    done = b"/" if raw.startswith(b"/") else b""
    if done:
        _refuse_foreign(b"/", os.stat(b"/"), path)
    else:
        _check_working_folder(path)
    todo = _parts(raw)
    hops = 0
    while todo:
        part = todo.pop()
        if part == b".":
            continue
        if part == b"..":
            # Every part walked so far is a folder, no link: its parent is the one above it.
            slash = done.rfind(b"/")
            last = done if slash < 0 else done[slash + 1:]
            if not done or last == b"..":
                done = _joined(done, b"..")
            elif done != b"/":
                done = b"/" if slash == 0 else b"" if slash < 0 else done[:slash]
            continue
        here = _joined(done, part)
        try:
            st = os.lstat(here)
        except (FileNotFoundError, NotADirectoryError):
            # Nothing there: the rest of the path names what does not exist yet, as it stands.
            done = here
            while todo:
                done = _joined(done, todo.pop())
            break
        except OSError as e:
            raise _error(e.errno, path) from None
        if not stat.S_ISLNK(st.st_mode):
            if stat.S_ISDIR(st.st_mode):
                _refuse_foreign(here, st, path)
            done = here
            continue
        try:
            at: os.stat_result | None = os.stat(done or b".")
        except OSError:
            at = None
        if at is not None and _foreign_in_shared(st, at):
            raise _error(errno.EACCES, path)
        hops += 1
        if hops > 40:
            raise _error(errno.ELOOP, path)
        try:
            text = os.readlink(here)
        except OSError as e:
            raise _error(e.errno, path) from None
        if text.startswith(b"/"):
            done = b"/"
            _refuse_foreign(b"/", os.stat(b"/"), path)
        todo.extend(_parts(text))
    done = done or b"."
    if folder_form and not done.endswith(b"/"):
        done += b"/"
    return done


def _open_folder_without_links(folder: bytes) -> int:
    """The folder `folder` (a path with no link, as `look` gives it) opened with no link followed
    on the way, part by part with O_NOFOLLOW."""
    at = os.open(b"/" if folder.startswith(b"/") else b".", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for part in _parts(folder)[::-1]:
            if part == b".":
                continue
            nxt = os.open(part, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=at)
            os.close(at)
            at = nxt
    except BaseException:
        os.close(at)
        raise
    return at


def _folder_stat(folder: bytes, path: Any) -> os.stat_result:
    """What stands at the folder of the output `path`: an OSError naming both unless a folder."""
    try:
        at = os.stat(folder)
    except OSError as e:
        raise _error(e.errno, path, folder) from None
    if not stat.S_ISDIR(at.st_mode):
        raise _error(errno.ENOTDIR, path, folder)
    return at


def look(path: Any) -> Target:
    """What stands at the output `path`, links followed. An OSError when the path holds a NUL, a
    link cannot be followed, the folder is missing or is not a folder, or a regular file there is
    one the caller may not write (the effective ids)."""
    raw = _fs(path)
    if not raw:
        raise _error(errno.ENOENT, path)
    if b"\0" in raw:
        raise _error(errno.EINVAL, path)
    try:
        st: os.stat_result | None = os.stat(raw)
    except (FileNotFoundError, NotADirectoryError):
        st = None
    except OSError as e:
        raise _error(e.errno, path) from None
    file = follow_links(path)
    folder = os.path.dirname(file) or b"."
    at = _folder_stat(folder, path)
    if st is None:
        if os.path.basename(file) in (b"", b".", b".."):
            raise _error(errno.ENOENT, path)
        return Target(path, file, "absent", None, at)
    mode = st.st_mode
    kind = ("regular" if stat.S_ISREG(mode) else "folder" if stat.S_ISDIR(mode)
            else "stream" if stat.S_ISCHR(mode) or stat.S_ISBLK(mode) or stat.S_ISFIFO(mode) else "other")
    if kind in ("regular", "stream") and _foreign_in_shared(st, at):
        # Another user's FIFO, device or file in a shared folder: never written into.
        raise _error(errno.EACCES, path)
    if kind == "regular":
        # As the C++ library asks: the reason kept (a read-only file system is no permission).
        if _libc.faccessat(_AT_FDCWD, raw, os.W_OK, _AT_EACCESS) != 0:
            raise _error(ctypes.get_errno() or errno.EACCES, path)
    return Target(path, file, kind, st, at)


def _look_own(path: Any) -> Target:
    """What stands at the name of a file of the program's own, `path`: the folders on the way
    followed (`follow_links`), the last part never: "absent" where nothing or anything but a
    folder or a regular file stands (a link, a FIFO, a device, a socket: each is replaced), else
    "regular" or "folder"."""
    raw = _fs(path)
    if not raw:
        raise _error(errno.ENOENT, path)
    name = os.path.basename(raw)
    if name in (b"", b".", b".."):
        raise _error(errno.EISDIR, path)
    folder = follow_links(os.path.dirname(raw) or b".").rstrip(b"/") or b"/"
    file = _joined(folder, name) if folder != b"." else name
    at = _folder_stat(folder, path)
    try:
        st: os.stat_result | None = os.lstat(file)
    except FileNotFoundError:
        st = None
    except OSError as e:
        raise _error(e.errno, path) from None
    if st is None or not (stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode)):
        return Target(path, file, "absent", None, at)
    return Target(path, file, "regular" if stat.S_ISREG(st.st_mode) else "folder", st, at)


def read_own(path: Any) -> bytes | None:
    """The content of a file of the program's own at `path` (a cache's entry), or None where no
    regular file stands at its name: nothing, a link (never followed), a FIFO (never waited on), a
    device or a folder. The folders on the way are walked as for writing one (`follow_links`):
    one that another user controls is refused (ForeignFolder), since what it holds may have been
    planted there. Any other failure is an OSError naming `path`."""
    try:
        target = _look_own(path)
    except (FileNotFoundError, NotADirectoryError):  # no folder yet
        return None
    if target.kind != "regular":
        return None
    try:
        fd = os.open(target.file, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except (FileNotFoundError, NotADirectoryError):
        return None
    except OSError as e:
        if e.errno == errno.ELOOP:  # a link put there since
            return None
        raise _error(e.errno, path) from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        with open(fd, "rb", closefd=False) as f:
            return f.read()
    except OSError as e:
        raise _error(e.errno, path) from None
    finally:
        os.close(fd)


# ---------------------------------------------------------------------------------------------
# What a gone process left.

def _remove_unless_held(path: bytes) -> None:
    """Removes the file at `path` unless someone holds it (a flock); a link or another special
    file is removed itself, never what it points to; a folder is left."""
    try:
        st = os.lstat(path)
    except OSError:
        return
    if stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid():
        return
    if not stat.S_ISREG(st.st_mode):
        with contextlib.suppress(OSError):
            os.unlink(path)
        return
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with contextlib.suppress(OSError):
            os.unlink(path)
    except OSError:
        pass  # held: its writer is at work, on this machine or another
    finally:
        os.close(fd)


def _gone(pid: int) -> bool:
    if pid == os.getpid():
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:
        return False
    return False


def remove_abandoned(folder: bytes, name: bytes) -> None:
    """Removes the temporary files of the entry `name` in `folder` that a gone process of this
    user left and nobody holds."""
    try:
        entries = os.listdir(folder)
    except OSError:
        return
    for entry in entries:
        pid = temporary_owner(entry, name)
        if pid is not None and _gone(pid):
            _remove_unless_held(os.path.join(folder, entry))


def _free_stash(path: bytes, st: os.stat_result, at: os.stat_result) -> bool:
    """Whether a later writer may act on the stash at `path`: a regular file, not another user's
    trap in a shared folder, held by nobody (a run on another machine holds its own)."""
    if not stat.S_ISREG(st.st_mode) or _foreign_in_shared(st, at):
        return False
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def _read_mark(path: bytes) -> tuple[bool, bool, list[bytes]] | None:
    """What a mark of a set says, as the C++ library writes it: the set's first mark is "-" while
    its outputs take their names and "+" once they all have, followed by a line with the absolute
    path of each mark it has in another folder; each of those holds the first one's absolute path.
    (whether it is the first, whether published, the other marks' paths or the first one's path);
    None for what is not the user's own regular file."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid() or st.st_size >= 1 << 20:
            return None
        text = os.read(fd, st.st_size)
    except OSError:
        return None
    finally:
        os.close(fd)
    if text.startswith(b"/"):
        return False, False, [text]
    return True, text.startswith(b"+"), text.split(b"\n")[1:]


def _set_published(path: bytes) -> bool:
    """Whether the set whose mark in a folder is at `path` was published; a mark that cannot be
    read, or names a first one that is not there (moved since), says it was not: its stashes go
    back rather than away."""
    mark = _read_mark(path)
    if mark is None or mark[0]:
        return mark is not None and mark[1]
    first = _read_mark(mark[2][0])
    return first is not None and first[0] and first[1]


def _holds_stash_of(folder: bytes, owner: tuple[int, int]) -> bool:
    try:
        entries = os.listdir(folder)
    except OSError:
        return False
    return any((f := _stash_fields(e)) is not None and f[:2] == owner for e in entries)


def _remove_first_mark(path: bytes, owner: tuple[int, int]) -> None:
    """Removes the set's first mark once no mark of it in another folder, and no stash of it
    beside it, is left: until then it tells what the set came to."""
    mark = _read_mark(path)
    if mark is None or not mark[0] or any(os.path.lexists(other) for other in mark[2]):
        return
    if not _holds_stash_of(os.path.dirname(path) or b".", owner):
        _remove_unless_held(path)


def put_back_stash(target: Target) -> tuple[bool, list[bytes]]:
    """What a writer does first with the stashes that gone processes left beside the output
    `target` (a render killed while it replaced the user's file), as the C++ library does: those
    of a set that was published are removed; any other goes back over the path once what stands
    there is provably that run's own file (it carries one of the stash's marks) or nothing
    stands there, and two names of one file lose the stash's. Whether one was put back, and the
    stashes left beside the path because it holds another file since. A stash that someone holds,
    or that another user planted in a shared folder, is left alone; marks of sets with no stash
    left in the folder go."""
    if target.kind not in ("absent", "regular"):
        return False, []
    try:
        entries = os.listdir(target.folder)
    except OSError:
        return False, []
    stashes: list[dict[str, Any]] = []
    markers: list[tuple[bytes, tuple[int, int]]] = []
    for entry in entries:
        owner = _set_marker_owner(entry)
        if owner is not None:
            if _gone(owner[0]):
                markers.append((os.path.join(target.folder, entry), owner))
            continue
        fields = _stash_fields(entry)
        if fields is not None and _gone(fields[0]):
            stashes.append({"path": os.path.join(target.folder, entry), "set": fields[:2],
                            "of": stash_of(entry, target.name), "gone": False})

    def published(owner: tuple[int, int]) -> bool:
        return any(marked == owner and _set_published(path) for path, marked in markers)

    def usable(f: dict[str, Any]) -> bool:
        if f["gone"]:
            return False
        try:
            return _free_stash(f["path"], os.lstat(f["path"]), target.at)
        except OSError:
            return False

    for f in stashes:
        if published(f["set"]) and usable(f):
            with contextlib.suppress(OSError):
                os.unlink(f["path"])
                f["gone"] = True
    put_back, again = False, True
    while again:
        again = False
        for f in stashes:
            if f["of"] is None or not usable(f):
                continue
            try:
                st = os.lstat(f["path"])
            except OSError:
                continue
            try:
                there: os.stat_result | None = os.lstat(target.file)
            except OSError:
                there = None
            if there is not None and (there.st_dev, there.st_ino) == (st.st_dev, st.st_ino):
                # Two names of one file (killed after the second name was made): the path holds the user's.
                with contextlib.suppress(OSError):
                    os.unlink(f["path"])
                    f["gone"] = again = True
                continue
            own = there is None or (stat.S_ISREG(there.st_mode) and file_mark(there) in f["of"][2])
            if own:
                with contextlib.suppress(OSError):
                    os.rename(f["path"], target.file)
                    f["gone"] = again = put_back = True
    kept = [f["path"] for f in stashes if f["of"] is not None and usable(f)]
    # The marks of sets with no stash left here: another folder's, then the first one it names
    # once nothing of the set is left anywhere it knows.
    for path, owner in markers:
        mark = _read_mark(path)
        if mark is None or any(not f["gone"] and f["set"] == owner for f in stashes):
            continue
        if mark[0]:
            _remove_first_mark(path, owner)
        else:
            _remove_unless_held(path)
            if not os.path.lexists(path):
                _remove_first_mark(mark[2][0], owner)
    return put_back, kept


# ---------------------------------------------------------------------------------------------
# What an interrupt undoes.

_INTERRUPTS = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)
# The outputs of this process that are neither published nor discarded, by id, and the lock held
# while an output changes state (made, given its name, discarded) and while an interrupt undoes.
_unfinished: dict[int, Output] = {}
_lock = threading.RLock()
_depth = threading.local()
_interrupts_taken = False
# An interrupt that came while the main thread changed an output's state, taken at its end
# (SIGTERM and SIGHUP before SIGINT), and the undo under way that ends the process.
_pending: int | None = None
_ending = False


@contextlib.contextmanager
def _whole() -> Iterator[None]:
    """A change of an output's state, which an interrupt does not cut: one that comes meanwhile
    on the main thread is taken at its end, and one on another thread waits for it."""
    with _lock:
        _depth.n = getattr(_depth, "n", 0) + 1
        try:
            yield
        finally:
            _depth.n -= 1
    if _pending is not None and _depth.n == 0 and threading.current_thread() is threading.main_thread():
        _take(_pending)


def _on_interrupt(signum: int, frame: Any) -> None:
    global _pending
    if _ending:
        return
    if getattr(_depth, "n", 0) > 0:
        if _pending in (None, signal.SIGINT):
            _pending = signum
        return
    _take(signum)


def _take(signum: int) -> None:
    """SIGINT raises KeyboardInterrupt, through the outputs' scopes; SIGTERM and SIGHUP discard
    every unfinished output of the process and end it by the signal."""
    global _pending, _ending
    _pending = None
    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    _ending = True
    _lock.acquire()  # another thread's change of state ends first; no other begins
    for out in list(_unfinished.values()):
        with contextlib.suppress(Exception):
            out._discard(ending=True)
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)


def _take_interrupts() -> None:
    """Makes SIGTERM and SIGHUP, where they would end the process at once (their default), first
    discard every unfinished output of the process and then end it by the signal, and SIGINT,
    where it raises KeyboardInterrupt (Python's default), raise it where no output is half-made.
    A signal that the process handles itself or ignores stays so; the handlers are set from the
    main thread only (a process whose outputs are all made on other threads keeps its signals)."""
    global _interrupts_taken
    if _interrupts_taken or threading.current_thread() is not threading.main_thread():
        return
    _interrupts_taken = True
    for sig in _INTERRUPTS:
        earlier = signal.getsignal(sig)
        if earlier == (signal.default_int_handler if sig == signal.SIGINT else signal.SIG_DFL):
            signal.signal(sig, _on_interrupt)


# ---------------------------------------------------------------------------------------------
# One output.

class Output:
    """One output written whole, by the rule above. Made, it has looked at `path` (refusing a
    folder and anything that is neither a file, a device nor a FIFO; with `replace` false, also
    anything at all that stands there: FileExistsError), made the missing folders of the path
    when `folders` is true, and opened where the output is written: `file` (binary) and `fd`, and
    `child_path`, the path a child process (ffmpeg) is to write: the temporary file, or a device
    or FIFO itself. `publish()` gives the temporary file the path's name; `discard()` removes it
    and the folders made. As a scope it publishes when the scope ends normally and discards when
    it ends with an exception. With `own`, the output is a file of the program's own (see above):
    what stands at its name is replaced, never followed or opened, and the folders made for it
    are the user's alone."""

    def __init__(self, path: Any, *, replace: bool = True, folders: bool = False, own: bool = False) -> None:
        self.path = os.fsdecode(os.fspath(path))
        self._made: list[bytes] = []
        self._hold = -1
        self.fd = -1
        self.temporary: str | None = None
        self.stashes_kept: list[bytes] = []  # a killed run's stashes left beside the path
        self._done = False
        self._replace = replace
        self._own = own
        _take_interrupts()
        try:
            with _whole():
                _unfinished[id(self)] = self
                if folders:
                    self._make_folders()
                if not replace and os.path.lexists(_fs(self.path)):
                    raise _error(errno.EEXIST, self.path)
                if own:
                    self.target = _look_own(self.path)
                    self._open()
                    return self._opened()
                self.target = look(self.path)
                # Before anything else, the user's file that a killed run kept aside goes back;
                # one whose place holds another file since stays beside it, and is said.
                put_back, self.stashes_kept = put_back_stash(self.target)
                for stash in self.stashes_kept:
                    warnings.warn(f"{shown.name(self.path)}: the file it held before a run was killed waits in "
                                  f"{shown.name(stash)}, and stays there: {shown.name(self.path)} has changed since",
                                  stacklevel=2)
                if put_back:
                    self.target = look(self.path)
                if self.target.kind != "stream":
                    self._open()
            if self.target.kind == "stream":
                self._open()  # a FIFO's open waits for its reader: an interrupt is not held meanwhile
        except BaseException:
            self.discard()
            raise
        self._opened()

    def _opened(self) -> None:
        self._raw = _File(self.fd, self.path)
        self.file: BinaryIO = io.BufferedWriter(self._raw)

    @property
    def child_path(self) -> str:
        """The path a child process is to write the output to."""
        return self.temporary if self.temporary is not None else os.fsdecode(self.target.file)

    def _make_folders(self) -> None:
        parent = os.path.dirname(_fs(self.path))
        # Another user's link on the way in a shared folder, or a folder another user controls:
        # nothing is made behind it.
        try:
            follow_links(parent or b".")
        except ForeignFolder as e:
            raise ForeignFolder(e.errno, e.strerror, os.fsdecode(_fs(self.path))) from None
        except OSError as e:
            raise _error(e.errno, self.path, parent) from None
        missing = []
        while parent and not os.path.lexists(parent):
            missing.append(parent)
            parent = os.path.dirname(parent)
        for folder in reversed(missing):
            try:
                os.mkdir(folder, 0o700 if self._own else 0o777)
            except FileExistsError:
                continue
            except OSError as e:
                raise _error(e.errno, self.path, folder) from None
            self._made.append(folder)

    def _open(self) -> None:
        t = self.target
        if t.kind == "folder":
            raise _error(errno.EISDIR, self.path)
        if t.kind == "other":
            raise OSError(errno.EINVAL, "neither a file, a device nor a FIFO", self.path)
        if t.kind == "stream":
            try:
                self.fd = os.open(t.file, os.O_WRONLY | os.O_NOCTTY | os.O_NOFOLLOW | os.O_CLOEXEC)
            except OSError as e:
                raise _error(e.errno, self.path) from None
            # The node looked at, not one put in its place since.
            st = os.fstat(self.fd)
            assert t.st is not None
            if (st.st_dev, st.st_ino) != (t.st.st_dev, t.st.st_ino):
                raise _error(errno.EACCES, self.path)
            return
        remove_abandoned(t.folder, t.name)
        # The new file goes into the very folder that was looked at: one put in its place since
        # (a link, another folder) is refused.
        try:
            folder = _open_folder_without_links(t.folder)
        except OSError as e:
            raise _error(errno.EACCES if e.errno == errno.ELOOP else e.errno, self.path, t.folder) from None
        try:
            at = os.fstat(folder)
            if (at.st_dev, at.st_ino) != (t.at.st_dev, t.at.st_ino):
                raise _error(errno.EACCES, self.path, t.folder)
            self._make_temporary(folder)
        finally:
            os.close(folder)

    def _make_temporary(self, folder: int) -> None:
        t = self.target
        for n in range(_TRIES):
            entry = temporary_name(t.name, os.getpid(), n)
            tmp = os.path.join(t.folder, entry)
            try:
                fd = os.open(entry, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                             0o600 if self._own else 0o666, dir_fd=folder)
            except FileExistsError:
                continue
            except OSError as e:
                raise _error(e.errno, self.path, t.folder) from None
            self.fd, self.temporary = fd, os.fsdecode(tmp)
            self._hold = os.dup(fd)
            with contextlib.suppress(OSError):
                fcntl.flock(self._hold, fcntl.LOCK_SH | fcntl.LOCK_NB)
            if t.kind == "regular" and not self._own:
                self._take_over(t.st)
            return
        raise _error(errno.EEXIST, self.path, t.folder)

    def _take_over(self, replaced: os.stat_result | None) -> None:
        # The mode of the file replaced, and its owner and group where the process may set them
        # (as root; otherwise the group alone where the user belongs to it).
        assert replaced is not None
        try:
            os.fchown(self.fd, replaced.st_uid, replaced.st_gid)
        except OSError:
            with contextlib.suppress(OSError):
                os.fchown(self.fd, -1, replaced.st_gid)
        try:
            os.fchmod(self.fd, stat.S_IMODE(replaced.st_mode) & 0o777)
        except OSError as e:
            raise _error(e.errno, self.path) from None

    def publish(self) -> None:
        """Gives the temporary file the path's name (a device or FIFO is only closed): at once,
        over a regular file there (flushed first), or, when `replace` was false, only where
        nothing stands (FileExistsError). On a failure the path stays as it was and the
        temporary file is removed."""
        if self._done:
            return
        try:
            self.file.close()
            if self.temporary is not None and self.target.kind == "regular":
                os.fsync(self.fd)
            with _whole():
                # An interrupt that comes before the name is taken leaves it untaken; it is taken
                # at the scope's end, and discards the output with the rest.
                if not self._done and self._take_name():
                    os.close(self.fd)
                    self.fd = -1
                    self._close_hold()
                    self._done = True
                    _unfinished.pop(id(self), None)
        except OSError as e:
            self.discard()
            if e.filename != self.path:
                raise _error(e.errno, self.path) from None
            raise
        except BaseException:
            self.discard()
            raise

    def _take_name(self) -> bool:
        # False: an interrupt came first.
        t, tmp = self.target, _fs(self.temporary or b"")
        if self.temporary is None or _pending is not None:
            return _pending is None
        if t.kind == "absent":
            try:
                rename_exclusive(tmp, t.file)
                return True
            except FileExistsError:
                if not self._replace:
                    raise _error(errno.EEXIST, self.path) from None
        if self._own:
            # The program's own name: whatever stands there but a folder is replaced, a link
            # itself rather than what it names.
            if _pending is not None:
                return False
            os.rename(tmp, t.file)
            return True
        # Only a regular file is ever replaced: a folder, a device or anything else that came
        # meanwhile stays.
        st = os.lstat(t.file)
        if not stat.S_ISREG(st.st_mode):
            raise _error(errno.EISDIR if stat.S_ISDIR(st.st_mode) else errno.EEXIST, self.path)
        if _pending is not None:
            return False
        os.rename(tmp, t.file)
        return True

    def discard(self) -> None:
        """Leaves the path as it was: closes the output, removes the temporary file and the
        folders made for it."""
        self._discard(ending=False)

    def _discard(self, *, ending: bool) -> None:
        # Ending (an interrupt's undo) closes nothing: a write under way, on this thread or
        # another, holds the buffer, and the process's end closes it.
        with _whole():
            if self._done:
                return
            self._done = True
            _unfinished.pop(id(self), None)
            if hasattr(self, "file"):
                self._raw.dropped = True
                if not ending:
                    self.file.close()
            if self.fd >= 0 and not ending:
                with contextlib.suppress(OSError):
                    os.close(self.fd)
                self.fd = -1
            if self.temporary is not None:
                with contextlib.suppress(OSError):
                    os.unlink(self.temporary)
            if not ending:
                self._close_hold()
            for folder in reversed(self._made):
                with contextlib.suppress(OSError):
                    os.rmdir(folder)

    def _close_hold(self) -> None:
        if self._hold >= 0:
            os.close(self._hold)
            self._hold = -1

    def __enter__(self) -> Output:
        return self

    def __exit__(self, kind: Any, value: Any, trace: Any) -> None:
        if kind is None:
            self.publish()
        else:
            self.discard()


def write(path: Any, data: bytes, *, replace: bool = True, folders: bool = False, own: bool = False) -> None:
    """Writes the bytes `data` to `path` whole, by the rule above (`folders` and `own` as
    `Output` takes them)."""
    with Output(path, replace=replace, folders=folders, own=own) as out:
        out.file.write(data)


# What FFmpeg says, at any log level, of an output it could not finish writing; FFmpeg 5 may
# still end with status 0 after it.
_UNFINISHED = ("Error writing trailer", "Error closing file")


def child_failure(returncode: int, stderr: bytes | str) -> str | None:
    """Why a child process that wrote an output (ffmpeg) failed to write it, where that shows:
    the signal that ended it (`returncode` -N, as subprocess gives it; a file-size limit reads as
    the failed write it is, "File too large"), or its own report of a write it could not finish
    ("Error writing trailer of x: No space left on device"), whatever its status. None
    otherwise: another failure of the child is its caller's to describe."""
    if returncode < 0:
        if -returncode == signal.SIGXFSZ:
            return os.strerror(errno.EFBIG)
        try:
            return f"ended by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"ended by signal {-returncode}"
    text = stderr.decode(errors="replace") if isinstance(stderr, bytes) else stderr
    for line in text.splitlines():
        if line.strip().startswith(_UNFINISHED):
            return line.strip()
    return None


# The lock of a folder's updates: a file of the user's alone in that folder, which no other user
# can open. Where the folder or that file is not the user's alone, the lock is waited for no
# longer than LOCK_WAIT seconds.
LOCK_NAME = ".quarn.lock"
LOCK_WAIT = 10.0


def _holders(fd: int) -> str:
    """Who holds the flock of the file open at `fd`: its processes, each with its user, as
    /proc/locks names them ("process 1234 (nobody)"), or "another process"."""
    st = os.fstat(fd)
    inode = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    found = []
    with contextlib.suppress(OSError), open("/proc/locks", encoding="ascii", errors="replace") as locks:
        for line in locks:
            fields = line.split()
            if len(fields) > 5 and fields[1] == "FLOCK" and fields[5] == inode and fields[4].isdigit():
                pid = int(fields[4])
                try:
                    user = shown.user_name(os.stat(f"/proc/{pid}").st_uid) or "?"
                except OSError:
                    user = "?"
                found.append(f"process {pid} ({user})")
    return ", ".join(found) or "another process"


@contextlib.contextmanager
def locked_folder(folder: Any) -> Iterator[None]:
    """Holds the lock of the folder's updates for the scope: every `update` of a file in it waits
    for it. The lock is the file LOCK_NAME in the folder (made 0600, a link or anything but a
    regular file never taken), waited for as long as it takes where the folder and that file are
    the user's alone; otherwise, where another user could hold it, no longer than LOCK_WAIT
    seconds: an OSError (EWOULDBLOCK) then names the lock and its holder."""
    with _locked(folder, folder):
        yield


@contextlib.contextmanager
def _locked(folder: Any, output: Any) -> Iterator[None]:
    """`locked_folder`, its failures naming `output`."""
    raw = _fs(folder)
    path = os.path.join(raw, LOCK_NAME.encode())
    try:
        at = os.open(raw, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as e:
        raise _error(e.errno, output, raw) from None
    try:
        fd = os.open(LOCK_NAME, os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC,
                     0o600, dir_fd=at)
        folder_st, st = os.fstat(at), os.fstat(fd)
    except OSError as e:
        raise OSError(e.errno, f"{os.strerror(e.errno or errno.EIO)} (its folder's lock {shown.name(path)})",
                      os.fsdecode(_fs(output))) from None
    finally:
        os.close(at)
    try:
        me = os.geteuid()
        alone = (stat.S_ISREG(st.st_mode) and st.st_uid == me and not st.st_mode & 0o077
                 and folder_st.st_uid in (me, 0) and not folder_st.st_mode & 0o022)
        if alone:
            fcntl.flock(fd, fcntl.LOCK_EX)
        else:
            deadline = time.monotonic() + LOCK_WAIT
            while True:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    if time.monotonic() >= deadline:
                        raise OSError(errno.EWOULDBLOCK,
                                      f"its folder's lock {shown.name(path)} is held by {_holders(fd)} for more "
                                      f"than {LOCK_WAIT:g} s", os.fsdecode(_fs(output))) from None
                    time.sleep(0.05)
        yield
    finally:
        os.close(fd)


def update(path: Any, change: Callable[[bytes | None], bytes]) -> None:
    """Reads the file at `path` (None when no regular file is there), hands it to `change` and writes what
    that gives back whole, by the rule above, all under the lock of the file's folder, so that
    another process's update in between is never lost."""
    target = look(path)
    with _locked(target.folder, path):
        current: bytes | None = None
        if look(path).kind == "regular":
            try:
                with open(target.file, "rb") as f:
                    current = f.read()
            except FileNotFoundError:
                pass
        write(path, change(current))
