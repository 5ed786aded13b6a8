"""A store beside other programs and other users: a write that another program keeps from the
catalogue is the lock conflict and can be tried again, and one that reads the catalogue before it
writes waits for a lock another program holds for a moment; another user's reader of a log whose index
is gone reads it where it may make the index, and leaves nothing; files of another user that nobody
holds are named with whose they are and who may remove them, and the URIs the README gives another
user's program read a catalogue without leaving any; an empty file at the catalogue's name is no
catalogue."""
import datetime as dt
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import vellumar
from vellumar import OwnerCategory, ParentChildAssociation, SingleTimeSeries, Store
from vellumar import SupplementalAttributeAssociation as Attachment

from forked import in_child

C = OwnerCategory.Component
T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
OWNER = 65533
OTHER = 65534
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs to act as two users other than the superuser")


def series(name, k=0):
    return SingleTimeSeries(T0, "PT1H", np.arange(24, dtype=np.float64) + k, name)


def names(s):
    return sorted(r["name"] for r in s.list_metadata())


def add_in_transaction(s):
    with s.transaction():
        s.add_time_series(1, "Gen", C, series("b", 1))


# Each write of an open store, and what the store reads afterwards once it went through.
WRITES = [
    ("add", lambda s: s.add_time_series(1, "Gen", C, series("b", 1)), lambda s: names(s) == ["a", "b"]),
    ("commit of a transaction", add_in_transaction, lambda s: names(s) == ["a", "b"]),
    ("removal", lambda s: s.remove_by_ids([s.list_metadata()[0]["id"]]), lambda s: names(s) == []),
    ("association", lambda s: s.add_supplemental_attribute_association(Attachment(3, "Gen", 7, "Cost")),
     lambda s: len(s.list_supplemental_attribute_associations()) == 1),
    ("attribute", lambda s: s.set_store_attribute("k", "v"), lambda s: s.list_store_attributes() == {"k": "v"}),
    ("removal by filter", lambda s: s.remove_by_filter(name="a"), lambda s: names(s) == []),
]


@pytest.mark.parametrize("what,write,went_through", WRITES, ids=[w[0] for w in WRITES])
def test_a_write_that_another_program_keeps_from_the_catalogue_is_the_lock_conflict_and_can_be_tried_again(
        tmp_path, what, write, went_through):
    path = str(tmp_path / "s.h5")
    s = Store.create(path)
    s.add_time_series(1, "Gen", C, series("a"))
    other = sqlite3.connect(path + ".sqlite", timeout=1, isolation_level=None)
    other.execute("BEGIN IMMEDIATE")
    try:
        with pytest.raises(vellumar.InvalidParameterError) as info:
            write(s)
        text = str(info.value)
        assert text.startswith(f"{path}.sqlite is open in another process, which must close it first"), text
        assert "database is locked" in text and "Try again once it is done" in text
        # Nothing of the write is in the store.
        assert names(s) == ["a"] and not s.in_transaction
    finally:
        other.execute("ROLLBACK")
        other.close()
    write(s)
    assert went_through(s)
    assert s.verify_integrity() == {"ok": True, "errors": []}
    s.close()
    with Store.open(path, read_only=True) as again:
        assert went_through(again)


# Another program: its connection holds the catalogue's write lock for the seconds given, with a
# store attribute of its own written, then commits.
OTHER_WRITER = """
import sqlite3, sys, time
other = sqlite3.connect(sys.argv[1], isolation_level=None)
other.execute("BEGIN IMMEDIATE")
other.execute("INSERT INTO store_attributes (key, value) VALUES ('other program', 'its commit')")
print("held", flush=True)
time.sleep(float(sys.argv[2]))
other.execute("COMMIT")
"""


def content(s):
    """The store's rows, attachments, edges and attributes, as a set of texts."""
    return ({f"series {m['name']} of {m['owner_id']} {m['time_series_type']}" for m in s.list_metadata()}
            | {f"attribute {r.attribute_id} on {r.component_id}" for r in s.list_supplemental_attribute_associations()}
            | {f"edge {r.parent_id} to {r.child_id}" for r in s.list_parent_child_associations()}
            | {f"key {k} = {v}" for k, v in s.list_store_attributes().items()})


def content_of_store(path):
    with Store.open(path, read_only=True) as s:
        return sorted(content(s))


