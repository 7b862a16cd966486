"""The DJ feed choice stated in plain Python (numpy for the envelope statistics): the peer
the benchmark times the module against. It calls the same service-layer stand-ins."""

import hashlib
import json
import logging
import math
import os
import re
import shutil
import tempfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from vontra_ko.exec import get_ffmpeg_path
from vontra_ko.modules.corvane.beatgrid import load_cached_beatgrid, source_key
from vontra_ko.modules.corvane.run_control import run_process
from vontra_ko.modules.corvane.session_source import probe_audio_file
from vontra_ko.modules.corvane.source_scanner import list_audio_files
from vontra_ko.project.cache import cache_dir_for_path

DECKLINE_MARGIN = 0.25
DECKLINE_MIN_SCORE = 0.65
_CACHE_VERSION = 1
_CROWD_CLASSES = ["crowd", "cheering", "screaming", "shout", "yell", "applause", "clapping"]
_MIXER_TOKENS = {"main": 1.0, "mixer": 0.95, "master": 0.9, "mix": 0.75, "dj": 0.65, "desk": 0.65,
                 "board": 0.6, "line": 0.45, "stereo": 0.35}
_AMBIENCE_TOKENS = {"ambience", "amb", "room", "crowd", "audience", "cam", "mic"}
_SPLIT = re.compile(r"[_\-\s]+")
logger = logging.getLogger("peer.deckline")


@dataclass(frozen=True)
class DecklineEvidence:
    music: float
    crowd: float
    name_hint: float = 0.0
    bass_dynamics: float = 0.0


@dataclass(frozen=True)
class DecklineChoice:
    device_id: str | None
    safe: bool
    score: float
    margin: float
    scores: dict


def name_hint(name, device_id):
    words = {w for w in _SPLIT.split((name + " " + device_id).lower()) if w}
    if words & _AMBIENCE_TOKENS:
        return -1.0
    return max((_MIXER_TOKENS[w] for w in words if w in _MIXER_TOKENS), default=0.0)


def choose_deckline(evidence):
    scores = {d: round(1.2 * e.music - 1.2 * e.crowd + 0.28 * e.name_hint + 0.15 * e.bass_dynamics, 4)
              for d, e in evidence.items()}
    if not scores:
        return DecklineChoice(None, False, 0.0, 0.0, {})
    ranked = sorted(scores, key=lambda d: (math.isnan(scores[d]), -scores[d], d))
    best = ranked[0]
    margin = scores[best] - scores[ranked[1]] if len(ranked) > 1 else scores[best]
    ev = evidence[best]
    safe = (ev.music >= 0.52 and ev.crowd <= 0.4 and scores[best] >= DECKLINE_MIN_SCORE
            and margin >= DECKLINE_MARGIN)
    return DecklineChoice(best, safe, scores[best], round(margin, 4), scores)


def _window_starts(d):
    length = d if d < 60.0 else 60.0
    out = []
    for f in (0.2, 0.5, 0.8):
        s = d * f - length / 2
        if d - length < s:
            s = d - length
        out.append((s if s > 0.0 else 0.0, length))
    return out


def _classify_window(path, start, length, cancel=None, cache_dir=None):
    from vontra_ko.modules.audio.sound_classes import classify_file
    from vontra_ko.modules.ingest.audio_input import resolve_audio_input
    selection = resolve_audio_input(path)
    if cancel is not None and cancel.is_set():
        raise InterruptedError("DJ feed recognition cancelled")
    folder = tempfile.mkdtemp(prefix="quarn-deckline-")
    try:
        sample = os.path.join(folder, "sample.wav")
        proc = run_process([get_ffmpeg_path(), "-hide_banner", "-loglevel", "error", "-ss", repr(float(start)),
                            "-i", str(selection.path), *selection.map_args, "-t", repr(float(length)), "-vn",
                            "-ac", "1", "-ar", "16000", "-y", sample], capture_output=True, timeout=120)
        if proc.returncode != 0:
            raise RuntimeError(f"ffmpeg could not sample {Path(path).name}: "
                               + proc.stderr.decode("utf-8", "replace")[:200])
        series = classify_file(sample, cancel=cancel, cache_dir=cache_dir)
        if len(series.times) == 0:
            raise ValueError("sound classifier returned no windows")
        return float(series.get("music").mean()), float(series.max_of(_CROWD_CLASSES).mean())
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _bass_dynamics(config, source, path):
    try:
        key = source_key(path)
        grid = load_cached_beatgrid(config.project_path, source.device_id, Path(path).name,
                                    expected_key=key, sources=[path])
        if grid is None:
            return 0.0
        low = grid.bands["low"]
        if len(low) < 2:
            return 0.0
        values = np.array([float(v) for v in low], dtype=np.float64)
        dev, mean = float(np.std(values)), float(np.mean(values))
        ratio = dev / (abs(mean) + dev + 1e-9)
        return 0.0 if math.isnan(ratio) else (ratio if ratio < 1.0 else 1.0)
    except (OSError, ValueError, TypeError):
        return 0.0


