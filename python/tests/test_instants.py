import datetime as dt
import warnings
import zoneinfo

import pytest

import _vellumar_testing as t
import vellumar

UTC = dt.timezone.utc


class NoOffset(dt.tzinfo):
    def utcoffset(self, d):
        return None


class Keyed(dt.tzinfo):
    """A tzinfo with a `key` attribute and a fixed offset of five hours."""

    def __init__(self, key):
        self.key = key

    def utcoffset(self, d):
        return dt.timedelta(hours=5)


@pytest.mark.parametrize(
    "value, instant, reference",
    [
        (dt.datetime(2024, 3, 1, 12), "2024-03-01T12:00:00", "zoneless"),
        (dt.datetime(2024, 3, 1, 12, tzinfo=NoOffset()), "2024-03-01T12:00:00", "zoneless"),
        (dt.datetime(2024, 3, 1, 12, tzinfo=UTC), "2024-03-01T12:00:00", "utc"),
        (dt.datetime(2024, 3, 1, 12, tzinfo=dt.timezone(dt.timedelta(0))), "2024-03-01T12:00:00", "utc"),
        (dt.datetime(2024, 3, 1, 12, tzinfo=dt.timezone(dt.timedelta(0), "Z0")), "2024-03-01T12:00:00", "+00:00"),
        (dt.datetime(2024, 3, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))),
         "2024-03-01T06:30:00", "+05:30"),
        (dt.datetime(2024, 3, 1, 12, tzinfo=dt.timezone(-dt.timedelta(hours=7))), "2024-03-01T19:00:00", "-07:00"),
        (dt.datetime(2024, 7, 1, 12, tzinfo=zoneinfo.ZoneInfo("America/Denver")), "2024-07-01T18:00:00",
         "America/Denver"),
        (dt.datetime(2024, 3, 1, 12, tzinfo=zoneinfo.ZoneInfo("UTC")), "2024-03-01T12:00:00", "UTC"),
        (dt.datetime(2024, 3, 1, 12, 0, 0, 123, tzinfo=UTC), "2024-03-01T12:00:00.000123", "utc"),
        # A `key` that is no zone name falls through to the offset rules.
        (dt.datetime(2024, 3, 1, 12, tzinfo=Keyed("utc")), "2024-03-01T07:00:00", "+05:00"),
        (dt.datetime(2024, 3, 1, 12, tzinfo=Keyed("+05:00")), "2024-03-01T07:00:00", "+05:00"),
        (dt.datetime(2024, 3, 1, 12, tzinfo=Keyed("")), "2024-03-01T07:00:00", "+05:00"),
        (dt.datetime(2024, 3, 1, 12, tzinfo=Keyed(5)), "2024-03-01T07:00:00", "+05:00"),
        (dt.datetime(2024, 3, 1, 12, tzinfo=Keyed("Europe/Paris")), "2024-03-01T07:00:00", "Europe/Paris"),
    ],
)
def test_read_instant(value, instant, reference):
    assert t.read_instant(value) == (instant, reference)


@pytest.mark.parametrize(
    "value, message",
    [
        (dt.date(2024, 3, 1), "expected a datetime, got date"),
        ("2024-03-01", "expected a datetime, got str"),
        (dt.datetime(2024, 3, 1, tzinfo=dt.timezone(dt.timedelta(seconds=30))),
         "the timestamp's UTC offset is 30 seconds, which is not a whole number of minutes; the store records an "
         "offset in minutes, so this spelling cannot be stored faithfully"),
        (dt.datetime(2024, 3, 1, tzinfo=dt.timezone(dt.timedelta(minutes=1, microseconds=500000))),
         "the timestamp's UTC offset is 60.5 seconds, which is not a whole number of minutes; the store records an "
         "offset in minutes, so this spelling cannot be stored faithfully"),
    ],
)
def test_read_instant_refusals(value, message):
    with pytest.raises(vellumar.InvalidParameterError) as info:
        t.read_instant(value)
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'value'"]


def test_read_instant_passes_python_errors_on():
    class Broken(dt.tzinfo):
        def utcoffset(self, d):
            raise LookupError("no offset today")

    with pytest.raises(LookupError, match="no offset today"):
        t.read_instant(dt.datetime(2024, 3, 1, tzinfo=Broken()))


def test_vector_reference():
    a = dt.datetime(2024, 1, 1, tzinfo=UTC)
    b = dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=1)))
    assert t.vector_reference([]) is None
    assert t.vector_reference([a, a]) == "utc"
    with pytest.raises(vellumar.InvalidParameterError) as info:
        t.vector_reference([a, b])
    assert str(info.value) == (
        "timestamps disagree about how they are spelled: element 0 is utc but element 1 is +01:00; "
        "one series records one spelling"
    )


