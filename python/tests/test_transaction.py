import contextlib
import datetime as dt
import gc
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


# Blocks of several generators on one store, each step one call: what each returns, which rows the
# store holds afterwards. A block left while a block entered after it still runs (generators or
# callbacks taking turns) rolls back both levels; the block still running then takes no writes,
# nor does anyone else's add or begin, until it is left, and its clean exit says what happened.
INSIDE_OPEN = "transaction levels begun inside this level were still open at its end"
RUNNING = "a transaction block is still running whose level was ended by the exit of a block that enclosed it"
ENDED = "the transaction level this block began was ended by the exit of a block that enclosed it"


def block(store, name):
    """One transaction block: entered with an add of <name>1, then each "add" command adds <name>2
    (a refusal is caught and said), "add!" adds it uncaught, "raise" leaves by KeyError, anything
    else leaves cleanly."""
    with store.transaction():
        add(store, name + "1")
        command = yield "ok"
        while command in ("add", "add!"):
            try:
                add(store, name + "2")
                said = "ok"
            except Invalid as e:
                if command == "add!":
                    raise
                said = str(e)
            command = yield said
        if command == "raise":
            raise KeyError(name)


INTERLEAVINGS = [
    # steps: "a+" enter block a; "a2"/"a2!" add inside it (caught / uncaught); "a-" leave it;
    # "a!" leave it by raising; "a.close" close its generator; "a.drop" drop it unfinished; "x"
    # a plain add (x1, x2, ...); "begin"/"commit" the explicit members.
    ("nested in order", "a+ b+ b2 b- a2 a-", ["ok"] * 6, ["a1", "a2", "b1", "b2"]),
    ("a leaves while b runs", "a+ b+ a- b2 x b- x", ["ok", "ok", INSIDE_OPEN, RUNNING, RUNNING, ENDED, "ok"], ["x2"]),
    ("a raises while b runs", "a+ b+ a! b2 b- x", ["ok", "ok", "KeyError", RUNNING, ENDED, "ok"], ["x1"]),
    ("b's refused add ends b", "a+ b+ a- b2! x", ["ok", "ok", INSIDE_OPEN, RUNNING, "ok"], ["x1"]),
    ("b closed", "a+ b+ a- x b.close x", ["ok", "ok", INSIDE_OPEN, RUNNING, "ok", "ok"], ["x2"]),
    ("b dropped", "a+ b+ a- b.drop x", ["ok", "ok", INSIDE_OPEN, "ok", "ok"], ["x1"]),
    ("b raises after a left", "a+ b+ a- b!", ["ok", "ok", INSIDE_OPEN, "KeyError"], []),
    ("three, the first leaves first", "a+ b+ c+ a- c2 b2 c- b- x",
     ["ok"] * 3 + [INSIDE_OPEN, RUNNING, RUNNING, ENDED, ENDED, "ok"], ["x1"]),
    # The commit of the explicit level is not refused while b runs: it holds nothing of b's.
    ("inside begin_transaction", "begin x a+ b+ a- x commit b- x",
     ["ok", "ok", "ok", "ok", INSIDE_OPEN, RUNNING, "ok", ENDED, "ok"], ["x1", "x3"]),
]


@pytest.mark.parametrize("steps,expected,rows", [c[1:] for c in INTERLEAVINGS], ids=[c[0] for c in INTERLEAVINGS])
def test_interleaved_blocks(store, steps, expected, rows):
    blocks, said, plain = {}, [], 0

    def outcome(call):
        try:
            out = call()
            return out if isinstance(out, str) else "ok"
        except StopIteration:
            return "ok"
        except Invalid as e:
            return str(e)
        except Exception as e:  # noqa: BLE001 - the class is the outcome
            return type(e).__name__

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for step in steps.split():
            name, rest = step[0], step[1:]
            if step == "x":
                plain += 1
                said.append(outcome(lambda: add(store, f"x{plain}")))
            elif step in ("begin", "commit"):
                said.append(outcome(getattr(store, step + "_transaction")))
            elif rest == "+":
                blocks[name] = block(store, name)
                said.append(outcome(lambda: next(blocks[name])))
            elif rest in ("2", "2!"):
                said.append(outcome(lambda: blocks[name].send("add" if rest == "2" else "add!")))
            elif rest in ("-", "!"):
                said.append(outcome(lambda: blocks[name].send("leave" if rest == "-" else "raise")))
            elif rest == ".close":
                said.append(outcome(blocks[name].close))
            else:
                del blocks[name]
                gc.collect()
                said.append("ok")
    assert len(said) == len(expected)
    for step, got, want in zip(steps.split(), said, expected):
        assert got.startswith(want), (step, got)
    assert [str(w.message) for w in caught] == []
    assert not store.in_transaction
    assert store.list_names() == rows


def test_a_block_entered_by_hand_and_dropped_inside_an_ended_level_refuses_nothing_more(store):
    outer, inner = store.transaction(), store.transaction()
    outer.__enter__()
    inner.__enter__()
    add(store, "inner")
    with pytest.raises(Invalid, match=INSIDE_OPEN):
        outer.__exit__(None, None, None)
    with pytest.raises(Invalid, match=RUNNING):
        add(store, "x")
    del inner  # never left: nothing can end its level any more
    gc.collect()
    add(store, "x")
    assert store.list_names() == ["x"]
