import datetime as dt
import sys
import zoneinfo

import numpy as np
import pyarrow as pa
import pytest

import vellumar
from vellumar import Deterministic, NonSequentialTimeSeries, PersistentTimeSeries, SingleTimeSeries

Invalid = vellumar.InvalidParameterError
UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
HOUR = dt.timedelta(hours=1)
WEST = dt.timezone(dt.timedelta(hours=-7))
PARIS = zoneinfo.ZoneInfo("Europe/Paris")
NO_PYARROW = ("to_arrow() requires pyarrow, which vellumar does not install by default. Install it with `pip install "
              "'vellumar[arrow]'` (or `pip install pyarrow`).")


def stamps(n, start=T0, step=HOUR):
    return [start + i * step for i in range(n)]


def metadata(table):
    return {k.decode(): v.decode() for k, v in table.schema.metadata.items()}


def table(ts, values, md=None, unit="ms", tz="UTC"):
    return pa.table({"timestamp": pa.array(ts, type=pa.timestamp(unit, tz=tz)), "value": values}, metadata=md)


# --- Writing: the layout as pyarrow sees it --------------------------------------------------------


@pytest.mark.parametrize("cls", [SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries])
def test_plain_series_layout(cls):
    data = np.array([1.5, -2.0, 3.25])
    s = (SingleTimeSeries(T0, "PT1H", data, "load") if cls is SingleTimeSeries else cls(stamps(3), data, "load"))
    t = s.to_arrow()
    assert t.column_names == ["timestamp", "value"]
    assert t.schema.field("timestamp").type == pa.timestamp("ms", tz="UTC")
    assert t.schema.field("value").type == pa.float64()
    assert t.column("timestamp").to_pylist() == stamps(3)
    assert t.column("value").to_pylist() == [1.5, -2.0, 3.25]
    expected = {"element_shape": "[]", "element_type": "f64", "name": "load", "time_reference": "utc",
                "time_series_type": cls.__name__}
    if cls is SingleTimeSeries:
        expected["resolution"] = "PT1H"
    assert metadata(t) == expected
    assert list(t.schema.metadata) == sorted(t.schema.metadata)


def test_descriptors_go_into_the_metadata():
    s = NonSequentialTimeSeries(stamps(1), np.zeros(1), "x", units="MW", quantity_kind="power",
                                unit_system="natural_units", component_field="max_active_power",
                                application_data='{"k": 1}')
    md = metadata(s.to_arrow())
    assert (md["units"], md["quantity_kind"], md["unit_system"], md["component_field"], md["application_data"]) == (
        "MW", "power", "natural_units", "max_active_power", '{"k": 1}')


@pytest.mark.parametrize(
    "ts, tz, reference",
    [
        ([dt.datetime(2024, 1, 1, 5), dt.datetime(2024, 1, 1, 6)], None, "zoneless"),
        ([dt.datetime(2024, 1, 1, 5, tzinfo=WEST), dt.datetime(2024, 1, 2, tzinfo=WEST)], "-07:00", "-07:00"),
        ([dt.datetime(2024, 7, 1, tzinfo=PARIS), dt.datetime(2024, 7, 2, tzinfo=PARIS)], "Europe/Paris", "Europe/Paris"),
        ([], "UTC", None),
    ],
)
def test_timestamp_column_zone(ts, tz, reference):
    s = NonSequentialTimeSeries(ts, np.zeros(len(ts)), "x")
    t = s.to_arrow()
    assert t.schema.field("timestamp").type == pa.timestamp("ms", tz=tz)
    assert metadata(t)["time_reference"] == (reference or "unspecified")
    raw = t.column("timestamp").cast(pa.int64()).to_pylist()
    if tz is None:  # the wall clock, stored as if it were UTC
        assert raw == [int(x.replace(tzinfo=UTC).timestamp() * 1000) for x in ts]
    else:
        assert raw == [int(x.timestamp() * 1000) for x in ts]
    back = NonSequentialTimeSeries.from_arrow(t)
    assert back.time_reference == reference and back.timestamps == ts


def test_unknown_zone_is_written_as_utc_after_a_warning():
    with pytest.warns(UserWarning, match='"Mars/Olympus"'):
        s = NonSequentialTimeSeries(stamps(1), np.zeros(1), "x", time_reference="Mars/Olympus")
    with pytest.warns(UserWarning, match="tz database does not have"):
        t = s.to_arrow()
    assert t.schema.field("timestamp").type == pa.timestamp("ms", tz="UTC")
    assert metadata(t)["time_reference"] == "Mars/Olympus"


