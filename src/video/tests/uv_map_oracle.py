"""Oracle of the reframe window maps: uv_map and compose_window in f64, rounded to f32 at the end.

Prints one line per random case (fixed seed, non-finite and out-of-range inputs included):
"uv" then scale, x, y, rotation, source aspect, frame aspect, zoom as float.hex, then the six
results as f32 bit patterns in hexadecimal; "cw" lines do the same for compose_window with the
base matrix, centre, size and zoom.
"""
import math
import random
import struct
import sys

INF = float("inf")
NAN = float("nan")


def pack_f32(v):
    """The f32 rounding of a C cast: beyond the f32 range an infinity of the same sign."""
    try:
        return struct.pack("<f", v)
    except OverflowError:
        return struct.pack("<f", math.copysign(INF, v))


def f32(v):
    return struct.unpack("<f", pack_f32(v))[0]


def bits(v):
    return "%08x" % struct.unpack("<I", pack_f32(v))[0]


def clamp_or(v, lo, hi, fallback):
    if not math.isfinite(v):
        return fallback
    return min(max(v, lo), hi)


def clamp_sym(v, limit):
    limit = max(limit, 0.0)
    return min(max(v, -limit), limit)


def uv_map(scale, x, y, rotation, source_aspect, frame_aspect, z):
    F = frame_aspect if math.isfinite(frame_aspect) and frame_aspect > 0 else 16.0 / 9.0
    S = source_aspect if math.isfinite(source_aspect) and source_aspect > 0 else F
    theta = clamp_or(rotation, -10, 10, 0) * (math.pi / 180.0)
    c, s = math.cos(theta), math.sin(theta)
    m = max(S, F)
    a2 = m / S
    hw = (F * c + abs(s)) / 2
    hh = (c + F * abs(s)) / 2
    r = 1.5 * m - hw
    t = 1.5 * a2 - hh
    X = clamp_or(x, -100, 100, 0) / 100
    Y = clamp_or(y, -100, 100, 0) / 100
    C = clamp_sym(F * c * X + s * Y, r)
    D = clamp_sym(c * Y - F * s * X, t)
    sc = clamp_or(scale, 100, 300, 100) / 100
    f = min(max(sc, (hw + abs(C)) / (m / 2), (hh + abs(D)) / (a2 / 2)), 3.0)
    w = 1.0 if math.isnan(z) else max(z, 1.0)
    a = F * c / (w * m * f)
    b = s / (w * m * f)
    cc = 0.5 - (a + b) / 2 - C / (m * f)
    d = -F * s / (w * a2 * f)
    e = c / (w * a2 * f)
    ff = 0.5 - (d + e) / 2 - D / (a2 * f)
    return [a, b, cc, d, e, ff]


def compose_window(base, cx, cy, cw, ch, z):
    zz = 1.0 if math.isnan(z) else max(z, 1.0)
    w = cw / zz
    h = ch / zz
    ox = cx - w / 2
    oy = cy - h / 2
    a, b, c, d, e, f = base
    return [a * w, b * h, a * ox + b * oy + c, d * w, e * h, d * ox + e * oy + f]


rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 62)
SPECIAL = [INF, -INF, NAN, 0.0, -0.0, 1e300, -1e300, 1e-300]


def pick(lo, hi):
    u = rng.random()
    if u < 0.08:
        return rng.choice(SPECIAL)
    if u < 0.25:
        return rng.uniform(lo * 4, hi * 4)
    return rng.uniform(lo, hi)


for _ in range(10000):
    args = [pick(100, 300), pick(-100, 100), pick(-100, 100), pick(-10, 10), pick(0.2, 4), pick(0.2, 4), f32(pick(1, 3))]
    out = uv_map(*args)
    print("uv", " ".join(a.hex() for a in args), " ".join(bits(v) for v in out))
for _ in range(2000):
    base = [f32(pick(-2, 2)) for _ in range(6)]
    win = [f32(pick(0, 1)), f32(pick(0, 1)), f32(pick(0, 1)), f32(pick(0, 1)), f32(pick(1, 3))]
    out = compose_window(base, *win)
    print("cw", " ".join(a.hex() for a in base + win), " ".join(bits(v) for v in out))
