"""A store replaced (a create with overwrite, persist_to onto it, a catalogue saved from memory)
while other programs have its catalogue open with SQLite's own open: every such program sees the
old catalogue or the new one, never none, and nothing it does with its connection (reading,
checkpointing, closing last) takes a commit of the new store away."""
import datetime as dt
import os
import sqlite3
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from vellumar import OwnerCategory, SingleTimeSeries, Store, TimeSeriesError

import foreign_connection_trials as foreign

C = OwnerCategory.Component
T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)


def series(name, k=0):
    return SingleTimeSeries(T0, "PT1H", np.arange(24, dtype=np.float64) + k, name)


def make(path, names):
    with Store.create(path, overwrite=True) as s:
        for k, name in enumerate(names):
            s.add_time_series(k + 1, "Gen", C, series(name, k))


def listed_elsewhere(path):
    """The series names another process reads from the store, read-only."""
    code = textwrap.dedent("""
        import sys, vellumar
        with vellumar.Store.open(sys.argv[1], read_only=True) as s:
            print(",".join(sorted(r["name"] for r in s.list_metadata())))
    """)
    out = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return [n for n in out.stdout.strip().split(",") if n]


def reader_of(cat):
    """A connection of another program that has read the catalogue, as a dashboard's has."""
    con = sqlite3.connect(cat, timeout=1)
    con.execute("SELECT count(*) FROM time_series_associations").fetchall()
    return con


# A process that replaces the store at argv[2] the way argv[1] names, commits more to it, says so
# and waits to be killed: its store is never closed, so its commits are in the catalogue's log alone.
REPLACER = textwrap.dedent("""
    import datetime as dt, sys, numpy as np
    from vellumar import OwnerCategory, SingleTimeSeries, Store
    how, path = sys.argv[1], sys.argv[2]
    C = OwnerCategory.Component
    def series(name, k):
        return SingleTimeSeries(dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc), "PT1H",
                                np.arange(24, dtype=np.float64) + k, name)
    if how == "create with overwrite":
        s = Store.create(path, overwrite=True)
    elif how == "persist_to onto the store":
        with Store.create(in_memory=True) as m:
            m.add_time_series(5, "Gen", C, series("saved", 5))
            m.persist_to(path)
        s = Store.open(path)
    else:
        with Store.open(path, catalog="memory") as m:
            m.add_time_series(5, "Gen", C, series("saved", 5))
            m.persist_catalog()
        s = Store.open(path)
    s.add_time_series(1, "Gen", C, series("new", 1))
    print("ready", flush=True)
    sys.stdin.readline()
""")
EXPECTED = {
    "create with overwrite": ["new"],
    "persist_to onto the store": ["new", "saved"],
    "persist_catalog": ["new", "old", "saved"],
}


