"""Probing durations and loading coarse signals: real media through the caches, failures
turned into absent signals, and the order of the caches' calls."""

import asyncio
import os
import pwd
import threading
import time

import numpy as np
import pytest

from vontra_ko.modules.corvane import cache, freeweave as fw, module, run_control, seatcheck
from vontra_ko.modules.ingest.audio_input import AudioInputUnknown, source_generation_record
from vontra_ko.pipeline import event

from offset_media import ffmpeg
from support import Task


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    d = tmp_path_factory.mktemp("media")
    noise = ["-f", "lavfi", "-i", "anoisesrc=c=pink:r=48000:a=0.3:d=3:seed=3"]
    ffmpeg(*noise, "-c:a", "pcm_s16le", d / "rec.wav")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=3", *noise, "-shortest", "-c:v", "libx264",
           "-c:a", "aac", "-b:a", "96k", d / "cam.mp4")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=3", "-an", "-c:v", "libx264", d / "mute.mp4")
    return d


@pytest.fixture
def isolated(tmp_path, monkeypatch):
    monkeypatch.setattr(cache, "DEFAULT_ROOT", tmp_path / "cache")
    event.clear()
    yield tmp_path
    event.clear()


def clips_of(media):
    return {f"{dev}/{name}": Task(dev, media / name) for dev, name in
            [("REC", "rec.wav"), ("CAM", "cam.mp4"), ("CAM", "mute.mp4"), ("CAM", "gone.mp4")]}


def load(clips, on_event=None, project=None):
    async def main():
        loop = asyncio.get_running_loop()
        safe = None if on_event is None else fw._make_threadsafe_on_event(loop, on_event)
        return await fw._load_waveforms(loop, clips, safe, project)
    return asyncio.run(main())


@pytest.mark.parametrize("project", [None, "project"])
def test_load_all_clips(media, isolated, monkeypatch, project):
    project = None if project is None else isolated / project
    clips = clips_of(media)
    events = []
    waves = load(clips, lambda e, d: events.append((e, d)), project)
    assert list(waves) == list(clips)
    assert [w is None for w in waves.values()] == [False, False, True, True]
    for w in list(waves.values())[:2]:
        assert w.dtype == np.float32 and abs(len(w) - 3 * fw.FS_COARSE_HZ) < 0.1 * fw.FS_COARSE_HZ
    traces = [(e.level, e.name, e.fields["path"]) for e in event.events() if e.name.startswith("corvane.mast")]
    assert sorted(traces) == [("warning", "corvane.masterless.decode_failed", str(media / n))
                              for n in ("gone.mp4", "mute.mp4")]
    assert sorted(d["done"] for _, d in events) == [1, 2, 3, 4] and {d["phase"] for _, d in events} == {"decode"}

    # The envelope written on the way is the one the placement gate would build itself.
    for cid in ("REC/rec.wav", "CAM/cam.mp4"):
        path = clips[cid].clip_path
        stored = cache.read_placement_envelope(
            path, cache.placement_envelope_identity(path, project_path=project), project)
        np.testing.assert_array_equal(stored, seatcheck.decode_placement_envelope(path))

    # A second load is served by the clip artifacts cache: only the failed clip is tried again.
    decodes = []
    monkeypatch.setattr(fw, "_prep_waveform", lambda *a, **k: decodes.append(a[0].name))
    again = load(clips, None, project)
    assert set(decodes) <= {"mute.mp4"}
    for k in ("REC/rec.wav", "CAM/cam.mp4"):
        np.testing.assert_array_equal(again[k], waves[k])


def tree(folder):
    return sorted((str(p.relative_to(folder)), p.stat().st_size, p.stat().st_mtime_ns) for p in folder.rglob("*"))


