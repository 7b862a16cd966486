"""Source evidence and the recognition run: which file is measured, the feed evidence cache
(key, reuse, refusal of foreign content), the order of service calls, failures and stops."""

import json
import logging
import os
import threading
from pathlib import Path

import pytest
from conftest import cache_file, make_project, sample_folders

from vontra_ko.modules.corvane import deckline
from vontra_ko.modules.corvane.deckline import DecklineChoice, DecklineEvidence
from vontra_ko.modules.ingest import audio_input
from vontra_ko.modules.ingest.audio_input import AudioSelection

EMPTY = DecklineChoice(None, False, 0.0, 0.0, {})


class Stage:
    """Stands in for the probe and the window classifier of one test, recording calls."""

    def __init__(self, monkeypatch, durations, rows=((0.8, 0.1), (0.7, 0.2), (0.9, 0.0))):
        self.durations, self.rows, self.windows = durations, list(rows), []
        self.log = []
        monkeypatch.setattr(deckline, "probe_audio_file", self.probe)
        monkeypatch.setattr(deckline, "_classify_window", self.classify)

    def probe(self, path):
        self.log.append(("probe", Path(path).name))
        d = self.durations.get(Path(path).name)
        return None if d is None else (d, 48000, 2)

    def classify(self, path, start, length, cancel, cache_dir):
        self.log.append(("classify", Path(path).name, start, length))
        self.windows.append((Path(path).name, start, length, cancel, cache_dir))
        return self.rows[(len(self.windows) - 1) % len(self.rows)]


@pytest.fixture
def one_source(tmp_path):
    config = make_project(tmp_path, {"dj": ("DJ mix", {"a.wav": b"aa", "b.wav": b"bbbb", "c.wav": b"c"})})
    for name in ("a.wav", "b.wav", "c.wav"):
        path = tmp_path / "media" / "dj" / name
        audio_input.register(path, AudioSelection(path=path, stream_index=0, map_args=["-map", "0:0"]))
    return config


def spy(monkeypatch, log, module, *names):
    """Logs the calls of the module's functions by name; calls they make among themselves
    are not logged."""
    depth = [0]
    for name in names:
        real = getattr(module, name)

        def wrapper(*args, _real=real, _name=name, **kwargs):
            if depth[0] == 0:
                log.append(_name)
            depth[0] += 1
            try:
                return _real(*args, **kwargs)
            finally:
                depth[0] -= 1
        monkeypatch.setattr(module, name, wrapper)


def test_longest_file_measured_and_cached_then_reused(one_source, tmp_path, monkeypatch):
    config, source = one_source, one_source.audio_sources[0]
    stage = Stage(monkeypatch, {"a.wav": 100.0, "b.wav": 300.0, "c.wav": 300})
    log = stage.log
    spy(monkeypatch, log, deckline, "list_audio_files", "cache_dir_for_path", "_window_starts", "name_hint",
        "_bass_dynamics")
    spy(monkeypatch, log, audio_input, "source_generation_record", "resolve_audio_input", "audio_identity",
        "audio_derivative_is_current", "check_source_generation", "stamp_audio_derivative")

    ev = deckline._source_evidence(config, source)
    file = tmp_path / "media" / "dj" / "b.wav"       # c.wav is as long, not longer
    classes = Path(config.project_path) / "cache" / "beatgrid" / "deckline-classes"
    assert log == ["list_audio_files", ("probe", "a.wav"), ("probe", "b.wav"), ("probe", "c.wav"),
                   "source_generation_record", "resolve_audio_input", "audio_identity", "cache_dir_for_path",
                   "audio_derivative_is_current", "cache_dir_for_path", "_window_starts",
                   ("classify", "b.wav", 30.0, 60.0), ("classify", "b.wav", 120.0, 60.0),
                   ("classify", "b.wav", 210.0, 60.0), "check_source_generation", "check_source_generation",
                   "stamp_audio_derivative", "name_hint", "_bass_dynamics"]
    assert [w[3:] for w in stage.windows] == [(None, classes)] * 3
    assert audio_input.calls == [(file, config.project_path)]
    assert ev == DecklineEvidence((0.8 + 0.7 + 0.9) / 3, (0.1 + 0.2 + 0.0) / 3, 0.75, 0.0)

    cache = cache_file(config, file)
    assert cache.read_bytes() == json.dumps(stage.rows).encode()
    assert sorted(p.name for p in cache.parent.iterdir()) == [cache.name, cache.name + ".source.json"]
    written = cache.stat().st_mtime_ns
    os.utime(cache.with_name(cache.name + ".source.json"), ns=(0, 0))

    del log[:]
    assert deckline._source_evidence(config, source) == ev
    assert [e for e in log if e[0] != "probe"] == [
        "list_audio_files", "source_generation_record", "resolve_audio_input", "audio_identity",
        "cache_dir_for_path", "audio_derivative_is_current", "check_source_generation",
        "stamp_audio_derivative", "name_hint", "_bass_dynamics"]
    assert len(stage.windows) == 3
    assert cache.stat().st_mtime_ns == written and cache.read_bytes() == json.dumps(stage.rows).encode()
    assert cache.with_name(cache.name + ".source.json").stat().st_mtime_ns != 0      # stamped again


