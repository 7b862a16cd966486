"""confidence: buckets, statuses, the out-of-set test and per-device selection."""
import math
import os
import subprocess
import sys
import textwrap
import typing
from types import SimpleNamespace

import numpy as np
import pytest

from vontra_ko.modules.corvane import config, confidence
from vontra_ko.modules.corvane.confidence import (
    aggregate_offsets, bucket_from_score, decide_status, is_out_of_set_false_positive,
    select_device_result)

AUTO, REVIEW, STAMP = (config.THRESHOLD_AUTO_ACCEPT, config.THRESHOLD_REVIEW,
                       config.THRESHOLD_TIMESTAMP)


def test_module_names_and_vocabularies():
    names = [n for n in vars(confidence) if not n.startswith("__")]
    assert names == ["THRESHOLD_AUTO_ACCEPT", "THRESHOLD_REVIEW", "THRESHOLD_TIMESTAMP",
                     "_OUT_OF_SET_INTERIOR_MARGIN_SEC", "_OUT_OF_SET_MAX_CLIP_SEC", "Bucket",
                     "Status", "bucket_from_score", "decide_status",
                     "is_out_of_set_false_positive", "select_device_result", "aggregate_offsets"]
    assert (confidence.THRESHOLD_AUTO_ACCEPT, confidence.THRESHOLD_REVIEW,
            confidence.THRESHOLD_TIMESTAMP) == (AUTO, REVIEW, STAMP)
    assert confidence._OUT_OF_SET_INTERIOR_MARGIN_SEC == 60.0
    assert confidence._OUT_OF_SET_MAX_CLIP_SEC == 1200.0
    assert typing.get_args(confidence.Bucket) == ("high", "medium", "low", "failed")
    assert typing.get_args(confidence.Status) == (
        "auto_accepted", "pending_review", "timestamp_positioned", "clockmark_positioned",
        "clock_positioned", "out_of_set", "unhooked", "failed", "manual_override", "parked")


@pytest.mark.parametrize("score, bucket", [
    (AUTO, "high"), (math.nextafter(AUTO, -math.inf), "medium"), (REVIEW, "medium"),
    (math.nextafter(REVIEW, -math.inf), "low"), (STAMP, "low"),
    (math.nextafter(STAMP, -math.inf), "failed"), (float("nan"), "failed"),
    (np.float64(AUTO), "high"), (int(math.ceil(AUTO)) + 1, "high"), (-math.inf, "failed"),
])
def test_bucket_from_score(score, bucket):
    assert bucket_from_score(score) == bucket
    assert bucket_from_score(score=score) == bucket


@pytest.mark.parametrize("score", [None, "9"])
def test_unorderable_scores_raise(score):
    with pytest.raises(TypeError):
        bucket_from_score(score)
    with pytest.raises(TypeError):
        decide_status(score, True, "high")


AGREES = [True, False, None, 1, np.bool_(True)]
CONFIDENCES = ["high", "High", None]


@pytest.mark.parametrize("score, bucket", [(AUTO, "high"), (REVIEW, "medium"),
                                           (STAMP, "low"), (STAMP - 1, "failed")])
@pytest.mark.parametrize("agrees", AGREES, ids=repr)
@pytest.mark.parametrize("chron", CONFIDENCES, ids=repr)
def test_decide_status_matrix(score, bucket, agrees, chron):
    if bucket == "high":
        status = "auto_accepted"
    elif bucket == "medium":
        status = "auto_accepted" if agrees is True else "pending_review"
    elif bucket == "low":
        status = "timestamp_positioned" if chron == "high" else "failed"
    else:
        status = "failed"
    assert decide_status(score, agrees, chron) == (bucket, status)
    assert type(decide_status(score, agrees, chron)) is tuple


