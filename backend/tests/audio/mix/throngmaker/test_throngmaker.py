import json
import logging
import os
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import pytest
from fake_tools import python_tool

from vontra_ko.modules.audio.mix import crowd_library, throngmaker as tm
from vontra_ko.modules.audio.mix.crowd_library import CrowdSample

# Tools that make fixtures run without the sanitizer runtime the tests may preload.
TOOL_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
LOGGER = "vontra_ko.modules.audio.mix.throngmaker"
TILE = "aresample=48000,aformat=sample_fmts=flt:channel_layouts=stereo"

# A stand-in for ffmpeg: records its argv, then writes the output (a WAV of FAKE_FRAMES
# frames, or nothing, or an empty file) and exits with FAKE_RC after writing FAKE_STDERR.
FAKE = """import json, os, sys, time, wave
with open(os.environ["FAKE_LOG"], "a") as f:
    f.write(json.dumps(sys.argv) + "\\n")
time.sleep(float(os.environ.get("FAKE_SLEEP", "0")))
mode = os.environ.get("FAKE_WRITE", "wav")
out = sys.argv[-1][5:] if sys.argv[-1].startswith("file:") else sys.argv[-1]
if mode == "wav":
    with wave.open(out, "wb") as w:
        w.setnchannels(2); w.setsampwidth(2); w.setframerate(48000)
        w.writeframes(b"\\0\\0\\0\\0" * int(os.environ.get("FAKE_FRAMES", "480")))
elif mode == "empty":
    open(out, "wb").close()
elif mode == "none":
    os.unlink(out)
sys.stderr.write(os.environ.get("FAKE_STDERR", ""))
sys.exit(int(os.environ.get("FAKE_RC", "0")))
"""


