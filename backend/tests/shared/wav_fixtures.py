"""Recorder WAV files for the recording-span tests, written with ffmpeg and sox and edited
in place: broadcast-wave and iXML chunks appended, RIFF sizes fixed, files cut short or
given a data size that is not a whole number of frames. Deterministic bytes: seeded noise,
-bitexact, exact frame counts."""

import struct
import subprocess
from pathlib import Path
from xml.sax.saxutils import escape


def ffmpeg_piece(path, frames, *, tref, originator="Recorder", date="2024-03-15", time="10:00:00",
                 description="", coding_history="", seed=7, codec="pcm_f32le", rate=48000):
    """A stereo noise file of exactly `frames` frames with a bext chunk written by ffmpeg."""
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
           "-i", f"anoisesrc=sample_rate={rate}:seed={seed}", "-af", f"atrim=end_sample={frames}", "-ac", "2",
           "-c:a", codec, "-bitexact", "-write_bext", "1", "-metadata", f"originator={originator}",
           "-metadata", f"origination_date={date}", "-metadata", f"origination_time={time}",
           "-metadata", f"time_reference={tref}", "-metadata", f"description={description}",
           "-metadata", f"coding_history={coding_history}", "-y", str(path)]
    subprocess.run(cmd, check=True, timeout=60, capture_output=True)
    return Path(path)


def sox_piece(path, frames, *, seed=1, rate=48000, channels=2):
    """A float32 noise file of exactly `frames` frames, written by sox without metadata."""
    cmd = ["sox", "-R", "-n", "-r", str(rate), "-c", str(channels), "-b", "32", "-e", "floating-point", str(path),
           "synth", f"{frames}s", "whitenoise", "gain", "-6"]
    subprocess.run(cmd, check=True, timeout=60, capture_output=True)
    if seed != 1:  # a distinct content for each seed: flip one sample's bytes
        data = bytearray(Path(path).read_bytes())
        data[-4:] = struct.pack("<f", seed / 1000.0)
        Path(path).write_bytes(bytes(data))
    return Path(path)


def bext_body(*, originator="Recorder", date="2024-03-15", time="10:00:00", tref=0, description="",
              coding_history=""):
    """The bytes of a version-1 bext chunk."""
    fixed = (description.encode("latin-1").ljust(256, b"\0") + originator.encode("latin-1").ljust(32, b"\0")
             + b"\0" * 32 + date.encode("latin-1").ljust(10, b"\0") + time.encode("latin-1").ljust(8, b"\0")
             + struct.pack("<QH", tref, 1) + b"\0" * (64 + 10 + 180))
    return fixed + coding_history.encode("latin-1")


def ixml_body(*, family="F1", file="U1", tracks=((1, 1), (2, 2)), speed=None, origination=None):
    """An iXML document: FAMILY_UID, FILE_UID, a TRACK_LIST of (channel, interleave) pairs, a
    SPEED timestamp (samples since midnight, rate) and BEXT origination (date, time)."""
    parts = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?><BWFXML><IXML_VERSION>1.61</IXML_VERSION>"]
    if family is not None:
        parts.append(f"<FAMILY_UID>{escape(family)}</FAMILY_UID>")
    if file is not None:
        parts.append(f"<FILE_UID>{escape(file)}</FILE_UID>")
    if tracks:
        parts.append(f"<TRACK_LIST><TRACK_COUNT>{len(tracks)}</TRACK_COUNT>")
        for ch, il in tracks:
            parts.append(f"<TRACK><CHANNEL_INDEX>{ch}</CHANNEL_INDEX><INTERLEAVE_INDEX>{il}</INTERLEAVE_INDEX>"
                         f"<NAME>Tr{ch}</NAME></TRACK>")
        parts.append("</TRACK_LIST>")
    if speed is not None:
        samples, rate = speed
        parts.append(f"<SPEED><TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI>{samples >> 32}"
                     f"</TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI><TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO>"
                     f"{samples & 0xFFFFFFFF}</TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO><TIMESTAMP_SAMPLE_RATE>{rate}"
                     f"</TIMESTAMP_SAMPLE_RATE></SPEED>")
    if origination is not None:
        parts.append(f"<BEXT><BWF_ORIGINATION_DATE>{origination[0]}</BWF_ORIGINATION_DATE>"
                     f"<BWF_ORIGINATION_TIME>{origination[1]}</BWF_ORIGINATION_TIME></BEXT>")
    parts.append("</BWFXML>")
    return "".join(parts).encode("utf-8")


def append_chunk(path, cid, body, *, before_data=False):
    """Adds one chunk (padded to an even size), at the end or just before the data chunk as
    recorders write it, and fixes the RIFF size."""
    data = bytearray(Path(path).read_bytes())
    chunk = cid + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")
    if before_data:
        pos, _ = _data_chunk(data)
        data[pos:pos] = chunk
    else:
        if len(data) % 2:
            data += b"\0"
        data += chunk
    struct.pack_into("<I", data, 4, len(data) - 8)
    Path(path).write_bytes(bytes(data))


def family_piece(path, frames, *, tref, seed=1, family="F1", file="U1", tracks=((1, 1), (2, 2)),
                 date="2024-03-15", time="10:00:00"):
    """A sox-written piece of an iXML family: bext (date, time, time reference) and iXML (family,
    file, tracks, SPEED at the same time reference, BEXT origination) before its data. It has
    one channel per track, so a dual-mono recorder's file carries one track."""
    sox_piece(path, frames, seed=seed, channels=len(tracks) or 2)
    append_chunk(path, b"bext", bext_body(date=date, time=time, tref=tref, originator="MultiRec"),
                 before_data=True)
    append_chunk(path, b"iXML", ixml_body(family=family, file=file, tracks=tracks, speed=(tref, 48000),
                                          origination=(date, time)), before_data=True)
    return Path(path)


def _data_chunk(data):
    pos = 12
    while pos + 8 <= len(data):
        size = struct.unpack_from("<I", data, pos + 4)[0]
        if data[pos:pos + 4] == b"data":
            return pos, size
        pos += 8 + size + (size & 1)
    raise ValueError("no data chunk")


def truncate(path, keep_frames_fraction=0.5):
    """Cuts the file inside its data chunk: the data and the RIFF sizes now run past the end."""
    data = Path(path).read_bytes()
    pos, size = _data_chunk(data)
    Path(path).write_bytes(data[:pos + 8 + int(size * keep_frames_fraction)])


def odd_data_size(path):
    """Declares one byte less of data than the chunk holds (the last byte becomes the pad
    byte): not a whole number of frames."""
    data = bytearray(Path(path).read_bytes())
    pos, size = _data_chunk(data)
    struct.pack_into("<I", data, pos + 4, size - 1)
    Path(path).write_bytes(bytes(data))
