"""The shared service-layer stand-ins behave as the analysis modules rely on."""

import asyncio
import contextlib
import contextvars
import json
import math
import os
import subprocess
import sys
import threading
import time
from fractions import Fraction

import pydantic
import pytest

import leftovers
from vontra_ko import config, exec as tools
from vontra_ko.modules.corvane import config as cfg, run_control
from vontra_ko.pipeline import event


def _result(**kw):
    base = dict(clip_id="c1", device_id="d1", clip_name="C1.MP4", offset_frames=12,
                offset_seconds=0.5, standard_score=9.5, confidence_bucket="high",
                status="auto_accepted")
    return config.CorvaneResult(**{**base, **kw})


# ---- vontra_ko.config --------------------------------------------------------------------

def test_corvane_result_construction_validates():
    r = _result()
    assert r.duration_seconds is None and r.drift is None
    with pytest.raises(pydantic.ValidationError):
        _result(status="unknown_status")
    with pytest.raises(pydantic.ValidationError):
        _result(unknown_field=1)
    with pytest.raises(pydantic.ValidationError):
        config.CorvaneResult(clip_id="c")                 # core fields are required


def test_corvane_result_assignment_is_unvalidated_but_names_are_checked():
    r = _result()
    r.status = "parked"
    r.gate_reason = 123                                 # not validated
    assert (r.status, r.gate_reason) == ("parked", 123)
    with pytest.raises(ValueError):
        r.not_a_field = 1


def test_model_copy_update_and_deep():
    snap = {"offsets": [1, 2]}
    r = _result(auto_placement_snapshot=snap)
    shallow = r.model_copy(update={"offset_seconds": 0})
    assert type(shallow.offset_seconds) is int            # the update stays unvalidated
    assert shallow.auto_placement_snapshot is r.auto_placement_snapshot
    deep = r.model_copy(update={"status": "failed"}, deep=True)
    assert deep.auto_placement_snapshot == snap
    assert deep.auto_placement_snapshot is not r.auto_placement_snapshot
    assert (deep.status, r.status) == ("failed", "auto_accepted")


def test_model_dump_json_mode_is_json_ready():
    r = _result(placement_ncc=math.nan, creation_time=math.inf)
    d = r.model_dump(mode="json")
    assert json.loads(r.model_dump_json()) == d
    assert d["placement_ncc"] is None and d["creation_time"] is None
    assert d["status"] == "auto_accepted" and list(d)[:3] == ["clip_id", "device_id", "clip_name"]


def test_placed_statuses():
    assert config.PLACED_STATUSES == frozenset({
        "auto_accepted", "pending_review", "manual_override", "timestamp_positioned",
        "clockmark_positioned", "clock_positioned"})
    assert set(config.PLACED_STATUSES) <= set(config.Status.__args__)


def test_project_config_skeleton():
    p = config.ProjectConfig(project_path="/p", timeline_rate="30000/1001",
                             cameras=[{"device_id": "cam1"}],
                             audio_sources=[{"device_id": "rec1", "sample_rate": 48000}])
    assert p.declared_timeline_rate() == Fraction(30000, 1001)
    assert config.ProjectConfig().declared_timeline_rate() is None
    p.sync_data.corvane_master = "rec1"
    dumped = p.model_dump(mode="json", include={"cameras", "sync_data", "timeline_rate"})
    assert set(dumped) == {"cameras", "sync_data", "timeline_rate"}
    assert dumped["sync_data"]["corvane_master"] == "rec1"


# ---- vontra_ko.modules.corvane.config ----------------------------------------------------

