import contextlib
import hashlib
import json
import logging
import math
import pathlib
import subprocess
import sys
import types
import unittest.mock
import warnings

import numpy as np
import pytest
from hypothesis import given, strategies as st
from scipy import stats

from vontra_ko.modules.corvane.stopwatch import fine, linking

R = linking.RecordingFile
F = fine.FineFit
NAN, INF = math.nan, math.inf
CREEPTEST = "vontra_ko.modules.corvane.creeptest"


def test_loaded_names():
    assert fine.RecordingFile is linking.RecordingFile
    assert fine.ocr.__name__ == "vontra_ko.modules.corvane.stopwatch.ocr"
    assert fine.logger.name == "vontra_ko.modules.corvane.stopwatch.fine"
    assert (fine.CACHE_VERSION, fine.SAMPLE_RATE, fine.MIN_WINDOWS) == (2, 8000, 5)
    assert type(fine.CHUNK_SEC) is float


def test_at_and_reliable():
    f = F(0.25, 0.75, 1.0, 5)
    assert [f.at(50, 100), f.at(-5, 100), f.at(150, 100), f.at(10, 0), f.at(None, 0)] == [0.5, 0.25, 0.75, 0.25, 0.25]
    with pytest.raises(TypeError):
        f.at(None, 100)
    assert hash(f) == hash(F(0.25, 0.75, 1.0, 5))
    cases = [
        (F(-1.5, 1.5, 5.0, 5), True),
        (F(0.0, 0.0, 0.0, True), False),
        (F(0.0, 0.0, 0.0, 5.0), False),
        (F(0.0, 0.0, 0.0, 4), False),
        (F(0.0, 0.0, -0.001, 5), False),
        (F(0.0, 0.0, 6, 5), False),
        (F(0.0, 0.0, 5, 5), True),
        (F(1.5000001, 0.0, 1.0, 5), False),
        (F(0.0, -1.5000001, 1.0, 5), False),
        (F(10**400, 0.0, 1.0, 5), False),
        (F(0.0, 0.0, 10**400, 5), False),
        (F(NAN, 0.0, 1.0, 5), False),
        (F(0.0, INF, 1.0, 5), False),
        (F(0.0, True, 1.0, 5), False),
        (F(0.0, "0", 1.0, 5), False),
    ]
    assert [fine._reliable(fit) for fit, _ in cases] == [want for _, want in cases]


def test_check_cancel():
    class Token:
        def __init__(self, v):
            self.v = v

        def is_set(self):
            return self.v
    fine._check_cancel(None)
    fine._check_cancel(Token(False))
    with pytest.raises(InterruptedError, match="^stopwatch fine measurement cancelled$"):
        fine._check_cancel(Token(True))
    with pytest.raises(TypeError):
        fine._check_cancel()


KEYED_RECORDING = R("recorder", "rec-01.wav", 12.3456, 600)
KEYED_REFERENCES = [R("camera-b", "b-001.mp4", 5, 1200.25), R("camera-a", "a-001.mp4", -0.0001, 1800.5)]


