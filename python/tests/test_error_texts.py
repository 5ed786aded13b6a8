"""Each error says what happened and names its file, in the class of what happened: a refused
open, something in the way at a store's name, a name too long for the files a store makes, the
catalogue's SQLite failures, a full disk, running out of memory, and the refusals that say what to
do instead. One table of situations: the class, and the texts the message must (and must not)
hold."""
import datetime as dt
import os
import pwd
import resource
import shutil
import signal
import sqlite3
import tempfile

import numpy as np
import pytest

import _vellumar_testing as t
import vellumar
from forked import in_child
from vellumar import OwnerCategory, SingleTimeSeries, Store

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
C = OwnerCategory.Component


def series(name, n=24, first=0.0):
    return SingleTimeSeries(T0, "PT1H", np.arange(float(n)) + first, name)


def make_store(path):
    with Store.create(path) as s:
        s.add_time_series(1, "Gen", C, series("a"))
    return path


def as_user_without_override():
    """In a forked child: drops the rights that pass over file permissions (root's), so that the
    permissions refuse as they refuse any user. False when that cannot be done here."""
    if os.geteuid() != 0:
        return True
    try:
        nobody = pwd.getpwnam("nobody")
        os.setgroups([])
        os.setgid(nobody.pw_gid)
        os.setuid(nobody.pw_uid)
    except (KeyError, OSError):
        return False
    return True


@pytest.fixture
def folder():
    """A folder every user may enter and write (the tests that drop root's rights need one)."""
    path = tempfile.mkdtemp(prefix="vellumar-errors-")
    os.chmod(path, 0o777)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def outcome(call):
    """The class name and text of what `call` raised, or "returned"."""
    try:
        result = call()
        if isinstance(result, Store):
            result.close()
        return ["returned", ""]
    except Exception as e:  # noqa: BLE001 - the class is what is checked
        return [type(e).__name__, str(e)]


def in_child_without_override(call):
    def work():
        if not as_user_without_override():
            return ["skip", ""]
        return outcome(call)
    return in_child(work)


# -- Each situation: how it is set up in `folder` (returns the path the call uses and what the
# -- message must name), the call, and whether it runs as a user without override rights.

def store_with_modes(folder, array_mode, catalog_mode):
    path = make_store(os.path.join(folder, "s.h5"))
    os.chmod(path, array_mode)
    os.chmod(path + ".sqlite", catalog_mode)
    return path


def array_file_read_only(folder):
    path = store_with_modes(folder, 0o644, 0o666)
    return path, path, lambda: Store.open(path)


def array_file_unreadable(folder):
    path = store_with_modes(folder, 0o600, 0o666)
    return path, path, lambda: Store.open(path, read_only=True)


def array_file_unreadable_writable_open(folder):
    path = store_with_modes(folder, 0o600, 0o666)
    return path, path, lambda: Store.open(path)


def catalog_read_only(folder):
    path = store_with_modes(folder, 0o666, 0o644)
    return path, path + ".sqlite", lambda: Store.open(path)


def catalog_unreadable(folder):
    path = store_with_modes(folder, 0o666, 0o600)
    return path, path + ".sqlite", lambda: Store.open(path, read_only=True)


def folder_read_only(folder):
    path = store_with_modes(folder, 0o666, 0o666)
    os.chmod(folder, 0o755)
    return path, folder, lambda: Store.open(path)


def pipe_at_journal(folder):
    path = make_store(os.path.join(folder, "s.h5"))
    os.mkfifo(path + "-journal")
    return path, path + "-journal", lambda: Store.open(path)


def folder_at_journal(folder):
    path = make_store(os.path.join(folder, "s.h5"))
    os.mkdir(path + "-journal")
    return path, path + "-journal", lambda: Store.open(path, read_only=True)


def pipe_at_array_file(folder):
    path = os.path.join(folder, "s.h5")
    os.mkfifo(path)
    return path, path, lambda: Store.open(path)


