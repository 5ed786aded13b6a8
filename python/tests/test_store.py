import datetime as dt
import gc
import os
import pathlib
import shutil
import sqlite3
import subprocess
import sys
import threading

import h5py
import numpy as np
import pytest

import vellumar
from vellumar import OwnerCategory, SingleTimeSeries, Store

Invalid = vellumar.InvalidParameterError
UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)


def series(name="load", n=24):
    return SingleTimeSeries(T0, "PT1H", np.arange(float(n)), name)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "store.h5")


def closed_error(info):
    return type(info.value) is vellumar.TimeSeriesError and str(info.value) == "store is closed"


def test_class_is_not_constructible_and_has_no_docstring():
    with pytest.raises(TypeError):
        Store()
    assert Store.__doc__ is None
    assert Store.create.__text_signature__ == (
        '($cls, path=None, *, in_memory=False, compression="deflate", compression_level=3, shuffle=True, '
        "catalog=None, overwrite=False)")
    assert Store.open.__text_signature__ == '($cls, path, *, read_only=False, catalog="attached")'


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, Invalid, "path is required when in_memory=false"),
    ({"overwrite": True}, Invalid, "path is required when in_memory=False"),
    ({"in_memory": True, "overwrite": True}, Invalid,
     "overwrite=True is meaningless for an in-memory store: there is no artifact to replace"),
    ({"in_memory": True, "catalog": "attached"}, Invalid,
     "an in-memory store has no file for CatalogMode::Attached to sit beside"),
    ({"in_memory": True, "catalog": "disk"}, Invalid, "unknown catalog 'disk', expected 'attached' or 'memory'"),
    ({"in_memory": True, "compression": "DEFLATE", "catalog": "disk"}, Invalid,
     "unknown compression 'DEFLATE', expected 'deflate' or 'none'"),
    ({"in_memory": True, "compression_level": 10}, Invalid, "deflate compression level must be 0-9, got 10"),
])
def test_create_refusals(kwargs, error, message):
    with pytest.raises(error) as info:
        Store.create(**kwargs)
    assert str(info.value) == message


def test_create_conversion_errors_name_the_argument():
    with pytest.raises(OverflowError) as info:
        Store.create(in_memory=True, compression_level=256)
    assert "while processing 'compression_level'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        Store.create(b"bytes.h5")
    assert "while processing 'path'" in info.value.__notes__


def test_in_memory_store():
    s = Store.create(in_memory=True)
    assert repr(s) == "Store(in-memory, read_only=False)"
    assert s.catalog == "memory"
    assert s.get_compression() == {"compression": "none", "level": 0, "shuffle": False}
    assert s.write_buffer_bytes == 134217728
    assert s.is_empty() and s.verify_integrity() == {"ok": True, "errors": []}
    # A path beside in_memory=True is ignored.
    assert repr(Store.create("ignored.h5", in_memory=True)) == "Store(in-memory, read_only=False)"
    assert not os.path.exists("ignored.h5")


def test_compression_none_ignores_the_level(path):
    s = Store.create(path, compression="none", compression_level=42)
    assert s.get_compression() == {"compression": "none", "level": 0, "shuffle": False}
    s.close()
    s = Store.create(path + "2", compression_level=5, shuffle=False)
    assert s.get_compression() == {"compression": "deflate", "level": 5, "shuffle": False}


def test_file_store_on_disk(path):
    s = Store.create(pathlib.Path(path))
    assert repr(s) == f"Store({path}, read_only=False)" and s.catalog == "attached"
    sid = s.add_time_series(7, "Gen", OwnerCategory.Component, series())
    data_hash = s.list_metadata()[0]["data_hash"]
    s.close()
    with sqlite3.connect(path + ".sqlite") as db:
        rows = db.execute("SELECT owner_id, name, time_series_type, resolution, initial_timestamp, length, "
                          "lower(hex(data_hash)) FROM time_series_associations").fetchall()
    assert rows == [(7, "load", 0, "PT1H", "2024-01-01T00:00:00+00:00", 24, data_hash)]
    # The values are in the array file, whatever its layout.
    def holds_values(obj):
        if not isinstance(obj, h5py.Dataset) or obj.dtype != np.float64 or obj.shape[:1] != (24,):
            return False
        return any(np.array_equal(column, np.arange(24.0)) for column in obj[()].reshape(24, -1).T)

    found = []
    with h5py.File(path, "r") as f:
        f.visititems(lambda name, obj: found.append(name) if holds_values(obj) else None)
    assert found
    with Store.open(path, read_only=True) as r:
        assert r.read_only and repr(r) == f"Store({path}, read_only=True)"
        assert r.read_by_id(sid) == series()
        with pytest.raises(vellumar.ReadOnlyStoreError):
            r.add_time_series(1, "Gen", OwnerCategory.Component, series("other"))


