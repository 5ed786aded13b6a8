"""A store in a folder reached through a symbolic link (home folders, scratch spaces and the temporary
folder are links on many systems): creating it, creating over it, copying onto it, opening its arrays
without a catalogue and saving to it all follow the link, as opening and reading follow it, through a
link, a link to that link, and a relative path after a change of directory. A link at the name of a file
is still followed or refused as before."""
import datetime as dt
import os

import numpy as np
import pytest

import side_file_trials
import vellumar
from vellumar import OwnerCategory, SingleTimeSeries, Store

C = OwnerCategory.Component
T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)


def make_store(path, **kw):
    with Store.create(path, **kw) as s:
        s.add_time_series(1, "Gen", C, SingleTimeSeries(T0, "PT1H", np.arange(24.0), "a"))


def names(path, read_only):
    with Store.open(path, read_only=read_only) as s:
        return sorted(r["name"] for r in s.list_metadata())


def create_with_memory_catalog(path):
    with Store.create(path, catalog="memory") as s:
        s.persist_catalog()


def copy_arrays(src, dest):
    make_store(src)
    with Store.open(src) as s:
        s.persist_arrays_to(dest)


def persist(src, dest):
    make_store(src)
    with Store.open(src) as s:
        s.persist_to(dest)


# Each call makes the store at `via` (a path through a link); `real` is the same place without one.
CALLS = {
    "create": (lambda via, real: make_store(via), ["a"]),
    "create, catalog in memory": (lambda via, real: create_with_memory_catalog(via), []),
    "create over a store": (lambda via, real: (make_store(real), make_store(via, overwrite=True)), ["a"]),
    "open_copy onto it": (lambda via, real: (make_store(real + ".src"), Store.open_copy(real + ".src", via).close()),
                          ["a"]),
    "open_without_catalog": (lambda via, real: (copy_arrays(real + ".src", real),
                                                Store.open_without_catalog(via).close()), []),
    "persist_to": (lambda via, real: persist(real + ".src", via), ["a"]),
}


@pytest.fixture
def linked(tmp_path):
    """real/ holds the files; work is a link to it, work2 a link to work; the test runs in tmp_path."""
    (tmp_path / "real").mkdir()
    (tmp_path / "work").symlink_to(tmp_path / "real")
    (tmp_path / "work2").symlink_to(tmp_path / "work")
    here = os.getcwd()
    os.chdir(tmp_path)
    yield tmp_path
    os.chdir(here)


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize("via", ["{tmp}/work/s.h5", "{tmp}/work2/s.h5", "work/s.h5", "work2/s.h5"],
                         ids=["link", "link to a link", "relative through the link", "relative through both"])
def test_every_call_that_makes_a_store_follows_the_folders_links(linked, call, via):
    make, rows = call
    via = via.format(tmp=linked)
    real = str(linked / "real" / "s.h5")
    make(via, real)
    assert os.path.isfile(real) and not os.path.islink(real)
    assert os.path.isfile(real + ".sqlite") and not os.path.islink(real + ".sqlite")
    assert (linked / "work").is_symlink()
    assert names(via, read_only=True) == rows and names(via, read_only=False) == rows
    # Nothing of the call is left beside the store.
    assert sorted(f for f in os.listdir(linked / "real") if f.startswith("s.h5") and ".src" not in f) == \
        ["s.h5", "s.h5.sqlite"]


def test_a_link_at_the_name_is_followed_and_one_at_a_side_file_refused(linked):
    other = linked / "other"
    other.mkdir()
    make_store(str(other / "t.h5"))
    (linked / "real" / "n.h5").symlink_to(other / "t.h5")
    (linked / "real" / "n.h5.sqlite").symlink_to(other / "t.h5.sqlite")
    # A pair of links leads to the pair: opened and replaced where the links lead, the links stay.
    assert names("work/n.h5", read_only=False) == ["a"]
    make_store("work2/n.h5", overwrite=True)
    assert (linked / "real" / "n.h5").is_symlink() and names(str(other / "t.h5"), read_only=True) == ["a"]
    # A link at a side file is refused, naming it.
    make_store(str(linked / "real" / "p.h5"))
    (linked / "real" / "p.h5.sqlite-wal").symlink_to(other / "nowhere")
    for call in (lambda: Store.open("work/p.h5"), lambda: Store.open("work/p.h5", read_only=True),
                 lambda: make_store("work/p.h5", overwrite=True)):
        with pytest.raises(vellumar.IoError, match="p.h5.sqlite-wal"):
            call()


@pytest.mark.parametrize("call", side_file_trials.LINKED)
def test_a_catalogue_reached_through_a_link_at_its_name_keeps_no_side_files_of_a_closed_handle(tmp_path, call):
    # SQLite names the side files after the file the link leads to: they are looked for there.
    row = side_file_trials.linked_catalogue(str(tmp_path), call)
    assert row["outcome"] == "returned", row
    assert row["held"] == ["a", "b"] and row["target"] == ["a", "b"], row
    assert row["link"], row
    assert row["left"] == [], row


@pytest.mark.skipif(os.geteuid() != 0, reason="drops to another user, for whom modes count")
def test_a_log_with_rows_beside_the_file_a_link_leads_to_keeps_that_file_from_being_read_alone():
    # The log (rows, no index) is beside the catalogue in a folder the reader may not write, where
    # it cannot build the index: the catalogue read alone would lack the log's rows.
    import sqlite3

    from permission_trials import CALLER, in_child
    import pathlib
    import shutil
    import tempfile
    root = pathlib.Path(tempfile.mkdtemp(prefix="vellumar-linked-"))  # one the other users may reach
    (root / "real").mkdir()
    (root / "where").mkdir()
    os.chmod(root, 0o755)
    target = str(root / "real" / "t.h5")
    make_store(target)

    def write_and_die():
        db = sqlite3.connect(target + ".sqlite")
        db.execute("INSERT INTO store_attributes (key, value) VALUES ('late', '\"x\"')")
        db.commit()
        os._exit(0)  # no close: the rows stay in the log

    pid = os.fork()
    if pid == 0:
        write_and_die()
    os.waitpid(pid, 0)
    os.remove(target + ".sqlite-shm")
    assert os.path.getsize(target + ".sqlite-wal") > 0
    os.chmod(root / "real", 0o555)
    os.symlink(target, str(root / "where" / "s.h5"))
    os.symlink(target + ".sqlite", str(root / "where" / "s.h5.sqlite"))
    os.chown(root / "where", CALLER, CALLER)

    def read(path):
        def work():
            try:
                with Store.open(path, read_only=True) as s:
                    return sorted(k for k in s.list_store_attributes())
            except Exception as e:  # noqa: BLE001 - the outcome is what is compared
                return f"{type(e).__name__}: {e}"
        return work

    import numpy  # noqa: F401 - loaded while the files of the environment can still be read
    through_link = in_child(read(str(root / "where" / "s.h5")), CALLER)
    by_name = in_child(read(target), CALLER)
    os.chmod(root / "real", 0o755)
    shutil.rmtree(root)
    # Refused as by its own name (the index cannot be built), never read without the log's rows.
    assert isinstance(by_name, str), by_name
    assert isinstance(through_link, str) and through_link.split(":")[0] == by_name.split(":")[0], \
        (through_link, by_name)
