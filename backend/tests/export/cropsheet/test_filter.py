"""The Basic Motion filter fragment: its tree against golden serialisations and a DTD, the
number texts, the argument checks with CPython's own texts, and agreement with the plain
statement built with lxml."""

import math
import shutil
import subprocess

import pytest
from hypothesis import given, strategies as st
from lxml import etree

from vontra_ko.modules.export import cropsheet
import cropsheet_reference as ref

Motion = cropsheet.PremiereMotion
STATIC = Motion((100.0, 100.0), ((0.125, -0.0625), (0.125, -0.0625)), -12.5)
MOVING = Motion((100.0, 150.0), ((0.0, 0.0), (0.0, 0.25)), 0.0)
TAIL = ('<parameter authoringApp="PremierePro"><parameterid>centerOffset</parameterid><name>Anchor Point</name>'
        '<value><horiz>0</horiz><vert>0</vert></value></parameter>'
        + "".join(f'<parameter authoringApp="PremierePro"><parameterid>{i}</parameterid><name>{n}</name>'
                  f'<value>0</value></parameter>'
                  for i, n in (("antiflicker", "Anti-flicker Filter"), ("leftcrop", "Left"), ("topcrop", "Top"),
                               ("rightcrop", "Right"), ("bottomcrop", "Bottom")))
        + "</effect></filter>")
HEAD = ('<filter><effect><name>Basic Motion</name><effectid>basic</effectid><effectcategory>motion</effectcategory>'
        '<effecttype>motion</effecttype><mediatype>video</mediatype><pproBypass>false</pproBypass>')
GOLDEN_STATIC = (
    HEAD + '<parameter authoringApp="PremierePro"><parameterid>scale</parameterid><name>Scale</name>'
    '<valuemin>0</valuemin><valuemax>1000</valuemax><value>100</value></parameter>'
    '<parameter authoringApp="PremierePro"><parameterid>center</parameterid><name>Center</name>'
    '<value><horiz>0.125</horiz><vert>-0.0625</vert></value></parameter>'
    '<parameter authoringApp="PremierePro"><parameterid>rotation</parameterid><name>Rotation</name>'
    '<value>-12.5</value></parameter>' + TAIL)
GOLDEN_MOVING = (
    HEAD + '<parameter authoringApp="PremierePro"><parameterid>scale</parameterid><name>Scale</name>'
    '<valuemin>0</valuemin><valuemax>1000</valuemax><value>100</value>'
    '<keyframe><when>120</when><value>100</value></keyframe><keyframe><when>240</when><value>150</value></keyframe>'
    '</parameter>'
    '<parameter authoringApp="PremierePro"><parameterid>center</parameterid><name>Center</name>'
    '<value><horiz>0</horiz><vert>0</vert></value>'
    '<keyframe><when>120</when><value><horiz>0</horiz><vert>0</vert></value></keyframe>'
    '<keyframe><when>240</when><value><horiz>0</horiz><vert>0.25</vert></value></keyframe></parameter>'
    '<parameter authoringApp="PremierePro"><parameterid>rotation</parameterid><name>Rotation</name>'
    '<value>0</value></parameter>' + TAIL)

# Tables A to C of the fragment as a DTD.
DTD = """<!ELEMENT filter (effect)>
<!ELEMENT effect (name, effectid, effectcategory, effecttype, mediatype, pproBypass, parameter, parameter, parameter,
                  parameter, parameter, parameter, parameter, parameter, parameter)>
<!ELEMENT parameter (parameterid, name, (valuemin, valuemax)?, value, (keyframe, keyframe)?)>
<!ATTLIST parameter authoringApp CDATA #FIXED "PremierePro">
<!ELEMENT keyframe (when, value)>
<!ELEMENT value (#PCDATA | horiz | vert)*>
<!ELEMENT name (#PCDATA)> <!ELEMENT effectid (#PCDATA)> <!ELEMENT effectcategory (#PCDATA)>
<!ELEMENT effecttype (#PCDATA)> <!ELEMENT mediatype (#PCDATA)> <!ELEMENT pproBypass (#PCDATA)>
<!ELEMENT parameterid (#PCDATA)> <!ELEMENT valuemin (#PCDATA)> <!ELEMENT valuemax (#PCDATA)>
<!ELEMENT when (#PCDATA)> <!ELEMENT horiz (#PCDATA)> <!ELEMENT vert (#PCDATA)>
"""


def text(element):
    return etree.tostring(element).decode()


@pytest.mark.parametrize("motion, golden", [(STATIC, GOLDEN_STATIC), (MOVING, GOLDEN_MOVING)])
def test_golden_fragments(motion, golden):
    root = cropsheet.motion_filter(motion, in_frame=120, out_frame=240)
    assert isinstance(root, etree._Element) and root.getparent() is None
    assert text(root) == golden
    assert len(root[0]) == 15


@pytest.mark.skipif(not shutil.which("xmllint"), reason="xmllint (libxml2-utils) is in scripts/apt-packages.txt")
@pytest.mark.parametrize("motion", [STATIC, MOVING])
def test_the_fragment_is_well_formed_and_follows_its_tables(motion, tmp_path):
    (tmp_path / "motion.dtd").write_text(DTD)
    path = tmp_path / "filter.xml"
    path.write_bytes(etree.tostring(cropsheet.motion_filter(motion, in_frame=0, out_frame=1)))
    for extra in ([], ["--dtdvalid", str(tmp_path / "motion.dtd")]):
        done = subprocess.run(["xmllint", "--noout", *extra, str(path)], capture_output=True, timeout=30)
        assert done.returncode == 0, done.stderr[-2000:]