def ids_of(s, name):
    return [m["id"] for m in s.list_metadata(name=name)]


def import_under_an_id(s):
    row = next(r for r in json.loads(s.export_time_series_associations_openapi()) if r["name"] == "a")
    row.update(association_id=100, name="imported")
    s.import_time_series_associations_openapi(json.dumps([row]))


def remove_and_add_in_a_transaction(s):
    with s.transaction():
        s.remove_by_ids(ids_of(s, "a"))
        s.add_time_series(5, "Gen", C, series("c", 5))


A = "series a of 1 SingleTimeSeries"
# Each write that reads the catalogue before it changes it (and an add and a compaction beside
# them), with what it puts in and takes out.
READ_THEN_WRITE = [
    ("remove_by_ids", lambda s: s.remove_by_ids(ids_of(s, "a")), set(), {A}),
    ("remove_by_ids of an owner", lambda s: s.remove_by_ids(ids_of(s, "a"), owner_id=1, owner_category=C), set(), {A}),
    ("remove_by_filter", lambda s: s.remove_by_filter(name="a"), set(), {A}),
    ("clear_time_series of an owner", lambda s: s.clear_time_series(owner_id=1, owner_category=C), set(), {A}),
    ("clear_time_series", lambda s: s.clear_time_series(), set(), {A, "series b of 2 SingleTimeSeries"}),
    ("copy_time_series", lambda s: s.copy_time_series(ids_of(s, "a")[0], 5, "Gen", new_name="c"),
     {"series c of 5 SingleTimeSeries"}, set()),
    ("replace_owner", lambda s: s.replace_owner(1, 9, C), {"series a of 9 SingleTimeSeries"}, {A}),
    ("transform_single_time_series", lambda s: s.transform_single_time_series("PT12H", "PT6H"),
     {"series a of 1 DeterministicSingleTimeSeries", "series b of 2 DeterministicSingleTimeSeries"}, set()),
    ("import of rows under their ids", import_under_an_id, {"series imported of 1 SingleTimeSeries"}, set()),
    ("add", lambda s: s.add_time_series(5, "Gen", C, series("c", 5)), {"series c of 5 SingleTimeSeries"}, set()),
    ("replace_supplemental_attribute_component_id", lambda s: s.replace_supplemental_attribute_component_id(3, 6),
     {"attribute 7 on 6"}, {"attribute 7 on 3"}),
    ("remove_supplemental_attribute_associations", lambda s: s.remove_supplemental_attribute_associations(),
     set(), {"attribute 7 on 3"}),
    ("replace_parent_child_component_id", lambda s: s.replace_parent_child_component_id(3, 6),
     {"edge 6 to 4"}, {"edge 3 to 4"}),
    ("set_store_attribute", lambda s: s.set_store_attribute("k", "w"), {"key k = w"}, {"key k = v"}),
    ("a transaction that removes, then adds", remove_and_add_in_a_transaction,
     {"series c of 5 SingleTimeSeries"}, {A}),
    ("compact", lambda s: s.compact(), set(), set()),
]


@pytest.mark.parametrize("what,write,added,gone", READ_THEN_WRITE, ids=[w[0] for w in READ_THEN_WRITE])
def test_a_write_that_reads_first_waits_for_another_programs_lock_held_for_a_moment(tmp_path, what, write, added,
                                                                                    gone):
    path = str(tmp_path / "s.h5")
    with Store.create(path) as s:
        s.add_time_series(1, "Gen", C, series("a"))
        s.add_time_series(2, "Gen", C, series("b", 1))
        s.add_supplemental_attribute_association(Attachment(3, "Gen", 7, "Cost"))
        s.add_parent_child_association(ParentChildAssociation(3, "Gen", 4, "Bus"))
        s.set_store_attribute("k", "v")
        before = content(s)
    s = Store.open(path)
    other = subprocess.Popen([sys.executable, "-c", OTHER_WRITER, path + ".sqlite", "1"], stdout=subprocess.PIPE,
                             text=True)
    try:
        assert other.stdout.readline() == "held\n"
        write(s)
    finally:
        assert other.wait(30) == 0
    assert not s.in_transaction and s.verify_integrity() == {"ok": True, "errors": []}
    s.close()
    # The write went through whole, and so did the other program's commit.
    expected = (before - gone) | added | {"key other program = its commit"}
    assert set(in_child(lambda: content_of_store(path))) == expected


