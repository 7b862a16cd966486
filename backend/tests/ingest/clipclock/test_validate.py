"""validate_records: probe record lines held against a parsed clip's samples table, one row
per refusal, the trace lines as JSON writes them, and agreement with the plain-Python
statement on mutated record streams."""

import io
import json
import sqlite3

import pytest
from hypothesis import given, strategies as st

import movbuilder as mb
import records_reference as rref
from vontra_ko.modules.ingest import clipclock as cc

# Four samples in decode order I P B B: presentation order 0, 3, 1, 2; edit shift 1001.
CLIP = bytes(mb.clip(4, offsets=[1001, 3003, 0, 0], shift=1001, per_chunk=2))


def parsed():
    db = sqlite3.connect(":memory:")
    info = cc.parse_container(io.BytesIO(CLIP), db)
    return db, info


def good_lines():
    db, info = parsed()
    shift = int(info["edit_shift"])
    rows = db.execute("SELECT idx,dts,pts,duration,pos,size FROM samples ORDER BY idx").fetchall()
    lines = ["stream|index=0|codec_name=h264|id=0x1|time_base=1/30000\n"]
    lines += [f"packet|stream_index=0|pts={pts}|dts={dts - shift}|duration={d}|pos={pos}|size={size}\n"
              for _, dts, pts, d, pos, size in rows]
    lines += [f"frame|stream_index=0|pts={pts}|duration={d}|pkt_pos={pos}|pkt_size={size}|repeat_pict=0\n"
              for _, dts, pts, d, pos, size in sorted(rows, key=lambda r: r[2])]
    return lines


GOOD = good_lines()


def run(lines, module=True, **kw):
    """(outcome, trace bytes, info) of one validation on a fresh parse."""
    db, info = parsed()
    trace = io.BytesIO()
    validate = cc.validate_records if module else rref.validate_records
    try:
        outcome = validate(lines, db, info, trace, **kw)
    except (cc.Unsupported, rref.Unsupported) as e:
        outcome = str(e)
    return outcome, trace.getvalue(), info


def test_a_complete_stream_is_proven():
    calls, progress = [], []
    lines = [l.encode() for l in GOOD[1:5]] + ["\n", " \t\n"] + GOOD[5:] + [GOOD[0]]  # interleaved, blanks
    outcome, trace, info = run(lines, checkpoint=lambda: calls.append(1), progress=lambda *a: progress.append(a))
    assert outcome == {"full_eof": True, "flush_verified": "complete-sample-mapping-at-eof", "sample_count": "4",
                       "packet_count": "4", "frame_count": "4", "unique_sample_mapping": True,
                       "missing_fields": [], "trace_record_count": "8"}
    assert info["stream_index"] == "0" and len(calls) == len(lines)
    assert progress == [(1, 4), (2, 4), (3, 4), (4, 4)]
    written = trace.decode().splitlines()
    assert len(written) == 8 and json.loads(written[0])["kind"] == "packet"
    first = json.loads(written[0])
    assert list(first) == sorted(first) and first["observed"]["dts"] == "-1001"
    assert written[0] == json.dumps(first, sort_keys=True, separators=(",", ":"))


def field(index, key, value):
    """Sets (or, with None, drops) one field of a line."""
    def change(lines):
        parts = lines[index].rstrip("\n").split("|")
        if value is None:
            parts = [p for p in parts if not p.startswith(key + "=")]
        else:
            parts = [f"{key}={value}" if p.startswith(key + "=") else p for p in parts]
        lines[index] = "|".join(parts) + "\n"
        return lines
    return change


def both(first, second):
    return lambda lines: second(first(lines))


def edit(index, old, new):
    def change(lines):
        lines[index] = lines[index].replace(old, new)
        return lines
    return change


def replace(index, text):
    def change(lines):
        lines[index] = text
        return lines
    return change


def add(text, at=None):
    def change(lines):
        lines.insert(len(lines) if at is None else at, text)
        return lines
    return change


