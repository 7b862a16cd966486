"""The run command's chain on a one-minute show: a synchronisation without a master, then drift,
beat grid, cuts, mix and edit, each step's output held against the step before it (and the
show's known truth): the drift against the wide camera's clock, the beat grid and the cuts
against the board feed's music, the mix against the engine timeline and the board feed, the
edit against the cut plan, the cameras' pictures and the mix's sound, the motion XML against
the shots."""

import asyncio
import os
import subprocess
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest
import scipy.signal
import soundfile
from lxml import etree

import run_chain
from masterless_event import BOARD_START, FRAMINGS, ROLES, TINTS, make_event
from vontra_ko.modules.corvane import freeweave, pipeline
from vontra_ko.modules.cuts.document import Reframe

SECONDS = 60.0


@pytest.fixture(scope="module")
def show(tmp_path_factory):
    folder = tmp_path_factory.mktemp("show")
    # A clock 1000 ppm fast slips a frame every 40 s or so, so even one minute holds one.
    event = make_event(folder / "event", SECONDS, show=True, drift_ppm=1000.0)
    request = freeweave.MasterlessRequest(
        "show", [pipeline.ClipTask(c.device_id, str(c.path)) for c in event.clips], 25.0,
        camera_ids={"CAM_A", "CAM_B", "CAM_C", "CAM_W"}, project_path=str(folder / "project"))
    results = asyncio.run(freeweave.run_freeweave(request, lambda kind, data: None))
    chain = run_chain.run_chain(results, {f"{c.device_id}/{c.path.name}": c.path for c in event.clips},
                                folder / "out", board_id="BOARD", drift_id="CAM_W", roles=ROLES,
                                reframes={d: Reframe(**f) for d, f in FRAMINGS.items()},
                                mixrun=Path(os.environ["MIXRUN"]), quarn_ko=Path(os.environ["QUARN_KO"]))
    return event, chain


def clip(chain, clip_id):
    return next(c for c in chain.clips if c.clip_id == clip_id)


def true_downbeats(event, chain):
    """The music's bar starts on the sync timeline, through the board feed's placement."""
    shift = clip(chain, "BOARD/board.wav").offset_sec - BOARD_START
    return np.asarray(event.music["downbeats"]) + shift


def test_the_drift_plan_follows_the_wide_cameras_clock(show):
    event, chain = show
    d = chain.drift
    assert d.device_id == "CAM_W" and d.estimate.n_used >= 10
    assert d.estimate.ppm == pytest.approx(event.drift["CAM_W"], abs=10.0)
    (key, plan), = d.plans.items()
    assert key == ("CAM_W", "W001.MP4") and plan.mapping.source_per_sync == 1 + Fraction(repr(d.estimate.ppm)) / 10**6
    # Every output frame shows the source frame nearest to where the camera's true clock puts
    # it, from the first frame to the last, across the frames the fast clock skips.
    true_start = next(c.truth for c in event.clips if c.device_id == "CAM_W")
    origin = float(plan.grid.origin_sync)
    assert len(plan.segments) >= 2
    for seg in plan.segments:
        for n in range(seg.out_frame_start, seg.out_frame_end):
            source = seg.source_in_frame + n - seg.out_frame_start
            truth = (origin + n / 25 - true_start) * (1 + event.drift["CAM_W"] * 1e-6) * 25
            assert abs(source - truth) <= 0.6, (seg, n)


def test_the_beat_grid_and_the_cuts_sit_on_the_musics_bars(show):
    event, chain = show
    b, c = chain.beats, chain.cuts
    assert b.tempo_bpm == pytest.approx(event.music["bpm"], abs=0.5)
    truth = true_downbeats(event, chain)
    near = lambda t: np.min(np.abs(truth - t))
    assert max(near(t) for t in b.downbeats) < 0.06
    # The cuts start on the grid the planner was given, so on the music's bars, each on a camera
    # that is filming then.
    assert len(c.cuts) >= 6 and c.on_grid + c.on_drop == len(c.cuts)
    cameras = {x.device_id: [] for x in chain.clips if x.video}
    for x in chain.clips:
        if x.video:
            cameras[x.device_id].append((x.offset_sec, x.end_sec))
    for cut in c.cuts:
        assert near(cut.t_start_sec) < 0.06, cut
        assert any(a <= cut.t_start_sec < z for a, z in cameras[cut.device_id]), cut
    assert len(c.air) >= 2


