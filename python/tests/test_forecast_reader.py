import datetime as dt
import threading

import numpy as np
import pytest

import vellumar
from vellumar import (Deterministic, ForecastReader, OwnerCategory, Probabilistic, Scenarios, SingleTimeSeries, Store,
                      TimeSeriesType)

Invalid = vellumar.InvalidParameterError
UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
H = dt.timedelta(hours=1)
D = dt.timedelta(days=1)
C = OwnerCategory.Component
TIMELINE_KEYS = ["initial_timestamp", "resolution", "interval", "count", "time_series_type", "time_reference"]
KIND_NAMES = ("SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries, Deterministic, "
              "DeterministicSingleTimeSeries, Probabilistic, Scenarios")


def daily(name, offset=0.0, start=T0):
    # 24 hourly steps per window, three windows issued a day apart: window w holds 100 w + h + offset.
    data = np.add.outer(np.arange(24.0), 100.0 * np.arange(3)) + offset
    return Deterministic(start, "PT1H", "PT24H", "P1D", 3, data, name)


@pytest.fixture
def forecasts(store):
    b = store.add_time_series(2, "Gen", C, daily("wind", 1000.0))
    a = store.add_time_series(1, "Gen", C, daily("wind"))
    return store, [a, b]


def test_signatures_and_class():
    assert Store.build_forecast_reader.__text_signature__ == (
        "($self, time_series_type, resolution, *, owner_id=None, owner_category=None, owner_type=None, name=None, "
        "name_glob=None, component_field=None, zoneless=None, initial_timestamp=None, length=None, features=None, "
        "features_exact=False)")
    assert Store.forecast_read.__text_signature__ == "($self, reader, when)"
    for member in ("entries", "timeline", "num_slots", "timestamps"):
        assert getattr(ForecastReader, member).__text_signature__ == "($self)"
    for member in ("entry_slot", "entry_values"):
        assert getattr(ForecastReader, member).__text_signature__ == "($self, index)"
    assert "Store.build_forecast_reader" in ForecastReader.__doc__ and "entry_values" in ForecastReader.__doc__
    with pytest.raises(TypeError):
        ForecastReader()


def test_timeline_entries_and_reads(forecasts):
    store, ids = forecasts
    reader = store.build_forecast_reader(TimeSeriesType.Deterministic, "PT1H")
    assert reader.entries() == ids and reader.num_slots() == 2
    assert [reader.entry_slot(i) for i in range(2)] == [0, 1]
    timeline = reader.timeline()
    assert list(timeline) == TIMELINE_KEYS
    assert timeline == {"initial_timestamp": "2024-01-01T00:00:00+00:00", "resolution": "PT1H", "interval": "P1D",
                        "count": 3, "time_series_type": "Deterministic", "time_reference": "utc"}
    assert reader.timestamps() == [T0, T0 + D, T0 + 2 * D]
    assert repr(reader) == ("ForecastReader(time_series_type=Deterministic, initial_timestamp=2024-01-01 00:00:00 "
                            "UTC, resolution=PT1H, interval=P1D, count=3, entries=2)")
    with pytest.raises(Invalid) as e:
        reader.entry_values(0)
    assert str(e.value) == "TypedArray: 0 bytes does not match shape [24] dtype f64 (192 expected)"
    assert store.forecast_read(reader, T0 + D) is None
    first = reader.entry_values(0)
    assert first.shape == (24,) and first.flags.writeable and first.tolist() == [100.0 + h for h in range(24)]
    assert reader.entry_values(1)[0] == 1100.0
    window = store.read_by_id(ids[1], start_time=T0 + D, count=1).data
    assert np.array_equal(reader.entry_values(1), window[:, 0])
    first[0] = -1.0
    store.forecast_read(reader, T0 + 2 * D)
    assert first[0] == -1.0 and reader.entry_values(0)[0] == 200.0


@pytest.mark.parametrize("when", [T0 + D + H, T0 + 3 * D, T0 - D])
def test_a_refused_issue_time_keeps_every_window(forecasts, when):
    store, _ = forecasts
    reader = store.build_forecast_reader("Deterministic", "PT1H")
    store.forecast_read(reader, T0 + D)
    with pytest.raises(Invalid):
        store.forecast_read(reader, when)
    assert reader.entry_values(0)[0] == 100.0 and reader.entry_values(1)[0] == 1100.0


