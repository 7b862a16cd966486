"""Which source serves a decode: conformed PCM, sync proxy or the file's own audio, with
the calls made, the records logged and the errors passed on."""

import logging
import subprocess
from pathlib import Path

import numpy as np
import pytest

from vontra_ko.exec import ToolNotFoundError
from vontra_ko.modules.corvane import preprocess, run_control, sync_proxy
from vontra_ko.modules.corvane.sync_io import Reads, reads_scope
from vontra_ko.modules.engine import conform
from vontra_ko.modules.ingest import audio_input
from vontra_ko.modules.ingest.audio_input import AudioInputUnknown, AudioSelection

CLIP, PROXY, PCM = "/media/clip.mov", "/proxy/clip.wav", "/cache/clip.f32"
LOGGER = "vontra_ko.modules.corvane.preprocess"


class Decoder:
    """run_process double: answers by the input it is given (the word after "-i")."""

    def __init__(self):
        self.inputs = []
        self.fail = {}          # input -> exception
        self.output = {}        # input -> bytes

    def __call__(self, argv, **kwargs):
        source = argv[argv.index("-i") + 1]
        self.inputs.append(source)
        if source in self.fail:
            raise self.fail[source]
        return subprocess.CompletedProcess(argv, 0, stdout=self.output.get(source, b"\0\0\0\0"), stderr=b"")


@pytest.fixture
def dec(monkeypatch):
    d = Decoder()
    monkeypatch.setattr(preprocess, "run_process", d)
    monkeypatch.setattr(preprocess, "get_ffmpeg_path", lambda: "ffmpeg")
    for p, idx in [(CLIP, 1), (PROXY, 0)]:
        audio_input.register(p, AudioSelection(path=Path(p), stream_index=idx, map_args=["-map", f"0:{idx}"]))
    return d


def _records(caplog):
    return [(r.levelno, r.msg, r.args, r.exc_info is not None and r.exc_info[1])
            for r in caplog.records if r.name == LOGGER]


CALLED = subprocess.CalledProcessError(1, ["ffmpeg"])


@pytest.mark.parametrize("case", [
    # name, window, conformed registered, conformed decode failure, run, for_sync, proxy,
    # proxy resolve failure, proxy decode failure, decoded inputs, log levels, raised
    dict(name="conformed serves a whole file", conformed=True, decoded=[PCM]),
    dict(name="a window skips the conformed", window=(1.0, 2.0), conformed=True, decoded=[CLIP]),
    dict(name="no conformed", decoded=[CLIP]),
    dict(name="conformed lookup unknown", conformed=AudioInputUnknown("x"), raises=AudioInputUnknown),
    dict(name="conformed lookup fails", conformed=RuntimeError("busy"), decoded=[CLIP],
         logs=[(logging.DEBUG, "PCM del conform non consultabile per %s", RuntimeError)]),
    *[dict(name=f"conformed decode {type(e).__name__}", conformed=True, pcm_fail=e, decoded=[PCM, CLIP],
           logs=[(logging.WARNING, "decode dal PCM del conform fallito (%s): si rilegge la clip", None)])
      for e in (FileNotFoundError("ffmpeg"), ToolNotFoundError("ffmpeg"), CALLED, PermissionError("x"),
                ValueError("v"))],
    dict(name="conformed decode time-out", conformed=True, pcm_fail=subprocess.TimeoutExpired("ffmpeg", 1),
         decoded=[PCM], raises=subprocess.TimeoutExpired),
    dict(name="conformed gives no samples", conformed=True, pcm_out=b"", decoded=[PCM], length=0),
    dict(name="conformed gives half a sample", conformed=True, pcm_out=b"\0\0", decoded=[PCM], raises=ValueError),
    dict(name="sync read in a run uses the proxy", run=True, for_sync=True, proxy=PROXY, decoded=[PROXY]),
    dict(name="sync read outside a run", for_sync=True, proxy=PROXY, decoded=[CLIP]),
    dict(name="plain read in a run", run=True, proxy=PROXY, decoded=[CLIP]),
    dict(name="proxy is the clip itself", run=True, for_sync=True, proxy="/media/./clip.mov", decoded=[CLIP]),
    dict(name="proxy unresolvable", run=True, for_sync=True, proxy=PROXY, proxy_resolve=AudioInputUnknown("p"),
         decoded=[CLIP], logs=[(logging.DEBUG, "Proxy audio non più leggibile: %s", AudioInputUnknown)]),
    dict(name="proxy decode unknown", run=True, for_sync=True, proxy=PROXY, proxy_fail=AudioInputUnknown("p"),
         decoded=[PROXY], raises=AudioInputUnknown),
    dict(name="proxy decode fails", run=True, for_sync=True, proxy=PROXY,
         proxy_fail=subprocess.TimeoutExpired("ffmpeg", 1), decoded=[PROXY, CLIP],
         logs=[(logging.DEBUG, "Proxy audio non più leggibile: %s", subprocess.TimeoutExpired)]),
    dict(name="a window in a run goes to the proxy", run=True, for_sync=True, proxy=PROXY, window=(3.0, None),
         conformed=True, decoded=[PROXY]),
], ids=lambda c: c["name"])
def test_source_order(dec, caplog, case):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    conformed = case.get("conformed")
    if conformed is True:
        conform.register(CLIP, conform.SharedPcm(PCM))
    elif conformed is not None:
        conform.register(CLIP, conformed)
    if "pcm_fail" in case:
        dec.fail[PCM] = case["pcm_fail"]
    if "pcm_out" in case:
        dec.output[PCM] = case["pcm_out"]
    if "proxy" in case:
        sync_proxy.register_proxy(CLIP, case["proxy"])
    if "proxy_resolve" in case:
        audio_input.register(PROXY, case["proxy_resolve"])
    if "proxy_fail" in case:
        dec.fail[PROXY] = case["proxy_fail"]
    start, duration = case.get("window", (None, None))
    reads = Reads("/projects/p1") if case.get("run") else None

    def call():
        with reads_scope(reads):
            return preprocess.decode_to_mono(CLIP, 8000, start, duration, for_sync=case.get("for_sync", False))

    if "raises" in case:
        with pytest.raises(case["raises"]):
            call()
    else:
        samples, rate = call()
        assert rate == 8000 and len(samples) == case.get("length", 1)
    assert dec.inputs == case.get("decoded", [])
    # The file's own input is resolved first, with the run's project.
    assert audio_input.calls[0] == (Path(CLIP), "/projects/p1" if reads else None)
    # A proxy is resolved on its own: one argument, no project.
    proxy_tried = case.get("proxy") == PROXY and case.get("run") and case.get("for_sync")
    assert audio_input.calls[1:] == ([(PROXY,)] if proxy_tried else [])
    expected = case.get("logs", [])
    got = _records(caplog)
    assert [(lvl, msg) for lvl, msg, _, _ in got] == [(lvl, msg) for lvl, msg, _ in expected]
    for (lvl, msg, args, exc), (_, _, kind) in zip(got, expected):
        if kind is None:                      # the warning carries the error as its argument
            assert exc is False and isinstance(args[0], BaseException)
        else:                                 # the debug records carry the path and the trace
            assert isinstance(exc, kind) and str(args[0]) in (CLIP, PROXY)


