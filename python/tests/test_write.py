import datetime as dt
import sqlite3

import numpy as np
import pytest

import vellumar
from vellumar import OwnerCategory, SingleTimeSeries, Store

Invalid = vellumar.InvalidParameterError
UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
C = OwnerCategory.Component
KEYS = "owner_id, owner_type, owner_category, time_series, features"


def series(name="load", n=24, start=T0):
    return SingleTimeSeries(start, "PT1H", np.arange(float(n)), name)


def item(owner_id=7, name="load", **extra):
    return {"owner_id": owner_id, "owner_type": "Gen", "owner_category": C, "time_series": series(name), **extra}


@pytest.fixture
def store():
    s = Store.create(in_memory=True)
    yield s
    s.close()


def test_add_returns_increasing_ids_and_keeps_features(store):
    a = store.add_time_series(7, "Gen", C, series(), features={"flag": True, "year": 2030, "x": 1.5, "s": "t"})
    b = store.add_time_series(7, "Gen", C, series("other"))
    assert b > a
    (row,) = store.list_metadata(name="load")
    assert row["features"] == {"flag": True, "s": "t", "x": 1.5, "year": 2030}
    assert type(row["features"]["flag"]) is bool


def test_add_owner_category_must_be_a_member(store):
    with pytest.raises(TypeError) as info:
        store.add_time_series(7, "Gen", "Component", series())
    assert str(info.value) == "'str' object is not an instance of 'OwnerCategory'"
    assert "while processing 'owner_category'" in info.value.__notes__


@pytest.mark.parametrize("features, error, text", [
    ([("a", 1)], TypeError, "while processing 'features'"),
    ({"a": [1]}, Invalid, "feature values must be int, float, bool, or str; got list"),
    ({"a": None}, Invalid, "feature values must be int, float, bool, or str; got NoneType"),
])
def test_add_feature_refusals(store, features, error, text):
    with pytest.raises(error) as info:
        store.add_time_series(7, "Gen", C, series(), features=features)
    assert text in [str(info.value)] + getattr(info.value, "__notes__", [])


def test_add_refuses_other_objects_and_duplicates(store):
    with pytest.raises(Invalid) as info:
        store.add_time_series(7, "Gen", C, np.arange(3.0))
    assert str(info.value).startswith("time_series must be SingleTimeSeries, NonSequentialTimeSeries")
    store.add_time_series(7, "Gen", C, series())
    with pytest.raises(vellumar.DuplicateTimeSeriesError) as info:
        store.add_time_series(7, "Gen", C, series())
    assert str(info.value) == "a time series with that key already exists"


def test_add_refuses_an_element_type_that_does_not_fit(store):
    bad = SingleTimeSeries(T0, "PT1H", np.arange(3.0), "x", element_type="f32")
    with pytest.raises(Invalid):
        store.add_time_series(7, "Gen", C, bad)
    assert store.list_metadata() == []


def test_argument_errors_come_before_the_closed_store(store):
    store.close()
    with pytest.raises(TypeError):
        store.add_time_series("7", "Gen", C, series())
    with pytest.raises(Invalid) as info:
        store.add_time_series_bulk([item(feautres={})])
    assert "unknown key" in str(info.value)
    with pytest.raises(Invalid) as info:
        store.remove_by_ids([1], owner_id=7)
    assert str(info.value) == "remove_by_ids requires both owner_id and owner_category, or neither"
    with pytest.raises(vellumar.TimeSeriesError) as info:
        store.add_time_series(7, "Gen", C, series())
    assert str(info.value) == "store is closed"


def test_bulk_add(store):
    ids = store.add_time_series_bulk([item(k) for k in range(5)] + [item(9, features=None)])
    assert ids == sorted(ids) and len(ids) == 6
    assert store.add_time_series_bulk([]) == []
    assert sorted(r["owner_id"] for r in store.list_metadata()) == [0, 1, 2, 3, 4, 9]


def test_bulk_add_docstring_gives_the_item_format():
    doc = Store.add_time_series_bulk.__doc__
    assert all(f'"{key}"' in doc for key in KEYS.split(", "))


