"""Edge measurement: outcomes of one pair, order, deliveries, failures and the pool, first
against scripted measurements, then on real signals."""

import os
import threading
import time
from collections import namedtuple

import numpy as np
import pytest
from scipy import signal

from vontra_ko.modules.corvane import config, freeweave as fw, lagseek
from vontra_ko.modules.corvane.meshfit import SolverEdge

FS = config.FS_COARSE_HZ
Offset = namedtuple("Offset", "offset_sec standard_score peak_index correlation_length")


class Script:
    """find_offset_waveform and the halves test answered from tables keyed by pair ids."""

    def __init__(self, monkeypatch, scores, consistent=(), delays=None, fail=None):
        self.scores, self.consistent, self.delays, self.fail = scores, set(consistent), delays or {}, fail
        self.measured, self.halves, self.threads = [], [], set()
        self.scoped = []
        self.lock = threading.Lock()
        monkeypatch.setattr(fw, "find_offset_waveform", self.find)
        monkeypatch.setattr(fw, "weak_match_consistent", self.weak)

    def key(self, wa, wb):
        return (wa.tag, wb.tag)

    def find(self, wa, wb, sr):
        k = self.key(wa, wb)
        with self.lock:
            self.measured.append(k)
            self.threads.add(threading.get_ident())
            self.scoped.append(lagseek._XCORR_CACHE.get() is not None)
        time.sleep(self.delays.get(k, 0.0))
        if k == self.fail:
            raise RuntimeError("measurement failed")
        score, length = self.scores.get(k, (0.0, 0))
        return Offset(1.25, score, 0, length)

    def weak(self, wa, wb, sr, score):
        with self.lock:
            self.halves.append((self.key(wa, wb), lagseek._XCORR_CACHE.get() is not None))
        return score >= 15.0 or self.key(wa, wb) in self.consistent


class Sig(np.ndarray):
    pass


def sig(tag, n=8):
    s = np.zeros(n, dtype=np.float32).view(Sig)
    s.tag = tag
    return s


def test_outcomes_of_one_pair(monkeypatch):
    floor = fw.EDGE_SCORE_FLOOR
    waves = {"a": sig("a"), "b": sig("b"), "c": sig("c", 4), "d": sig("d"), "e": None, "f": sig("f", 4)}
    script = Script(monkeypatch, {("a", "b"): (floor, 10), ("a", "c"): (20.0, 0), ("a", "d"): (floor - 1e-9, 9),
                                  ("b", "c"): (7.0, 9), ("b", "d"): (7.0, 9), ("b", "f"): (7.0, 9),
                                  ("c", "f"): (7.0, 9)},
                    consistent={("a", "b"), ("b", "d")})
    pairs = [("a", "b"), ("a", "c"), ("a", "d"), ("a", "e"), ("a", "x"), ("b", "c"), ("b", "d"), ("b", "f"),
             ("c", "f")]
    flagged, rejected, events = set(), [], []
    got = fw.measure_edges(pairs, waves, floor, lambda e, d: events.append(d), flagged, rejected)
    edge = lambda a, b, w: SolverEdge(a=a, b=b, lag=1.25, weight=w)
    assert got == [edge("a", "b", floor), edge("b", "d", 7.0)]
    assert rejected == [edge("b", "c", 7.0), edge("b", "f", 7.0), edge("c", "f", 7.0)]
    assert flagged == {"c", "f"}                      # the shorter clip, both on equal lengths
    assert sorted(d["done"] for d in events) == list(range(1, 10)) and events[0]["total"] == 9
    assert ("a", "e") not in script.measured and ("a", "x") not in script.measured
    assert all(script.scoped) and not any(scoped for _, scoped in script.halves)


def test_pair_order_deliveries_and_a_failing_callback(monkeypatch):
    waves = {k: sig(k) for k in "abcd"}
    pairs = [("a", "b"), ("a", "c"), ("a", "d"), ("b", "c")]
    Script(monkeypatch, {p: (20.0, 9) for p in pairs}, delays={("a", "b"): 0.2})
    delivered = []

    def on_edge(index, e):
        delivered.append((index, e.a, e.b))
        raise ValueError("collector broke")

    got = fw.measure_edges(pairs, waves, 5.0, None, None, None, on_edge)
    assert [(e.a, e.b) for e in got] == pairs
    assert len(delivered) == 1 and delivered[0][1:] == pairs[delivered[0][0]]


