"""Store throughput through the Python API, beside what a Python user would otherwise write.

The workload of store_bench: one-year hourly f64 series (8,760 steps), the last 10% repeating an
earlier array, added in one bulk call, read whole by id and as 168-step windows by id, read all
at once by ids, and listed. The same data then goes through the alternative a user would write
by hand -- one h5py dataset per series and a sqlite3 table as the catalogue -- and through plain
files (the floor: the same bytes in one file with one write and fsync, read back with pread).
Each phase prints vellumar's time, the alternative's and the floor's, so the figures are ratios.

    python_bench.py [series=2000 | --full] [seconds per single-read phase=5] [directory=$TMPDIR]
                    [--engine PATH-TO-store_bench]

--full runs the 10,000 series of the reference workload. With --engine, the C++ store_bench is
run on the same number of series so that the Python layer's share of the bulk calls shows.

    python_bench.py --limits [series=2000] [turns=5] [directory=$TMPDIR]

--limits runs only the warm reads (read_by_id whole, a 168-step window, read_by_ids of all, and
read_by_id of an irregular series, whose array has a dataset of its own that every read takes
from the file) with no limit on the address space, under a 1 TiB and under an 8 GiB limit (what
`ulimit -v` sets), each turn in a process of its own started under its limit, and prints the CPU
time per call (median of the turns) beside its floor, the CPU time of pread of the same bytes: a
limit far above use must cost a warm read nothing.

Two further phases: every series read once with read_by_id in id order from a freshly opened store
(beside the alternative reading every dataset once), and 300 single adds outside a transaction into
a fresh store (the first, the last and all of them).
"""
import datetime as dt
import json
import math
import os
import resource
import statistics
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

import h5py
import numpy as np

import vellumar
from vellumar import NonSequentialTimeSeries, OwnerCategory, SingleTimeSeries, Store

LENGTH = 8760
WINDOW = 168
START = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)


def arrays(n):
    """Load-like daily and yearly cycles with noise; the last 10% repeat the first ones."""
    distinct = n - n // 10
    t = np.arange(LENGTH)
    base = 100.0 + 20.0 * np.sin(t * 2 * np.pi / 24) + 10.0 * np.sin(t * 2 * np.pi / LENGTH)
    rng = np.random.default_rng(7)
    out = []
    for k in range(n):
        j = k if k < distinct else k - distinct
        if j < len(out):
            out.append(out[j])
        else:
            out.append(base + rng.random(LENGTH) + j % 50)
    return out


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def per_call(budget, calls):
    """Runs calls in order until the budget is spent; (seconds per call, calls made)."""
    t0 = time.perf_counter()
    done = 0
    for call in calls:
        call()
        done += 1
        if time.perf_counter() - t0 > budget:
            break
    return (time.perf_counter() - t0) / max(done, 1), done


def fmt(secs):
    if secs >= 1:
        return f"{secs:.2f} s"
    if secs >= 1e-3:
        return f"{secs * 1e3:.2f} ms"
    return f"{secs * 1e6:.1f} us"


def row(what, ours, theirs, floor):
    ratio = theirs / ours if ours > 0 else float("inf")
    print(f"  {what:<34} vellumar {fmt(ours):>10}   h5py+sqlite3 {fmt(theirs):>10}   floor {fmt(floor):>10}   "
          f"h5py+sqlite3 / vellumar {ratio:5.2f}x")


def stride_order(n):
    """The order store_bench visits series in: a stride coprime with n, touching every packed dataset early."""
    stride = 1931
    while math.gcd(stride, n) != 1:
        stride += 1
    return [(i * stride) % n for i in range(n)]


def floor_figures(folder, data):
    """The same bytes in one plain file: write + fsync, pread all, pread one series, pread one window."""
    path = os.path.join(folder, "floor.bin")
    blob = b"".join(a.tobytes() for a in data)
    t0 = time.perf_counter()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, blob)
    os.fsync(fd)
    os.close(fd)
    write = time.perf_counter() - t0
    size = LENGTH * 8
    fd = os.open(path, os.O_RDONLY)
    read_all, _ = timed(lambda: [os.pread(fd, size, k * size) for k in range(len(data))])
    one, _ = per_call(1.0, [lambda k=k: os.pread(fd, size, k * size) for k in stride_order(len(data))])
    window, _ = per_call(1.0, [lambda k=k: os.pread(fd, WINDOW * 8, k * size + 24 * 8) for k in stride_order(len(data))])
    os.close(fd)
    os.remove(path)
    return {"write": write, "read_all": read_all, "one": one, "window": window}