@pytest.mark.parametrize("items, message", [
    ([item(feautres={})], "bulk add item 1 has unknown key 'feautres'; expected one of " + KEYS),
    ([item(), {1: 2, **item(8)}], "bulk add item 2 has a non-string key 1"),
    ([{k: v for k, v in item().items() if k != "owner_type"}], "bulk add item is missing 'owner_type'"),
    ([{k: v for k, v in item().items() if k != "time_series"}], "bulk add item is missing 'time_series'"),
    ([item(owner_id="7")], "bulk add item key 'owner_id' is invalid: TypeError: 'str' object cannot be interpreted "
                           "as an integer"),
    ([item(owner_category="Component")], "bulk add item key 'owner_category' is invalid: TypeError: 'str' object is "
                                         "not an instance of 'OwnerCategory'"),
    ([item(features=[("a", 1)])], "'features' must be a dict"),
    ([item(features={"a": [1]})], "feature values must be int, float, bool, or str; got list"),
    ([item(time_series=3)], "time_series must be SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries, "
                            "Deterministic, Probabilistic, or Scenarios"),
])
def test_bulk_item_refusals_write_nothing(store, items, message):
    with pytest.raises(Invalid) as info:
        store.add_time_series_bulk([item(100, "first")] + items)
    assert str(info.value) == message
    assert store.list_metadata() == []


def test_bulk_items_must_be_a_sequence_of_dicts(store):
    with pytest.raises(TypeError) as info:
        store.add_time_series_bulk("abc")
    assert "while processing 'items'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        store.add_time_series_bulk([item(), [("owner_id", 1)]])
    assert "while processing 'items'" in info.value.__notes__


def test_bulk_is_all_or_nothing_in_the_engine(store):
    with pytest.raises(vellumar.DuplicateTimeSeriesError):
        store.add_time_series_bulk([item(1), item(2), item(1)])
    assert store.list_metadata() == []


def test_copy_time_series_shares_the_array(tmp_path):
    path = str(tmp_path / "s.h5")
    with Store.create(path) as s:
        src = s.add_time_series(7, "Gen", C, series())
        new = s.add_time_series(8, "Load", C, series("x")) and s.copy_time_series(src, 9, "Bus", new_name="copied")
        assert s.read_by_id(new) == series("copied")
        rows = {r["id"]: r for r in s.list_metadata()}
        assert rows[new]["data_hash"] == rows[src]["data_hash"] and rows[new]["owner_type"] == "Bus"
        with pytest.raises(vellumar.NotFoundError):
            s.copy_time_series(12345, 9, "Bus")
        with pytest.raises(vellumar.DuplicateTimeSeriesError):
            s.copy_time_series(src, 9, "Bus", new_name="copied")
    with sqlite3.connect(path + ".sqlite") as db:
        hashes = db.execute("SELECT data_hash FROM time_series_associations WHERE id IN (?, ?)", (src, new)).fetchall()
    assert len(hashes) == 2 and hashes[0] == hashes[1]


def test_remove_by_ids(store):
    a, b, c = store.add_time_series_bulk([item(7, "a"), item(7, "b"), item(8, "c")])
    with pytest.raises(vellumar.NotFoundError):
        store.remove_by_ids([a, 999])
    assert len(store.list_metadata()) == 3
    with pytest.raises(vellumar.OwnerMismatchError):
        store.remove_by_ids([a, c], owner_id=7, owner_category=C)
    assert len(store.list_metadata()) == 3
    assert store.remove_by_ids([a, a], owner_id=7, owner_category=C) == 1
    assert store.remove_by_ids([b, c]) == 2
    assert store.list_metadata() == []
    with pytest.raises(TypeError):
        store.remove_by_ids("12")
    with pytest.raises(Invalid) as info:
        store.remove_by_ids([1], owner_category=C)
    assert str(info.value) == "remove_by_ids requires both owner_id and owner_category, or neither"


def test_remove_by_filter_and_clear(store):
    store.add_time_series_bulk([item(7, "a"), item(7, "b"), item(8, "a")])
    assert store.remove_by_filter(name="a", owner_id=8) == 1
    assert store.remove_by_filter(name_glob="z*") == 0
    assert store.clear_time_series(owner_id=7, owner_category=C) == 2
    store.add_time_series_bulk([item(7, "a"), item(8, "b")])
    with pytest.raises(Invalid) as info:
        store.clear_time_series(owner_category=C)
    assert str(info.value) == "clear_time_series requires both owner_id and owner_category, or neither"
    assert store.clear_time_series() == 2
    store.add_time_series_bulk([item(7, "a"), item(8, "b")])
    assert store.remove_by_filter() == 2
    assert not store.has_any_time_series()


def test_replace_owner(store):
    store.add_time_series_bulk([item(7, "a"), item(7, "b")])
    assert store.replace_owner(7, 70, C) == 2
    assert store.replace_owner(7, 71, C) == 0
    assert sorted(r["owner_id"] for r in store.list_metadata()) == [70, 70]
    with pytest.raises(TypeError):
        store.replace_owner(7, 70, 0)


def test_read_only_store_refuses_writes(tmp_path):
    path = str(tmp_path / "s.h5")
    Store.create(path).close()
    with Store.open(path, read_only=True) as s:
        with pytest.raises(vellumar.ReadOnlyStoreError) as info:
            s.add_time_series_bulk([item()])
        assert str(info.value) == "store is read-only"
