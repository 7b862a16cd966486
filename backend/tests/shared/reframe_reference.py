"""Plain-Python statement of the reframe geometry, its solving and the physical motion of an
original: each step in the order and grouping the module evaluates it, so that the C++
modules can be compared with it value for value (signed zeros included)."""

import math
from dataclasses import dataclass

FRAME_ASPECT = 16 / 9
SCALE_MIN, SCALE_MAX, POS_MAX, ROT_MAX, STEP = 100.0, 300.0, 100.0, 10.0, 0.1
_RAD = math.pi / 180


@dataclass(frozen=True)
class Ask:
    scale: float = 100.0
    x: float = 0.0
    y: float = 0.0
    rotation: float = 0.0


@dataclass(frozen=True)
class Solved:
    scale: float
    need: float
    x: float
    y: float
    rotation: float


def _clamp(value, lower, upper):
    r = value if value > lower else lower
    return r if r < upper else upper


def _bounded(value, lower, upper, rest):
    return _clamp(value, lower, upper) if math.isfinite(value) else _clamp(rest, lower, upper)


def _base_size(src_aspect, frame_aspect):
    w0 = frame_aspect if frame_aspect > src_aspect else src_aspect
    return w0, w0 / src_aspect


def frame_to_source(solved, src_aspect, frame_aspect=FRAME_ASPECT, zoom=1.0):
    w0, h0 = _base_size(src_aspect, frame_aspect)
    t = solved.rotation * _RAD
    c = math.cos(t)
    s = math.sin(t)
    dx = (solved.x / 100) * frame_aspect
    dy = solved.y / 100
    ux = (dx * c) + (dy * s)
    uy = ((-dx) * s) + (dy * c)
    sw = (solved.scale / 100) * w0
    sh = (solved.scale / 100) * h0
    z = zoom if zoom > 1.0 else 1.0
    a = (c * frame_aspect) / (z * sw)
    b = s / (z * sw)
    c2 = ((-s) * frame_aspect) / (z * sh)
    d2 = c / (z * sh)
    tx = (0.5 - (a + b) / 2) - ux / sw
    ty = (0.5 - (c2 + d2) / 2) - uy / sh
    return (a, b, tx, c2, d2, ty)


def compose_window(m, center, window, zoom):
    a, b, tx, c2, d2, ty = m
    z = zoom if zoom > 1.0 else 1.0
    w = window[0] / z
    h = window[1] / z
    left = center[0] - w / 2
    top = center[1] - h / 2
    return (a * w, b * h, ((a * left) + (b * top)) + tx, c2 * w, d2 * h, ((c2 * left) + (d2 * top)) + ty)


def source_to_frame_point(m, u, v):
    a, b, tx, c2, d2, ty = m
    determinant = (a * d2) - (b * c2)
    du = u - tx
    dv = v - ty
    return (((d2 * du) - (b * dv)) / determinant, ((a * dv) - (c2 * du)) / determinant)


def solve(ask, src_aspect, frame_aspect=FRAME_ASPECT):
    scale = float(_bounded(ask.scale, SCALE_MIN, SCALE_MAX, SCALE_MIN))
    x = float(_bounded(ask.x, -POS_MAX, POS_MAX, 0.0))
    y = float(_bounded(ask.y, -POS_MAX, POS_MAX, 0.0))
    rotation = float(_bounded(ask.rotation, -ROT_MAX, ROT_MAX, 0.0))
    w0, h0 = _base_size(src_aspect, frame_aspect)
    t = rotation * _RAD
    c = math.cos(t)
    s = math.sin(t)
    dx = (x / 100) * frame_aspect
    dy = y / 100
    ux = (dx * c) + (dy * s)
    uy = ((-dx) * s) + (dy * c)
    ax = ((frame_aspect * c) + abs(s)) / 2
    ay = ((frame_aspect * abs(s)) + c) / 2
    maximum = SCALE_MAX / 100
    limit_x = (maximum * w0) / 2 - ax
    limit_y = (maximum * h0) / 2 - ay
    ux = _clamp(ux, -limit_x, limit_x)
    uy = _clamp(uy, -limit_y, limit_y)
    need_x = (ax + abs(ux)) / (w0 / 2)
    need_y = (ay + abs(uy)) / (h0 / 2)
    need = need_y if need_y > need_x else need_x
    drawn = need if need > scale / 100 else scale / 100
    drawn = drawn if drawn < maximum else maximum
    return Solved(scale=100 * drawn, need=100 * need, x=(100 * ((ux * c) - (uy * s))) / frame_aspect,
                  y=100 * ((ux * s) + (uy * c)), rotation=rotation)


