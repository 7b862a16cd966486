"""A clip's reading of its recorded start: what is usable, universal against local time
under several zones (daylight-saving gaps and folds included), and the start under a
device's clock choice. Local time is checked against Python's datetime."""

import datetime as dt
import math

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from reference import Model
from vontra_ko.modules.corvane import formerplace as fp
from vontra_ko.modules.ingest.dji_action_parser import parse_dji_filename

RS, Cand = fp.RecordedStart, fp._Candidates
ZONES = ["UTC", "Etc/GMT-1", "Etc/GMT-2", "Europe/Rome", "America/New_York", "Pacific/Chatham"]

JUNE_20_UTC = 1717272000.0    # 2024-06-01 20:00:00 UTC
NOON_UTC = 1717243200.0       # 2024-06-01 12:00:00 UTC


def usable(value, mtime_start, dji=None, duration=600.0):
    """_usable_recorded_start for a file whose modification time minus duration is mtime_start."""
    return fp._usable_recorded_start(value, dji, mtime_start + duration, duration)


# ---- fixed rows -------------------------------------------------------------------------

@pytest.mark.parametrize("zone, value, mtime_start, dji, expected", [
    # A camera set to local time (two hours ahead) stores 20:00 as universal time; the file
    # was written at 20:00 local, so the local reading matches.
    ("Etc/GMT-2", RS(JUNE_20_UTC, True), JUNE_20_UTC - 7200 + 20, None,
     Cand(JUNE_20_UTC, JUNE_20_UTC - 7200, True)),
    ("Europe/Rome", RS(JUNE_20_UTC, True), JUNE_20_UTC - 7200 + 20, None,
     Cand(JUNE_20_UTC, JUNE_20_UTC - 7200, True)),
    ("Europe/Rome", RS(JUNE_20_UTC, True), JUNE_20_UTC, None, Cand(JUNE_20_UTC, JUNE_20_UTC - 7200, False)),
    # 02:30 on the night of the spring change does not exist in Rome: read with the offset
    # before the change; in the repeated hour of autumn the earlier instant counts.
    ("Europe/Rome", RS(1711852200.0, True), 0.0, None, Cand(1711852200.0, 1711848600.0, False)),
    ("Europe/Rome", RS(1729996200.0, True), 0.0, None, Cand(1729996200.0, 1729989000.0, False)),
    # Microseconds survive, rounded half to even by datetime.
    ("Europe/Rome", RS(1717272000.1234567, True), 0.0, None, Cand(1717272000.1234567, 1717264800.123457, False)),
    ("UTC", RS(JUNE_20_UTC, True), 0.0, None, RS(JUNE_20_UTC, True)),
    # One hour ahead, wall time 12:00:00: references within a minute of it, inclusive.
    ("Etc/GMT-1", RS(NOON_UTC, True), NOON_UTC - 3600 + 30, None, Cand(NOON_UTC, NOON_UTC - 3600, True)),
    ("Etc/GMT-1", RS(NOON_UTC, True), NOON_UTC - 3600 + 60.5, None, Cand(NOON_UTC, NOON_UTC - 3600, False)),
    ("Etc/GMT-1", RS(NOON_UTC, True), NOON_UTC - 3600 + 60.5, dt.datetime(2024, 6, 1, 11, 59, 10),
     Cand(NOON_UTC, NOON_UTC - 3600, True)),
    # A name time that carries a zone is compared at its instant in local wall time.
    ("Etc/GMT-1", RS(NOON_UTC, True), 0.0,
     dt.datetime(2024, 6, 1, 10, 59, 30, tzinfo=dt.timezone.utc), Cand(NOON_UTC, NOON_UTC - 3600, True)),
    # Time conversion failures keep the zoned start without alternatives.
    ("Europe/Rome", RS(253402300800.0, True), 0.0, None, RS(253402300800.0, True)),   # year 10000
    ("Europe/Rome", RS(253402300799.0, True), 0.0, None, RS(253402300799.0, True)),   # local overflows
    ("Europe/Rome", RS(JUNE_20_UTC, True), math.nan, None, RS(JUNE_20_UTC, True)),
    ("Europe/Rome", RS(JUNE_20_UTC, True), 1e20, None, RS(JUNE_20_UTC, True)),
])
def test_zoned_readings(local_tz, zone, value, mtime_start, dji, expected):
    local_tz(zone)
    got = usable(value, mtime_start, dji)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("value, expected", [
    (RS(946684800.0, False), RS(946684800.0, False)),       # 2000-01-01 is usable
    (RS(946684799.9, True), None),
    (RS(math.nan, True), None),
    (RS(math.inf, False), None),
    (RS("1717272000", True), RS(1717272000.0, True)),         # float() of the epoch
    (RS("never", True), None),
    (RS(10 ** 400, True), None),
    (RS(None, True), None),
    ((JUNE_20_UTC, True), None),                               # only the record counts
    (None, None),
])
def test_usable_bounds(local_tz, value, expected):
    local_tz("UTC")
    assert usable(value, 0.0) == expected


