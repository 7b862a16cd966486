"""Speed of the editor motion export beside the tests' plain-Python statement of the same steps
with lxml (backend/tests/shared/cropsheet_reference.py), measured side by side in one run.

Run by hand after a release build, from the repository root:

    PYTHONPATH=build/release/python .venv/bin/python bench/cuts/bench_cropsheet.py [--quick]

10^4 shots: physical motions of random reframes (quarter turns, zooms, 16:9 sequences) made
once; each row times `premiere_motion` for all of them, `motion_filter` for all of them, and
both in a row, and gives peer/module. The goal is at least 3x.
"""

import random
import sys
from fractions import Fraction
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "backend" / "tests" / "shared"))

import cropsheet_reference as ref
from lxml import etree
from side_by_side import alternating, row
from vontra_ko.modules.cuts import reframe
from vontra_ko.modules.export import cropmove, cropsheet
from vontra_ko.xml import framebox

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 7
SHOTS = 10_000


def box(raw):
    lease = framebox.FileLease("/media/cam.mov", "/media/cam.mov", 1, 2, 3, 4, 5)
    return framebox.Framebox(raw_size=raw, sar=Fraction(1), matrix=framebox.IDENTITY, stream_index=0, track_id=1,
                             lease=lease, probe_tool=lease)


def shots(rng):
    out = []
    while len(out) < SHOTS:
        raw = rng.choice([(1920, 1080), (3840, 2160), (1080, 1920), (1440, 1080)])
        ask = reframe.Ask(rng.uniform(100, 250), rng.uniform(-60, 60), rng.uniform(-60, 60), rng.uniform(-8, 8))
        physical = cropmove.physical_cropmove(ask, raw, (1920, 1080), intrinsic_cw=90 * rng.randrange(4), delta_cw=0,
                                              zoom_start=1.0, zoom_end=rng.choice([1.0, rng.uniform(1, 2)]))
        out.append((physical, box(raw), rng.randrange(0, 10**5)))
    return out


def main():
    work = shots(random.Random(53))
    seq = (1920, 1080)
    kw = dict(cropmove_type=cropmove.Cropmove, framebox_type=framebox.Framebox, record=cropsheet.PremiereMotion)
    motions = [cropsheet.premiere_motion(p, g, seq, target="premiere") for p, g, _ in work]
    assert motions[:100] == [ref.premiere_motion(p, g, seq, target="premiere", **kw) for p, g, _ in work[:100]]
    assert all(etree.tostring(cropsheet.motion_filter(m, in_frame=f, out_frame=f + 240)) ==
               etree.tostring(ref.motion_filter(m, in_frame=f, out_frame=f + 240, record=cropsheet.PremiereMotion))
               for m, (_, _, f) in zip(motions[:100], work))

    mine, peer = alternating(lambda: [cropsheet.premiere_motion(p, g, seq, target="premiere") for p, g, _ in work],
                             lambda: [ref.premiere_motion(p, g, seq, target="premiere", **kw) for p, g, _ in work],
                             REPEAT)
    row("premiere_motion, 10^4 shots", mine, peer)
    frames = [f for _, _, f in work]
    record = cropsheet.PremiereMotion
    mine, peer = alternating(
        lambda: [cropsheet.motion_filter(m, in_frame=f, out_frame=f + 240) for m, f in zip(motions, frames)],
        lambda: [ref.motion_filter(m, in_frame=f, out_frame=f + 240, record=record) for m, f in zip(motions, frames)],
        REPEAT)
    row("motion_filter, 10^4 shots", mine, peer)
    mine, peer = alternating(
        lambda: [cropsheet.motion_filter(cropsheet.premiere_motion(p, g, seq, target="premiere"), in_frame=f,
                                         out_frame=f + 240) for p, g, f in work],
        lambda: [ref.motion_filter(ref.premiere_motion(p, g, seq, target="premiere", **kw), in_frame=f,
                                   out_frame=f + 240, record=record) for p, g, f in work],
        REPEAT)
    row("premiere_motion + motion_filter, 10^4 shots", mine, peer)


if __name__ == "__main__":
    main()