# (id, change of the good lines, arguments, reason)
ROWS = [
    ("invalid UTF-8", add(b"frame|x=\xff\n"), {}, "record-encoding"),
    ("lone surrogate", add("frame|x=\ud800\n"), {}, "record-encoding"),
    ("line over the budget", None, {"limits": cc.Limits(max_line_bytes=len(max(GOOD, key=len)) - 1)},
     "record-byte-budget"),
    ("repeated key", add("frame|a=1|a=2\n"), {}, "duplicate-record-field"),
    ("repeated key of an unknown kind", add("bogus|a=1|a=2\n"), {}, "duplicate-record-field"),
    ("unknown kind", add("audio|x=1\n"), {}, "unknown-record-kind"),
    ("no stream index", edit(1, "stream_index=0|", ""), {}, "missing-or-noninteger-stream_index"),
    ("plus sign", edit(1, "pts=", "pts=+"), {}, "missing-or-noninteger-pts"),
    ("leading zero", edit(1, "size=", "size=0"), {}, "missing-or-noninteger-size"),
    ("21 characters", field(5, "pkt_pos", "-" + "1" * 20), {}, "missing-or-noninteger-pkt_pos"),
    ("blank after the last value", edit(5, "repeat_pict=0\n", "repeat_pict=0 \n"), {},
     "missing-or-noninteger-repeat_pict"),
    ("negative index", edit(0, "index=0", "index=-1"), {}, "stream-index-mismatch"),
    ("another index", edit(2, "stream_index=0", "stream_index=1"), {}, "stream-index-mismatch"),
    ("selector names another stream", None, {"selector": {"stream_index": 1}}, "stream-index-mismatch"),
    ("second stream record", add(GOOD[0]), {}, "stream-codec-mismatch"),
    ("another codec", edit(0, "h264", "hevc"), {}, "stream-codec-mismatch"),
    ("no id", edit(0, "|id=0x1", ""), {}, "stream-timing-missing"),
    ("time base over 0", edit(0, "1/30000", "1/0"), {}, "stream-timing-missing"),
    ("another track", edit(0, "0x1", "0x2"), {}, "stream-container-mismatch"),
    ("another time base", edit(0, "1/30000", "1/25"), {}, "stream-container-mismatch"),
    ("no sample there", edit(1, "pos=", "pos=1"), {}, "sample-origin-mismatch"),
    ("position beyond 64 bits", field(1, "pos", "1" + "0" * 19), {}, "sample-origin-mismatch"),
    ("another size", edit(1, "size=", "size=9"), {}, "sample-origin-mismatch"),
    ("another pts, no duration", both(field(5, "pts", "7"), field(5, "duration", None)), {},
     "sample-timing-mismatch"),
    ("another duration", edit(1, "duration=1001", "duration=1000"), {}, "sample-timing-mismatch"),
    ("repeated packet without dts", add(GOOD[1].replace("dts=-1001", "dts=x"), 2), {}, "packet-mapping-mismatch"),
    ("dts without the edit shift", edit(1, "dts=-1001", "dts=0"), {}, "packet-mapping-mismatch"),
    ("repeated frame", add(GOOD[5]), {}, "frame-order-or-repeat-mismatch"),
    ("frames in decode order", lambda ls: ls[:5] + sorted(ls[5:], key=lambda l: int(l.split("pkt_pos=")[1].split("|")[0])),
     {}, "frame-order-or-repeat-mismatch"),
    ("repeat_pict 1", edit(5, "repeat_pict=0", "repeat_pict=1"), {}, "frame-order-or-repeat-mismatch"),
    ("no records", lambda ls: [], {}, "incomplete-eof-or-flush"),
    ("a frame missing", lambda ls: ls[:-1], {}, "incomplete-eof-or-flush"),
    ("no stream record", lambda ls: ls[1:], {}, "incomplete-eof-or-flush"),
]


