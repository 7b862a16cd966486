"""Input normalisation, records and payload of the drift diagnostics."""
import dataclasses
import json
import math
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, strategies as st

from vontra_ko.modules.corvane import creepgauge as g


@pytest.mark.parametrize("value, expected", [
    (0.1, Fraction(1, 10)), (1e-07, Fraction(1, 10_000_000)), (-2.5, Fraction(-5, 2)),
    ("3/4", Fraction(3, 4)), (" -1.5e3 ", Fraction(-1500)), (Decimal("2.50"), Fraction(5, 2)),
    (Decimal("-1E+2"), Fraction(-100)), (7, Fraction(7)), (0, Fraction(0)),
    (np.float64(0.1), Fraction(1, 10)),
])
def test_fraction_reads_the_shortest_decimal_text(value, expected):
    got = g._fraction(value, "t")
    assert got == expected and type(got) is Fraction


def test_fraction_returns_a_fraction_itself():
    q = Fraction(3, 7)
    assert g._fraction(q, "t") is q


@pytest.mark.parametrize("value", [
    True, False, None, math.nan, math.inf, -math.inf, "inf", "nan", "Infinity", "1/0", "abc", "",
    Decimal("NaN"), Decimal("Infinity"), complex(1, 0), [1], np.int64(3), b"1",
    "1e999999999", Decimal("1e-999999999"), pytest.param("1" * 5000, id="long text"),
    pytest.param(10 ** 5000, id="long int"),
])
def test_fraction_refusals_name_the_parameter(value):
    with pytest.raises(ValueError, match="^hop_sec must be finite$") as caught:
        g._fraction(value, "hop_sec")
    error = caught.value
    assert error.__cause__ is None and (error.__context__ is None or error.__suppress_context__)


@given(st.floats(allow_nan=False, allow_infinity=False))
def test_fraction_of_floats_matches_their_repr(x):
    assert g._fraction(x, "t") == Fraction(float.__repr__(x))


@given(st.one_of(
    st.fractions().map(str),
    st.decimals(allow_nan=False, allow_infinity=False, places=6).map(str),
    st.from_regex(r"\A\s?[-+]?\d{0,6}(\.\d{0,4})?([eE][-+]?\d{1,3})?\s?\Z"),
))
def test_fraction_of_texts_matches_fraction(text):
    try:
        expected = Fraction(text)
    except (ValueError, ZeroDivisionError):
        with pytest.raises(ValueError, match="^t must be finite$"):
            g._fraction(text, "t")
    else:
        assert g._fraction(text, "t") == expected


@pytest.mark.parametrize("value, ok", [
    (1, True), (10 ** 30, True), (0, False), (-5, False), (True, False), (3.0, False),
    (np.int64(3), False), ("3", False),
])
def test_budget(value, ok):
    if ok:
        assert g._budget(value, "max_points") is value
    else:
        with pytest.raises(ValueError, match="^max_points must be a positive integer$"):
            g._budget(value, "max_points")


@pytest.mark.parametrize("seconds, count", [
    (Fraction(1, 96000), 0), (Fraction(3, 96000), 2), (Fraction(-1, 48000), -1), (Fraction(1, 3), 16000),
    (Fraction(20), 960000), (Fraction(0), 0),
])
def test_sample_count_rounds_the_float_product_half_to_even(seconds, count):
    assert g._sample_count(seconds, 48000, "window_sec") == count


@pytest.mark.parametrize("seconds, sr", [(Fraction(10) ** 400, 48000), (Fraction(10) ** 300, 10 ** 10),
                                         (Fraction(1), 10 ** 400)])
def test_sample_count_must_be_finite(seconds, sr):
    with pytest.raises(ValueError, match="^window_sec must have a finite sample count$") as caught:
        g._sample_count(seconds, sr, "window_sec")
    assert caught.value.__cause__ is None


MONO = "^RAW blocks must contain finite real mono samples$"


@pytest.mark.parametrize("value, message", [
    ([0.0, 1.0], "^RAW blocks must contain materialized numpy arrays$"),
    ((0.0,), "^RAW blocks must contain materialized numpy arrays$"),
    (memoryview(b"ab"), "^RAW blocks must contain materialized numpy arrays$"),
    (np.r_[np.zeros(4), np.nan], "^max_samples_per_block exceeded$"),
    (np.zeros((4, 2)), MONO), (np.zeros(4, dtype=bool), MONO), (np.zeros(4, dtype=complex), MONO),
    (np.array(1.0), MONO), (np.array(["a"]), MONO), (np.array([1, None], dtype=object), MONO),
    (np.r_[0.0, np.inf], MONO),
])
def test_array_refusals(value, message):
    with pytest.raises(ValueError, match=message):
        g._array(value, 4)


