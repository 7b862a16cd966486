"""Bad numbers never end the interpreter: every public function, constructor and method of
every analysis module, called with NaN, infinities, signed zeros, huge numbers and empty
containers in place of each numeric argument, returns or raises a Python exception.

The table is split in files (baselines_*.py) by module group. One child process runs a
file's cases in order; when it dies, the case it had started is run again alone to confirm
it (or, when it passes alone, every case of that child's run is run alone), and the sweep
goes on after it in a new child."""
import importlib
import inspect
import os
import pathlib
import resource
import signal
import subprocess
import sys
import time

import pytest

import sweep_kit

HERE = pathlib.Path(__file__).resolve().parent
GROUPS = sorted(p.stem for p in HERE.glob("baselines_*.py"))
TREE = pathlib.Path(os.environ["VONTRA_BUILD_DIR"]) / "python"
MODULES = sorted(".".join(p.relative_to(TREE).parts[:-1] + (p.name.split(".")[0],))
                 for p in TREE.rglob("*.so"))
SANITIZED = bool(os.environ.get("VONTRA_SANITIZED"))
# A child that writes nothing for this long is taken as hung on the case it started.
STALL_SEC = 600 if SANITIZED else 180
MEMORY_CAP = 6 << 30  # address space of a release child: a huge allocation fails, not the machine


def public_names(dotted):
    """The module's public functions and classes, and the public methods and properties of
    its classes ("Class.method"), as the stubs list them (protocols are not constructed)."""
    module = importlib.import_module(dotted)
    names = []
    for name, value in vars(module).items():
        if name.startswith("_") or getattr(value, "__module__", None) != dotted:
            continue
        if inspect.isclass(value):
            if not getattr(value, "_is_protocol", False):
                names.append(name)
            names += [f"{name}.{m}" for m, v in vars(value).items()
                      if not m.startswith("_") and (callable(v) or isinstance(v, property))
                      and not getattr(value, "_is_protocol", False)]
        elif callable(value):
            names.append(name)
    return names


FILE_CAP = 256 << 20  # largest file a child (or a tool it runs) may write


def _limit_resources():
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_CAP, FILE_CAP))
    if not SANITIZED:
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_CAP, MEMORY_CAP))


def _child_env(work):
    env = dict(os.environ, SWEEP_WORK=str(work), OMP_NUM_THREADS="1",
               OPENBLAS_NUM_THREADS="1")
    if SANITIZED:
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"
                               ":max_allocation_size_mb=4096:hard_rss_limit_mb=6144")
    return env


def _run_child(group, work, first, only=None):
    """Runs a child; returns (status, records, stderr tail) where records maps a case index to
    [label, outcome or None] and status is "done" or a description of how the child ended."""
    result = work / f"{group}.{first}.{only}.txt"
    result.unlink(missing_ok=True)
    argv = [sys.executable, str(HERE / "sweep_child.py"), group, str(result), str(first)]
    if only is not None:
        argv.append(str(only))
    errors = work / f"{group}.stderr"
    with open(errors, "wb") as err:
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err, env=_child_env(work),
                                cwd=work, preexec_fn=_limit_resources)
        size, idle_since = -1, time.monotonic()
        while True:
            try:
                proc.wait(timeout=2)
                break
            except subprocess.TimeoutExpired:
                now_size = result.stat().st_size if result.exists() else 0
                if now_size != size:
                    size, idle_since = now_size, time.monotonic()
                elif time.monotonic() - idle_since > STALL_SEC:
                    proc.kill()
                    proc.wait()
                    break
    records, done, stalled = {}, False, proc.returncode == -signal.SIGKILL
    for line in (result.read_text(errors="replace").splitlines() if result.exists() else []):
        tag, _, rest = line.partition(" ")
        if tag == "S":
            i, _, label = rest.partition(" ")
            records[int(i)] = [label, None]
        elif tag == "E":
            i, outcome, _ = rest.split(" ", 2)
            records[int(i)][1] = outcome
        elif tag == "DONE":
            done = True
    tail = _diagnosis(errors.read_bytes().decode(errors="replace"))
    if done and proc.returncode == 0:
        return "done", records, tail
    if stalled:
        return f"no progress for {STALL_SEC} s", records, tail
    rc = proc.returncode
    how = f"signal {signal.Signals(-rc).name}" if rc < 0 else f"exit status {rc}"
    return how, records, tail


