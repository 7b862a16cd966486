"""Benchmark of the drift plan compiler beside its plain-Python statement, side by side in one run.

Run by hand from the repository root after a release build:

    PYTHONPATH=build/release/python .venv/bin/python bench/creepchart/bench_creepchart.py

Cases: a realistic plan (100 ppm over 3 h at 30000/1001 fps, 32 segments) and a large one
(a = 3/2 over 2*10^5 frames at 25 fps, 10^5 segments). Each side compiles, builds the plan
payload and hashes its canonical JSON; the peer is the Python statement with `fractions`,
`json` and `hashlib`. The hash alone is timed too: constructing a DriftPlan from finished
segments beside payload + json.dumps + sha256.
"""
import os
import sys
import time
from fractions import Fraction as F

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "backend", "tests", "shared"))
import creepchart_reference as peer
from vontra_ko.modules.corvane import creepchart as c

CASES = {
    "32 segments": dict(a=F(10001, 10000), rate=F(30000, 1001), seconds=3 * 3600),
    "1e5 segments": dict(a=F(3, 2), rate=F(25), seconds=8000),
}


def best_of(runs, fn):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def main():
    print(f"cores: {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}")
    for name, case in CASES.items():
        a, rate, seconds = case["a"], case["rate"], case["seconds"]
        frames = int(seconds * rate)
        mapping = c.Creepchart(0, 0, a, 0)
        grid = c.FrameGrid(rate, rate, 0, frames, 0, True, True)
        window = c.SyncRange(0, seconds)
        runs = 5 if frames < 10 ** 6 and name.startswith("32") else 2

        def ours():
            return c.compile_creepchart(mapping, grid, certified_domain=window, scope=window, measurement_id="m",
                                        source_identity="s", max_segments=10 ** 6)

        def theirs():
            segments, reasons = peer.compile_plan(anchor_sync=0, anchor_source=0, a=a, rate=rate, origin=0,
                                                  count=frames, domain=(0, seconds), scope=(0, seconds),
                                                  max_segments=10 ** 6)
            payload = peer.plan_payload(mapping=(0, 0, a, 0), grid=(rate, rate, 0, frames, 0, True, True),
                                        domain=(0, seconds), scope=(0, seconds), measurement_id="m",
                                        source_identity="s", segments=segments, reasons=reasons)
            return segments, peer.plan_hash(payload), payload

        ours_t, plan = best_of(runs, ours)
        peer_t, (segments, digest, payload) = best_of(runs, theirs)
        assert [(s.out_frame_start, s.out_frame_end, s.source_in_frame) for s in plan.segments] == segments
        assert plan.plan_hash == digest
        print(f"{name} ({len(segments)} segments over {frames} frames):")
        print(f"  compile + payload + hash: creepchart {1000 * ours_t:9.2f} ms   Python {1000 * peer_t:9.2f} ms   "
              f"ratio {peer_t / ours_t:6.1f}x")
        hash_ours, _ = best_of(runs, lambda: c.DriftPlan(mapping, grid, window, window, "m", "s", plan.segments,
                                                         plan.reasons))
        hash_peer, _ = best_of(runs, lambda: peer.plan_hash(peer.plan_payload(
            mapping=(0, 0, a, 0), grid=(rate, rate, 0, frames, 0, True, True), domain=(0, seconds),
            scope=(0, seconds), measurement_id="m", source_identity="s", segments=segments,
            reasons=list(plan.reasons))))
        print(f"  hash alone:               creepchart {1000 * hash_ours:9.2f} ms   Python {1000 * hash_peer:9.2f} ms   "
              f"ratio {hash_peer / hash_ours:6.1f}x")


if __name__ == "__main__":
    main()
