"""A full disk, as a file-size limit in a forked child: a call that fails there leaves nothing that
later calls on the same handle commit, and a fresh process finds exactly what returned. A
transaction block whose commit fails there leaves no level open behind it."""
import datetime as dt
import resource
import signal
import warnings

import numpy as np
import pytest

from forked import in_child
from vellumar import OwnerCategory, SingleTimeSeries, Store, TimeSeriesError

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
C = OwnerCategory.Component
LIMIT = 4096  # below the array file, its journal, the catalogue and its log


def series(name):
    return SingleTimeSeries(T0, "PT1H", np.arange(1500.0) * (1 + sum(map(ord, name)) % 97), name)


def make_store(path, compression):
    """Forty series, ten of them removed again. The names of those left, by id."""
    with Store.create(path, compression=compression) as s:
        ids = {s.add_time_series(k, "Gen", C, series(f"base{k}")): f"base{k}" for k in range(40)}
        gone = [i for i, name in ids.items() if int(name[4:]) % 4 == 0]
        s.remove_by_ids(gone)
    return {i: name for i, name in ids.items() if i not in gone}


class SizeLimit:
    """The soft file-size limit at LIMIT bytes inside the block."""

    def __enter__(self):
        self.old = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, self.old[1]))

    def __exit__(self, *exc):
        resource.setrlimit(resource.RLIMIT_FSIZE, self.old)
        return False


def failing_add(s, added):
    with SizeLimit():
        try:
            added.append(("one", s.add_time_series(90, "Gen", C, series("one"))))
        except Exception:  # noqa: BLE001 - any error; what matters is what returned
            pass


def failing_rollback(s, added):
    s.begin_transaction()
    txn = s.add_time_series(91, "Gen", C, series("txn"))
    with SizeLimit():
        try:
            s.rollback_transaction()
        except Exception:  # noqa: BLE001
            pass
    if s.in_transaction:
        s.commit_transaction()  # a commit that returns keeps the series
        added.append(("txn", txn))


def failing_block(s, added):
    limit = SizeLimit()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(KeyError):
            with s.transaction():
                s.add_time_series(92, "Gen", C, series("block"))
                limit.__enter__()  # still on when the block's rollback runs
                raise KeyError("x")
    limit.__exit__()


def failing_block_commit(s, added):
    """The block's commit meets the limit: its exit raises the commit's error, having rolled the
    level back, so that the adds after it are not taken into a level nobody ends."""
    limit = SizeLimit()
    with pytest.raises(TimeSeriesError, match="transaction was rolled back") as raised:
        with s.transaction():
            for k in range(3):
                s.add_time_series(95 + k, "Gen", C, series(f"block{k}"))
            limit.__enter__()  # still on when the block's commit runs
    limit.__exit__()
    assert not s.in_transaction, str(raised.value)


def failing_commit(s, added):
    """A commit called by hand meets the limit: it keeps the level open and whole for another try
    and says so, or has rolled the transaction back and says that."""
    s.begin_transaction()
    txn = s.add_time_series(98, "Gen", C, series("manual"))
    try:
        with SizeLimit():
            s.commit_transaction()
    except TimeSeriesError as e:
        if not s.in_transaction:
            assert "rolled back" in str(e), str(e)
            return
        assert "still open" in str(e) and "commit_transaction again" in str(e), str(e)
        s.commit_transaction()
    added.append(("manual", txn))


@pytest.mark.parametrize("compression", ["none", "deflate"])
@pytest.mark.parametrize("failing", [failing_add, failing_rollback, failing_block, failing_block_commit,
                                     failing_commit], ids=["add", "rollback", "with", "with-commit", "commit"])
def test_what_returned_after_a_failure_at_the_limit_is_all_there_is(tmp_path, compression, failing):
    path = str(tmp_path / "s.h5")
    kept = make_store(path, compression)
    victim = sorted(kept)[0]

    def child():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        added = []
        with Store.open(path) as s:
            failing(s, added)
            # The same handle goes on once there is room again.
            added.append(("after", s.add_time_series(93, "Gen", C, series("after"))))
            s.remove_by_ids([victim])
            s.compact()
            added.append(("later", s.add_time_series(94, "Gen", C, series("later"))))
            assert not s.in_transaction
        return added

    added = in_child(child)
    want = {name for i, name in kept.items() if i != victim} | {name for name, _ in added}
    with Store.open(path) as s:
        assert set(s.list_names()) == want
        assert s.verify_integrity() == {"ok": True, "errors": []}
        for name, i in added:
            assert np.array_equal(np.asarray(s.read_by_id(i).data), np.asarray(series(name).data))