def test_key_examples(tmp_path):
    key = fine.fine_key(KEYED_RECORDING, KEYED_REFERENCES)
    assert key == ('[["recorder","rec-01.wav",12.346,600.0],[["camera-a","a-001.mp4",0.0,1800.5],'
                   '["camera-b","b-001.mp4",5.0,1200.25]]]')
    assert fine.fine_key(KEYED_RECORDING, KEYED_REFERENCES[::-1]) == key
    path = fine._cache_path(KEYED_RECORDING, KEYED_REFERENCES, tmp_path)
    assert path == tmp_path / ".cache" / "stopwatch" / "fine-1c8e4122a5c2cc70f9d160db65dcc2af074a6b52.json"
    accented = fine.fine_key(R("récorder", "é.wav", 0.0, 1.0), [R("x", "y", 0.0, 1.0)])
    assert b"\xc3\xa9" in accented.encode() and "\\u" not in accented
    assert hashlib.sha1(accented.encode()).hexdigest() == "37cac047b4a06e3ef60681db8a726e6fbd50c0b0"

    def start_key(s):
        return fine.fine_key(R("r", "n", s, 1.0), [R("x", "y", 0.0, 1.0)])
    assert start_key(12.3454) == start_key(12.3449) != start_key(12.3456)
    assert start_key(12.3455) == start_key(12.345)
    same_ref = fine.fine_key(KEYED_RECORDING, [R("camera-b", "b-001.mp4", 5, 1200.25, 77.0, 0.3, -0.2)])
    assert same_ref == fine.fine_key(KEYED_RECORDING, [KEYED_REFERENCES[0]])
    for bad in (NAN, INF, 10**400):
        with pytest.raises(ValueError):
            fine.fine_key(R("r", "n", bad, 1.0), [])
    with pytest.raises(ValueError):
        fine.fine_key(R("r", "n", 0.0, "abc"), [])
    with pytest.raises(TypeError):
        fine.fine_key(R("r", "n", None, 1.0), [])
    with pytest.raises(UnicodeEncodeError):
        fine._cache_path(R("\ud800", "n", 0.0, 1.0), [R("x", "y", 0.0, 1.0)], tmp_path)


def key_statement(rec, refs):
    def ident(r):
        s = round(float(r.start_sec), 3)
        return [r.source, r.name, 0.0 if s == 0 else s, float(r.duration_sec)]
    return json.dumps([ident(rec), sorted(ident(r) for r in refs)], separators=(",", ":"),
                      ensure_ascii=False, allow_nan=False)


texts = st.text(st.characters(blacklist_categories=("Cs",)), max_size=6) | st.sampled_from(["é", "a\"b", "\\", "日本"])
starts = st.floats(-1e6, 1e17, allow_nan=False) | st.sampled_from([-0.0, 1e-05, 1e16, 12.3455, -0.0004]) | st.integers(-10**6, 10**6)
records = st.builds(R, texts, texts, starts, st.floats(0, 1e17, allow_nan=False) | st.integers(0, 10**6))


@given(records, st.lists(records, max_size=4))
def test_key_agrees_with_json_and_hashlib(rec, refs):
    want = key_statement(rec, refs)
    assert fine.fine_key(rec, refs) == want


def write(project, rec, refs, content):
    path = fine._cache_path(rec, refs, project)
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    return path


REC = R("rec", "r.wav", 0.0, 900.0)
REFS = [R("cam", "c.mp4", 0.0, 900.0)]
POSITIVE = '{"version": 2, "reliable": true, "fit": {"start_delta_sec": -0.0125, "end_delta_sec": 0.034, "residual_ms": 1.5, "n_used": 12}}'


@pytest.mark.parametrize("content, want", [
    ('{"version": 1, "reliable": false}', None),
    ('{"version": 2.0, "reliable": false}', False),
    ('{"version": true, "reliable": false}', None),
    ('{"version": "2", "reliable": false}', None),
    ('{"version": 2, "reliable": false, "fit": [1, "junk"]}', False),
    ('{"version": 2, "reliable": 1, "fit": null}', None),
    ('{"version": 2, "reliable": null}', None),
    ('{"version": 2}', None),
    ('{"version": 2, "reliable": true}', None),
    ('{"version": 2, "reliable": true, "fit": null}', None),
    ('{"version": 2, "reliable": true, "fit": []}', None),
    ('{"version": 2, "reliable": true, "fit": {"start_delta_sec": 0, "end_delta_sec": 0, "residual_ms": 1, "n_used": 5, "x": 1}}', None),
    ('{"version": 2, "reliable": true, "fit": {"start_delta_sec": 0, "end_delta_sec": 0, "residual_ms": 1}}', None),
    ('{"version": 2, "reliable": true, "fit": {"start_delta_sec": 0, "end_delta_sec": 0, "residual_ms": 1, "n_used": 4}}', None),
    ('{"version": 2, "reliable": true, "fit": {"start_delta_sec": 0, "end_delta_sec": 0, "residual_ms": 1, "n_used": 5.0}}', None),
    ('{"version": 2, "reliable": true, "fit": {"start_delta_sec": 0, "end_delta_sec": 0, "residual_ms": 6, "n_used": 5}}', None),
    ('{"version": 2, "reliable": true, "fit": {"start_delta_sec": NaN, "end_delta_sec": 0, "residual_ms": 1, "n_used": 5}}', None),
    ('{"version": 2, "reliable": true, "fit": {"start_delta_sec": 1e400, "end_delta_sec": 0, "residual_ms": 1, "n_used": 5}}', None),
    (POSITIVE, F(-0.0125, 0.034, 1.5, 12)),
    ("", None),
    ("[]", None),
    ("\ufeff" + POSITIVE, None),
    (b'{"version": 2, "reliable": false, "x": "\xff"}', None),
    ('{"version": 2, "reliable": false' + "1" * 5000 + "}", None),
])
def test_cached_fine_table(tmp_path, content, want):
    write(tmp_path, REC, REFS, content)
    got = fine.cached_fine(REC, REFS, project_path=tmp_path)
    assert got == want and type(got) is type(want)


