"""What a save onto an existing catalogue costs: CPU, bytes written and the free room it needs.

For each size N (default 2,000, 20,000 and 100,000 series; every series one short hourly array,
all of them the same values, so that the catalogue is nearly all of what is saved) a store is made,
then each call runs ROUNDS times in a child process of its own and the median is printed:

- `persist_catalog`: the store opened with `catalog="memory"`, then saved onto its own catalogue;
- `persist_to` onto an existing store: the store opened read-only, saved onto a copy of itself;
- a replacing `Store.create(..., overwrite=True)` over a copy of the store.

Only the call is measured: process CPU seconds, and bytes written from `/proc/self/io` (`wchar`,
every byte the process handed to write calls, whatever the file system; `write_bytes`, what the
kernel accounted to the disk). The floor, in children of the same run, is the catalogue file's
bytes written to a new file and synced, median of ROUNDS as well.

The room a call needs is measured deterministically, without sampling: the store's files are
copied into a fresh tmpfs whose size is the room they take plus E bytes, and the open and the call
run there in a child; the smallest E (in 4 KiB pages, to 1% of the catalogue's size) at which the
call returns is its extra room, found by bisection. It includes the few pages that opening the
store takes (the `-shm` of an opened catalogue). Needs root (mount).

With `--module LABEL=SITE` the same runs use another build of the module (its folder goes first on
PYTHONPATH) in the same run, each store made by the build that saves it; the build this script's
interpreter imports is `this tree`. `--reader-log N` also measures how large the catalogue's `-wal`
stays after a `persist_catalog` of N series while another program keeps a connection open.

    catalog_save_bench.py [--sizes 2000,20000,100000] [--rounds 3] [--dir D] [--no-room]
                          [--module LABEL=SITE ...] [--reader-log 20000]

(`--sizes ""` runs none of the sizes, for `--reader-log` alone.)
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.abspath(__file__)
CALLS = ("persist_catalog", "persist_to onto a store", "create(overwrite=True)")
SUFFIXES = ("", ".sqlite", ".sqlite-wal", ".sqlite-shm", ".sqlite-journal")


# ---- in the child -----------------------------------------------------------------------------

def io_counters():
    out = {}
    with open("/proc/self/io") as f:
        for line in f:
            key, value = line.split(":")
            out[key] = int(value)
    return out


def measured(fn):
    io0, c0 = io_counters(), time.process_time()
    fn()
    c1, io1 = time.process_time(), io_counters()
    return {"cpu": c1 - c0, "wchar": io1["wchar"] - io0["wchar"],
            "write_bytes": io1["write_bytes"] - io0["write_bytes"]}


def child_make(path, n):
    import datetime as dt
    import numpy as np
    from vellumar import OwnerCategory, SingleTimeSeries, Store
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    values = np.arange(24, dtype=np.float64)
    store = Store.create(path, compression="none")
    for lo in range(0, n, 10000):
        store.add_time_series_bulk([
            {"owner_id": i + 1, "owner_type": "Generator", "owner_category": OwnerCategory.Component,
             "time_series": SingleTimeSeries(start, "PT1H", values, "active_power")}
            for i in range(lo, min(n, lo + 10000))])
    store.close()


def child_call(call, store, dest):
    """Runs one call on `store` (and `dest`); returns its measures. The open is not measured."""
    from vellumar import Store
    if call == "persist_catalog":
        s = Store.open(store, catalog="memory")
        m = measured(s.persist_catalog)
        s.close()
    elif call == "persist_to onto a store":
        s = Store.open(store, read_only=True)
        m = measured(lambda: s.persist_to(dest))
        s.close()
    else:
        made = []
        m = measured(lambda: made.append(Store.create(dest, overwrite=True)))
        made[0].close()
    return m


def child_floor(store, folder):
    src = store + ".sqlite"
    tmp = os.path.join(folder, "floor.tmp")

    def run():
        with open(src, "rb") as f:
            data = f.read()
        t0 = time.process_time()
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            os.write(fd, data)
            os.fsync(fd)
        finally:
            os.close(fd)
        return time.process_time() - t0

    io0 = io_counters()
    cpu = run()
    io1 = io_counters()
    os.remove(tmp)
    return {"cpu": cpu, "wchar": io1["wchar"] - io0["wchar"], "write_bytes": io1["write_bytes"] - io0["write_bytes"]}


def child_main(argv):
    what = argv[0]
    if what == "make":
        child_make(argv[1], int(argv[2]))
        out = {}
    elif what == "call":
        out = child_call(argv[1], argv[2], argv[3])
    elif what == "floor":
        out = child_floor(argv[1], argv[2])
    elif what == "try":
        # The room probe: the call's own error (a full disk) is an answer, not a failure.
        try:
            child_call(argv[1], argv[2], argv[3])
            out = {"ok": True}
        except Exception as e:  # noqa: BLE001
            out = {"ok": False, "error": type(e).__name__}
    print(json.dumps(out))


# ---- in the parent ----------------------------------------------------------------------------

def run_child(site, *args):
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    out = subprocess.run([sys.executable, HERE, "--child", *args], env=env, check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def copy_store(src, dest):
    remove_store(dest)
    for suffix in ("", ".sqlite"):
        shutil.copyfile(src + suffix, dest + suffix)


def remove_store(path):
    for suffix in SUFFIXES:
        try:
            os.remove(path + suffix)
        except FileNotFoundError:
            pass


def prepare(call, folder, src):
    """The store and destination a call works on, inside `folder`, as copies of `src`."""
    store = os.path.join(folder, "store.h5")
    dest = os.path.join(folder, "dest.h5")
    if call == "persist_to onto a store":
        # The source stays where it is: only the destination's room is the call's.
        copy_store(src, dest)
        return src, dest
    if call == "persist_catalog":
        copy_store(src, store)
        return store, dest
    copy_store(src, dest)
    return store, dest


def used_bytes(folder):
    st = os.statvfs(folder)
    return (st.f_blocks - st.f_bfree) * st.f_frsize


def room_needed(site, call, src, cat_bytes):
    page = 4096
    mnt = tempfile.mkdtemp(prefix="catalog-room-")
    files = sum(os.path.getsize(src + suffix) for suffix in ("", ".sqlite"))

    def fits(extra):
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={files * 2 + extra + (1 << 20)}", "tmpfs", mnt],
                       check=True)
        try:
            store, dest = prepare(call, mnt, src)
            # What the copies take, plus `extra`, is all the call may use.
            size = (used_bytes(mnt) + extra + page - 1) // page * page
            subprocess.run(["mount", "-o", f"remount,size={size}", mnt], check=True)
            return run_child(site, "try", call, store, dest)["ok"]
        finally:
            subprocess.run(["umount", mnt], check=True)

    try:
        lo, hi = 0, max(4 * cat_bytes, 1 << 20)
        if not fits(hi):
            return None
        step = max(page, cat_bytes // 100)
        while hi - lo > step:
            mid = (lo + hi) // 2 // page * page
            if fits(mid):
                hi = mid
            else:
                lo = mid
        return hi
    finally:
        os.rmdir(mnt)


def reader_log(site, n, folder):
    """The -wal's size after a persist_catalog while another program holds a connection open."""
    src = os.path.join(folder, "reader.h5")
    remove_store(src)
    run_child(site, "make", src, str(n))
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import sqlite3, sys\n"
         "c = sqlite3.connect(sys.argv[1])\n"
         "c.execute('SELECT count(*) FROM sqlite_schema').fetchall()\n"
         "print('open', flush=True)\n"
         "sys.stdin.read()\n", src + ".sqlite"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        holder.stdout.readline()
        run_child(site, "call", "persist_catalog", src, "")
        wal = src + ".sqlite-wal"
        during = os.path.getsize(wal) if os.path.exists(wal) else 0
    finally:
        holder.stdin.close()
        holder.wait()
    after = os.path.getsize(wal) if os.path.exists(wal) else 0
    size = os.path.getsize(src + ".sqlite")
    remove_store(src)
    return size, during, after


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs=argparse.REMAINDER)
    ap.add_argument("--sizes", default="2000,20000,100000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--no-room", action="store_true")
    ap.add_argument("--module", action="append", default=[])
    ap.add_argument("--reader-log", type=int, default=0)
    args = ap.parse_args()
    if args.child:
        child_main(args.child)
        return
    builds = [("this tree", None)] + [tuple(m.split("=", 1)) for m in args.module]
    sizes = [int(x) for x in args.sizes.split(",") if x]
    print("call | build | series | catalogue MB | CPU s (x floor) | wchar MB (x catalogue) | "
          "write_bytes MB | extra room MB (x catalogue)")
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        for n in sizes:
            for label, site in builds:
                src = os.path.join(d, f"src-{n}.h5")
                remove_store(src)
                run_child(site, "make", src, str(n))
                cat = os.path.getsize(src + ".sqlite")
                floors = [run_child(site, "floor", src, d) for _ in range(args.rounds)]
                floor = {k: statistics.median(f[k] for f in floors) for k in floors[0]}
                print(f"floor | {label} | {n} | {cat / 1e6:.2f} | {floor['cpu']:.3f} | "
                      f"{floor['wchar'] / 1e6:.1f} | {floor['write_bytes'] / 1e6:.1f} | -", flush=True)
                for call in CALLS:
                    runs = []
                    for _ in range(args.rounds):
                        work = os.path.join(d, "work")
                        os.makedirs(work, exist_ok=True)
                        store, dest = prepare(call, work, src)
                        runs.append(run_child(site, "call", call, store, dest))
                        shutil.rmtree(work)
                    cpu = statistics.median(r["cpu"] for r in runs)
                    wchar = statistics.median(r["wchar"] for r in runs)
                    wb = statistics.median(r["write_bytes"] for r in runs)
                    room = None if args.no_room else room_needed(site, call, src, cat)
                    room_s = "-" if room is None else f"{room / 1e6:.2f} ({room / cat:.2f}x)"
                    print(f"{call} | {label} | {n} | {cat / 1e6:.2f} | {cpu:.3f} "
                          f"({cpu / max(floor['cpu'], 1e-6):.1f}x) | {wchar / 1e6:.1f} ({wchar / cat:.2f}x) | "
                          f"{wb / 1e6:.1f} | {room_s}", flush=True)
                remove_store(src)
        if args.reader_log:
            for label, site in builds:
                size, during, after = reader_log(site, args.reader_log, d)
                print(f"{label}: {args.reader_log} series, catalogue {size / 1e6:.2f} MB; -wal after a "
                      f"persist_catalog while another program holds a connection: {during / 1e6:.2f} MB, "
                      f"after it closed: {after / 1e6:.2f} MB", flush=True)


if __name__ == "__main__":
    main()
