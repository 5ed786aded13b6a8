"""A catalogue that SQLite's own tools copied, rebuilt or reconfigured, put back in place, is the
store's catalogue: the store opens, reads, takes writes and compacts, keeping every row it names."""
import datetime as dt
import os
import sqlite3

import numpy as np
import pytest

from vellumar import OwnerCategory, SingleTimeSeries, Store

C = OwnerCategory.Component


def single(k):
    return SingleTimeSeries(dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc), "PT1H",
                            np.arange(24, dtype=np.float64) + k, "load")


def add(path, owners):
    with Store.open(path) as s:
        for k in owners:
            s.add_time_series(k, "Bus", C, single(k))


def put_back(path, made):
    os.replace(made, path + ".sqlite")
    for suffix in ("-wal", "-shm"):
        assert not os.path.exists(path + ".sqlite" + suffix)


def backup_before_later_adds(path):
    source, copy = sqlite3.connect(path + ".sqlite"), sqlite3.connect(path + ".bak")
    source.backup(copy)
    copy.close()
    source.close()
    add(path, [20, 21])  # arrays the put-back catalogue does not name: compaction drops them
    put_back(path, path + ".bak")


def dump_replayed(path):
    source = sqlite3.connect(path + ".sqlite")
    script = "\n".join(source.iterdump())
    source.close()
    rebuilt = sqlite3.connect(path + ".rebuilt")
    rebuilt.executescript(script)
    rebuilt.execute("PRAGMA journal_mode=WAL")
    rebuilt.close()
    put_back(path, path + ".rebuilt")


def vacuum_into(path):
    source = sqlite3.connect(path + ".sqlite")
    source.execute("VACUUM INTO ?", (path + ".vacuumed",))
    source.close()
    put_back(path, path + ".vacuumed")


def journal_mode_delete(path):
    conn = sqlite3.connect(path + ".sqlite")
    assert conn.execute("PRAGMA journal_mode=DELETE").fetchone() == ("delete",)
    conn.close()


@pytest.mark.parametrize("tool", [backup_before_later_adds, dump_replayed, vacuum_into, journal_mode_delete],
                         ids=lambda f: f.__name__)
def test_a_catalogue_sqlite_copied_or_rebuilt_and_put_back_serves_the_store(tmp_path, tool):
    path = str(tmp_path / "s.h5")
    Store.create(path).close()
    add(path, range(1, 6))
    tool(path)
    with Store.open(path, read_only=True) as s:
        rows = s.list_metadata()
        assert sorted(r["owner_id"] for r in rows) == [1, 2, 3, 4, 5]
        assert all(s.read_by_id(r["id"]) == single(r["owner_id"]) for r in rows)
    with Store.open(path) as s:
        s.add_time_series(6, "Bus", C, single(6))
        s.compact()
    with Store.open(path, read_only=True) as s:
        assert sorted(r["owner_id"] for r in s.list_metadata()) == [1, 2, 3, 4, 5, 6]
        assert s.read_by_id(s.list_metadata(owner_id=6)[0]["id"]) == single(6)
        assert s.verify_integrity() == {"ok": True, "errors": []}
