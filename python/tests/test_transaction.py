import contextlib
import datetime as dt
import warnings

import numpy as np
import pytest

import vellumar
from vellumar import OwnerCategory, SingleTimeSeries, Store

Invalid = vellumar.InvalidParameterError
T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
C = OwnerCategory.Component
ROLLBACK_FAILED = "vellumar transaction rollback failed; the store may retain partial work from the transaction: "


def add(store, name, owner=7):
    return store.add_time_series(owner, "Gen", C, SingleTimeSeries(T0, "PT1H", np.arange(3.0) + len(name), name))


@pytest.fixture(params=["memory", "file"])
def store(request, tmp_path):
    s = Store.create(in_memory=True) if request.param == "memory" else Store.create(str(tmp_path / "t.h5"))
    yield s
    s.close()


def test_with_binds_the_store_and_commits(store):
    with store.transaction() as s:
        assert s is store and store.in_transaction
        add(store, "a")
    assert not store.in_transaction and store.list_names() == ["a"]


def test_a_raising_block_rolls_back_and_propagates(store):
    add(store, "kept")
    with pytest.raises(KeyError):
        with store.transaction():
            add(store, "dropped")
            raise KeyError("boom")
    assert not store.in_transaction and store.list_names() == ["kept"]
    assert store.verify_integrity() == {"ok": True, "errors": []}


def test_exit_returns_false(store):
    txn = store.transaction()
    assert txn.__enter__() is store
    assert txn.__exit__(KeyError, KeyError("x"), None) is False
    assert type(txn).__name__ == "Transaction" and "Store.transaction()" in type(txn).__doc__
    with pytest.raises(TypeError):
        type(txn)()


def test_nested_blocks(store):
    with store.transaction():
        add(store, "outer")
        with pytest.raises(ValueError):
            with store.transaction():
                add(store, "inner")
                raise ValueError
        add(store, "after")
    assert store.list_names() == ["after", "outer"]


def test_explicit_members_mix_with_the_context_manager(store):
    store.begin_transaction()
    with store.transaction():
        add(store, "x")
    assert store.in_transaction
    store.rollback_transaction()
    assert store.list_names() == [] and not store.in_transaction


def test_same_object_entered_twice(store):
    txn = store.transaction()
    with txn:
        add(store, "one")
    with txn:
        add(store, "two")
    assert store.list_names() == ["one", "two"]


@pytest.mark.parametrize("member", ["commit_transaction", "rollback_transaction"])
def test_nothing_open(store, member):
    with pytest.raises(Invalid) as info:
        getattr(store, member)()
    assert str(info.value) == "no transaction is open on this store"


def test_closed_store(store):
    store.close()
    txn = store.transaction()
    with pytest.raises(vellumar.TimeSeriesError) as info:
        txn.__enter__()
    assert str(info.value) == "store is closed"
    for member in (store.begin_transaction, store.commit_transaction, store.rollback_transaction,
                   lambda: store.in_transaction):
        with pytest.raises(vellumar.TimeSeriesError):
            member()


def test_closing_inside_a_clean_block(store):
    with pytest.raises(vellumar.TimeSeriesError) as info:
        with store.transaction():
            store.close()
    assert str(info.value) == "store is closed"


def test_closing_inside_a_raising_block_warns(store):
    with pytest.warns(RuntimeWarning) as caught:
        with pytest.raises(KeyError):
            with store.transaction():
                store.close()
                raise KeyError("x")
    assert str(caught[0].message) == ROLLBACK_FAILED + "TimeSeriesError: store is closed"


def test_a_failing_rollback_under_an_error_filter_replaces_the_exception(store):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            with store.transaction():
                store.close()
                raise KeyError("x")


def test_a_failing_rollback_is_reported_with_its_class(store):
    with pytest.warns(RuntimeWarning) as caught:
        with pytest.raises(KeyError):
            with store.transaction():
                store.rollback_transaction()  # nothing left for the block's own rollback
                raise KeyError("x")
    assert str(caught[0].message) == ROLLBACK_FAILED + "InvalidParameterError: no transaction is open on this store"


@pytest.mark.parametrize("by_hand", ["commit_transaction", "rollback_transaction"])
@pytest.mark.parametrize("raises", [False, True], ids=["clean", "raising"])
def test_a_block_whose_level_was_ended_by_hand_ends_no_other_level(store, by_hand, raises):
    # Inside an enclosing level, the caller ends the block's level by hand and begins another at
    # the same depth: the block's exit says its level is gone and ends neither of the others.
    store.begin_transaction()
    add(store, "outer")
    gone = "the transaction level this block began was already ended"
    with pytest.warns(RuntimeWarning) if raises else contextlib.nullcontext() as caught:
        with pytest.raises(KeyError if raises else Invalid) as info:
            with store.transaction():
                add(store, "ended")
                getattr(store, by_hand)()
                store.begin_transaction()
                add(store, "again")
                if raises:
                    raise KeyError("x")
    if raises:
        assert len(caught) == 1 and str(caught[0].message).startswith(ROLLBACK_FAILED + "InvalidParameterError: " + gone)
    else:
        assert str(info.value).startswith(gone)
    assert store.in_transaction
    store.commit_transaction()  # the level begun by hand
    assert store.in_transaction  # the enclosing one
    store.commit_transaction()
    assert not store.in_transaction
    assert store.list_names() == sorted(["outer", "again"] + (["ended"] if by_hand == "commit_transaction" else []))


def test_read_only_store_refuses_to_begin(tmp_path):
    path = str(tmp_path / "r.h5")
    Store.create(path).close()
    with Store.open(path, read_only=True) as s:
        with pytest.raises(vellumar.ReadOnlyStoreError):
            s.begin_transaction()
        with pytest.raises(vellumar.ReadOnlyStoreError):
            with s.transaction():
                pass


def test_a_transaction_reaching_a_borrowed_store_is_refused(store):
    txn = store.transaction()

    class Sneaky(dt.tzinfo):
        def utcoffset(self, when):
            try:
                txn.__enter__()
            except RuntimeError as e:
                seen.append(str(e))
            return dt.timedelta(0)

    seen = []
    store.list_metadata(initial_timestamp=dt.datetime(2024, 1, 1, tzinfo=Sneaky()))
    assert seen and seen[0].startswith("Already borrowed") and not store.in_transaction


def test_commit_makes_work_durable_on_disk(tmp_path):
    path = str(tmp_path / "d.h5")
    s = Store.create(path)
    with s.transaction():
        for k in range(5):
            add(s, f"s{k}", owner=k)
    s.begin_transaction()
    add(s, "abandoned")
    s.close()  # an open transaction is abandoned
    with Store.open(path) as again:
        assert again.list_names() == [f"s{k}" for k in range(5)]
        assert again.verify_integrity()["ok"]


def test_a_transaction_is_bound_to_the_thread_that_made_it(store):
    import threading

    txn = store.transaction()
    made_elsewhere = []
    errors = []

    def other():
        made_elsewhere.append(store.transaction())  # no thread check until it is entered
        try:
            txn.__enter__()
        except RuntimeError as e:
            errors.append(str(e))

    th = threading.Thread(target=other)
    th.start()
    th.join()
    assert errors and "Transaction" in errors[0] and not store.in_transaction
    with pytest.raises(RuntimeError) as info:  # its own thread is the other one; the store's is this one
        made_elsewhere[0].__enter__()
    assert "Transaction" in str(info.value)