def test_create_refuses_an_existing_store(path):
    Store.create(path).close()
    with pytest.raises(vellumar.StoreExistsError):
        Store.create(path)


@pytest.mark.parametrize(
    "target, cause",
    [("missing/x.h5", "No such file or directory"), ("a_file/x.h5", "Not a directory"), ("a_dir", "is a directory")],
)
@pytest.mark.parametrize("call", ["create", "overwrite", "open_copy", "persist_to", "persist_arrays_to"])
def test_a_path_that_cannot_hold_a_store_is_an_io_error_naming_it(tmp_path, target, cause, call):
    (tmp_path / "a_dir").mkdir()
    (tmp_path / "a_file").write_text("a file")
    src = str(tmp_path / "src.h5")
    Store.create(src).close()
    dest = str(tmp_path / target)
    with pytest.raises(vellumar.IoError) as info:
        if call == "create":
            Store.create(dest)
        elif call == "overwrite":
            Store.create(dest, overwrite=True)
        elif call == "open_copy":
            Store.open_copy(src, dest)
        else:
            with Store.create(None, in_memory=True) as s:
                getattr(s, call)(dest)
    message = str(info.value)
    assert dest in message and cause in message
    for temporary in (".create-", ".persist-", ".copy-"):
        assert temporary not in message
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a_dir", "a_file", "src.h5", "src.h5.sqlite"]


def test_overwrite_replaces_a_closed_store(path):
    s = Store.create(path)
    s.add_time_series(7, "Gen", OwnerCategory.Component, series())
    s.close()
    with Store.create(path, overwrite=True) as s:
        assert s.is_empty()


def test_overwrite_of_a_store_open_in_this_process_is_refused_and_keeps_it(path):
    s = Store.create(path)
    sid = s.add_time_series(7, "Gen", OwnerCategory.Component, series())
    with pytest.raises(vellumar.TimeSeriesError) as info:
        Store.create(path, overwrite=True)
    assert type(info.value) is vellumar.TimeSeriesError
    assert s.read_by_id(sid) == series()
    s.close()
    with Store.open(path) as again:
        assert again.read_by_id(sid) == series()


def test_one_live_store_per_path(path):
    with Store.create(path) as s:
        assert s.catalog == "attached"
        with pytest.raises(vellumar.TimeSeriesError) as info:
            Store.open(path)
        assert type(info.value) is vellumar.TimeSeriesError
    assert s.read_only is False and repr(s).endswith(", closed)")
    Store.open(path).close()


def test_open_catalog_must_be_text(path):
    Store.create(path).close()
    with pytest.raises(TypeError) as info:
        Store.open(path, catalog=None)
    assert "while processing 'catalog'" in info.value.__notes__
    with Store.open(path, catalog="memory") as s:
        assert s.catalog == "memory"


def test_closed_store(path):
    s = Store.create(path)
    assert s.close() is None and s.close() is None
    assert repr(s) == f"Store({path}, read_only=False, closed)"
    assert s.read_only is False
    with pytest.raises(vellumar.TimeSeriesError) as info:
        s.is_empty()
    assert closed_error(info)
    for member in (lambda: s.catalog, lambda: s.write_buffer_bytes, s.flush, s.get_compression, s.verify_integrity):
        with pytest.raises(vellumar.TimeSeriesError) as info:
            member()
        assert closed_error(info)
    assert s.__enter__() is s
    assert s.__exit__(None, None, None) is False