def owners_store(folder, log_rows):
    """A store of OWNER's (both files 0644) in `folder`, with one series in its catalogue's log
    (and the index removed, as after a crash and a hand's removal) when `log_rows`."""
    path = os.path.join(folder, "s.h5")
    with Store.create(path) as s:
        s.add_time_series(1, "Gen", C, series("a"))
    cat = path + ".sqlite"
    if log_rows:
        con = sqlite3.connect(cat, isolation_level=None)
        con.execute("PRAGMA wal_autocheckpoint=0")
        con.execute("UPDATE time_series_associations SET name = 'in the log'")
        shutil.copy(cat, cat + ".kept")
        shutil.copy(cat + "-wal", cat + "-wal.kept")
        con.close()
        os.replace(cat + ".kept", cat)
        os.replace(cat + "-wal.kept", cat + "-wal")
    for f in os.listdir(folder):
        os.chown(os.path.join(folder, f), OWNER, OWNER)
        os.chmod(os.path.join(folder, f), 0o644)
    return path


def side_files(path):
    """The catalogue's side files with their owners."""
    found = {}
    for suffix in ("-wal", "-shm", "-journal"):
        try:
            found[suffix] = os.lstat(path + ".sqlite" + suffix).st_uid
        except FileNotFoundError:
            pass
    return found


def as_user(uid, work):
    def run():
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
        return work()
    return in_child(run)


@pytest.fixture
def folder():
    """A new folder `f` (mode set by each test) in a folder every user may enter."""
    top = tempfile.mkdtemp(prefix="vellumar-users-")
    os.chmod(top, 0o755)
    made = os.path.join(top, "f")
    os.mkdir(made)
    yield made
    shutil.rmtree(top, ignore_errors=True)


def read_only_names(path):
    try:
        with Store.open(path, read_only=True) as s:
            return names(s)
    except vellumar.TimeSeriesError as e:
        return f"{type(e).__name__}: {e}"


def added(path):
    """A writable open that adds a series: "ok", or what refused it."""
    try:
        with Store.open(path) as s:
            s.add_time_series(2, "Gen", C, series("b"))
        return "ok"
    except vellumar.TimeSeriesError as e:
        return f"{type(e).__name__}: {e}"


@needs_root
@pytest.mark.parametrize("mode", [0o1777, 0o755], ids=["folder 1777", "folder 0755"])
def test_another_users_reader_of_a_log_without_its_index_reads_it_where_it_may_make_the_index(folder, mode):
    path = owners_store(folder, log_rows=True)
    os.chmod(folder, mode)
    assert side_files(path) == {"-wal": OWNER}
    read = as_user(OTHER, lambda: read_only_names(path))
    if mode == 0o1777:
        # The index it made went as it closed: the owner's writer is not kept out.
        assert read == ["in the log"]
        assert side_files(path) == {"-wal": OWNER}
        assert as_user(OWNER, lambda: added(path)) == "ok"
    else:
        # Nobody has it open, and this user may not make the index: past the wait, refused naming
        # who may, never as a lock conflict to be tried again.
        assert read.startswith(f"InvalidParameterError: {path}.sqlite cannot be read by this process: its "
                               "write-ahead log holds rows and has no index (-shm) beside it"), read
        for said in (f"may not make files in the folder {folder}", "trying again does not help until one does",
                     "A writable open of the store by a user who may make files in that folder folds the log "
                     "into the catalog, after which this open reads it"):
            assert said in read, (said, read)
        assert "open in another process" not in read and "Try again" not in read, read
        assert side_files(path) == {"-wal": OWNER}
        os.chmod(folder, 0o1777)
        assert as_user(OTHER, lambda: read_only_names(path)) == ["in the log"]
        # In the owner's folder, the owner's writable open folds the log: the other user reads it
        # from then on.
        os.chown(folder, OWNER, OWNER)
        os.chmod(folder, 0o755)
        assert as_user(OTHER, lambda: read_only_names(path)) == read
        assert as_user(OWNER, lambda: added(path)) == "ok"
        assert as_user(OTHER, lambda: read_only_names(path)) == ["b", "in the log"]


