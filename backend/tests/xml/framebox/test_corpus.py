"""Real originals made by ffmpeg, each proved with its own probe report and fresh leases."""

import pytest

import geometry_media as media

from vontra_ko.xml import framebox as fb

PROVES = {
    "h264_aac": (320, 240), "h264_mp4": (320, 240), "faststart": (320, 240), "avc3": (320, 240),
    "hvc1_mp4": (320, 240), "hvc1_mov": (320, 240), "hev1": (320, 240), "apco": (320, 240),
    "raw": (320, 240), "hd": (1920, 1080), "timecode": (320, 240), "interlaced": (320, 240),
    "attached": (320, 240), "upper": (320, 240),
}

REFUSES = {
    "m4v": "Missing original geometry provenance",
    "uyvy": "Visual entry must use the sole self-contained data reference",
    "uyvy_v0": "Clean aperture is unsupported",
    "apch": "Unsupported visual sample entry",
    "mp4v": "Unsupported visual sample entry",
    "jpeg": "Unsupported visual sample entry",
    "v210": "Unsupported visual sample entry",
    "dnxhd": "Unsupported visual sample entry",
    "fragmented": "Fragmented geometry is unsupported",
    "sar_mov": "Original SAR1 must be square or unspecified",
    "sar_mp4": "Original SAR1 must be square or unspecified",
    "two_video": "Original geometry requires one selected video stream",
    "tkhd_turn": "Probe rotation disagrees with identity",
    "mvhd_turn": "Probe rotation disagrees with identity",
    "fractional": "Nonidentity or fractional original geometry",
    "pasp_2_2": "Nonsquare container pixels",
}

# The container reader called alone, where it says something else than the entry.
ALONE = {
    "sar_mov": "Track aperture geometry is unsupported",
    "sar_mp4": "Nonidentity or fractional original geometry",
    "two_video": "Original geometry requires exactly one video track",
    "tkhd_turn": "Nonidentity or fractional original geometry",
    "mvhd_turn": "Nonidentity movie geometry",
}


@pytest.mark.parametrize("name", sorted(PROVES))
def test_proves(mov_files, prove, tool, name):
    path = mov_files[name]
    box = prove(path)
    assert (box.raw_size, box.track_id, box.stream_index) == (PROVES[name], 1, 0)
    assert box.matrix == fb.IDENTITY and box.provenance == "original-mov-mp4-geometry-v1"
    assert box.lease == fb.capture_lease(path) and box.probe_tool is tool


@pytest.mark.parametrize("name", sorted(REFUSES))
def test_refuses(mov_files, prove, name):
    with pytest.raises(fb.GeometryUnsupported) as e:
        prove(mov_files[name])
    assert str(e.value) == REFUSES[name]


@pytest.mark.parametrize("name", sorted(ALONE))
def test_container_alone(mov_files, name):
    path = mov_files[name]
    with open(path, "rb") as f, pytest.raises(fb.GeometryUnsupported, match=f"^{ALONE[name]}$"):
        fb._container_geometry(fb._Reader(f), path.stat().st_size)


def test_proof_spends_little(mov_files):
    path = mov_files["h264_aac"]
    with open(path, "rb") as f:
        reader = fb._Reader(f)
        fb._container_geometry(reader, path.stat().st_size)
    assert reader.bytes < 1000 and reader.atoms < 40


MXF_PROVES = {
    "mpeg2": (1280, 720), "h264": (1280, 720), "mpeg2_pcm": (1280, 720), "h264_pcm": (1280, 720),
    "dnxhr": (1280, 720), "jpeg2000": (1280, 720), "prores": (1280, 720), "small": (320, 240),
    "d10": (720, 576), "long": (320, 240),
}

MXF_REFUSES = {
    "hd_mpeg2": "MXF sampled rectangle differs from stored image",
    "hd_h264": "MXF sampled rectangle differs from stored image",
    "interlaced": "MXF frame layout must be full-frame",
    "sar": "Original SAR1 must be square or unspecified",
    "opatom": "Unsupported MXF OP1a partition pack",
    "piped": "MXF requires closed complete OP1a partitions",
}


@pytest.mark.parametrize("name", sorted(MXF_PROVES))
def test_mxf_proves(mxf_files, prove, name):
    box = prove(mxf_files[name])
    assert (box.raw_size, box.track_id, box.stream_index) == (MXF_PROVES[name], 2, 0)
    assert box.matrix is fb.IDENTITY and box.provenance == "original-mxf-op1a-geometry-v1"
    box.validate_current(mxf_files[name])


@pytest.mark.parametrize("name", sorted(MXF_REFUSES))
def test_mxf_refuses(mxf_files, prove, name):
    with pytest.raises(fb.GeometryUnsupported) as e:
        prove(mxf_files[name])
    assert str(e.value) == MXF_REFUSES[name]


def test_mxf_alone(mxf_files):
    path = mxf_files["sar"]
    video = next(s for s in media.probe(path)["streams"] if s["codec_type"] == "video")
    with open(path, "rb") as f, pytest.raises(fb.GeometryUnsupported,
                                              match="^MXF aspect ratio does not prove square pixels$"):
        fb._mxf_geometry(fb._Reader(f), path.stat().st_size, video)