def test_changed_file_gets_a_new_key_and_the_old_entry_stays(one_source, tmp_path, monkeypatch):
    config, source = one_source, one_source.audio_sources[0]
    stage = Stage(monkeypatch, {"a.wav": 90.0}, rows=[(0.5, 0.5)])
    file = tmp_path / "media" / "dj" / "a.wav"
    deckline._source_evidence(config, source)
    old = cache_file(config, file)
    os.utime(file, ns=(1_000_000_000, 1_000_000_000))
    deckline._source_evidence(config, source)
    assert len(stage.windows) == 6
    assert old.exists() and cache_file(config, file).exists() and cache_file(config, file) != old

    # the audio identity takes part in the key too
    audio_input.set_identity(file, {"stream": 3})
    deckline._source_evidence(config, source)
    assert cache_file(config, file, {"stream": 3}).exists()


ACCEPTED = [
    ("[[0.9, 0.1]]", (0.9, 0.1)),
    ("[[1, 0], [1, 0], [1, 0]]", (1.0, 0.0)),
    ("[[0.1, 0], [0.2, 0], [0.3, 0]]", (0.19999999999999998, 0.0)),     # 3.12's compensated sum
    ("[[0.01, 1], [0.57, 1], [0.98, 1]]", (0.5199999999999999, 1.0)),
    ('  [[0, 1.0] ,[1e-3,0.5]]\n', (0.0005, 0.75)),
]
REFUSED = [
    b"[[0.9, true]]", b"[[0.9, 1.5]]", b"[[-0.1, 0.5]]", b"[[NaN, 0.5]]", b"[[0.9]]", b"[[0.9, 0.1, 0.2]]",
    b"[[0.1, 0.1], [0.1, 0.1], [0.1, 0.1], [0.1, 0.1]]", b"[]", b"{}", b'"nope"', b"nope", b"\xff\xfe[[",
    b"[[0.5, \"0.5\"]]", b"[" * 100_000, b"[[0.9, 0.1]]" + b" " * 70_000, b"",
]


@pytest.mark.parametrize("content, means", [(c.encode(), m) for c, m in ACCEPTED] + [(c, None) for c in REFUSED])
def test_cache_content(content, means, one_source, tmp_path, monkeypatch):
    config, source = one_source, one_source.audio_sources[0]
    stage = Stage(monkeypatch, {"a.wav": 90.0})
    file = tmp_path / "media" / "dj" / "a.wav"
    cache = cache_file(config, file)
    cache.parent.mkdir(parents=True)
    cache.write_bytes(content)
    selection = audio_input.resolve_audio_input(file)
    audio_input.stamp_audio_derivative(cache, selection, source=file,
                                       source_generation=audio_input.source_generation_record(file))
    ev = deckline._source_evidence(config, source)
    if means is not None:
        assert (ev.music, ev.crowd) == means
        assert stage.windows == [] and cache.read_bytes() == content
    else:
        assert len(stage.windows) == 3
        assert cache.read_bytes() == json.dumps(stage.rows).encode()
        assert ev.music == sum(r[0] for r in stage.rows) / 3