def test_index_errors(forecasts):
    store, _ = forecasts
    reader = store.build_forecast_reader("Deterministic", "PT1H")
    for member in (reader.entry_slot, reader.entry_values):
        with pytest.raises(Invalid) as e:
            member(2)
        assert str(e.value) == "entry index 2 out of range"
        with pytest.raises(OverflowError) as e:
            member(-1)
        assert e.value.__notes__ == ["while processing 'index'"]


def test_entries_share_a_slot_for_one_array(store):
    a = store.add_time_series(1, "Gen", C, daily("wind"))
    b = store.add_time_series(2, "Gen", C, daily("wind"))
    c = store.add_time_series(3, "Gen", C, daily("wind", 5.0))
    reader = store.build_forecast_reader("Deterministic", dt.timedelta(hours=1))
    assert reader.entries() == [a, b, c]
    assert reader.entry_slot(0) == reader.entry_slot(1) != reader.entry_slot(2)
    assert reader.num_slots() == len(reader.entries()) - 1
    store.forecast_read(reader, T0)
    x, y = reader.entry_values(0), reader.entry_values(1)
    assert np.array_equal(x, y) and not np.shares_memory(x, y)
    x[:] = 0.0
    assert y[3] == 3.0


def test_derived_views_join_a_deterministic_reader(forecasts):
    store, ids = forecasts
    view_of = store.add_time_series(5, "Gen", C, SingleTimeSeries(T0, "PT1H", np.arange(72.0), "load"))
    assert store.transform_single_time_series("PT24H", "P1D") == 1
    reader = store.build_forecast_reader("Deterministic", "PT1H")
    assert len(reader.entries()) == 3 and reader.timeline()["time_series_type"] == "Deterministic"
    store.forecast_read(reader, T0 + 2 * D)
    assert reader.entry_values(2).tolist() == [48.0 + h for h in range(24)]
    only_views = store.build_forecast_reader(TimeSeriesType.DeterministicSingleTimeSeries, "PT1H")
    assert only_views.timeline()["time_series_type"] == "DeterministicSingleTimeSeries"
    assert len(only_views.entries()) == 1 and view_of not in ids


def test_probabilistic_and_scenarios(store):
    p = store.add_time_series(1, "Gen", C, Probabilistic(T0, "PT1H", "PT2H", "PT1H", 3, [0.1, 0.9],
                                                         np.arange(12.0).reshape(2, 2, 3), "p"))
    reader = store.build_forecast_reader("Probabilistic", "PT1H")
    assert reader.entries() == [p] and reader.timeline()["time_series_type"] == "Probabilistic"
    store.forecast_read(reader, T0 + H)
    values = reader.entry_values(0)
    assert sorted(values.ravel().tolist()) == sorted(np.arange(12.0).reshape(2, 2, 3)[:, :, 1].ravel().tolist())
    store.add_time_series(1, "Gen", C, Scenarios(T0, "PT1H", "PT1H", "PT1H", 2, np.zeros((3, 1, 2)), "s"))
    scenarios = store.build_forecast_reader(TimeSeriesType.Scenarios, "PT1H")
    store.forecast_read(scenarios, T0)
    assert scenarios.entry_values(0).size == 3


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((None, "PT1H"), {}, TypeError, f"time_series_type must be a TimeSeriesType or one of its names ({KIND_NAMES})"),
    (("Deterministic", None), {}, TypeError, "period must be a datetime.timedelta or an ISO-8601 duration string"),
    (("SingleTimeSeries", "PT1H"), {}, Invalid,
     "build_forecast_reader handles forecast types (Deterministic/DeterministicSingleTimeSeries/Probabilistic/"
     "Scenarios); got SingleTimeSeries"),
    (("Deterministic", "PT15M"), {}, Invalid, "build_forecast_reader: no forecasts match the filter"),
    (("Deterministic", "PT1H"), {"interval": "PT24H"}, TypeError, None),
    (("Deterministic",), {}, TypeError, None),
])
def test_build_refusals(forecasts, args, kwargs, error, message):
    store, _ = forecasts
    with pytest.raises(error) as e:
        store.build_forecast_reader(*args, **kwargs)
    if message:
        assert str(e.value) == message