def test_start_without_zone_is_given_back_whatever_the_file_says(local_tz):
    local_tz("Europe/Rome")
    assert fp._usable_recorded_start(RS(JUNE_20_UTC, False), dt.datetime(1, 1, 1), math.nan, "x") == \
        RS(JUNE_20_UTC, False)


# ---- against Python's datetime over many instants ------------------------------------

# Daylight-saving changes of 2024 (instant, offset before, offset after): Rome, New York,
# Chatham. Stored wall times near a change in local time lie at instant + offset.
TRANSITIONS = [(1711846800, 3600, 7200), (1729990800, 7200, 3600), (1710054000, -18000, -14400),
               (1730613600, -14400, -18000), (1712412000, 49500, 45900), (1727532000, 45900, 49500)]
CENTERS = sorted({t + o for t, a, b in TRANSITIONS for o in (0, a, b)})

epochs = st.one_of(
    st.floats(946684800.0, 4102444800.0),
    st.sampled_from(CENTERS).flatmap(lambda c: st.floats(c - 3 * 3600, c + 3 * 3600)))


@pytest.mark.parametrize("zone", ZONES)
@settings(suppress_health_check=[HealthCheck.function_scoped_fixture], max_examples=150)
@given(epoch=epochs, near=st.booleans(), delta=st.floats(-120.0, 120.0),
       dur=st.sampled_from([0.0, 0.5, 600.0]), dji_delta=st.none() | st.integers(-90, 90))
def test_readings_match_python_datetime(local_tz, zone, epoch, near, delta, dur, dji_delta):
    local_tz(zone)
    model = Model(fp, parse_dji_filename)
    wall = dt.datetime.fromtimestamp(epoch, dt.timezone.utc).replace(tzinfo=None)
    try:
        anchor = wall.timestamp() if near else epoch + 86400.0
    except (OverflowError, ValueError, OSError):
        anchor = epoch
    dji = None if dji_delta is None else wall + dt.timedelta(seconds=dji_delta)
    args = (RS(epoch, True), dji, anchor + delta + dur, dur)
    got = fp._usable_recorded_start(*args)
    assert got == model.usable(*args)
    assert type(got) is type(model.usable(*args))


# ---- the start under a clock choice -----------------------------------------------------

@pytest.mark.parametrize("reading, choice, expected", [
    (Cand(100.0, 50.0, True), "utc", (100.0, "utc")),
    (Cand(100.0, 50.0, False), "local", (50.0, "local")),
    (Cand(100.0, 50.0, False), "mtime", (50.0, "local")),
    (Cand(100.0, 50.0, False), "fallback", None),
    (RS(100.0, True), "local", (100.0, "utc")),
    (RS(100.0, False), "utc", (100.0, "local")),
    (None, "utc", None),
])
def test_file_start(reading, choice, expected):
    assert fp._file_start(reading, choice) == expected