def test_animation_is_decided_exactly():
    keyframes = lambda m: len(cropsheet.motion_filter(m, in_frame=0, out_frame=1).findall(".//keyframe"))
    assert keyframes(STATIC) == 0
    assert keyframes(Motion((100.0, 100.0), ((0.0, 0.0), (0.0, 1e-300)), 0.0)) == 4      # vert alone moves
    scaled = Motion((100.0, 100.00000000000001), ((0.0, 0.0), (0.0, 0.0)), 5.0)
    root = cropsheet.motion_filter(scaled, in_frame=0, out_frame=1)
    centre = root.find("effect/parameter[parameterid='center']")
    assert [etree.tostring(k).decode() for k in centre.findall("keyframe")] == [
        "<keyframe><when>0</when><value><horiz>0</horiz><vert>0</vert></value></keyframe>",
        "<keyframe><when>1</when><value><horiz>0</horiz><vert>0</vert></value></keyframe>"]
    assert root.find("effect/parameter[parameterid='rotation']").find("keyframe") is None


@pytest.mark.parametrize("value, expected", [
    (100.0, "100"), (100, "100"), (0.5, "0.5"), (0.0, "0"), (-0.0, "-0"), (1e-05, "1e-05"), (1e15, "1e+15"),
    (123.456789012345678, "123.456789012346"), (999.9999999999999, "1000"), (True, "1"),
])
def test_number_texts(value, expected):
    parent = etree.Element("p")
    assert cropsheet._value(parent, value) is None
    assert parent[0].text == expected and len(parent[0]) == 0


def test_value_pairs_and_texts():
    parent = etree.Element("p")
    cropsheet._value(parent, (0.125, -0.0625))
    assert text(parent) == "<p><value><horiz>0.125</horiz><vert>-0.0625</vert></value></p>"
    child = cropsheet._text(parent, "when", 240)
    assert child.getparent() is parent and child.text == "240"
    assert cropsheet._text(parent, "name", "Scale").text == "Scale"


@given(x=st.floats(allow_nan=False, allow_infinity=False) | st.integers(-10**15, 10**15))
def test_number_texts_agree_with_python_format(x):
    parent = etree.Element("p")
    cropsheet._value(parent, x)
    assert parent[0].text == format(x, ".15g")


@pytest.mark.parametrize("call", [
    lambda: cropsheet.motion_filter(STATIC, in_frame=5, out_frame=5),
    lambda: cropsheet.motion_filter(STATIC, in_frame=-1, out_frame=5),
    lambda: cropsheet.motion_filter(STATIC, in_frame=True, out_frame=5),
    lambda: cropsheet.motion_filter(STATIC, in_frame=0, out_frame=10.0),
    lambda: cropsheet.motion_filter(STATIC, in_frame=6, out_frame=5),
    lambda: cropsheet.motion_filter(ref, in_frame=0, out_frame=5),
    lambda: cropsheet.motion_filter((1, 2, 3), in_frame=0, out_frame=5),
])
def test_bad_bounds_or_motion(call):
    with pytest.raises(ValueError, match="^Reframe XML requires valid exclusive media frame bounds$"):
        call()


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_a_number_that_is_not_finite_is_never_written(bad):
    for m in (Motion((bad, 100.0), ((0.0, 0.0), (0.0, 0.0)), 0.0), Motion((100.0, 100.0), ((0.0, bad), (0.0, 0.0)), 0.0),
              Motion((100.0, 100.0), ((0.0, 0.0), (0.0, 0.0)), bad)):
        with pytest.raises(ValueError, match="^Reframe XML motion is not representable by this profile$"):
            cropsheet.motion_filter(m, in_frame=0, out_frame=1)


@pytest.mark.parametrize("call, message", [
    (lambda: cropsheet.motion_filter(STATIC, in_frame=0),
     "motion_filter() missing 1 required keyword-only argument: 'out_frame'"),
    (lambda: cropsheet.motion_filter(STATIC, 0, 1), "motion_filter() takes 1 positional argument but 3 were given"),
    (lambda: cropsheet.motion_filter(in_frame=0, out_frame=1), "motion_filter() missing 1 required positional argument: 'motion'"),
    (lambda: cropsheet.motion_filter(STATIC, in_frame=0, out_frame=1, when=3),
     "motion_filter() got an unexpected keyword argument 'when'"),
])
def test_cpython_texts_for_a_wrong_call(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


pair = st.tuples(st.floats(-5, 5), st.floats(-5, 5))


@given(scale=st.tuples(st.floats(1e-3, 1000), st.floats(1e-3, 1000)) | st.just((100.0, 100.0)),
       center=st.tuples(pair, pair) | st.just(((0.0, 0.0), (0.0, 0.0))), rotation=st.floats(-8640, 8640),
       frames=st.tuples(st.integers(0, 10**6), st.integers(1, 10**6)))
def test_agrees_with_the_plain_statement(scale, center, rotation, frames):
    motion = Motion(scale, center, rotation)
    first, length = frames
    bounds = dict(in_frame=first, out_frame=first + length)
    assert text(cropsheet.motion_filter(motion, **bounds)) == \
        text(ref.motion_filter(motion, **bounds, record=Motion))
