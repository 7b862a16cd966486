"""parse_container on built files: one row per refusal, the container timing record, the
samples table, checkpoints, and agreement with the plain-Python statement on mutated files."""

import copy
import hashlib
import io
import sqlite3
import struct

import pytest
from hypothesis import given, strategies as st

import movbuilder as mb
import reference as ref
from movbuilder import Box, be32, be64, fullbox
from vontra_ko.modules.ingest import clipclock as cc

STBL = "moov/trak/mdia/minf/stbl"
VIDEO_REASONS = {
    "file-byte-budget", "fragmented-container", "mdat-layout", "referenced-track", "handler-version",
    "track-header-version", "short-track-header", "ambiguous-video-stream", "unknown-video-track",
    "external-data-reference", "unknown-sample-table", "ambiguous-chunk-offsets", "multiple-sample-descriptions",
    "unsupported-codec-or-description", "external-sample-reference", "unknown-visual-extension",
    "interlaced-sample", "missing-avc-configuration", "short-sample-size-table", "sample-count-or-size-budget",
    "dependency-count", "empty-chunk-table", "invalid-chunk-run", "complex-edit-list", "unsupported-edit-rate",
    "chunk-sample-count", "invalid-sample-range-or-duration", "integer-budget", "incomplete-container-samples",
    "duplicate-or-incomplete-samples", "non-cfr-or-unmapped-origin", "overlapping-samples",
    "non-cfr-presentation", "edit-does-not-preserve-full-sequence", "inconsistent-presentation-duration",
}


def run_both(data, db_path=None, **kw):
    """The module's outcome (record or reason) after checking that the statement agrees and
    that a refusal leaves no committed sample."""
    db = sqlite3.connect(db_path or ":memory:")
    try:
        mine = cc.parse_container(io.BytesIO(data), db, **kw)
    except cc.Unsupported as e:
        mine = str(e)
    finally:
        db.close()
    rkw = dict(kw)
    if "limits" in rkw:
        rkw["limits"] = ref.Limits(**{k: getattr(kw["limits"], k) for k in ref.Limits.__dataclass_fields__})
    try:
        theirs = ref.parse_container(io.BytesIO(data), sqlite3.connect(":memory:"), **rkw)
    except ref.Unsupported as e:
        theirs = str(e)
    assert mine == theirs
    return mine


def committed_rows(db_path):
    db = sqlite3.connect(db_path)
    try:
        return db.execute("SELECT count(*) FROM samples").fetchone()[0]
    except sqlite3.OperationalError:  # refused before the table was made
        return None
    finally:
        db.close()


def body(tree, path, data):
    tree.find(path).body = data


def twice(path):
    def change(t):
        t.add(path.rpartition("/")[0], copy.deepcopy(t.find(path)))
    return change


def stsd_with(entry_count=1, entry=None, tail=b""):
    return fullbox() + be32(entry_count) + (entry if entry is not None else mb.visual_entry()) + tail


def stsc(*runs):
    return fullbox() + be32(len(runs)) + b"".join(be32(*r) for r in runs)


def elst_entries(count, version=0):
    entry = (be32(200) + struct.pack(">i", 0)) if version == 0 else (be64(200) + struct.pack(">q", 0))
    return fullbox(version) + be32(count) + (entry + struct.pack(">hh", 1, 0)) * count


def offsets_at(t, *offsets):
    body(t, STBL + "/stco", fullbox() + be32(len(offsets)) + be32(*offsets))


