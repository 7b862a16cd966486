"""The WAV metadata reader stand-in on files written by ffmpeg and sox and edited in place."""

import hashlib
import struct

import pytest

from vontra_ko.modules.ingest import wav_metadata as wm

import wav_fixtures as wf

TREF = 1_728_000_000


def test_ffmpeg_bext_and_hints(tmp_path):
    p = wf.ffmpeg_piece(tmp_path / "z.wav", 4800, tref=TREF, originator="ZOOM H4essential",
                        description="zTAKE=0001\r\nzSCENE=150324_100001",
                        coding_history="A=PCM,F=48000,W=32,M=stereo,T=H4essential;VERSION=1.10")
    f = wm.read_wav_facts(p)
    assert (f.status, f.truncated, f.conflicts) == ("ok", False, ())
    assert (f.fmt.tag, f.fmt.resolved_tag, f.fmt.channels, f.fmt.bits_per_sample) == (0xFFFE, 3, 2, 32)
    assert (f.frames_available, f.frames_declared) == (4800, 4800)
    assert (f.bext.originator, f.bext.origination_date, f.bext.origination_time, f.bext.time_reference) == \
        ("ZOOM H4essential", "2024-03-15", "10:00:00", TREF)
    assert f.sample_time == wm.SampleTime(TREF, 48000, "sample", "samples", "bext")
    assert [(h.key, h.field, h.value) for h in f.vendor_hints] == [
        ("zTAKE", "Description", "0001"), ("zSCENE", "Description", "150324_100001"),
        ("A", "CodingHistory", "PCM"), ("F", "CodingHistory", "48000"), ("W", "CodingHistory", "32"),
        ("M", "CodingHistory", "stereo"), ("T", "CodingHistory", "H4essential"),
        ("VERSION", "CodingHistory", "1.10")]
    pcm16 = wm.read_wav_facts(wf.ffmpeg_piece(tmp_path / "s.wav", 10, tref=0, codec="pcm_s16le"))
    assert (pcm16.fmt.tag, pcm16.fmt.resolved_tag, pcm16.fmt.block_align) == (1, 1, 4)


def test_ixml_family_piece(tmp_path):
    f = wm.read_wav_facts(wf.family_piece(tmp_path / "a.wav", 4800, tref=TREF + 2**32))
    assert f.status == "ok" and f.fmt.resolved_tag == 3
    assert (f.ixml.fields["FAMILY_UID"], f.ixml.fields["FILE_UID"]) == ("F1", "U1")
    assert [(t["CHANNEL_INDEX"], t["INTERLEAVE_INDEX"]) for t in f.ixml.tracks] == [("1", "1"), ("2", "2")]
    assert f.sample_time == wm.SampleTime(TREF + 2**32, 48000, "sample", "samples", "ixml_speed")
    assert f.origination_time == wm.OriginationTime("2024-03-15", "10:00:00")


@pytest.mark.parametrize("make,edit,conflicts,truncated,frames", [
    (wf.family_piece, wf.truncate, ("riff_size_exceeds_file", "data_truncated"), True, (2400, 4800)),
    (wf.family_piece, wf.odd_data_size, ("data_not_multiple_of_block_align",), False, (4799, 4799)),
    (wf.ffmpeg_piece, lambda p: wf.append_chunk(p, b"iXML", b"<BWFXML><FAMILY_UID>x"), ("ixml_unreadable",),
     False, (4800, 4800)),
])
def test_damaged_files(tmp_path, make, edit, conflicts, truncated, frames):
    p = make(tmp_path / "a.wav", 4800, tref=TREF)
    edit(p)
    f = wm.read_wav_facts(p)
    assert (f.status, f.conflicts, f.truncated, (f.frames_available, f.frames_declared)) == \
        ("malformed", conflicts, truncated, frames)


def test_chunk_sizes_past_the_end_and_foreign_files(tmp_path):
    p = wf.sox_piece(tmp_path / "a.wav", 100)
    data = p.read_bytes()
    (tmp_path / "b.wav").write_bytes(data + b"LIST" + struct.pack("<I", 1 << 31) + b"abc")
    f = wm.read_wav_facts(tmp_path / "b.wav")
    assert "chunk_truncated" in f.conflicts and f.frames_available == 100
    (tmp_path / "c.wav").write_bytes(b"OggS" + data[4:])
    with pytest.raises(wm.WavMetadataError):
        wm.read_wav_facts(tmp_path / "c.wav")


def test_content_id_hashes_the_data_present(tmp_path):
    p = wf.family_piece(tmp_path / "a.wav", 4800, tref=TREF)
    q = wf.ffmpeg_piece(tmp_path / "b.wav", 4800, tref=0)
    audio = p.read_bytes()[-4800 * 8:]
    assert wm.content_id_of(p) == hashlib.sha256(audio).hexdigest()
    assert wm.content_id_of(p) != wm.content_id_of(q)


def test_a_large_file_is_read_by_its_headers_and_metadata_only(tmp_path):
    """A 64 MiB data chunk (sparse) between bext and iXML: the facts and the content id come
    without holding the audio; the peak of either call stays far below its size."""
    import tracemalloc
    data_size = 64 << 20
    bext, ixml = wf.bext_body(tref=TREF), wf.ixml_body(speed=(TREF, 48000))
    fmt = struct.pack("<HHIIHH", 1, 2, 48000, 192000, 4, 16)
    p = tmp_path / "big.wav"
    with open(p, "wb") as f:
        body = (b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"bext" + struct.pack("<I", len(bext)) + bext
                + b"data" + struct.pack("<I", data_size))
        f.write(b"RIFF" + struct.pack("<I", 4 + len(body) + data_size + 8 + len(ixml)) + b"WAVE" + body)
        f.seek(data_size, 1)
        f.write(b"iXML" + struct.pack("<I", len(ixml)) + ixml)
    zeros, block = hashlib.sha256(), bytes(1 << 20)
    for _ in range(data_size >> 20):
        zeros.update(block)
    tracemalloc.start()
    try:
        facts = wm.read_wav_facts(p)
        content = wm.content_id_of(p)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert (facts.status, facts.frames_available, facts.bext.time_reference) == ("ok", data_size // 4, TREF)
    assert facts.sample_time.origin == "ixml_speed" and facts.ixml.source.offset == 12 + len(body) + data_size
    assert content == zeros.hexdigest()
    assert peak < 8 << 20
