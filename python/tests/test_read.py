import datetime as dt

import numpy as np
import pytest

import vellumar
from vellumar import OwnerCategory, SingleTimeSeries, Store

Invalid = vellumar.InvalidParameterError
UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
C = OwnerCategory.Component
H = dt.timedelta(hours=1)


@pytest.fixture
def store():
    s = Store.create(in_memory=True)
    yield s
    s.close()


@pytest.fixture
def sid(store):
    return store.add_time_series(7, "Gen", C, SingleTimeSeries(T0, "PT1H", np.arange(48.0), "load", units="MW"))


def test_whole_read_equals_list_read(store, sid):
    one = store.read_by_id(sid)
    assert one == store.read_by_ids([sid])[0] and one.units == "MW" and one.length == 48
    assert one is not store.read_by_id(sid)


def test_text_signatures():
    assert Store.read_by_id.__text_signature__ == (
        "($self, id, *, start_time=None, len=None, count=None, owner_id=None, owner_category=None)")
    assert Store.read_by_ids_range.__text_signature__ == "($self, ids, time_range)"


def test_window_reads(store, sid):
    day2 = store.read_by_id(sid, start_time=T0 + 24 * H, len=24)
    assert day2.initial_timestamp == T0 + 24 * H and day2.length == 24
    assert np.array_equal(day2.data, np.arange(24.0, 48.0))
    assert store.read_by_id(sid, len=2).length == 2


@pytest.mark.parametrize("kwargs, message", [
    (dict(start_time=T0 + 24 * H, len=25), "requested 25 timesteps from index 24, past the end of the 48 stored"),
    (dict(len=0), "requested 0 timesteps; a read selects at least one"),
    (dict(count=1), "count selects forecast windows and does not apply to a SingleTimeSeries; use len"),
    (dict(start_time=T0 + 48 * H), "start_time is past the last timestep (resolves to index 48, but only 48 step(s) "
                                   "are stored)"),
])
def test_window_refusals(store, sid, kwargs, message):
    with pytest.raises(Invalid) as info:
        store.read_by_id(sid, **kwargs)
    assert str(info.value) == message


def test_start_off_the_grid_and_in_the_wrong_form(store, sid):
    with pytest.raises(Invalid):
        store.read_by_id(sid, start_time=T0 + H / 2)
    with pytest.raises(Invalid) as info:
        store.read_by_id(sid, start_time=dt.datetime(2024, 1, 1))
    assert str(info.value).startswith("the query bounds carry no zone, but \"load\" on owner 7 records instants")
    naive = store.add_time_series(7, "Gen", C, SingleTimeSeries(dt.datetime(2024, 1, 1), "PT1H", np.zeros(4), "wall"))
    assert store.read_by_id(naive, start_time=dt.datetime(2024, 1, 1, 2)).length == 2
    with pytest.raises(Invalid):
        store.read_by_id(naive, start_time=T0)


def test_owner_guard(store, sid):
    with pytest.raises(Invalid) as info:
        store.read_by_id(sid, owner_id=7)
    assert str(info.value) == "read_by_id requires both owner_id and owner_category, or neither"
    with pytest.raises(TypeError) as info:
        store.read_by_id(sid, owner_id=7, owner_category="Component")
    assert "while processing 'owner_category'" in info.value.__notes__
    with pytest.raises(vellumar.OwnerMismatchError) as info:
        store.read_by_id(sid, owner_id=8, owner_category=C)
    assert str(info.value) == f"association {sid} belongs to owner 7 (Component), not to the expected owner 8 (Component)"
    assert store.read_by_id(sid, owner_id=7, owner_category=C).name == "load"
    store.close()
    with pytest.raises(vellumar.TimeSeriesError) as info:  # the pairing rule comes after the closed check
        store.read_by_id(sid, owner_id=7)
    assert str(info.value) == "store is closed"


def test_read_by_ids(store, sid):
    other = store.add_time_series(3, "Gen", C, SingleTimeSeries(T0, "PT1H", np.zeros(2, dtype=np.int32), "i"))
    got = store.read_by_ids([sid, other, sid])
    assert [s.name for s in got] == ["load", "i", "load"] and got[0] is not got[2]
    assert store.read_by_ids([]) == []
    with pytest.raises(vellumar.NotFoundError) as info:
        store.read_by_ids([sid, 999])
    assert str(info.value) == "time series not found"
    with pytest.raises(TypeError):
        store.read_by_ids(str(sid))
    with pytest.raises(vellumar.NotFoundError):
        store.read_by_id(999)


def test_read_by_ids_range(store, sid):
    (half,) = store.read_by_ids_range([sid], (T0 + 24 * H, T0 + 100 * H))
    assert half.initial_timestamp == T0 + 24 * H and half.length == 24
    (whole,) = store.read_by_ids_range([sid], (T0 - 10 * H, T0 + 100 * H))
    assert whole == store.read_by_id(sid)


@pytest.mark.parametrize("time_range, error", [
    ([T0, T0 + H], TypeError),
    ((T0,), ValueError),
    ((T0, T0, T0), ValueError),
    ((T0, "tomorrow"), Invalid),
])
def test_time_range_form(store, sid, time_range, error):
    with pytest.raises(error) as info:
        store.read_by_ids_range([sid], time_range)
    assert "while processing 'time_range'" in info.value.__notes__


def test_mixed_bounds_are_refused_before_the_closed_check(store, sid):
    store.close()
    with pytest.raises(Invalid) as info:
        store.read_by_ids_range([sid], (dt.datetime(2024, 1, 1), T0))
    assert str(info.value).startswith("the two time_range bounds are spelled differently")


def test_get_array_by_hash(store, sid):
    i32 = store.add_time_series(1, "Gen", C, SingleTimeSeries(T0, "PT1H", np.arange(6, dtype=np.int32), "i"))
    lin = store.add_time_series(1, "Gen", C, SingleTimeSeries.from_values(
        T0, "PT1H", [{"proportional": 1.0, "constant": 0.0}] * 3, "cost"))
    rows = {r["id"]: r for r in store.list_metadata()}
    a = store.get_array_by_hash(rows[i32]["data_hash"].upper())
    assert a.dtype == np.int32 and np.array_equal(a, np.arange(6)) and a.flags.writeable
    a[:] = 0
    assert np.array_equal(store.read_by_id(i32).data, np.arange(6))
    assert store.get_array_by_hash(rows[lin]["data_hash"]).dtype == np.float64
    with pytest.raises(vellumar.NotFoundError):
        store.get_array_by_hash("0" * 64)
    for bad in ("0" * 63, "0" * 65, "g" * 64):
        with pytest.raises(Invalid) as info:
            store.get_array_by_hash(bad)
        assert str(info.value) == "data_hash must be a 64-character hex string"


def test_reads_see_pending_arrays_inside_a_transaction(store):
    store.begin_transaction()
    sid = store.add_time_series(1, "Gen", C, SingleTimeSeries(T0, "PT1H", np.arange(4.0), "p"))
    assert np.array_equal(store.read_by_id(sid).data, np.arange(4.0))
    assert np.array_equal(store.get_array_by_hash(store.list_metadata()[0]["data_hash"]), np.arange(4.0))
    store.rollback_transaction()
    assert store.list_metadata() == []