def long_name(size):
    return "n" * (size - 3) + ".h5"


def create_at_long_name(folder):
    path = os.path.join(folder, long_name(220))
    return path, path, lambda: Store.create(path)


def create_at_longest_name(folder):
    path = os.path.join(folder, long_name(254))
    return path, path, lambda: Store.create(path)


def persist_to_long_name(folder):
    path = os.path.join(folder, long_name(240))

    def persist():
        with Store.create(in_memory=True) as store:
            store.add_time_series(1, "Gen", C, series("a"))
            store.persist_to(path)
    return path, path, persist


def open_copy_to_long_name(folder):
    src = make_store(os.path.join(folder, "src.h5"))
    path = os.path.join(folder, long_name(230))
    return path, path, lambda: Store.open_copy(src, path)


def catalog_not_a_database(folder):
    path = make_store(os.path.join(folder, "s.h5"))
    with open(path + ".sqlite", "wb") as f:
        f.write(b"no database" * 400)
    return path, path + ".sqlite", lambda: Store.open(path)


def catalog_table_damaged(folder):
    path = make_store(os.path.join(folder, "s.h5"))
    cat = path + ".sqlite"
    with sqlite3.connect(cat) as db:
        page_size = db.execute("PRAGMA page_size").fetchone()[0]
        root = db.execute("SELECT rootpage FROM sqlite_schema WHERE name = 'time_series_associations'").fetchone()[0]
    db.close()
    with open(cat, "r+b") as f:
        f.seek(page_size * (root - 1))
        f.write(b"\xff" * 64)
    return path, cat, lambda: Store.open(path, read_only=True).list_metadata()


def create_over_a_store(folder):
    path = make_store(os.path.join(folder, "s.h5"))
    return path, path, lambda: Store.create(path)


# (situation, set-up, run without override rights, class, texts after "{}" is the named file,
#  texts the message must not hold)
SITUATIONS = [
    ("writable open, array file readable only", array_file_read_only, True, "IoError",
     ["cannot open the HDF5 file {} for writing: Permission denied (os error 13)",
      "may read it but not write it: open the store with read_only=True"], ["integrity", "H5Fopen"]),
    ("read-only open, array file unreadable", array_file_unreadable, True, "IoError",
     ["cannot open the HDF5 file {}: Permission denied (os error 13)", "give this user read permission"],
     ["whether it is an vellumar store"]),
    ("writable open, array file unreadable", array_file_unreadable_writable_open, True, "IoError",
     ["cannot open the HDF5 file {}", "this user may not read it"], ["whether it is an vellumar store"]),
    ("writable open, catalog readable only", catalog_read_only, True, "IoError",
     ["cannot open the catalog {} for writing: Permission denied (os error 13)", "read_only=True"], []),
    ("read-only open, catalog unreadable", catalog_unreadable, True, "IoError",
     ["cannot open the catalog {}: Permission denied (os error 13)"], ["unable to open database file"]),
    ("writable open, folder readable only", folder_read_only, True, "IoError",
     ["its folder {} takes no new files (Permission denied, os error 13)", "open the store with read_only=True"], []),
    ("named pipe at the journal", pipe_at_journal, False, "IoError", ["the journal {} is not a regular file"], []),
    ("folder at the journal", folder_at_journal, False, "IoError", ["the journal {} is not a regular file"], []),
    ("named pipe at the array file", pipe_at_array_file, False, "IoError",
     ["the store's HDF5 file {} is a named pipe, not a regular file"], ["os error", "Invalid argument"]),
    ("create at a name of 220 bytes", create_at_long_name, False, "InvalidParameterError",
     ["the file name of {} is 220 bytes long, but a store's file name may have at most 215 bytes there"], []),
    ("create at a name of 254 bytes", create_at_longest_name, False, "InvalidParameterError",
     ["the file name of {} is 254 bytes long", "names of up to 255 bytes"], []),
    ("persist_to a name of 240 bytes", persist_to_long_name, False, "InvalidParameterError",
     ["the file name of {} is 240 bytes long"], []),
    ("open_copy to a name of 230 bytes", open_copy_to_long_name, False, "InvalidParameterError",
     ["the file name of {} is 230 bytes long"], []),
    ("catalog that is no database", catalog_not_a_database, False, "StorageError",
     ["sqlite: the catalog {}: file is not a database"], []),
    ("catalog with a damaged table", catalog_table_damaged, False, "StorageError",
     ["sqlite: the catalog {}: database disk image is malformed"], []),
    ("create over a store", create_over_a_store, False, "StoreExistsError",
     ["a store already exists at {}", "the explicit replacing form (overwrite=True)"], []),
]


