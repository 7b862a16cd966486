"""Files that lie: a header rate no device records at, a header that declares more data
than the file holds, a FIFO in place of a file, float samples that are not finite. Both
decoders (ffmpeg and the in-process reader) answer them the same way."""

import logging
import os
import struct
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from vontra_ko.exec import ToolNotFoundError
from vontra_ko.modules.corvane import preprocess
from vontra_ko.modules.ingest import audio_input


def _no_tool():
    raise ToolNotFoundError("ffmpeg not found on PATH")


def write_wav(path, rate, samples, declared_bytes=None):
    """A mono WAV of int16 or float32 samples whose data chunk may declare more bytes than
    it holds."""
    samples = np.asarray(samples)
    fmt, bits = (3, 32) if samples.dtype == np.float32 else (1, 16)
    data = samples.astype("<f4" if fmt == 3 else "<i2").tobytes()
    size = len(data) if declared_bytes is None else declared_bytes
    block = bits // 8
    header = (b"RIFF" + struct.pack("<I", (36 + size) & 0xFFFFFFFF) + b"WAVE"
              + b"fmt " + struct.pack("<IHHIIHH", 16, fmt, 1, rate, rate * block, block, bits)
              + b"data" + struct.pack("<I", size))
    path.write_bytes(header + data)
    return path


def one_hz(tmp_path):
    """96 KB whose header says 1 Hz: 48,000 samples, 13 h 20 min of "audio"."""
    return write_wav(tmp_path / "one_hz.wav", 1, (np.arange(48000) % 200 - 100).astype(np.int16))


def liar(tmp_path):
    """1 s at 48 kHz behind a header that declares 0x7ffffff0 data bytes."""
    tone = (8000 * np.sin(np.arange(48000) / 7.0)).astype(np.int16)
    return write_wav(tmp_path / "liar.wav", 48000, tone, declared_bytes=0x7FFFFFF0)


PATHS = [pytest.param(False, id="ffmpeg"), pytest.param(True, id="in-process")]


@pytest.fixture
def decoders(monkeypatch):
    """Selects the decoder; records every decoder process started."""
    started = []
    run = preprocess.run_process

    def recording(argv, **kw):
        started.append(argv)
        return run(argv, **kw)

    def use(in_process):
        monkeypatch.setattr(preprocess, "run_process", recording)
        if in_process:
            monkeypatch.setattr(preprocess, "get_ffmpeg_path", _no_tool)
        return started
    return use


@pytest.mark.parametrize("in_process", PATHS)
def test_implausible_rates_and_over_budget_signals_are_refused_before_decoding(tmp_path, decoders, monkeypatch,
                                                                              in_process):
    started = decoders(in_process)
    with pytest.raises(ValueError, match=r"^Frequenza di campionamento non plausibile per .*one_hz\.wav: "
                                         r"1 Hz \(minimo 4000 Hz\)$"):
        preprocess.decode_sync_to_mono(one_hz(tmp_path), target_sr=16000)
    assert started == []
    # One second at 48 kHz is 4,000 samples at 4 kHz: a budget of 3,999 samples refuses it
    # (the in-process reader also holds the 48,000 source samples).
    clip = write_wav(tmp_path / "second.wav", 48000, np.zeros(48000, np.int16))
    monkeypatch.setattr(preprocess, "_DECODE_BUDGET_BYTES", 4 * 3999)
    with pytest.raises(ValueError, match=r"^Audio troppo lungo per una decodifica: .*second\.wav"):
        preprocess.decode_to_mono(clip, 4000)
    assert started == []
    monkeypatch.setattr(preprocess, "_DECODE_BUDGET_BYTES", 4 * 48000)
    assert len(preprocess.decode_to_mono(clip, 4000)[0]) == 4000


@pytest.mark.skipif(os.environ.get("VONTRA_SANITIZED") == "1",
                    reason="address-space limits do not apply under the sanitizers' shadow memory")