@needs_root
def test_another_users_leftover_files_are_named_with_whose_they_are_and_who_may_remove_them(folder):
    path = owners_store(folder, log_rows=False)
    os.chmod(folder, 0o1777)

    def ordinary_open():
        con = sqlite3.connect(path + ".sqlite")
        n = con.execute("SELECT count(*) FROM time_series_associations").fetchone()[0]
        con.close()
        return n

    assert as_user(OTHER, ordinary_open) == 1
    assert side_files(path) == {"-wal": OTHER, "-shm": OTHER}

    refused = as_user(OWNER, lambda: added(path))
    assert refused.startswith("StorageError: sqlite: the catalog"), refused
    for said in (f"belongs to user {OTHER}", "No connection holds it", "waiting does not help",
                 f"user {OTHER}, the owner of its folder {folder} (user 0", "or the superuser"):
        assert said in refused, (said, refused)
    assert "once that user's readers are closed" not in refused


def read_by_uri(cat, query):
    con = sqlite3.connect(f"file:{cat}?{query}", uri=True)
    try:
        return [name for (name,) in con.execute("SELECT name FROM time_series_associations")]
    finally:
        con.close()


@needs_root
@pytest.mark.parametrize("log", ["rows in the log, its index there", "log folded"])
def test_the_uris_the_readme_gives_another_users_program_read_the_rows_and_leave_no_file(folder, log):
    path = owners_store(folder, log_rows=log != "log folded")
    cat = path + ".sqlite"
    os.chmod(folder, 0o1777)
    if log != "log folded":
        # The owner's reader of SQLite's own (which may not fold the log) leaves its index.
        assert as_user(OWNER, lambda: read_by_uri(cat, "mode=ro")) == ["in the log"]
        assert side_files(path) == {"-wal": OWNER, "-shm": OWNER}
    before = side_files(path)
    query = "mode=ro&readonly_shm=1" if log != "log folded" else "immutable=1"
    expected = ["in the log"] if log != "log folded" else ["a"]
    assert as_user(OTHER, lambda: read_by_uri(cat, query)) == expected
    assert side_files(path) == before


def read_as_a_store_reader_does(path):
    """What the README gives another user's program: under a shared flock of the array file, the
    catalogue file alone where the log holds nothing, else the log through its index, read-only."""
    import fcntl
    fd = os.open(path, os.O_RDONLY)
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            return "a writer has the store open"
        log = path + ".sqlite-wal"
        rows = os.path.exists(log) and os.path.getsize(log) > 0
        return read_by_uri(path + ".sqlite", "mode=ro&readonly_shm=1" if rows else "immutable=1")
    finally:
        os.close(fd)


def owners_writer(path):
    """A forked process of OWNER's holding the store open for writing until `release()` is called,
    which gives back how it ended."""
    ready_r, ready_w = os.pipe()
    done_r, done_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(ready_r)
            os.close(done_w)
            os.setgroups([])
            os.setgid(OWNER)
            os.setuid(OWNER)
            s = Store.open(path)
            os.write(ready_w, b"open")
            os.read(done_r, 1)
            s.close()
            code = 0
        finally:
            os._exit(code)
    os.close(ready_w)
    os.close(done_r)
    assert os.read(ready_r, 4) == b"open"
    os.close(ready_r)

    def release():
        os.close(done_w)
        return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    return release


