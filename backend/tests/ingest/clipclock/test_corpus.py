"""parse_container on clips made with ffmpeg: each gives its documented outcome, agrees with
the plain-Python statement, and its samples table matches ffprobe's packets."""

import io
import json
import sqlite3
import subprocess

import pytest

import corpus
import reference as ref
from vontra_ko.modules.ingest import clipclock as cc


def parse(path, db, selector):
    with open(path, "rb") as f:
        return cc.parse_container(f, db, selector=selector)


CASES = [(c.name, c.selector, c.parse) for c in corpus.CLIPS] + [
    (c.name, s, expected) for c in corpus.CLIPS for s, expected in c.extra_selectors]


@pytest.mark.parametrize("name, selector, expected", CASES, ids=[f"{n}-{s}" for n, s, _ in CASES])
def test_corpus_outcome(clips, tmp_path, name, selector, expected):
    db_path = tmp_path / "samples.sqlite"
    db = sqlite3.connect(db_path)
    try:
        outcome = parse(clips[name], db, selector)
    except cc.Unsupported as e:
        outcome = str(e)
    finally:
        db.close()
    try:
        with open(clips[name], "rb") as f:
            theirs = ref.parse_container(f, sqlite3.connect(":memory:"), selector=selector)
    except ref.Unsupported as e:
        theirs = str(e)
    assert outcome == theirs
    if isinstance(expected, str):
        assert outcome == expected
        db = sqlite3.connect(db_path)
        tables = db.execute("SELECT name FROM sqlite_master WHERE name='samples'").fetchall()
        assert not tables or db.execute("SELECT count(*) FROM samples").fetchone() == (0,)
        return
    assert isinstance(outcome, dict), outcome
    want = dict(expected)
    if "tables" in want:
        assert list(outcome["table_sha256"]) == want.pop("tables")
    assert {k: outcome[k] for k in want} == want


@pytest.mark.parametrize("name", ["ntsc_aac.mov", "pal.mp4", "uyvy.mov"])
def test_samples_match_ffprobe_packets(clips, name):
    db = sqlite3.connect(":memory:")
    record = parse(clips[name], db, None)
    shift = int(record["edit_shift"])
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_packets", "-show_entries",
                          "packet=pts,dts,pos,size", "-of", "json", str(clips[name])],
                         capture_output=True, check=True, timeout=60).stdout
    packets = [(int(p["pos"]), int(p["size"]), int(p["pts"]), int(p["dts"])) for p in json.loads(out)["packets"]]
    rows = db.execute("SELECT pos, size, pts, dts FROM samples ORDER BY idx").fetchall()
    assert [(pos, size, pts, dts - shift) for pos, size, pts, dts in rows] == packets