def test_thresholds_are_bound_at_load_and_read_from_the_module(monkeypatch):
    monkeypatch.setattr(config, "THRESHOLD_AUTO_ACCEPT", -1e9)
    assert bucket_from_score(REVIEW) == "medium"  # the configuration module is not re-read
    monkeypatch.setattr(confidence, "_OUT_OF_SET_INTERIOR_MARGIN_SEC", 0.0)
    assert is_out_of_set_false_positive(**dict(BASE, offset_sec=0.0))
    monkeypatch.setattr(confidence, "THRESHOLD_AUTO_ACCEPT", REVIEW)
    assert bucket_from_score(REVIEW) == "high"
    assert not is_out_of_set_false_positive(**dict(BASE, offset_sec=0.0))


def _load_with_config(tmp_path, config_text, body):
    """Runs `body` in a fresh interpreter whose corvane config is `config_text`."""
    pkg = tmp_path / "vontra_ko" / "modules" / "corvane"
    pkg.mkdir(parents=True)
    for d in (tmp_path / "vontra_ko", tmp_path / "vontra_ko" / "modules", pkg):
        (d / "__init__.py").write_text("")
    (pkg / "config.py").write_text(config_text)
    tree = os.path.join(os.environ["VONTRA_BUILD_DIR"], "python", "vontra_ko", "modules",
                        "corvane")
    (pkg / "__init__.py").write_text(f"__path__.append({tree!r})\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(body)], env=env,
                          capture_output=True, text=True)


def test_loading_needs_every_threshold(tmp_path):
    run = _load_with_config(tmp_path, "THRESHOLD_AUTO_ACCEPT = 8.0\nTHRESHOLD_TIMESTAMP = 3.0\n", """
        try:
            import vontra_ko.modules.corvane.confidence
        except ImportError as e:
            print("ImportError:", e, e.__cause__)
        """)
    assert run.stdout.startswith("ImportError:"), run.stderr
    assert "cannot import name 'THRESHOLD_REVIEW'" in run.stdout


