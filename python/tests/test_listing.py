import datetime as dt

import numpy as np
import pytest

import vellumar
from vellumar import OwnerCategory, SingleTimeSeries, Store, TimeSeriesType

Invalid = vellumar.InvalidParameterError
UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
C = OwnerCategory.Component
S = OwnerCategory.SupplementalAttribute
KEYS = ["owner_id", "owner_type", "owner_category", "time_series_type", "name", "data_hash", "id",
        "initial_timestamp", "length", "resolution", "horizon", "interval", "count", "percentiles", "element_type",
        "element_shape", "timestamps", "features", "units", "quantity_kind", "unit_system", "time_reference",
        "component_field", "application_data"]


@pytest.fixture
def store():
    s = Store.create(in_memory=True)
    s.add_time_series(7, "Gen", C, SingleTimeSeries(T0, "PT1H", np.arange(24.0), "load", component_field="p"),
                      features={"year": 2030, "flag": True})
    s.add_time_series(7, "Gen", C, SingleTimeSeries(T0, "PT1H", np.arange(24.0), "b"), features={"year": 2030.0})
    s.add_time_series(8, "Load", C, SingleTimeSeries(dt.datetime(2024, 1, 1), "PT30M", np.zeros((4, 2)), "b",
                                                     element_type="tuple(2,f64)"))
    s.add_time_series(9, "Attr", S, SingleTimeSeries(
        dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=-7))), "P1D", np.zeros(3), "a"))
    yield s
    s.close()


def names(rows):
    return sorted((r["owner_id"], r["name"]) for r in rows)


def test_metadata_dict(store):
    rows = {(r["owner_id"], r["name"]): r for r in store.list_metadata()}
    load = rows[(7, "load")]
    assert list(load) == KEYS
    assert load["owner_category"] == "Component" and load["time_series_type"] == "SingleTimeSeries"
    assert load["initial_timestamp"] == "2024-01-01T00:00:00+00:00" and load["resolution"] == "PT1H"
    assert load["features"] == {"flag": True, "year": 2030} and list(load["features"]) == ["flag", "year"]
    assert load["timestamps"] is None and load["component_field"] == "p" and len(load["data_hash"]) == 64
    wall = rows[(8, "b")]
    assert wall["initial_timestamp"] == "2024-01-01T00:00:00" and wall["element_shape"] == [2]
    assert wall["element_type"] == "tuple(2,f64)" and wall["time_reference"] == "zoneless"
    offset = rows[(9, "a")]
    assert offset["initial_timestamp"] == "2024-01-01T07:00:00+00:00" and offset["time_reference"] == "-07:00"
    assert offset["owner_category"] == "SupplementalAttribute"


@pytest.mark.parametrize("kwargs, expected", [
    ({}, [(7, "b"), (7, "load"), (8, "b"), (9, "a")]),
    ({"owner_id": 7}, [(7, "b"), (7, "load")]),
    ({"owner_category": S}, [(9, "a")]),
    ({"owner_type": "gen"}, []),
    ({"name": "load", "name_glob": "lo*"}, [(7, "load")]),
    ({"name_glob": "Lo*"}, []),
    ({"component_field": "p"}, [(7, "load")]),
    ({"zoneless": True}, [(8, "b")]),
    ({"zoneless": False}, [(7, "b"), (7, "load"), (9, "a")]),
    ({"resolution": "PT60M"}, [(7, "b"), (7, "load")]),
    ({"resolution": dt.timedelta(minutes=60)}, [(7, "b"), (7, "load")]),
    ({"initial_timestamp": T0}, [(7, "b"), (7, "load"), (8, "b")]),
    ({"length": 3}, [(9, "a")]),
    ({"features": {"year": 2030}}, [(7, "load")]),
    ({"features": {"year": 2030.0}}, [(7, "b")]),
    ({"features": {"flag": 1}}, []),
    ({"features": {}}, [(7, "b"), (7, "load"), (8, "b"), (9, "a")]),
    ({"features_exact": True}, [(8, "b"), (9, "a")]),
    ({"features": {"year": 2030.0}, "features_exact": True}, [(7, "b")]),
    ({"time_series_type": TimeSeriesType.SingleTimeSeries}, [(7, "b"), (7, "load"), (8, "b"), (9, "a")]),
    ({"time_series_type": "Deterministic"}, []),
])
def test_filters(store, kwargs, expected):
    assert names(store.list_metadata(**kwargs)) == expected
    assert store.has_any_time_series(**kwargs) == bool(expected)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"resolution": 3600}, TypeError, "period must be a datetime.timedelta or an ISO-8601 duration string"),
    ({"resolution": "1 hour"}, Invalid, "invalid parameter: "),
    ({"features": {"x": [1]}}, Invalid, "feature values must be int, float, bool, or str; got list"),
    ({"time_series_type": 3}, TypeError, "time_series_type must be a TimeSeriesType or one of its names"),
    ({"time_series_type": "deterministic"}, Invalid, "time_series_type 'deterministic' is not a time series type"),
    ({"owner_type": 5, "time_series_type": "nope"}, TypeError, "'int' object is not an instance of 'str'"),
    ({"features_exact": None}, TypeError, "'None' is not an instance of 'bool'"),
    ({"owner_category": "Component"}, TypeError, "'str' object is not an instance of 'OwnerCategory'"),
])
def test_filter_refusals(store, kwargs, error, message):
    for member in (store.list_metadata, store.has_any_time_series, store.list_names, store.list_owner_types):
        with pytest.raises(error) as info:
            member(**kwargs)
        assert str(info.value).startswith(message)


