"""Answers of deterministic generators and oracles, kept on disk between test processes.

Generated signals and the answers of the numpy, scipy and librosa statements the modules are
held against are pure functions of their arguments, and computing them costs more than most
of the checks that use them. In the tests that CTest runs they are kept in the build tree's
parent (`build/kept/`), so the release and the sanitizer runs of one test command, and every
folder that asks for the same answer, compute it once. Elsewhere (no VONTRA_BUILD_DIR, or no
pytest in the process: a benchmark, a script) nothing is kept and every call computes.

An entry's key is the digest of the text of the function's own source file and of this
file, the function's name, its arguments (by content: arrays by dtype, shape and bytes) and
the versions of the interpreter and of the packages an answer may come from, so an answer of
a changed generator or oracle is never reused. A decorated function must not call into the
modules under test: their answers are what the tests check, and the key does not cover them.

An entry is written under a temporary name and renamed into place, so processes that compute
one at once never read half of one (the last rename wins; both wrote the same answer). An
entry carries the digest of its content: one that is cut short or damaged is computed and
written again. One that cannot be written (a full disk, a read-only tree) is handed back
without being kept.

Generators of files (media made with ffmpeg) are kept the same way with `files`: the folder
they wrote and their answer, copied into the caller's folder on the next call.
"""

from __future__ import annotations

import copy as copy_module
import dataclasses
import functools
import hashlib
import importlib.metadata
import inspect
import os
import pickle
import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np

# The packages whose versions can change an answer.
_PACKAGES = ("numpy", "scipy", "librosa", "soundfile", "soxr", "numba", "llvmlite")
_DIGEST = hashlib.sha256().digest_size
# The store's own text: a change to how entries are written or read starts a new store.
_FORMAT = hashlib.sha256(Path(__file__).read_bytes()).digest()


def root() -> Path | None:
    """The store's folder, or None outside a test run of a build.

    Nothing is kept then (a benchmark timing an oracle as its peer, a script run by hand):
    every call of a kept function computes its answer."""
    build = os.environ.get("VONTRA_BUILD_DIR")
    return Path(build).parent / "kept" if build and "pytest" in sys.modules else None


@functools.lru_cache(maxsize=None)
def _environment() -> bytes:
    parts = [sys.version]
    for name in _PACKAGES:
        try:
            parts.append(f"{name}={importlib.metadata.version(name)}")
        except importlib.metadata.PackageNotFoundError:
            parts.append(f"{name}=-")
    return "\n".join(parts).encode()


def _feed(h, value) -> None:
    """Feeds a value's type and content to the hash; refuses what has no stable content."""
    if value is None or isinstance(value, (bool, int, float, complex, str)):
        h.update(f"{type(value).__name__}:{value!r};".encode())
    elif isinstance(value, bytes):
        h.update(b"bytes:%d:" % len(value))
        h.update(value)
    elif isinstance(value, np.ndarray):
        if value.dtype.hasobject:
            raise TypeError("no stable key for an object array")
        h.update(f"ndarray:{value.dtype.str}:{value.shape};".encode())
        h.update(np.ascontiguousarray(value).tobytes())
    elif isinstance(value, np.generic):
        h.update(f"np:{value.dtype.str}:".encode())
        h.update(value.tobytes())
    elif isinstance(value, (list, tuple)):
        h.update(f"{type(value).__name__}:{len(value)}[".encode())
        for item in value:
            _feed(h, item)
        h.update(b"]")
    elif isinstance(value, dict):
        h.update(f"dict:{len(value)}{{".encode())
        for k in sorted(value, key=repr):
            _feed(h, k)
            _feed(h, value[k])
        h.update(b"}")
    else:
        raise TypeError(f"no stable key for a {type(value).__name__}")


def _key(source: bytes, name: str, args, kwargs) -> str:
    h = hashlib.sha256(_environment())
    h.update(_FORMAT)
    h.update(hashlib.sha256(source).digest())
    h.update(f"{name};".encode())
    _feed(h, list(args))
    _feed(h, dict(kwargs))
    return h.hexdigest()[:40]


def answers(fn):
    """Decorator: the function's answers are kept in the store, keyed by its arguments.

    The function must be a pure function of its arguments that calls nothing of the system
    under test, and its answer must be picklable. Every call hands back a fresh copy, so a
    caller may change what it gets. An exception the function raises is kept as its answer
    and raised again (type and message; not its traceback)."""
    source = Path(inspect.getsourcefile(fn)).read_bytes()
    name = f"{fn.__module__}.{fn.__qualname__}"

    @functools.wraps(fn)
    def call(*args, **kwargs):
        folder = root()
        if folder is None:
            return fn(*args, **kwargs)
        try:
            key = _key(source, name, args, kwargs)
        except TypeError:  # an argument without a stable content: computed, not kept
            return fn(*args, **kwargs)
        path = folder / f"{fn.__name__}-{key}.pickle"
        found = _read(path)
        if found is not None:
            raised, value = pickle.loads(found)
            if raised:
                raise value
            return value
        try:
            value = fn(*args, **kwargs)
        except Exception as exc:
            _keep(path, (True, exc))
            raise
        _keep(path, (False, value))
        return value
    return call


def _keep(path: Path, answer) -> None:
    try:
        data = pickle.dumps(answer, protocol=pickle.HIGHEST_PROTOCOL)
    except Exception:  # an exception that cannot be pickled: not kept
        return
    _write(path, data)


def _read(path: Path) -> bytes | None:
    """An entry's content, or None when there is none or it does not match its digest."""
    try:
        data = path.read_bytes()
    except OSError:
        return None
    body = data[_DIGEST:]
    return body if hashlib.sha256(body).digest() == data[:_DIGEST] else None