def test_failing_pair_abandons_the_rest(monkeypatch):
    waves = {k: sig(k) for k in "abcdefgh"}
    pairs = [("a", k) for k in "bcdefgh"]
    monkeypatch.setattr(os, "cpu_count", lambda: 4)     # two workers
    script = Script(monkeypatch, {p: (20.0, 9) for p in pairs}, delays={p: 0.2 for p in pairs[1:]},
                    fail=("a", "b"))
    closed = []
    real = fw._XcorrRunCache

    class Cache(real):
        def close(self):
            closed.append(True)
            super().close()

    monkeypatch.setattr(fw, "_XcorrRunCache", Cache)
    rejected = ["kept"]
    with pytest.raises(RuntimeError, match="measurement failed"):
        fw.measure_edges(pairs, waves, 5.0, None, set(), rejected)
    assert closed == [True] and rejected == ["kept"]
    assert len(script.measured) < len(pairs)


def test_plan_failure_closes_the_cache(monkeypatch):
    log = []

    class Cache:
        def plan(self, pairs, waves):
            raise MemoryError("plan")

        def close(self):
            log.append("close")

    monkeypatch.setattr(fw, "_XcorrRunCache", Cache)
    with pytest.raises(MemoryError):
        fw.measure_edges([("a", "b")], {}, 5.0)
    assert log == ["close"]


@pytest.mark.parametrize("cpus,most", [(None, 2), (4, 2), (8, 6), (18, 16)])
def test_pool_follows_the_processor_count(monkeypatch, cpus, most):
    monkeypatch.setattr(os, "cpu_count", lambda: cpus)
    waves = {str(k): sig(str(k)) for k in range(40)}
    pairs = [("0", str(k)) for k in range(1, 40)]
    script = Script(monkeypatch, {}, delays={p: 0.01 for p in pairs})
    assert fw.measure_edges(pairs, waves, 5.0) == []
    assert len(script.threads) <= most
    if cpus == 8:
        assert len(script.threads) > 2


# ---- real signals -------------------------------------------------------------------------------

def test_cuts_of_one_noise_give_their_lags(monkeypatch):
    monkeypatch.setattr(os, "cpu_count", lambda: 10)    # eight workers
    rng = np.random.default_rng(5)
    base = rng.standard_normal(FS * 60).astype(np.float32)
    starts = {"R/0": 0, "A/1": 7 * FS + 123, "B/2": 21 * FS + 7, "C/3": 40 * FS}
    waves = {k: np.ascontiguousarray(base[s:s + 15 * FS]) if k != "R/0" else base for k, s in starts.items()}
    waves["U/9"] = rng.standard_normal(FS * 12).astype(np.float32)
    pairs = fw.candidate_pairs([fw.SolverNode(node_id=k, device_id=k[0], duration_sec=len(v) / FS)
                                for k, v in waves.items()], fw.CT_WINDOW_SLACK_SEC, fw.CANDIDATE_TOP_K)
    flagged, rejected = set(), []
    edges = fw.measure_edges(pairs, waves, fw.EDGE_SCORE_FLOOR, None, flagged, rejected)
    # Clips that share audio (every cut with the whole recording, A with B) give strong
    # edges at their true lags; other pairs reach chance peaks only: weak edges at best.
    sharing = {("A/1", "R/0"), ("B/2", "R/0"), ("C/3", "R/0"), ("A/1", "B/2")}
    strong = [e for e in edges if (e.a, e.b) in sharing]
    assert len(strong) == 4 and all(e.weight >= 15.0 for e in strong)
    for e in strong:
        assert abs(e.lag - (starts[e.b] - starts[e.a]) / FS) <= 1.0 / FS
    assert all(e.weight < 15.0 for e in edges + rejected if (e.a, e.b) not in sharing)
    # The same edges as one pair after the other on this thread.
    single = [fw._measure_one(p, waves, fw.EDGE_SCORE_FLOOR) for p in pairs]
    assert edges == [e for e in single if e is not None and e not in rejected]


def test_lag_agrees_with_scipy():
    rng = np.random.default_rng(11)
    a = rng.standard_normal(FS * 20).astype(np.float32)
    b = np.ascontiguousarray(a[3 * FS + 5:13 * FS])
    [e] = fw.measure_edges([("a", "b")], {"a": a, "b": b}, 5.0)
    corr = signal.correlate(a / np.linalg.norm(a), b / np.linalg.norm(b), mode="full", method="fft")
    assert e.lag == pytest.approx((int(np.argmax(corr)) - (len(b) - 1)) / FS, abs=1.0 / FS)
