"""Timing of a module beside its peer in one run: the two are called in turn, so that both
see the same machine, and each row reports the median of the repeats and the ratio."""

import statistics
import time


def alternating(module_fn, peer_fn, repeat, number=1, warm=False):
    """Median seconds per call of each, over `repeat` rounds of `number` calls of one then
    of the other (after one call of each first when `warm`: FFT plans and the like)."""
    if warm:
        module_fn()
        peer_fn()
    mine, theirs = [], []
    for _ in range(repeat):
        for fn, out in ((module_fn, mine), (peer_fn, theirs)):
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            out.append((time.perf_counter() - t0) / number)
    return statistics.median(mine), statistics.median(theirs)


def row(name, module_s, peer_s):
    """One printed row: both times in milliseconds and peer/module."""
    print(f"{name:<52} module {module_s * 1e3:10.3f} ms   peer {peer_s * 1e3:10.3f} ms"
          f"   peer/module {peer_s / module_s:7.2f}")
