import datetime as dt
import gc
import threading

import numpy as np
import pytest

import vellumar
from vellumar import (Deterministic, NonSequentialTimeSeries, OwnerCategory, PersistentTimeSeries, SingleTimeSeries,
                      StaticReader, Store, TimeSeriesType)

Invalid = vellumar.InvalidParameterError
UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
H = dt.timedelta(hours=1)
C = OwnerCategory.Component
GRID_KEYS = ["time_series_type", "initial_timestamp", "resolution", "length", "time_reference"]


def sts(name, values, start=T0, resolution="PT1H", **kw):
    return SingleTimeSeries(start, resolution, np.asarray(values), name, **kw)


@pytest.fixture
def hourly(store):
    # Three hourly series on one grid, added out of owner order.
    ids = {}
    for owner in (3, 1, 2):
        ids[owner] = store.add_time_series(owner, "Gen", C, sts("load", np.arange(48.0) + 100 * owner))
    return store, [ids[1], ids[2], ids[3]]


def closed(info):
    return type(info.value) is vellumar.TimeSeriesError and str(info.value) == "store is closed"


def test_signatures_and_class():
    assert Store.build_static_reader.__text_signature__ == (
        "($self, resolution=None, *, window_start=None, window_length=None, time_series_type=None, owner_id=None, "
        "owner_category=None, owner_type=None, name=None, name_glob=None, component_field=None, zoneless=None, "
        "initial_timestamp=None, length=None, features=None, features_exact=False)")
    assert Store.static_read.__text_signature__ == "($self, reader, when)"
    assert StaticReader.group_values.__text_signature__ == "($self, index)"
    for member in ("grid", "groups", "timestamps"):
        assert getattr(StaticReader, member).__text_signature__ == "($self)"
    assert "Store.build_static_reader" in StaticReader.__doc__ and "group_values" in StaticReader.__doc__
    with pytest.raises(TypeError):
        StaticReader()
    names = [n for n in dir(vellumar) if not n.startswith("_")]
    assert list(vars(vellumar)).index("StaticReader") == list(vars(vellumar)).index("ParentChildAssociation") + 1
    assert list(vars(vellumar)).index("ForecastReader") == list(vars(vellumar)).index("StaticReader") + 1
    assert "StaticReader" in names


def test_grid_groups_and_timestamps(hourly):
    store, ids = hourly
    reader = store.build_static_reader("PT1H")
    grid = reader.grid()
    assert list(grid) == GRID_KEYS
    assert grid == {"time_series_type": "SingleTimeSeries", "initial_timestamp": "2024-01-01T00:00:00+00:00",
                    "resolution": "PT1H", "length": 48, "time_reference": "utc"}
    assert reader.groups() == [{"dtype": "f64", "element_type": "f64", "element_shape": [], "ids": ids}]
    assert list(reader.groups()[0]) == ["dtype", "element_type", "element_shape", "ids"]
    stamps = reader.timestamps()
    assert len(stamps) == 48 and stamps[0] == T0 and stamps[-1] == T0 + 47 * H and stamps[1].tzinfo is UTC
    assert repr(reader) == ("StaticReader(SingleTimeSeries, initial_timestamp=2024-01-01 00:00:00 UTC, "
                            "resolution=PT1H, length=48, groups=1, columns=3)")