def covers(m, eps=1e-06):
    a, b, tx, c2, d2, ty = m
    for X, Y in ((0, 0), (1, 0), (0, 1), (1, 1)):
        u = (a * X + b * Y) + tx
        v = (c2 * X + d2 * Y) + ty
        if not (-eps <= u and u <= 1 + eps and -eps <= v and v <= 1 + eps):
            return False
    return True


def min_scale(rotation, src_aspect, frame_aspect=FRAME_ASPECT):
    return solve(Ask(rotation=rotation), src_aspect, frame_aspect).need


def sharp_limit(src_w, src_h, out_w, out_h, frame_aspect=FRAME_ASPECT):
    h0 = _base_size(src_w / src_h, frame_aspect)[1]
    return (100 * src_h) / (h0 * out_h)


# ---- physical motion of an original ---------------------------------------------------------

@dataclass(frozen=True)
class MotionEndpoint:
    raw_to_sequence: tuple
    scale_px_per_px: float
    image_center_px: tuple


@dataclass(frozen=True)
class Cropmove:
    start: MotionEndpoint
    end: MotionEndpoint
    rotation_cw: float
    source_anchor_px: tuple


_QUARTER = {0: (1, 0, 0, 1), 90: (0, -1, 1, 0), 180: (-1, 0, 0, -1), 270: (0, 1, -1, 0)}


def _size(value, name):
    if (not isinstance(value, (tuple, list)) or len(value) != 2
            or not all(type(v) is int and v > 0 for v in value)):
        raise ValueError(f"{name} must contain two positive integer pixel dimensions")
    return (value[0], value[1])


def _positive(value, name):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError(f"{name} must be finite and positive")
    try:
        number = float(value)
    except OverflowError:
        raise ValueError(f"{name} must be finite and positive") from None
    if not (math.isfinite(number) and number > 0):
        raise ValueError(f"{name} must be finite and positive")
    return number


def _quarter(value, name):
    if type(value) is not int or value % 90 != 0:
        raise ValueError(f"{name} must be an integer clockwise quarter turn")
    return value % 360


def _endpoint(solved, aspect, frame_aspect, raw_size, sequence_size, theta, cover_scale, zoom):
    rw, rh = raw_size
    sw, sh = sequence_size
    z = zoom if zoom > 1.0 else 1.0
    a, b, _, c, d, _ = frame_to_source(solved, aspect, frame_aspect, z)
    determinant = a * d - b * c
    ia = d / determinant
    ib = (-b) / determinant
    ic = (-c) / determinant
    id_ = a / determinant
    qa, qb, qc, qd = _QUARTER[theta]
    la = (sw * (ia * qa + ib * qc)) / rw
    lb = (sw * (ia * qb + ib * qd)) / rh
    lc = (sh * (ic * qa + id_ * qc)) / rw
    ld = (sh * (ic * qb + id_ * qd)) / rh
    position = (sw / 2 + ((z * solved.x) * sw) / 100, sh / 2 + ((z * solved.y) * sh) / 100)
    tx = (position[0] - (la * rw) / 2) - (lb * rh) / 2
    ty = (position[1] - (lc * rw) / 2) - (ld * rh) / 2
    return MotionEndpoint(raw_to_sequence=(la, lb, tx, lc, ld, ty),
                          scale_px_per_px=((cover_scale * solved.scale) / 100) * z, image_center_px=position)


def physical_cropmove(ask, raw_size, sequence_size, *, intrinsic_cw, delta_cw, zoom_start, zoom_end,
                      frame_aspect=FRAME_ASPECT):
    rw, rh = raw_size = _size(raw_size, "raw_size")
    sw, sh = sequence_size = _size(sequence_size, "sequence_size")
    frame_aspect = _positive(frame_aspect, "frame_aspect")
    zoom_start = _positive(zoom_start, "zoom_start")
    zoom_end = _positive(zoom_end, "zoom_end")
    intrinsic_cw = _quarter(intrinsic_cw, "intrinsic_cw")
    delta_cw = _quarter(delta_cw, "delta_cw")
    if not math.isclose(sw / sh, frame_aspect, rel_tol=1e-12):  # the module's own rule, transcribed
        raise ValueError("sequence aspect ratio does not match frame_aspect")
    theta = (intrinsic_cw + delta_cw) % 360
    ow, oh = (rh, rw) if theta in (90, 270) else (rw, rh)
    aspect = ow / oh
    solved = solve(ask, aspect, frame_aspect)
    cover_scale = max(sw / ow, sh / oh)
    start = _endpoint(solved, aspect, frame_aspect, (rw, rh), (sw, sh), theta, cover_scale, zoom_start)
    end = _endpoint(solved, aspect, frame_aspect, (rw, rh), (sw, sh), theta, cover_scale, zoom_end)
    return Cropmove(start=start, end=end, rotation_cw=theta + solved.rotation, source_anchor_px=(rw / 2, rh / 2))