def test_cached_fine_keeps_parsed_types_and_refuses_unusable_references(tmp_path, monkeypatch):
    write(tmp_path, REC, REFS, POSITIVE.replace('"residual_ms": 1.5', '"residual_ms": 1'))
    assert type(fine.cached_fine(REC, REFS, project_path=tmp_path).residual_ms) is int
    assert fine.cached_fine(REC, [R("x", "x", 0.0, 1.0)], project_path=tmp_path) is None  # no file
    fine._cache_path(REC, REFS, tmp_path).unlink()
    fine._cache_path(REC, REFS, tmp_path).mkdir()
    assert fine.cached_fine(REC, REFS, project_path=tmp_path) is None  # a folder at the path

    calls = []
    spy = types.SimpleNamespace(cache_folder=lambda p: calls.append(p), _atomic_write=None)
    monkeypatch.setattr(fine, "ocr", spy)
    assert fine.cached_fine(REC, REFS + [R("rec", "other.wav", 0.0, 1.0)], project_path=tmp_path) is None
    assert fine.cached_fine(REC, [], project_path=tmp_path) is None
    assert fine.measure_fine("r.wav", REC, [], project_path=tmp_path) is None
    assert calls == []
    with pytest.raises(TypeError):
        fine.cached_fine(REC, REFS)


# ---- measure_fine with a recording decoder and a fake delay measurement ----------------------

class Chunk:
    """What the fake decoder returns as samples: which file, from where, how long."""

    def __init__(self, path, start, duration):
        self.path, self.start, self.duration = path, start, duration


class Decoder:
    def __init__(self, fail=None):
        self.calls = []
        self.fail = fail or {}

    def __call__(self, path, sr, *, start_sec, duration_sec):
        self.calls.append((path, sr, start_sec, duration_sec))
        failure = self.fail.get(len(self.calls))
        if failure == "none":
            return None
        if failure is not None:
            raise failure
        return Chunk(path, start_sec, duration_sec), sr


def fake_creeptest(monkeypatch, delay_at, calls=None):
    """local_delays with windows every 30 s (20 s long) of the chunk; the delay a function of
    the recording time of the window's centre."""
    def local_delays(reference, other, sr, *, window_sec, hop_sec, max_lag_sec, refine_core):
        assert (window_sec, hop_sec, max_lag_sec, refine_core, sr) == (20, 30, 2.0, False, 8000)
        assert type(window_sec) is int and type(hop_sec) is int
        if calls is not None:
            calls.append((reference.path, other.path, other.start))
        times = [s + 10.0 for s in range(0, 10**6, 30) if s + 20 <= other.duration]
        return times, [delay_at(other.start + t) for t in times], len(times)
    module = types.ModuleType(CREEPTEST)
    module.local_delays = local_delays
    monkeypatch.setitem(sys.modules, CREEPTEST, module)


