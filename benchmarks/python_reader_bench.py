"""Static reader sweep through the Python API, beside the engine's own sweep and what a Python user
would otherwise write.

The workload of reader_bench: one-year hourly f64 series (8,760 steps) added in batches of 500
inside one transaction, the store reopened read-only, a static reader built over all of them and
swept through the first 720 instants (30 days), taking every column's value at each instant as one
numpy array. The first sweep, made as fresh as the engine's, is the one compared; the median of five
is shown as well (with deflate, repeated sweeps are served from the chunk cache). Beside it, in the
same run:

- the floor: the same 720 rows of values copied one by one out of a memory-mapped plain file;
- by hand: one h5py dataset per series, read in 24-step blocks (each block of every series read
  into one array, then its 24 rows taken in turn), the sweep a Python user would write;
- with --engine PATH-TO-reader_bench: the C++ reader_bench run on the same number of series, whose
  sweep the Python sweep is compared with.

    python_reader_bench.py [series=10000] [directory=$TMPDIR] [--engine PATH-TO-reader_bench]

Goals: the Python sweep within 1.5x the engine's, and at least 20x faster than the h5py sweep.
"""
import datetime as dt
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import h5py
import numpy as np

import vellumar
from vellumar import OwnerCategory, SingleTimeSeries, Store

LENGTH = 8760
SWEEP = 720
BLOCK = 24
BATCH = 500
START = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
HOUR = dt.timedelta(hours=1)


def series_values(k):
    """Load-like daily and yearly cycles with noise, as reader_bench writes them."""
    t = np.arange(LENGTH)
    noise = np.random.default_rng(k + 1).integers(0, 1000, LENGTH) / 1000.0
    return (100.0 + 20.0 * np.sin(t * 2 * np.pi / 24) + 10.0 * np.sin(t * 2 * np.pi / LENGTH) + noise
            + float(k % 50))


def fmt(secs):
    return f"{secs:.3f} s" if secs >= 1 else f"{secs * 1e3:.1f} ms"


def floor_sweep(folder, n):
    """720 rows of n values written to a plain file, memory-mapped and copied out row by row."""
    path = os.path.join(folder, "rows.bin")
    rows = np.add.outer(np.arange(SWEEP, dtype=np.float64), np.arange(n, dtype=np.float64))
    rows.tofile(path)
    del rows
    t0 = time.perf_counter()
    mapped = np.memmap(path, dtype="<f8", mode="r", shape=(SWEEP, n))
    out = np.empty(n)
    check = 0.0
    for t in range(SWEEP):
        out[:] = mapped[t]
        check += out[0]
    secs = time.perf_counter() - t0
    del mapped
    os.remove(path)
    return secs


def build_store(path, n, compression):
    store = Store.create(path, compression=compression, compression_level=3)
    with store.transaction():
        for first in range(0, n, BATCH):
            store.add_time_series_bulk([
                {"owner_id": k, "owner_type": "Load", "owner_category": OwnerCategory.Component,
                 "time_series": SingleTimeSeries(START, "PT1H", series_values(k), f"load_{k}")}
                for k in range(first, min(n, first + BATCH))])
    store.close()


def vellumar_sweep(path, repeats):
    """(build seconds, the first sweep's seconds, the median sweep's, the median of static_read alone,
    a checksum). A sweep is static_read and group_values at every instant."""
    with Store.open(path, read_only=True) as store:
        t0 = time.perf_counter()
        reader = store.build_static_reader("PT1H")
        build = time.perf_counter() - t0
        instants = [START + t * HOUR for t in range(SWEEP)]
        sweeps, reads = [], []
        for _ in range(repeats):
            check = 0.0
            t0 = time.perf_counter()
            for when in instants:
                store.static_read(reader, when)
                check += reader.group_values(0)[0]
            sweeps.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            for when in instants:
                store.static_read(reader, when)
            reads.append(time.perf_counter() - t0)
    return build, sweeps[0], statistics.median(sweeps), statistics.median(reads), check


