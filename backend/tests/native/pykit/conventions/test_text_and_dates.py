"""Text grammars, regular expressions, Unicode rules and local time, by the interpreter."""

import datetime
import decimal
import itertools
import os
import re
import time
from fractions import Fraction
from pathlib import PurePosixPath

import pytest
from hypothesis import given, strategies as st

import _pykit_example as ex
from oracle import same_outcome

ALL_TEXT = st.text(st.characters(codec=None, categories=None), max_size=12)
NUMERIC_TEXT = st.lists(st.sampled_from(list("0123456789+-_./eE xabo \t\n٣٤۵") +
                                        ["nan", "inf", "0x", "1e5"]),
                        max_size=8).map("".join)


# ---- Grammars ----------------------------------------------------------------------------

@pytest.mark.parametrize("text", ["1/3", " -3/6 ", "1.5e-3", "1_000", "1/0", "abc", "1 /3",
                                  "٣/٤", "+.5", "1e", "", "1/-3", "0x10"])
def test_fraction_text(text):
    same_outcome(ex.parse_fraction, Fraction, text)


@pytest.mark.parametrize("text, base", [("0x1F", 0), ("0o17", 0), ("0b11", 0), ("017", 0),
                                        ("1_000", 10), (" 12 ", 10), ("١٢", 10), ("", 10),
                                        ("0x_1", 0), ("12", 1), ("z", 36)])
def test_int_text(text, base):
    same_outcome(ex.parse_int, int, text, base)


@pytest.mark.parametrize("x", ["nan", "-inf", "Infinity", "1_0.5", "١.٥", " 1e3 ", "0x1p3",
                               "abc", "", Fraction(1, 3), decimal.Decimal("0.1"), 10**400, True])
def test_float_conversion(x):
    same_outcome(ex.parse_float, float, x)


@given(NUMERIC_TEXT)
def test_grammar_fuzz(text):
    same_outcome(ex.parse_fraction, Fraction, text)
    same_outcome(ex.parse_int, int, text, 0)
    same_outcome(ex.parse_float, float, text)


def test_decimal_uses_the_module_context_not_the_threads():
    assert str(ex.quantize_ms("1.0005")) == "1.000" and str(ex.quantize_ms("1.0015")) == "1.002"
    with decimal.localcontext() as ctx:
        ctx.prec = 3
        ctx.rounding = decimal.ROUND_UP
        ctx.traps[decimal.InvalidOperation] = False
        assert str(ex.quantize_ms("2.71828")) == "2.718"
        with pytest.raises(decimal.InvalidOperation):
            ex.quantize_ms("abc")
        with pytest.raises(decimal.InvalidOperation):
            ex.quantize_ms("1e30")                          # needs more than 28 digits


# ---- Regular expressions and str rules ---------------------------------------------------

@pytest.mark.parametrize("text", ["01:00:00:00", "01:00:00;00\n", "01:00:00:00 ", "1:00:00:00",
                                  "٠١:00:00:00", "01:00:00:00\n\n", "01:00:00.00"])
def test_pattern_compiled_at_init(text):
    assert isinstance(ex._TC_RE, re.Pattern)
    m = re.match(r"^(\d{2}):(\d{2}):(\d{2})([:;])(\d{2})$", text)
    assert ex.tc_fields(text) == (m.groups() if m else None)


def test_unicode_rules_table():
    assert ex.same_folded("Straße", "STRASSE") and ex.same_folded("\u212a", "k")
    assert ex.clean_name("\x1c\x1f name \x1e\u3000") == "name"
    assert ex.count_alpha("a\u0301bß1") == 3                     # combining mark is not L*
    assert ex.stem("dir/clip.tar.gz") == "clip.tar" and ex.stem("/x/.hidden") == ".hidden"


@given(ALL_TEXT, ALL_TEXT)
def test_unicode_fuzz(a, b):
    assert ex.same_folded(a, b) == (a.casefold() == b.casefold())
    assert ex.clean_name(a) == a.strip()
    assert ex.count_alpha(a) == sum(c.isalpha() for c in a)
    assert ex.tc_fields(a) is None or ex.tc_fields(a) == \
        re.match(r"^(\d{2}):(\d{2}):(\d{2})([:;])(\d{2})$", a).groups()