@pytest.mark.parametrize("change, kw, reason", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_refusals(change, kw, reason):
    lines = change(list(GOOD)) if change else list(GOOD)
    outcome, _, info = run(lines, **kw)
    assert outcome == reason
    assert "stream_index" not in info
    assert run(lines, module=False, **kw)[0] == reason


def test_budgets_at_their_boundaries():
    longest = len(max(GOOD, key=len))
    assert isinstance(run(GOOD, limits=cc.Limits(max_line_bytes=longest))[0], dict)
    outcome, trace, _ = run(GOOD)
    assert isinstance(run(GOOD, limits=cc.Limits(max_output_bytes=len(trace)))[0], dict)
    outcome, cut, _ = run(GOOD, limits=cc.Limits(max_output_bytes=len(trace) - 1))
    assert outcome == "trace-byte-budget" and trace.startswith(cut) and cut.count(b"\n") == 7
    db, info = parsed()
    info["sample_count"] = "3"
    with pytest.raises(cc.Unsupported, match="^record-count-budget$"):
        cc.validate_records(GOOD, db, info, io.BytesIO())


def test_accepted_forms_of_the_stream_record():
    for old, new in [("0x1", "1"), ("0x1", " 0X_1 "), ("1/30000", "2/60000"), ("index=0", "index=-0")]:
        lines = list(GOOD)
        lines[0] = lines[0].replace(old, new)
        assert isinstance(run(lines)[0], dict), (old, new)


def test_a_frame_reads_its_duration_field():
    # The frame's duration is its `duration` field; an older ffprobe's `pkt_duration` is no
    # stand-in for it, and a side-data section on a line of its own is no record.
    old = [line.replace("|duration=", "|pkt_duration=") if line.startswith("frame") else line for line in GOOD]
    assert run(old)[0] == "missing-or-noninteger-duration"
    assert run(GOOD[:6] + ["side_data|\n"] + GOOD[6:])[0] == "unknown-record-kind"


def test_refused_marks_are_not_committed(tmp_path):
    db_path = tmp_path / "s.sqlite"
    db = sqlite3.connect(db_path)
    info = cc.parse_container(io.BytesIO(CLIP), db)
    with pytest.raises(cc.Unsupported):
        cc.validate_records(GOOD[:-1], db, info, io.BytesIO())
    db.close()
    assert sqlite3.connect(db_path).execute("SELECT sum(packet), sum(frame) FROM samples").fetchone() == (0, 0)


@pytest.mark.parametrize("value, expected", [
    ("0", 0), ("-0", 0), ("12345678901234567890", 12345678901234567890), ("-1234567890123456789", -1234567890123456789),
    ("", None), ("007", None), ("+1", None), (" 1", None), ("1.0", None), ("1/2", None), ("٣", None),
    ("123456789012345678901", None),
])
def test_integer_fields(value, expected):
    if expected is None:
        with pytest.raises(cc.Unsupported, match="^missing-or-noninteger-pts$"):
            cc._integer({"pts": value}, "pts")
    else:
        assert cc._integer({"pts": value}, "pts") == expected
    with pytest.raises(cc.Unsupported, match="^missing-or-noninteger-dts$"):
        cc._integer({}, "dts")


# ---- Agreement with the plain-Python statement -----------------------------------------

texts = st.text(st.characters(blacklist_categories=("Cs",)), max_size=6)
mutations = st.one_of(
    st.tuples(st.just("drop"), st.integers(0, 100)),
    st.tuples(st.just("copy"), st.integers(0, 100)),
    st.tuples(st.just("swap"), st.integers(0, 100)),
    st.tuples(st.just("field"), st.integers(0, 100), st.sampled_from(["pts", "dts", "pos", "size", "pkt_pos",
                                                                        "repeat_pict", "id", "time_base", "x"]),
              st.one_of(texts, st.sampled_from(["0", "-0", "1001", "28", "1/30000", "0x1", "9" * 21]))),
    st.tuples(st.just("line"), st.integers(0, 100), st.one_of(texts, st.sampled_from(
        ["side_data|\n", "\u2028\n", "\x1c\n", "stream|index=0\n", "packet|\n", "frame|a=|=b|c\r\n"]))),
)


@given(st.lists(mutations, max_size=4))
def test_mutated_streams_agree_with_the_statement(changes):
    lines = list(GOOD)
    for change in changes:
        at = change[1] % (len(lines) + 1)
        if change[0] == "drop" and lines:
            del lines[at % len(lines)]
        elif change[0] == "copy" and lines:
            lines.insert(at, lines[at % len(lines)])
        elif change[0] == "swap" and len(lines) > 1:
            i = at % (len(lines) - 1)
            lines[i], lines[i + 1] = lines[i + 1], lines[i]
        elif change[0] == "field" and lines:
            i = at % len(lines)
            key, value = change[2], change[3]
            parts = lines[i].rstrip("\n").split("|")
            parts = [p for p in parts if not p.startswith(key + "=")] + [f"{key}={value}"]
            lines[i] = "|".join(parts) + "\n"
        elif change[0] == "line":
            lines.insert(at, change[2])
    mine = run(lines)
    theirs = run(lines, module=False)
    assert mine == theirs


def test_blank_lines_are_white_space_as_python_reads_it():
    spaces = [chr(c) for c in range(0x110000) if chr(c).isspace()]
    assert isinstance(run(GOOD + [c * 2 + "\n" for c in spaces])[0], dict)
    for c in ("\u200b", "\u180e", "\ufeff", "\x00", "\x1b"):
        assert run(GOOD + [c + "\n"])[0] == "unknown-record-kind", repr(c)