@pytest.mark.parametrize("how", list(EXPECTED))
@pytest.mark.parametrize("then", ["closes", "checkpoints and closes"])
def test_a_reader_of_the_old_catalogue_takes_no_commit_of_the_new_store_away(tmp_path, how, then):
    """A connection of another program that read the old catalogue closes (the last of its file, so
    SQLite folds and removes the log it used) while the new store's commits are in its log, and the
    process that wrote them dies: every one of them is read back."""
    path = str(tmp_path / "s.h5")
    make(path, ["old"])
    con = reader_of(path + ".sqlite")
    writer = subprocess.Popen([sys.executable, "-c", REPLACER, how, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline().strip() == "ready"
        if then == "checkpoints and closes":
            con.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchall()
        con.close()
    finally:
        writer.kill()
        writer.wait(timeout=60)
    assert listed_elsewhere(path) == EXPECTED[how]


def test_the_catalogue_file_is_written_in_place_and_keeps_its_identity_and_mode(tmp_path):
    path = str(tmp_path / "s.h5")
    cat = path + ".sqlite"
    make(path, ["a"])
    os.chmod(cat, 0o640)
    before = os.stat(cat)
    make(path, ["b"])
    with Store.open(path, catalog="memory") as s:
        s.add_time_series(9, "Gen", C, series("c", 9))
        s.persist_catalog()
    with Store.create(in_memory=True) as m:
        m.add_time_series(1, "Gen", C, series("d"))
        m.persist_to(path)
    after = os.stat(cat)
    assert (after.st_ino, after.st_dev, after.st_mode & 0o777) == (before.st_ino, before.st_dev, 0o640)
    assert listed_elsewhere(path) == ["d"]
    assert sorted(f for f in os.listdir(tmp_path)) == ["s.h5", "s.h5.sqlite"]


def test_a_reader_in_a_transaction_never_stands_in_the_way_and_then_sees_the_new_store(tmp_path):
    path = str(tmp_path / "s.h5")
    make(path, ["old"])
    con = sqlite3.connect(path + ".sqlite", timeout=1, isolation_level=None)
    con.execute("BEGIN")
    assert con.execute("SELECT name FROM time_series_associations").fetchall() == [("old",)]
    make(path, ["new"])
    # Its snapshot is the old catalogue until its transaction ends.
    assert con.execute("SELECT name FROM time_series_associations").fetchall() == [("old",)]
    con.execute("COMMIT")
    assert con.execute("SELECT name FROM time_series_associations").fetchall() == [("new",)]
    con.close()
    assert listed_elsewhere(path) == ["new"]


def test_a_writer_that_keeps_the_old_catalogue_locked_refuses_the_replace_and_the_old_store_stays(tmp_path):
    path = str(tmp_path / "s.h5")
    make(path, ["old"])
    con = sqlite3.connect(path + ".sqlite", timeout=1, isolation_level=None)
    con.execute("BEGIN IMMEDIATE")
    try:
        with pytest.raises(TimeSeriesError, match="open in another process"):
            Store.create(path, overwrite=True)
    finally:
        con.execute("ROLLBACK")
        con.close()
    assert listed_elsewhere(path) == ["old"]
    assert sorted(os.listdir(tmp_path)) == ["s.h5", "s.h5.sqlite"]


@pytest.mark.parametrize("found", [b"", b"not a database at all" * 100])
def test_a_file_that_is_no_catalogue_is_replaced_as_a_whole(tmp_path, found):
    path = str(tmp_path / "s.h5")
    make(path, ["old"])
    with open(path + ".sqlite", "wb") as f:
        f.write(found)
    make(path, ["new"])
    assert listed_elsewhere(path) == ["new"]


POLLER = textwrap.dedent("""
    import sqlite3, sys
    cat, stop = sys.argv[1], sys.argv[2]
    import os
    while not os.path.exists(stop):
        try:
            con = sqlite3.connect(cat, timeout=1)
            con.execute("SELECT count(*) FROM sqlite_master").fetchall()
            con.close()
        except sqlite3.Error:
            pass
""")


def test_pollers_with_sqlites_ordinary_open_never_find_the_name_empty(tmp_path):
    """SQLite's ordinary open makes an empty database where the name is empty: polled throughout,
    every replace returns and leaves the store it wrote."""
    path = str(tmp_path / "s.h5")
    stop = str(tmp_path / "stop")
    make(path, ["r"])
    pollers = [subprocess.Popen([sys.executable, "-c", POLLER, path + ".sqlite", stop]) for _ in range(2)]
    try:
        for k in range(25):
            make(path, [f"r{k}"])
            with Store.open(path, read_only=True) as s:
                assert [r["name"] for r in s.list_metadata()] == [f"r{k}"]
    finally:
        open(stop, "w").close()
        for p in pollers:
            p.wait(timeout=60)


# Where no write in place serves, and the new catalogue is renamed over the old one: a catalogue
# of two names (the other would change too), and one in write-ahead-log mode with other pages than
# the new catalogue's, which SQLite's copy cannot write (a catalogue held in memory was read from
# that file, and has its pages). Every other catalogue is written in place, whichever journal a
# user's tool left it in.
RENAMED = [(save, catalogue) for save in foreign.SAVES
           for catalogue in ("second name (hard link)", "write-ahead log, another page size")
           if (save, catalogue) != ("persist_catalog", "write-ahead log, another page size")]
IN_PLACE = [(save, catalogue) for save in foreign.SAVES for catalogue in foreign.CATALOGUES
            if (save, catalogue) not in RENAMED]


@pytest.mark.parametrize("use", foreign.USES)
@pytest.mark.parametrize("save,catalogue", IN_PLACE)
def test_a_save_writes_the_catalogue_in_place_whatever_its_journal_and_a_checkpointing_reader_loses_nothing(
        tmp_path, save, catalogue, use):
    """Another program's connection opened the catalogue (left in the shape a user's tool gave it)
    before the save, and read it or not; after the save the new store adds a series and stays open.
    The connection reads the new store whole and checkpoints it into the one catalogue file, and a
    fresh process finds the add."""
    result = foreign.trial(str(tmp_path), save, catalogue, first_use=use)
    expected = foreign.EXPECTED[save]
    assert result["saver"] == "added"
    assert result["in place"]
    assert result["before"] == (["old"] if use == "read before" else None)
    assert result["after"] == expected and result["again"] == expected
    assert isinstance(result["checkpoint"], list) and result["checkpoint"][0] == 0, result["checkpoint"]
    assert result["kept"] == expected


@pytest.mark.parametrize("save,catalogue", RENAMED)
def test_a_catalogue_no_write_in_place_serves_is_renamed_over_and_a_reader_closed_before_loses_nothing(
        tmp_path, save, catalogue):
    """A catalogue with a second name (which would change too) or in write-ahead-log mode with
    another page size than the new one (which SQLite's copy cannot write) is never written in place:
    the new one takes the name by a rename, which another program's connection opened before the
    save cannot follow. Closed before the save, as the README asks, it costs nothing."""
    result = foreign.trial(str(tmp_path), save, catalogue, close_first=True)
    assert result["saver"] == "added"
    assert not result["in place"]
    assert result["kept"] == foreign.EXPECTED[save]
    if catalogue == "second name (hard link)":
        # The other name keeps the old catalogue.
        con = sqlite3.connect(str(tmp_path / "kept.sqlite"))
        assert foreign.names_read(con) == ["old"]
        con.close()
