"""MOV/MP4 track geometry on built movies: one mutation per rule, and files with two faults
that pin the order of the rules."""

import io

import pytest

import geometry_media as m
from boxtree import Box, be32, fullbox
from vontra_ko.xml import framebox as fb

TRAK = "moov/trak"
STSD = "moov/trak/mdia/minf/stbl/stsd"
DREF = "moov/trak/mdia/minf/dinf/dref"


def geometry(tree):
    data = bytes(tree)
    return fb._container_geometry(fb._Reader(io.BytesIO(data)), len(data))


def setter(path, body):
    def change(tree):
        tree.find(path).body = body
    return change


def entry_with(*children, **kw):
    return setter(STSD, m.stsd(m.sample_entry(children=children, **kw)))


def audio_track(tree):
    tree.add("moov", m.track(2, b"soun"))


def second_video(values=m.IDENTITY):
    def change(tree):
        extra = m.track(2)
        extra.body[0].body = m.tkhd(2, 320 << 16, 240 << 16, values=values)
        tree.add("moov", extra)
    return change


def no_hdlr_audio(tree):
    extra = m.track(2, b"soun")
    extra.body[1].body = [b for b in extra.body[1].body if b.name != b"hdlr"]
    tree.add("moov", extra)


def tapt_on_audio(tree):
    extra = m.track(2, b"soun")
    extra.body.append(Box(b"tapt", b""))
    tree.add("moov", extra)


MUTATIONS = {
    "moof": (lambda t: t.add("", Box(b"moof", b"")), "Fragmented geometry is unsupported"),
    "moof_no_moov": (lambda t: (t.add("", Box(b"moof", b"")), t.drop("moov")), "Fragmented geometry is unsupported"),
    "mvex_only": (lambda t: t.add("moov", Box(b"mvex", b"")), None),
    "no_moov": (lambda t: t.drop("moov"), "Missing or ambiguous geometry atom"),
    "two_moov": (lambda t: t.add("", Box(b"moov", b"")), "Missing or ambiguous geometry atom"),
    "mvhd_v0_112": (setter("moov/mvhd", m.mvhd(1)[:0] + fullbox(0) + bytes(108)), "Unknown movie geometry version"),
    "mvhd_113": (setter("moov/mvhd", bytes(113)), "Geometry atom byte limit exceeded"),
    "mvhd_empty": (setter("moov/mvhd", b""), "Unknown movie geometry version"),
    "mvhd_v2": (setter("moov/mvhd", fullbox(2) + bytes(96)), "Unknown movie geometry version"),
    "mvhd_v1": (setter("moov/mvhd", m.mvhd(1)), None),
    "mvhd_turn": (setter("moov/mvhd", m.mvhd(0, m.QUARTER_TURN)), "Nonidentity movie geometry"),
    "tapt": (lambda t: t.add(TRAK, Box(b"tapt", b"")), "Track aperture geometry is unsupported"),
    "hdlr_short": (setter("moov/trak/mdia/hdlr", bytes(23)), "Unknown geometry handler"),
    "hdlr_v1": (setter("moov/trak/mdia/hdlr", fullbox(1) + bytes(4) + b"vide" + bytes(12)), "Unknown geometry handler"),
    "hdlr_4097": (setter("moov/trak/mdia/hdlr", m.handler() + bytes(4073)), "Geometry atom byte limit exceeded"),
    "only_audio": (lambda t: setattr(t.find("moov/trak/mdia/hdlr"), "body", m.handler(b"soun")),
                   "Original geometry requires exactly one video track"),
    "audio_track": (audio_track, None),
    "tkhd_v2": (setter("moov/trak/tkhd", fullbox(2) + bytes(80)), "Unknown track geometry version"),
    "tkhd_97": (setter("moov/trak/tkhd", bytes(97)), "Geometry atom byte limit exceeded"),
    "tkhd_v1": (setter("moov/trak/tkhd", m.tkhd(version=1)), None),
    "tkhd_v1_short": (setter("moov/trak/tkhd", m.tkhd(version=1)[:84]), "Unknown track geometry version"),
    "tkhd_turn": (setter("moov/trak/tkhd", m.tkhd(values=m.QUARTER_TURN)), "Nonidentity or fractional original geometry"),
    "tkhd_fraction": (setter("moov/trak/tkhd", m.tkhd(width=(320 << 16) + 1)), "Nonidentity or fractional original geometry"),
    "dref_short": (setter(DREF, bytes(7)), "Ambiguous media data reference"),
    "dref_two": (setter(DREF, fullbox() + be32(2) + bytes(Box(b"url ", be32(1)))), "Ambiguous media data reference"),
    "url_flags0": (setter(DREF, m.dref(Box(b"url ", be32(0)))), "External media data reference is unsupported"),
    "url_location": (setter(DREF, m.dref(Box(b"url ", be32(1) + b"x"))), "Geometry atom byte limit exceeded"),
    "urn": (setter(DREF, m.dref(Box(b"urn ", be32(1)))), "External media data reference is unsupported"),
    "two_urls": (setter(DREF, fullbox() + be32(1) + bytes(Box(b"url ", be32(1))) * 2),
                 "External media data reference is unsupported"),
    "no_dinf": (lambda t: t.drop("moov/trak/mdia/minf/dinf"), "Missing or ambiguous geometry atom"),
    "stsd_count2": (setter(STSD, m.stsd(m.sample_entry(), count=2)), "Ambiguous sample geometry"),
    "stsd_two_entries": (setter(STSD, m.stsd(m.sample_entry(), m.sample_entry(), count=1)),
                         "Unsupported visual sample entry"),
    "stsd_short": (setter(STSD, bytes(4)), "Ambiguous sample geometry"),
    "mp4v": (setter(STSD, m.stsd(m.sample_entry(b"mp4v"))), "Unsupported visual sample entry"),
    "AVC1": (setter(STSD, m.stsd(m.sample_entry(b"AVC1"))), "Unsupported visual sample entry"),
    "entry_77": (setter(STSD, m.stsd(Box(b"avc1", bytes(77)))), "Truncated visual sample entry"),
    "reference_2": (entry_with(reference=2), "Visual entry must use the sole self-contained data reference"),
    "entry_version_1": (entry_with(entry_version=1), "Visual entry must use the sole self-contained data reference"),
    "anamorphic": (setter(STSD, m.stsd(m.sample_entry(width=240))), "Track and raw dimensions disagree"),
    "clap": (entry_with(Box(b"clap", bytes(32))), "Clean aperture is unsupported"),
    "pasp_1_1": (entry_with(Box(b"colr", b"nclx"), Box(b"pasp", be32(1, 1))), None),
    "pasp_2_2": (entry_with(Box(b"pasp", be32(2, 2))), "Nonsquare container pixels"),
    "pasp_4_3": (entry_with(Box(b"pasp", be32(4, 3))), "Nonsquare container pixels"),
    "pasp_12": (entry_with(Box(b"pasp", be32(1, 1, 0))), "Geometry atom byte limit exceeded"),
    # two faults: the order of the rules decides
    "two_videos": (second_video(), "Original geometry requires exactly one video track"),
    "second_video_turned": (second_video(m.QUARTER_TURN), "Nonidentity or fractional original geometry"),
    "audio_without_hdlr": (no_hdlr_audio, "Missing or ambiguous geometry atom"),
    "tapt_on_audio": (tapt_on_audio, "Track aperture geometry is unsupported"),
}


