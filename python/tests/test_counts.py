import datetime as dt

import numpy as np
import pytest

import vellumar
from vellumar import (Deterministic, NonSequentialTimeSeries, OwnerCategory, PersistentTimeSeries, Probabilistic,
                      SingleTimeSeries, Store, TimeSeriesType)

Invalid = vellumar.InvalidParameterError
UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
C = OwnerCategory.Component
S = OwnerCategory.SupplementalAttribute
NO_PARAMETERS = {"horizon": None, "interval": None, "count": None, "resolution": None, "initial_timestamp": None}


def sts(name="load", resolution="PT1H", start=T0, values=None):
    return SingleTimeSeries(start, resolution, np.arange(24.0) if values is None else values, name)


def test_signatures():
    for member, text in [("counts_by_type", "($self)"), ("get_resolutions", "($self, time_series_type=None)"),
                         ("get_intervals", "($self, time_series_type=None)"),
                         ("get_forecast_parameters", "($self, *, resolution=None, interval=None)"),
                         ("get_time_series_counts", "($self)"), ("time_series_counts_detailed", "($self)"),
                         ("num_distinct_arrays", "($self)"), ("static_summary", "($self)"),
                         ("forecast_summary", "($self)")]:
        assert getattr(Store, member).__text_signature__ == text


def test_empty_store(store):
    assert store.counts_by_type() == {}
    assert store.get_resolutions() == [] and store.get_intervals() == []
    assert store.get_forecast_parameters() == NO_PARAMETERS
    assert list(store.get_forecast_parameters()) == list(NO_PARAMETERS)
    counts = store.get_time_series_counts()
    assert counts == {"components_with_time_series": 0, "static_time_series": 0, "forecasts": 0}
    assert list(counts) == ["components_with_time_series", "static_time_series", "forecasts"]
    detailed = store.time_series_counts_detailed()
    assert list(detailed.items()) == [("components_with_time_series", 0),
                                      ("supplemental_attributes_with_time_series", 0),
                                      ("static_time_series_count", 0), ("forecast_count", 0)]
    assert store.num_distinct_arrays() == 0
    assert store.static_summary() == [] and store.forecast_summary() == []


def test_counts_by_type_in_catalogue_code_order(store):
    store.add_time_series(1, "Gen", C, PersistentTimeSeries([T0, T0 + dt.timedelta(hours=5)], np.zeros(2), "p"))
    store.add_time_series(1, "Gen", C, Deterministic(T0, "PT1H", "PT2H", "PT1H", 3, np.zeros((2, 3)), "f"))
    store.add_time_series(1, "Gen", C, sts())
    store.add_time_series(2, "Gen", C, sts())  # the same array under a second owner
    store.add_time_series(1, "Gen", C, NonSequentialTimeSeries([T0], np.zeros(1), "n"))
    counts = store.counts_by_type()
    assert list(counts.items()) == [("SingleTimeSeries", 2), ("NonSequentialTimeSeries", 1), ("Deterministic", 1),
                                    ("PersistentTimeSeries", 1)]
    assert store.num_distinct_arrays() == 4
    assert store.get_time_series_counts() == {"components_with_time_series": 2, "static_time_series": 4,
                                              "forecasts": 1}


def test_shared_array_counts_once(store):
    store.add_time_series(1, "Gen", C, sts())
    store.add_time_series(2, "Gen", C, sts())
    assert store.num_distinct_arrays() == 1 and store.counts_by_type() == {"SingleTimeSeries": 2}


def test_periods_sort_by_text_and_filter_by_family(store):
    store.add_time_series(1, "Gen", C, sts("a", "PT1H"))
    store.add_time_series(1, "Gen", C, sts("b", "PT15M"))
    store.add_time_series(1, "Gen", C, sts("c", "P1D"))
    store.add_time_series(1, "Gen", C, sts("d", "P1M"))
    store.add_time_series(2, "Gen", C, Deterministic(T0, "PT30M", "PT1H", "PT30M", 3, np.zeros((2, 3)), "f"))
    assert store.get_resolutions() == ["P1D", "P1M", "PT15M", "PT1H", "PT30M"]
    assert store.get_resolutions(TimeSeriesType.SingleTimeSeries) == ["P1D", "P1M", "PT15M", "PT1H"]
    assert store.get_resolutions(time_series_type="Deterministic") == ["PT30M"]
    assert store.get_intervals() == ["PT30M"]
    assert store.get_intervals(TimeSeriesType.SingleTimeSeries) == []
    # A timedelta-derived interval is written in its canonical form.
    store.add_time_series(3, "Gen", C, Deterministic(T0, dt.timedelta(minutes=60), dt.timedelta(hours=2),
                                                     dt.timedelta(minutes=60), 3, np.zeros((2, 3)), "g"))
    assert store.get_intervals(TimeSeriesType.Deterministic) == ["PT1H", "PT30M"]


