"""The request record, the module's constants and settings, and the progress machinery
(thread-safe events, counters, profiler phases)."""

import asyncio
import threading

import pytest

from vontra_ko.modules.corvane import config, freeweave as fw


def test_request_defaults_and_required_fields():
    req = fw.MasterlessRequest("r1", [], 25.0)
    assert (req.consensus_tol_sec, req.min_agree) == (config.PAIRWISE_CONSENSUS_TOL_SEC,
                                                      config.PAIRWISE_CONSENSUS_MIN_AGREE)
    assert (req.camera_ids, req.project_path, req.provisional_snapshots, req.provisional_interval_sec) == (
        None, None, False, 1.0)
    full = fw.MasterlessRequest("r", [1], 30.0, 0.5, 3, {"CAM"}, "/p", True, 0.25)
    assert full == fw.MasterlessRequest(run_id="r", clips=[1], frame_rate=30.0, consensus_tol_sec=0.5,
                                        min_agree=3, camera_ids={"CAM"}, project_path="/p",
                                        provisional_snapshots=True, provisional_interval_sec=0.25)
    full.min_agree = 4  # a plain mutable record
    with pytest.raises(TypeError):
        fw.MasterlessRequest("r", [])


def test_constants():
    assert (fw.CT_WINDOW_SLACK_SEC, fw.CANDIDATE_TOP_K, fw._SOLVE_EDGES_EMIT_CAP) == (1800.0, 6, 500)
    assert (fw.CLOCKMARK_RESCUE_OVERLAP_TOLERANCE_SEC, fw._CLOCKMARK_RESCUE_FALLBACK_DUR_SEC) == (2.0, 5.0)
    assert fw._CLOCKMARK_CONFIDENT == ("auto_accepted", "manual_override")
    assert fw._CLOCKMARK_RESCUABLE == ("parked", "failed")
    assert fw.EDGE_SCORE_FLOOR == config.PAIRWISE_MATCH_SCORE_FLOOR
    assert 0 < fw.EDGE_SCORE_FLOOR < 15.0 and config.FS_COARSE_HZ % config.PLACEMENT_ENV_HZ == 0


class Profiler:
    """Records phase entries and exits; suppresses the errors it is told to."""

    def __init__(self, suppress=()):
        self.log, self.suppress = [], suppress

    def phase(self, name, **meta):
        prof = self

        class Phase:
            async def __aenter__(self):
                prof.log.append(("enter", name, meta))
                return name.upper()

            async def __aexit__(self, typ, exc, tb):
                prof.log.append(("exit", name, typ))
                return typ in prof.suppress

        return Phase()


def test_phase_with_and_without_profiler():
    async def body(profiler, fail=None):
        async with fw._phase(profiler, "masterless.probe", clip_count=3) as entered:
            if fail:
                raise fail
            return entered

    assert asyncio.run(body(None)) is None
    with pytest.raises(KeyError):
        asyncio.run(body(None, KeyError("k")))
    prof = Profiler(suppress=(ValueError,))
    assert asyncio.run(body(prof)) == "MASTERLESS.PROBE"
    with pytest.raises(KeyError):
        asyncio.run(body(prof, KeyError("k")))
    assert asyncio.run(body(prof, ValueError("v"))) is None
    assert prof.log == [("enter", "masterless.probe", {"clip_count": 3}), ("exit", "masterless.probe", None),
                        ("enter", "masterless.probe", {"clip_count": 3}), ("exit", "masterless.probe", KeyError),
                        ("enter", "masterless.probe", {"clip_count": 3}), ("exit", "masterless.probe", ValueError)]


def test_counter_ticks_from_threads_reach_the_loop_thread():
    async def main():
        loop = asyncio.get_running_loop()
        got = []
        safe = fw._make_threadsafe_on_event(loop, lambda e, d: got.append((threading.get_ident(), e, d)))
        counter = fw._ProgressCounter(safe, "measure", 100)
        counter.add_total(0)
        counter.add_total(-3)
        assert got == []                  # creating and empty additions send nothing
        counter.tick()                     # on the loop thread: sent before tick returns
        assert len(got) == 1
        threads = [threading.Thread(target=lambda: [counter.tick() for _ in range(11)]) for _ in range(9)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        await asyncio.sleep(0.05)
        return got, threading.get_ident()

    got, loop_thread = asyncio.run(main())
    assert {t for t, _, _ in got} == {loop_thread}
    assert sorted(d["done"] for _, _, d in got) == list(range(1, 101))
    assert all(e == "phase_progress" and list(d) == ["phase", "done", "total"] and d["total"] == 100
               for _, e, d in got)
    assert not hasattr(fw._ProgressCounter(print, "x", 0), "__dict__")


def test_settings_are_read_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(fw, "find_offset_waveform", lambda a, b, sr: seen.append(sr) or None)
    monkeypatch.setattr(fw, "FS_COARSE_HZ", 1234)
    with pytest.raises(AttributeError):
        fw._measure_one(("a", "b"), {"a": [1.0], "b": [1.0]}, 5.0)
    assert seen == [1234]