def _write(path: Path, data: bytes) -> None:
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=".part-")
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(hashlib.sha256(data).digest())
                f.write(data)
            os.replace(tmp, path)
        except BaseException:
            os.unlink(tmp)
            raise
    except OSError:
        pass  # not kept: the answer still stands


def files(*, tools=(), sources=()):
    """Decorator for a generator of files: `make(folder, *args, **kwargs)` writes into `folder`.

    The files it writes (with their modification times) and its answer are kept, keyed as
    `answers` keys, by the arguments after the folder, the executables in `tools` (by their
    path, size and modification time) and the text of the files that hold `sources`
    (modules or functions) whose code the generator runs besides its own. A call that finds them copies the files into its
    folder and hands back the answer with every path under the generator's folder moved to
    its own. Each kept file's digest is checked as it is copied: an entry that lost or
    damaged a file is made again."""
    def wrap(fn):
        texts = [Path(inspect.getsourcefile(fn)).read_bytes()]
        texts += [Path(inspect.getsourcefile(inspect.unwrap(m))).read_bytes() for m in sources]
        source = b"".join(hashlib.sha256(t).digest() for t in texts)
        name = f"{fn.__module__}.{fn.__qualname__}"

        @functools.wraps(fn)
        def call(folder, *args, **kwargs):
            folder = Path(folder)
            store = root()
            if store is None:
                return fn(folder, *args, **kwargs)
            try:
                key = _key(source + b"".join(_tool(t) for t in tools), name, args, kwargs)
            except TypeError:
                return fn(folder, *args, **kwargs)
            entry = store / f"{fn.__name__}-{key}"
            for _ in range(2):
                found = _read(entry / "answer.pickle")
                if found is None:
                    found = _make_entry(entry, fn, args, kwargs)
                if found is None:  # not kept (a full disk): made in the caller's folder
                    return fn(folder, *args, **kwargs)
                answer, made_in, manifest = pickle.loads(found)
                if _copy_checked(entry / "files", folder, manifest):
                    return _moved(answer, Path(made_in), folder)
                shutil.rmtree(entry, ignore_errors=True)  # damaged: made again
            return fn(folder, *args, **kwargs)
        return call
    return wrap


def _tool(name: str) -> bytes:
    found = shutil.which(name)
    if found is None:
        return f"{name}:missing;".encode()
    st = os.stat(found)
    return f"{name}:{os.path.realpath(found)}:{st.st_size}:{st.st_mtime_ns};".encode()


def _make_entry(entry: Path, fn, args, kwargs) -> bytes | None:
    """Runs the generator in a staging folder renamed into place as `entry`; the entry's
    answer record, or None when it cannot be kept."""
    try:
        entry.parent.mkdir(parents=True, exist_ok=True)
        staging = Path(tempfile.mkdtemp(dir=entry.parent, prefix=".part-"))
    except OSError:
        return None
    try:
        made = staging / "files"
        made.mkdir()
        answer = fn(made, *args, **kwargs)
        manifest = {str(p.relative_to(made)): hashlib.sha256(p.read_bytes()).digest()
                    for p in sorted(made.rglob("*")) if p.is_file()}
        try:
            data = pickle.dumps((answer, str(made), manifest), protocol=pickle.HIGHEST_PROTOCOL)
        except Exception:  # an answer that cannot be pickled: not kept
            shutil.rmtree(staging, ignore_errors=True)
            return None
        with open(staging / "answer.pickle", "wb") as f:
            f.write(hashlib.sha256(data).digest())
            f.write(data)
        try:
            os.rename(staging, entry)
        except OSError:  # another process kept it first
            shutil.rmtree(staging, ignore_errors=True)
            return _read(entry / "answer.pickle")
        return data
    except OSError:
        shutil.rmtree(staging, ignore_errors=True)
        return None
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise


def _copy_checked(source: Path, folder: Path, manifest: dict) -> bool:
    """Copies the kept files (with their times) into `folder`; False when one is missing or
    does not match its digest."""
    try:
        for rel, digest in manifest.items():
            src, dst = source / rel, folder / rel
            data = src.read_bytes()
            if hashlib.sha256(data).digest() != digest:
                return False
            dst.parent.mkdir(parents=True, exist_ok=True)
            dst.write_bytes(data)
            st = src.stat()
            os.utime(dst, ns=(st.st_atime_ns, st.st_mtime_ns))
        for d in sorted(source.rglob("*")):  # folders the generator made, empty ones too
            if d.is_dir():
                (folder / d.relative_to(source)).mkdir(parents=True, exist_ok=True)
    except OSError:
        return False
    return True


def _moved(value, old: Path, new: Path):
    """The value with every path under `old` (as a Path or a string) under `new` instead."""
    if isinstance(value, Path):
        try:
            return new / value.relative_to(old)
        except ValueError:
            return value
    if isinstance(value, str):
        prefix = str(old)
        if value == prefix or value.startswith(prefix + os.sep):
            return str(new) + value[len(prefix):]
        return value
    if isinstance(value, tuple) and hasattr(value, "_fields"):
        return type(value)(*(_moved(v, old, new) for v in value))
    if isinstance(value, (list, tuple)):
        return type(value)(_moved(v, old, new) for v in value)
    if isinstance(value, dict):
        return {_moved(k, old, new): _moved(v, old, new) for k, v in value.items()}
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        copy = copy_module.copy(value)
        for f in dataclasses.fields(value):
            object.__setattr__(copy, f.name, _moved(getattr(value, f.name), old, new))
        return copy
    return value