@pytest.mark.parametrize("in_process", PATHS)
def test_lying_headers_under_a_one_gigabyte_address_space(tmp_path, in_process):
    """A process limited to 1 GB of address space gets the clear error for the 1 Hz file
    and the file's real content for the header that declares 2 GB, never a kill."""
    script = textwrap.dedent(f"""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        from vontra_ko.exec import ToolNotFoundError
        from vontra_ko.modules.corvane import preprocess
        if {in_process!r}:
            def no_tool():
                raise ToolNotFoundError("ffmpeg not found on PATH")
            preprocess.get_ffmpeg_path = no_tool
        try:
            preprocess.decode_to_mono(sys.argv[1], 16000)
        except ValueError as e:
            print("refused", str(e).split(":")[0])
        samples, _ = preprocess.decode_to_mono(sys.argv[2], 4000)
        print("decoded", len(samples))
    """)
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}
    out = subprocess.run([sys.executable, "-c", script, str(one_hz(tmp_path)), str(liar(tmp_path))],
                         capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.splitlines() == ["refused Frequenza di campionamento non plausibile per "
                                       + str(tmp_path / "one_hz.wav"), "decoded 4000"]


def test_the_in_process_reader_opens_only_regular_files(tmp_path, decoders):
    decoders(True)
    fifo = tmp_path / "feed.wav"
    os.mkfifo(fifo)
    audio_input.register(fifo, audio_input.AudioSelection(fifo, 0, ["-map", "0:0"]))
    audio_input.register(tmp_path, audio_input.AudioSelection(tmp_path, 0, ["-map", "0:0"]))
    outcome = []

    def decode():
        try:
            preprocess.decode_to_mono(fifo, 8000)
        except Exception as e:  # the outcome is what the test reads
            outcome.append(e)

    worker = threading.Thread(target=decode, daemon=True)
    worker.start()
    worker.join(10)
    if worker.is_alive():  # blocked on the FIFO: give it an end so the thread can finish
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        os.close(fd)
        pytest.fail("the reader blocked on a FIFO")
    assert len(outcome) == 1 and isinstance(outcome[0], ValueError)
    assert str(outcome[0]) == f"Non è un file regolare: {fifo}"
    with pytest.raises(ValueError, match="^Non è un file regolare: "):
        preprocess.decode_to_mono(tmp_path, 8000)


@pytest.mark.parametrize("in_process", PATHS)
def test_non_finite_samples_become_silence_in_both_decoders(tmp_path, decoders, caplog, in_process):
    decoders(in_process)
    rng = np.random.default_rng(3)
    clean = (0.3 * rng.standard_normal(16000)).astype(np.float32)
    bad = clean.copy()
    bad[5000] = np.nan
    path = write_wav(tmp_path / "one_nan.wav", 8000, bad)
    caplog.set_level(logging.WARNING, logger=preprocess.logger.name)
    # At the file's own rate the bad sample alone becomes silence.
    got, _ = preprocess.decode_to_mono(path, 8000)
    want = clean.copy()
    want[5000] = 0.0
    np.testing.assert_array_equal(got, want)
    assert [(r.getMessage()) for r in caplog.records] == [f"1 campioni non finiti in {path} sostituiti con silenzio"]
    # Resampled, the decoder may spread it over a few samples; all of them are silenced.
    caplog.clear()
    got, _ = preprocess.decode_to_mono(path, 4000)
    assert len(got) == 8000 and np.isfinite(got).all()
    assert len(caplog.records) == 1 and str(path) in caplog.records[0].getMessage()
    # With no finite sample the file cannot be measured: an error, never a silent signal.
    write_wav(path, 8000, np.full(1000, np.inf, np.float32))
    with pytest.raises(ValueError, match=r"^Nessun campione finito in .*one_nan\.wav: l'audio non è misurabile$"):
        preprocess.decode_to_mono(path, 8000)
