import datetime as dt

import numpy as np
import pytest

import vellumar
from vellumar import Deterministic, OwnerCategory, SingleTimeSeries, Store, TimeSeriesType

Invalid = vellumar.InvalidParameterError
UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
H = dt.timedelta(hours=1)
C = OwnerCategory.Component
S = OwnerCategory.SupplementalAttribute
PERIOD_TYPE = "period must be a datetime.timedelta or an ISO-8601 duration string"


def sts(name, n=72, start=T0, resolution="PT1H", offset=0.0):
    return SingleTimeSeries(start, resolution, np.arange(float(n)) + offset, name)


def views(store):
    return sorted((r["owner_id"], r["name"], r["horizon"], r["interval"], r["count"])
                  for r in store.list_metadata(time_series_type="DeterministicSingleTimeSeries"))


def test_signature():
    assert Store.transform_single_time_series.__text_signature__ == (
        "($self, horizon, interval, *, owner_category=None, resolution=None)")
    assert Store.check_static_consistency.__text_signature__ == "($self, resolution=None)"


def test_nothing_to_transform(store):
    assert store.transform_single_time_series("PT24H", "PT24H") == 0
    store.add_time_series(1, "Gen", C, sts("a"))
    assert store.transform_single_time_series("PT24H", "PT24H", owner_category=S) == 0
    assert store.transform_single_time_series("PT24H", "PT24H", resolution="PT15M") == 0
    assert views(store) == []


def test_views_read_the_single_series_array(store):
    a = store.add_time_series(1, "Gen", C, sts("load"))
    store.add_time_series(2, "Gen", C, sts("load", offset=1000.0))
    assert store.transform_single_time_series("PT24H", "PT12H") == 2
    assert views(store) == [(1, "load", "P1D", "PT12H", 5), (2, "load", "P1D", "PT12H", 5)]
    [row] = [r for r in store.list_metadata(time_series_type="DeterministicSingleTimeSeries") if r["owner_id"] == 1]
    source = store.get_metadata_by_id(a)
    assert row["data_hash"] == source["data_hash"] and row["initial_timestamp"] == source["initial_timestamp"]
    view = store.read_by_id(row["id"])
    assert isinstance(view, Deterministic) and view.data.shape == (24, 5)
    assert view.data[:, 2].tolist() == [24.0 + h for h in range(24)]
    # The same call again adds nothing; so does an equal horizon spelled as a timedelta.
    assert store.transform_single_time_series("PT24H", "PT12H") == 0
    assert store.transform_single_time_series(dt.timedelta(hours=24), dt.timedelta(hours=12)) == 0
    assert store.counts_by_type() == {"SingleTimeSeries": 2, "DeterministicSingleTimeSeries": 2}
    # The source cannot be removed while its view stands.
    with pytest.raises(Invalid) as e:
        store.remove_by_ids([a])
    assert str(e.value) == ("cannot remove SingleTimeSeries 'load' (owner 1): it backs a "
                            "DeterministicSingleTimeSeries; remove the derived forecast first")
    store.remove_by_ids([row["id"]])
    assert store.remove_by_ids([a]) == 1


def test_another_horizon_at_the_same_interval_is_refused(store):
    store.add_time_series(1, "Gen", C, sts("a"))
    store.transform_single_time_series("PT24H", "PT12H")
    store.add_time_series(2, "Gen", C, sts("b", offset=5.0))
    before = views(store)
    with pytest.raises(Invalid) as e:
        store.transform_single_time_series("PT36H", "PT12H")
    assert str(e.value) == ("cannot derive DeterministicSingleTimeSeries for 'a' at interval PT12H: a view with "
                            "horizon P1D already exists (requested P1DT12H); remove it first or transform at a "
                            "different interval")
    assert views(store) == before
    # At another interval it is a new view.
    assert store.transform_single_time_series("PT36H", "PT36H") == 2


def test_a_deterministic_forecast_of_the_series_refuses_the_whole_call(store):
    store.add_time_series(1, "Gen", C, sts("a"))
    store.add_time_series(2, "Gen", C, sts("b", offset=1.0))
    store.add_time_series(2, "Gen", C, Deterministic(T0, "PT1H", "PT2H", "PT1H", 2, np.zeros((2, 2)), "b"))
    with pytest.raises(Invalid) as e:
        store.transform_single_time_series("PT24H", "PT24H")
    assert str(e.value) == ("cannot derive DeterministicSingleTimeSeries for 'b': a Deterministic forecast of the "
                            "same series already exists; they are mutually exclusive")
    assert views(store) == []


@pytest.mark.parametrize("horizon, interval, message", [
    ("PT90M", "PT1H", "horizon PT1H30M is not evenly divisible by resolution PT1H"),
    ("PT73H", "PT1H", "horizon P3DT1H (73 steps) exceeds the SingleTimeSeries length (72) at resolution PT1H"),
    ("PT2H", "PT3H", "interval PT3H is longer than the horizon PT2H, which would leave gaps between windows"),
    ("PT24H", "PT0S", "a zero interval derives a single window covering the whole series, but horizon P1D (24 "
                      "steps) does not span the SingleTimeSeries length (72) at resolution PT1H"),
    ("PT2H", "PT90M", "interval PT1H30M must be zero or a positive integer multiple of resolution PT1H"),
])
def test_plan_refusals(store, horizon, interval, message):
    store.add_time_series(1, "Gen", C, sts("a"))
    with pytest.raises(Invalid) as e:
        store.transform_single_time_series(horizon, interval)
    assert str(e.value) == message


