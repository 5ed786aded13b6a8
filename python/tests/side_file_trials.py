"""Side files a handle leaves beside a store's catalogue once it closed, in two settings:

- a handle (its catalogue held in memory, or attached) saves its store onto its own path
  (persist_catalog, or persist_to with the store's own path), or a read-only handle does nothing,
  after its caller made the store's files 0000 or 0444 while it was open; a save that writes is
  refused, the handle closes, and the caller (uid 1000, in a forked child: the superuser ignores
  modes) looks at the folder; the owner then gives the files their mode back and opens the store;
- a read-only open, or an open_copy, of a store whose catalogue name is a symbolic link to a
  catalogue in another folder, after which both folders are looked at.

Runs with whichever `vellumar` module is on the path (PYTHONPATH or the interpreter's own).
Must be run as root for the first setting (it drops to uid 1000 in the children).

    side_file_trials.py

Prints one line a cell and the number of cells that left side files.
"""
import datetime as dt
import os
import shutil
import sys
import tempfile

from permission_trials import CALLER, in_child

SIDE = ("-wal", "-shm", "-journal")
SAVES = ("persist_catalog", "persist_to")
# The same handle read-only, closed without a save.
CALLS = SAVES + ("read-only, closed",)
MODES = (0o000, 0o444)
CATALOGS = ("memory", "attached")


def add(store, name, owner_id):
    import numpy as np
    from vellumar import OwnerCategory, SingleTimeSeries
    series = SingleTimeSeries(dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc), "PT1H", np.arange(24.0), name)
    store.add_time_series(owner_id, "Gen", OwnerCategory.Component, series)


def names(path):
    from vellumar import Store
    with Store.open(path, read_only=True) as s:
        return sorted(m["name"] for m in s.list_metadata())


def side_files(folder):
    return sorted(f for f in os.listdir(folder) if f.endswith(SIDE))


def refused_save(root, call, mode, catalog="memory"):
    """The cell of a save onto the store's own path after its caller gave the store's files `mode`
    while the handle was open."""
    import numpy  # noqa: F401 - loaded while the files of the environment can still be read
    import vellumar  # noqa: F401
    folder = tempfile.mkdtemp(dir=root)
    os.chown(folder, CALLER, CALLER)
    path = os.path.join(folder, "s.h5")

    def work():
        from vellumar import Store
        with Store.create(path) as s:
            add(s, "old", 1)
        read_only = call not in SAVES
        s = Store.open(path, catalog=catalog, read_only=read_only)
        if not read_only:
            add(s, "added", 2)
        for f in (path, path + ".sqlite"):
            os.chmod(f, mode)
        try:
            if call == "persist_catalog":
                s.persist_catalog()
            elif call == "persist_to":
                s.persist_to(path)
            outcome = "returned"
        except Exception as e:  # noqa: BLE001 - the outcome is what is looked at
            outcome = f"{type(e).__name__}: {e}"
        s.close()
        left = side_files(folder)
        for f in (path, path + ".sqlite"):
            os.chmod(f, 0o644)
        try:
            held = names(path)
        except Exception as e:  # noqa: BLE001
            held = f"{type(e).__name__}: {e}"
        return {"outcome": outcome, "left": left, "held": held, "after": side_files(folder)}

    return in_child(work, CALLER if os.geteuid() == 0 else None)


def read_linked(path, root, **kw):
    from vellumar import Store
    with Store.open(path, **kw) as s:
        return sorted(m["name"] for m in s.list_metadata())


def copy_linked(path, root, **kw):
    from vellumar import Store
    with Store.open_copy(path, os.path.join(tempfile.mkdtemp(dir=root), "c.h5"), **kw) as c:
        return sorted(m["name"] for m in c.list_metadata())


# Each reads the store at a path whose catalogue name is a link, and gives back the series it read.
LINKED = {
    "read-only open": lambda path, root: read_linked(path, root, read_only=True),
    "read-only open, catalog in memory": lambda path, root: read_linked(path, root, read_only=True,
                                                                        catalog="memory"),
    "writable open, catalog in memory": lambda path, root: read_linked(path, root, catalog="memory"),
    "writable open": lambda path, root: read_linked(path, root),
    "open_copy": lambda path, root: copy_linked(path, root),
    "open_copy, catalog in memory": lambda path, root: copy_linked(path, root, catalog="memory"),
}


def linked_catalogue(root, call):
    """The cell of `call` (of LINKED) on a store whose catalogue name is a link to the catalogue of
    another store (the array file a copy of that store's) in another folder."""
    from vellumar import Store
    real, where = tempfile.mkdtemp(dir=root), tempfile.mkdtemp(dir=root)
    target = os.path.join(real, "t.h5")
    with Store.create(target) as s:
        add(s, "a", 1)
        add(s, "b", 2)
    path = os.path.join(where, "s.h5")
    shutil.copyfile(target, path)
    os.symlink(target + ".sqlite", path + ".sqlite")
    try:
        held = LINKED[call](path, root)
        outcome = "returned"
    except Exception as e:  # noqa: BLE001
        held, outcome = None, f"{type(e).__name__}: {str(e)[:90]}"
    return {"outcome": outcome, "left": side_files(real) + side_files(where), "held": held,
            "link": os.path.islink(path + ".sqlite"), "target": names(target)}


def cells():
    """Every cell: (setting, row)."""
    root = tempfile.mkdtemp(prefix="vellumar-side-files-")
    os.chmod(root, 0o755)
    try:
        for catalog in CATALOGS:
            for call in CALLS:
                for mode in MODES:
                    yield (f"{call}, catalog {catalog}, files {mode:04o} while open",
                           refused_save(root, call, mode, catalog))
        for call in LINKED:
            yield f"{call} of a linked catalogue", linked_catalogue(root, call)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    import vellumar
    if os.geteuid() != 0:
        sys.exit("run this as root: it drops to uid 1000 in the children, for whom modes count")
    print(f"module: {os.path.dirname(vellumar.__file__)}")
    leaving = total = 0
    for name, row in cells():
        total += 1
        leaving += bool(row["left"])
        print(f"{name}: {row['outcome'][:100]}; left {row['left']}; holds {row['held']}")
    print(f"cells leaving side files: {leaving} of {total}")


if __name__ == "__main__":
    main()