def bench_vellumar(path, data, compression, budget):
    store = Store.create(path, compression="none" if compression is None else "deflate",
                         compression_level=compression or 0)
    items = [{"owner_id": k + 1, "owner_type": "Bus", "owner_category": OwnerCategory.Component,
              "time_series": SingleTimeSeries(START, "PT1H", a, "load")} for k, a in enumerate(data)]
    add, ids = timed(lambda: store.add_time_series_bulk(items))

    # The Python layer's own share of the bulk add: every item converted (keys, owners, features,
    # a copy of each series' value), then the call refused at a last, bad item before the engine.
    def convert_only():
        try:
            store.add_time_series_bulk(items + [{"owner_id": 0}])
        except vellumar.InvalidParameterError:
            pass

    conversion, _ = timed(convert_only)
    order = stride_order(len(ids))
    whole, whole_calls = per_call(budget, [lambda i=ids[k]: store.read_by_id(i) for k in order])
    start = START + dt.timedelta(hours=24)
    window, window_calls = per_call(budget, [lambda i=ids[k]: store.read_by_id(i, start_time=start, len=WINDOW)
                                             for k in order])
    read_all, _ = timed(lambda: store.read_by_ids(ids))
    listing, rows = timed(lambda: store.list_metadata())
    assert len(rows) == len(ids)
    store.close()
    store = Store.open(path, read_only=True)
    in_order, _ = timed(lambda: [store.read_by_id(i) for i in ids])
    store.close()
    size = os.path.getsize(path) + os.path.getsize(path + ".sqlite")
    return {"add": add, "conversion": conversion, "whole": whole, "window": window, "read_all": read_all, "list": listing, "size": size,
            "calls": (whole_calls, window_calls), "in_order": in_order}


def bench_single_adds(path, data, compression, count=300):
    """Single adds outside a transaction into a fresh store: (first, last, total) seconds."""
    store = Store.create(path, compression="none" if compression is None else "deflate",
                         compression_level=compression or 0)
    times = []
    for k, a in enumerate(data[:count]):
        series = SingleTimeSeries(START, "PT1H", a, "load")
        t0 = time.perf_counter()
        store.add_time_series(k + 1, "Bus", OwnerCategory.Component, series)
        times.append(time.perf_counter() - t0)
    store.close()
    return times[0], times[-1], sum(times), len(times)