def test_nested_element_axes():
    data = np.arange(24, dtype=np.int32).reshape(4, 2, 3)
    s = NonSequentialTimeSeries(stamps(4), data, "grid")
    t = s.to_arrow()
    value_type = t.schema.field("value").type
    assert value_type == pa.list_(pa.list_(pa.int32(), 3), 2)
    assert t.column("value").to_pylist()[1] == [[6, 7, 8], [9, 10, 11]]
    assert metadata(t)["element_shape"] == "[2,3]"
    assert NonSequentialTimeSeries.from_arrow(t) == s


def test_tuple_element_type():
    s = NonSequentialTimeSeries.from_values(stamps(2), [(1, 2, 3), (4, 5, 6)], "t")
    t = s.to_arrow()
    assert metadata(t)["element_type"] == "tuple(3,f64)" and metadata(t)["element_shape"] == "[3]"
    assert t.schema.field("value").type == pa.list_(pa.float64(), 3)
    back = NonSequentialTimeSeries.from_arrow(t)
    assert back == s and back.decoded_values() == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]


@pytest.mark.parametrize(
    "dtype, arrow_type",
    [(np.bool_, pa.bool_()), (np.uint8, pa.uint8()), (np.int64, pa.int64()), (np.float32, pa.float32()),
     (np.uint64, pa.uint64()), (np.int16, pa.int16())],
)
def test_dtypes_round_trip(dtype, arrow_type):
    s = PersistentTimeSeries(stamps(2), np.array([1, 0], dtype=dtype), "x")
    t = s.to_arrow()
    assert t.schema.field("value").type == arrow_type
    assert PersistentTimeSeries.from_arrow(t) == s


def test_an_element_axis_of_extent_zero():
    s = NonSequentialTimeSeries(stamps(2), np.zeros((2, 0)), "empty rows")
    t = s.to_arrow()
    assert t.schema.field("value").type == pa.list_(pa.float64(), 0) and t.num_rows == 2
    assert NonSequentialTimeSeries.from_arrow(t) == s


def test_the_two_explicit_kinds_differ_only_in_their_type_key():
    args = (stamps(2), np.array([1.0, 2.0]), "x")
    a = NonSequentialTimeSeries(*args).to_arrow()
    b = PersistentTimeSeries(*args).to_arrow()
    assert a.columns == b.columns
    ma, mb = metadata(a), metadata(b)
    assert ma.pop("time_series_type") == "NonSequentialTimeSeries"
    assert mb.pop("time_series_type") == "PersistentTimeSeries"
    assert ma == mb
    # The class called decides the kind.
    assert PersistentTimeSeries.from_arrow(a) == PersistentTimeSeries(*args)


def test_no_pyarrow(monkeypatch):
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    s = NonSequentialTimeSeries(stamps(1), np.zeros(1), "x")
    d = Deterministic(T0, "PT1H", "PT1H", "PT1H", 0, np.zeros((1, 0)), "d")
    for call in (s.to_arrow, d.to_arrow_windows, lambda: NonSequentialTimeSeries.from_arrow(None)):
        with pytest.raises(ImportError) as e:
            call()
        assert str(e.value) == NO_PYARROW


# --- Round trips -----------------------------------------------------------------------------------


ROUND_TRIPS = [
    SingleTimeSeries(T0, "PT15M", np.arange(8.0), "a", units="MW", unit_system="component_base"),
    SingleTimeSeries(dt.datetime(2024, 1, 31, tzinfo=WEST), "P1M", np.arange(6.0).reshape(3, 2), "m"),
    SingleTimeSeries(dt.datetime(2024, 3, 30), "PT1H", np.arange(4, dtype=np.int64), "naive"),
    SingleTimeSeries(dt.datetime(2024, 10, 27, tzinfo=PARIS), "PT1H", np.zeros(5), "dst"),
    SingleTimeSeries.from_values(T0, "PT1H", [{"x": [0.0, 1.0], "y": [2.0]}] * 2, "steps"),
    NonSequentialTimeSeries(stamps(3, step=dt.timedelta(minutes=7)), np.ones((3, 2, 2)), "n",
                            quantity_kind="q", application_data=""),
    PersistentTimeSeries.from_values(stamps(2), [[{"x": 0, "y": 1}, {"x": 2, "y": 3}]] * 2, "pl",
                                     component_field="f"),
]


@pytest.mark.parametrize("series", ROUND_TRIPS, ids=lambda s: s.name)
def test_round_trip(series):
    assert type(series).from_arrow(series.to_arrow()) == series


