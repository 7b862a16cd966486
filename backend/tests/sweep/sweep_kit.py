"""The bad-number sweep's machinery: a table of valid calls, their variants with bad numbers,
and the child process that runs them.

Each entry of the table is a builder registered with `@baseline(module, name)`: it returns a
fresh `Call` that succeeds. The sweep derives from it one variant per numeric leaf of the
call's arguments (scalars, array elements, list and tuple entries, mapping values, record
fields and attributes) and per bad value (NaN, infinities, signed zeros, huge numbers), plus
one variant per container emptied. A variant passes when the call returns or raises a Python
exception; the parent process sees the ones that end the interpreter.
"""
import asyncio
import copy
import dataclasses
import decimal
import fractions
import importlib
import inspect
import itertools
import math
import os
import re
import time
import types

import numpy as np

FLOAT_BAD = (math.nan, math.inf, -math.inf, -0.0, 0.0, 5e-324, 1e308, -1e308, 2.0 ** 63)
INT_BAD = (0, -1, 2 ** 63, -2 ** 63, math.nan, math.inf)
FILL_BAD = (0.0, math.nan)
FRACTION_BAD = (fractions.Fraction(0), fractions.Fraction(-1), fractions.Fraction(10 ** 400),
                fractions.Fraction(1, 10 ** 400))
DECIMAL_BAD = tuple(decimal.Decimal(t) for t in ("NaN", "sNaN", "Infinity", "-Infinity", "-0",
                                                 "1E+400"))
# Numbers written as text (probe reports, record lines, decimal strings): each gets these.
NUMBER_TEXT = re.compile(r"-?\d+(\.\d+)?([eE][-+]?\d+)?")
RATIO_TEXT = re.compile(r"\d+[/:]\d+")
TEXT_BAD = ("nan", "inf", "-inf", "-0", "1e308", str(2 ** 63), str(-2 ** 63 - 1), "")
RATIO_BAD = ("0/0", "1/0", "0/1", "-1/1", f"{2 ** 63}/1", "nan/1")
MAX_DEPTH = 6
ALL_KEYS = 12  # mappings up to this size have every value walked; larger ones three
ITER_CAP = 10_000  # items taken from a returned iterator


class Call:
    """One call of a public function: fn(*args, **kwargs), awaited when it returns an
    awaitable and drained (up to ITER_CAP items) when it returns an iterator. `using` sets
    environment variables and object attributes (module globals) for the call only."""

    def __init__(self, fn, *args, **kwargs):
        self.fn, self.args, self.kwargs = fn, args, kwargs
        self.env, self.patches, self.vary_files = {}, [], True

    def using(self, env=None, patches=(), vary_files=True):
        """Environment variables and (object, attribute, value) patches for the call only;
        vary_files=False leaves its WAV files as they are (a stand-in tool that never reads
        them)."""
        self.env.update(env or {})
        self.patches += list(patches)
        self.vary_files = self.vary_files and vary_files
        return self

    def run(self):
        saved_env = {k: os.environ.get(k) for k in self.env}
        saved = [(obj, name, getattr(obj, name)) for obj, name, _ in self.patches]
        os.environ.update(self.env)
        for obj, name, value in self.patches:
            setattr(obj, name, value)
        try:
            return self._run()
        finally:
            for obj, name, value in reversed(saved):
                setattr(obj, name, value)
            for k, v in saved_env.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v

    def _run(self):
        result = self.fn(*self.args, **self.kwargs)
        if inspect.isawaitable(result):
            async def wait():
                return await result
            result = asyncio.run(wait())
        if inspect.isgenerator(result) or (hasattr(result, "__next__") and
                                           hasattr(result, "__iter__")):
            try:
                for _ in itertools.islice(result, ITER_CAP):
                    pass
            finally:
                close = getattr(result, "close", None)
                if close is not None:
                    close()
        return result


BASELINES = {}  # (dotted module, public name) -> [builder, ...], in registration order
EXTRA = {}  # (dotted module, public name) -> [builder of {label: Call}, ...]


def baseline(module, name):
    """Registers a builder of a valid call of module's public name (a function, a class's
    constructor, or "Class.method")."""
    def register(builder):
        BASELINES.setdefault((module, name), []).append(builder)
        return builder
    return register


def bad_calls(module, name):
    """Registers a builder of {label: maker of a Call} for module's public name: bad inputs
    that the walk over numeric leaves cannot make (numbers inside text records); each is a
    case that must return or raise, never end the process."""
    def register(builder):
        EXTRA.setdefault((module, name), []).append(builder)
        return builder
    return register


# Bad sample values inside WAV files that a call reads: each .wav path leaf gets copies of
# its file (same rate and channels, 32-bit float) holding a NaN, an infinity, only zeros, or
# no frames at all.
WAV_BAD = ("nan", "inf", "silent", "empty")


