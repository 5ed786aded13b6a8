"""Time of opening, saving and copying a store, against copying its files by hand.

A store of N one-year hourly f64 series (added in one bulk call) is made once per compression;
then each call runs ROUNDS times and the median is printed: opening read-only and writable
(and closing), `Store.open_copy` onto a new path, `persist_to` onto a new path and onto the
store's own path (the catalogue held in memory, so that both files are written anew), and a replacing `Store.create(overwrite=True)`. The floor is the same bytes
through plain files: both files copied to a new name, synced, renamed into place and the folder
synced, as a save must.

    save_open_bench.py [N=2000] [ROUNDS=5] [directory=$TMPDIR]
"""
import datetime as dt
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

from vellumar import OwnerCategory, SingleTimeSeries, Store

START = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)


def make_store(path, n, compression):
    store = Store.create(path, compression=compression)
    base = np.arange(8760, dtype=np.float64)
    reqs = [{"owner_id": i + 1, "owner_type": "Generator", "owner_category": OwnerCategory.Component,
             "time_series": SingleTimeSeries(START, "PT1H", base * 0.001 + i, "active_power")}
            for i in range(n)]
    store.add_time_series_bulk(reqs)
    store.close()


def timed(fn, rounds):
    wall, cpu = [], []
    for _ in range(rounds):
        w0, c0 = time.perf_counter(), time.process_time()
        fn()
        wall.append(time.perf_counter() - w0)
        cpu.append(time.process_time() - c0)
    return statistics.median(wall), statistics.median(cpu)


def sync_file(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def floor_copy(src, folder):
    def run():
        for suffix in ("", ".sqlite"):
            tmp = os.path.join(folder, "floor.tmp" + suffix)
            shutil.copyfile(src + suffix, tmp)
            sync_file(tmp)
            os.replace(tmp, os.path.join(folder, "floor.h5" + suffix))
        sync_file(folder)
    return run


def remove_store(path):
    for suffix in ("", ".sqlite", ".sqlite-wal", ".sqlite-shm", "-journal"):
        try:
            os.remove(path + suffix)
        except FileNotFoundError:
            pass


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    base_dir = sys.argv[3] if len(sys.argv) > 3 else None
    for compression in ("none", "deflate"):
        with tempfile.TemporaryDirectory(dir=base_dir) as d:
            src = os.path.join(d, "store.h5")
            make_store(src, n, compression)
            mb = (os.path.getsize(src) + os.path.getsize(src + ".sqlite")) / 1e6
            floor = timed(floor_copy(src, d), rounds)

            def open_close(read_only):
                return lambda: Store.open(src, read_only=read_only).close()

            def copy():
                dest = os.path.join(d, "copy.h5")
                remove_store(dest)
                Store.open_copy(src, dest).close()

            def persist_other():
                dest = os.path.join(d, "saved.h5")
                remove_store(dest)
                s = Store.open(src, read_only=True)
                s.persist_to(dest)
                s.close()

            def persist_own():
                s = Store.open(src, catalog="memory")
                s.persist_to(src)
                s.close()

            def create_replacing():
                dest = os.path.join(d, "replaced.h5")
                Store.create(dest, overwrite=True).close()

            print(f"{compression}: {n} series, {mb:.1f} MB in both files; floor (copy, sync, rename) "
                  f"{floor[0] * 1e3:.1f} ms wall, {floor[1] * 1e3:.1f} ms CPU")
            for name, fn in (("open read-only + close", open_close(True)),
                             ("open writable + close", open_close(False)),
                             ("open_copy onto a new path", copy),
                             ("persist_to onto a new path (open read-only first)", persist_other),
                             ("persist_to onto its own path (open, catalogue in memory)", persist_own),
                             ("create(overwrite=True) over a store", create_replacing)):
                wall, cpu = timed(fn, rounds)
                print(f"  {name:58s} {wall * 1e3:9.1f} ms wall ({wall / floor[0]:6.2f}x the floor)"
                      f" {cpu * 1e3:9.1f} ms CPU")


if __name__ == "__main__":
    main()