def test_single_series_from_arrow_settles_its_grid():
    t = table(stamps(3), [1.0, 2.0, 3.0])
    inferred = SingleTimeSeries.from_arrow(t, name="x")
    assert inferred.resolution == "PT1H" and inferred.time_reference == "utc"
    assert SingleTimeSeries.from_arrow(t, name="x", resolution=HOUR) == inferred
    with pytest.raises(Invalid) as e:
        SingleTimeSeries.from_arrow(t, name="x", resolution="PT2H")
    assert str(e.value) == "the timestamps do not sit on a PT2H grid anchored at 2024-01-01 00:00:00 UTC"
    with pytest.raises(Invalid) as e:
        SingleTimeSeries.from_arrow(table([], pa.array([], pa.float64())), name="x", resolution="PT1H")
    assert str(e.value) == ("a SingleTimeSeries is anchored at its first timestamp, and this table has no rows; give "
                            "the anchor another way, or read it as a NonSequentialTimeSeries")
    with pytest.raises(Invalid, match="cannot infer a resolution from 0 timestamp"):
        SingleTimeSeries.from_arrow(table([], pa.array([], pa.float64())), name="x")
    with pytest.raises(Invalid, match="^invalid parameter: invalid ISO-8601 period 'hourly'"):
        SingleTimeSeries.from_arrow(table(stamps(3), [1.0, 2.0, 3.0], {"resolution": "hourly"}), name="x")
    recorded = SingleTimeSeries.from_arrow(table(stamps(2), [1.0, 2.0], {"resolution": "PT1H", "name": "r"}))
    assert recorded.resolution == "PT1H" and recorded.name == "r"


def test_keywords_override_the_metadata():
    t = NonSequentialTimeSeries(stamps(1), np.zeros(1), "x", units="MW", time_reference="utc").to_arrow()
    s = NonSequentialTimeSeries.from_arrow(t, name="y", units="kW", time_reference="+01:00", element_type="f64")
    assert (s.name, s.units, s.time_reference, s.element_type) == ("y", "kW", "+01:00", "f64")


@pytest.mark.parametrize(
    "md, tz, reference",
    [({}, "UTC", "utc"), ({}, "utc", "utc"), ({}, None, "zoneless"), ({}, "-07:00", "-07:00"),
     ({"time_reference": "unspecified"}, "Europe/Paris", None), ({"time_reference": "+05:30"}, "UTC", "+05:30")],
)
def test_time_reference_from_the_table(md, tz, reference):
    s = NonSequentialTimeSeries.from_arrow(table(stamps(1, start=dt.datetime(2024, 1, 1)), [1.0], md, tz=tz), name="x")
    assert s.time_reference == reference


def test_metadata_of_other_tools():
    t = table(stamps(2), [1.0, 2.0], {b"units": b"\xff\xfe", b"quantity_kind": b"power", b"name": b"n"})
    s = NonSequentialTimeSeries.from_arrow(t)
    assert (s.name, s.units, s.quantity_kind) == ("n", None, "power")
    no_metadata = pa.table({"timestamp": pa.array(stamps(1), pa.timestamp("s", tz="UTC")), "value": [7],
                            "extra": ["ignored"]})
    s = PersistentTimeSeries.from_arrow(no_metadata, name="bare")
    assert (s.element_type, s.units, s.data.tolist()) == ("i64", None, [7])
    fixed = table(stamps(2), pa.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], pa.list_(pa.float64(), 3)))
    s = NonSequentialTimeSeries.from_arrow(fixed, name="f")
    assert s.element_type == "f64" and s.data.shape == (2, 3)
    chunked = pa.table({"timestamp": pa.chunked_array([stamps(1), stamps(1, start=T0 + HOUR)], pa.timestamp("ms", "UTC")),
                        "value": pa.chunked_array([[1.0], [2.0]])})
    assert NonSequentialTimeSeries.from_arrow(chunked, name="c").data.tolist() == [1.0, 2.0]


EPOCH = dt.datetime(1970, 1, 1, tzinfo=UTC)


@pytest.mark.parametrize(
    "unit, raw, first",
    [("s", [-2, 3600], -2000), ("ms", [-2, 3600000], -2), ("us", [-2000, 3600000000], -2),
     ("ns", [-2000000, 3600000000000], -2)],
)
def test_unit_conversions(unit, raw, first):
    s = NonSequentialTimeSeries.from_arrow(table(raw, [1.0, 2.0], unit=unit), name="x")
    assert s.timestamps == [EPOCH + dt.timedelta(milliseconds=first), EPOCH + HOUR]