def test_chunks_of_a_650_s_overlap(tmp_path, monkeypatch):
    calls = []
    fake_creeptest(monkeypatch, lambda t: 0.0, calls)
    rec = R("rec", "r.wav", 100.0, 800.0)
    ref = R("cam", "c.mp4", 50.0, 700.0)  # overlap 100 .. 750
    decode = Decoder()
    fine.measure_fine("r.wav", rec, [("c.mp4", ref)], project_path=tmp_path, decode=decode)
    assert decode.calls == [
        ("c.mp4", 8000, 50.0, 300.0), ("r.wav", 8000, 0.0, 300.0),
        ("c.mp4", 8000, 350.0, 300.0), ("r.wav", 8000, 300.0, 300.0),
        ("c.mp4", 8000, 650.0, 50.0), ("r.wav", 8000, 600.0, 50.0)]
    assert [c[2] for c in calls] == [0.0, 300.0, 600.0]
    # A reference that ends where the recording begins decodes nothing.
    decode = Decoder()
    fine.measure_fine("r.wav", rec, [("c.mp4", R("cam", "c.mp4", 0.0, 100.0))], project_path=tmp_path / "b",
                      decode=decode)
    assert decode.calls == []


def test_line_fits_and_stored_files(tmp_path, monkeypatch):
    rec = R("rec", "r.wav", 0.0, 3600.0)
    refs = [("c.mp4", R("cam", "c.mp4", 0.0, 3600.0))]
    fake_creeptest(monkeypatch, lambda t: t * 1e-5)
    fit = fine.measure_fine("r.wav", rec, refs, project_path=tmp_path, decode=Decoder())
    assert fit == F(-0.0, -0.036000000000000004, 0.0, 120)
    text = fine._cache_path(rec, [r for _, r in refs], tmp_path).read_text()
    assert text == json.dumps({"version": 2, "reliable": True, "fit": {
        "start_delta_sec": -0.0, "end_delta_sec": -0.036000000000000004, "residual_ms": 0.0, "n_used": 120}})
    assert '"start_delta_sec": -0.0' in text and not text.endswith("\n")

    # The cached fit comes back without decoding.
    decode = Decoder()
    assert fine.measure_fine("r.wav", rec, refs, project_path=tmp_path, decode=decode) == fit
    assert decode.calls == []

    fake_creeptest(monkeypatch, lambda t: 0.0123)
    fit = fine.measure_fine("r.wav", rec, refs, project_path=tmp_path / "d", decode=Decoder())
    assert (fit.start_delta_sec, fit.end_delta_sec, fit.residual_ms) == (-0.0123, -0.0123, 0.0)


def test_too_few_windows_or_a_fit_out_of_bounds_store_a_negative(tmp_path, monkeypatch, caplog):
    rec = R("rec", "r.wav", 0.0, 110.0)
    refs = [("c.mp4", R("cam", "c.mp4", 0.0, 110.0))]  # windows at 10, 40, 70, 100: four
    fake_creeptest(monkeypatch, lambda t: 0.0)
    assert fine.measure_fine("r.wav", rec, refs, project_path=tmp_path, decode=Decoder()) is None
    path = fine._cache_path(rec, [r for _, r in refs], tmp_path)
    assert path.read_bytes() == b'{"version": 2, "reliable": false, "fit": null}'
    # The stored negative answers at once: no decoding, no log line.
    decode = Decoder()
    with caplog.at_level(logging.DEBUG):
        assert fine.measure_fine("r.wav", rec, refs, project_path=tmp_path, decode=decode) is None
    assert decode.calls == [] and caplog.records == []

    rec = R("rec", "r.wav", 0.0, 600.0)
    refs = [("c.mp4", R("cam", "c.mp4", 0.0, 600.0))]
    fake_creeptest(monkeypatch, lambda t: 1.6)  # a correction beyond 1.5 s
    assert fine.measure_fine("r.wav", rec, refs, project_path=tmp_path, decode=Decoder()) is None
    assert b'"reliable": false' in fine._cache_path(rec, [r for _, r in refs], tmp_path).read_bytes()