def test_the_mix_covers_the_whole_event_with_its_audio_in_place(show):
    event, chain = show
    m = chain.mix
    audio = [x for x in chain.clips if x.audio and x.device_id in ("BOARD", "REC__ch1", "REC__ch2", "PHONE")]
    start = min(x.offset_sec for x in audio)
    end = max(x.end_sec for x in audio)
    assert m.lanes == ["REC__ch1", "REC__ch2", "BOARD", "PHONE"]
    assert m.frames == m.length_samples and abs(m.length_samples / 48000 - (end - start)) < 0.05
    assert sorted(p.name for p in m.stems.iterdir()) == sorted(f"{d}.wav" for d in m.lanes)
    mix, rate = soundfile.read(m.mix, dtype="float32")
    level = [np.sqrt(np.mean(mix[i:i + rate] ** 2)) for i in range(0, len(mix) - rate, rate)]
    assert min(level) > 10 ** (-40 / 20) and m.peak_db <= 0.0
    # Far below the master's ceiling, the mix is its stems summed at the master's -6 dB.
    stems = sum(soundfile.read(p, dtype="float64")[0] for p in m.stems.iterdir())
    assert np.max(np.abs(mix - 10 ** (-6 / 20) * stems)) < 1e-6
    # The board feed lies in the mix where the timeline put it: its music, taken from the
    # board's own file, lines up with the mix to the sample.
    board, _ = soundfile.read(clip(chain, "BOARD/board.wav").path, dtype="float32")
    at = round((clip(chain, "BOARD/board.wav").offset_sec - start) * 48000)
    a = mix[20 * rate:30 * rate, 0].astype(np.float64)
    ref = board[20 * rate - at:30 * rate - at, 0].astype(np.float64)
    spectrum = np.fft.rfft(a, 2 * len(a)) * np.conj(np.fft.rfft(ref, 2 * len(a)))
    lag = int(np.argmax(np.fft.irfft(spectrum / (np.abs(spectrum) + 1e-12))))
    assert lag in (0, 1, 2 * len(a) - 1)


def picture(path, seconds, pix_fmt="rgb24"):
    """The picture of a video file at `seconds`, at the cameras' size (320 x 180)."""
    done = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-ss", repr(seconds), "-i", str(path), "-frames:v", "1",
                           "-vf", "scale=320:180:flags=area", "-f", "rawvideo", "-pix_fmt", pix_fmt, "-"],
                          capture_output=True, timeout=60, check=True)
    return np.frombuffer(done.stdout, np.uint8).reshape(180, 320, -1).astype(float)


def test_the_edit_shows_the_planned_cameras_frame_by_frame(show):
    event, chain = show
    ed, c = chain.edit, chain.cuts
    assert ed.frames == ed.total_frames == round((c.scope[1] - c.scope[0]) * 25)
    assert ed.shots[0].out_f0 == 0 and not ed.gaps
    # The first frame of every shot is the planned camera's picture, in its own colour; where no
    # zoom or reframe changes it, it is that camera's planned source frame, told by the place of
    # the block in the strip at the bottom, which moves every frame.
    for s in ed.shots:
        shown = picture(ed.output, s.out_f0 / 25)
        assert np.argmax(shown.mean(axis=(0, 1))) == np.argmax(TINTS[s.device_id]), s
        if s.reframe is None and s.zoom_a == 1.0:
            strip = picture(ed.output, s.out_f0 / 25, "gray")[-20:]
            diff = {k: np.mean(np.abs(strip - picture(s.clip_path, (s.source_in_frame + k) / 25, "gray")[-20:]))
                    for k in (-1, 0, 1) if s.source_in_frame + k >= 0}
            assert diff[0] < 3 and all(v > 6 for k, v in diff.items() if k), (s, diff)


def test_the_edit_carries_the_mixs_sound_from_the_cut_plans_start(show):
    event, chain = show
    ed, c = chain.edit, chain.cuts
    kinds = [(x["codec_type"], x["codec_name"]) for x in run_chain._probe(ed.output)["streams"]]
    assert sorted(kinds) == [("audio", "aac"), ("video", "h264")]
    rate = 48000
    sound = run_chain._mono(ed.output, rate)
    assert abs(len(sound) / rate - ed.seconds) <= 1 / 25
    # On the mix's clock, whose first sample is the earliest placed sound's start, the cut plan
    # starts at `at`: the edit's sound is found there, within a frame, searched a second either way.
    audio = [x for x in chain.clips if x.audio and x.device_id in chain.mix.lanes]
    at = round((c.scope[0] - min(x.offset_sec for x in audio)) * rate)
    mix = run_chain._mono(chain.mix.mix, rate)
    reach = rate
    lead = min(reach, at)
    window = mix[at - lead:at + len(sound) + reach]
    score = scipy.signal.correlate(window, sound, mode="valid", method="fft")
    best = int(np.argmax(score))
    lag = best - lead
    match = window[best:best + len(sound)]
    r = np.dot(match, sound) / np.sqrt(np.dot(match, match) * np.dot(sound, sound))
    assert abs(lag) <= rate / 25 and r >= 0.9, (lag, r)


def test_the_motion_xml_holds_one_clip_item_per_shot(show):
    event, chain = show
    ed = chain.edit
    subprocess.run(["xmllint", "--noout", str(ed.xml)], check=True, timeout=60)
    items = etree.parse(str(ed.xml)).findall(".//clipitem")
    assert len(items) == len(ed.shots)
    for item, s in zip(items, ed.shots):
        assert [int(item.findtext(t)) for t in ("start", "end", "in", "out")] == [
            s.out_f0, s.out_f1, s.source_in_frame, s.source_in_frame + s.out_f1 - s.out_f0]
        # The picture fills the sequence at twice its size, times the reframe and the zoom.
        base = 200.0 * (1.0 if s.reframe is None else s.reframe.scale / 100)
        values = [float(v.text) for v in item.find(".//parameter[parameterid='scale']").iter("value")]
        assert values[0] == pytest.approx(base * s.zoom_a) and values[-1] == pytest.approx(base * s.zoom_b)