def test_cache_that_is_not_current_is_not_read(one_source, tmp_path, monkeypatch):
    config, source = one_source, one_source.audio_sources[0]
    stage = Stage(monkeypatch, {"a.wav": 90.0})
    cache = cache_file(config, tmp_path / "media" / "dj" / "a.wav")
    cache.parent.mkdir(parents=True)
    cache.write_text("[[0.1, 0.1]]")
    deckline._source_evidence(config, source)
    assert len(stage.windows) == 3

    def broken(*args, **kwargs):
        raise ValueError("sidecar unreadable")
    monkeypatch.setattr(audio_input, "audio_derivative_is_current", broken)
    deckline._source_evidence(config, source)
    assert len(stage.windows) == 6


def test_out_of_range_measurements_are_written_and_refused(one_source, monkeypatch):
    stage = Stage(monkeypatch, {"a.wav": 90.0}, rows=[(1.5, 0.0)])
    ev = deckline._source_evidence(one_source, one_source.audio_sources[0])
    assert ev.music == 1.5
    deckline._source_evidence(one_source, one_source.audio_sources[0])
    assert len(stage.windows) == 6


def test_no_probeable_file_gives_none(one_source, monkeypatch):
    stage = Stage(monkeypatch, {})
    assert deckline._source_evidence(one_source, one_source.audio_sources[0]) is None
    assert stage.windows == [] and audio_input.calls == []


# ---- the recognition run ------------------------------------------------------------------

def evidence_of(table):
    """A _source_evidence stand-in: the table's value for each device id (an exception is raised)."""
    seen = []

    def fake(config, source, cancel=None):
        seen.append(source.device_id)
        value = table[source.device_id]
        if isinstance(value, BaseException):
            raise value
        return value
    return fake, seen


def test_run_chooses_among_all_sources(tmp_path, monkeypatch):
    config = make_project(tmp_path, {"mix": ("DJ mix", {}), "room": ("Room", {}), "mix ": ("x", {})})
    config.audio_sources.append(config.audio_sources[0].model_copy(update={"name": "again"}))
    a, b = DecklineEvidence(0.9, 0.0), DecklineEvidence(0.1, 0.8)
    later = DecklineEvidence(0.95, 0.0)
    seen = []
    calls = iter([a, b, b, later])
    monkeypatch.setattr(deckline, "_source_evidence", lambda c, s, cancel=None: seen.append(s) or next(calls))
    choice = deckline.recognize_deckline(config)
    # a repeated device id keeps its first place and takes the later evidence
    assert list(choice.scores) == ["mix", "room", "mix "]
    assert choice.device_id == "mix" and choice.score == 1.14 and choice.safe


@pytest.mark.parametrize("where", ["first", "second"])
def test_failing_source_gives_the_empty_choice_with_one_warning(where, tmp_path, monkeypatch, caplog):
    config = make_project(tmp_path, {"a": ("A", {}), "b": ("B", {}), "c": ("C", {})})
    good = DecklineEvidence(0.9, 0.0)
    failing = "a" if where == "first" else "b"
    fake, seen = evidence_of({"a": good, "b": good, "c": good, failing: RuntimeError("ffmpeg could not sample x")})
    monkeypatch.setattr(deckline, "_source_evidence", fake)
    monkeypatch.setattr(deckline, "choose_deckline", lambda e: pytest.fail("no choice is made"))
    with caplog.at_level(logging.WARNING, logger="vontra_ko.modules.corvane.deckline"):
        assert deckline.recognize_deckline(config) == EMPTY
    [record] = caplog.records
    assert (record.msg, record.args) == ("DJ feed recognition failed for %s: %s", (failing, "ffmpeg could not sample x"))
    assert seen == ["a", "b"][: 1 if where == "first" else 2]