@pytest.mark.parametrize("name,setup,drop_rights,cls,texts,absent", SITUATIONS, ids=[s[0] for s in SITUATIONS])
def test_each_error_is_of_its_class_and_names_its_file(folder, name, setup, drop_rights, cls, texts, absent):
    path, named, call = setup(folder)
    before = sorted(os.listdir(folder))
    got = in_child_without_override(call) if drop_rights else in_child(lambda: outcome(call))
    if got[0] == "skip":
        pytest.skip("no user without override rights here")
    assert got[0] == cls, got
    for text in texts:
        assert text.format(named) in got[1], got[1]
    for text in absent:
        assert text not in got[1], got[1]
    # The names that are refused before anything is written leave nothing behind.
    if cls == "InvalidParameterError":
        assert sorted(os.listdir(folder)) == before


def saved_from_memory(method):
    def save(path):
        with Store.create(in_memory=True) as store:
            store.add_time_series(1, "Gen", C, series("a"))
            getattr(store, method)(path)
    return save


# (call, what its refusal begins with) for every call that takes a path.
PATH_CALLS = [
    ("create", lambda p: Store.create(p), "cannot create a store at"),
    ("create in memory catalog", lambda p: Store.create(p, catalog="memory"), "cannot create a store at"),
    ("create overwrite", lambda p: Store.create(p, overwrite=True), "cannot create a store at"),
    ("open", lambda p: Store.open(p), "cannot open store"),
    ("open read-only", lambda p: Store.open(p, read_only=True), "cannot open store"),
    ("open_without_catalog", lambda p: Store.open_without_catalog(p), "cannot open store"),
    ("open_copy from", lambda p: Store.open_copy(p, "copy.h5"), "cannot copy the store at"),
    ("open_copy onto", lambda p: Store.open_copy("good.h5", p), "cannot write a store at"),
    ("persist_to", saved_from_memory("persist_to"), "cannot write a store at"),
    ("persist_arrays_to", saved_from_memory("persist_arrays_to"), "cannot write a store at"),
]
# (path, class, how the text shows it): the empty path as the system's answer for it, a NUL byte
# as a bad argument, never as the file the name before the byte is (good.h5, a store).
BAD_PATHS = [
    ("", "IoError", '"": the path is empty'),
    ("\0", "InvalidParameterError", '"\\0": the path holds a NUL byte'),
    ("good.h5\0", "InvalidParameterError", '"good.h5\\0": the path holds a NUL byte'),
    ("good.h5\0.h5", "InvalidParameterError", '"good.h5\\0.h5": the path holds a NUL byte'),
]


@pytest.mark.parametrize("path,cls,shown", BAD_PATHS, ids=["empty", "NUL", "NUL after a store", "NUL inside"])
def test_a_path_no_file_can_have_is_refused_at_every_call_naming_it(folder, monkeypatch, path, cls, shown):
    monkeypatch.chdir(folder)
    make_store("good.h5")

    def contents():
        out = {}
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                out[name] = f.read()
        return out
    before = contents()
    for name, call, lead in PATH_CALLS:
        with pytest.raises(vellumar.TimeSeriesError) as e:
            call(path)
        assert type(e.value).__name__ == cls, (name, e.value)
        assert str(e.value).startswith(lead + " " + shown), (name, str(e.value))
        assert contents() == before, name