def _diagnosis(stderr):
    """What a dead child's standard error says: the sanitizer's verdict lines (with the frame
    under each), else its last lines."""
    lines = stderr.splitlines()
    marks = [k for k, line in enumerate(lines)
             if "runtime error:" in line or "ERROR: AddressSanitizer" in line or "SUMMARY:" in line]
    if marks:
        return "\n".join(line for k in marks for line in lines[k:k + 3])[-3000:]
    return "\n".join(lines[-20:])[-1500:]


def sweep_group(group, work):
    """Runs every case of a table file; returns (failures, count): failures are texts naming
    the case and how the process ended (or a baseline that no longer succeeds)."""
    failures, first, count = [], 0, 0
    while True:
        status, records, tail = _run_child(group, work, first)
        count += len(records)
        for i, (label, outcome) in sorted(records.items()):
            if label.endswith("[baseline]") and outcome not in (None, "ok"):
                failures.append(f"{label}: the baseline raised {outcome}; mend the table")
        if status == "done":
            return failures, count
        open_cases = [i for i, (_, outcome) in records.items() if outcome is None]
        if not open_cases:
            failures.append(f"{group}: the child ended ({status}) outside any case:\n{tail}")
            return failures, count
        crashed = open_cases[0]
        alone, _, alone_tail = _run_child(group, work, crashed, crashed)
        if alone != "done":
            failures.append(f"{records[crashed][0]}: {alone}\n{alone_tail}")
        else:  # it passes alone: find the case of that run that ends the process by itself
            found = False
            for i in sorted(records):
                st, _, t = _run_child(group, work, i, i)
                if st != "done":
                    found = True
                    failures.append(f"{records[i][0]}: {st} (alone)\n{t}")
            if not found:
                failures.append(f"{records[crashed][0]}: {status} only after the cases before"
                                f" it in one process\n{tail}")
        first = crashed + 1


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    return tmp_path_factory.mktemp("sweep")


def test_table_covers_every_public_function():
    for group in GROUPS:
        importlib.import_module(group)
    missing = [f"{m}:{n}" for m in MODULES for n in public_names(m)
               if (m, n) not in sweep_kit.BASELINES]
    stale = [f"{m}:{n}" for (m, n) in [*sweep_kit.BASELINES, *sweep_kit.EXTRA]
             if m not in MODULES or n not in public_names(m)]
    assert (missing, stale) == ([], [])


@pytest.mark.parametrize("group", GROUPS)
def test_bad_numbers_never_end_the_process(group, work):
    failures, count = sweep_group(group, work)
    assert count > 0, f"no cases in {group}"
    assert failures == [], "\n\n".join(failures)


def test_a_case_that_ends_the_process_is_named(tmp_path, monkeypatch):
    """The machinery itself: a call that aborts on a NaN is reported by its label, the cases
    after it still run, and a baseline that raises is reported as a stale table."""
    (tmp_path / "tiny_table.py").write_text(
        "import math, os\n"
        "from sweep_kit import Call, baseline\n"
        "def fragile(x, items):\n"
        "    if math.isnan(x):\n"
        "        os.abort()\n"
        "    return sum(items) / len(items)\n"
        "baseline('tiny', 'fragile')(lambda: Call(fragile, 1.0, [1.0, 2.0]))\n"
        "baseline('tiny', 'stale')(lambda: Call(int, 'x'))\n")
    monkeypatch.setenv("PYTHONPATH", f"{tmp_path}:{os.environ.get('PYTHONPATH', '')}")
    failures, count = sweep_group("tiny_table", tmp_path)
    assert count > 10
    assert [f.split("\n")[0] for f in failures] == [
        "tiny.fragile[args[0]=nan]: signal SIGABRT",
        "tiny.stale[baseline]: the baseline raised ValueError; mend the table"]