@pytest.mark.parametrize(
    "reference, expected",
    [
        (None, dt.datetime(2024, 3, 1, 12, 0, 0, 250000, tzinfo=UTC)),
        ("utc", dt.datetime(2024, 3, 1, 12, 0, 0, 250000, tzinfo=UTC)),
        ("+05:30", dt.datetime(2024, 3, 1, 17, 30, 0, 250000, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30)))),
        ("zoneless", dt.datetime(2024, 3, 1, 12, 0, 0, 250000)),
        ("America/Denver", dt.datetime(2024, 3, 1, 5, 0, 0, 250000, tzinfo=zoneinfo.ZoneInfo("America/Denver"))),
    ],
)
def test_spell_instant(reference, expected):
    got = t.spell_instant("2024-03-01T12:00:00.250Z", reference)
    assert got == expected
    assert got.tzinfo == expected.tzinfo
    assert (got.year, got.month, got.day, got.hour, got.minute, got.microsecond) == (
        expected.year, expected.month, expected.day, expected.hour, expected.minute, expected.microsecond)


def test_spelling_round_trips():
    for value in [
        dt.datetime(2024, 3, 1, 12, 0, 0, 123),
        dt.datetime(2024, 3, 1, 12, tzinfo=zoneinfo.ZoneInfo("UTC")),
        dt.datetime(2024, 3, 1, 12, tzinfo=dt.timezone(-dt.timedelta(hours=7))),
    ]:
        text, reference = t.read_instant(value)
        back = t.spell_instant(text + "Z", reference)
        assert back == value and back.tzinfo == value.tzinfo


def test_spell_instant_truncates_below_the_microsecond():
    assert t.spell_instant("2024-03-01T12:00:00.000123999Z").microsecond == 123


def test_unknown_zone_warns_once_per_instant_and_answers_in_utc():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = t.spell_instants(["2024-03-01T12:00:00Z", "2024-03-01T13:00:00Z"], "Nowhere/Atlantis")
    assert got == [dt.datetime(2024, 3, 1, 12, tzinfo=UTC), dt.datetime(2024, 3, 1, 13, tzinfo=UTC)]
    assert all(g.tzinfo is UTC for g in got)
    assert [w.category for w in caught] == [UserWarning, UserWarning]
    assert str(caught[0].message) == (
        'time_reference names the IANA zone "Nowhere/Atlantis", which this interpreter\'s tz database does not '
        "have; the instants are stored either way, but rendering them in that zone needs a database that knows it "
        "(try installing or updating the tzdata package)"
    )
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            t.spell_instant("2024-03-01T12:00:00Z", "Nowhere/Atlantis")


@pytest.mark.parametrize(
    "reference, text",
    [
        ("utc", "2024-03-01T12:00:00.250+00:00"),
        ("-07:00", "2024-03-01T12:00:00.250+00:00"),
        ("America/Denver", "2024-03-01T12:00:00.250+00:00"),
        (None, "2024-03-01T12:00:00.250+00:00"),
        ("zoneless", "2024-03-01T12:00:00.250"),
    ],
)
def test_render_catalog_timestamp(reference, text):
    assert t.render_catalog_timestamp("2024-03-01T12:00:00.250Z", reference) == text


@pytest.mark.parametrize(
    "instant, text",
    [
        ("2024-03-01T12:00:00Z", "2024-03-01T12:00:00+00:00"),
        ("2024-03-01T12:00:00.000123Z", "2024-03-01T12:00:00.000123+00:00"),
        ("2024-03-01T12:00:00.000000007Z", "2024-03-01T12:00:00.000000007+00:00"),
    ],
)
def test_render_catalog_timestamp_fractions(instant, text):
    assert t.render_catalog_timestamp(instant) == text


@pytest.mark.parametrize(
    "value, iso",
    [
        ("PT1H", "PT1H"),
        (dt.timedelta(hours=1), "PT1H"),
        ("P1M", "P1M"),
        (dt.timedelta(days=1, milliseconds=5), t.to_period("P1DT0.005S")),
        (dt.timedelta(0), "PT0S"),
    ],
)
def test_periods(value, iso):
    assert t.to_period(value) == iso


def test_period_refusals():
    with pytest.raises(TypeError) as info:
        t.to_period(3600)
    assert str(info.value) == "period must be a datetime.timedelta or an ISO-8601 duration string"
    with pytest.raises(vellumar.InvalidParameterError) as info:
        t.to_period("1 hour")
    assert str(info.value) == "invalid parameter: invalid ISO-8601 period '1 hour'"


def test_the_unknown_zone_warning_points_at_the_calling_line():
    def spell():
        return t.spell_instant("2024-03-01T12:00:00Z", "Nowhere/Atlantis")

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        spell()
    assert caught[0].filename == __file__
    assert caught[0].lineno == spell.__code__.co_firstlineno + 1
