"""Trials of a replacing save beside another program's long-lived connection to the catalogue.

Each trial makes a store at `s.h5` in a temporary folder holding one series, "old", puts its
catalogue `s.h5.sqlite` in the shape the case names (see CATALOGUES: the write-ahead log every
store's open leaves, a rollback journal set by a user's tool with the store's page size or another,
or a second name made by a hard link), and opens a connection of its own to the catalogue with
Python's `sqlite3`, as another program would, which reads it. Another process then saves over the
store the way the case names (see SAVES), opens the new store, adds a series "added", says so and
waits, never closing the store. This process's connection then reads the catalogue again (the old
store's names or the new one's, never an error such as "database disk image is malformed") and runs
`PRAGMA wal_checkpoint(TRUNCATE)` while the new store is open; the saving process is killed, the
connection closed, and a fresh process opens the store read-only: "added" must be there.

Every process imports `vellumar` as this interpreter does (the saver is `sys.executable` and
inherits PYTHONPATH), so one command line measures the module on the path:

    python3 python/tests/foreign_connection_trials.py --runs 3
    PYTHONPATH=<site of another build> python3 python/tests/foreign_connection_trials.py

One line a case: the trials, the adds lost, the reads and checkpoints told "malformed", the other
errors and wrong reads of the connection, and how often the catalogue file kept its identity (the
save wrote it in place).
"""
import argparse
import datetime as dt
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

SAVES = ("create(overwrite=True)", "persist_to", "persist_catalog")
# How the connection met the catalogue before the save: it read it (SQLite then holds the log and
# index it read through), or it was only opened (Python's `sqlite3.connect` reads nothing, so SQLite
# looks for the log and index at the name at its first read, after the save).
USES = ("read before", "opened before, first used after")
CATALOGUES = (
    "write-ahead log",
    "rollback journal",
    "rollback journal, another page size",
    "write-ahead log, another page size",
    "second name (hard link)",
)
# What the new store lists once "added" was added.
EXPECTED = {
    "create(overwrite=True)": ["added"],
    "persist_to": ["added", "saved"],
    "persist_catalog": ["added", "old", "saved"],
}

# Saves over the store at argv[2] the way argv[1] names, opens the new store, adds "added", says so
# and waits to be killed: the store is never closed, so its add is in the catalogue's log alone.
SAVER = textwrap.dedent("""
    import datetime as dt, sys, numpy as np
    from vellumar import OwnerCategory, SingleTimeSeries, Store
    how, path = sys.argv[1], sys.argv[2]
    C = OwnerCategory.Component
    def series(name, k):
        return SingleTimeSeries(dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc), "PT1H",
                                np.arange(24, dtype=np.float64) + k, name)
    try:
        if how == "create(overwrite=True)":
            s = Store.create(path, overwrite=True)
        elif how == "persist_to":
            with Store.create(in_memory=True) as m:
                m.add_time_series(5, "Gen", C, series("saved", 5))
                m.persist_to(path)
            s = Store.open(path)
        else:
            with Store.open(path, catalog="memory") as m:
                m.add_time_series(5, "Gen", C, series("saved", 5))
                m.persist_catalog()
            s = Store.open(path)
        s.add_time_series(1, "Gen", C, series("added", 1))
    except Exception as e:
        print("failed", type(e).__name__, str(e).replace(chr(10), " "), flush=True)
        sys.exit(0)
    print("added", flush=True)
    sys.stdin.readline()
""")

LISTER = textwrap.dedent("""
    import sys, vellumar
    with vellumar.Store.open(sys.argv[1], read_only=True) as s:
        print(",".join(sorted(r["name"] for r in s.list_metadata())))
""")


def make_store(path):
    from vellumar import OwnerCategory, SingleTimeSeries, Store
    with Store.create(path, overwrite=True) as s:
        s.add_time_series(1, "Gen", OwnerCategory.Component,
                          SingleTimeSeries(dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc), "PT1H",
                                           np.arange(24, dtype=np.float64), "old"))


def shape_catalogue(cat, catalogue):
    """Puts the catalogue in the shape `catalogue` names, as a user's tool would."""
    con = sqlite3.connect(cat, isolation_level=None)
    try:
        if catalogue.startswith("rollback journal") or "another page size" in catalogue:
            con.execute("PRAGMA journal_mode=DELETE").fetchall()
        if "another page size" in catalogue:
            size = con.execute("PRAGMA page_size").fetchone()[0]
            con.execute(f"PRAGMA page_size={8192 if size != 8192 else 16384}")
            con.execute("VACUUM")
        if catalogue.startswith("write-ahead log"):
            con.execute("PRAGMA journal_mode=WAL").fetchall()
    finally:
        con.close()
    if catalogue == "second name (hard link)":
        os.link(cat, os.path.join(os.path.dirname(cat), "kept.sqlite"))