def test_windows_at_one_time_give_a_negative_without_error(tmp_path, monkeypatch):
    # Five references overlapping one short stretch: five windows, all at one time.
    rec = R("rec", "r.wav", 0.0, 40.0)
    refs = [(f"c{i}.mp4", R(f"cam{i}", f"c{i}.mp4", 0.0, 40.0)) for i in range(5)]
    fake_creeptest(monkeypatch, lambda t: 0.001)
    assert fine.measure_fine("r.wav", rec, refs, project_path=tmp_path, decode=Decoder()) is None
    assert fine.cached_fine(rec, [r for _, r in refs], project_path=tmp_path) is False


@pytest.mark.parametrize("failure", [RuntimeError("disk gone"), "none"])
def test_a_chunk_that_does_not_decode_is_logged_and_skipped(tmp_path, monkeypatch, caplog, failure):
    rec = R("rec", "r.wav", 0.0, 3600.0)
    refs = [("c.mp4", R("cam", "c.mp4", 0.0, 3600.0))]
    fake_creeptest(monkeypatch, lambda t: 0.002)
    decode = Decoder(fail={3: failure})  # the second chunk's reference
    with caplog.at_level(logging.WARNING, logger="vontra_ko.modules.corvane.stopwatch.fine"):
        fit = fine.measure_fine("r.wav", rec, refs, project_path=tmp_path, decode=decode)
    assert fit.n_used == 110 and len(decode.calls) == 23
    [record] = caplog.records
    assert record.levelno == logging.WARNING
    assert record.msg == "Decodifica per l'aggancio fine fallita: %s / %s a %.3f s"
    assert record.args == ("c.mp4", "r.wav", 300.0)
    assert record.exc_info is not None
    assert isinstance(record.exc_info[1], RuntimeError if failure != "none" else TypeError)
    # The failure may not recur: the outcome is not kept.
    assert not fine._cache_path(rec, [r for _, r in refs], tmp_path).exists()


def test_interruptions(tmp_path, monkeypatch):
    rec = R("rec", "r.wav", 0.0, 650.0)
    refs = [("c.mp4", R("cam", "c.mp4", 0.0, 650.0))]
    fake_creeptest(monkeypatch, lambda t: 0.0)
    path = fine._cache_path(rec, [r for _, r in refs], tmp_path)
    with pytest.raises(InterruptedError):
        fine.measure_fine("r.wav", rec, refs, project_path=tmp_path, decode=Decoder(fail={2: InterruptedError("x")}))
    assert not path.exists()

    class Token:
        def __init__(self, at):
            self.at, self.seen = at, 0

        def is_set(self):
            self.seen += 1
            return self.seen >= self.at
    # Checkpoints: entry, each of three chunks before and after decoding, before the store.
    for k in range(1, 9):
        token = Token(k)
        with pytest.raises(InterruptedError, match="cancelled"):
            fine.measure_fine("r.wav", rec, refs, project_path=tmp_path, cancel=token, decode=Decoder())
        assert not path.exists()
    fine.measure_fine("r.wav", rec, refs, project_path=tmp_path, cancel=Token(9), decode=Decoder())
    assert path.exists()


def test_keys_that_cannot_be_written_fail_before_decoding(tmp_path, monkeypatch):
    fake_creeptest(monkeypatch, lambda t: 0.0)
    decode = Decoder()
    # The error names the field that cannot be keyed and what is wrong with it.
    for rec, ref, text in [
        (R("rec", "r.wav", NAN, 600.0), R("cam", "c", 0.0, 600.0), r"recording\.start_sec .* finite .*nan"),
        (R("rec", "r.wav", 0.0, INF), R("cam", "c", 0.0, INF), r"recording\.duration_sec .* finite .*inf"),
        (R("rec", "r.wav", 0.0, 600.0), R("cam", "c", 10**400, 600.0), r"references\[0\]\.start_sec .* finite"),
    ]:
        with pytest.raises(ValueError, match=text):
            fine.measure_fine("r.wav", rec, [("c", ref)], project_path=tmp_path, decode=decode)
    assert decode.calls == []
    with pytest.raises(ValueError):
        fine.measure_fine("r.wav", REC, [("c", REFS[0], 1)], project_path=tmp_path)
    with pytest.raises(TypeError):
        fine.measure_fine("r.wav", REC, REFS)