def test_forecast_parameters_filters(store):
    store.add_time_series(1, "Gen", C, Deterministic(T0, "PT15M", "PT30M", "PT15M", 3, np.zeros((2, 3)), "f"))
    assert store.get_forecast_parameters(resolution="PT1H") == NO_PARAMETERS
    assert store.get_forecast_parameters(resolution=dt.timedelta(minutes=15))["count"] == 3
    assert store.get_forecast_parameters(interval="PT30M") == NO_PARAMETERS
    store.add_time_series(2, "Gen", C, Probabilistic(T0, "PT1H", "PT1H", "PT1H", 2, [0.5], np.zeros((1, 1, 2)), "p"))
    assert store.get_forecast_parameters(resolution="PT1H")["count"] == 2


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.get_resolutions(3), TypeError, "time_series_type must be a TimeSeriesType or one of its names "
     "(SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries, Deterministic, DeterministicSingleTimeSeries, "
     "Probabilistic, Scenarios)"),
    (lambda s: s.get_intervals("Nope"), Invalid, "time_series_type 'Nope' is not a time series type; expected one of "
     "SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries, Deterministic, DeterministicSingleTimeSeries, "
     "Probabilistic, Scenarios"),
    (lambda s: s.get_forecast_parameters(resolution=1), TypeError,
     "period must be a datetime.timedelta or an ISO-8601 duration string"),
    (lambda s: s.get_forecast_parameters(resolution=1, interval="x"), TypeError,
     "period must be a datetime.timedelta or an ISO-8601 duration string"),
])
def test_argument_errors_come_before_the_closed_store(store, call, error, message):
    for _ in range(2):
        with pytest.raises(error) as e:
            call(store)
        assert str(e.value) == message
        store.close()


def test_forecast_parameters_interval_converted_after_resolution(store):
    with pytest.raises(Invalid) as e:
        store.get_forecast_parameters(resolution="PT1H", interval="bad")
    assert "bad" in str(e.value)
    with pytest.raises(TypeError):
        store.get_forecast_parameters("PT1H")  # keyword-only


def test_owner_counts_by_category(store):
    store.add_time_series(5, "Attr", S, sts())
    store.add_time_series(6, "Attr", S, sts("other"))
    assert store.get_time_series_counts()["components_with_time_series"] == 2
    detailed = store.time_series_counts_detailed()
    assert detailed["components_with_time_series"] == 0
    assert detailed["supplemental_attributes_with_time_series"] == 2
    # One owner id under both categories counts once in each.
    store.add_time_series(5, "Gen", C, sts())
    assert store.time_series_counts_detailed()["components_with_time_series"] == 1
    assert store.get_time_series_counts()["components_with_time_series"] == 3


def test_static_summary(store):
    store.add_time_series(1, "Gen", C, sts())
    store.add_time_series(2, "Gen", C, sts())
    store.add_time_series(3, "Load", C, SingleTimeSeries(dt.datetime(2024, 1, 1), "PT1H", np.zeros(5), "wall"))
    store.add_time_series(3, "Load", C, PersistentTimeSeries([T0], np.zeros(1), "p"))
    rows = sorted(store.static_summary(), key=lambda r: r["name"])
    assert [list(r) for r in rows] == [["owner_type", "owner_category", "time_series_type", "name",
                                        "initial_timestamp", "resolution", "time_step_count", "count"]] * 3
    assert rows[0] == {"owner_type": "Gen", "owner_category": "Component", "time_series_type": "SingleTimeSeries",
                       "name": "load", "initial_timestamp": "2024-01-01T00:00:00+00:00", "resolution": "PT1H",
                       "time_step_count": 24, "count": 2}
    assert rows[1]["time_series_type"] == "PersistentTimeSeries" and rows[1]["resolution"] is None
    # A zoneless series is still written in UTC with an offset here.
    assert rows[2]["initial_timestamp"] == "2024-01-01T00:00:00+00:00" and rows[2]["time_step_count"] == 5


def test_forecast_summary(store):
    store.add_time_series(1, "Gen", S, Deterministic(T0, "PT1H", "PT2H", "PT1H", 3, np.zeros((2, 3)), "f"))
    store.add_time_series(2, "Gen", S, Deterministic(T0, "PT1H", "PT2H", "PT1H", 3, np.ones((2, 3)), "f"))
    rows = store.forecast_summary()
    assert rows == [{"owner_type": "Gen", "owner_category": "SupplementalAttribute",
                     "time_series_type": "Deterministic", "name": "f",
                     "initial_timestamp": "2024-01-01T00:00:00+00:00", "resolution": "PT1H", "horizon": "PT2H",
                     "interval": "PT1H", "window_count": 3, "count": 2}]
    assert list(rows[0]) == ["owner_type", "owner_category", "time_series_type", "name", "initial_timestamp",
                             "resolution", "horizon", "interval", "window_count", "count"]


def test_counts_work_on_a_read_only_store(tmp_path):
    path = str(tmp_path / "s.h5")
    with Store.create(path) as s:
        s.add_time_series(1, "Gen", C, sts())
    with Store.open(path, read_only=True) as r:
        assert r.counts_by_type() == {"SingleTimeSeries": 1} and r.num_distinct_arrays() == 1
        assert len(r.static_summary()) == 1


def test_closed_store(store):
    store.close()
    for member in ("counts_by_type", "get_resolutions", "get_intervals", "get_forecast_parameters",
                   "get_time_series_counts", "time_series_counts_detailed", "num_distinct_arrays", "static_summary",
                   "forecast_summary"):
        with pytest.raises(vellumar.TimeSeriesError) as e:
            getattr(store, member)()
        assert str(e.value) == "store is closed"


def test_unreadable_catalogue_values_are_integrity_errors(tmp_path):
    import sqlite3

    path = str(tmp_path / "s.h5")
    with Store.create(path) as s:
        s.add_time_series(1, "Gen", C, sts())
    with sqlite3.connect(path + ".sqlite") as db:
        db.execute("UPDATE time_series_associations SET resolution = 'PT1X'")
    db.close()
    with Store.open(path, read_only=True) as r:
        for call in (r.get_resolutions, r.static_summary):
            with pytest.raises(vellumar.IntegrityError) as e:
                call()
            assert str(e.value).startswith("bad period 'PT1X' in catalog: ")
        assert r.counts_by_type() == {"SingleTimeSeries": 1}