def test_loading_does_not_import_the_result_record():
    run = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import sys
        import vontra_ko.modules.corvane.confidence
        print("vontra_ko.config" in sys.modules)
        """)], capture_output=True, text=True, env=os.environ)
    assert run.stdout.strip() == "False", run.stderr


# --- out-of-set test --------------------------------------------------------------------------

BASE = dict(score=REVIEW, bucket="medium", chronology_agrees=False, chronology_confidence="high",
            offset_sec=60.0, clip_duration_sec=1200.0, master_duration_sec=1320.0)


@pytest.mark.parametrize("change, expected", [
    ({}, True),
    ({"offset_sec": 59.9}, False),
    ({"clip_duration_sec": 1200.5}, False),
    ({"clip_duration_sec": None}, False),
    ({"chronology_agrees": None}, False),
    ({"chronology_agrees": True}, False),
    ({"chronology_agrees": 0}, False),
    ({"chronology_confidence": "medium"}, False),
    ({"chronology_confidence": "HIGH"}, False),
    ({"bucket": "low"}, True),
    ({"bucket": "failed"}, True),
    ({"bucket": "high", "score": STAMP}, False),
    ({"bucket": "low", "score": AUTO}, False),
    ({"master_duration_sec": 1319.9}, False),
    ({"master_duration_sec": 119.9, "clip_duration_sec": 0.0}, False),
])
def test_out_of_set(change, expected):
    assert is_out_of_set_false_positive(**dict(BASE, **change)) is expected


def test_out_of_set_arguments():
    with pytest.raises(TypeError, match="is_out_of_set_false_positive"):
        is_out_of_set_false_positive(REVIEW, **{k: v for k, v in BASE.items() if k != "score"})
    with pytest.raises(TypeError, match="is_out_of_set_false_positive"):
        is_out_of_set_false_positive(**{k: v for k, v in BASE.items() if k != "bucket"})
    with pytest.raises(TypeError, match="is_out_of_set_false_positive"):
        is_out_of_set_false_positive(**BASE, extra=1)
    with pytest.raises(TypeError):
        is_out_of_set_false_positive(**dict(BASE, offset_sec="60"))
    numpy_args = dict(BASE, offset_sec=np.float64(60.0), clip_duration_sec=np.float64(1200.0))
    assert is_out_of_set_false_positive(**numpy_args) == True  # numpy bool


# --- per-device selection ---------------------------------------------------------------------

def R(name, status="auto_accepted", score=10.0, duration=None, gate=None, offset=0, device="D"):
    return SimpleNamespace(name=name, status=status, standard_score=score,
                           duration_seconds=duration, gate_reason=gate, offset_frames=offset,
                           device_id=device)


def test_select_device_result_pools():
    m5, m9 = R("m5", "manual_override", 5), R("m9", "manual_override", 9)
    a30 = R("a30", "auto_accepted", 30)
    assert select_device_result([m5, a30, m9], pick_earliest=False) is m9

    short, long_ = R("short", duration=None), R("long", duration=12.0)
    assert select_device_result([short, long_], pick_earliest=False) is long_
    zero = R("zero", duration=0.0)
    assert select_device_result([short, zero], pick_earliest=False) is short

    a = R("A", "pending_review", 50, gate="coverage", offset=1)
    b = R("B", "pending_review", 3, offset=9)
    c = R("C", "failed", 40, offset=4)
    assert select_device_result([a, b, c], pick_earliest=False) is b
    assert select_device_result([a, b, c], pick_earliest=True) is c
    gated = [R("G1", "failed", 1, gate="clock", offset=5), R("G2", "failed", 9, gate="clock", offset=5)]
    assert select_device_result(gated, pick_earliest=False) is gated[0]
    assert select_device_result(gated, pick_earliest=True) is gated[0]  # first on ties

    for earliest in (True, False):
        assert select_device_result([], pick_earliest=earliest) is None


def test_select_device_result_compares_like_python():
    # A single record is never compared, so an unorderable key does not matter.
    lone = R("lone", score=None)
    assert select_device_result([lone], pick_earliest=False) is lone
    with pytest.raises(TypeError):
        select_device_result([R("x", score=None), R("y", score=1.0)], pick_earliest=False)
    with pytest.raises(TypeError):
        select_device_result([R("x", offset=None), R("y")], pick_earliest=True)
    with pytest.raises(AttributeError):
        select_device_result([SimpleNamespace(status="auto_accepted")], pick_earliest=False)
    with pytest.raises(TypeError):
        select_device_result([R("x")], False)  # pick_earliest is keyword-only
    mixed = [R("i", score=np.int64(7)), R("f", score=np.float64(7.5)), R("g", score=7)]
    assert select_device_result(mixed, pick_earliest=False) is mixed[1]


def test_aggregate_offsets():
    d2a, d1a = R("d2a", offset=30, device="D2"), R("d1a", score=5, offset=10, device="D1")
    d2b, d1b = R("d2b", score=20, offset=50, device="D2"), R("d1b", score=9, offset=20, device="D1")
    results = [d2a, d1a, d2b, d1b]
    for audio in (None, set(), frozenset()):
        got = aggregate_offsets(results, audio)
        assert list(got.items()) == [("D2", 50), ("D1", 20)]
    assert aggregate_offsets(results, {"D1"}) == {"D2": 50, "D1": 10}
    assert aggregate_offsets(results, audio_device_ids=["D2"]) == {"D2": 30, "D1": 20}
    assert aggregate_offsets([]) == {}
    snapshot = [vars(r).copy() for r in results]
    aggregate_offsets(results, {"D1", "D2"})
    assert [vars(r) for r in results] == snapshot


def test_corvane_results_serve_as_records():
    from vontra_ko.config import CorvaneResult

    def cr(clip, device, status, score, offset, gate=None):
        return CorvaneResult(clip_id=clip, device_id=device, clip_name=clip + ".wav",
                             offset_frames=offset, offset_seconds=offset / 25,
                             standard_score=score, confidence_bucket="high", status=status,
                             gate_reason=gate)
    rs = [cr("a", "D", "auto_accepted", 9.0, 100), cr("b", "D", "auto_accepted", 12.0, 300),
          cr("c", "E", "failed", 1.0, 7, gate="coverage")]
    assert select_device_result(rs[:2], pick_earliest=False) is rs[1]
    assert aggregate_offsets(rs, {"D"}) == {"D": 100, "E": 7}
