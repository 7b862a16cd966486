"""The proof entry on one real original: probe report mutations, file names, stale leases,
a pipe swapped in for the file, and what the entry leaves behind."""

import copy
import dataclasses
import os
import re
import shutil
import threading
from fractions import Fraction

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import geometry_media as media
from vontra_ko.xml import framebox as fb

SAR = "Original SAR1 must be square or unspecified"
IDENT = "Missing selected stream identity"
ROTATION = "Probe rotation disagrees with identity"
TAG = "Tagged rotation is outside the identity profile"
DISAGREES = "Original stream geometry changed or disagrees"
UNPROVED = "Original geometry could not be proved"
ONE_STREAM = "Original geometry requires one selected video stream"


def video_of(report):
    return next(s for s in report["streams"] if s["codec_type"] == "video")


def setting(key, value):
    def change(report):
        video_of(report)[key] = value
    return change


def dropping(key):
    def change(report):
        video_of(report).pop(key, None)
    return change


def side(*items):
    return setting("side_data_list", list(items))


def tags(**values):
    return setting("tags", values)


def add_stream(**stream):
    def change(report):
        report["streams"].append(stream)
    return change


# mutation -> (message or None for a proof, expected cause type)
MUTATIONS = [
    (dropping("sample_aspect_ratio"), None, None),
    (setting("sample_aspect_ratio", "0:1"), None, None),
    (setting("sample_aspect_ratio", " 1:1"), SAR, None),
    (setting("sample_aspect_ratio", None), SAR, None),
    (setting("sample_aspect_ratio", "4:3"), SAR, None),
    (setting("index", True), IDENT, None),
    (setting("index", 0.0), IDENT, None),
    (setting("index", -1), IDENT, None),
    (dropping("index"), IDENT, None),
    (setting("id", "1"), None, None),
    (setting("id", "0x00000001"), None, None),
    *[(setting("id", v), IDENT, None) for v in ("01", "0X1", "0x", " 1", "1\n", 1, "١", None)],
    (setting("id", "0x2"), DISAGREES, None),
    (setting("id", "0x" + "f" * 40), DISAGREES, None),
    (side({"rotation": 0}, {"rotation": 0.0}, {"displaymatrix": "not read for MOV"}), None, None),
    (side({"rotation": -90}), ROTATION, None),
    (side({"rotation": "0"}), ROTATION, None),
    (side({"rotation": None}), ROTATION, None),
    (setting("side_data_list", None), UNPROVED, TypeError),
    (side(None), UNPROVED, TypeError),
    (tags(rotate="0"), None, None),
    (tags(rotate=0), None, None),
    (tags(rotate=90), TAG, None),
    (tags(rotate="00"), TAG, None),
    (tags(rotate="0.0"), TAG, None),
    (tags(rotate=0.0), TAG, None),
    (setting("tags", None), UNPROVED, AttributeError),
    (setting("width", 320.0), DISAGREES, None),
    (setting("width", True), DISAGREES, None),
    (dropping("height"), DISAGREES, None),
    (setting("height", 480), DISAGREES, None),
    (add_stream(codec_type="video", disposition={"attached_pic": 1}), None, None),
    (add_stream(codec_type="video", disposition={"attached_pic": True}), None, None),
    (add_stream(codec_type="video"), ONE_STREAM, None),
    (lambda r: r["streams"].pop(0), ONE_STREAM, None),
    (lambda r: r.pop("streams"), ONE_STREAM, None),
    (lambda r: r.update(streams=[None]), UNPROVED, AttributeError),
]


@pytest.fixture(scope="module")
def base(mov_files):
    path = mov_files["h264_aac"]
    return path, media.probe(path)


def check_mutation(prove, base, mutation, raw_size):
    change, message, cause = mutation
    path, report = base
    report = copy.deepcopy(report)
    change(report)
    if message is None:
        box = prove(path, report)
        assert box.raw_size == raw_size and box.sar == Fraction(1) and box.version == 1
        return
    with pytest.raises(fb.GeometryUnsupported) as e:
        prove(path, report)
    assert str(e.value) == message
    assert type(e.value.__cause__) is cause if cause else e.value.__cause__ is None


@pytest.mark.parametrize("index", range(len(MUTATIONS)))
def test_report_rules(base, prove, index):
    check_mutation(prove, base, MUTATIONS[index], (320, 240))


def test_returned_record_holds_the_very_objects(base, tool):
    path, report = base
    lease = fb.capture_lease(path)
    box = fb.prove_framebox(str(path), report, expected_lease=lease, probe_tool=tool)
    assert box.lease is lease and box.probe_tool is tool and box.stream_index is video_of(report)["index"]
    assert fb.editing_video_streams(report)[0] is video_of(report)


@pytest.mark.parametrize("name,ok", [("CLIP.MOV", True), ("clip.Mp4", True), ("clip.m4v", False),
                                     ("clip", False), ("clip.", False), (".mxf", False), ("a..", False)])
def test_file_names(base, tmp_path, prove, name, ok):
    path = shutil.copy(base[0], tmp_path / name)
    if ok:
        assert prove(path, base[1]).raw_size == (320, 240)
    else:
        with pytest.raises(fb.GeometryUnsupported, match="^Missing original geometry provenance$"):
            prove(path, base[1])


