import datetime as dt
import inspect
import warnings
import zoneinfo

import numpy as np
import pytest

import vellumar
from vellumar import SingleTimeSeries

Invalid = vellumar.InvalidParameterError
UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
DESCRIPTORS = ("application_data=None, element_type=None, units=None, quantity_kind=None, unit_system=None, "
               "component_field=None, time_reference=None")


def hourly(n=24, name="load", start=T0, **kw):
    return SingleTimeSeries(start, "PT1H", np.arange(float(n)), name, **kw)


def test_constructor_basics():
    s = hourly()
    assert (s.length, len(s), s.resolution, s.element_type, s.time_reference) == (24, 24, "PT1H", "f64", "utc")
    assert s.initial_timestamp == T0 and s.initial_timestamp.tzinfo is UTC
    naive = hourly(start=dt.datetime(2024, 1, 1))
    assert naive.time_reference == "zoneless" and naive.initial_timestamp.tzinfo is None
    assert s.timestamps[:2] == [T0, T0 + dt.timedelta(hours=1)] and len(s.timestamps) == 24


def test_text_signatures():
    # The docstrings open with the signature, which the interpreter moves to __text_signature__.
    assert SingleTimeSeries.__text_signature__ == (
        f"(initial_timestamp, resolution, data, name, *, {DESCRIPTORS})")
    assert SingleTimeSeries.from_values.__text_signature__ == (
        f"($cls, initial_timestamp, resolution, values, name, *, {DESCRIPTORS})")
    assert SingleTimeSeries.from_timestamps.__text_signature__ == f"($cls, timestamps, data, name, *, {DESCRIPTORS})"
    assert list(inspect.signature(SingleTimeSeries.from_timestamps).parameters)[:3] == ["timestamps", "data", "name"]
    assert SingleTimeSeries.decoded_values.__text_signature__ == "($self)"


def test_resolution_forms():
    assert hourly() == SingleTimeSeries(T0, dt.timedelta(hours=1), np.arange(24.0), "load")
    with pytest.raises(TypeError, match="period must be a datetime.timedelta or an ISO-8601 duration string"):
        SingleTimeSeries(T0, 3600, np.arange(3.0), "x")
    with pytest.raises(Invalid):
        SingleTimeSeries(T0, "1 hour", np.arange(3.0), "x")


def test_zero_dimensional_data_has_length_zero():
    s = SingleTimeSeries(T0, "PT1H", np.array(1.0), "x")
    assert s.length == 0 and len(s) == 0 and not s


@pytest.mark.parametrize("bad, needle", [
    (dict(initial_timestamp="2024"), "initial_timestamp"),
    (dict(name=3), "name"),
    (dict(units=3), "units"),
])
def test_extraction_errors_name_the_argument(bad, needle):
    kw = dict(initial_timestamp=T0, resolution="PT1H", data=np.arange(3.0), name="x") | bad
    with pytest.raises(Exception) as info:
        SingleTimeSeries(**kw)
    assert f"while processing '{needle}'" in getattr(info.value, "__notes__", [])


def test_unsupported_dtype_and_non_array():
    with pytest.raises(Invalid, match="unsupported numpy dtype 'complex128'"):
        SingleTimeSeries(T0, "PT1H", np.zeros(3, dtype=complex), "x")
    with pytest.raises(AttributeError):
        SingleTimeSeries(T0, "PT1H", [1.0, 2.0], "x")


def test_data_is_a_new_writable_copy_each_time():
    s = hourly(3)
    a, b = s.data, s.data
    assert a is not b and np.array_equal(a, b) and a.flags.writeable and a.flags.owndata
    a[:] = 9
    assert np.array_equal(s.data, [0.0, 1.0, 2.0])


def test_descriptors_round_trip():
    s = hourly(3, units="MW", quantity_kind="power", unit_system="natural_units", component_field="p",
               application_data="{}", time_reference="-07:00", element_type="f64")
    assert (s.units, s.quantity_kind, s.unit_system, s.component_field, s.application_data, s.time_reference) == (
        "MW", "power", "natural_units", "p", "{}", "-07:00")
    assert s.initial_timestamp.utcoffset() == dt.timedelta(hours=-7)
    assert hourly(3).unit_system is None