# ---- Dates and local time ------------------------------------------------------------------

ZONES = ["UTC", "Europe/Rome", "America/New_York", "Pacific/Chatham", "Etc/GMT-2"]
# Around the 2021 changes of the zones above (UTC instants), and far from them.
INSTANTS = [1616893200, 1635642000, 1615705200, 1636264800, 1617458400, 1632578400, 0,
            1700000000]
FRACTIONS = [0.0, 0.5e-6, 1.5e-6, 2.5e-6, -0.5e-6, 0.9999995, -1800.0, 1800.0, 3599.9999996]


@pytest.mark.parametrize("tz", ZONES)
def test_local_time_follows_the_zone(local_tz, tz):
    local_tz(tz)
    for t in INSTANTS:
        for f in FRACTIONS:
            ts = t + f
            got, want = ex.local_dt(ts), datetime.datetime.fromtimestamp(ts)
            assert (got, got.fold) == (want, want.fold), (tz, ts)
            assert ex.local_ts(got) == want.timestamp()
    # Naive local times in gaps and folds, both folds.
    for t in INSTANTS:
        wall = datetime.datetime.utcfromtimestamp(t)
        for dt in (wall, wall.replace(fold=1), wall + datetime.timedelta(minutes=30)):
            same_outcome(ex.local_ts, datetime.datetime.timestamp, dt)
    a, b = datetime.datetime(2021, 3, 28, 3, 30), datetime.datetime(2021, 3, 28, 1, 30)
    assert ex.seconds_between(a, b) == 7200.0                # naive: no DST applied
    for bad in (1e20, -1e20, float("nan"), float("inf"), 253402300800):
        same_outcome(ex.local_dt, datetime.datetime.fromtimestamp, bad)


@pytest.mark.parametrize("text", ["2021-03-28T02:30:00", "2021-03-28 02:30", "2021-03-28",
                                  "2021-03-28T02:30:00.1234567", "20210328", "2021-W12",
                                  "2021-03-28T25:00", "2021-03-28T02:30:00+01:00"])
def test_iso_format_grammar(text):
    same_outcome(ex.parse_iso, datetime.datetime.fromisoformat, text)


@pytest.mark.parametrize("text, fmt", [("2021-03-28 02:30:00", "%Y-%m-%d %H:%M:%S"),
                                       ("٢٠٢١-03-28", "%Y-%m-%d"), ("2021-02-30", "%Y-%m-%d"),
                                       ("28/03/21", "%d/%m/%y"), ("x", "%Y")])
def test_strptime_grammar(text, fmt):
    same_outcome(ex.parse_time, datetime.datetime.strptime, text, fmt)


# ---- POSIX file names ----------------------------------------------------------------------

# Separators, dots, a lone surrogate and a character beyond the BMP (the three widths of
# str storage): every string of up to five of them.
PATH_ALPHABET = ["a", ".", "/", "x", "\udc80", "\U0001d11e"]
PATH_TEXT = st.text(st.one_of(st.sampled_from("./"), st.characters(codec=None, categories=None)),
                    max_size=16)


def same_name_and_stem(path):
    for kit, attr in ((ex.name, "name"), (ex.stem, "stem")):
        kind, *got = same_outcome(kit, lambda p: getattr(PurePosixPath(p), attr), path)
        assert kind == "raise" or type(got[0]) is str, (path, got)


def test_posix_name_and_stem_exhaustive_over_short_paths():
    for length in range(6):
        for chars in itertools.product(PATH_ALPHABET, repeat=length):
            same_name_and_stem("".join(chars))


@given(PATH_TEXT)
def test_posix_name_and_stem_over_text(path):
    same_name_and_stem(path)


class StrWithOwnStr(str):
    def __str__(self):
        return "elsewhere/other.name"


class FsPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("path", [PurePosixPath("d/clip.mov"), FsPath("/a/b.tar.gz"),
                                  FsPath(b"/a/b.c"), StrWithOwnStr("d/clip.mov"),
                                  b"d/clip.mov", 3, None])
def test_posix_name_and_stem_of_other_arguments_follow_pathlib(path):
    same_name_and_stem(path)