def test_stale_leases(base, tmp_path, tool):
    path = shutil.copy(base[0], tmp_path / "clip.mov")
    lease = fb.capture_lease(path)
    fake_tool = tmp_path / "ffprobe"
    fake_tool.write_bytes(b"tool")
    tool_lease = fb.capture_lease(fake_tool)
    Sub = dataclasses.make_dataclass("Sub", [], bases=(fb.FileLease,), frozen=True)
    cases = [
        (dataclasses.replace(lease, mtime_ns=1), tool),
        (lease, dataclasses.replace(tool, size=tool.size + 1)),
        (Sub(*dataclasses.astuple(lease)), tool),
        (dataclasses.astuple(lease), tool),
        (lease, None),
    ]
    for expected, probe_tool in cases:
        with pytest.raises(fb.GeometryUnsupported, match="^Missing original geometry provenance$"):
            fb.prove_framebox(path, base[1], expected_lease=expected, probe_tool=probe_tool)
    fake_tool.write_bytes(b"tool, replaced")
    with pytest.raises(fb.GeometryUnsupported, match="^Missing original geometry provenance$"):
        fb.prove_framebox(path, base[1], expected_lease=lease, probe_tool=tool_lease)
    fake_tool.unlink()
    with pytest.raises(fb.GeometryUnsupported, match=f"^{UNPROVED}$") as e:
        fb.prove_framebox(path, base[1], expected_lease=lease, probe_tool=tool_lease)
    assert isinstance(e.value.__cause__, FileNotFoundError)


def test_pipe_swapped_in_is_refused_without_blocking(base, tmp_path, tool):
    path = tmp_path / "clip.mov"
    shutil.copy(base[0], path)
    lease = fb.capture_lease(path)
    real_stat = os.stat
    swapped = []

    # The swap lands after the provenance check, just before the open.
    def stat_then_swap(p, *args, **kw):
        result = real_stat(p, *args, **kw)
        if str(p) == media.FFPROBE and not swapped:
            swapped.append(True)
            path.unlink()
            os.mkfifo(path)
        return result

    outcome = []

    def run():
        try:
            fb.prove_framebox(path, base[1], expected_lease=lease, probe_tool=tool)
        except fb.GeometryUnsupported as e:
            outcome.append(str(e))

    os.stat = stat_then_swap
    try:
        worker = threading.Thread(target=run, daemon=True)
        worker.start()
        worker.join(10)
    finally:
        os.stat = real_stat
    assert not worker.is_alive()
    assert outcome == ["Original changed before geometry read"]


def test_no_descriptor_left_open(base, mov_files, prove):
    before = len(os.listdir("/proc/self/fd"))
    for name in ("fragmented", "pasp_2_2", "h264_aac"):
        try:
            prove(mov_files[name])
        except fb.GeometryUnsupported:
            pass
    report = copy.deepcopy(base[1])
    video_of(report)["height"] = 1
    with pytest.raises(fb.GeometryUnsupported):
        prove(base[0], report)
    assert len(os.listdir("/proc/self/fd")) == before


def test_arguments_are_keyword_only(base, tool):
    with pytest.raises(TypeError):
        fb.prove_framebox(base[0], base[1], fb.capture_lease(base[0]), tool)


IDENTITY_TEXT = "00000000:       65536           0           0\n00000001:           0       65536           0\n" \
                "00000002:           0           0  1073741824\n"
TURN_TEXT = "00000000:           0       65536           0\n00000001:      -65536           0           0\n" \
            "00000002:           0           0  1073741824\n"
MATRIX = "Invalid MXF probe display matrix"

MXF_MUTATIONS = [
    (side({"displaymatrix": IDENTITY_TEXT}), None, None),
    (side({"displaymatrix": TURN_TEXT}), "MXF probe display matrix is outside identity", None),
    (side({"displaymatrix": IDENTITY_TEXT + "00000003: 0\n"}), "MXF probe display matrix is outside identity", None),
    (side({"displaymatrix": "\n" + IDENTITY_TEXT}), MATRIX, ValueError),  # as ffprobe prints it
    (side({"displaymatrix": IDENTITY_TEXT.replace("00000001:", "00000001")}), MATRIX, ValueError),
    (side({"displaymatrix": IDENTITY_TEXT.replace("65536", "1.0", 1)}), MATRIX, ValueError),
    (side({"displaymatrix": 5}), MATRIX, AttributeError),
    (side({"rotation": 90}), ROTATION, None),
    (setting("id", None), "MXF probe material track identity disagrees", None),
    (setting("display_aspect_ratio", "4:3"), "MXF probe display aspect ratio disagrees", None),
    (setting("tags", {}), "MXF probe file package identity disagrees", None),
    (setting("width", 1920), DISAGREES, None),
]


@pytest.fixture(scope="module")
def mxf_base(mxf_files):
    path = mxf_files["mpeg2"]
    return path, media.probe(path)


@pytest.mark.parametrize("index", range(len(MXF_MUTATIONS)))
def test_mxf_report_rules(mxf_base, prove, index):
    check_mutation(prove, mxf_base, MXF_MUTATIONS[index], (1280, 720))


@given(st.one_of(st.text(max_size=6), st.from_regex(r"0x[0-9a-fA-F]{1,3}|[1-9][0-9]{0,2}|0[xX][0-9a-f]*", fullmatch=True)))
@settings(max_examples=150)
def test_stream_identity_grammar_matches_python(base, tool, text):
    """The identity grammar, written out in C++, against Python's own regular expression."""
    path, report = base
    report = copy.deepcopy(report)
    video_of(report)["id"] = text
    match = re.fullmatch(r"(?:0x[0-9a-fA-F]+|[1-9][0-9]*)", text)
    expected = None if match and int(text, 16 if text.startswith("0x") else 10) == 1 else (
        DISAGREES if match else IDENT)
    try:
        fb.prove_framebox(path, report, expected_lease=fb.capture_lease(path), probe_tool=tool)
        got = None
    except fb.GeometryUnsupported as e:
        got = str(e)
    assert got == expected