# Without a project the caches live in one folder per user. One that another user owns, or that
# others can write, may hold entries planted under the names that a clip's path, time and size
# give: a run neither reads it nor writes to it, and measures the clip itself.
@pytest.mark.parametrize("foreign", ["owned by another user", "writable by others"])
def test_a_cache_folder_that_is_not_the_users_own_is_left_alone(media, isolated, foreign):
    root, path = isolated / "cache", media / "rec.wav"
    planted = np.zeros(3 * fw.FS_COARSE_HZ, np.float32)
    cache.write_clip_artifacts(cache.ClipArtifacts(path, planted, fw.FS_COARSE_HZ, source_generation_record(path)),
                               None)
    assert np.array_equal(fw.load_clip_coarse(path), planted)      # the user's own folder serves it
    if foreign == "owned by another user":
        if os.geteuid() != 0:
            pytest.skip("giving a folder away takes root")
        nobody = pwd.getpwnam("nobody")
        for p in [root, *root.rglob("*")]:
            os.chown(p, nobody.pw_uid, nobody.pw_gid)
    else:
        root.chmod(0o777)
    before = tree(root)
    wave = fw.load_clip_coarse(path)
    assert wave.dtype == np.float32 and np.abs(wave).max() > 0.01
    assert tree(root) == before


def test_source_changing_during_decode(media, isolated, monkeypatch):
    path = media / "rec.wav"
    identities = iter(["id-1", "id-1", "id-2"])   # before decoding, in cache_raw, after decoding
    monkeypatch.setattr(fw, "placement_envelope_identity", lambda p, project_path: next(identities))
    written = []
    monkeypatch.setattr(fw, "write_placement_envelope", lambda *a, **k: written.append(a[1]))
    monkeypatch.setattr(fw, "write_clip_artifacts", lambda *a: pytest.fail("artifacts written"))
    with pytest.raises(AudioInputUnknown, match="^audio source changed during selection$"):
        fw.load_clip_coarse(path)
    assert written == ["id-1"]                      # the envelope written before stays

    identities = iter(["id-1", "id-1", "id-2"])
    assert fw._load_clip_coarse_safe(path) is None
    assert [e.fields for e in event.events()] == [{"path": str(path)}]


def test_identity_unavailable_turns_envelope_caching_off(media, isolated, monkeypatch):
    def broken(p, project_path):
        raise OSError("no identity")
    monkeypatch.setattr(fw, "placement_envelope_identity", broken)
    monkeypatch.setattr(fw, "write_placement_envelope", lambda *a, **k: pytest.fail("envelope written"))
    assert fw.load_clip_coarse(media / "rec.wav").dtype == np.float32
    assert fw.read_clip_artifacts(media / "rec.wav", None) is not None

    def unknown(p, project_path):
        raise AudioInputUnknown("gone")
    monkeypatch.setattr(fw, "placement_envelope_identity", unknown)
    with pytest.raises(AudioInputUnknown, match="gone"):
        fw.load_clip_coarse(media / "cam.mp4")


def test_cache_hit_still_checks_the_generation(media, isolated, monkeypatch):
    path = media / "rec.wav"
    fw.load_clip_coarse(path)
    checks = []
    monkeypatch.setattr(fw, "placement_envelope_identity", lambda *a, **k: pytest.fail("identity taken"))
    monkeypatch.setattr(fw, "check_source_generation", lambda p, g: checks.append(p))
    fw.load_clip_coarse(path)
    assert checks == [path]


# ---- durations ----------------------------------------------------------------------------------

def test_probe_durations(monkeypatch):
    def probe(path):
        # the probes end out of their order, in the same order every run
        time.sleep(int(path.rsplit("/", 1)[1]) * 7 % 20 / 1000)
        if path == "/m/7":
            time.sleep(0.03)
            raise RuntimeError("probe failed")
        return float(path.rsplit("/", 1)[1])

    monkeypatch.setattr(module, "_probe_duration_seconds", probe)
    clips = {f"D/{k}": Task("D", f"/m/{k}") for k in range(20) if k != 7}
    ticks, lock = [], threading.Lock()

    def tick():
        with lock:
            ticks.append(threading.get_ident())

    got = fw._probe_durations_for(clips, tick)
    assert sorted(got.items()) == sorted((f"D/{k}", float(k)) for k in range(20) if k != 7)
    assert len(ticks) == 19 and fw._probe_durations_for({}, tick) == {}

    ticks.clear()
    clips["D/7"] = Task("D", "/m/7")
    with pytest.raises(RuntimeError, match="probe failed"):
        fw._probe_durations_for(clips, tick)
    assert len(ticks) == 19                          # every other probe ran and ticked