def chunk_offsets(t):
    data = t.find(STBL + "/stco").body
    return [int.from_bytes(data[8 + 4 * i:12 + 4 * i], "big") for i in range(len(data) // 4 - 2)]


def fixed_sizes(n, size):
    return fullbox() + be32(size, n)


# Every row: (id, builder arguments, change of the tree, parse arguments, reason).
ROWS = [
    ("moof", {}, lambda t: t.add("", Box(b"moof")), {}, "fragmented-container"),
    ("mfra", {}, lambda t: t.add("", Box(b"mfra")), {}, "fragmented-container"),
    ("mvex", {}, lambda t: t.add("moov", Box(b"mvex")), {}, "fragmented-container"),
    ("no mdat", {}, lambda t: t.drop("mdat"), {}, "mdat-layout"),
    ("17 mdats", {}, lambda t: t.add("", *[Box(b"mdat") for _ in range(16)]), {}, "mdat-layout"),
    ("no moov", {}, lambda t: t.drop("moov"), {}, "missing-or-duplicate-moov"),
    ("sound track with tref", {"audio": True}, lambda t: t.add("moov/trak[1]", Box(b"tref")), {},
     "referenced-track"),
    ("sound hdlr version 1", {"audio": True},
     lambda t: body(t, "moov/trak[1]/mdia/hdlr", b"\1" + mb.handler(b"soun")[1:]), {}, "handler-version"),
    ("hdlr of 11 bytes", {}, lambda t: body(t, "moov/trak/mdia/hdlr", mb.handler(b"vide")[:11]), {},
     "handler-version"),
    ("tkhd version 2", {}, lambda t: body(t, "moov/trak/tkhd", b"\2" + mb.tkhd(1, 200)[1:]), {},
     "track-header-version"),
    ("empty tkhd", {}, lambda t: body(t, "moov/trak/tkhd", b""), {}, "track-header-version"),
    ("tkhd v1 of 35 bytes", {}, lambda t: body(t, "moov/trak/tkhd", mb.tkhd(1, 200, 1)[:35]), {},
     "short-track-header"),
    ("tkhd v0 of 23 bytes", {}, lambda t: body(t, "moov/trak/tkhd", mb.tkhd(1, 200)[:23]), {},
     "short-track-header"),
    ("two video tracks", {}, twice("moov/trak"), {}, "ambiguous-video-stream"),
    ("no video track", {}, lambda t: body(t, "moov/trak/mdia/hdlr", mb.handler(b"soun")), {},
     "ambiguous-video-stream"),
    ("no video track, selector", {}, lambda t: body(t, "moov/trak/mdia/hdlr", mb.handler(b"soun")),
     {"selector": {"container_track_id": 1}}, "unknown-video-track"),
    ("unknown track id", {}, None, {"selector": {"container_track_id": 7}}, "unknown-video-track"),
    ("two tracks with id 1", {}, twice("moov/trak"), {"selector": {"container_track_id": 1}},
     "unknown-video-track"),
    ("url with flags 0", {}, lambda t: body(t, "moov/trak/mdia/minf/dinf/dref", mb.DREF_SELF[:-1] + b"\0"), {},
     "external-data-reference"),
    ("dref of two entries", {},
     lambda t: body(t, "moov/trak/mdia/minf/dinf/dref", fullbox() + be32(2) + mb.DREF_SELF[8:] * 2), {},
     "external-data-reference"),
    ("stz2 in stbl", {}, lambda t: t.add(STBL, Box(b"stz2")), {}, "unknown-sample-table"),
    ("subs in stbl", {}, lambda t: t.add(STBL, Box(b"subs")), {}, "unknown-sample-table"),
    ("stco and co64", {}, lambda t: t.add(STBL, Box(b"co64", fullbox() + be32(1) + be64(28))), {},
     "ambiguous-chunk-offsets"),
    ("no chunk offsets", {}, lambda t: t.drop(STBL + "/stco"), {}, "missing-or-duplicate-co64"),
    ("two stco", {}, twice(STBL + "/stco"), {}, "missing-or-duplicate-stco"),
    ("two stts", {}, twice(STBL + "/stts"), {}, "missing-or-duplicate-stts"),
    ("two ctts", {"offsets": [0] * 6}, twice(STBL + "/ctts"), {}, "missing-or-duplicate-ctts"),
    ("stsd with flags", {}, lambda t: body(t, STBL + "/stsd", b"\0\0\0\1" + mb.stsd()[4:]), {},
     "unknown-box-version-or-flags"),
    ("two sample descriptions", {}, lambda t: body(t, STBL + "/stsd", stsd_with(2)), {},
     "multiple-sample-descriptions"),
    ("stsd of 15 bytes", {}, lambda t: body(t, STBL + "/stsd", stsd_with()[:15]), {},
     "multiple-sample-descriptions"),
    ("hvc1", {}, lambda t: body(t, STBL + "/stsd", mb.stsd(b"hvc1", [])), {}, "unsupported-codec-or-description"),
    ("entry of 85 bytes", {},
     lambda t: body(t, STBL + "/stsd", stsd_with(entry=be32(85) + mb.visual_entry(extensions=[])[4:85])), {},
     "unsupported-codec-or-description"),
    ("bytes after the entry", {}, lambda t: body(t, STBL + "/stsd", stsd_with(tail=b"\0")), {},
     "unsupported-codec-or-description"),
    ("data reference index 2", {}, lambda t: body(t, STBL + "/stsd", mb.stsd(reference=2)), {},
     "external-sample-reference"),
    ("uuid extension", {}, lambda t: body(t, STBL + "/stsd", mb.stsd(extensions=[Box(b"avcC", b"x"), Box(b"uuid")])),
     {}, "unknown-visual-extension"),
    ("free extension", {}, lambda t: body(t, STBL + "/stsd", mb.stsd(extensions=[Box(b"avcC", b"x"), Box(b"free")])),
     {}, "unknown-visual-extension"),
    ("fiel 02 01", {}, lambda t: body(t, STBL + "/stsd", mb.stsd(extensions=[Box(b"avcC", b"x"), Box(b"fiel", b"\2\1")])),
     {}, "interlaced-sample"),
    ("avc1 without avcC", {}, lambda t: body(t, STBL + "/stsd", mb.stsd(extensions=[])), {},
     "missing-avc-configuration"),
    ("two avcC", {}, lambda t: body(t, STBL + "/stsd", mb.stsd(extensions=[Box(b"avcC", b"x")] * 2)), {},
     "missing-or-duplicate-avcC"),
    ("stsz of 11 bytes", {}, lambda t: body(t, STBL + "/stsz", fullbox() + be32(0) + b"\0\0\0"), {},
     "short-sample-size-table"),
    ("sample count 0", {}, lambda t: body(t, STBL + "/stsz", fullbox() + be32(0, 0)), {},
     "sample-count-or-size-budget"),
    ("sample count above the budget", {}, None, {"limits": cc.Limits(max_samples=5)}, "sample-count-or-size-budget"),
    ("one size missing", {}, lambda t: body(t, STBL + "/stsz", t.find(STBL + "/stsz").body[:-4]), {},
     "sample-count-or-size-budget"),
    ("fixed size with entries", {}, lambda t: body(t, STBL + "/stsz", fixed_sizes(6, 10) + be32(10)), {},
     "sample-count-or-size-budget"),
    ("stss count disagrees", {}, lambda t: body(t, STBL + "/stss", fullbox() + be32(2, 1)), {}, "invalid-table-size"),
    ("sdtp one byte too many", {}, lambda t: t.add(STBL, Box(b"sdtp", fullbox() + bytes(7))), {}, "dependency-count"),
    ("stco of 0 entries", {}, lambda t: body(t, STBL + "/stco", fullbox() + be32(0)), {}, "empty-chunk-table"),
    ("stsc of 0 runs", {}, lambda t: body(t, STBL + "/stsc", stsc()), {}, "empty-chunk-table"),
    ("first run at chunk 2", {}, lambda t: body(t, STBL + "/stsc", stsc((2, 2, 1))), {}, "invalid-chunk-run"),
    ("two runs at one chunk", {}, lambda t: body(t, STBL + "/stsc", stsc((1, 2, 1), (1, 2, 1))), {},
     "invalid-chunk-run"),
    ("run past the last chunk", {}, lambda t: body(t, STBL + "/stsc", stsc((1, 2, 1), (4, 2, 1))), {},
     "invalid-chunk-run"),
    ("0 samples per chunk", {}, lambda t: body(t, STBL + "/stsc", stsc((1, 0, 1))), {}, "invalid-chunk-run"),
    ("description 2", {}, lambda t: body(t, STBL + "/stsc", stsc((1, 2, 2))), {}, "invalid-chunk-run"),
    ("two edits", {"shift": 0}, lambda t: body(t, "moov/trak/edts/elst", elst_entries(2)), {}, "complex-edit-list"),
    ("no edit", {"shift": 0}, lambda t: body(t, "moov/trak/edts/elst", elst_entries(0)), {}, "complex-edit-list"),
    ("edit box without elst", {"shift": 0}, lambda t: t.drop("moov/trak/edts/elst"), {},
     "missing-or-duplicate-elst"),
    ("empty edit", {"shift": 0}, lambda t: body(t, "moov/trak/edts/elst", mb.elst(200, -1)), {},
     "unsupported-edit-rate"),
    ("edit at rate 2", {"shift": 0}, lambda t: body(t, "moov/trak/edts/elst", mb.elst(200, 0, rate=(2, 0))), {},
     "unsupported-edit-rate"),
    ("elst v0 of 24 bytes", {"shift": 0}, lambda t: body(t, "moov/trak/edts/elst", mb.elst(200, 0) + bytes(4)), {},
     "invalid-table-size"),
    ("chunks hold more samples", {"n": 3}, lambda t: body(t, STBL + "/stsc", stsc((1, 2, 1))), {},
     "chunk-sample-count"),
    ("chunks hold fewer samples", {"n": 5}, lambda t: (body(t, STBL + "/stsc", stsc((1, 2, 1))),
                                                       offsets_at(t, *chunk_offsets(t)[:2])), {},
     "incomplete-container-samples"),
    ("durations one tick short", {}, lambda t: body(t, "moov/trak/mdia/mdhd", mb.mdhd(30000, 6007)), {},
     "incomplete-container-samples"),
    ("stts beyond the samples", {}, lambda t: body(t, STBL + "/stts", mb.runs_table([(7, 1001)])), {},
     "invalid-rle-count"),
    ("stts short of the samples", {}, lambda t: body(t, STBL + "/stts", mb.runs_table([(5, 1001)])), {},
     "incomplete-rle"),
    ("last sample past the mdat", {}, lambda t: body(t, STBL + "/stsz", fullbox() + be32(0, 6, 10, 11, 12, 13, 14, 16)),
     {}, "invalid-sample-range-or-duration"),
    ("duration 0", {}, lambda t: body(t, STBL + "/stts", mb.runs_table([(1, 0), (5, 1001)])), {},
     "invalid-sample-range-or-duration"),
    ("size 0", {}, lambda t: body(t, STBL + "/stsz", fullbox() + be32(0, 6, 10, 0, 12, 13, 14, 15)), {},
     "invalid-sample-range-or-duration"),
    ("chunk near the end of 64 bits", {"co64": True},
     lambda t: body(t, STBL + "/co64", fullbox() + be32(3) + be64(28, 49, 2**64 - 8)), {},
     "invalid-sample-range-or-duration"),
    ("two chunks at one offset", {}, lambda t: offsets_at(t, 28, 28, 74), {},
     "duplicate-or-incomplete-samples"),
    ("presentation below -2^63", {"offsets": [-2, 0, 0, 0, 0, 0]},
     lambda t: t.add("moov/trak", Box(b"edts", [Box(b"elst", mb.elst(200, 2**63 - 1, version=1))])), {},
     "integer-budget"),
    ("movie duration of 2^63", {}, lambda t: body(t, "moov/mvhd", mb.mvhd(30000, 2**63, 1)), {}, "integer-budget"),
    ("durations 1001 and 1002", {}, lambda t: (body(t, STBL + "/stts", mb.runs_table([(5, 1001), (1, 1002)])),
                                               body(t, "moov/trak/mdia/mdhd", mb.mdhd(30000, 6007))), {},
     "non-cfr-or-unmapped-origin"),
    ("origin 2002 without an edit", {"offsets": [2002] * 6}, None, {}, "non-cfr-or-unmapped-origin"),
    ("samples overlapping by one byte", {}, lambda t: offsets_at(t, 28, 48, 73), {},
     "overlapping-samples"),
    ("presentation 0, step-1, 2 step", {"n": 3, "offsets": [0, -1, 0], "movie_scale": 30000}, None, {},
     "non-cfr-presentation"),
    ("edit one tick short", {"shift": 0}, lambda t: body(t, "moov/trak/edts/elst", mb.elst(6005, 0)), {},
     "edit-does-not-preserve-full-sequence"),
    ("track one tick long", {}, lambda t: body(t, "moov/trak/tkhd", mb.tkhd(1, 6007)), {},
     "inconsistent-presentation-duration"),
    ("movie one tick short", {}, lambda t: body(t, "moov/mvhd", mb.mvhd(30000, 6005)), {},
     "inconsistent-presentation-duration"),
]


@pytest.mark.parametrize("kwargs, change, parse_kw, reason", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_refusals(kwargs, change, parse_kw, reason, tmp_path):
    tree = mb.clip(**kwargs)
    if change:
        change(tree)
    db_path = tmp_path / "samples.sqlite"
    assert run_both(bytes(tree), db_path, **parse_kw) == reason
    assert committed_rows(db_path) in (None, 0)


def test_every_reason_is_hit():
    hit = {r[-1] for r in ROWS} | {"file-byte-budget"}
    assert VIDEO_REASONS <= hit


# Changes that keep a file provable.
ACCEPTED = [
    ("16 mdats", {}, lambda t: t.add("", *[Box(b"mdat") for _ in range(15)]), {}),
    ("sound track without tkhd", {"audio": True}, lambda t: t.drop("moov/trak[1]/tkhd"), {}),
    ("tkhd v1 of 36 bytes", {}, lambda t: body(t, "moov/trak/tkhd", mb.tkhd(1, 6006, 1)[:36]), {}),
    ("tkhd v0 of 24 bytes", {}, lambda t: body(t, "moov/trak/tkhd", mb.tkhd(1, 6006)[:24]), {}),
    ("no dinf", {}, lambda t: t.drop("moov/trak/mdia/minf/dinf"), {}),
    ("free in stbl", {}, lambda t: t.add(STBL, Box(b"free")), {}),
    ("fiel 01 00", {}, lambda t: body(t, STBL + "/stsd", mb.stsd(extensions=[Box(b"avcC", b"x"), Box(b"fiel", b"\1\0"),
                                                                             Box(b"pasp"), Box(b"pasp")])), {}),
    ("sdtp of n + 4 bytes", {}, lambda t: t.add(STBL, Box(b"sdtp", fullbox() + bytes(6))), {}),
    ("sample count at the budget", {}, None, {"limits": cc.Limits(max_samples=6)}),
    ("co64", {"co64": True}, None, {}),
    ("size 0 and size 1 boxes", {}, lambda t: (setattr(t.find("moov"), "header", "zero"),
                                                setattr(t.find("mdat"), "header", "large"),
                                                offsets_at(t, *[o + 8 for o in chunk_offsets(t)])), {}),
    ("gap between chunks", {}, lambda t: offsets_at(t, 28, 50, 76) or
     body(t, "mdat", bytes(sum(range(10, 16)) + 2)), {}),
    ("reordered frames", {"offsets": [1001, 3003, 0, 0, 2002, 0], "shift": 1001}, None, {}),
    ("edit v1", {"offsets": [2002] * 6}, lambda t: t.add("moov/trak", Box(b"edts", [Box(b"elst", mb.elst(6006, 2002, 1))])),
     {}),
    ("movie longer than the presentation", {}, lambda t: body(t, "moov/mvhd", mb.mvhd(30000, 9000)), {}),
]


@pytest.mark.parametrize("kwargs, change, parse_kw", [r[1:] for r in ACCEPTED], ids=[r[0] for r in ACCEPTED])
def test_accepted_variants(kwargs, change, parse_kw, tmp_path):
    tree = mb.clip(**kwargs)
    if change:
        change(tree)
    db_path = tmp_path / "samples.sqlite"
    record = run_both(bytes(tree), db_path, **parse_kw)
    assert isinstance(record, dict), record
    assert committed_rows(db_path) == int(record["sample_count"])


def test_file_budget_boundary():
    data = bytes(mb.clip())
    assert isinstance(run_both(data, limits=cc.Limits(max_file_bytes=len(data))), dict)
    assert run_both(data, limits=cc.Limits(max_file_bytes=len(data) - 1)) == "file-byte-budget"


def test_record_of_a_30000_1001_clip(tmp_path):
    data = bytes(mb.clip(300, movie_scale=600, sizes=[3] * 300, per_chunk=30))
    db_path = tmp_path / "s.sqlite"
    record = run_both(data, db_path)
    assert list(record) == [
        "format", "parser_version", "track_id", "video_ordinal", "codec", "extradata_sha256", "time_base",
        "movie_timescale", "movie_duration", "track_duration", "sample_count", "step", "media_origin",
        "media_last_pts", "media_end", "edit_shift", "edit_entries", "frame_rate", "table_sha256"]
    assert record["format"] == "mov-mp4-nonfragmented" and record["parser_version"] == "mov-timing-1"
    assert (record["step"], record["time_base"], record["frame_rate"]) == (
        "1001", {"numerator": "1", "denominator": "30000"}, {"numerator": "30000", "denominator": "1001"})
    assert (record["media_origin"], record["media_last_pts"], record["media_end"], record["edit_shift"],
            record["edit_entries"]) == ("0", str(299 * 1001), str(300 * 1001), "0", [])
    assert (record["movie_timescale"], record["movie_duration"], record["track_duration"]) == ("600", "6006", "6006")
    assert record["extradata_sha256"] == hashlib.sha256(b"\x01\x64\x00\x1f\xff").hexdigest()
    tables = mb.clip(300, movie_scale=600, sizes=[3] * 300, per_chunk=30).find(STBL)
    assert record["table_sha256"] == {b.name.decode(): hashlib.sha256(b.body).hexdigest() for b in tables.body}
    db = sqlite3.connect(db_path)
    assert db.execute("SELECT count(*), sum(packet), sum(frame), min(pts), max(pts) FROM samples").fetchone() == (
        300, 0, 0, 0, 299 * 1001)


def test_small_records():
    assert run_both(bytes(mb.clip(6, scale=600, step=20)))["frame_rate"] == {"numerator": "30", "denominator": "1"}
    one = run_both(bytes(mb.clip(1)))
    assert (one["media_origin"], one["media_last_pts"], one["media_end"]) == ("0", "0", "1001")
    raw = run_both(bytes(mb.clip(codec=b"2vuy")))
    assert raw["codec"] == "rawvideo" and raw["extradata_sha256"] == hashlib.sha256(b"").hexdigest()
    tree = mb.clip(codec=b"2vuy")
    body(tree, STBL + "/stsd", mb.stsd(b"2vuy", [Box(b"avcC", b"kept")]))
    assert run_both(bytes(tree))["extradata_sha256"] == hashlib.sha256(b"kept").hexdigest()
    shifted = run_both(bytes(mb.clip(offsets=[2002] * 6, shift=2002)))
    assert (shifted["media_origin"], shifted["edit_shift"], shifted["edit_entries"]) == (
        "2002", "2002", [{"duration_movie": "6006", "media_time": "2002", "rate": {"numerator": "1", "denominator": "1"}}])


def test_selector_picks_a_track_and_reports_its_ordinal():
    tree = mb.clip()
    body(tree, "moov/trak/tkhd", mb.tkhd(2, 6006))
    first = copy.deepcopy(tree.find("moov/trak"))
    body(tree, "moov/trak/tkhd", mb.tkhd(1, 6006))
    tree.find("moov").body.insert(1, first)
    record = run_both(bytes(tree), selector={"container_track_id": 1})
    assert (record["track_id"], record["video_ordinal"]) == ("1", "1")
    assert run_both(bytes(tree), selector={"container_track_id": 2})["video_ordinal"] == "0"
    with pytest.raises(KeyError):
        cc.parse_container(io.BytesIO(bytes(tree)), sqlite3.connect(":memory:"), selector={})


def test_existing_table_and_checkpoints():
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE samples (x)")
    with pytest.raises(sqlite3.OperationalError):
        cc.parse_container(io.BytesIO(bytes(mb.clip())), db)
    # One chunk of 600 samples: the mapping checks in once for the chunk and before samples
    # 0, 256 and 512; the proof once per row in byte order and per 256 rows in pts order.
    data = bytes(mb.clip(600, sizes=[1] * 600, per_chunk=600))
    mine, theirs = [], []
    cc.parse_container(io.BytesIO(data), sqlite3.connect(":memory:"), checkpoint=lambda: mine.append(1))
    ref.parse_container(io.BytesIO(data), sqlite3.connect(":memory:"), checkpoint=lambda: theirs.append(1))
    assert len(mine) == len(theirs) > 600 + 4 + 3


def test_a_cancelled_parse_commits_nothing(tmp_path):
    calls = []

    def cancel_late():
        calls.append(1)
        if len(calls) == 40:
            raise cc.Cancelled()
    db_path = tmp_path / "s.sqlite"
    db = sqlite3.connect(db_path)
    with pytest.raises(cc.Cancelled):
        cc.parse_container(io.BytesIO(bytes(mb.clip(40, per_chunk=1))), db, checkpoint=cancel_late)
    db.close()
    assert committed_rows(db_path) == 0


@pytest.mark.parametrize("row", ["durations one tick short", "samples overlapping by one byte",
                                 "movie one tick short"])
def test_a_refusal_leaves_no_rows_on_an_autocommit_connection(row, tmp_path):
    kwargs, change, _, reason = next(r[1:] for r in ROWS if r[0] == row)
    tree = mb.clip(**kwargs)
    change(tree)
    db_path = tmp_path / "s.sqlite"
    db = sqlite3.connect(db_path, isolation_level=None)
    with pytest.raises(cc.Unsupported, match=reason):
        cc.parse_container(io.BytesIO(bytes(tree)), db)
    db.close()
    assert committed_rows(db_path) == 0
    # A proven clip is committed and leaves the connection outside a transaction.
    db = sqlite3.connect(tmp_path / "ok.sqlite", isolation_level=None)
    record = cc.parse_container(io.BytesIO(bytes(mb.clip())), db)
    assert not db.in_transaction
    db.close()
    assert committed_rows(tmp_path / "ok.sqlite") == int(record["sample_count"])


class _EndAt(io.BytesIO):
    def __init__(self, data, end):
        super().__init__(data)
        self.end = end

    def seek(self, pos, whence=0):
        return self.end if whence == 2 else super().seek(pos, whence)


@pytest.mark.parametrize("end, kind, text", [
    ("12", TypeError, r"source\.seek\(0, 2\) must return the file size as an int, not str"),
    (None, TypeError, r"source\.seek\(0, 2\) must return the file size as an int, not NoneType"),
    (2**70, ValueError, r"source\.seek\(0, 2\) returned 1180591620717411303424, not a file size"),
    (-1, ValueError, r"source\.seek\(0, 2\) returned -1, not a file size"),
])
def test_a_source_without_a_file_size_is_named(end, kind, text):
    with pytest.raises(kind, match=text):
        cc.parse_container(_EndAt(bytes(mb.clip()), end), sqlite3.connect(":memory:"))


# ---- Mutated files: the module and the statement agree --------------------------------

BASES = [mb.clip(), mb.clip(offsets=[1001, 3003, 0, 0, 2002, 0], shift=1001, co64=True),
         mb.clip(4, audio=True, codec=b"raw ", per_chunk=3)]
VALUES = [0, 1, 2, 3, 5, 6, 7, 12, 16, 28, 86, 1001, 2002, 6006, 30000, 2**31, 2**32 - 1]


def leaves(boxes, prefix=()):
    for i, b in enumerate(boxes):
        if isinstance(b.body, list):
            yield from leaves(b.body, prefix + (i,))
        else:
            yield prefix + (i,)


def leaf(tree, at):
    node = tree.boxes[at[0]]
    for i in at[1:]:
        node = node.body[i]
    return node


@given(base=st.sampled_from(range(len(BASES))),
       edits=st.lists(st.tuples(st.integers(0, 10**6), st.integers(0, 200), st.integers(0, 2),
                                st.one_of(st.sampled_from(VALUES), st.integers(0, 2**32 - 1))),
                      min_size=1, max_size=3))
def test_mutated_files_agree_with_the_statement(base, edits):
    """Words of box bodies replaced by telling values (sizes, counts, durations, offsets),
    a byte dropped or inserted, or a box header damaged."""
    tree = copy.deepcopy(BASES[base])
    paths = list(leaves(tree.boxes))
    for pick, at, kind, value in edits:
        box = leaf(tree, paths[pick % len(paths)])
        data = bytearray(box.body)
        at = at % (len(data) + 1)
        if kind == 0:
            data[at:at + 4] = struct.pack(">I", value)
        elif kind == 1:
            del data[at:at + 1 + value % 4]
        else:
            box.name = struct.pack(">I", value) if value < 256 else box.name
            data[at:at] = bytes([value & 0xFF])
        box.body = bytes(data)
    run_both(bytes(tree), limits=cc.Limits(max_samples=64))