def test_a_failing_open_says_what_to_do_and_a_read_only_open_works(folder):
    path = store_with_modes(folder, 0o644, 0o644)

    def work():
        if not as_user_without_override():
            return None
        refused = outcome(lambda: Store.open(path))[0]
        with Store.open(path, read_only=True) as s:
            return [refused, len(s.list_metadata())]
    got = in_child(work)
    if got is None:
        pytest.skip("no user without override rights here")
    assert got == ["IoError", 1]


# -- A full disk, as a file-size limit in a forked child -------------------------------------

def add_until_refused(path, limit, values, n=24):
    """Adds series of `n` steps until one is refused under a file-size limit of `limit` bytes."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    with Store.open(path) as s:
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
        for k in range(1000):
            s.add_time_series(k + 10, "Gen", C, series(f"n{k}" + "x" * 200, n=n, first=values(k)))
    return ["returned", ""]


def test_a_full_catalog_says_the_file_reached_its_limit(folder):
    path = make_store(os.path.join(folder, "s.h5"))
    # Every series holds the same values, so the array file does not grow: the catalogue does.
    limit = os.path.getsize(path) + 1
    got = in_child(lambda: outcome(lambda: add_until_refused(path, limit, lambda k: 0.0)))
    assert got[0] == "StorageError", got
    assert f"sqlite: the catalog {path}.sqlite: " in got[1], got[1]
    assert "the file reached the largest size the system allows it (File too large, os error 27)" in got[1], got[1]


def test_a_full_array_file_says_the_system_text_once(folder):
    # An array file larger than the catalogue and its log grow to in a few adds: the array file is
    # the one that reaches the limit.
    path = os.path.join(folder, "s.h5")
    with Store.create(path) as s:
        s.add_time_series(1, "Gen", C, series("a", n=50_000))
    limit = os.path.getsize(path) + 1
    # Each series is far larger than what its add writes to the catalogue's log, so the array
    # file reaches the limit first.
    got = in_child(lambda: outcome(lambda: add_until_refused(path, limit, float, n=100_000)))
    assert got[0] == "IoError", got
    assert path in got[1] and got[1].endswith("File too large (os error 27)"), got[1]
    assert got[1].count("File too large") == 1, got[1]


# -- A store in use by another process ----------------------------------------------------------

def test_an_open_of_a_store_another_process_writes_says_so_first(folder):
    path = make_store(os.path.join(folder, "s.h5"))
    ready_r, ready_w = os.pipe()
    done_r, done_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            with Store.open(path):
                os.write(ready_w, b"x")
                os.read(done_r, 1)
        finally:
            os._exit(0)
    try:
        os.read(ready_r, 1)
        for read_only in (False, True):
            with pytest.raises(vellumar.InvalidParameterError) as refused:
                Store.open(path, read_only=read_only)
            text = str(refused.value)
            assert text.startswith(f"{path} is open in another process (process {pid}), which must close it first"), \
                text
            assert "whether it is an vellumar store is unknown" not in text, text
    finally:
        os.write(done_w, b"x")
        os.waitpid(pid, 0)


# -- Running out of memory -----------------------------------------------------------------------

class OutOfMemoryIndex:
    """An owner id whose conversion runs out of memory inside the interpreter."""

    def __index__(self):
        raise MemoryError


@pytest.mark.parametrize("kind", ["bad_alloc", "length_error"])
def test_memory_error_of_the_boundary_says_what_ran_out(kind):
    with pytest.raises(MemoryError) as info:
        t.throw_allocation_failure(kind)
    assert str(info.value) == "out of memory: the process could not allocate the memory this call needs for its data"


def test_a_bare_memory_error_inside_a_call_says_what_ran_out(store):
    with pytest.raises(MemoryError) as info:
        store.add_time_series(OutOfMemoryIndex(), "Gen", C, series("a"))
    assert str(info.value).startswith("out of memory: "), repr(info.value)
    assert store.list_metadata() == []
