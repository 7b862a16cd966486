"""Benchmark of tonefit beside its plain-Python statement, side by side in one run.

Run by hand from the repository root after a release build:

    PYTHONPATH=build/release/python .venv/bin/python bench/tonefit/bench_tonefit.py

Rows: fit_tonefit on a 21-band room signature that asks for all three bands, on one that asks
for none, and on an unusable one; band_response_db of each band kind at the 21 band centres
and at 2000 frequencies (a list, and a numpy array). Each row alternates the module and the
peer (tests/shared/tonefit_reference.py) and reports the median time per call and the ratio.
"""
import os
import sys
from types import SimpleNamespace

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "backend", "tests", "shared"))

from side_by_side import alternating, row
import tonefit_reference as peer
from vontra_ko.modules.audio.mix import tonefit
from vontra_ko.modules.audio.mix.document import HighshelfBand, LowshelfBand, PeakingBand

CENTERS = (63.0, 80.0, 100.0, 125.0, 160.0, 200.0, 250.0, 315.0, 400.0, 500.0, 630.0, 800.0, 1000.0,
           1250.0, 1600.0, 2000.0, 2500.0, 3150.0, 4000.0, 5000.0, 6300.0)


def signature(deep, low_mid, high, n_blocks=65):
    rng = np.random.default_rng(3)
    curve = [float(v) + rng.normal(0.0, 0.3) for v in (deep,) * 2 + (low_mid,) * 7 + (0.0,) * 6 + (high,) * 6]
    spread = [float(abs(v)) for v in rng.normal(2.0, 1.0, 21)]
    return SimpleNamespace(centers_hz=CENTERS, curve_db=tuple(curve), spread_db=tuple(spread), n_blocks=n_blocks)


def main():
    print("== fit_tonefit (peer: the plain-Python statement)")
    for name, sig in (("three bands", signature(4.0, 4.0, -4.0)), ("no band", signature(0.5, 0.5, -0.5)),
                      ("unusable (59 blocks)", signature(4.0, 4.0, -4.0, n_blocks=59))):
        ours, theirs = alternating(lambda: tonefit.fit_tonefit(sig), lambda: peer.fit_tonefit(sig),
                                   repeat=21, number=500, warm=True)
        row(f"fit_tonefit, {name}", ours, theirs)

    print("== band_response_db")
    many = np.geomspace(20.0, 20000.0, 2000)
    many_list = many.tolist()
    for band in (PeakingBand(199.4, 1.0, -3.0), HighshelfBand(3000.0, 2.5), LowshelfBand(90.0, -3.0)):
        for label, freqs, number in (("21 centres", CENTERS, 2000), ("2000 freqs, list", many_list, 20),
                                     ("2000 freqs, ndarray", many, 20)):
            ours, theirs = alternating(lambda: tonefit.band_response_db(band, freqs),
                                       lambda: peer.band_response_db(band, freqs), repeat=21, number=number,
                                       warm=True)
            row(f"{band.type}, {label}", ours, theirs)


if __name__ == "__main__":
    main()