def test_with_block_closes_and_propagates(path):
    with pytest.raises(KeyError):
        with Store.create(path) as s:
            raise KeyError("x")
    assert repr(s).endswith(", closed)")


def test_write_buffer_bytes(path):
    s = Store.create(path)
    with pytest.raises(Invalid) as info:
        s.write_buffer_bytes = 0
    assert str(info.value) == "write_buffer_bytes must be greater than zero"
    assert s.write_buffer_bytes == 134217728
    with pytest.raises(OverflowError) as info:
        s.write_buffer_bytes = -1
    assert "while processing 'bytes'" in info.value.__notes__
    with pytest.raises(TypeError):
        del s.write_buffer_bytes
    s.write_buffer_bytes = 1024
    assert s.write_buffer_bytes == 1024
    s.close()
    with pytest.raises(OverflowError):  # conversion before the closed check
        s.write_buffer_bytes = -1
    with pytest.raises(vellumar.TimeSeriesError):
        s.write_buffer_bytes = 5


def test_flush_inside_a_transaction_writes_pending_arrays(path):
    with Store.create(path) as s:
        s.begin_transaction()
        s.add_time_series(7, "Gen", OwnerCategory.Component, series())
        s.flush()
        s.commit_transaction()
        assert s.verify_integrity()["ok"]


def test_flush_and_compact_beside_a_reader_of_an_older_state(path):
    # Another program keeps a read of the catalogue open across later adds: the log cannot be
    # emptied while it reads, which costs the busy wait but refuses nothing; the rows stay in
    # the log, and every later open reads them.
    with Store.create(path) as s:
        first = s.add_time_series(7, "Gen", OwnerCategory.Component, series())
        reader = sqlite3.connect(path + ".sqlite", isolation_level=None)
        reader.execute("BEGIN")
        assert reader.execute("SELECT COUNT(*) FROM time_series_associations").fetchone() == (1,)
        second = s.add_time_series(8, "Gen", OwnerCategory.Component, series("other"))
        s.flush()
        s.compact()
        reader.execute("COMMIT")
        reader.close()
    with Store.open(path, read_only=True) as s:
        assert s.read_by_id(first) == series() and s.read_by_id(second) == series("other")
        assert s.verify_integrity()["ok"]


def test_open_copy_and_open_without_catalog(tmp_path, path):
    with Store.create(path) as s:
        sid = s.add_time_series(7, "Gen", OwnerCategory.Component, series())
    dest = str(tmp_path / "copy.h5")
    with Store.open_copy(path, dest) as c:
        assert repr(c) == f"Store({dest}, read_only=False)" and c.read_only is False
        assert c.read_by_id(sid) == series()
    os.remove(dest + ".sqlite")
    with Store.open_without_catalog(dest) as bare:
        assert bare.list_metadata() == [] and not bare.read_only


def test_members_are_bound_to_the_creating_thread(path):
    s = Store.create(path)
    errors = []

    def use():
        for member in (s.is_empty, lambda: repr(s), s.close):
            try:
                member()
            except RuntimeError as e:
                errors.append(str(e))

    th = threading.Thread(target=use)
    th.start()
    th.join()
    assert len(errors) == 3 and all("Store" in e and "thread" in e for e in errors)
    assert s.is_empty()


def test_a_store_freed_on_another_thread_is_released(path):
    holder = [Store.create(path)]
    holder[0].add_time_series(7, "Gen", OwnerCategory.Component, series())

    def drop():
        holder.pop()
        gc.collect()

    th = threading.Thread(target=drop)
    th.start()
    th.join()
    # The path is no longer held: it opens again, with the committed row.
    with Store.open(path) as again:
        assert again.list_names() == ["load"]


def test_borrow_conflicts_are_refused():
    s = Store.create(in_memory=True)

    class Sneaky(dt.tzinfo):
        # Called while read_by_id holds the shared borrow: a write must be refused.
        def utcoffset(self, when):
            try:
                s.clear_time_series()
            except RuntimeError as e:
                seen.append(str(e))
            return dt.timedelta(0)

    seen = []
    sid = s.add_time_series(1, "Gen", OwnerCategory.Component, series())
    s.read_by_id(sid, start_time=dt.datetime(2024, 1, 1, tzinfo=Sneaky()))
    assert seen and seen[0] == "Already borrowed"