def test_reads_and_copies(hourly):
    store, ids = hourly
    reader = store.build_static_reader(resolution=dt.timedelta(hours=1))
    with pytest.raises(Invalid) as e:
        reader.group_values(0)
    assert str(e.value) == "TypedArray: 0 bytes does not match shape [3] dtype f64 (24 expected)"
    assert store.static_read(reader, T0 + 5 * H) is None
    first = reader.group_values(0)
    assert first.dtype == np.float64 and first.shape == (3,) and first.flags.writeable and first.flags.owndata
    assert first.tolist() == [105.0, 205.0, 305.0]
    for k, sid in enumerate(ids):
        assert first[k] == store.read_by_id(sid, start_time=T0 + 5 * H, len=1).data[0]
    again = reader.group_values(0)
    assert np.array_equal(first, again) and not np.shares_memory(first, again)
    first[0] = -1.0
    store.static_read(reader, T0 + 47 * H)
    assert first.tolist() == [-1.0, 205.0, 305.0]
    assert reader.group_values(0).tolist() == [147.0, 247.0, 347.0]
    with pytest.raises(Invalid) as e:
        reader.group_values(1)
    assert str(e.value) == "group index 1 out of range"
    with pytest.raises(OverflowError):
        reader.group_values(-1)


@pytest.mark.parametrize("when", [T0 + 48 * H, T0 + dt.timedelta(minutes=30), T0 - H])
def test_a_refused_instant_keeps_the_previous_read(hourly, when):
    store, _ = hourly
    reader = store.build_static_reader("PT1H")
    store.static_read(reader, T0 + 2 * H)
    with pytest.raises(Invalid):
        store.static_read(reader, when)
    assert reader.group_values(0).tolist() == [102.0, 202.0, 302.0]


def test_the_form_of_when_must_match_the_timeline(hourly, store):
    hourly_store, _ = hourly
    reader = hourly_store.build_static_reader("PT1H")
    with pytest.raises(Invalid) as e:
        hourly_store.static_read(reader, dt.datetime(2024, 1, 1, 5))
    assert str(e.value) == ('the query bounds carry no zone, but this reader\'s timeline records instants '
                            '(time_reference "utc"); a wall clock does not name one, and the store will not guess a '
                            'zone for it')
    wall = Store.create(in_memory=True)
    wall.add_time_series(1, "Gen", C, sts("w", np.arange(4.0), start=dt.datetime(2024, 1, 1)))
    r = wall.build_static_reader("PT1H")
    assert r.grid()["initial_timestamp"] == "2024-01-01T00:00:00" and r.grid()["time_reference"] == "zoneless"
    assert r.timestamps()[1] == dt.datetime(2024, 1, 1, 1) and repr(r).startswith(
        "StaticReader(SingleTimeSeries, initial_timestamp=2024-01-01 00:00:00 UTC,")
    with pytest.raises(Invalid) as e:
        wall.static_read(r, T0)
    assert "this reader's timeline is zoneless" in str(e.value)
    wall.static_read(r, dt.datetime(2024, 1, 1, 3))
    assert r.group_values(0).tolist() == [3.0]


def test_mixed_references_read_as_utc(store):
    store.add_time_series(1, "Gen", C, sts("a", np.zeros(3), start=T0.astimezone(dt.timezone(dt.timedelta(hours=2)))))
    store.add_time_series(2, "Gen", C, sts("b", np.ones(3)))
    reader = store.build_static_reader("PT1H")
    assert reader.grid()["time_reference"] == "utc"
    store.static_read(reader, (T0 + H).astimezone(dt.timezone(dt.timedelta(hours=-5))))
    assert reader.group_values(0).tolist() == [0.0, 1.0]


def test_windows_over_differing_grids(store):
    a = store.add_time_series(1, "Gen", C, sts("a", np.arange(48.0)))
    b = store.add_time_series(2, "Gen", C, sts("b", np.arange(48.0) + 1000, start=T0 + 24 * H))
    with pytest.raises(Invalid) as e:
        store.build_static_reader("PT1H")
    assert str(e.value).startswith("StaticReader requires a uniform grid; series ")
    reader = store.build_static_reader("PT1H", window_start=T0 + 24 * H)
    assert reader.grid()["length"] == 24 and reader.grid()["initial_timestamp"] == "2024-01-02T00:00:00+00:00"
    assert reader.groups()[0]["ids"] == [a, b]
    store.static_read(reader, T0 + 30 * H)
    assert reader.group_values(0).tolist() == [30.0, 1006.0]
    assert store.build_static_reader("PT1H", window_start=T0 + 24 * H, window_length=5).grid()["length"] == 5
    with pytest.raises(Invalid) as e:
        store.build_static_reader("PT1H", window_start=T0 + 24 * H + dt.timedelta(minutes=30))
    assert "which is not on the grid of" in str(e.value)
    # Filter keywords select, they do not make a window.
    only = store.build_static_reader("PT1H", initial_timestamp=T0 + 24 * H, length=48)
    assert only.groups()[0]["ids"] == [b]