@pytest.fixture
def fake(tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    program = bin_dir / "ffmpeg"
    python_tool(program, FAKE)
    log = tmp_path / "argv.jsonl"
    monkeypatch.setenv("QUARN_BIN_DIR", str(bin_dir))
    monkeypatch.setenv("FAKE_LOG", str(log))

    class Fake:
        path = str(program)

        @staticmethod
        def runs():
            return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
    return Fake


@pytest.fixture
def library(tmp_path):
    """Registers tiles: library(("id", seconds, kind, loudness), ...) -> samples, paths."""
    crowd_library.clear()

    def make(*tiles):
        samples, paths = [], {}
        for sid, dur, kind, loud in tiles:
            path = tmp_path / "tiles" / f"{sid}.wav"
            path.parent.mkdir(exist_ok=True)
            path.write_bytes(b"RIFF")
            crowd_library.register(sid, path)
            samples.append(CrowdSample(sid, dur, kind, "club", loud))
            paths[sid] = str(path)
        return samples, paths
    yield make
    crowd_library.clear()


def graph_of(run):
    return run[run.index("-filter_complex") + 1]


def test_module_values_and_folder(tmp_path):
    assert tm.EDGE_FADE_SEC == 0.4 and tm._CLIP_NAME.pattern == r"^crowd-(\d+)s-(\d+)\.wav$"
    assert tm.crowd_clips_dir(str(tmp_path)) == tmp_path / "audio-mix" / "crowd-clips"
    assert isinstance(tm.crowd_clips_dir(tmp_path), Path) and not (tmp_path / "audio-mix").exists()


@pytest.mark.parametrize("existing, duration, want", [
    ([], 29.5, "crowd-30s-01.wav"), ([], 30.5, "crowd-30s-01.wav"), ([], 0.4, "crowd-0s-01.wav"),
    ([], 7.3, "crowd-7s-01.wav"), ([], 120, "crowd-120s-01.wav"),
    (["crowd-30s-01.wav", "crowd-30s-03.wav"], 30, "crowd-30s-02.wav"),
    (["crowd-30s-1.wav", "crowd-030s-02.wav"], 30.0, "crowd-30s-03.wav"),
    (["crowd-30s-xx.wav", "crowd-30s-01.wav.tmp", "crowd-29s-01.wav", "x-crowd-30s-01.wav"], 30,
     "crowd-30s-01.wav"),
    ([f"crowd-5s-{i:02d}.wav" for i in range(1, 100)], 5, "crowd-5s-100.wav"),
])
def test_next_clip_name(tmp_path, existing, duration, want):
    for name in existing:
        (tmp_path / name).touch()
    assert tm._next_clip_name(tmp_path, duration) == want
    assert tm._next_clip_name(tmp_path / "missing", duration) == want.split("s-")[0] + "s-01.wav"


def S(sid, kind="cheer", dur=5.0):
    return CrowdSample(sid, dur, kind, "club")


def test_generator_pool():
    a, w, c, p, b = S("a"), S("w", "whistle"), S("c", "roar"), S("p", "applause"), S("b")
    assert tm._generator_pool([c, w, p, b, a]) == [a, b, c]
    whistles = [S("w2", "whistle"), p, S("w1", "whistle")]
    assert [s.id for s in tm._generator_pool(whistles)] == ["w1", "w2"]
    assert tm._generator_pool([p]) == [] and tm._generator_pool([]) == []


@pytest.mark.parametrize("attempt, lead", [(0, "a"), (1, "b"), (3, "a"), (-1, "c"), (-4, "c")])
def test_attempt_rotates_the_lead(tmp_path, monkeypatch, attempt, lead):
    calls = []
    monkeypatch.setattr(tm, "plan_bed_chain", lambda *args: calls.append(args) or [])
    samples = [S("c"), S("p", "applause"), S("a"), S("b"), S("w", "whistle")]
    assert tm.generate_crowd_clip(tmp_path, samples, None, 12, attempt) is None
    assert calls == [("user/" + lead, samples, 12.0)] and type(calls[0][2]) is float
    assert not (tmp_path / "audio-mix").exists()


def test_nothing_to_render_makes_nothing(tmp_path, fake, library, caplog):
    samples, _ = library(("a", 5.0, "cheer", None))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert tm.generate_crowd_clip(tmp_path, [S("p", "applause")], "", 10) is None
        assert tm.generate_crowd_clip(tmp_path, samples, "", 10, attempt=0) is not None
        crowd_library.clear()
        assert tm.generate_crowd_clip(tmp_path / "other", samples, "", 10) is None
    # The chain is a, a, a (5 s tiles, 2 s crossfades): each missing tile logs once.
    assert [r.getMessage() for r in caplog.records] == ["throngmaker: tile a vanished, skipping it"] * 3
    assert not (tmp_path / "other").exists() and len(fake.runs()) == 1


def test_worked_graphs_and_argv(tmp_path, fake, library, monkeypatch):
    samples, paths = library(("a", 8.0, "cheer", -29.0), ("b", 7.0, "cheer", -17.5), ("c", 3.0, "cheer", None))
    chains = iter([["a"], ["a", "b"], ["a", "b", "c"]])
    monkeypatch.setattr(tm, "plan_bed_chain", lambda *args: next(chains))
    one = tm.generate_crowd_clip(tmp_path, samples, None, 12.5)
    two = tm.generate_crowd_clip(str(tmp_path), samples, "", 30)
    three = tm.generate_crowd_clip(tmp_path, samples, "bass=g=3,treble=g=-2", duration_sec=45, attempt=0)
    out_dir = tmp_path / "audio-mix" / "crowd-clips"
    assert (one, two, three) == (out_dir / "crowd-12s-01.wav", out_dir / "crowd-30s-01.wav",
                                 out_dir / "crowd-45s-01.wav")
    t0 = f"[0:a]{TILE},volume=6.0dB[t0]"
    t1 = f"[1:a]{TILE},volume=-5.5dB[t1]"
    t2 = f"[2:a]{TILE},volume=0.0dB[t2]"
    runs = fake.runs()
    assert [graph_of(r) for r in runs] == [
        t0 + ";[t0]atrim=0:12.5,afade=t=in:st=0:d=0.4,afade=t=out:st=12.1:d=0.4[out]",
        t0 + ";" + t1 + ";[t0][t1]acrossfade=d=2.5:c1=qsin:c2=qsin[x1];"
        "[x1]atrim=0:30.0,afade=t=in:st=0:d=0.4,afade=t=out:st=29.6:d=0.4[out]",
        ";".join([t0, t1, t2, "[t0][t1]acrossfade=d=2.5:c1=qsin:c2=qsin[x1]",
                  "[x1][t2]acrossfade=d=1.2:c1=qsin:c2=qsin[x2]",
                  "[x2]atrim=0:45.0,bass=g=3,treble=g=-2,afade=t=in:st=0:d=0.4,afade=t=out:st=44.6:d=0.4[out]"]),
    ]
    assert runs[2] == [fake.path, "-y", "-loglevel", "error", "-i", paths["a"], "-i", paths["b"], "-i", paths["c"],
                       "-filter_complex", graph_of(runs[2]), "-map", "[out]", "-c:a", "pcm_s16le", "-ar", "48000",
                       "-ac", "2", "-f", "wav", f"{three}.{os.getpid()}.tmp"]


@pytest.mark.parametrize("duration, trim, start, name", [
    (7.3, "7.3", "6.8999999999999995", "crowd-7s-01.wav"), (0.3, "0.3", "0.0", "crowd-0s-01.wav"),
    (0.4, "0.4", "0.0", "crowd-0s-01.wav"), (2, "2.0", "1.6", "crowd-2s-01.wav"),
])
def test_trim_and_fade_numbers(tmp_path, fake, library, duration, trim, start, name):
    samples, _ = library(("a", 20.0, "cheer", None))
    out = tm.generate_crowd_clip(tmp_path, samples, None, duration)
    assert out.name == name
    assert graph_of(fake.runs()[0]).endswith(f"atrim=0:{trim},afade=t=in:st=0:d=0.4,afade=t=out:st={start}:d=0.4[out]")


def test_vanished_and_unknown_tiles(tmp_path, fake, library, monkeypatch, caplog):
    samples, paths = library(("a", 3.0, "cheer", -23.0), ("b", 5.0, "cheer", -23.0), ("c", 9.0, "cheer", -23.0))
    extra = tmp_path / "tiles" / "ghost.wav"
    extra.write_bytes(b"RIFF")
    crowd_library.register("ghost", extra)
    (Path(paths["b"])).unlink()
    monkeypatch.setattr(tm, "plan_bed_chain", lambda *args: ["a", "b", "c", "ghost", "a"])
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert tm.generate_crowd_clip(tmp_path, samples, None, 20) is not None
    assert [r.getMessage() for r in caplog.records] == ["throngmaker: tile b vanished, skipping it"]
    run = fake.runs()[0]
    assert [run[i + 1] for i, a in enumerate(run) if a == "-i"] == [paths["a"], paths["c"], str(extra), paths["a"]]
    graph = graph_of(run)
    assert "[3:a]" in graph and "[4:a]" not in graph and "volume=0.0dB[t2]" in graph
    assert "[t0][t1]acrossfade=d=1.2:" in graph       # a (3 s) beside c (9 s)
    assert "[x1][t2]acrossfade=d=0.8:" in graph       # c beside the unknown tile (0.0 s)
    assert "[x3]atrim=0:20.0" in graph


@pytest.mark.parametrize("env, rc", [
    ({"FAKE_RC": "3", "FAKE_STDERR": "e" * 600 + "x" * 400}, 3),
    ({"FAKE_WRITE": "empty"}, 0),
    ({"FAKE_WRITE": "none"}, 0),
    ({"FAKE_FRAMES": "0"}, 0),
])
def test_failed_runs_leave_no_file(tmp_path, fake, library, monkeypatch, caplog, env, rc):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    samples, _ = library(("a", 20.0, "cheer", None))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert tm.generate_crowd_clip(tmp_path, samples, None, 10) is None
    [record] = caplog.records
    assert record.msg == "throngmaker: ffmpeg rc=%s: %s"
    assert record.args == (rc, "x" * 400 if rc else "")
    assert list((tmp_path / "audio-mix" / "crowd-clips").iterdir()) == []


def test_ffmpeg_that_cannot_run_or_times_out(tmp_path, fake, library, monkeypatch, caplog):
    samples, _ = library(("a", 20.0, "cheer", None))
    not_executable = tmp_path / "noexec"
    not_executable.write_text("")
    monkeypatch.setattr(tm, "get_ffmpeg_path", lambda: str(not_executable))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert tm.generate_crowd_clip(tmp_path, samples, None, 10) is None

    def timed_out(argv, **kwargs):
        assert kwargs["timeout"] == 300.0 and kwargs["stdin"] == subprocess.DEVNULL
        open(argv[-1], "wb").write(b"partial")
        raise subprocess.TimeoutExpired(argv, kwargs["timeout"])
    monkeypatch.setattr(subprocess, "run", timed_out)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert tm.generate_crowd_clip(tmp_path, samples, None, 10) is None
    assert [r.getMessage() for r in caplog.records] == ["throngmaker: ffmpeg failed"] * 2
    assert all(r.exc_info for r in caplog.records)
    assert list((tmp_path / "audio-mix" / "crowd-clips").iterdir()) == []


def test_failures_before_the_run_reach_the_caller(tmp_path, fake, library, monkeypatch):
    samples, _ = library(("a", 20.0, "cheer", None))

    def missing():
        raise FileNotFoundError("no ffmpeg")
    monkeypatch.setattr(tm, "get_ffmpeg_path", missing)
    with pytest.raises(FileNotFoundError):
        tm.generate_crowd_clip(tmp_path, samples, None, 10)
    assert list((tmp_path / "audio-mix" / "crowd-clips").iterdir()) == []
    monkeypatch.undo()
    for duration, error in ((float("nan"), ValueError), ("10", TypeError)):
        with pytest.raises(error):
            tm.generate_crowd_clip(tmp_path, samples, None, duration)
    with pytest.raises(TypeError):
        tm.generate_crowd_clip(tmp_path, samples)
    # A negative duration's name (crowd--5s-01.wav) is never counted as taken: a second
    # clip under it fails rather than overwriting the first.
    clips = tmp_path / "audio-mix" / "crowd-clips"
    (clips / "crowd--5s-01.wav").write_bytes(b"first")
    with pytest.raises(FileExistsError):
        tm.generate_crowd_clip(tmp_path, samples, None, -5)
    assert (clips / "crowd--5s-01.wav").read_bytes() == b"first"
    assert fake.runs() == []


@pytest.mark.parametrize("eq", ["volume=1[a];amovie=other.wav[b];[a][b]amix", "amovie=/etc/passwd",
                                "firequalizer=dumpfile=/tmp/x", "volume=1,ladspa=file=x", "bass=g=1\n"])
def test_injected_eq_chain_is_refused_before_anything(tmp_path, fake, library, caplog, eq):
    samples, _ = library(("a", 20.0, "cheer", None))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert tm.generate_crowd_clip(tmp_path, samples, eq, 10) is None
    [record] = caplog.records
    assert record.msg == "throngmaker: eq chain refused: %s" and record.args == (eq,)
    assert fake.runs() == [] and not (tmp_path / "audio-mix").exists()


def test_parallel_calls_get_distinct_names(tmp_path, fake, library, monkeypatch):
    monkeypatch.setenv("FAKE_SLEEP", "0.2")
    samples, _ = library(("a", 20.0, "cheer", None))
    results = []
    threads = [threading.Thread(target=lambda: results.append(tm.generate_crowd_clip(tmp_path, samples, None, 10)))
               for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(p.name for p in results) == [f"crowd-10s-{i:02d}.wav" for i in range(1, 5)]


def test_relative_paths_cannot_read_as_options(tmp_path, fake, library, monkeypatch):
    samples, _ = library(("a", 20.0, "cheer", None))
    monkeypatch.chdir(tmp_path)
    Path("-x:y.wav").write_bytes(b"RIFF")
    crowd_library.register("a", "-x:y.wav")
    out = tm.generate_crowd_clip("-proj", samples, None, 10)
    assert out == Path("-proj/audio-mix/crowd-clips/crowd-10s-01.wav")
    run = fake.runs()[0]
    assert run[run.index("-i") + 1] == "file:-x:y.wav" and run[-1] == f"file:{out}.{os.getpid()}.tmp"


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_name,sample_rate,channels:format=duration", "-of", "json", str(path)],
                         capture_output=True, text=True, check=True, timeout=60, env=TOOL_ENV).stdout
    info = json.loads(out)
    return info["streams"][0], float(info["format"]["duration"])


@pytest.mark.skipif(not all(map(shutil.which, ["ffmpeg", "ffprobe", "sox", "espeak-ng"])),
                    reason="needs ffmpeg, ffprobe, sox and espeak-ng")
def test_real_render(tmp_path):
    tiles = tmp_path / "tiles"
    tiles.mkdir()
    run = dict(check=True, capture_output=True, timeout=60, env=TOOL_ENV)
    subprocess.run(["sox", "-R", "-n", "-r", "44100", "-c", "1", "-b", "16", str(tiles / "noise.wav"),
                    "synth", "3", "pinknoise", "vol", "0.3"], **run)
    subprocess.run(["sox", "-R", "-n", "-r", "48000", "-c", "2", "-b", "16", str(tiles / "roar.wav"),
                    "synth", "4", "brownnoise", "vol", "0.3"], **run)
    subprocess.run(["espeak-ng", "-w", str(tiles / "voice.wav"), "olé olé olé, forza, ancora una volta"], **run)
    crowd_library.clear()
    samples = []
    for sid, kind, loud in (("noise", "cheer", -20.0), ("roar", "roar", None), ("voice", "cheer", -30.0)):
        crowd_library.register(sid, tiles / f"{sid}.wav")
        info = soundfile_info(tiles / f"{sid}.wav")
        samples.append(CrowdSample(sid, info, kind, "club", loud))
    try:
        first = tm.generate_crowd_clip(tmp_path, samples, "bass=g=3,equalizer=f=1000:t=q:w=1:g=-2", 7.3)
        second = tm.generate_crowd_clip(tmp_path, samples, None, 7.3, attempt=1)
    finally:
        crowd_library.clear()
    assert (first.name, second.name) == ("crowd-7s-01.wav", "crowd-7s-02.wav")
    for clip in (first, second):
        stream, duration = probe(clip)
        assert stream == {"codec_name": "pcm_s16le", "sample_rate": "48000", "channels": 2}
        assert duration == pytest.approx(7.3, abs=1e-3)


# EQ chains as ffmpeg's graph parser reads them, rendered by the real ffmpeg next to a file that
# no chain may touch. In single quotes a backslash is a plain character and the next quote
# closes, so the first two chains each hold an ametadata filter that would empty that file.
@pytest.mark.skipif(not all(map(shutil.which, ["ffmpeg", "ffprobe"])), reason="needs ffmpeg and ffprobe")
@pytest.mark.parametrize("eq, renders", [
    ("volume='\\'1,ametadata=mode=print:file={victim},volume='\\'1", False),
    ("volume='a\\',ametadata=mode=print:file={victim},volume='b", False),
    ("volume=1\\", False),
    ("volume='if(lt(t,0.8),(0+0.2*(t-0)),if(lt(t,1.5),1,if(lt(t,2),(1-2*(t-1.5)),0)))':eval=frame", True),
    ("volume=if(lt(t\\,1)\\,0.5\\,1):eval=frame,bass=g=3", True),
])
def test_eq_chains_as_ffmpeg_reads_them(tmp_path, library, caplog, eq, renders):
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"bytes that must stay")
    eq = eq.format(victim=victim)
    samples, paths = library(("a", 3.0, "cheer", None))
    subprocess.run(["ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=f=440:d=3", paths["a"]],
                   check=True, capture_output=True, timeout=60, env=TOOL_ENV)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        clip = tm.generate_crowd_clip(tmp_path, samples, eq, 2.5)
    assert victim.read_bytes() == b"bytes that must stay"
    if renders:
        stream, duration = probe(clip)
        assert stream == {"codec_name": "pcm_s16le", "sample_rate": "48000", "channels": 2}
        assert duration == pytest.approx(2.5, abs=1e-3)
    else:
        assert clip is None and [r.args for r in caplog.records] == [(eq,)]
        assert not (tmp_path / "audio-mix").exists()


def soundfile_info(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                          str(path)], capture_output=True, text=True, check=True, timeout=60, env=TOOL_ENV).stdout
    return float(out)
