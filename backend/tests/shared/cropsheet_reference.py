"""Plain-Python statement of the editor motion values and of the Basic Motion filter fragment,
step by step as the module evaluates them, with lxml's element API."""

import math

from lxml import etree

_RAD = math.pi / 180
TARGET = "Reframe XML requires a supported target and original profile"
ANCHOR = "Reframe XML requires a central raw anchor and explicit geometry"
RANGE = "Reframe XML motion is not representable by this profile"
SIMILAR = "Reframe affine cannot be represented by this similarity profile"
BOUNDS = "Reframe XML requires valid exclusive media frame bounds"


def _near(x, y):
    # the module's own rule for equal geometry, transcribed: no tolerance of this test's
    return abs(x - y) <= max(1e-12 * max(abs(x), abs(y)), 1e-9)


def premiere_motion(physical, geometry, sequence_size, *, target, cropmove_type, framebox_type, record):
    if target not in ("premiere", "resolve") or not isinstance(geometry, framebox_type):
        raise ValueError(TARGET)
    geometry.validate_profile()
    W, H = geometry.raw_size
    if not (isinstance(physical, cropmove_type) and isinstance(sequence_size, tuple) and len(sequence_size) == 2
            and all(type(v) is int and v > 0 for v in sequence_size)):
        raise ValueError(ANCHOR)
    sw, sh = sequence_size
    if sw * 9 != sh * 16 or physical.source_anchor_px != (W / 2, H / 2):
        raise ValueError(ANCHOR)
    start, end = physical.start, physical.end
    scale = (start.scale_px_per_px * 100, end.scale_px_per_px * 100)
    center = tuple(((p.image_center_px[0] - sw / 2) / W, (p.image_center_px[1] - sh / 2) / H) for p in (start, end))
    if target == "resolve":
        fit = min(sw / W, sh / H)
        scale = (scale[0] / fit, scale[1] / fit)
        center = tuple((x / fit, y / fit) for x, y in center)
    values = [*scale, *center[0], *center[1], physical.rotation_cw, *start.raw_to_sequence, *end.raw_to_sequence]
    if not (all(math.isfinite(v) for v in values) and all(0 < s <= 1000 for s in scale)
            and -8640 <= physical.rotation_cw <= 8640):
        raise ValueError(RANGE)
    angle = physical.rotation_cw * _RAD
    for p in (start, end):
        a, b, tx, c, d, ty = p.raw_to_sequence
        s = p.scale_px_per_px
        expected = (s * math.cos(angle), (-s) * math.sin(angle), s * math.sin(angle), s * math.cos(angle))
        center_px = ((a * W) / 2 + (b * H) / 2 + tx, (c * W) / 2 + (d * H) / 2 + ty)
        if not all(_near(x, e) for x, e in zip((a, b, c, d), expected)):
            raise ValueError(SIMILAR)
        if not all(_near(x, y) for x, y in zip(center_px, p.image_center_px)):
            raise ValueError(SIMILAR)
    return record(scale, center, physical.rotation_cw)


def _text(parent, tag, value):
    child = etree.SubElement(parent, tag)
    child.text = value if isinstance(value, str) else str(value)
    return child


def _value(parent, value):
    node = etree.SubElement(parent, "value")
    if isinstance(value, tuple) and len(value) == 2:
        etree.SubElement(node, "horiz").text = format(value[0], ".15g")
        etree.SubElement(node, "vert").text = format(value[1], ".15g")
    else:
        node.text = format(value, ".15g")


def motion_filter(motion, *, in_frame, out_frame, record):
    if not (isinstance(motion, record) and all(isinstance(v, int) and not isinstance(v, bool)
                                               for v in (in_frame, out_frame))
            and in_frame >= 0 and in_frame < out_frame):
        raise ValueError(BOUNDS)
    if not all(math.isfinite(v) for v in (*motion.scale, *motion.center[0], *motion.center[1], motion.rotation)):
        raise ValueError(RANGE)
    root = etree.Element("filter")
    effect = etree.SubElement(root, "effect")
    for tag, text in (("name", "Basic Motion"), ("effectid", "basic"), ("effectcategory", "motion"),
                      ("effecttype", "motion"), ("mediatype", "video"), ("pproBypass", "false")):
        _text(effect, tag, text)
    animated = motion.scale[0] != motion.scale[1] or motion.center[0] != motion.center[1]
    for pid, name, member in (("scale", "Scale", motion.scale), ("center", "Center", motion.center)):
        param = etree.SubElement(effect, "parameter")
        param.set("authoringApp", "PremierePro")
        _text(param, "parameterid", pid)
        _text(param, "name", name)
        if pid == "scale":
            _text(param, "valuemin", "0")
            _text(param, "valuemax", "1000")
        _value(param, member[0])
        if animated:
            for frame, value in ((in_frame, member[0]), (out_frame, member[1])):
                key = etree.SubElement(param, "keyframe")
                _text(key, "when", frame)
                _value(key, value)
    for pid, name, value in (("rotation", "Rotation", motion.rotation), ("centerOffset", "Anchor Point", (0.0, 0.0)),
                             ("antiflicker", "Anti-flicker Filter", 0.0), ("leftcrop", "Left", 0.0),
                             ("topcrop", "Top", 0.0), ("rightcrop", "Right", 0.0), ("bottomcrop", "Bottom", 0.0)):
        param = etree.SubElement(effect, "parameter")
        param.set("authoringApp", "PremierePro")
        _text(param, "parameterid", pid)
        _text(param, "name", name)
        _value(param, value)
    return root
