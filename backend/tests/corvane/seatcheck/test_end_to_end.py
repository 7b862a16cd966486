"""The gate on media made by ffmpeg, decoded by the real preprocess and cached by the
cache stand-in: a recorder file and camera clips cut from one recording whose loudness
jumps at random every audio frame; one clip misplaced by 20 s, one by half a second on a
device whose clock confirms its placement."""

import os

import pytest

import offset_media as om
from vontra_ko.modules.corvane import preprocess, seatcheck as sc

from support import Rec

E = 1_700_000_000.0
SECONDS = 60


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    d = tmp_path_factory.mktemp("gate_media")
    master = d / "REC.WAV"
    om.ffmpeg("-f", "lavfi", "-i", f"anoisesrc=c=pink:r={om.RATE}:a=0.5:d={SECONDS}:seed=3",
              "-af", "volume='0.1+0.9*random(0)':eval=frame", "-ac", "1", "-c:a", "pcm_s16le", master)
    aac = ("-c:a", "aac", "-b:a", "96k")
    cams = {}
    for cid, true_sec in [("cam1", 5), ("cam2", 20), ("cam3", 35), ("camX", 48), ("camY", 12)]:
        cams[cid] = om.cut(master, d / f"{cid}.mp4", true_sec * om.RATE, 8, codec=aac)
    return master, cams


def records(cams):
    out = [Rec("rec", 0.0, float(SECONDS), name="REC.WAV", device="recorder")]
    placed = {"camX": 48.5, "camY": 32.0}
    for cid, clip in cams.items():
        device = "cam2" if cid == "camY" else "cam"
        out.append(Rec(cid, placed.get(cid, clip.truth_sec), clip.seconds, name=clip.path.name, device=device))
    return out


def test_gate_rescue_and_refinement_on_decoded_media(media, tmp_path, monkeypatch):
    master, cams = media
    paths = {"rec": master, **{cid: clip.path for cid, clip in cams.items()}}
    decoded = []
    decode = preprocess.decode_sync_to_mono

    def counting(path, target_sr, *args, **kwargs):
        decoded.append(path)
        return decode(path, target_sr, *args, **kwargs)

    monkeypatch.setattr(preprocess, "decode_sync_to_mono", counting)
    project = tmp_path / "project"
    ticks = []
    envelopes = sc.build_placement_envelopes(paths, on_tick=lambda: ticks.append(1), project_path=project)
    assert len(ticks) == 6 and sorted(decoded) == sorted(paths.values())
    assert all(len(e) > 0 for e in envelopes.values())

    # Cache first: a second batch decodes nothing; a touched file is decoded again.
    decoded.clear()
    again = sc.build_placement_envelopes(paths, project_path=project)
    assert decoded == [] and all((again[k] == envelopes[k]).all() for k in paths)
    st = os.stat(cams["cam2"].path)
    os.utime(cams["cam2"].path, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
    sc.build_placement_envelopes(paths, project_path=project)
    assert decoded == [cams["cam2"].path]

    results = records(cams)
    creation_times = {cid: E + clip.truth_sec for cid, clip in cams.items() if cid != "camY"}
    assert sc.placement_env_ids(results) == set(paths)
    demoted = sc.apply_seatcheck(results, envelopes, creation_times=creation_times)
    by_id = {r.clip_id: r for r in results}
    assert [r.clip_id for r in demoted] == ["camY"]
    for cid in ["cam1", "cam2", "cam3"]:
        assert by_id[cid].placement_ncc > 0.8 and by_id[cid].status == "auto_accepted"
    cam_x = by_id["camX"]
    assert cam_x.placement_ncc < sc.TRUST_PLACEMENT_NCC_FLOOR
    assert cam_x.gate_reason == "placement_rescued_clock"

    moved = sc.refine_rescued_placements(results, envelopes, fps=25.0)
    assert moved == [cam_x]
    assert abs(cam_x.offset_seconds - 48.0) <= 1 / sc.PLACEMENT_ENV_HZ
    assert cam_x.offset_frames == round(cam_x.offset_seconds * 25.0) and cam_x.placement_ncc > 0.8