def test_unit_system_is_exact():
    with pytest.raises(Invalid) as info:
        hourly(3, unit_system="Natural_Units")
    assert str(info.value) == "invalid unit_system \"Natural_Units\"; expected 'natural_units' or 'component_base'"


def test_element_type_is_not_checked_until_used():
    s = hourly(3, element_type="f32")
    assert s.element_type == "f32"
    with pytest.raises(Invalid):
        s.decoded_values()
    with pytest.raises(Invalid, match="unknown element_type"):
        hourly(3, element_type="f65")


def test_unknown_zone_warns_once_and_errors_under_a_filter():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s = hourly(3, time_reference="Nowhere/Atlantis")
    assert s.time_reference == "Nowhere/Atlantis"
    assert [w.category for w in caught] == [UserWarning]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            hourly(3, time_reference="Nowhere/Atlantis")


def test_decoded_values():
    assert hourly(3).decoded_values() is None
    assert SingleTimeSeries(T0, "PT1H", np.arange(3), "i").decoded_values() is None
    with pytest.raises(Invalid, match="stores f64 values"):
        SingleTimeSeries(T0, "PT1H", np.zeros((3, 2), dtype=np.int64), "i", element_type="tuple(2,f64)").decoded_values()
    pairs = SingleTimeSeries(T0, "PT1H", np.arange(4.0).reshape(2, 2), "t", element_type="tuple(2,f64)")
    assert pairs.decoded_values() == [[0.0, 1.0], [2.0, 3.0]]


def test_equality_rules():
    a = hourly(3)
    assert a == hourly(3) and not (a != hourly(3))
    assert a != hourly(3, name="other")
    assert a != hourly(3, time_reference="+00:00")  # same instants, another spelling
    assert (a == 1) is False and a != "x"
    with pytest.raises(TypeError):
        a < a
    with pytest.raises(TypeError):
        hash(a)
    nan1 = np.array([np.nan])
    nan2 = nan1.view(np.uint64) | np.uint64(1)
    x = SingleTimeSeries(T0, "PT1H", nan1, "n")
    assert x == SingleTimeSeries(T0, "PT1H", nan1.copy(), "n")
    assert x != SingleTimeSeries(T0, "PT1H", nan2.view(np.float64), "n")
    assert SingleTimeSeries(T0, "PT1H", np.array([0.0]), "z") != SingleTimeSeries(T0, "PT1H", np.array([-0.0]), "z")


def test_repr():
    s = SingleTimeSeries(dt.datetime(2024, 1, 1, 6, tzinfo=UTC), "PT1H", np.zeros((24, 3)), 'a"b\\c\t')
    assert repr(s) == ('SingleTimeSeries(name="a\\"b\\\\c\\t", initial_timestamp=2024-01-01 06:00:00 UTC, '
                       "length=24, resolution=PT1H, shape=[24, 3], time_reference=utc)")
    naive = SingleTimeSeries(dt.datetime(2024, 1, 1, 0, 0, 0, 250000), "P1M", np.zeros(2), "m")
    assert repr(naive).endswith("initial_timestamp=2024-01-01 00:00:00.250 UTC, length=2, resolution=P1M, "
                                "shape=[2], time_reference=zoneless)")


def test_zone_spelling_of_attributes():
    denver = zoneinfo.ZoneInfo("America/Denver")
    s = SingleTimeSeries(dt.datetime(2024, 1, 1, tzinfo=denver), "PT1H", np.zeros(2), "d")
    assert s.time_reference == "America/Denver"
    assert s.initial_timestamp.tzinfo == denver and s.initial_timestamp == dt.datetime(2024, 1, 1, tzinfo=denver)


def test_from_values():
    s = SingleTimeSeries.from_values(T0, "PT1H", [{"proportional": 1, "constant": 2}] * 3, "cost")
    assert (s.element_type, s.length, s.data.shape) == ("linear_function", 3, (3, 2))
    assert s.decoded_values() == [{"proportional": 1.0, "constant": 2.0}] * 3
    t = SingleTimeSeries.from_values(T0, "PT1H", [(1, 2, 3), (4, 5, 6)], "tup")
    assert t.element_type == "tuple(3,f64)"
    with pytest.raises(Invalid, match="is a scalar"):
        SingleTimeSeries.from_values(T0, "PT1H", [1.0], "x", element_type="f64")
    with pytest.raises(Invalid, match="cannot infer an element_type from an empty `values`"):
        SingleTimeSeries.from_values(T0, "PT1H", [], "x")
    with pytest.raises(Invalid, match="disagrees with the values"):
        SingleTimeSeries.from_values(T0, "PT1H", [(1, 2)], "x", element_type="linear_function")
    with pytest.raises(Invalid):
        SingleTimeSeries.from_values(T0, "PT1H", [(1, 2), (1, 2, 3)], "ragged")
    empty = SingleTimeSeries.from_values(T0, "PT1H", [], "e", element_type="linear_function")
    assert empty.length == 0 and empty.element_type == "linear_function"