def test_persist_and_compact(tmp_path, path):
    m = Store.create(str(tmp_path / "m.h5"), catalog="memory")
    m.add_time_series(7, "Gen", OwnerCategory.Component, series())
    m.persist_catalog()
    m.close()
    with Store.open(str(tmp_path / "m.h5")) as reopened:
        assert reopened.list_names() == ["load"]
    s = Store.create(path)
    keep = s.add_time_series(7, "Gen", OwnerCategory.Component, series())
    gone = s.add_time_series(8, "Gen", OwnerCategory.Component, series("gone", 12))
    s.remove_by_ids([gone])
    stats = s.compact()
    assert list(stats) == ["slots_reclaimed", "datasets_dropped", "feature_sets_reclaimed", "timestamp_sets_reclaimed",
                           "bytes_reclaimed"]
    assert all(isinstance(v, int) for v in stats.values())
    copy = str(tmp_path / "copy.h5")
    s.persist_to(copy)
    assert repr(s) == f"Store({path}, read_only=False)"  # the store's own path is unchanged
    s.begin_transaction()
    for member in (lambda: s.persist_to(str(tmp_path / "x.h5")), s.compact, s.persist_catalog):
        with pytest.raises(Invalid) as info:
            member()
        assert str(info.value).endswith("while a transaction is open; commit or roll back first")
    s.rollback_transaction()
    with pytest.raises(Invalid) as info:
        s.persist_arrays_to(path)
    assert str(info.value) == "cannot persist a store's arrays onto its own array file"
    s.persist_arrays_to(str(tmp_path / "arrays.h5"))
    s.close()
    with Store.open(copy) as c:
        assert c.list_names() == ["load"] and c.read_by_id(keep) == series()
    with Store.open_without_catalog(str(tmp_path / "arrays.h5")) as bare:
        assert bare.list_metadata() == []
    with pytest.raises(TypeError) as info:
        s.persist_to(3)  # a conversion error, not the closed store
    assert "while processing 'path'" in info.value.__notes__


def test_in_memory_store_has_no_catalog_file_to_write():
    with Store.create(in_memory=True) as s:
        with pytest.raises(Invalid) as info:
            s.persist_catalog()
        assert str(info.value) == "an in-memory store has no HDF5 file for a catalog to pair with; use persist_to"


