"""Callers that fight back: arguments whose Python code changes what the module is reading,
texts that cannot be written as UTF-8, requests too large to allocate, and objects used from
threads other than their own. None of them may crash the interpreter."""
import datetime as dt
import functools
import gc
import operator
import os
import threading

import numpy as np
import pytest

import _vellumar_testing as t
import vellumar
from vellumar import OwnerCategory, SingleTimeSeries, Store, TimeSeriesType

Invalid = vellumar.InvalidParameterError
UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
C = OwnerCategory.Component


def hourly(n, name="load"):
    return SingleTimeSeries(T0, "PT1H", np.arange(float(n)), name)


# -- Values taken out of a caller's dict, list or attribute stay alive while they are used ----

def clearing_key(text, target):
    """A key equal to `text` whose comparison with it empties `target`, a dict that will hold
    the key; anything only that dict held is freed."""

    class Clearing(str):
        def __hash__(self):
            return hash(text)

        def __eq__(self, other):
            target.clear()
            return str.__eq__(self, other)

    return Clearing(text)


@pytest.mark.parametrize("key", ["features", "time_series", "owner_category"])
def test_a_bulk_item_emptied_by_its_own_key_is_read_whole(store, key):
    item = {}

    def name(k):
        return clearing_key(k, item) if k == key else k

    # The series is held by the dict alone: a lookup that compares keys would empty the dict
    # and free the series while it is still to be read.
    item[name("owner_id")] = 1
    item[name("owner_type")] = "Gen"
    item[name("owner_category")] = C
    item[name("time_series")] = hourly(24)
    item[name("features")] = {"scenario": "x" * 2}
    [sid] = store.add_time_series_bulk([item])
    assert store.read_by_id(sid) == hourly(24)
    assert store.get_metadata_by_id(sid)["features"] == {"scenario": "xx"}


def test_a_shape_list_cleared_by_its_own_items_is_read_whole():
    array = np.arange(6.0).reshape(3, 2)

    class ArrayLike:
        def __init__(self):
            self.shape = [Clearing(3), Clearing(2)]

        def __getattr__(self, name):
            return getattr(array, name)

    class Clearing:
        def __init__(self, n):
            self.n = n

        def __index__(self):
            holder.shape.clear()
            return self.n

    holder = ArrayLike()
    assert vellumar.decode_element_values(holder, "tuple(2,f64)") == [[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]]


def reuse_freed_memory():
    """Allocates blocks of many sizes, so that memory freed a moment ago holds other bytes."""
    return [bytearray(n) for n in range(8, 4096, 8)] * 4


class EmptiesTheCallersDict:
    """A value whose conversion empties the keyword dict of `caller`, an operator.methodcaller
    (a caller written in C passes its own dict as it is, and Python code reaches it through
    gc.get_referents), freeing whatever only that dict held."""

    caller = None

    def empty(self):
        for held in gc.get_referents(self.caller):
            if type(held) is dict:
                held.clear()
        reuse_freed_memory()