def _accepted(value):
    return (isinstance(value, list) and 1 <= len(value) <= 3
            and all(isinstance(r, list) and len(r) == 2
                    and all(isinstance(x, (int, float)) and not isinstance(x, bool) and 0 <= x <= 1 for x in r)
                    for r in value))


def _source_evidence(config, source, cancel=None):
    probed = [(p, r[0]) for p in list_audio_files(config, source) if (r := probe_audio_file(p)) is not None]
    if not probed:
        return None
    file, duration = probed[0]
    for p, d in probed[1:]:
        if d > duration:
            file, duration = p, d
    st = os.stat(file)
    from vontra_ko.modules.ingest.audio_input import (audio_derivative_is_current, audio_identity,
                                                      check_source_generation, resolve_audio_input,
                                                      source_generation_record, stamp_audio_derivative)
    gen = source_generation_record(file)
    selection = resolve_audio_input(file, project_path=config.project_path)
    key = hashlib.sha256(json.dumps([os.path.realpath(file), st.st_mtime_ns, st.st_size, _CACHE_VERSION,
                                     audio_identity(file)]).encode()).hexdigest()
    cache = Path(cache_dir_for_path(config.project_path, "beatgrid")) / "deckline" / (key + ".json")
    rows = None
    try:
        if audio_derivative_is_current(cache, selection, source=file):
            with open(cache, "rb") as f:
                data = f.read(65537)
            if len(data) <= 65536:
                value = json.loads(data.decode("utf-8"))
                rows = value if _accepted(value) else None
    except (OSError, ValueError, RecursionError):
        rows = None
    if rows is None:
        classes = Path(cache_dir_for_path(config.project_path, "beatgrid")) / "deckline-classes"
        rows = [_classify_window(file, s, n, cancel, classes) for s, n in _window_starts(duration)]
        check_source_generation(file, gen)
        cache.parent.mkdir(parents=True, exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=cache.parent, prefix=".deckline-", suffix=".tmp")
        try:
            with open(fd, "wb") as f:
                f.write(json.dumps(rows).encode())
            os.replace(tmp, cache)
        except BaseException:
            os.unlink(tmp)
            raise
    check_source_generation(file, gen)
    stamp_audio_derivative(cache, selection, source=file, source_generation=gen)
    music = sum(r[0] for r in rows) / len(rows)
    crowd = sum(r[1] for r in rows) / len(rows)
    return DecklineEvidence(music, crowd, name_hint(source.name, source.device_id),
                            _bass_dynamics(config, source, file))


def recognize_deckline(config, cancel=None):
    evidence = {}
    for source in config.audio_sources:
        if cancel is not None and cancel.is_set():
            raise InterruptedError("DJ feed recognition cancelled")
        try:
            ev = _source_evidence(config, source, cancel)
        except InterruptedError:
            raise
        except Exception as exc:
            logger.warning("DJ feed recognition failed for %s: %s", source.device_id, str(exc))
            ev = None
        if ev is None:
            return DecklineChoice(None, False, 0.0, 0.0, {})
        evidence[source.device_id] = ev
    return choose_deckline(evidence)