def test_settings_meet_their_constraints():
    assert cfg.THRESHOLD_AUTO_ACCEPT >= cfg.THRESHOLD_REVIEW >= cfg.THRESHOLD_TIMESTAMP
    assert 0 < cfg.HPF_CUTOFF_HZ < min(cfg.FS_COARSE_HZ, cfg.FS_FINE_HZ) / 2
    assert cfg.FS_COARSE_HZ % cfg.PLACEMENT_ENV_HZ == 0
    assert cfg.TRUST_CLOCK_MIN_ANCHORS >= 1 and cfg.HPF_ORDER >= 1
    assert cfg.LONG_CLIP_THRESHOLD_SEC > 0
    for name in ("FS_COARSE_HZ", "FS_FINE_HZ", "HPF_ORDER", "PROBE_COUNT_MIN", "PROBE_COUNT_MAX",
                 "PROBE_TOP_K", "PROBE_CONSENSUS_MIN_AGREE", "WEAK_MATCH_CONSENSUS_MIN_DEVICES",
                 "TRUST_CLOCK_MIN_ANCHORS", "PLACEMENT_ENV_HZ", "PLACEMENT_NCC_TOL_SAMPLES",
                 "PAIRWISE_MAX_NEIGHBOURS", "PAIRWISE_CONSENSUS_MIN_AGREE",
                 "CT_PLACE_MIN_ANCHORS"):
        assert type(getattr(cfg, name)) is int, name
    for name in ("CRUDEPOLISH_WINDOW_SEC", "CRUDEPOLISH_HEAD_SEC", "CRUDEPOLISH_NCC_FLOOR",
                 "CRUDEPOLISH_MIN_DELTA_SEC", "CRUDEPOLISH_SETTLED_NCC",
                 "CRUDEPOLISH_MIN_PEAK_MARGIN", "HPF_CUTOFF_HZ", "TARGET_LUFS"):
        assert type(getattr(cfg, name)) is float, name
    n = cfg.get_worker_count()
    assert type(n) is int and 1 <= n <= 8


# ---- vontra_ko.pipeline.event ------------------------------------------------------------

def test_emit_records_in_order_logs_and_can_fail(caplog):
    event.clear()
    with caplog.at_level("INFO", logger="vontra_ko.pipeline.event"):
        event.emit("warning", "corvane.a.b", clip=None, peak_value=0.1234)
        event.emit("info", "corvane.a.c", z=1, a=2)
    assert event.events() == [("warning", "corvane.a.b", {"clip": None, "peak_value": 0.1234}),
                              ("info", "corvane.a.c", {"z": 1, "a": 2})]
    assert list(event.events()[1].fields) == ["z", "a"]
    assert [r.levelname for r in caplog.records] == ["WARNING", "INFO"]
    err = OSError("disk full")
    event.fail_with(err)
    with pytest.raises(OSError) as info:
        event.emit("info", "corvane.a.d")
    assert info.value is err and len(event.events()) == 2
    event.clear()
    assert event.events() == []


# ---- vontra_ko.exec ----------------------------------------------------------------------

def _fake_tool(folder, name):
    path = folder / name
    path.write_text("#!/bin/sh\nexit 0\n")
    path.chmod(0o755)
    return path


def test_tool_locator_honours_quarn_bin_dir(tmp_path, monkeypatch):
    _fake_tool(tmp_path, "ffprobe")
    monkeypatch.setenv("QUARN_BIN_DIR", str(tmp_path))
    assert tools.get_ffprobe_path() == str(tmp_path / "ffprobe")
    with pytest.raises(tools.ToolNotFoundError) as info:
        tools.get_ffmpeg_path()                            # not in the bundle: no PATH fallback
    assert isinstance(info.value, FileNotFoundError)
    monkeypatch.setenv("QUARN_BIN_DIR", os.path.relpath(tmp_path))
    assert os.path.isabs(tools.get_ffprobe_path())


def test_tool_locator_searches_path_without_quarn_bin_dir(tmp_path, monkeypatch):
    monkeypatch.delenv("QUARN_BIN_DIR", raising=False)
    _fake_tool(tmp_path, "ffmpeg")
    monkeypatch.setenv("PATH", str(tmp_path))
    assert tools.get_ffmpeg_path() == str(tmp_path / "ffmpeg")
    with pytest.raises(tools.ToolNotFoundError):
        tools.get_ffprobe_path()