class EmptiesWhenConverted(EmptiesTheCallersDict):
    """An int (through __index__) or a path (through __fspath__)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        self.empty()
        return self.value

    def __fspath__(self):
        self.empty()
        return self.value


class EmptiesOnOffset(EmptiesTheCallersDict, dt.tzinfo):
    """A time zone, at UTC."""

    def utcoffset(self, when):
        self.empty()
        return dt.timedelta(0)


def keyword_call(member, hostile, /, **kwargs):
    """operator.methodcaller(member, **kwargs), whose dict `hostile` empties."""
    hostile.caller = operator.methodcaller(member, **kwargs)
    return hostile.caller


def fresh(text):
    """A str no one else holds (a literal is kept by the code that names it)."""
    return "".join(list(text))


def add_then_read(store, tmp_path):
    owner_id = EmptiesWhenConverted(1)
    sid = keyword_call("add_time_series", owner_id, owner_id=owner_id, owner_type=fresh("Gen"), owner_category=C,
                       time_series=hourly(24))(store)
    return store.read_by_id(sid) == hourly(24) and store.list_owner_types() == ["Gen"]


def static_read(store, tmp_path):
    store.add_time_series(1, "Gen", C, hourly(24))
    zone = EmptiesOnOffset()
    call = keyword_call("static_read", zone, reader=store.build_static_reader("PT1H"),
                        when=dt.datetime(2024, 1, 1, 5, tzinfo=zone))
    return call(store) is None


def forecast_read(store, tmp_path):
    store.add_time_series(1, "Gen", C, vellumar.Deterministic(T0, "PT1H", "PT24H", "P1D", 2, np.zeros((24, 2)), "f"))
    zone = EmptiesOnOffset()
    call = keyword_call("forecast_read", zone, reader=store.build_forecast_reader(TimeSeriesType.Deterministic, "PT1H"),
                        when=dt.datetime(2024, 1, 1, tzinfo=zone))
    return call(store) is None


def from_values(store, tmp_path):
    zone = EmptiesOnOffset()
    call = keyword_call("from_values", zone, initial_timestamp=dt.datetime(2024, 1, 1, tzinfo=zone),
                        resolution=fresh("PT1H"), values=[(1, 2, 3), (4, 5, 6)], name=fresh("tup"))
    made = call(SingleTimeSeries)
    return (made.name, made.length, made.resolution) == ("tup", 2, "PT1H")


def create(store, tmp_path):
    path = EmptiesWhenConverted(str(tmp_path / "s.h5"))
    call = keyword_call("create", path, path=path, compression=fresh("none"), catalog=fresh("memory"))
    with call(Store) as made:
        return made.catalog == "memory" and made.is_empty()


@pytest.mark.parametrize("case", [add_then_read, static_read, forecast_read, from_values, create])
def test_arguments_stay_alive_when_a_conversion_empties_the_callers_keyword_dict(store, tmp_path, case):
    assert case(store, tmp_path)


class Rebinding(str):
    """A keyword name whose comparison with its own text, which a dict lookup of that text
    makes, sets every other value of each dict holding it (the caller's keyword dict, and any
    copy of it made on the way, reached through the garbage collector's referrers) to None,
    freeing what only those dicts held."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        for held in gc.get_referrers(self):
            if type(held) is dict:
                for key in [k for k in held if k is not self]:
                    held[key] = None
        reuse_freed_memory()
        return str.__eq__(self, other)


def rebinding_call(via, target, member, kwargs):
    """`target.member(**kwargs)` made callable by `via` (operator.methodcaller or
    functools.partial, callers written in C that pass a dict of their own on), with the last
    name of `kwargs` as a Rebinding: the interpreter's parse looks names up in signature order,
    so the arguments before it are bound when it runs."""
    *first, last = kwargs
    kwargs = {**{name: kwargs[name] for name in first}, Rebinding(last): kwargs[last]}
    if via is operator.methodcaller:
        call = operator.methodcaller(member, **kwargs)
        return lambda: call(target)
    return functools.partial(getattr(target, member), **kwargs)


def unshared(n):
    """An int no one else holds (n above 256: smaller ints are shared)."""
    return int(str(n))


def when(hour):
    return dt.datetime(2024, 1, 1, hour, tzinfo=UTC)


def kw_add(store, tmp_path):
    call = dict(owner_id=unshared(1000), owner_type=fresh("Gen"), owner_category=C, time_series=hourly(24),
                features={fresh("k"): fresh("v")})
    return "add_time_series", call, lambda sid: (
        store.read_by_id(sid) == hourly(24) and store.get_metadata_by_id(sid)["features"] == {"k": "v"}
        and store.list_owner_ids(C) == [1000] and store.list_owner_types() == ["Gen"])


def kw_copy(store, tmp_path):
    sid = store.add_time_series(1, "Gen", C, hourly(24))
    call = dict(src=sid, dst_owner_id=unshared(2000), dst_owner_type=fresh("Load"), new_name=fresh("copied"))
    return "copy_time_series", call, lambda new: store.get_metadata_by_id(new)["name"] == "copied" and (
        list(store.read_by_id(new).data) == list(hourly(24).data))


def kw_read(store, tmp_path):
    sid = store.add_time_series(1, "Gen", C, hourly(24))
    call = dict(id=sid, start_time=when(5), len=3)
    return "read_by_id", call, lambda got: list(got.data) == [5.0, 6.0, 7.0]


def kw_replace_owner(store, tmp_path):
    store.add_time_series(1000, "Gen", C, hourly(24))
    call = dict(old_owner=unshared(1000), new_owner=unshared(2000), owner_category=C)
    return "replace_owner", call, lambda n: n == 1 and store.list_owner_ids(C) == [2000]


def kw_list(store, tmp_path):
    store.add_time_series(1000, "Gen", C, hourly(24))
    store.add_time_series(2, "Gen", C, hourly(24, "other"))
    call = dict(owner_id=unshared(1000), owner_category=C, owner_type=fresh("Gen"), name=fresh("load"))
    return "list_names", call, lambda names: names == ["load"]


def kw_create(store, tmp_path):
    call = dict(path=str(tmp_path / "s.h5"), compression=fresh("none"), catalog=fresh("memory"))
    return "create", call, lambda made: made.catalog == "memory" and made.is_empty() and made.close() is None


def kw_from_values(store, tmp_path):
    call = dict(initial_timestamp=when(0), resolution=fresh("PT1H"), values=[(1, 2, 3), (4, 5, 6)], name=fresh("tup"))
    return "from_values", call, lambda made: (made.name, made.length, made.resolution) == ("tup", 2, "PT1H")


def kw_series(store, tmp_path):
    call = dict(initial_timestamp=when(0), resolution=fresh("PT1H"), data=np.arange(24.0), name=fresh("load"))
    return "__call__", call, lambda made: made == hourly(24)


KEYWORD_CASES = {kw_add: None, kw_copy: None, kw_read: None, kw_replace_owner: None, kw_list: None,
                 kw_create: Store, kw_from_values: SingleTimeSeries, kw_series: SingleTimeSeries}


@pytest.mark.parametrize("via", [operator.methodcaller, functools.partial], ids=["methodcaller", "partial"])
@pytest.mark.parametrize("case", KEYWORD_CASES, ids=lambda case: case.__name__)
def test_a_keyword_name_that_rebinds_the_callers_dict_while_it_is_looked_up(store, tmp_path, via, case):
    member, kwargs, check = case(store, tmp_path)
    call = rebinding_call(via, KEYWORD_CASES[case] or store, member, kwargs)
    # The caller's dict alone holds the arguments now: the rebinding frees each one bound before
    # it, unless the binding parses a dict of its own.
    del kwargs
    assert check(call())


def test_keyword_names_of_one_text_twice_are_refused(store):
    # Keys of a str subclass that compare unequal to everything: the dict holds both.
    class Unequal(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            return False

    kwargs = {Unequal("owner_type"): "Gen", Unequal("owner_type"): "Load"}
    with pytest.raises(TypeError, match="^list_names\\(\\) got multiple values for keyword argument 'owner_type'$"):
        store.list_names(**kwargs)


class EmptiesListsOnIndex:
    """An owner id whose conversion empties every list holding what holds it: a bulk add's
    items, or the (key, value) pairs of its item."""

    def __index__(self):
        for holder in tuple(gc.get_referrers(self)):
            for outer in tuple(gc.get_referrers(holder)):
                if type(outer) is list:
                    outer.clear()
        reuse_freed_memory()
        return 1


def test_bulk_items_stay_alive_when_a_conversion_empties_the_lists_that_hold_them(store):
    sids = store.add_time_series_bulk([
        {"owner_id": EmptiesListsOnIndex(), "owner_type": "Gen", "owner_category": C, "time_series": hourly(24, "a"),
         "features": {"k": fresh("one")}},
        {"owner_id": 2, "owner_type": "Gen", "owner_category": C, "time_series": hourly(12, "b"),
         "features": {"k": fresh("two")}},
    ])
    assert [store.read_by_id(s) for s in sids] == [hourly(24, "a"), hourly(12, "b")]
    assert [store.get_metadata_by_id(s)["features"] for s in sids] == [{"k": "one"}, {"k": "two"}]


# -- Texts that UTF-8 cannot hold in messages -----------------------------------------------

def test_a_key_whose_text_is_a_lone_surrogate_is_named_in_the_message(store):
    class Odd:
        def __str__(self):
            return "\udc80"

    item = {Odd(): 1, "owner_id": 1, "owner_type": "Gen", "owner_category": C, "time_series": hourly(3)}
    with pytest.raises(Invalid) as info:
        store.add_time_series_bulk([item])
    assert str(info.value) == "bulk add item 0 has a non-string key \\udc80"
    item = {"\udc80": 1, "owner_id": 1, "owner_type": "Gen", "owner_category": C, "time_series": hourly(3)}
    with pytest.raises(Invalid) as info:
        store.add_time_series_bulk([item])
    assert str(info.value).startswith("bulk add item 0 has unknown key '\\udc80'")
    assert store.list_metadata() == []


# -- Allocation failure is MemoryError, and sizes that cannot be allocated are refused first --

@pytest.mark.parametrize("kind", ["bad_alloc", "length_error"])
def test_allocation_failures_become_memory_error(kind):
    with pytest.raises(MemoryError):
        t.throw_allocation_failure(kind)


def test_a_view_too_large_to_allocate_is_memory_error(store):
    # 200,000 hourly steps seen as 100,001 windows of 100,000 hours: about 80 GB of view.
    store.add_time_series(1, "Gen", C, hourly(200_000))
    assert store.transform_single_time_series("PT100000H", "PT1H") == 1
    [view] = store.list_metadata(time_series_type=TimeSeriesType.DeterministicSingleTimeSeries)
    with pytest.raises(MemoryError):
        store.read_by_id(view["id"])
    # The store is unharmed: a small window of the same view reads.
    window = store.read_by_id(view["id"], start_time=T0, count=1)
    assert window.count == 1


def test_padding_too_large_to_allocate_is_memory_error():
    # 200,000 empty curves padded to one of 100,000 points: about 320 GB.
    values = [[] for _ in range(199_999)] + [[{"x": float(i), "y": 0.0} for i in range(100_000)]]
    with pytest.raises(MemoryError):
        vellumar.encode_element_values(values, "piecewise_linear")


# -- Objects bound to their thread -----------------------------------------------------------

def objects_of_every_kind():
    """A store, a transaction and both readers, made on the calling thread, with a member call
    of each."""
    s = Store.create(in_memory=True)
    s.add_time_series(1, "Gen", C, hourly(72))
    s.add_time_series(2, "Gen", C, vellumar.Deterministic(T0, "PT1H", "PT24H", "P1D", 2, np.zeros((24, 2)), "f"))
    tx = s.transaction()
    static = s.build_static_reader("PT1H")
    forecast = s.build_forecast_reader(TimeSeriesType.Deterministic, "PT1H")
    return {"PyStore": (s, s.is_empty), "PyTransaction": (tx, tx.__enter__),
            "PyStaticReader": (static, static.grid), "PyForecastReader": (forecast, forecast.entries)}


def run_on_new_thread(fn):
    out = []
    th = threading.Thread(target=lambda: out.append(fn()))
    th.start()
    th.join()
    return out[0]


def refusal(call):
    try:
        call()
    except RuntimeError as e:
        return str(e)
    return None


def test_a_call_from_another_thread_names_the_binding_type():
    for binding, (_, call) in objects_of_every_kind().items():
        assert run_on_new_thread(lambda: refusal(call)) == (
            binding + " was sent to another thread: it can only be used from the thread that created it")


def test_objects_of_a_finished_thread_are_refused_on_every_later_thread():
    # Threads started one after another usually get the id of the one that just finished.
    made = run_on_new_thread(objects_of_every_kind)
    for binding, (_, call) in made.items():
        accepted = [run_on_new_thread(lambda: refusal(call)) is None for _ in range(20)]
        assert not any(accepted), binding