@pytest.mark.parametrize("name", sorted(MUTATIONS))
def test_rules(name):
    change, expected = MUTATIONS[name]
    tree = m.movie()
    change(tree)
    if expected is None:
        assert geometry(tree) == (1, (320, 240), fb.IDENTITY)
    else:
        with pytest.raises(fb.GeometryUnsupported, match=f"^{expected}$"):
            geometry(tree)


@pytest.mark.parametrize("w,h", [(1, 1), (65535, 65535), (0, 0)])
def test_sides(w, h):
    tree = m.movie(m.track(7, width=w, height=h))
    if w:
        assert geometry(tree) == (7, (w, h), fb.IDENTITY)
    else:
        with pytest.raises(fb.GeometryUnsupported, match="^Track and raw dimensions disagree$"):
            geometry(tree)


def test_moov_byte_limit():
    # a moov body of exactly 16 MiB passes the limit test (and then meets the walk), one more byte fails it
    for extra, expected in ((0, "Invalid geometry atom inventory"), (1, "Geometry moov byte limit exceeded")):
        head = be32(8 + fb.MAX_METADATA + extra) + b"moov"
        data = head + be32(fb.MAX_METADATA + extra) + b"free"
        reader = fb._Reader(io.BytesIO(data + bytes(fb.MAX_METADATA + extra - 8)))
        reader.atoms = fb.MAX_ATOMS - 1 if extra == 0 else 0
        with pytest.raises(fb.GeometryUnsupported, match=f"^{expected}$"):
            fb._container_geometry(reader, len(data) + fb.MAX_METADATA + extra - 8)