def h5py_sweep(folder, n, compression):
    """One dataset per series, written as a user would; swept by 24-step blocks."""
    path = os.path.join(folder, f"by_hand_{compression}.h5")
    options = {"compression": "gzip", "compression_opts": 3, "shuffle": True} if compression == "deflate" else {}
    with h5py.File(path, "w") as f:
        for k in range(n):
            f.create_dataset(f"load_{k}", data=series_values(k), **options)
    check = 0.0
    t0 = time.perf_counter()
    with h5py.File(path, "r") as f:
        datasets = [f[f"load_{k}"] for k in range(n)]
        block = np.empty((n, BLOCK))
        for first in range(0, SWEEP, BLOCK):
            for k, ds in enumerate(datasets):
                block[k] = ds[first:first + BLOCK]
            for t in range(BLOCK):
                row = block[:, t].copy()
                check += row[0]
    secs = time.perf_counter() - t0
    os.remove(path)
    return secs, check


def engine_sweeps(engine, n, folder):
    """The uncompressed and deflate sweep seconds that reader_bench prints for n series."""
    out = subprocess.run([engine, str(n), "1", folder], check=True, capture_output=True, text=True).stdout
    print("  " + "\n  ".join(out.strip().splitlines()))
    found = {}
    for label, key in (("uncompressed", "none"), ("deflate 3 \\+ shuffle", "deflate")):
        m = re.search(label + r": build [0-9.]+ s(?: \(goal < 1 s\))?; sweep ([0-9.]+) s", out)
        if m:
            found[key] = float(m.group(1))
    return found


def main(argv):
    args = [a for a in argv if not a.startswith("--")]
    engine = None
    if "--engine" in argv:
        engine = argv[argv.index("--engine") + 1]
        args.remove(engine)
    n = int(args[0]) if args else 10000
    parent = args[1] if len(args) > 1 else tempfile.gettempdir()
    repeats = 5
    folder = tempfile.mkdtemp(prefix="python_reader_bench_", dir=parent)
    try:
        print(f"vellumar {vellumar.__version__}: static reader over {n} one-year hourly f64 series, "
              f"sweep of the first {SWEEP} instants")
        floor = floor_sweep(folder, n)
        print(f"floor: {SWEEP} rows of {n} values copied from a memory-mapped file: {fmt(floor)}")
        engine_figures = {}
        if engine:
            print(f"\nthe engine alone ({os.path.basename(engine)} {n} 1):")
            engine_figures = engine_sweeps(engine, n, folder)
        for compression in ("none", "deflate"):
            path = os.path.join(folder, f"{compression}.h5")
            build_store(path, n, compression)
            build, first, sweep, reads, ours = vellumar_sweep(path, repeats)
            by_hand, theirs = h5py_sweep(folder, n, compression)
            if abs(ours - theirs) > 1e-6 * abs(theirs):
                raise SystemExit(f"the two sweeps read different values ({ours} vs {theirs})")
            label = "uncompressed" if compression == "none" else "deflate level 3 with shuffle"
            print(f"\n{label}:")
            print(f"  build_static_reader {fmt(build)}")
            print(f"  Python sweep (static_read + group_values): first {fmt(first)} = {first / floor:.1f}x floor; "
                  f"median of {repeats} {fmt(sweep)}, of which static_read alone {fmt(reads)}")
            if compression in engine_figures:
                engine_sweep = engine_figures[compression]
                steady = "" if compression != "none" else f"; median {sweep / engine_sweep:.2f}x"
                print(f"  engine sweep {fmt(engine_sweep)}: Python / engine {first / engine_sweep:.2f}x for the first "
                      f"sweep, as fresh as the engine's (goal <= 1.5x){steady}")
            goal = " (goal >= 20x)" if compression == "none" else ""
            print(f"  h5py, one dataset per series ({'contiguous' if compression == 'none' else 'gzip 3 + shuffle'}), "
                  f"24-step blocks {fmt(by_hand)}: h5py / Python first sweep {by_hand / first:.1f}x{goal}")
            os.remove(path)
            os.remove(path + ".sqlite")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
