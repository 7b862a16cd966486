"""noisetag end to end: the built program on media made by espeak-ng and sox."""
import array
import json
import math
import os
import struct
import subprocess
import wave

import pytest

NOISETAG = os.environ.get("NOISETAG", "")
USAGE = b"usage: noisetag [--window seconds] [--overlap factor] <audio-file>\n"
SPEECH = ("The quick brown fox jumps over the lazy dog. Every morning the band starts to play at "
          "nine, and the crowd sings along with them until the very end of the evening show.")

pytestmark = pytest.mark.skipif(not os.path.exists(NOISETAG), reason="noisetag not built")


def run(*args):
    return subprocess.run([NOISETAG, *args], capture_output=True, timeout=60)


def lines(path, *opts):
    r = run(*opts, str(path))
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    return [json.loads(line) for line in r.stdout.decode().splitlines()]


def top(obj):
    return max(obj["c"], key=obj["c"].get)


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    d = tmp_path_factory.mktemp("noisetag")

    def sox(*args):
        subprocess.run(["sox", "-R", *args], check=True, timeout=60)

    subprocess.run(["espeak-ng", "-w", str(d / "speech.wav"), SPEECH], check=True, timeout=60)
    sox("-n", "-r", "48000", str(d / "noise.wav"), "synth", "10", "whitenoise", "vol", "0.3")
    sox("-n", "-r", "48000", str(d / "sine.wav"), "synth", "10", "sine", "1800")
    sox("-n", "-r", "48000", str(d / "silence.wav"), "trim", "0", "3")
    # Noise at espeak-ng's own rate so that sox can join the two files.
    sox("-n", "-r", "22050", str(d / "noise22.wav"), "synth", "5", "whitenoise", "vol", "0.3")
    sox(str(d / "speech.wav"), str(d / "noise22.wav"), str(d / "seq.wav"))
    (d / "text.wav").write_text("not audio\n")
    return d


@pytest.mark.parametrize("args,status,out,why", [
    ([], 2, b"", b""),
    (["--version"], 0, b"noisetag 1\n", b""),
    (["--help"], 0, USAGE, b""),
    (["--version", "x"], 2, b"", b""),
    (["--list", "x"], 2, b"", b""),
    (["f.wav", "--window"], 2, b"", b""),
    (["f.wav", "--window="], 2, b"", b""),
    (["--window", "0", "f.wav"], 2, b"", b""),
    (["--window", " 1", "f.wav"], 2, b"", b""),
    (["--overlap", "1", "f.wav"], 2, b"", b""),
    (["--overlap", "nan", "f.wav"], 2, b"", b""),
    (["-x", "f.wav"], 2, b"", b""),
    (["--list=1"], 2, b"", b""),
    (["a.wav", "b.wav"], 2, b"", b""),
])
def test_command_line(args, status, out, why):
    r = run(*args)
    assert (r.returncode, r.stdout) == (status, out)
    assert r.stderr == (why + USAGE if status == 2 else b"")  # a bad command line: the usage line alone


def test_list_is_the_whole_label_list_ascending():
    r = run("--list")
    names = r.stdout.decode().splitlines()
    assert r.returncode == 0 and names == sorted(names)
    assert {"speech", "hiss", "whistling"} <= set(names)


def test_ten_seconds_with_defaults(media):
    out = lines(media / "noise.wav")
    assert [o["t"] for o in out] == [0.75 * k for k in range(12)]
    assert {o["d"] for o in out} == {1.5}
    raw = run(str(media / "noise.wav")).stdout.decode().splitlines()[0]
    assert raw.startswith('{"c":{"') and raw.index('"d":') < raw.index('"t":')
    assert list(json.loads(raw)["c"]) == sorted(json.loads(raw)["c"])
    # A repeated option keeps its last value; overlap 0 is accepted.
    assert [o["t"] for o in lines(media / "noise.wav", "--window", "1", "--overlap", "0", "--window", "2")] == [
        0, 2, 4, 6, 8]


def test_sound_classes(media):
    speech = lines(media / "speech.wav")
    assert sum(top(o) == "speech" for o in speech) > len(speech) / 2
    assert all(top(o) == "hiss" for o in lines(media / "noise.wav"))
    assert all(top(o) == "whistling" for o in lines(media / "sine.wav"))
    for o in lines(media / "silence.wav"):
        assert set(o["c"].values()) == {0}


def test_top_label_changes_within_one_hop_of_the_join(media):
    join = float(subprocess.run(["soxi", "-D", str(media / "speech.wav")], capture_output=True,
                                         check=True, timeout=30).stdout)
    out = lines(media / "seq.wav")
    first_hiss = next(i for i, o in enumerate(out) if top(o) == "hiss")
    assert abs(out[first_hiss]["t"] - join) <= 0.75
    assert all(top(o) == "hiss" for o in out if o["t"] >= join)
    # A window across the join holds both; those wholly before it are speech.
    assert all(top(o) == "speech" for o in out if o["t"] + o["d"] <= join)


def test_unreadable_files(media, tmp_path):
    for path in (media / "text.wav", tmp_path / "missing.wav"):
        r = run(str(path))
        assert (r.returncode, r.stdout) == (3, b"")
        assert r.stderr.startswith(b"noisetag: analysis failed: ") and r.stderr.endswith(b"\n")