def test_a_store_another_process_reads_is_refused_for_writing_by_name(path):
    with Store.create(path) as s:
        s.add_time_series(7, "Gen", OwnerCategory.Component, series())
    reader = subprocess.Popen(
        [sys.executable, "-c", "import sys, vellumar\n"
         "s = vellumar.Store.open(sys.argv[1], read_only=True)\nprint('open', flush=True)\nsys.stdin.read()", path],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert reader.stdout.readline() == "open\n"
        for catalog in ("attached", "memory"):
            with pytest.raises(Invalid) as info:
                Store.open(path, catalog=catalog)
            message = str(info.value)
            assert message.startswith(path + f" is open in another process (process {reader.pid}), which must close "
                                      "it first: HDF5 could not take the exclusive lock a writable store needs. "
                                      "libhdf5 reported: ")
            assert "libhdf5 reported: hdf5: " in message and "unable to lock file" in message
            assert "integrity" not in message
        with Store.open(path, read_only=True) as shared:
            assert shared.list_names() == ["load"]
    finally:
        reader.communicate()  # closes both pipes and waits
    with Store.open(path) as s:
        assert s.list_names() == ["load"]


def test_a_row_whose_length_disagrees_with_its_array_is_refused(path):
    with Store.create(path) as s:
        sid = s.add_time_series(7, "Gen", OwnerCategory.Component, series())
    with sqlite3.connect(path + ".sqlite") as db:
        db.execute("UPDATE time_series_associations SET length = 96")
    db.close()
    expected = 'series "load" on owner 7: the catalog row gives length 96 but its stored array holds 24 rows'
    with Store.open(path, read_only=True) as s:
        for read in (lambda: s.read_by_id(sid), lambda: s.read_by_id(sid, start_time=T0, len=48),
                     lambda: s.read_by_ids([sid]), lambda: s.read_by_ids_range([sid], (T0, T0 + dt.timedelta(hours=30)))):
            with pytest.raises(vellumar.IntegrityError) as info:
                read()
            assert str(info.value) == expected
        assert s.verify_integrity() == {"ok": False, "errors": [expected]}


@pytest.mark.parametrize("value, dtype, held", [
    (3, "int32", "a 32-bit signed integer"),
    (2.5, "float64", "a 64-bit float"),
    ([1, 2], "uint8", "an array of 2 8-bit unsigned integer values"),
    (np.bytes_(b"v1.0"), None, "a fixed-length string of 4 bytes"),
])
def test_a_format_version_that_is_not_text_is_an_integrity_error(path, value, dtype, held):
    Store.create(path).close()
    with h5py.File(path, "r+") as f:
        del f.attrs["data_format_version"]
        f.attrs.create("data_format_version", value, dtype=dtype)
    with pytest.raises(vellumar.IntegrityError) as info:
        Store.open(path)
    assert str(info.value) == "the data_format_version attribute holds " + held + ", not a variable-length string"
    with h5py.File(path, "r+") as f:
        del f.attrs["data_format_version"]
    with pytest.raises(vellumar.IncompatibleFormatError) as info:
        Store.open(path)
    assert "unspecified" in str(info.value)


@pytest.mark.parametrize("read_only,catalog", [(True, "attached"), (True, "memory"), (False, "memory")])
def test_a_handle_that_read_its_catalog_read_only_leaves_no_side_files(path, read_only, catalog):
    """The catalogue's -wal and -shm belong to a store while it is open or after a crash: a clean
    close of a handle that read the catalogue through a read-only connection removes them too."""
    with Store.create(path) as s:
        s.add_time_series(1, "Gen", OwnerCategory.Component, series())
    assert not os.path.exists(path + ".sqlite-wal") and not os.path.exists(path + ".sqlite-shm")
    s = Store.open(path, read_only=read_only, catalog=catalog)
    assert s.list_names() == ["load"]
    s.close()
    assert not os.path.exists(path + ".sqlite-wal")
    assert not os.path.exists(path + ".sqlite-shm")


def test_the_close_of_a_moved_handle_folds_its_log_into_its_catalog_and_leaves_the_other_store_whole(tmp_path):
    """Both files of an open store renamed and another store's pair moved onto their names: the
    close folds the log into the catalogue where it went, so the moved store has every series whose
    add returned and the store at the old names opens as it was."""
    path, moved = str(tmp_path / "s.h5"), str(tmp_path / "m.h5")
    other = str(tmp_path / "o.h5")
    _make_other_store(other)
    s = Store.create(path)
    s.flush()
    for i in range(5):
        s.add_time_series(7, "Gen", OwnerCategory.Component,
                          SingleTimeSeries(T0, "PT1H", np.arange(24.0) + i, f"s{i}"))
    for a, b in ((path, moved), (other, path)):
        os.rename(a, b)
        os.rename(a + ".sqlite", b + ".sqlite")
    with pytest.raises(vellumar.IoError):
        s.add_time_series(7, "Gen", OwnerCategory.Component, SingleTimeSeries(T0, "PT1H", np.arange(24.0), "late"))
    s.close()
    with Store.open(path) as o:
        assert o.list_names() == ["other"] and o.verify_integrity()["ok"]
    with Store.open(moved) as m:
        assert sorted(m.list_names()) == [f"s{i}" for i in range(5)]


def test_a_writable_open_refuses_a_catalog_with_a_second_name(tmp_path):
    a, b = str(tmp_path / "a.h5"), str(tmp_path / "b.h5")
    with Store.create(a) as s:
        s.add_time_series(1, "Gen", OwnerCategory.Component, series())
    shutil.copyfile(a, b)
    os.link(a + ".sqlite", b + ".sqlite")
    for p in (a, b):
        with pytest.raises(vellumar.IoError, match="has 2 names"):
            Store.open(p)
        with Store.open(p, read_only=True) as r:
            assert r.list_names() == ["load"]


@pytest.mark.parametrize("how", ["create", "open"])
@pytest.mark.parametrize("catalog", ["attached", "memory"])
def test_a_handle_opened_by_a_relative_path_keeps_its_files_after_a_change_of_directory(
        tmp_path, monkeypatch, how, catalog):
    """A notebook's %cd after an open by a relative path: every write, save and the close still reach
    the store's own files, and nothing appears in the new directory."""
    home, elsewhere = tmp_path / "home", tmp_path / "elsewhere"
    home.mkdir(), elsewhere.mkdir()
    monkeypatch.chdir(home)
    if how == "create":
        s = Store.create("s.h5", catalog=catalog)
    else:
        Store.create("s.h5").close()
        s = Store.open("s.h5", catalog=catalog)
    add = lambda name, seed: s.add_time_series(  # noqa: E731
        1, "Gen", OwnerCategory.Component, SingleTimeSeries(T0, "PT1H", np.arange(24.0) + seed, name))
    add("at home", 0)
    monkeypatch.chdir(elsewhere)
    add("away", 10)
    with s.transaction():
        add("in a transaction", 20)
    if catalog == "attached":
        s.compact()
    s.persist_to(str(home / "s.h5"))
    s.persist_to(os.path.join("..", "home", "s.h5"))
    add("after the saves", 30)
    if catalog == "memory":
        s.persist_catalog()
    s.close()
    assert list(elsewhere.iterdir()) == []
    with Store.open(str(home / "s.h5"), read_only=True) as again:
        assert sorted(again.list_names()) == ["after the saves", "at home", "away", "in a transaction"]


def _make_other_store(path):
    """Creates a store at `path` with one series in another process, as another program would."""
    subprocess.run(
        [sys.executable, "-c", "import sys, datetime as dt, numpy as np, vellumar\n"
         "t0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)\n"
         "with vellumar.Store.create(sys.argv[1]) as o:\n"
         "    o.add_time_series(9, 'Gen', vellumar.OwnerCategory.Component,\n"
         "                      vellumar.SingleTimeSeries(t0, 'PT1H', np.arange(24.0) + 500, 'other'))", path],
        check=True)


@pytest.mark.parametrize("swap", ["folder renamed, another store at the old path",
                                  "another store's array file renamed onto the name"])
def test_a_handle_whose_files_were_moved_or_replaced_writes_to_neither_store(tmp_path, swap):
    folder = tmp_path / "a"
    folder.mkdir()
    path = str(folder / "s.h5")
    s = Store.create(path)
    returned = [f"before{i}" for i in range(3)]
    for i, name in enumerate(returned):
        s.add_time_series(7, "Gen", OwnerCategory.Component,
                          SingleTimeSeries(T0, "PT1H", np.arange(24.0) + 10 * (i + 1), name))
    if swap.startswith("folder"):
        folder.rename(tmp_path / "moved")
        folder.mkdir()
        _make_other_store(path)
        others = [pathlib.Path(path), pathlib.Path(path + ".sqlite")]
    else:
        elsewhere = str(tmp_path / "b.h5")
        _make_other_store(elsewhere)
        os.rename(elsewhere, path)
        others = [pathlib.Path(path), pathlib.Path(elsewhere + ".sqlite")]
    before = [p.read_bytes() for p in others]
    calls = [
        lambda: s.add_time_series(7, "Gen", OwnerCategory.Component,
                                  SingleTimeSeries(T0, "PT1H", np.arange(24.0) + 100, "after0")),
        lambda: s.add_time_series(7, "Gen", OwnerCategory.Component,
                                  SingleTimeSeries(T0, "PT1H", np.arange(24.0) + 200, "after1")),
        s.compact,
        lambda: s.persist_to(path),
    ]
    for call in calls:
        with pytest.raises(vellumar.IoError) as info:
            call()
        assert "moved or replaced while open" in str(info.value) and path in str(info.value)
    s.close()
    assert [p.read_bytes() for p in others] == before
    if swap.startswith("folder"):
        with Store.open(path, read_only=True) as other:
            assert other.list_names() == ["other"]
        with Store.open(str(tmp_path / "moved" / "s.h5")) as moved:
            assert sorted(moved.list_names()) == sorted(returned)