def test_from_timestamps_infers_the_grid():
    stamps = [T0 + dt.timedelta(hours=i) for i in range(4)]
    s = SingleTimeSeries.from_timestamps(stamps, np.arange(4.0), "x")
    assert s == SingleTimeSeries(T0, "PT1H", np.arange(4.0), "x")
    months = [dt.datetime(2024, m, 1, tzinfo=UTC) for m in (1, 2, 3)]
    assert SingleTimeSeries.from_timestamps(months, np.zeros(3), "m").resolution == "P1M"
    years = [dt.datetime(y, 1, 1, tzinfo=UTC) for y in (2020, 2021, 2022)]
    assert SingleTimeSeries.from_timestamps(years, np.zeros(3), "y").resolution == "P1Y"
    assert SingleTimeSeries.from_timestamps(months[:2], np.zeros(2), "m").resolution == "P31D"


def test_from_timestamps_across_a_daylight_saving_change():
    denver = zoneinfo.ZoneInfo("America/Denver")
    first = dt.datetime(2024, 11, 3, 6, tzinfo=UTC)  # local midnight, before the autumn change
    stamps = [(first + dt.timedelta(hours=i)).astimezone(denver) for i in range(5)]
    s = SingleTimeSeries.from_timestamps(stamps, np.zeros(5), "dst")
    assert (s.resolution, s.time_reference) == ("PT1H", "America/Denver")
    wall = [dt.datetime(2024, 11, 3, h, tzinfo=denver) for h in range(4)]  # 01:00 is ambiguous: fold=0
    with pytest.raises(Invalid, match="timestamps are not on a regular grid: index 2"):
        SingleTimeSeries.from_timestamps(wall, np.zeros(4), "dst")


@pytest.mark.parametrize("stamps, n, message", [
    ([T0], 1, "cannot infer a resolution from 1 timestamp(s)"),
    ([T0, T0], 2, "timestamps must be strictly increasing, but index 1"),
    ([T0, T0 + dt.timedelta(hours=1), T0 + dt.timedelta(hours=2)], 2,
     "SingleTimeSeries::from_timestamps: 3 timestamps for 2 value(s); the vector must have one entry per time step"),
    ([T0, dt.datetime(2024, 1, 1, 1)], 2,
     "timestamps disagree about how they are spelled: element 0 is utc but element 1 is zoneless"),
])
def test_from_timestamps_refusals(stamps, n, message):
    with pytest.raises(Invalid) as info:
        SingleTimeSeries.from_timestamps(stamps, np.zeros(n), "x")
    assert str(info.value).startswith(message)


def test_from_timestamps_refuses_a_string():
    with pytest.raises(TypeError):
        SingleTimeSeries.from_timestamps("2024", np.zeros(4), "x")


def test_monthly_grid_from_month_end():
    s = SingleTimeSeries(dt.datetime(2024, 1, 31, tzinfo=UTC), "P1M", np.zeros(3), "m")
    assert [t.day for t in s.timestamps] == [31, 29, 31]


def test_series_are_not_tied_to_a_thread():
    import threading
    s = hourly(3)
    out = []
    th = threading.Thread(target=lambda: out.append((len(s), s.name, s == hourly(3))))
    th.start()
    th.join()
    assert out == [(3, "load", True)]


def test_a_grid_past_year_9999_is_refused_when_materialised():
    s = SingleTimeSeries(dt.datetime(9999, 12, 31, 23, tzinfo=UTC), "PT1H", np.zeros(3), "late")
    assert s.length == 3 and "9999-12-31 23:00:00 UTC" in repr(s)
    with pytest.raises(Invalid):
        s.timestamps
