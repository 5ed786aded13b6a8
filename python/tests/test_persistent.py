import datetime as dt
import zoneinfo

import numpy as np
import pytest

import vellumar
from vellumar import PersistentTimeSeries

Invalid = vellumar.InvalidParameterError
UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
T6 = dt.datetime(2024, 1, 1, 6, tzinfo=UTC)


@pytest.fixture
def steps():
    return PersistentTimeSeries([T0, T6], np.array([1.0, 2.0]), "tariff")


@pytest.mark.parametrize(
    "at, index, value, breakpoint",
    [
        (T0, 0, 1.0, T0),
        (dt.datetime(2024, 1, 1, 3, tzinfo=UTC), 0, 1.0, T0),
        (T6 - dt.timedelta(milliseconds=1), 0, 1.0, T0),
        (T6, 1, 2.0, T6),
        (dt.datetime(2034, 1, 1, tzinfo=UTC), 1, 2.0, T6),
        # Another zone names the same instant: 07:00 in Paris is 06:00 UTC.
        (dt.datetime(2024, 1, 1, 7, tzinfo=zoneinfo.ZoneInfo("Europe/Paris")), 1, 2.0, T6),
    ],
)
def test_evaluation(steps, at, index, value, breakpoint):
    assert steps.index_at(at) == index
    v = steps.value_at(at)
    assert isinstance(v, np.float64) and v == value
    b = steps.breakpoint_at(at)
    assert b == breakpoint and b.tzinfo is UTC


def test_before_the_first_breakpoint(steps):
    at = dt.datetime(2023, 12, 31, 23, tzinfo=UTC)
    message = ("PersistentTimeSeries 'tariff' has no value at 2023-12-31 23:00:00 UTC: it is before the first breakpoint "
               "2024-01-01 00:00:00 UTC, where a step function is undefined")
    for method in (steps.value_at, steps.index_at, steps.breakpoint_at):
        with pytest.raises(Invalid) as e:
            method(at)
        assert str(e.value) == message


def test_no_breakpoints():
    empty = PersistentTimeSeries([], np.zeros(0), "none")
    with pytest.raises(Invalid) as e:
        empty.value_at(dt.datetime(2024, 1, 1, 0, 0, 0, 250000, tzinfo=UTC))
    assert str(e.value) == "PersistentTimeSeries 'none' has no breakpoints, so it has no value at 2024-01-01 00:00:00.250 UTC"
    # A naive instant fails the spelling check first: the empty series records no spelling.
    with pytest.raises(Invalid) as e:
        empty.value_at(dt.datetime(2024, 1, 1))
    assert str(e.value) == (
        "the query bounds carry no zone, but this series records instants (time_reference unspecified); a wall clock "
        "does not name one, and the store will not guess a zone for it"
    )


def test_spelling_must_fit_the_series(steps):
    with pytest.raises(Invalid) as e:
        steps.value_at(dt.datetime(2024, 1, 1, 3))
    assert str(e.value) == (
        'the query bounds carry no zone, but this series records instants (time_reference "utc"); a wall clock '
        "does not name one, and the store will not guess a zone for it"
    )
    wall = PersistentTimeSeries([dt.datetime(2024, 1, 1)], np.array([5]), "wall")
    assert wall.value_at(dt.datetime(2030, 1, 1)) == 5
    with pytest.raises(Invalid) as e:
        wall.index_at(T0)
    assert str(e.value) == (
        'the query bounds name an instant, but this series is zoneless (time_reference "zoneless"); its timestamps '
        "are wall clocks, so there is no defined mapping from an instant onto them"
    )


def test_value_at_returns_the_row_of_an_element_array():
    s = PersistentTimeSeries([T0, T6], np.arange(6, dtype=np.int32).reshape(2, 3), "rows")
    v = s.value_at(T6)
    assert v.shape == (3,) and v.dtype == np.dtype("<i4") and v.tolist() == [3, 4, 5]
    v[:] = 0  # a new array
    assert s.value_at(T6).tolist() == [3, 4, 5]
    b = PersistentTimeSeries([T0], np.array([True]), "flag").value_at(T6)
    assert isinstance(b, np.bool_) and b


def test_breakpoint_keeps_the_series_spelling():
    paris = zoneinfo.ZoneInfo("Europe/Paris")
    s = PersistentTimeSeries([dt.datetime(2024, 7, 1, tzinfo=paris)], np.zeros(1), "x")
    b = s.breakpoint_at(T6.replace(month=8))
    assert b.tzinfo == paris and b == dt.datetime(2024, 7, 1, tzinfo=paris)


def test_at_argument_errors(steps):
    with pytest.raises(Invalid) as e:
        steps.value_at("2024-01-01")
    assert "while processing 'at'" in e.value.__notes__
    with pytest.raises(TypeError):
        steps.value_at()
    assert steps.index_at(at=T6) == 1