BAD_TABLES = [
    (table([-1500, 0], [1.0, 2.0], unit="us"),
     "the `timestamp` column is in us and -1500 is not a whole millisecond; the store records millisecond instants "
     "and will not round one"),
    (table([0, -1], [1.0, 2.0], unit="ns"),
     "the `timestamp` column is in ns and -1 is not a whole millisecond; the store records millisecond instants and "
     "will not round one"),
    (table([1001, 2000], [1.0, 2.0], unit="us"),
     "the `timestamp` column is in us and 1001 is not a whole millisecond; the store records millisecond instants "
     "and will not round one"),
    (table([9223372036854776, 0], [1.0, 2.0], unit="s"), "a timestamp in seconds overflows milliseconds"),
    (table([253402300800000, 253402300800001], [1.0, 2.0]), "timestamp 253402300800000 ms is not representable"),
    (table([0, None], [1.0, 2.0]), "the `timestamp` column has nulls; the store records an instant for every row"),
    (table([0, 1], [1.0, None]),
     "the `value` column has nulls; the store holds no nulls, and NaN is a value rather than an absence, so this is "
     "refused rather than coerced"),
    (table([0, 1], pa.array([[1.0, 2.0], None], pa.list_(pa.float64(), 2))),
     "the `value` column has nulls; the store holds no nulls, and NaN is a value rather than an absence, so this is "
     "refused rather than coerced"),
    (table([0, 1], pa.array([[1.0], [2.0, 3.0]])),
     "the `value` column is a variable-length list; this reads the packed form composite element types are stored "
     "in, not a decoded one"),
    (table([0, 1], pa.array([[1.0], [2.0]], pa.large_list(pa.float64()))),
     "the `value` column is a variable-length list; this reads the packed form composite element types are stored "
     "in, not a decoded one"),
    (table([0, 1], pa.array([{"x": 1.0}, {"x": 2.0}])),
     "the `value` column is a struct; this reads the packed form composite element types are stored in, not a "
     "decoded one"),
    (pa.table({"timestamps": pa.array([0], pa.timestamp("ms")), "value": [1.0]}),
     'the table has no `timestamp` column (it has ["timestamps", "value"])'),
    (pa.table({"timestamp": pa.array([0], pa.timestamp("ms"))}), 'the table has no `value` column (it has ["timestamp"])'),
    (pa.table({"timestamp": [0], "value": [1.0]}), "the `timestamp` column is int64, not a timestamp"),
    (table([0, 1], pa.array(["a", "b"])),
     "unsupported numpy dtype 'object' (expected float64/float32/int64/int32/int16/int8/uint64/uint32/uint16/uint8/"
     "bool)"),
    (table([1, 0], [1.0, 2.0]), "timestamps must be strictly increasing"),
    (table([0], [1.0], {"element_type": "tuple(3,f64)"}), 'the table declares element_type "tuple(3,f64)", but "f64" was asserted'),
    (table([0], [1.0], {"unit_system": "SI"}), "invalid unit_system \"SI\"; expected 'natural_units' or 'component_base'"),
]


@pytest.mark.parametrize("bad, message", BAD_TABLES)
def test_bad_tables(bad, message):
    with pytest.raises(Invalid) as e:
        NonSequentialTimeSeries.from_arrow(bad, name="x", element_type="f64")
    assert str(e.value) == message


def test_metadata_that_is_not_a_mapping():
    class Schema:
        metadata = [("name", "x")]

    class Table:
        schema = Schema()

    with pytest.raises(Invalid, match="^table.schema.metadata is not a mapping$"):
        NonSequentialTimeSeries.from_arrow(Table())


# --- Forecast windows ------------------------------------------------------------------------------


def test_windows():
    data = np.arange(6.0).reshape(3, 2)  # H = 3 steps, 2 windows
    d = Deterministic(dt.datetime(2024, 1, 1, tzinfo=WEST), "PT1H", "PT3H", "PT2H", 2, data, "wind", units="MW")
    windows = d.to_arrow_windows()
    starts = [dt.datetime(2024, 1, 1, tzinfo=WEST), dt.datetime(2024, 1, 1, 2, tzinfo=WEST)]
    assert list(windows) == starts and [k.utcoffset() for k in windows] == [dt.timedelta(hours=-7)] * 2
    first, second = windows.values()
    assert first.column("value").to_pylist() == [0.0, 2.0, 4.0]
    assert second.column("value").to_pylist() == [1.0, 3.0, 5.0]
    # Overlapping windows repeat the shared instant.
    assert first.column("timestamp").to_pylist()[2] == second.column("timestamp").to_pylist()[0]
    assert second.schema.field("timestamp").type == pa.timestamp("ms", tz="-07:00")
    assert metadata(second) == {
        "count": "2", "element_shape": "[]", "element_type": "f64", "horizon": "PT3H", "interval": "PT2H",
        "issue_time": "2024-01-01T09:00:00+00:00", "name": "wind", "resolution": "PT1H", "time_reference": "-07:00",
        "time_series_type": "Deterministic", "units": "MW"}
    # A window table reads back as a single series.
    assert SingleTimeSeries.from_arrow(second).data.tolist() == [1.0, 3.0, 5.0]


