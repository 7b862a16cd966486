"""Shared fixtures of the offset-measurement tests.

When the measurement modules these three build on are not part of the build, small
numpy stand-ins (from reference.py) take their place for the table tests; tests that need
the real ones are skipped then.
"""
import importlib
import sys
import types

import numpy as np
import pytest

import offset_reference as ref

CORVANE = "vontra_ko.modules.corvane"


def _importable(name):
    try:
        importlib.import_module(name)
        return True
    except ImportError:
        return False


def _install(name, **attrs):
    module = types.ModuleType(name)
    module.__dict__.update(attrs)
    sys.modules[name] = module


REAL_LAGSEEK = _importable(f"{CORVANE}.lagseek")
REAL_PREPROCESS = _importable(f"{CORVANE}.preprocess")

if not REAL_LAGSEEK:
    _install(f"{CORVANE}.lagseek", OffsetResult=ref.OffsetResult,
             find_offset_waveform=ref.find_offset_waveform, top_k_offsets=ref.top_k_offsets)
if not _importable("vontra_ko.modules.ingest.audio_input"):
    class AudioInputUnknown(Exception):
        pass
    _install("vontra_ko.modules.ingest.audio_input", AudioInputUnknown=AudioInputUnknown)
if not REAL_PREPROCESS:
    _settings = ref.Settings()
    _install(f"{CORVANE}.preprocess",
             decode_sync_to_mono=lambda path, target_sr, start_sec=None, duration_sec=None:
                 (ref.decode(path, target_sr), target_sr),
             highpass_filter=lambda audio, sr: ref.highpass(audio, sr, _settings),
             normalize_lufs=lambda audio, sr: ref.normalize(audio, sr, _settings))

needs_real = pytest.mark.skipif(not (REAL_LAGSEEK and REAL_PREPROCESS),
                                reason="lagseek and preprocess are not built")


def noise(seconds, sr, seed):
    return np.random.default_rng(seed).standard_normal(int(seconds * sr)).astype(np.float32)