def test_a_cancellation_while_decoding_is_no_clip_failure(media, isolated, monkeypatch):
    """The run's flag set while one clip decodes: the load raises the cancellation instead of
    reporting that clip as undecodable, and the caches it leaves serve the next load."""
    real = fw._prep_waveform

    def prep(path, *a, **k):
        if str(path).endswith("cam.mp4"):
            flag.set()
            run_control.check_cancelled()      # as the decoder's own check does
        return real(path, *a, **k)

    monkeypatch.setattr(fw, "_prep_waveform", prep)
    clips = {cid: t for cid, t in clips_of(media).items() if cid in ("REC/rec.wav", "CAM/cam.mp4")}
    project = isolated / "project"
    with run_control.cancel_scope() as flag:
        with pytest.raises(run_control.SyncCancelled):
            load(clips, project=project)
    assert not [e for e in event.events() if e.name == "corvane.masterless.decode_failed"]
    monkeypatch.setattr(fw, "_prep_waveform", real)
    assert all(w is not None for w in load(clips, project=project).values())


def test_unprobeable_files_go_to_on_error(media, tmp_path):
    """Real files that have no duration, a pipe among them: each clip's error goes to
    on_error at once (a pipe is never handed to ffprobe), the readable clip is probed."""
    import os
    (tmp_path / "empty.mp4").write_bytes(b"")
    (tmp_path / "header.wav").write_bytes((media / "rec.wav").read_bytes()[:44])
    (tmp_path / "half.mp4").write_bytes((media / "cam.mp4").read_bytes()[:2000])
    os.mkfifo(tmp_path / "pipe.wav")
    (tmp_path / "folder.wav").mkdir()
    os.symlink(tmp_path / "loop.wav", tmp_path / "loop.wav")
    bad = ["empty.mp4", "header.wav", "half.mp4", "pipe.wav", "folder.wav", "loop.wav", "gone.wav"]
    clips = {"REC/rec.wav": Task("REC", media / "rec.wav")}
    clips.update({f"X/{n}": Task("X", tmp_path / n) for n in bad})
    failed = {}
    got = fw._probe_durations_for(clips, on_error=lambda cid, e: failed.setdefault(cid, e))
    assert list(got) == ["REC/rec.wav"] and got["REC/rec.wav"] == pytest.approx(3.0, abs=0.05)
    assert sorted(failed) == sorted(f"X/{n}" for n in bad)
    assert all(str(e) == f"durata non leggibile: {tmp_path / cid[2:]}" for cid, e in failed.items())


def test_silent_and_tiny_clips_never_stop_the_run(media, isolated):
    ffmpeg("-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-t", "3", "-c:a", "pcm_s16le", media / "silent.wav")
    ffmpeg("-f", "lavfi", "-i", "anoisesrc=r=48000:d=0.01:seed=1", "-c:a", "pcm_s16le", media / "blip.wav")
    clips = {f"REC/{n}": Task("REC", media / n) for n in ("rec.wav", "silent.wav", "blip.wav")}
    waves = load(clips)
    assert waves["REC/rec.wav"] is not None
    pairs = [("REC/blip.wav", "REC/rec.wav"), ("REC/rec.wav", "REC/silent.wav")]
    rejected = []
    assert fw.measure_edges(pairs, waves, fw.EDGE_SCORE_FLOOR, None, set(), rejected) == [] and rejected == []