def test_unprobeable_source_ends_the_run_silently(tmp_path, monkeypatch, caplog):
    config = make_project(tmp_path, {"a": ("A", {"x.wav": b"x"}), "b": ("B", {"y.wav": b"y"})})
    listed = []
    monkeypatch.setattr(deckline, "list_audio_files", lambda c, s: listed.append(s.device_id) or [Path("x.wav")])
    monkeypatch.setattr(deckline, "probe_audio_file", lambda p: None)
    with caplog.at_level(logging.DEBUG):
        assert deckline.recognize_deckline(config) == EMPTY
    assert listed == ["a"] and caplog.records == []


def test_stop_before_and_between_sources(tmp_path, monkeypatch):
    stop = threading.Event()
    stop.set()
    assert deckline.recognize_deckline(make_project(tmp_path, {}), stop) == EMPTY
    config = make_project(tmp_path, {"a": ("A", {}), "b": ("B", {})})
    monkeypatch.setattr(deckline, "list_audio_files", lambda c, s: pytest.fail("nothing is listed"))
    with pytest.raises(InterruptedError, match="^DJ feed recognition cancelled$"):
        deckline.recognize_deckline(config, cancel=stop)

    late = threading.Event()
    fake, seen = evidence_of({"a": DecklineEvidence(0.9, 0.0), "b": DecklineEvidence(0.9, 0.0)})
    monkeypatch.setattr(deckline, "_source_evidence", lambda c, s, cancel: (fake(c, s), late.set())[0])
    with pytest.raises(InterruptedError):
        deckline.recognize_deckline(config, late)
    assert seen == ["a"]


def test_stop_during_the_windows_leaves_no_cache_entry(one_source, monkeypatch, caplog, tmpdir_root,
                                                       fake_ffmpeg):
    monkeypatch.setattr(deckline, "probe_audio_file", lambda p: (90.0, 48000, 2))
    stop = threading.Event()
    real = fake_ffmpeg.__call__

    def ffmpeg_then_stop(argv, **kwargs):
        out = real(argv, **kwargs)
        stop.set()
        return out
    monkeypatch.setattr(deckline, "run_process", ffmpeg_then_stop)
    with pytest.raises(InterruptedError):
        deckline.recognize_deckline(one_source, stop)
    # the classifier saw the stop; no further window was cut
    assert len(fake_ffmpeg.calls) == 1 and caplog.records == []
    assert not (Path(one_source.project_path) / "cache" / "beatgrid" / "deckline").exists()
    assert sample_folders(tmpdir_root) == []


@pytest.mark.parametrize("fault", ["folder is a file", "source changed", "stamp fails", "vanished",
                                   "service missing"])
def test_source_failures_are_warnings_and_store_nothing_half_written(fault, one_source, tmp_path, monkeypatch,
                                                                     caplog):
    stage = Stage(monkeypatch, {"a.wav": 90.0, "gone.wav": 90.0})
    file = tmp_path / "media" / "dj" / "a.wav"
    area = Path(one_source.project_path) / "cache" / "beatgrid"
    if fault == "folder is a file":
        area.mkdir(parents=True)
        (area / "deckline").write_text("x")
    elif fault == "source changed":
        real = stage.classify

        def touch(*args):
            file.write_bytes(b"changed")
            return real(*args)
        monkeypatch.setattr(deckline, "_classify_window", touch)
    elif fault == "stamp fails":
        monkeypatch.setattr(audio_input, "stamp_audio_derivative",
                            lambda *a, **k: (_ for _ in ()).throw(OSError("disk full")))
    elif fault == "vanished":
        monkeypatch.setattr(deckline, "list_audio_files", lambda c, s: [tmp_path / "gone.wav"])
    else:
        # the audio-input services are bound by each source, not at load
        monkeypatch.delattr(audio_input, "audio_identity")
    with caplog.at_level(logging.WARNING):
        assert deckline.recognize_deckline(one_source) == EMPTY
    assert len(caplog.records) == 1 and caplog.records[0].args[0] == "dj"
    entries = sorted(p.name for p in (area / "deckline").iterdir()) if (area / "deckline").is_dir() else []
    assert not any(name.endswith(".tmp") for name in entries)
    if fault in ("source changed", "service missing"):
        assert entries == []
    if fault == "service missing":
        assert "audio_identity" in caplog.records[0].args[1]