def test_proxy_resolve_gets_one_argument(dec):
    sync_proxy.register_proxy(CLIP, PROXY)
    with reads_scope(Reads("/projects/p1")):
        preprocess.decode_sync_to_mono(CLIP, target_sr=8000)
    assert audio_input.calls == [(Path(CLIP), "/projects/p1"), (PROXY,)]
    assert sync_proxy.calls == [(CLIP, "/projects/p1")]


def test_first_resolve_failure_ends_the_call(dec):
    audio_input.register(CLIP, AudioInputUnknown("no audio"))
    conform.register(CLIP, conform.SharedPcm(PCM))
    with pytest.raises(AudioInputUnknown):
        preprocess.decode_to_mono(CLIP, 8000)
    assert dec.inputs == [] and conform.calls == []


def test_cancellation_is_never_absorbed(dec):
    """A cancelled run stops the decode, whichever source was being tried."""
    conform.register(CLIP, conform.SharedPcm(PCM))
    with run_control.cancel_scope() as cancel:
        cancel.set()
        with pytest.raises(run_control.SyncCancelled):
            preprocess.decode_to_mono(CLIP, 8000)
        sync_proxy.register_proxy(CLIP, PROXY)
        dec.fail[PROXY] = run_control.SyncCancelled("stop")
        with reads_scope(Reads("/p")), pytest.raises(run_control.SyncCancelled):
            preprocess.decode_to_mono(CLIP, 8000, 1.0, for_sync=True)
    assert dec.inputs == [PROXY]


def test_prewarm_stop_turns_the_conformed_pcm_away(dec):
    conform.register(CLIP, conform.SharedPcm(PCM))
    preprocess.PREWARM_STOP.set()
    try:
        preprocess.decode_to_mono(CLIP, 8000)
    finally:
        preprocess.PREWARM_STOP.clear()
    assert dec.inputs == [CLIP]


def test_stop_predicate_sees_the_run_from_another_thread(monkeypatch):
    """The conform engine may poll should_stop from its own thread."""
    import threading
    seen = []

    def shared_pcm(path, *, should_stop):
        t = threading.Thread(target=lambda: seen.append(_outcome(should_stop)))
        t.start()
        t.join()
        return None

    monkeypatch.setattr(preprocess, "shared_pcm", shared_pcm)
    with run_control.cancel_scope() as cancel:
        assert preprocess._shared_pcm(Path(CLIP)) is None
        cancel.set()
        preprocess._shared_pcm(Path(CLIP))
    assert seen == [False, "SyncCancelled"]


def _outcome(fn):
    try:
        return fn()
    except BaseException as e:  # the test records which error came out
        return type(e).__name__


def test_signatures():
    with pytest.raises(TypeError):
        preprocess.decode_to_mono(CLIP)
    with pytest.raises(TypeError):
        preprocess.decode_to_mono(CLIP, 8000, None, None, False)        # for_sync is keyword-only
    with pytest.raises(TypeError):
        preprocess.decode_sync_to_mono(CLIP, 8000, for_sync=True)
    with pytest.raises(TypeError):
        preprocess.decode_to_mono(CLIP, 8000, bogus=1)
    with pytest.raises(TypeError):
        preprocess._decode_process(["ffmpeg"], CLIP)                     # all three are required
