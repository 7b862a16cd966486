"""Recorded starts of clip files: stored probe records, the sources in order, the memo and
its miss expiry, probing within the time budget on an injected clock, and concurrent
calls. No test reads the wall clock."""

import datetime as dt
import os
import subprocess
import sys
import threading
import types

import pytest

from vontra_ko.modules.corvane import faithcheck, formerplace as fp
from vontra_ko.modules.ingest import probe_store

RS = fp.RecordedStart
E = 1_717_264_800.0  # 2024-06-01 18:00:00 UTC
N = 1_700_000_000


@pytest.fixture
def stored(monkeypatch):
    """load_probes answering {device: records} (a device's entry may be any object) and
    recording its calls."""
    def install(table=None):
        calls = []

        def load_probes(project_path, device_id, *, kind):
            calls.append((project_path, device_id, kind))
            return (table or {}).get(device_id, {})
        monkeypatch.setattr(probe_store, "load_probes", load_probes)
        return calls
    return install


def key(path):
    st = os.stat(path)
    return (str(path), st.st_size, st.st_mtime_ns)


# ---- stored probe records ----------------------------------------------------------------

@pytest.fixture
def conversion(monkeypatch):
    """faithcheck's creation-time conversion answering 42.0 and keeping what it was given."""
    seen = []

    def convert(probe):
        seen.append(probe)
        return 42.0
    monkeypatch.setattr(faithcheck, "_creation_epoch_from_probe", convert)
    return seen


def status(mtime=N + 0.9, size=100):
    return types.SimpleNamespace(st_mtime=mtime, st_size=size)


def record(probe=None, **fields):
    return {"mtime": N, "size": 100, "probe": {"creation_time": "t"} if probe is None else probe, **fields}


def shaped(tags, streams=()):
    return {"format": {"tags": tags}, "streams": list(streams)}


@pytest.mark.parametrize("rec, st, given", [
    (record(), status(), shaped({"creation_time": "t"})),                   # n matches n + 0.9
    (record(mtime=float(N)), status(), shaped({"creation_time": "t"})),     # by Python equality
    (types.MappingProxyType(record()), status(), shaped({"creation_time": "t"})),
    (record(mtime=N + 1), status(), None),
    (record(size=101), status(), None),
    ({"mtime": N, "probe": {"creation_time": "t"}}, status(), None),      # no size never matches
    (record({"make": " Apple ", "creation_time": "t"}), status(), None),
    (record({"make": None, "creation_time": None}), status(), shaped({})),
    (record({"bwf_date": "2024-06-01", "time_reference": 0}), status(),
     shaped({"date": "2024-06-01", "time_reference": 0})),
    (record({"bwf_date": "d", "time_reference": "5", "audio_sample_rate": 0}), status(),
     shaped({"date": "d", "time_reference": "5"})),
    (record({"bwf_date": "d", "audio_sample_rate": 48000}), status(),
     shaped({"date": "d"}, [{"sample_rate": 48000}])),
    (record(["not", "a", "mapping"]), status(), None),
    ("not a record", status(), None),
    (None, status(), None),
])
def test_cached_recorded_start(conversion, rec, st, given):
    got = fp._cached_recorded_start(rec, st)
    assert got == (None if given is None else 42.0)
    assert conversion == ([] if given is None else [given])


def test_cached_start_truncates_the_float_modification_time(tmp_path, monkeypatch):
    path = tmp_path / "clip.mp4"
    path.write_bytes(b"x")
    os.utime(path, ns=(1700000000999999999, 1700000000999999999))
    st = os.stat(path)
    assert st.st_mtime == 1700000001.0           # the float rounds up
    probe = {"creation_time": "2024-06-01T18:00:00Z"}
    assert fp._cached_recorded_start({"mtime": 1700000001, "size": 1, "probe": probe}, st) == E
    assert fp._cached_recorded_start({"mtime": 1700000000, "size": 1, "probe": probe}, st) is None
    monkeypatch.setattr(faithcheck, "_creation_epoch_from_probe", lambda p: 1 / 0)
    assert fp._cached_recorded_start({"mtime": 1700000001, "size": 1, "probe": probe}, st) is None


# ---- sources, in order -------------------------------------------------------------------