# ---- vontra_ko.modules.corvane.run_control -----------------------------------------------

PY = sys.executable


def test_run_process_bytes_with_check():
    r = run_control.run_process([PY, "-c", "import sys; sys.stdout.buffer.write(b'\\x00ok')"],
                                capture_output=True, check=True, timeout=30)
    assert r.returncode == 0 and r.stdout == b"\x00ok"
    with pytest.raises(subprocess.CalledProcessError) as info:
        run_control.run_process([PY, "-c", "raise SystemExit(3)"], capture_output=True,
                                check=True)
    assert info.value.returncode == 3


def test_run_process_text_with_timeout_and_no_check():
    r = run_control.run_process([PY, "-c", "import sys; print('é'); sys.exit(2)"],
                                capture_output=True, text=True, timeout=10)
    assert (r.returncode, r.stdout) == (2, "é\n")
    # Standard input is the null device: a reader of stdin ends at once.
    r = run_control.run_process([PY, "-c", "import sys; print(len(sys.stdin.read()))"],
                                capture_output=True, text=True, timeout=10)
    assert r.stdout == "0\n"
    with pytest.raises(subprocess.TimeoutExpired):
        run_control.run_process([PY, "-c", "import time; time.sleep(30)"],
                                capture_output=True, text=True, timeout=0.5)
    with pytest.raises(FileNotFoundError):
        run_control.run_process(["/nonexistent/tool"], capture_output=True)


@pytest.mark.parametrize("scoped", [False, True])
def test_run_process_inside_a_run_behaves_the_same(scoped):
    """Inside a run's cancellation scope the child is watched; while the flag stays clear
    the outcomes are those of subprocess.run."""
    with run_control.cancel_scope() if scoped else contextlib.nullcontext():
        r = run_control.run_process([PY, "-c", "import sys; print('é'); sys.exit(2)"],
                                    capture_output=True, text=True, timeout=10)
        assert (r.returncode, r.stdout, r.stderr) == (2, "é\n", "")
        with pytest.raises(subprocess.CalledProcessError) as info:
            run_control.run_process([PY, "-c", "raise SystemExit(3)"], capture_output=True, check=True)
        assert info.value.returncode == 3
        started = time.monotonic()
        with pytest.raises(subprocess.TimeoutExpired):
            run_control.run_process([PY, "-c", "import time; time.sleep(30)"], capture_output=True, timeout=0.3)
        assert time.monotonic() - started < 5


@pytest.mark.parametrize("code", ["import time; time.sleep(30)",
                                  "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); "
                                  "print(flush=True); time.sleep(30)"])
def test_a_cancelled_run_ends_its_child(code):
    """Setting the run's flag ends a child it waits on: terminated, killed when it ignores
    that, reaped; the call raises SyncCancelled within a second."""
    with run_control.cancel_scope() as flag:
        threading.Timer(0.3, flag.set).start()
        started = time.monotonic()
        with pytest.raises(run_control.SyncCancelled):
            run_control.run_process([PY, "-c", code], capture_output=True, timeout=30)
        assert time.monotonic() - started < 1.5
        with pytest.raises(run_control.SyncCancelled):   # and none is started once it is set
            run_control.run_process([PY, "-c", "pass"])
    assert leftovers.children() == set()


def test_check_cancelled_follows_the_context():
    run_control.check_cancelled()                          # no run: nothing to cancel
    with run_control.cancel_scope() as cancel:
        run_control.check_cancelled()
        worker = run_control.contextual(run_control.check_cancelled)
        cancel.set()
        with pytest.raises(run_control.SyncCancelled):
            run_control.check_cancelled()
        with pytest.raises(run_control.SyncCancelled):
            worker()                                      # a copied context sees the flag
        with pytest.raises(run_control.SyncCancelled):
            contextvars.copy_context().run(run_control.check_cancelled)
        # A cancellation, as asyncio's is: no handler of ordinary errors takes it.
        assert issubclass(run_control.SyncCancelled, BaseException)
        assert not issubclass(run_control.SyncCancelled, Exception)
    run_control.check_cancelled()
    # A context copied outside the scope never sees it.
    outside = contextvars.Context()
    with run_control.cancel_scope() as cancel:
        cancel.set()
        outside.run(run_control.check_cancelled)