def test_argument_errors_win_over_the_closed_store(store):
    store.close()
    with pytest.raises(Invalid):
        store.list_metadata(resolution="nonsense")
    with pytest.raises(vellumar.TimeSeriesError) as info:
        store.list_metadata()
    assert str(info.value) == "store is closed"


def test_names_and_owner_types(store):
    assert store.list_names() == ["a", "b", "load"]
    assert store.list_owner_types(owner_category=C) == ["Gen", "Load"]


def test_by_ids(store):
    ids = {r["name"] + str(r["owner_id"]): r["id"] for r in store.list_metadata()}
    got = store.list_metadata_by_ids([ids["load7"], ids["a9"], ids["load7"]])
    assert [r["id"] for r in got] == [ids["load7"], ids["a9"], ids["load7"]]
    assert store.list_metadata_by_ids([]) == []
    with pytest.raises(vellumar.NotFoundError):
        store.list_metadata_by_ids([ids["load7"], 999])
    with pytest.raises(TypeError):
        store.list_metadata_by_ids("12")
    assert store.get_metadata_by_id(ids["a9"])["name"] == "a"
    assert store.get_metadata_by_id(999) is None
    assert store.association_exists(ids["a9"]) and not store.association_exists(999)


def test_list_metadata_by_ids_in_batches():
    s = Store.create(in_memory=True)
    ids = s.add_time_series_bulk([{"owner_id": k, "owner_type": "Gen", "owner_category": C,
                                   "time_series": SingleTimeSeries(T0, "PT1H", np.zeros(1), "x")}
                                  for k in range(1200)])
    wanted = list(reversed(ids)) + ids[:3]
    assert [r["id"] for r in s.list_metadata_by_ids(wanted)] == wanted


def test_owner_ids(store):
    assert sorted(store.list_owner_ids(C)) == [7, 8]
    assert store.list_owner_ids(C, resolution="PT30M") == [8]
    assert store.list_owner_ids(S, time_series_type="Deterministic") == []
    with pytest.raises(TypeError):
        store.list_owner_ids("Component")


def test_count_array_references(store):
    row = store.list_metadata(owner_id=7, name="load")[0]
    assert store.count_array_references(row["data_hash"].upper()) == {"sts": 2, "dst": 0}
    assert store.count_array_references("0" * 64) == {"sts": 0, "dst": 0}
    for bad in ("0" * 63, "0" * 65):
        with pytest.raises(Invalid):
            store.count_array_references(bad)


def test_kinds_are_listed_by_their_own_names(store):
    fc = vellumar.Deterministic(T0, "PT1H", "PT2H", "PT1H", 3, np.zeros((2, 3)), "fc")
    ns = vellumar.NonSequentialTimeSeries([T0, T0 + dt.timedelta(minutes=7)], np.zeros(2), "irregular")
    fid = store.add_time_series(7, "Gen", C, fc)
    nid = store.add_time_series(7, "Gen", C, ns)
    (row,) = store.list_metadata(time_series_type=TimeSeriesType.Deterministic)
    assert row["time_series_type"] == "Deterministic" and row["horizon"] == "PT2H" and row["count"] == 3
    assert store.list_metadata(time_series_type="DeterministicSingleTimeSeries") == []
    assert type(store.read_by_id(fid)) is vellumar.Deterministic and store.read_by_id(fid) == fc
    listed = store.list_metadata(time_series_type=TimeSeriesType.NonSequentialTimeSeries)
    assert [r["timestamps"] for r in listed] == [None]
    assert [r["timestamps"] for r in store.list_metadata_by_ids([nid, fid, nid])] == [None, None, None]
    full = store.get_metadata_by_id(nid)["timestamps"]
    assert full == ["2024-01-01T00:00:00+00:00", "2024-01-01T00:07:00+00:00"]
    assert store.list_owner_ids(C, time_series_type=TimeSeriesType.Deterministic) == [7]