def test_sources_in_order(tmp_path, make_clip, probes, stored, clock, local_tz):
    local_tz("Europe/Rome")
    canon = make_clip("A001C001_20240601_200000_CANON.MXF")
    remembered = make_clip("memo.mp4")
    kept = make_clip("kept.mp4", mtime=N + 0.5)
    fresh = make_clip("fresh.mp4")
    wav = make_clip("rec/r1.wav")
    fp._PROBED[key(remembered)] = E + 1
    fp._PROBED[key(wav)] = E + 2
    loads = stored({"cam": {"kept.mp4": {"mtime": N, "size": 16, "probe": {"creation_time": "2024-06-01T18:00:03Z"}}}})
    p = probes({str(fresh): E + 4})
    devices = {"cam": [(str(canon), 1.0), (remembered, 1.0), (str(kept), 1.0), (str(tmp_path / "gone.mp4"), 1.0),
                       (str(fresh), 1.0)],
               "rec": [(str(wav), 1.0)]}
    got = fp.read_recorded_starts("proj", devices, audio_ids={"rec"})
    assert list(got.items()) == [
        (str(canon), RS(E, False)),         # 20:00 in Rome, without zone, also for a camera
        (remembered, RS(E + 1, True)),
        (str(kept), RS(E + 3, True)),
        (str(wav), RS(E + 2, False)),       # the memo's epoch, the flag of this call
        (str(fresh), RS(E + 4, True)),
    ]
    assert p.calls == [str(fresh)]
    assert loads == [("proj", "cam", "camera")]   # "rec" was answered by the memo alone
    assert fp._PROBED == {key(remembered): E + 1, key(wav): E + 2, key(fresh): E + 4}


def test_pending_files_rotate_over_devices_and_unprobed_files_are_no_misses(make_clip, stored, clock,
                                                                          monkeypatch):
    handed = []
    monkeypatch.setattr(fp, "_probe_within_budget", lambda paths: handed.append(paths) or {})
    loads = stored({"a": [], "b": "not a mapping"})
    a = [str(make_clip(f"a{i}.mp4")) for i in (1, 2, 3)]
    b = [str(make_clip(f"b{i}.wav")) for i in (1, 2)]
    assert fp.read_recorded_starts("p", {"a": [(x, 0) for x in a], "b": [(x, 0) for x in b]},
                                   audio_ids=["b"]) == {}
    assert handed == [[a[0], b[0], a[1], b[1], a[2]]]
    assert loads == [("p", "a", "camera"), ("p", "b", "audio")]
    assert fp._PROBED == {} and fp._MISSED_UNTIL == {}


def test_nothing_to_read_touches_nothing(tmp_path, probes, stored, clock):
    loads, p = stored(), probes()
    fp._MISSED_UNTIL[("x", 1, 2)] = 5.0
    devices = {"a": [(str(tmp_path / "gone.mp4"), 1.0), (str(tmp_path / "nul\0.mp4"), 1.0)], "b": []}
    assert fp.read_recorded_starts("p", devices) == {}
    assert fp.read_recorded_starts(project_path="p", devices={}) == {}
    assert loads == [] and p.calls == []
    assert fp._MISSED_UNTIL == {("x", 1, 2): 5.0} and fp._PROBED == {}


def test_canon_names_that_give_no_start_are_read_like_other_files(make_clip, probes, stored, clock,
                                                                monkeypatch):
    stored()
    plain = make_clip("CLIP_CANON.MXF")
    odd = make_clip("A_20240601_200000_canon.mxf")
    p = probes(default=E)
    monkeypatch.setattr(fp, "parse_timestamp_from_name",
                        lambda name: dt.datetime(1, 1, 1) if name.startswith("A_") else None)
    got = fp.read_recorded_starts("p", {"cam": [(str(plain), 1.0), (str(odd), 1.0)]})
    assert got == {str(plain): RS(E, True), str(odd): RS(E, True)}
    assert sorted(p.calls) == sorted([str(plain), str(odd)])  # the two probes run in parallel


@pytest.mark.parametrize("broken", ["load_probes", "parse_timestamp_from_name"])
def test_errors_of_the_service_layer_reach_the_caller(make_clip, probes, clock, monkeypatch, broken):
    fp._PROBED[("kept", 1, 1)] = 1.0
    path = make_clip("X_20240601_200000_CANON.MXF", mtime=N)
    probes()

    def fail(*args, **kwargs):
        raise RuntimeError(broken)
    if broken == "load_probes":
        monkeypatch.setattr(probe_store, "load_probes", fail)
        monkeypatch.setattr(fp, "parse_timestamp_from_name", lambda name: None)
    else:
        monkeypatch.setattr(fp, "parse_timestamp_from_name", fail)
    with pytest.raises(RuntimeError, match=broken):
        fp.read_recorded_starts("p", {"cam": [(str(path), 1.0)]})
    assert fp._PROBED == {("kept", 1, 1): 1.0} and fp._MISSED_UNTIL == {}