def bench_by_hand(path, data, compression, budget):
    """One h5py dataset per series and a sqlite3 catalogue table, as a user would write them."""
    db_path = path + ".sqlite"

    def add():
        db = sqlite3.connect(db_path)
        db.execute("CREATE TABLE series (id INTEGER PRIMARY KEY, owner_id INTEGER, owner_type TEXT, name TEXT, "
                   "dataset TEXT, initial_timestamp TEXT, resolution TEXT, length INTEGER)")
        with h5py.File(path, "w") as f:
            options = {} if compression is None else {"compression": "gzip", "compression_opts": compression,
                                                      "shuffle": True, "chunks": True}
            rows = []
            for k, a in enumerate(data):
                f.create_dataset(f"s{k}", data=a, **options)
                rows.append((k + 1, k + 1, "Bus", "load", f"s{k}", START.isoformat(), "PT1H", LENGTH))
        with db:
            db.executemany("INSERT INTO series VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows)
        return db

    add_time, db = timed(add)
    f = h5py.File(path, "r")

    def read(series_id, lo=None, hi=None):
        (dataset,) = db.execute("SELECT dataset FROM series WHERE id = ?", (series_id,)).fetchone()
        return f[dataset][()] if lo is None else f[dataset][lo:hi]

    order = stride_order(len(data))
    whole, _ = per_call(budget, [lambda k=k: read(k + 1) for k in order])
    window, _ = per_call(budget, [lambda k=k: read(k + 1, 24, 24 + WINDOW) for k in order])
    read_all, _ = timed(lambda: [read(k + 1) for k in range(len(data))])
    listing, rows = timed(lambda: [dict(zip(("id", "owner_id", "owner_type", "name", "dataset", "initial_timestamp",
                                              "resolution", "length"), r))
                                   for r in db.execute("SELECT * FROM series")])
    assert len(rows) == len(data)
    f.close()
    db.close()
    return {"add": add_time, "whole": whole, "window": window, "read_all": read_all, "list": listing,
            "size": os.path.getsize(path) + os.path.getsize(db_path)}


def cpu_per_call(calls):
    """CPU seconds per call over the calls, made in order."""
    t0 = time.process_time()
    for call in calls:
        call()
    return (time.process_time() - t0) / max(len(calls), 1)


LIMITS = (("no limit", None), ("1 TiB", 1 << 40), ("8 GiB", 8 << 30))


def warm_reads(path, calls):
    """CPU per call of each warm read on the store at path, opened by this process."""
    store = Store.open(path)
    rows = store.list_metadata()
    ids = sorted(r["id"] for r in rows if r["name"] == "load")
    (irregular,) = [r["id"] for r in rows if r["name"] == "irregular"]
    order = stride_order(len(ids))
    picks = [ids[order[i % len(ids)]] for i in range(calls)]
    start = START + dt.timedelta(hours=24)
    reads = {
        "read_by_id whole": lambda: cpu_per_call([lambda i=i: store.read_by_id(i) for i in picks]),
        "read_by_id 168-step window": lambda: cpu_per_call(
            [lambda i=i: store.read_by_id(i, start_time=start, len=WINDOW) for i in picks]),
        f"read_by_ids of all {len(ids)}": lambda: cpu_per_call([lambda: store.read_by_ids(ids)] * 5),
        "read_by_id irregular, 168 steps": lambda: cpu_per_call([lambda: store.read_by_id(irregular)] * calls),
    }
    for read in reads.values():
        read()  # every dataset decoded once: the reads measured are warm
    figures = {what: read() for what, read in reads.items()}
    store.close()
    return figures


def limited(cap):
    """For a child process: the address-space limit `ulimit -v` would set, before anything runs."""
    return None if cap is None else lambda: resource.setrlimit(resource.RLIMIT_AS,
                                                               (cap, resource.getrlimit(resource.RLIMIT_AS)[1]))


def bench_limits(folder, data, turns):
    """Warm reads with no limit on the address space and under each of LIMITS, in turns, each in a
    process of its own started under its limit."""
    n = len(data)
    size = LENGTH * 8
    floor_path = os.path.join(folder, "floor.bin")
    with open(floor_path, "wb") as f:
        f.write(b"".join(a.tobytes() for a in data))
    fd = os.open(floor_path, os.O_RDONLY)
    order = stride_order(n)
    calls = max(200, min(20000, 20 * n))
    picks = [order[i % n] for i in range(calls)]
    floors = {
        "read_by_id whole": lambda: cpu_per_call([lambda k=k: os.pread(fd, size, k * size) for k in picks]),
        "read_by_id 168-step window": lambda: cpu_per_call(
            [lambda k=k: os.pread(fd, WINDOW * 8, k * size + 24 * 8) for k in picks]),
        f"read_by_ids of all {n}": lambda: cpu_per_call([lambda: [os.pread(fd, size, k * size) for k in range(n)]] * 5),
        "read_by_id irregular, 168 steps": lambda: cpu_per_call(
            [lambda k=k: (os.pread(fd, WINDOW * 8, k * size), os.pread(fd, WINDOW * 8, k * size)) for k in picks]),
    }
    for compression in (None, 3):
        path = os.path.join(folder, f"limits{compression}.h5")
        with Store.create(path, compression="none" if compression is None else "deflate",
                          compression_level=compression or 0) as store:
            store.add_time_series_bulk([{"owner_id": k + 1, "owner_type": "Bus",
                                         "owner_category": OwnerCategory.Component,
                                         "time_series": SingleTimeSeries(START, "PT1H", a, "load")}
                                        for k, a in enumerate(data)])
            stamps = [START + dt.timedelta(minutes=7 * i) for i in range(WINDOW)]
            store.add_time_series(0, "Bus", OwnerCategory.Component,
                                  NonSequentialTimeSeries(stamps, data[0][:WINDOW], "irregular"))
        figures = {limit: [] for limit, _ in LIMITS}
        floor = {what: [] for what in floors}
        for turn in range(turns):
            # Each turn takes the limits in another order, so that none is always first.
            for limit, cap in LIMITS[turn % len(LIMITS):] + LIMITS[:turn % len(LIMITS)]:
                done = subprocess.run([sys.executable, __file__, "--warm-reads", path, str(calls)],
                                      preexec_fn=limited(cap), capture_output=True, text=True, check=True)
                figures[limit].append(json.loads(done.stdout))
            for what, pread in floors.items():
                floor[what].append(pread())
        print(f"\nwarm reads, compression {'none' if compression is None else 'deflate level 3 with shuffle'} "
              f"(CPU per call, median of {turns} turns; the ratio is against no limit):")
        for what in floors:
            base = statistics.median(f[what] for f in figures["no limit"])
            cells = [f"no limit {fmt(base):>10}"]
            for limit, _ in LIMITS[1:]:
                got = statistics.median(f[what] for f in figures[limit])
                cells.append(f"{limit} {fmt(got):>10} ({got / base:4.2f}x)")
            print(f"  {what:<34} " + "   ".join(cells) + f"   floor {fmt(statistics.median(floor[what])):>10}")
    os.close(fd)
    os.remove(floor_path)


def main(argv):
    args = [a for a in argv if not a.startswith("--")]
    engine = None
    if "--engine" in argv:
        engine = argv[argv.index("--engine") + 1]
        args.remove(engine)
    if "--warm-reads" in argv:
        print(json.dumps(warm_reads(args[0], int(args[1]))))
        return
    if "--limits" in argv:
        n = int(args[0]) if args else 2000
        turns = int(args[1]) if len(args) > 1 else 5
        folder = tempfile.mkdtemp(prefix="python_bench_", dir=args[2] if len(args) > 2 else tempfile.gettempdir())
        try:
            print(f"vellumar {vellumar.__version__}: {n} one-year hourly f64 series ({LENGTH} steps), "
                  f"warm reads under address-space limits")
            bench_limits(folder, arrays(n), turns)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        return
    if "--full" in argv:
        args.insert(0, "10000")  # --full stands in the place of the series count
    n = int(args[0]) if args else 2000
    budget = float(args[1]) if len(args) > 1 else 5.0
    parent = args[2] if len(args) > 2 else tempfile.gettempdir()
    folder = tempfile.mkdtemp(prefix="python_bench_", dir=parent)
    try:
        data = arrays(n)
        print(f"vellumar {vellumar.__version__}: {n} one-year hourly f64 series ({LENGTH} steps, "
              f"{n * LENGTH * 8 / 1e6:.1f} MB), {n // 10} repeating an earlier array")
        floor = floor_figures(folder, data)
        print(f"floors (plain file): write + fsync {fmt(floor['write'])}, pread all {fmt(floor['read_all'])}, "
              f"pread one series {fmt(floor['one'])}, pread 168 steps {fmt(floor['window'])}")
        for label, level in (("none", None), ("deflate level 3 with shuffle", 3)):
            ours = bench_vellumar(os.path.join(folder, f"v{level}.h5"), data, level, budget)
            theirs = bench_by_hand(os.path.join(folder, f"h{level}.h5"), data, level, budget)
            print(f"\ncompression {label}: vellumar {ours['size'] / 1e6:.1f} MB, h5py+sqlite3 "
                  f"{theirs['size'] / 1e6:.1f} MB on disk")
            row(f"add {n} series (one bulk call)", ours["add"], theirs["add"], floor["write"])
            print(f"    of which the Python layer's conversions {fmt(ours['conversion'])} "
                  f"({100 * ours['conversion'] / ours['add']:.1f}% of the bulk add)")
            row("read_by_id whole (per call)", ours["whole"], theirs["whole"], floor["one"])
            row("read_by_id 168-step window (per call)", ours["window"], theirs["window"], floor["window"])
            row(f"read_by_ids of all {n}", ours["read_all"], theirs["read_all"], floor["read_all"])
            row(f"list_metadata of all {n}", ours["list"], theirs["list"], 0.0)
            row(f"read_by_id of all {n}, id order, fresh", ours["in_order"], theirs["read_all"], floor["read_all"])
            first, last, total, count = bench_single_adds(os.path.join(folder, f"single{level}.h5"),
                                                          data[:n - n // 10], level)
            print(f"  {count} single adds outside a transaction: {fmt(total)} in all, the first {fmt(first)}, "
                  f"the last {fmt(last)}")
        if engine:
            print(f"\nthe engine alone on the same workload ({os.path.basename(engine)} {n}):")
            sys.stdout.flush()
            subprocess.run([engine, str(n), str(int(budget)), folder], check=False)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