def test_a_start_too_large_to_advance_ends_the_chunks(tmp_path, monkeypatch):
    # At 1e20 s a float moves in steps of 16384 s: a 300 s chunk does not move the start.
    fake_creeptest(monkeypatch, lambda t: 0.0)
    rec = R("rec", "r.wav", 1e20, 40000.0)
    decode = Decoder()
    fine.measure_fine("r.wav", rec, [("c", R("cam", "c", 1e20, 40000.0))], project_path=tmp_path, decode=decode)
    assert len(decode.calls) == 2  # one chunk, then the loop ends


@contextlib.contextmanager
def patched(module, **names):
    old = {k: getattr(module, k) for k in names}
    for k, v in names.items():
        setattr(module, k, v)
    try:
        yield
    finally:
        for k, v in old.items():
            setattr(module, k, v)


@given(st.lists(st.tuples(st.sampled_from([5.0, 10.0, 40.0, 70.0, 310.0, 340.0]), st.floats(-0.5, 0.5)),
                min_size=5, max_size=60))
def test_line_equals_theilslopes_on_pooled_windows(windows):
    # Pooled windows come unsorted and with repeated times; outliers included. Wide limits
    # let every finite line through, so the stored numbers are the line's own.
    t = np.array([w[0] for w in windows])
    v = np.array([w[1] for w in windows])
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        slope = stats.theilslopes(v, t)[0] if len(set(t)) > 1 else math.nan
    ic = np.median(v - slope * t)
    res = 1000 * np.median(np.abs(v - (ic + slope * t)))

    it = iter(windows)
    creeptest = types.SimpleNamespace(local_delays=lambda reference, other, sr, **kw: (lambda w: ([w[0]], [w[1]], 1))(next(it)))
    stored = []
    ocr = types.SimpleNamespace(cache_folder=lambda p: pathlib.Path("/nonexistent"),
                                _atomic_write=lambda path, data: stored.append(json.loads(data)))
    rec = R("rec", "r.wav", 0.0, 1000.0)
    refs = [(f"c{i}", R(f"s{i}", f"c{i}", 0.0, 20.0)) for i in range(len(windows))]
    with patched(fine, ocr=ocr, MAX_RESIDUAL_MS=1e300, MAX_CORRECTION_SEC=1e300), \
            unittest.mock.patch.dict(sys.modules, {CREEPTEST: creeptest}):
        fine.measure_fine("r.wav", rec, refs, project_path="p", decode=Decoder())
    if math.isnan(slope):
        assert stored == [{"version": 2, "reliable": False, "fit": None}]
    else:
        assert stored[0]["fit"] == {"start_delta_sec": float(-ic), "end_delta_sec": float(-(ic + slope * 1000.0)),
                                    "residual_ms": float(res), "n_used": len(windows)}


def test_a_cache_hit_loads_neither_the_decoder_nor_the_delay_measurement(tmp_path):
    write(tmp_path, REC, REFS, POSITIVE)
    code = (
        "import sys\n"
        "from vontra_ko.modules.corvane.stopwatch import fine, linking\n"
        "R = linking.RecordingFile\n"
        f"fit = fine.measure_fine('r.wav', R('rec', 'r.wav', 0.0, 900.0), [('c.mp4', R('cam', 'c.mp4', 0.0, 900.0))], project_path={str(tmp_path)!r})\n"
        "assert fit.n_used == 12, fit\n"
        "loaded = [m for m in sys.modules if m.endswith(('.creeptest', '.preprocess')) or m in ('numpy', 'scipy')]\n"
        "print(loaded)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"