def test_array_conversions():
    ints = np.array([1, -2, 32767], dtype=np.int16)
    out = g._array(ints, 3)
    assert out.dtype == np.float64 and out.tolist() == [1.0, -2.0, 32767.0]
    x = np.array([0.5, -1.5, 2.0])
    assert np.array_equal(g._array(x, 3), x)
    assert np.array_equal(g._array(np.array([0.5, 1.0], dtype=">f4"), 2), [0.5, 1.0])
    assert g._array(np.zeros(0), 1).shape == (0,)


def test_cancel():
    g._cancel(None)
    g._cancel(lambda: 0)
    g._cancel(lambda: "")
    with pytest.raises(InterruptedError, match="^Drift measurement cancelled$"):
        g._cancel(lambda: 1)
    with pytest.raises(KeyError):
        g._cancel(lambda: {}["x"])


def params(**changes):
    values = dict(sample_rate=8000, base_offset_sec=Fraction(0), window_sec=Fraction(2), hop_sec=Fraction(3),
                  max_lag_sec=Fraction(1, 10), window_samples=16000, hop_samples=24000, max_lag_samples=800,
                  max_points=10, max_samples_per_block=100, max_blocks=3)
    return g.MeasurementParameters(**(values | changes))


def diagnostics(**changes):
    window = g.WindowMeasurement(Fraction(1), (Fraction(0), Fraction(2)), (Fraction(0), Fraction(2)), "0" * 64,
                                 Fraction(-3, 4))
    values = dict(reason="insufficient_centers", fit=None, parameters=params(),
                  points=(g.DelayPoint(Fraction(1), Fraction(-3, 4), Fraction(1, 4)),), windows=(window,),
                  read_intervals=(g.ReadInterval((Fraction(0), Fraction(2)), (Fraction(0), Fraction(2))),),
                  center_support_sec=(Fraction(1), Fraction(1)), windows_attempted=1, windows_used=1,
                  duplicate_windows=0, residuals_sec=(), residual_median_abs_sec=None,
                  residual_max_abs_sec=None, first_half_slope=None, second_half_slope=None)
    return g.DriftDiagnostics(**(values | changes))


def test_records_are_frozen_values_with_fixed_diagnostic_fields():
    d = diagnostics()
    assert d == diagnostics() and hash(d) == hash(diagnostics())
    assert (d.status, d.active, d.certified_domain, d.policy_version) == ("diagnostic", False, None, None)
    with pytest.raises(dataclasses.FrozenInstanceError):
        d.reason = "x"
    with pytest.raises(TypeError):
        diagnostics(status="certified")
    assert [f.name for f in dataclasses.fields(g.MeasurementParameters)] == [
        "sample_rate", "base_offset_sec", "window_sec", "hop_sec", "max_lag_sec", "window_samples",
        "hop_samples", "max_lag_samples", "max_points", "max_samples_per_block", "max_blocks"]


def test_payload():
    p = diagnostics().to_payload()
    assert list(p) == ["reason", "fit", "parameters", "points", "windows", "read_intervals",
                       "center_support_sec", "windows_attempted", "windows_used", "duplicate_windows",
                       "residuals_sec", "residual_median_abs_sec", "residual_max_abs_sec", "first_half_slope",
                       "second_half_slope", "status", "active", "certified_domain", "policy_version"]
    assert p["fit"] is None and p["active"] is False and p["status"] == "diagnostic"
    assert p["points"][0]["delay_sec"] == {"numerator": "-3", "denominator": "4"}
    assert p["read_intervals"][0]["source_sec"] == [{"numerator": "0", "denominator": "1"},
                                                    {"numerator": "2", "denominator": "1"}]
    assert p["parameters"]["window_samples"] == 16000 and p["windows_attempted"] == 1
    assert json.loads(json.dumps(p)) == p
    assert g._payload([Fraction(1, 2)]) == [Fraction(1, 2)]  # lists are left alone
    # Integers beyond the interpreter's 4300-digit text limit are written in full.
    text = g._payload(Fraction(10 ** 5000 + 1, 3))["numerator"]
    assert len(text) == 5001 and text.startswith("1000") and text.endswith("001")