def test_different_window_timelines_are_refused(forecasts):
    store, _ = forecasts
    store.add_time_series(3, "Gen", C, daily("wind", start=T0 + D))
    with pytest.raises(Invalid) as e:
        store.build_forecast_reader("Deterministic", "PT1H")
    assert str(e.value).startswith("ForecastReader requires a uniform window timeline; forecast 'wind' (owner 3)")
    assert len(store.build_forecast_reader("Deterministic", "PT1H", owner_id=3).entries()) == 1


def test_argument_errors_come_before_the_closed_store(forecasts):
    store, _ = forecasts
    store.close()
    for call in (lambda: store.build_forecast_reader(None, "PT1H"),
                 lambda: store.build_forecast_reader("Deterministic", "PT1H", owner_id="x")):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(vellumar.TimeSeriesError) as e:
        store.build_forecast_reader("Deterministic", "PT1H")
    assert type(e.value) is vellumar.TimeSeriesError and str(e.value) == "store is closed"


def test_the_form_of_when_and_the_reader_argument(forecasts):
    store, _ = forecasts
    reader = store.build_forecast_reader("Deterministic", "PT1H")
    with pytest.raises(Invalid) as e:
        store.forecast_read(reader, dt.datetime(2024, 1, 2))
    assert "this reader's timeline records instants" in str(e.value)
    static_store = Store.create(in_memory=True)
    static_store.add_time_series(1, "Gen", C, SingleTimeSeries(T0, "PT1H", np.zeros(3), "x"))
    static_reader = static_store.build_static_reader("PT1H")
    with pytest.raises(TypeError) as e:
        store.forecast_read(static_reader, T0)
    assert str(e.value) == "'StaticReader' object is not an instance of 'ForecastReader'"
    assert e.value.__notes__ == ["while processing 'reader'"]


def test_reader_outlives_its_store(forecasts):
    store, ids = forecasts
    reader = store.build_forecast_reader("Deterministic", "PT1H")
    store.forecast_read(reader, T0)
    store.close()
    assert reader.entries() == ids and reader.timeline()["count"] == 3 and len(reader.timestamps()) == 3
    assert reader.entry_values(1)[0] == 1000.0
    with pytest.raises(vellumar.TimeSeriesError) as e:
        store.forecast_read(reader, T0 + D)
    assert str(e.value) == "store is closed"
    assert reader.entry_values(1)[0] == 1000.0


def test_calendar_intervals_keep_the_anchor_day(store):
    start = dt.datetime(2024, 1, 31, tzinfo=UTC)
    store.add_time_series(1, "Gen", C, Deterministic(start, "P1D", "P1D", "P1M", 3, np.zeros((1, 3)), "m"))
    reader = store.build_forecast_reader("Deterministic", "P1D")
    assert reader.timestamps() == [start, dt.datetime(2024, 2, 29, tzinfo=UTC), dt.datetime(2024, 3, 31, tzinfo=UTC)]
    store.forecast_read(reader, dt.datetime(2024, 3, 31, tzinfo=UTC))


def test_zoned_forecasts_spell_their_issue_times(store):
    tz = dt.timezone(dt.timedelta(hours=-7))
    store.add_time_series(1, "Gen", C, daily("wind", start=T0.astimezone(tz)))
    reader = store.build_forecast_reader("Deterministic", "PT1H")
    assert reader.timeline()["time_reference"] == "-07:00"
    assert reader.timeline()["initial_timestamp"] == "2024-01-01T00:00:00+00:00"
    assert [t.utcoffset() for t in reader.timestamps()] == [dt.timedelta(hours=-7)] * 3


def test_reader_is_bound_to_its_thread_and_borrowed_while_read(forecasts):
    store, _ = forecasts
    reader = store.build_forecast_reader("Deterministic", "PT1H")
    errors = []
    th = threading.Thread(target=lambda: errors.append(pytest.raises(RuntimeError, reader.entries).value))
    th.start()
    th.join()
    assert "ForecastReader" in str(errors[0]) and "thread" in str(errors[0])
    seen = []

    class Sneaky(dt.tzinfo):
        def utcoffset(self, when):
            if not seen:
                try:
                    reader.num_slots()
                except RuntimeError as e:
                    seen.append(str(e))
            return dt.timedelta(0)

    store.forecast_read(reader, dt.datetime(2024, 1, 1, tzinfo=Sneaky()))
    assert seen == ["Already mutably borrowed"]
