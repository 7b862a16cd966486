"""Synchronisation results of a small event, for the calls that take them: an audio
recorder covering the session, two cameras whose clocks read E + their true start, and a
few clips that wait for placement."""
import math

from vontra_ko.config import AudioSource, Camera, CorvaneResult, ProjectConfig, Source

E = 1_700_000_000.0  # the cameras' clock reading at the session's zero
FPS = 25.0


def rec(cid, device, offset, status="auto_accepted", *, ct=None, dur=60.0, score=12.0, name=None, **kw):
    """One clip's result, placed at offset seconds (its file named after it unless named)."""
    return CorvaneResult(clip_id=cid, device_id=device, clip_name=name or f"{cid}.mp4",
                         offset_frames=round(offset * FPS) if math.isfinite(offset) else 0,
                         offset_seconds=offset, standard_score=score, confidence_bucket="high",
                         status=status, duration_seconds=dur, creation_time=ct, **kw)


def event():
    """The results: recorder "mix" (one long file), cameras "camA" and "camB" with three
    anchored clips each, a parked and a failed camera clip with creation times, and a
    pending one overlapping its neighbour."""
    out = [rec("mix1", "mix", 0.0, dur=1800.0, score=30.0)]
    for device, base in (("camA", 100.0), ("camB", 130.0)):
        for k, t in enumerate((base, base + 400.0, base + 800.0)):
            out.append(rec(f"{device}{k}", device, t, ct=E + t, score=14.0 + k))
    out.append(rec("camA9", "camA", 0.0, "parked", ct=E + 1300.0, score=2.0))
    out.append(rec("camB9", "camB", 0.0, "failed", ct=E + 1500.0, score=1.0))
    out.append(rec("camA5", "camA", 520.0, "pending_review", ct=E + 530.0, score=6.0,
                   placement_ncc=0.6))
    return out


def creation_times(results):
    return {r.clip_id: r.creation_time for r in results}


def project(tmp="/projects/p"):
    """A project holding the event's devices."""
    return ProjectConfig(
        project_path=tmp,
        sources=[Source(id="s1", kind="audio", path="/media/rec", name="rec")],
        audio_sources=[AudioSource(device_id="mix", name="Mix", sample_rate=48000, channels=2,
                                   clip_count=1, clip_filenames=["mix1.wav"])],
        cameras=[Camera(device_id="camA", name="A"), Camera(device_id="camB", name="B")],
        timeline_fps=FPS)