def bad_wav(path, kind):
    """The copy of the WAV file at path with bad samples of the given kind (made once)."""
    import soundfile
    work = os.environ.get("SWEEP_WORK") or os.path.dirname(os.path.abspath(path))
    out = os.path.join(work, f"bad-{kind}", os.path.basename(os.fspath(path)))
    if not os.path.exists(out):
        os.makedirs(os.path.dirname(out), exist_ok=True)
        data, sr = soundfile.read(os.fspath(path), dtype="float32", always_2d=True)
        if kind == "empty":
            data = data[:0]
        elif kind == "silent":
            data[:] = 0
        elif len(data):
            data[len(data) // 2, :] = np.nan if kind == "nan" else np.inf
        soundfile.write(out, data, sr, subtype="FLOAT")
    return type(path)(out) if not isinstance(path, str) else out


# Walking the arguments: a path is a tuple of steps, each (kind, key).


def _picks(n):
    return sorted({0, n // 2, n - 1}) if n else []


def _is_record(x):
    return dataclasses.is_dataclass(x) and not isinstance(x, type)


def _own_object(x):
    # Plain objects of this system (stand-ins, records made by hand) and namespaces: walk
    # their attributes.
    if isinstance(x, types.SimpleNamespace):
        return True
    return (type(x).__module__.startswith("vontra_ko") and hasattr(x, "__dict__")
            and not isinstance(x, type) and not callable(x))


def variants(value, path=(), depth=0, files=True):
    """(path, replacement, label) for every bad-number variant of value."""
    if isinstance(value, (str, os.PathLike)) and os.fspath(value).lower().endswith(".wav") \
            and os.path.isfile(value):
        if not files:
            return
        for kind in WAV_BAD:
            yield path, ("wav", kind), f"wav:{kind}"
        return
    if isinstance(value, str) and path and (NUMBER_TEXT.fullmatch(value) or RATIO_TEXT.fullmatch(value)):
        sep = "/" if "/" in value else ":"
        for bad in (TEXT_BAD if NUMBER_TEXT.fullmatch(value) else
                    tuple(b.replace("/", sep) for b in RATIO_BAD)):
            yield path, ("text", bad), repr(bad)
        return
    if depth > MAX_DEPTH or value is None or isinstance(value, (bool, str, bytes)):
        return
    if isinstance(value, float):
        for bad in FLOAT_BAD:
            yield path, bad, repr(bad)
    elif isinstance(value, int):
        for bad in INT_BAD:
            yield path, bad, repr(bad)
    elif isinstance(value, fractions.Fraction):
        for bad in FRACTION_BAD:
            yield path, bad, f"Fraction({bad.numerator}/{bad.denominator})" if bad.denominator < 10 \
                else "Fraction(tiny)"
    elif isinstance(value, decimal.Decimal):
        for bad in DECIMAL_BAD:
            yield path, bad, f"Decimal({bad})"
    elif isinstance(value, np.ndarray):
        yield from _array_variants(value, path)
    elif isinstance(value, (np.floating, np.integer)):
        yield from variants(value.item(), path, depth)
    elif isinstance(value, (list, tuple)):
        yield path, type(value).__name__ + "()", "empty"
        for i in _picks(len(value)):
            yield from variants(value[i], path + (("item", i),), depth + 1, files)
    elif isinstance(value, dict):
        yield path, "dict()", "empty"
        keys = list(value)
        for i in (range(len(keys)) if len(keys) <= ALL_KEYS else _picks(len(keys))):
            yield from variants(value[keys[i]], path + (("key", keys[i]),), depth + 1, files)
    elif _is_record(value):
        for f in dataclasses.fields(value):
            yield from variants(getattr(value, f.name), path + (("field", f.name),), depth + 1, files)
    elif _own_object(value):
        for name, v in vars(value).items():
            if not name.startswith("_"):
                yield from variants(v, path + (("attr", name),), depth + 1, files)


def _array_variants(a, path):
    if a.dtype.kind not in "fiu" or a.ndim == 0:
        return
    yield path, "empty", "empty"
    if a.dtype.kind == "f":
        info = np.finfo(a.dtype)
        elements = (math.nan, math.inf, -math.inf, float(info.max))
        fills = FILL_BAD
    else:
        info = np.iinfo(a.dtype)
        elements = (int(info.max), int(info.min), -1)
        fills = (0,)
    for i in _picks(a.size):
        for bad in elements:
            yield path + (("flat", i),), bad, repr(bad)
    for bad in fills:
        yield path + (("fill", None),), bad, f"all {bad!r}"


def _empty_like(value, marker):
    if isinstance(value, np.ndarray):
        return np.empty((0,) + value.shape[1:], dtype=value.dtype)
    if isinstance(value, tuple) and hasattr(value, "_fields"):
        return value  # a named tuple keeps its arity
    if isinstance(value, (list, tuple, dict)):
        try:
            return type(value)()
        except TypeError:
            return type(value).__mro__[-2]()
    raise AssertionError(marker)


def replaced(value, path, new):
    """A copy of value with the leaf at path replaced by new (containers along the way are
    copied, records rebuilt through their constructor, so their own checks run)."""
    if not path:
        if isinstance(new, str) and new in ("empty", "list()", "tuple()", "dict()"):
            return _empty_like(value, new)
        if isinstance(new, tuple) and new[:1] == ("wav",):
            return bad_wav(value, new[1])
        if isinstance(new, tuple) and new[:1] == ("text",):
            return new[1]
        return new
    (kind, key), rest = path[0], path[1:]
    if kind == "flat":
        a = np.array(value, copy=True)
        a.reshape(-1)[key] = new
        return a
    if kind == "fill":
        a = np.array(value, copy=True)
        a.fill(new)
        return a
    if kind == "item":
        items = list(value)
        items[key] = replaced(items[key], rest, new)
        if isinstance(value, list):
            out = copy.copy(value)
            out[key] = items[key]
            return out
        if hasattr(value, "_fields"):
            return type(value)(*items)
        return type(value)(items)
    if kind == "key":
        out = copy.copy(value)
        out[key] = replaced(value[key], rest, new)
        return out
    if kind == "field":
        inner = replaced(getattr(value, key), rest, new)
        field = next(f for f in dataclasses.fields(value) if f.name == key)
        if field.init:
            return dataclasses.replace(value, **{key: inner})
        out = copy.copy(value)
        object.__setattr__(out, key, inner)
        return out
    if kind == "attr":
        out = copy.copy(value)
        setattr(out, key, replaced(getattr(value, key), rest, new))
        return out
    raise AssertionError(kind)


def path_text(path):
    text = ""
    for kind, key in path:
        if kind in ("item", "flat"):
            text += f"[{key}]"
        elif kind == "key":
            text += f"[{key!r}]"
        elif kind == "fill":
            text += "[:]"
        else:
            text += f".{key}"
    return text


def call_variants(call):
    """(label, path, replacement) of every variant of a baseline Call; paths start at
    ("args", i) or ("kwargs", name)."""
    for i, a in enumerate(call.args):
        for path, new, label in variants(a, (("arg", i),), files=call.vary_files):
            yield f"args[{i}]{path_text(path[1:])}={label}", path, new
    for name, a in call.kwargs.items():
        for path, new, label in variants(a, (("kw", name),), files=call.vary_files):
            yield f"{name}{path_text(path[1:])}={label}", path, new


def apply_variant(call, path, new):
    (kind, key), rest = path[0], path[1:]
    args, kwargs = list(call.args), dict(call.kwargs)
    if kind == "arg":
        args[key] = replaced(args[key], rest, new)
    else:
        kwargs[key] = replaced(kwargs[key], rest, new)
    return Call(call.fn, *args, **kwargs).using(call.env, call.patches, call.vary_files)


def group_cases(group):
    """[(label, make)] for every case that the table file `group` registers: each baseline,
    then its variants, then its extra bad calls; make() builds the case's Call afresh."""
    cases = []
    for (module, name), builders in BASELINES.items():
        mine = [b for b in builders if b.__module__ == group]
        short = module.rsplit(".", 1)[-1]
        for n, builder in enumerate(mine):
            tag = f"{short}.{name}" + (f"#{n}" if len(mine) > 1 else "")
            cases.append((f"{tag}[baseline]", builder))
            probe = builder()
            for label, path, new in call_variants(probe):
                cases.append((f"{tag}[{label}]",
                              lambda b=builder, p=path, v=new: apply_variant(b(), p, v)))
    for (module, name), builders in EXTRA.items():
        short = module.rsplit(".", 1)[-1]
        for builder in builders:
            if builder.__module__ != group:
                continue
            for label in builder():
                cases.append((f"{short}.{name}[{label}]", lambda b=builder, k=label: b()[k]()))
    return cases


def child_main(argv):
    """The child: `sweep_child.py <group> <result file> <first case> [<only case>]` runs the
    cases of the table file `group` from first on, writing "S i label" before and "E i outcome" after each,
    and "DONE" at the end (os.write, so a crash loses nothing already written)."""
    group, result_path, first = argv[0], argv[1], int(argv[2])
    only = int(argv[3]) if len(argv) > 3 else None
    fd = os.open(result_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)

    def put(line):
        os.write(fd, (line.replace("\n", " ") + "\n").encode("utf-8", "backslashreplace"))

    importlib.import_module(group)
    cases = group_cases(group)
    put(f"N {len(cases)}")
    for i, (label, make) in enumerate(cases):
        if i < first or (only is not None and i != only):
            continue
        put(f"S {i} {label}")
        began = time.perf_counter()
        try:
            make().run()
            outcome = "ok"
        except BaseException as e:  # every Python exception is a pass
            if isinstance(e, KeyboardInterrupt):
                raise
            outcome = type(e).__name__
        put(f"E {i} {outcome} {time.perf_counter() - began:.4f}")
    put("DONE")
    os.close(fd)
