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


def hms(seconds):
    t = 36000 + seconds
    return f"{t // 3600:02d}:{t // 60 % 60:02d}:{t % 60:02d}"


def recording_file(path):
    return tb.RecordingFile(content_id_of(path), read_wav_facts(path), str(path))


def family_take(tmp_path, lengths, families=None):
    """Consecutive pieces of one take: each starts where the previous one ends."""
    files, start = [], TREF
    for k, frames in enumerate(lengths):
        fam = families[k] if families else "TAKE7"
        p = wf.family_piece(tmp_path / f"T{k}.wav", frames, tref=start, seed=k + 2, family=fam, file=f"U{k}",
                            time=hms((start - TREF) // 48000))
        files.append(recording_file(p))
        start += frames
    return files


def segments(doc):
    return {s["content_id"]: (r["recording_id"], s) for r in doc["recordings"] for c in r["channels"]
            for s in c["segments"]}


def test_split_take_is_one_recording(tmp_path):
    files = family_take(tmp_path, [50000, 70001, 30000])
    doc = tb.resolve_takebounds(files)
    (rec,) = doc["recordings"]
    (chan,) = rec["channels"]
    assert [r["kind"] for r in chan["relations"]] == ["contiguous", "contiguous"]
    assert [s["start_sample"] for s in chan["segments"]] == [0, 50000, 120001]
    assert [s["content_id"] for s in chan["segments"]] == [f.content_id for f in files]


def test_a_piece_of_another_family_stays_apart(tmp_path):
    files = family_take(tmp_path, [50000, 70001, 30000], families=["TAKE7", "OTHER", "TAKE7"])
    doc = tb.resolve_takebounds(files)
    where = segments(doc)
    assert len(doc["recordings"]) == 2
    assert where[files[0].content_id][0] == where[files[2].content_id][0] != where[files[1].content_id][0]
    # the first and the last piece join across the foreign one's span as a gap
    (chan,) = next(r for r in doc["recordings"] if len(r["channels"][0]["segments"]) == 2)["channels"]
    assert [(r["kind"], r["delta_samples"]) for r in chan["relations"]] == [("gap", 70001)]


def test_profile_pair_joins_on_the_scene_stamp(tmp_path):
    history = PROFILE_HISTORY
    a = wf.ffmpeg_piece(tmp_path / "ZOOM0001.wav", 96000, tref=TREF, originator="ZOOM H4essential",
                        description="zTAKE=0001\r\nzSCENE=150324_100002", coding_history=history, seed=1)
    b = wf.ffmpeg_piece(tmp_path / "ZOOM0002.wav", 4800, tref=TREF + 96000, time="10:00:02",
                        originator="ZOOM H4essential", description="zTAKE=0001\r\nzSCENE=150324_100003",
                        coding_history=history, seed=2)
    files = [recording_file(b), recording_file(a)]
    doc = tb.resolve_takebounds(files)
    (d,) = doc["decisions"]
    assert d["status"] == "accepted" and d["first"] == files[1].content_id and d["delta_samples"] == 0
    wall_b = 738960 * 86400 + 36002
    assert d["evidence"]["vendor_link"]["values"] == [wall_b, wall_b]


def test_a_cut_copy_under_the_same_content_id_conflicts(tmp_path):
    p = wf.family_piece(tmp_path / "a.wav", 4800, tref=TREF)
    q = wf.family_piece(tmp_path / "b.wav", 4800, tref=TREF)
    wf.truncate(q)
    cid = content_id_of(p)
    doc = tb.resolve_takebounds([tb.RecordingFile(cid, read_wav_facts(p), str(p)),
                                 tb.RecordingFile(cid, read_wav_facts(q), str(q))])
    (seg,) = [s for _, s in segments(doc).values()]
    assert "content_facts_conflict" in seg["issues"] and seg["clock_start_sample"] is None
    assert seg["locators"] == sorted([str(p), str(q)]) and len(seg["observations"]) == 2


def test_dual_mono_split_take(tmp_path):
    """Two mono files per piece (tracks 1 and 2, each its file's only channel), two pieces:
    one recording with two channels, each joined seamlessly, and no link across channels."""
    files = []
    for piece, (start, frames) in enumerate([(TREF, 60000), (TREF + 60000, 30000)]):
        for ch in (1, 2):
            p = wf.family_piece(tmp_path / f"T1_{piece}_{ch}.wav", frames, tref=start, seed=10 * piece + ch,
                                family="DUAL", file=f"U{piece}{ch}", tracks=((ch, 1),),
                                time=hms((start - TREF) // 48000))
            files.append(recording_file(p))
    doc = tb.resolve_takebounds(files)
    (rec,) = doc["recordings"]
    assert len(rec["channels"]) == 2
    for chan, ch in zip(rec["channels"], (1, 2)):
        assert chan["membership"]["values"]["TRACK_LIST"][0]["CHANNEL_INDEX"] == str(ch)
        assert [(r["kind"], r["delta_samples"]) for r in chan["relations"]] == [("contiguous", 0)]
        assert [s["start_sample"] for s in chan["segments"]] == [0, 60000]
    across = [d for d in doc["decisions"] if d["reasons"] == ["different_channel"]]
    assert len(across) == 4 and all(d["status"] == "rejected" for d in across)
