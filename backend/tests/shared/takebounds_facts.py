"""WavFacts records for the recording-span tests: a clean iXML-family file (float32 stereo
at 48 kHz, bext 2024-03-15 10:00:00, time reference = sample-time value = 10 h of samples,
family "F1", file "U1", tracks (1, 1) and (2, 2)) and a file of the recognised recorder
profile, each with keyword changes."""

from dataclasses import replace

from vontra_ko.modules.ingest.wav_metadata import (
    BextFacts, ChunkSource, FmtFacts, IxmlFacts, OriginationTime, SampleTime, VendorHint, WavFacts)

DAY = 738960                      # date(2024, 3, 15).toordinal()
TREF = 10 * 3600 * 48000          # 10:00:00 in samples at 48 kHz
WALL = DAY * 86400 + 10 * 3600
CLOCK = DAY * 86400 * 48000 + TREF


def fmt(**changes):
    return replace(FmtFacts(tag=0xFFFE, resolved_tag=3, channels=2, sample_rate=48000, block_align=8,
                            bits_per_sample=32, valid_bits_per_sample=32, channel_mask=3), **changes)


def bext(**changes):
    return replace(BextFacts(description="", originator="Recorder", originator_reference="",
                             origination_date="2024-03-15", origination_time="10:00:00",
                             time_reference=TREF, coding_history="",
                             source=ChunkSource("bext", 36, 602)), **changes)


def tracks(*pairs):
    return tuple({"CHANNEL_INDEX": str(c), "INTERLEAVE_INDEX": str(i)} for c, i in pairs)


def ixml(family="F1", file="U1", track_list=tracks((1, 1), (2, 2))):
    fields = {}
    if family is not None:
        fields["FAMILY_UID"] = family
    if file is not None:
        fields["FILE_UID"] = file
    return IxmlFacts(fields=fields, tracks=track_list, source=ChunkSource("iXML", 646, 400))


def stamp(value=TREF, rate=48000, **changes):
    return replace(SampleTime(value, rate, "sample", "samples", "bext"), **changes)


def facts(**changes):
    """A clean iXML-family file; `tref` moves the time reference and the sample time together."""
    tref = changes.pop("tref", TREF)
    base = WavFacts(status="ok", truncated=False, conflicts=(), fmt=fmt(), frames_available=48000,
                    frames_declared=48000, bext=bext(time_reference=tref), sample_time=stamp(tref),
                    origination_time=OriginationTime("2024-03-15", "10:00:00"), ixml=ixml(),
                    vendor_hints=())
    return replace(base, **changes)


PROFILE_HISTORY = (("A", "PCM"), ("F", "48000"), ("W", "32"), ("M", "stereo"), ("T", "H4essential"),
                   ("VERSION", "1.10"), ("TRK", "1"), ("MID", "XY"))


def hints(take="0001", scene="150324_100001", history=PROFILE_HISTORY):
    out = []
    if take is not None:
        out.append(VendorHint("zTAKE", "Description", take))
    if scene is not None:
        out.append(VendorHint("zSCENE", "Description", scene))
    out += [VendorHint(k, "CodingHistory", v) for k, v in history]
    return tuple(out)


def profile(**changes):
    """A recorder-profile file: no iXML, originator "ZOOM H4essential", zTAKE 0001 and a scene
    stamp one second after its origination second."""
    tref = changes.pop("tref", TREF)
    base = facts(tref=tref, ixml=None, origination_time=None, vendor_hints=hints(),
                 bext=bext(originator="ZOOM H4essential", time_reference=tref))
    return replace(base, **changes)


def hms(seconds):
    t = 36000 + seconds
    return f"{t // 3600:02d}:{t // 60 % 60:02d}:{t % 60:02d}"


def at(seconds, extra=0, frames=48000, **changes):
    """A clean family file whose origination is `seconds` after 10:00:00 and whose time
    reference lies `extra` samples after that second (its clock origin)."""
    tref = TREF + seconds * 48000 + extra
    base = facts(tref=tref, frames_available=frames, frames_declared=frames,
                 bext=bext(origination_time=hms(seconds), time_reference=tref),
                 origination_time=OriginationTime("2024-03-15", hms(seconds)))
    return replace(base, **changes)


def profile_at(seconds, scene=1, extra=0, frames=48000, take="0001"):
    """A recorder-profile file originated `seconds` after 10:00:00 whose scene stamp lies
    `scene` seconds after that."""
    tref = TREF + seconds * 48000 + extra
    stamp_text = "150324_" + hms(seconds + scene).replace(":", "")
    return profile(tref=tref, frames_available=frames, frames_declared=frames,
                   bext=bext(originator="ZOOM H4essential", origination_time=hms(seconds), time_reference=tref),
                   vendor_hints=hints(take=take, scene=stamp_text))