def test_in_executor_runs_off_the_loop_in_the_callers_context():
    var = contextvars.ContextVar("var")
    import threading

    async def main():
        var.set("run-1")
        loop = asyncio.get_running_loop()
        return await run_control.in_executor(
            loop, None, lambda a, b: (a + b, var.get(), threading.get_ident()), 1, 2)

    value, seen, ident = asyncio.run(main())
    assert (value, seen) == (3, "run-1") and ident != threading.get_ident()


def test_contextual_runs_every_call_in_a_fresh_copy_of_the_wrapping_context():
    import threading
    from concurrent.futures import ThreadPoolExecutor

    var = contextvars.ContextVar("var")
    var.set("wrapped")
    together = threading.Barrier(8)

    def job(i):
        together.wait(timeout=60)                 # eight threads inside one wrapper at once
        seen = var.get()
        var.set(i)                                # stays in this call's copy
        return seen

    wrapper = run_control.contextual(job)
    var.set("later")                              # the context was captured at wrap time
    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(wrapper, range(8))) == ["wrapped"] * 8
    together.reset()
    assert var.get() == "later"


# ---- vontra_ko.modules.corvane.sync_io --------------------------------------------------

def test_sync_io_run_is_an_async_def_wrapper():
    import inspect
    from vontra_ko.modules.corvane import sync_io

    async def run_it(a, *, b=2):
        return (a, b)

    wrapped = sync_io.sync_io_run(run_it)
    assert inspect.iscoroutinefunction(wrapped)
    assert (wrapped.__name__, wrapped.__wrapped__) == ("run_it", run_it)
    assert asyncio.run(wrapped(1, b=3)) == (1, 3)


def test_map_media_hands_outcomes_over_on_the_worker_in_the_callers_context():
    import threading
    from concurrent.futures import ThreadPoolExecutor
    from vontra_ko.modules.corvane import sync_io

    var = contextvars.ContextVar("var")
    var.set("caller")
    handed = []

    def work(x):
        var.set("worker")                         # each item runs in its own copy
        return (x, threading.get_ident())

    def on_result(outcome):
        handed.append((outcome, var.get(), threading.get_ident()))

    with ThreadPoolExecutor(3) as pool:
        out = sync_io.map_media(work, [1, 2, 3, 4], str, 3, pool, on_result)
    assert [x for x, _ in out] == [1, 2, 3, 4]
    assert sorted(o for o, _, _ in handed) == sorted(out)
    assert all(ctx == "worker" and thread == o[1] for o, ctx, thread in handed)
    assert var.get() == "caller"


def test_map_media_settles_when_its_pool_is_shut_down():
    import concurrent.futures
    import threading
    from vontra_ko.modules.corvane import sync_io

    started, release, submitted = threading.Event(), threading.Event(), threading.Event()

    def work(x):
        started.set()
        release.wait(60)
        return x

    def items():
        yield from ["a", "b", "c"]
        submitted.set()                                  # every item is in the pool's queue

    pool = concurrent.futures.ThreadPoolExecutor(1)
    with concurrent.futures.ThreadPoolExecutor(1) as caller:
        mapped = caller.submit(sync_io.map_media, work, items(), str, 1, pool)
        try:
            assert started.wait(60) and submitted.wait(60)
            pool.shutdown(wait=False, cancel_futures=True)    # "b" and "c" never start
        finally:
            release.set()
        with pytest.raises(concurrent.futures.CancelledError):
            mapped.result(timeout=60)