def test_windows_of_element_arrays_and_naive_forecasts():
    data = np.arange(12.0).reshape(2, 3, 2)
    d = Deterministic(dt.datetime(2024, 1, 1), "PT1H", "PT2H", "PT1H", 3, data, "e")
    windows = d.to_arrow_windows()
    key = dt.datetime(2024, 1, 1, 2)
    assert key in windows and key.tzinfo is None
    t = windows[key]
    assert t.schema.field("value").type == pa.list_(pa.float64(), 2)
    assert t.column("value").to_pylist() == [[4.0, 5.0], [10.0, 11.0]]
    assert metadata(t)["issue_time"] == "2024-01-01T02:00:00" and metadata(t)["element_shape"] == "[2]"
    assert Deterministic(T0, "PT1H", "PT1H", "PT1H", 0, np.zeros((1, 0)), "none").to_arrow_windows() == {}


def test_every_window_reads_back_as_the_single_series_of_that_window():
    start = dt.datetime(2024, 10, 26, 12, tzinfo=PARIS)  # the windows cross the change to winter time
    data = np.arange(36, dtype=np.float32).reshape(6, 3, 2)
    d = Deterministic(start, "PT2H", "PT12H", "P1D", 3, data, "cross", units="MW", component_field="f")
    windows = d.to_arrow_windows()
    assert len(windows) == 3
    for w, (issue, t) in enumerate(windows.items()):
        assert issue.tzinfo == PARIS and issue.astimezone(UTC) == start.astimezone(UTC) + w * dt.timedelta(days=1)
        expected = SingleTimeSeries(issue, "PT2H", data[:, w], "cross", units="MW", component_field="f")
        assert SingleTimeSeries.from_arrow(t) == expected


# --- Grids that cannot be shown --------------------------------------------------------------------


LATE = dt.datetime(9999, 12, 31, 22, tzinfo=UTC)


def test_a_grid_past_year_9999_is_refused():
    s = SingleTimeSeries(LATE, "PT1H", np.zeros(3), "late")
    with pytest.raises(Invalid) as e:
        s.to_arrow()
    assert str(e.value) == "timestamp at index 2 on the PT1H grid anchored at 9999-12-31 22:00:00 UTC is out of range"
    assert SingleTimeSeries(LATE, "PT1H", np.zeros(2), "fits").to_arrow().num_rows == 2


def test_a_grid_whose_last_step_overflows_is_refused_before_anything_is_built():
    # 2**40 steps of an empty element: no memory behind the array, and the refusal must not try to
    # hold 2**40 instants first.
    s = SingleTimeSeries(T0, dt.timedelta(days=999999999), np.zeros((2**40, 0)), "huge")
    with pytest.raises(Invalid, match="^timestamp at index 1 on the P999999999D grid anchored at"):
        s.to_arrow()


def test_forecast_windows_past_year_9999_are_refused():
    d = Deterministic(LATE, "PT1H", "PT1H", "PT1H", 3, np.zeros((1, 3)), "late")
    with pytest.raises(Invalid, match="^timestamp at index 2 on the forecast window grid is out of range$"):
        d.to_arrow_windows()
    d = Deterministic(LATE, "PT1H", "PT3H", "PT1H", 1, np.zeros((3, 1)), "late")
    with pytest.raises(Invalid, match="^timestamp at index 2 on the forecast horizon grid is out of range$"):
        d.to_arrow_windows()
    # interval × window overflows the millisecond range long before the calendar ends.
    huge = Deterministic(T0, "PT1H", "PT1H", dt.timedelta(days=999999999), 2**40, np.zeros((1, 2**40, 0)), "huge")
    with pytest.raises(Invalid, match="^timestamp at index 1 on the forecast window grid is out of range$"):
        huge.to_arrow_windows()


def test_a_grid_check_past_year_9999_is_a_grid_mismatch():
    t = table([LATE, LATE + HOUR], [1.0, 2.0])
    with pytest.raises(Invalid) as e:
        SingleTimeSeries.from_arrow(t, name="x", resolution="P1D")
    assert str(e.value) == "the timestamps do not sit on a P1D grid anchored at 9999-12-31 22:00:00 UTC"
    assert SingleTimeSeries.from_arrow(t, name="x").to_arrow().num_rows == 2