def listed_elsewhere(path):
    """The names a fresh process lists from the store, or what refused it."""
    out = subprocess.run([sys.executable, "-c", LISTER, path], capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        return "refused: " + (out.stderr.strip().splitlines() or ["?"])[-1]
    return [n for n in out.stdout.strip().split(",") if n]


def names_read(con):
    try:
        return [n for (n,) in con.execute("SELECT name FROM time_series_associations ORDER BY name")]
    except sqlite3.Error as e:
        return f"{type(e).__name__}: {e}"


def trial(folder, save, catalogue, close_first=False, first_use="read before"):
    """One trial in the empty folder `folder`. A dict: what the connection read before and after
    the save, what its checkpoint said, what a fresh process then lists, what the saver said, and
    whether the catalogue file kept its identity. With `close_first`, the connection is closed
    before the save, as the README asks where a save may rename the catalogue. `first_use` says
    whether the connection read the catalogue before the save or was only opened then (see USES)."""
    path = os.path.join(folder, "s.h5")
    cat = path + ".sqlite"
    make_store(path)
    shape_catalogue(cat, catalogue)
    before = os.stat(cat)
    con = sqlite3.connect(cat, timeout=5, isolation_level=None)
    result = {"before": names_read(con) if first_use == "read before" else None}
    if close_first:
        con.close()
    saver = subprocess.Popen([sys.executable, "-c", SAVER, save, path], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        said = saver.stdout.readline().strip()
        result["saver"] = said
        after = os.stat(cat)
        result["in place"] = (after.st_dev, after.st_ino) == (before.st_dev, before.st_ino)
        if not close_first:
            result["after"] = names_read(con)
            try:
                result["checkpoint"] = list(con.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone())
            except sqlite3.Error as e:
                result["checkpoint"] = f"{type(e).__name__}: {e}"
            result["again"] = names_read(con)
    finally:
        saver.kill()
        saver.wait(timeout=60)
        if not close_first:
            con.close()
    result["kept"] = listed_elsewhere(path)
    return result


def judged(save, result):
    """The counts of one trial: whether the add was lost, the connection's "malformed" errors, its
    other errors and wrong reads (neither the old store nor the new one whole)."""
    expected = EXPECTED[save]
    counts = {"lost": 0, "malformed": 0, "errors": 0, "wrong reads": 0, "save failed": 0,
              "in place": int(bool(result.get("in place")))}
    if result["saver"] != "added":
        counts["save failed"] = 1
        return counts
    if not isinstance(result["kept"], list) or "added" not in result["kept"]:
        counts["lost"] = 1
    for key in ("after", "checkpoint", "again"):
        seen = result.get(key)
        if isinstance(seen, str):
            counts["malformed" if "malformed" in seen else "errors"] += 1
        elif key != "checkpoint" and seen is not None and seen not in (["old"], expected):
            counts["wrong reads"] += 1
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3, help="trials of each case")
    parser.add_argument("--details", action="store_true", help="print each trial's reads")
    parser.add_argument("--use", action="append", choices=USES, help="how the connection met the catalogue "
                        "(may be given twice; both by default)")
    args = parser.parse_args()
    import vellumar
    print(f"vellumar from {os.path.dirname(vellumar.__file__)}")
    total_lost = 0
    for use in args.use or USES:
        print(f"connection {use}:")
        for save in SAVES:
            for catalogue in CATALOGUES:
                sums = {}
                for _ in range(args.runs):
                    folder = tempfile.mkdtemp(prefix="vellumar-foreign-")
                    try:
                        result = trial(folder, save, catalogue, first_use=use)
                    finally:
                        shutil.rmtree(folder, ignore_errors=True)
                    if args.details:
                        print("   ", save, "|", catalogue, "|", result)
                    for k, v in judged(save, result).items():
                        sums[k] = sums.get(k, 0) + v
                total_lost += sums["lost"]
                print(f"  {save:24} {catalogue:38} trials {args.runs}  " +
                      "  ".join(f"{k} {v}" for k, v in sums.items()), flush=True)
    return 1 if total_lost else 0


if __name__ == "__main__":
    sys.exit(main())
