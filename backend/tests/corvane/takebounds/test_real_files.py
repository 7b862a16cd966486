"""Recorder files written with ffmpeg and sox, read by the metadata stand-in and judged."""

import pytest

from vontra_ko.modules.corvane import takebounds as tb
from vontra_ko.modules.ingest.wav_metadata import content_id_of, read_wav_facts

import wav_fixtures as wf

TREF = 10 * 3600 * 48000
CLOCK = 738960 * 86400 * 48000 + TREF
PROFILE_HISTORY = "A=PCM,F=48000,W=32,M=stereo,T=H4essential,VERSION=1.10,TRK=1,MID=XY"


def prepared(path):
    n = tb._Node(content_id_of(path), read_wav_facts(path), [str(path)], [])
    tb._prepare(n)
    return n


def test_preparation_of_real_files(tmp_path):
    fam = prepared(wf.family_piece(tmp_path / "a.wav", 4800, tref=TREF))
    assert (fam.blocked, fam.clock, fam.capture, fam.membership["kind"]) == ([], CLOCK, "F1", "ixml_family_tracks")

    cut = wf.family_piece(tmp_path / "b.wav", 4800, tref=TREF)
    wf.truncate(cut)
    only_truncated = prepared(cut)
    assert only_truncated.blocked == [] and only_truncated.clock == CLOCK
    assert only_truncated.issues == ["data_truncated", "riff_size_exceeds_file"]

    odd = wf.family_piece(tmp_path / "c.wav", 4800, tref=TREF)
    wf.odd_data_size(odd)
    assert prepared(odd).blocked == ["untrusted_metadata"]

    zoom = prepared(wf.ffmpeg_piece(tmp_path / "z.wav", 4800, tref=TREF, originator="ZOOM H4essential",
                                    description="zTAKE=0001\r\nzSCENE=150324_100001",
                                    coding_history=PROFILE_HISTORY))
    assert zoom.membership["kind"] == "h4essential_1_10_profile"
    assert zoom.clock == CLOCK and zoom.scene == zoom.wall + 1
    assert zoom.channel == '["1","XY"]'


@pytest.mark.parametrize("tref", [2**63 + 5, 2**64 - 1])
def test_absurd_time_references_stay_exact(tmp_path, tref):
    p = wf.ffmpeg_piece(tmp_path / "a.wav", 100, tref=0)
    data = bytearray(p.read_bytes())
    at = data.index(b"bext") + 8 + 338
    data[at:at + 8] = tref.to_bytes(8, "little")
    p.write_bytes(bytes(data))
    n = prepared(p)
    assert n.clock == 738960 * 86400 * 48000 + tref