def test_a_probing_module_that_cannot_load_fails_the_call_without_misses(make_clip, stored, clock,
                                                                        monkeypatch):
    stored()
    path = make_clip("a.mp4")
    monkeypatch.setitem(sys.modules, "vontra_ko.modules.corvane.faithcheck", None)
    with pytest.raises(ImportError):
        fp.read_recorded_starts("p", {"cam": [(str(path), 1.0)]})
    assert fp._MISSED_UNTIL == {}


# ---- the memo ------------------------------------------------------------------------------

def test_a_miss_waits_out_its_time_to_live(make_clip, probes, stored, clock):
    stored()
    path = str(make_clip("a.mp4"))
    p = probes({path: lambda _: clock.advance(3.0)})    # a probe of 3 s that finds nothing
    devices = {"cam": [(path, 1.0)]}
    assert fp.read_recorded_starts("p", devices) == {}
    assert fp._MISSED_UNTIL == {key(path): 1603.0}      # counted from the end of probing
    clock.now = 1602.9
    assert fp.read_recorded_starts("p", devices) == {} and len(p.calls) == 1
    clock.now = 1603.0
    p.answers[path] = E
    assert fp.read_recorded_starts("p", devices) == {path: RS(E, True)} and len(p.calls) == 2
    assert fp._PROBED == {key(path): E} and key(path) in fp._MISSED_UNTIL


def test_a_probed_file_is_read_again_only_once_changed(make_clip, probes, stored, clock):
    stored()
    path = make_clip("a.mp4")
    p = probes({str(path): E})
    assert fp.read_recorded_starts("p", {"cam": [(path, 1.0)]}) == {path: RS(E, True)}
    assert fp.read_recorded_starts("p", {"rec": [(path, 1.0)]}, audio_ids=("rec",)) == {path: RS(E, False)}
    assert len(p.calls) == 1
    os.utime(path, (E + 60, E + 60))
    p.answers[str(path)] = E + 1
    assert fp.read_recorded_starts("p", {"cam": [(path, 1.0)]}) == {path: RS(E + 1, True)}
    assert len(p.calls) == 2


@pytest.mark.parametrize("memo, found, files, emptied", [
    ("_PROBED", E, 5, False),         # 49,995 + 5 is not above 50,000
    ("_PROBED", E, 6, True),
    ("_MISSED_UNTIL", None, 5, False),
    ("_MISSED_UNTIL", None, 6, True),
])
def test_memo_bound(make_clip, probes, stored, clock, memo, found, files, emptied):
    stored()
    table = getattr(fp, memo)
    table.update(((f"old{i}", 0, 0), 1.0) for i in range(49_995))
    paths = [str(make_clip(f"c{i}.mp4")) for i in range(files)]
    probes(default=found)
    fp.read_recorded_starts("p", {"cam": [(x, 1.0) for x in paths]})
    assert table is getattr(fp, memo)
    assert len(table) == (files if emptied else 49_995 + files)
    assert all(key(x) in table for x in paths)


def test_a_path_listed_twice_is_probed_twice_and_the_last_answer_stands(make_clip, stored, clock, monkeypatch):
    stored()
    path = str(make_clip("a.mp4"))
    answers = iter([E, E + 1])
    monkeypatch.setattr(fp, "_PROBE_WORKERS", 1)  # one worker: the answers follow the list order
    monkeypatch.setattr(faithcheck, "probe_clip_times", lambda p: (next(answers), None))
    got = fp.read_recorded_starts("p", {"a": [(path, 1.0)], "b": [(path, 1.0)]}, audio_ids={"a"})
    assert got == {path: RS(E + 1, True)} and fp._PROBED == {key(path): E + 1}