@needs_root
def test_the_read_the_readme_gives_another_users_program_is_safe_whether_the_owner_has_the_store_open(folder):
    path = owners_store(folder, log_rows=False)
    cat = path + ".sqlite"
    os.chmod(folder, 0o1777)
    # The owner's writer open: the lock is refused, and nothing is made.
    release = owners_writer(path)
    try:
        during = side_files(path)
        assert during == {"-wal": OWNER, "-shm": OWNER}
        assert as_user(OTHER, lambda: read_as_a_store_reader_does(path)) == "a writer has the store open"
        assert side_files(path) == during
    finally:
        assert release() == 0
    # Closed: the catalogue file alone, and nothing left.
    assert side_files(path) == {}
    assert as_user(OTHER, lambda: read_as_a_store_reader_does(path)) == ["a"]
    assert side_files(path) == {}
    assert as_user(OWNER, lambda: added(path)) == "ok"
    # Rows in the log and its index there, as a writer killed leaves them: read through the index.
    rows_folder = os.path.join(folder, "rows")
    os.mkdir(rows_folder)
    os.chmod(rows_folder, 0o1777)
    rows_left = owners_store(rows_folder, log_rows=True)
    assert as_user(OWNER, lambda: read_by_uri(rows_left + ".sqlite", "mode=ro")) == ["in the log"]
    before = side_files(rows_left)
    assert as_user(OTHER, lambda: read_as_a_store_reader_does(rows_left)) == ["in the log"]
    assert side_files(rows_left) == before
    # The URI alone, without the lock, where the owner closed the store: the open fails and leaves
    # an empty log of that user, which keeps the owner's writers out.
    def uri_alone():
        try:
            return read_by_uri(cat, "mode=ro&readonly_shm=1")
        except sqlite3.OperationalError as e:
            return str(e)
    assert as_user(OTHER, uri_alone) == "unable to open database file"
    assert side_files(path) == {"-wal": OTHER}
    assert os.path.getsize(cat + "-wal") == 0
    assert as_user(OWNER, lambda: added(path)).startswith("StorageError: sqlite: the catalog")


def test_an_empty_file_at_the_catalogues_name_is_no_catalogue(tmp_path):
    path = str(tmp_path / "s.h5")
    s = Store.create(path, catalog="memory")
    s.add_time_series(1, "Gen", C, series("a"))
    s.close()
    # Any program's ordinary open of the missing name leaves an empty file there.
    sqlite3.connect(path + ".sqlite").close()
    assert os.path.getsize(path + ".sqlite") == 0
    with pytest.raises(vellumar.MismatchedArtifactError, match="open_without_catalog"):
        Store.open(path)
    with Store.open_without_catalog(path) as s:
        assert names(s) == []
        s.add_time_series(1, "Gen", C, series("b"))
    with Store.open(path, read_only=True) as s:
        assert names(s) == ["b"]


@pytest.mark.parametrize("beside", ["a log that holds rows", "a rollback journal", "nothing (a real catalogue)"])
def test_a_catalogue_that_is_not_an_empty_file_alone_is_still_refused_by_open_without_catalog(tmp_path, beside):
    path = str(tmp_path / "s.h5")
    s = Store.create(path, catalog="memory")
    s.add_time_series(1, "Gen", C, series("a"))
    s.close()
    cat = path + ".sqlite"
    if beside == "nothing (a real catalogue)":
        sqlite3.connect(cat).execute("CREATE TABLE t (x)").connection.close()
    else:
        open(cat, "wb").close()
        with open(cat + ("-wal" if beside == "a log that holds rows" else "-journal"), "wb") as f:
            f.write(b"\x37\x7f\x06\x82" + bytes(60))
    before = {f: os.path.getsize(os.path.join(tmp_path, f)) for f in os.listdir(tmp_path)}
    with pytest.raises(vellumar.StoreExistsError):
        Store.open_without_catalog(path)
    assert {f: os.path.getsize(os.path.join(tmp_path, f)) for f in os.listdir(tmp_path)} == before


@pytest.mark.parametrize("catalog", ["attached", "memory"])
def test_open_without_catalog_measures_the_names_of_the_stores_later_saves(tmp_path, catalog):
    longest = os.pathconf(tmp_path, "PC_NAME_MAX") - len(".sqlite.persist-") - 16 - len("-journal")
    for length, works in ((longest, True), (longest + 1, False)):
        made = str(tmp_path / "made.h5")
        with Store.create(made) as s:
            s.add_time_series(1, "Gen", C, series("a"))
        os.remove(made + ".sqlite")
        path = str(tmp_path / ("f" * (length - 3) + ".h5"))
        os.rename(made, path)
        if works:
            with Store.open_without_catalog(path, catalog=catalog) as s:
                s.add_time_series(1, "Gen", C, series("b"))
                s.persist_catalog()
            with Store.open(path, read_only=True) as s:
                assert names(s) == ["b"]
        else:
            before = sorted(os.listdir(tmp_path))
            with pytest.raises(vellumar.InvalidParameterError, match=f"may have at most {longest} bytes there"):
                Store.open_without_catalog(path, catalog=catalog)
            assert sorted(os.listdir(tmp_path)) == before
        for f in os.listdir(tmp_path):
            os.remove(os.path.join(tmp_path, f))
