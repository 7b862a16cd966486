"""A plain-Python statement of the frame record validation, written from the contract step
by step. The tests compare the module with it on generated record streams."""

from __future__ import annotations

import json
import re
from fractions import Fraction

from reference import Limits, Unsupported

INT = re.compile(r"-?(?:0|[1-9][0-9]*)")
LOOKUP = "SELECT idx,dts,raw_pts,pts,duration,size,packet,frame FROM samples WHERE pos=?"


def integer(fields, name):
    value = fields.get(name, "")
    if not INT.fullmatch(value) or len(value) > 20:
        raise Unsupported("missing-or-noninteger-" + name)
    return int(value)


def split(text):
    kind, *parts = text.rstrip("\r\n").split("|")
    fields = {}
    for part in parts:
        if "=" not in part:
            continue
        key, _, value = part.partition("=")
        if key in fields:
            raise Unsupported("duplicate-record-field")
        fields[key] = value
    return kind, fields


def validate_records(records, db, info, trace, *, limits=Limits(), checkpoint=lambda: None, progress=None,
                     selector=None):
    count, step, shift = int(info["sample_count"]), int(info["step"]), int(info["edit_shift"])
    packets = frames = streams = trace_bytes = 0
    index_seen = None
    for line in records:
        checkpoint()
        if isinstance(line, bytes):
            try:
                line = line.decode("utf-8")
            except UnicodeDecodeError as e:
                raise Unsupported("record-encoding") from e
        try:
            size = len(line.encode("utf-8"))
        except UnicodeEncodeError as e:
            raise Unsupported("record-encoding") from e
        if size > limits.max_line_bytes:
            raise Unsupported("record-byte-budget")
        if not line or line.isspace():
            continue
        kind, fields = split(line)
        if kind not in ("packet", "frame", "stream"):
            raise Unsupported("unknown-record-kind")
        index = integer(fields, "index" if kind == "stream" else "stream_index")
        if index < 0 or (index_seen is not None and index != index_seen) or (
                selector and index != selector["stream_index"]):
            raise Unsupported("stream-index-mismatch")
        index_seen = index
        if kind == "stream":
            streams += 1
            if streams > 1 or fields.get("codec_name") != info["codec"]:
                raise Unsupported("stream-codec-mismatch")
            try:
                stream_id = int(fields.get("id", ""), 0)
                time_base = Fraction(fields.get("time_base", ""))
            except (ValueError, ZeroDivisionError) as e:
                raise Unsupported("stream-timing-missing") from e
            tb = info["time_base"]
            if stream_id != int(info["track_id"]) or time_base != Fraction(int(tb["numerator"]), int(tb["denominator"])):
                raise Unsupported("stream-container-mismatch")
            continue
        packet = kind == "packet"
        position = integer(fields, "pos" if packet else "pkt_pos")
        nbytes = integer(fields, "size" if packet else "pkt_size")
        row = db.execute(LOOKUP, (position,)).fetchone() if -(1 << 63) <= position < (1 << 63) else None
        if row is None or row[5] != nbytes:
            raise Unsupported("sample-origin-mismatch")
        idx, dts, raw_pts, pts, duration, _, packet_mark, frame_mark = row
        if integer(fields, "pts") != pts:
            raise Unsupported("sample-timing-mismatch")
        if integer(fields, "duration") != duration:
            raise Unsupported("sample-timing-mismatch")
        if packet:
            if packet_mark or integer(fields, "dts") != dts - shift:
                raise Unsupported("packet-mapping-mismatch")
            db.execute("UPDATE samples SET packet=1 WHERE idx=?", (idx,))
            packets += 1
        else:
            if frame_mark or pts != frames * step or integer(fields, "repeat_pict") != 0:
                raise Unsupported("frame-order-or-repeat-mismatch")
            db.execute("UPDATE samples SET frame=1 WHERE idx=?", (idx,))
            frames += 1
            if progress:
                progress(frames, count)
        if packets > count or frames > count:
            raise Unsupported("record-count-budget")
        text = json.dumps({"duration": str(duration), "kind": kind, "observed": fields, "position": str(position),
                           "presentation_pts": str(pts), "raw_cts": str(raw_pts), "sample_index": str(idx),
                           "size": str(nbytes), "stream_index": str(index)},
                          sort_keys=True, separators=(",", ":")) + "\n"
        trace_bytes += len(text)
        if trace_bytes > limits.max_output_bytes:
            raise Unsupported("trace-byte-budget")
        trace.write(text.encode())
    unmarked = db.execute("SELECT count(*) FROM samples WHERE packet!=1 OR frame!=1").fetchone()[0]
    if packets != count or frames != count or streams != 1 or unmarked != 0:
        raise Unsupported("incomplete-eof-or-flush")
    db.commit()
    info["stream_index"] = str(index_seen)
    return {"full_eof": True, "flush_verified": "complete-sample-mapping-at-eof", "sample_count": str(count),
            "packet_count": str(packets), "frame_count": str(frames), "unique_sample_mapping": True,
            "missing_fields": [], "trace_record_count": str(packets + frames)}