def test_concurrent_calls_with_the_memo_at_its_bound(make_clip, probes, stored, monkeypatch):
    """Four threads read overlapping files while every probing call empties the memo."""
    stored()
    monkeypatch.setattr(fp, "_MEMO_CAP", 4)
    paths = [str(make_clip(f"c{i:02}.mp4", mtime=E + i)) for i in range(14)]
    probes({x: E + 100 * i for i, x in enumerate(paths)})

    def devices(k):
        return {"cam": [(x, 1.0) for x in paths[k:k + 6]], "rec": [(x, 1.0) for x in paths[k + 6:k + 8]]}

    def expected(k):
        return {x: RS(E + 100 * paths.index(x), dev == "cam") for dev, clips in devices(k).items() for x, _ in clips}

    failures = []

    def work(k):
        try:
            for _ in range(25):
                got = fp.read_recorded_starts("p", devices(k), audio_ids={"rec"})
                if got != expected(k):
                    failures.append((k, got))
        except BaseException as e:  # reported below
            failures.append((k, e))
    threads = [threading.Thread(target=work, args=(2 * t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# ---- probing within the budget --------------------------------------------------------

def test_thirty_probes_of_two_seconds(clock, monkeypatch):
    """Eight workers start probes at 0, 2 and 4 s of a 5 s budget, none at 6 s."""
    rounds = threading.Barrier(8, action=lambda: clock.advance(2.0), timeout=30)
    started = []

    def probe(path):
        started.append(clock())
        rounds.wait()
        return float(path)
    monkeypatch.setattr(fp, "_probe_recorded_start", probe)
    assert fp._probe_within_budget([str(i) for i in range(30)]) == {i: float(i) for i in range(24)}
    assert sorted(started) == [1000.0] * 8 + [1002.0] * 8 + [1004.0] * 8


def test_three_paths_run_on_three_workers(monkeypatch):
    together = threading.Barrier(3, timeout=30)       # all three probes run at once
    readers = set()

    def clock():
        readers.add(threading.get_ident())
        return 0.0
    monkeypatch.setattr(fp, "_monotonic", clock)
    monkeypatch.setattr(fp, "_probe_recorded_start", lambda path: together.wait() and None or path)
    assert fp._probe_within_budget(["a", "b", "c"]) == {0: "a", 1: "b", 2: "c"}
    assert len(readers - {threading.get_ident()}) == 3
    assert fp._probe_within_budget([]) == {}


def test_a_begun_probe_is_waited_for(clock, monkeypatch):
    durations = {"a": 4.9, "b": 3.0, "c": 1.0}
    probed = []

    def probe(path):
        probed.append(path)
        clock.advance(durations[path])
        return path.upper()
    monkeypatch.setattr(fp, "_PROBE_WORKERS", 1)
    monkeypatch.setattr(fp, "_probe_recorded_start", probe)
    assert fp._probe_within_budget(["a", "b", "c"]) == {0: "A", 1: "B"}
    assert probed == ["a", "b"] and clock.now == 1007.9


def test_a_clock_jump_leaves_a_prefix_of_answers(clock, monkeypatch):
    lock, probed = threading.Lock(), []

    def probe(path):
        with lock:
            probed.append(path)
            if len(probed) == 5:
                clock.now = 1e9
        return path
    monkeypatch.setattr(fp, "_probe_recorded_start", probe)
    got = fp._probe_within_budget(list(range(40)))
    assert set(got) == set(range(len(got))) and 5 <= len(got) <= 12
    assert sorted(probed) == sorted(got.values()) == list(range(len(got)))


class Interrupted(BaseException):
    pass


def test_probe_failures(clock, probes, monkeypatch):
    probes({"bad": RuntimeError("tool broke"), "good": E})
    assert fp._probe_within_budget(["bad", "good"]) == {0: None, 1: E}

    def interrupted(path):
        raise Interrupted
    monkeypatch.setattr(fp, "_probe_recorded_start", interrupted)
    with pytest.raises(Interrupted):
        fp._probe_within_budget(["a", "b"])


# ---- loading --------------------------------------------------------------------------

def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=os.environ.copy(), timeout=60)


def test_loading_needs_the_name_readers_but_not_the_probe():
    r = run_python("import sys\n"
                   "sys.modules['vontra_ko.modules.ingest.dji_action_parser'] = None\n"
                   "import vontra_ko.modules.corvane.formerplace\n")
    assert r.returncode != 0 and "ImportError" in r.stderr
    r = run_python("import sys\n"
                   "sys.modules['vontra_ko.modules.corvane.faithcheck'] = None\n"
                   "from vontra_ko.modules.corvane import formerplace as fp\n"
                   "assert 'vontra_ko.modules.ingest.probe_store' not in sys.modules\n"
                   "assert fp.estimate_formerplace({'a': [('/nonexistent.mp4', 1.0)]}) == {'a': []}\n")
    assert r.returncode == 0, r.stderr