@pytest.mark.parametrize("window,error", [
    ("1e-6", "window shorter than one sample"),
    ("5e-324", "window shorter than one sample"),
    # round(window x 48000) overflows to infinity: "d" would have no JSON number.
    ("1e304", "window too long"),
    ("1.7976931348623157e308", "window too long"),
    ("1e300", None),
    ("3.7e303", None),
])
def test_window_extremes(media, window, error):
    r = run("--window", window, str(media / "sine.wav"))
    if error is not None:
        assert (r.returncode, r.stdout, r.stderr) == (3, b"", f"noisetag: analysis failed: {error}\n".encode())
        return
    huge = lines(media / "sine.wav", "--window", window)
    assert len(huge) == 1 and huge[0]["t"] == 0 and huge[0]["d"] == float(window)


def pcm_wav(path, rate, channels, width, data):
    """A PCM WAV of `width`-byte samples, the interleaved frames' bytes `data`."""
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(data)


def test_a_window_holds_at_most_an_hour(tmp_path):
    # A window longer than the signal holds all of it: 4000 frames at 1 Hz are 4000 s.
    path = tmp_path / "long.wav"
    pcm_wav(path, 1, 1, 2, bytes(2 * 4000))
    r = run("--window", "100000", str(path))
    assert (r.returncode, r.stdout) == (3, b"")
    assert r.stderr == b"noisetag: analysis failed: window too long: it would hold more than 3600 s of sound at once\n"


def float_wav(path, samples, rate, channels=1):
    """A 32-bit float WAV of the interleaved `samples`."""
    data = array.array("f", samples).tobytes()
    fmt = struct.pack("<HHIIHH", 3, channels, rate, rate * 4 * channels, 4 * channels, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data)


@pytest.mark.parametrize("rate,bad,message", [
    # One NaN and one infinite sample among noise: no "null" confidences with status 0.
    (48000, {50000: math.nan, 120000: math.inf}, "the sample at frame 50000 is not a finite number"),
    (44100, {120000: -math.inf}, "the sample at frame 120000 is not a finite number"),
    # Finite samples at the end of the float range overflow the spectrum.
    (48000, "max", "the scores of the window at 0 s are not numbers"),
])
def test_samples_that_give_no_numbers_fail(tmp_path, rate, bad, message):
    n = 4 * rate
    if bad == "max":
        samples = [3e38 if i % 2 else -3e38 for i in range(n)]
    else:
        samples = [0.2 * math.sin(i * 0.05) + 0.05 * ((i * 7919) % 13 - 6) for i in range(n)]
        for i, v in bad.items():
            samples[i] = v
    path = tmp_path / "bad.wav"
    float_wav(path, samples, rate)
    r = run(str(path))
    assert (r.returncode, r.stdout) == (3, b"")
    assert r.stderr.startswith(b"noisetag: analysis failed: ") and r.stderr.endswith(f"{message}\n".encode())


def run_measured(tmp_path, *args):
    """The lines and the peak resident memory in bytes of one run that succeeds."""
    # The sanitizer build keeps freed blocks aside (256 MB of them by default) to catch uses
    # after free: memory the tool has given back, which a smaller quarantine leaves out.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16")
    with open(tmp_path / "out", "wb") as out, open(tmp_path / "err", "wb") as err:
        pid = os.posix_spawn(NOISETAG, [NOISETAG, *args], env,
                             file_actions=[(os.POSIX_SPAWN_DUP2, out.fileno(), 1), (os.POSIX_SPAWN_DUP2, err.fileno(), 2)])
        _, status, usage = os.wait4(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, (tmp_path / "err").read_text()
    return [json.loads(line) for line in (tmp_path / "out").read_text().splitlines()], usage.ru_maxrss * 1024


def test_memory_does_not_grow_with_the_recording(tmp_path):
    # One hour of 8-bit silence at 1 kHz: 3.6 MB of file, 691 MB as 48 kHz float samples
    # held at once. Read block by block, the peak stays a fraction of that (the sanitizer
    # build included).
    path = tmp_path / "hour.wav"
    pcm_wav(path, 1000, 1, 1, bytes([128]) * 3600 * 1000)
    out, peak = run_measured(tmp_path, "--window", "10", "--overlap", "0", str(path))
    assert [o["t"] for o in out] == [10.0 * k for k in range(360)]
    assert all(set(o["c"].values()) == {0} for o in out)
    assert peak < 3600 * 48000 * 4 / 4


@pytest.mark.parametrize("rate,channels,frames,windows", [
    # A header that says 1 Hz: each frame is 48000 samples, a thousand of them libsoxr's
    # first answer; the file's two minutes of frames are 64 minutes of signal.
    (1, 1, 120, 159),
    # 1024 channels: a block of frames is a thousand times its samples.
    (48000, 1024, 4800, 1),
])
def test_memory_does_not_grow_with_the_rate_or_the_channels(tmp_path, rate, channels, frames, windows):
    path = tmp_path / "odd.wav"
    samples = array.array("h", ((i * 7919) % 4001 - 2000 for i in range(frames * channels)))
    pcm_wav(path, rate, channels, 2, samples.tobytes())
    out, peak = run_measured(tmp_path, str(path))
    assert len(out) == windows
    assert peak < 100 * 2**20