def test_zero_interval_gives_one_window(store):
    store.add_time_series(1, "Gen", C, sts("a"))
    assert store.transform_single_time_series("PT72H", dt.timedelta(0)) == 1
    assert views(store) == [(1, "a", "P3D", "PT0S", 1)]


@pytest.mark.parametrize("kwargs, error, message, note", [
    ({"horizon": 24, "interval": "PT1H"}, TypeError, PERIOD_TYPE, None),
    ({"horizon": "PT24H", "interval": None}, TypeError, PERIOD_TYPE, None),
    ({"horizon": "PT24H", "interval": "PT1H", "resolution": 3}, TypeError, PERIOD_TYPE, None),
    ({"horizon": "1 day", "interval": "PT1H"}, Invalid, None, None),
    ({"horizon": 24, "interval": "PT1H", "owner_category": "Component"}, TypeError, None, "owner_category"),
])
def test_argument_errors_come_before_the_closed_store(store, kwargs, error, message, note):
    for _ in range(2):
        with pytest.raises(error) as e:
            store.transform_single_time_series(**kwargs)
        if message:
            assert str(e.value) == message
        assert getattr(e.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)
        store.close()
    with pytest.raises(vellumar.TimeSeriesError) as e:
        store.transform_single_time_series("PT1H", "PT1H")
    assert type(e.value) is vellumar.TimeSeriesError and str(e.value) == "store is closed"


def test_read_only_store(tmp_path):
    path = str(tmp_path / "s.h5")
    with Store.create(path) as s:
        s.add_time_series(1, "Gen", C, sts("a"))
    with Store.open(path, read_only=True) as r:
        with pytest.raises(vellumar.ReadOnlyStoreError):
            r.transform_single_time_series("PT24H", "PT24H")


def test_rolled_back_transaction_drops_the_views(store):
    store.add_time_series(1, "Gen", C, sts("a"))
    store.begin_transaction()
    assert store.transform_single_time_series("PT24H", "PT24H") == 1
    store.rollback_transaction()
    assert views(store) == []
    with store.transaction():
        store.transform_single_time_series("PT24H", "PT24H")
    assert len(views(store)) == 1


GRID_DIVERGENCE = ("SingleTimeSeries at resolution PT1H have more than one (initial_timestamp, length) pair: "
                   "(2024-01-01 00:00:00 UTC, 72) vs (2024-02-01 00:00:00 UTC, 72)")


def test_grids_that_disagree(store):
    store.add_time_series(1, "Gen", C, sts("a"))
    store.add_time_series(2, "Attr", S, sts("b", start=dt.datetime(2024, 2, 1, tzinfo=UTC)))
    store.add_time_series(3, "Attr", S, sts("c", n=4, resolution="P1D"))
    for call in (lambda: store.transform_single_time_series("PT24H", "PT24H"), store.check_static_consistency):
        with pytest.raises(vellumar.IntegrityError) as e:
            call()
        assert str(e.value) == GRID_DIVERGENCE
    assert views(store) == []
    assert store.check_static_consistency("P1D") == [
        {"resolution": "P1D", "initial_timestamp": "2024-01-01T00:00:00+00:00", "length": 4}]
    assert store.check_static_consistency(resolution="PT15M") == []
    assert store.transform_single_time_series("P2D", "P1D", resolution="P1D") == 1
    assert store.transform_single_time_series("PT24H", "PT24H", owner_category=C) == 1
    assert views(store) == [(1, "a", "P1D", "P1D", 3), (3, "c", "P2D", "P1D", 3)]


def test_check_static_consistency(store):
    assert store.check_static_consistency() == []
    store.add_time_series(1, "Gen", C, sts("a"))
    store.add_time_series(2, "Gen", S, sts("b", offset=3.0))
    store.add_time_series(3, "Gen", C, SingleTimeSeries(dt.datetime(2024, 1, 1, 6), "PT15M", np.zeros(8), "w"))
    grids = store.check_static_consistency()
    assert grids == [{"resolution": "PT15M", "initial_timestamp": "2024-01-01T06:00:00+00:00", "length": 8},
                     {"resolution": "PT1H", "initial_timestamp": "2024-01-01T00:00:00+00:00", "length": 72}]
    assert list(grids[0]) == ["resolution", "initial_timestamp", "length"]
    with pytest.raises(TypeError) as e:
        store.check_static_consistency(1)
    assert str(e.value) == PERIOD_TYPE


def test_views_in_the_static_and_forecast_counts(store):
    store.add_time_series(1, "Gen", C, sts("a"))
    store.transform_single_time_series("PT24H", "PT24H")
    assert store.get_resolutions(TimeSeriesType.Deterministic) == ["PT1H"]
    assert store.get_intervals(TimeSeriesType.Deterministic) == ["P1D"]
    assert store.get_forecast_parameters() == {"horizon": "P1D", "interval": "P1D", "count": 3,
                                               "resolution": "PT1H", "initial_timestamp": "2024-01-01T00:00:00+00:00"}
    assert store.time_series_counts_detailed()["forecast_count"] == 1
    assert store.num_distinct_arrays() == 1
    # A Deterministic forecast of another series then decides the forecast parameters.
    store.add_time_series(2, "Gen", C, Deterministic(T0 + 24 * H, "PT1H", "PT3H", "PT2H", 2, np.zeros((3, 2)), "f"))
    assert store.get_forecast_parameters() == {"horizon": "PT3H", "interval": "PT2H", "count": 2,
                                               "resolution": "PT1H", "initial_timestamp": "2024-01-02T00:00:00+00:00"}
    summary = store.forecast_summary()
    assert sorted(r["time_series_type"] for r in summary) == ["Deterministic", "DeterministicSingleTimeSeries"]