def test_empty_window_is_refused(hourly):
    store, _ = hourly
    with pytest.raises(Invalid) as e:
        store.build_static_reader("PT1H", window_start=T0, window_length=0)
    assert str(e.value).startswith("the reader window at ") and "is empty: a length of 0 reads nothing" in str(e.value)


@pytest.mark.parametrize("kwargs, message", [
    ({}, "build_static_reader requires a resolution filter for SingleTimeSeries (one resolution per reader)"),
    ({"resolution": "PT1H", "window_length": 24},
     "build_static_reader_over: a reader window needs a start. A length alone does not say where to begin, and on "
     "series that disagree about their grid there is no start to infer"),
    ({"time_series_type": "NonSequentialTimeSeries", "resolution": "PT1H"},
     "build_static_reader takes no resolution filter for NonSequentialTimeSeries: an irregular series has none, so "
     "the filter would match nothing. Its timeline is the timestamp vector its cohort shares."),
    ({"time_series_type": TimeSeriesType.Deterministic, "resolution": "PT1H"},
     "build_static_reader handles the static types (SingleTimeSeries / NonSequentialTimeSeries / "
     "PersistentTimeSeries); got Deterministic"),
    ({"resolution": "PT15M"}, "build_static_reader: no SingleTimeSeries match the filter"),
    ({"time_series_type": "NonSequentialTimeSeries", "window_start": T0},
     "build_static_reader_over takes no window for NonSequentialTimeSeries: its timeline is the timestamp vector the "
     "series carry, not a grid to re-anchor. Build the reader and start the sweep where you mean to."),
])
def test_build_refusals(hourly, kwargs, message):
    store, _ = hourly
    store.add_time_series(9, "Gen", C, NonSequentialTimeSeries([T0, T0 + 3 * H], np.zeros(2), "n"))
    with pytest.raises(Invalid) as e:
        store.build_static_reader(**kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("call, error, note", [
    (lambda s: s.build_static_reader("PT1H", interval="PT1H"), TypeError, None),
    (lambda s: s.build_static_reader("PT1H", "x"), TypeError, None),
    (lambda s: s.build_static_reader(1), TypeError, None),
    (lambda s: s.build_static_reader("PT1H", window_start="2024-01-01"), Invalid, "window_start"),
    (lambda s: s.build_static_reader("PT1H", window_length=-1), OverflowError, "window_length"),
    (lambda s: s.build_static_reader("PT1H", features=[("a", 1)]), TypeError, "features"),
    (lambda s: s.build_static_reader("PT1H", owner_category="Component"), TypeError, "owner_category"),
    (lambda s: s.build_static_reader("PT1H", time_series_type="Nope"), Invalid, None),
    (lambda s: s.build_static_reader("P1X"), Invalid, None),
])
def test_argument_errors_come_before_the_closed_store(call, error, note):
    s = Store.create(in_memory=True)
    s.close()
    with pytest.raises(error) as e:
        call(s)
    if note:
        assert e.value.__notes__ == [f"while processing '{note}'"]
    with pytest.raises(vellumar.TimeSeriesError) as e:
        s.build_static_reader("PT1H")
    assert closed(e)


def test_argument_conversion_order(hourly):
    store, _ = hourly
    # window_start is converted before the kind and the resolution.
    with pytest.raises(Invalid) as e:
        store.build_static_reader(1, window_start="x", time_series_type=3)
    assert e.value.__notes__ == ["while processing 'window_start'"]
    # The kind is converted before the resolution.
    with pytest.raises(TypeError) as e:
        store.build_static_reader(1, time_series_type=3)
    assert str(e.value).startswith("time_series_type must be a TimeSeriesType")


def test_element_types_form_groups(store):
    s1 = store.add_time_series(1, "Gen", C, sts("a", np.arange(4.0)))
    t = store.add_time_series(2, "Gen", C, sts("t", np.arange(12.0).reshape(4, 3), element_type="tuple(3,f64)"))
    i = store.add_time_series(3, "Gen", C, sts("i", np.arange(4, dtype=np.int32)))
    reader = store.build_static_reader("PT1H")
    groups = reader.groups()
    assert [g["element_type"] for g in groups] == ["f64", "i32", "tuple(3,f64)"]
    assert [g["ids"] for g in groups] == [[s1], [i], [t]] and groups[2]["element_shape"] == [3]
    store.static_read(reader, T0 + 2 * H)
    assert reader.group_values(2).shape == (1, 3) and reader.group_values(2).tolist() == [[6.0, 7.0, 8.0]]
    assert reader.group_values(1).dtype == np.int32 and reader.group_values(1).tolist() == [2]
    assert repr(reader).endswith("groups=3, columns=3)")


def test_irregular_series(store):
    stamps = [T0, T0 + 3 * H, T0 + 10 * H]
    a = store.add_time_series(1, "Gen", C, NonSequentialTimeSeries(stamps, np.array([1.0, 2.0, 3.0]), "n"))
    reader = store.build_static_reader(time_series_type="NonSequentialTimeSeries")
    assert reader.grid() == {"time_series_type": "NonSequentialTimeSeries",
                             "initial_timestamp": "2024-01-01T00:00:00+00:00", "resolution": None, "length": 3,
                             "time_reference": "utc"}
    assert reader.timestamps() == stamps and reader.groups()[0]["ids"] == [a]
    assert repr(reader) == ("StaticReader(NonSequentialTimeSeries, initial_timestamp=2024-01-01 00:00:00 UTC, "
                            "resolution=None, length=3, groups=1, columns=1)")
    store.static_read(reader, T0 + 3 * H)
    with pytest.raises(Invalid) as e:
        store.static_read(reader, T0 + 4 * H)
    assert "is not on the reader's timeline" in str(e.value)
    assert reader.group_values(0).tolist() == [2.0]


def test_step_functions(store):
    early = store.add_time_series(1, "Gen", C, PersistentTimeSeries([T0, T0 + 4 * H], np.array([1.0, 2.0]), "p"))
    late = store.add_time_series(2, "Gen", C, PersistentTimeSeries([T0 + 2 * H, T0 + 6 * H], np.array([10.0, 20.0]),
                                                                    "p"))
    reader = store.build_static_reader(time_series_type=TimeSeriesType.PersistentTimeSeries)
    assert reader.timestamps() == [T0, T0 + 2 * H, T0 + 4 * H, T0 + 6 * H]
    assert reader.grid()["time_series_type"] == "PersistentTimeSeries" and reader.grid()["length"] == 4
    with pytest.raises(Invalid) as e:
        store.static_read(reader, T0)
    assert str(e.value) == (f"timestamp 2024-01-01 00:00:00 UTC is before the first breakpoint (2024-01-01 02:00:00 "
                            f"UTC) of PersistentTimeSeries association {late}, where a step function is undefined. "
                            "Start the sweep at or after that instant, or narrow the reader so it excludes that "
                            "series.")
    store.static_read(reader, T0 + 5 * H)  # between breakpoints: the last values carry forward
    assert reader.groups()[0]["ids"] == [early, late] and reader.group_values(0).tolist() == [2.0, 10.0]
    with pytest.raises(Invalid):
        store.static_read(reader, T0 + H)
    assert reader.group_values(0).tolist() == [2.0, 10.0]


def test_reader_outlives_its_store(hourly):
    store, ids = hourly
    reader = store.build_static_reader("PT1H")
    store.static_read(reader, T0)
    store.close()
    assert reader.grid()["length"] == 48 and reader.groups()[0]["ids"] == ids
    assert reader.group_values(0).tolist() == [100.0, 200.0, 300.0]
    with pytest.raises(vellumar.TimeSeriesError) as e:
        store.static_read(reader, T0)
    assert closed(e)
    # An argument error still comes first.
    with pytest.raises(Invalid) as e:
        store.static_read(reader, "2024-01-01")
    assert str(e.value) == "expected a datetime, got str"
    del store
    gc.collect()
    assert len(reader.timestamps()) == 48


def test_static_read_argument_errors(hourly):
    store, _ = hourly
    reader = store.build_static_reader("PT1H")
    forecast_store = Store.create(in_memory=True)
    forecast_store.add_time_series(1, "Gen", C, Deterministic(T0, "PT1H", "PT2H", "PT1H", 2, np.zeros((2, 2)), "f"))
    forecast_reader = forecast_store.build_forecast_reader("Deterministic", "PT1H")
    for wrong in (forecast_reader, None, 3):
        with pytest.raises(TypeError) as e:
            store.static_read(wrong, T0)
        assert e.value.__notes__ == ["while processing 'reader'"]
    with pytest.raises(Invalid) as e:
        store.static_read(reader, None)
    assert e.value.__notes__ == ["while processing 'when'"]
    # New series added after the build are not among the columns.
    store.add_time_series(9, "Gen", C, sts("late", np.zeros(48)))
    assert len(reader.groups()[0]["ids"]) == 3


def test_reader_borrows(hourly):
    store, _ = hourly
    reader = store.build_static_reader("PT1H")
    seen = []

    class Sneaky(dt.tzinfo):
        # Called while static_read holds the reader exclusively and the store shared.
        def utcoffset(self, when):
            if seen:
                return dt.timedelta(0)
            for attempt in (reader.groups, lambda: store.static_read(reader, T0), store.clear_time_series):
                try:
                    attempt()
                except RuntimeError as e:
                    seen.append(str(e))
            return dt.timedelta(0)

    store.static_read(reader, dt.datetime(2024, 1, 1, 1, tzinfo=Sneaky()))
    assert seen == ["Already mutably borrowed", "Already borrowed", "Already borrowed"]
    assert reader.group_values(0).tolist() == [101.0, 201.0, 301.0]


def test_reader_is_bound_to_its_thread(hourly):
    store, _ = hourly
    reader = store.build_static_reader("PT1H")
    errors = []

    def use():
        for member in (reader.grid, lambda: repr(reader), lambda: reader.group_values(0)):
            try:
                member()
            except RuntimeError as e:
                errors.append(str(e))

    th = threading.Thread(target=use)
    th.start()
    th.join()
    assert len(errors) == 3 and all("StaticReader" in e and "thread" in e for e in errors)


def test_composite_and_bool_columns(store):
    lf = SingleTimeSeries.from_values(T0, "PT1H", [{"proportional": float(i), "constant": 2.0} for i in range(4)],
                                      "lf")
    f = store.add_time_series(1, "Gen", C, lf)
    b = store.add_time_series(2, "Gen", C, sts("b", np.array([True, False, True, True])))
    reader = store.build_static_reader("PT1H")
    assert reader.groups() == [{"dtype": "bool", "element_type": "bool", "element_shape": [], "ids": [b]},
                               {"dtype": "f64", "element_type": "linear_function", "element_shape": [2], "ids": [f]}]
    store.static_read(reader, T0 + H)
    flags, functions = reader.group_values(0), reader.group_values(1)
    assert flags.dtype == np.bool_ and flags.tolist() == [False]
    assert functions.dtype == np.float64 and functions.tolist() == [[1.0, 2.0]]
