"""Oracle of the cube LUT domain resampling: scipy's RegularGridInterpolator on the file's grid.

Reads each .cube file named on the command line (size, DOMAIN_MIN, DOMAIN_MAX, rows red
fastest) and prints its resampled unit-domain table, one "r g b" line per entry in the same
order, as repr floats; the tables follow one another.
"""
import sys

import numpy as np
from scipy.interpolate import RegularGridInterpolator


def resample(path):
    n = 0
    lo = [0.0, 0.0, 0.0]
    hi = [1.0, 1.0, 1.0]
    rows = []
    for line in open(path, encoding="utf-8"):
        tok = line.split()
        if not tok:
            continue
        key = tok[0].upper()
        if key == "LUT_3D_SIZE":
            n = int(tok[1])
        elif key == "DOMAIN_MIN":
            lo = [float(t) for t in tok[1:]]
        elif key == "DOMAIN_MAX":
            hi = [float(t) for t in tok[1:]]
        else:
            rows.append([float(t) for t in tok])

    table = np.array(rows, dtype=np.float64).reshape(n, n, n, 3).transpose(2, 1, 0, 3)  # [r][g][b]
    axes = [np.linspace(lo[c], hi[c], n) for c in range(3)]
    interp = RegularGridInterpolator(axes, table, method="linear")
    v = np.arange(n) / (n - 1)
    b, g, r = np.meshgrid(v, v, v, indexing="ij")  # red fastest in the flattened order
    q = np.stack([r.ravel(), g.ravel(), b.ravel()], axis=1)
    q = np.clip(q, lo, hi)
    for e in interp(q):
        print(" ".join(repr(float(x)) for x in e))


for path in sys.argv[1:]:
    resample(path)
