"""What a store of many datasets costs per item: irregular series and forecasts each have a
dataset of their own in the array file, so a store of n of them holds n datasets, and whatever
the backend does per open dataset grows with n.

For each store size (100, 5,000 and 20,000 by default) and each kind of store, a child process
fills a file store with one `add_time_series_bulk` call; a second one opens it writable (timed
too), as a later session would, and times, in CPU time per item:

- irregular (NonSequentialTimeSeries, each on a time axis of its own): the bulk add; every series
  read with `read_by_id`, a first and a second (warm) pass, and the resident memory then (above
  the process before the open); `read_by_ids` of all, warm; a bulk
  add of 100 more; clears of 100 owners, each committed and all in one transaction; removals of
  100 series by id, each committed and all in one transaction;
- persistent (PersistentTimeSeries on breakpoints of their own): the bulk add;
  `build_static_reader`; the first `static_read` and warm ones; a `static_read` after an add and
  after a removal;
- forecasts (Deterministic, an array each): the bulk add; `build_forecast_reader`, first and
  again; the first `forecast_read` and warm ones; `read_by_id` passes and `read_by_ids` as above;
  `build_forecast_reader` right after one add, one removal and one clear; clears and removals
  as above.

The floor, from the same run: the same items as plain files, one file each in one folder (the
values of a forecast, or an irregular series' instants and values), in CPU time per item:
written (create, write, close), read back whole (open, read, close) and, 100 of them, removed
(unlink), at every size. The ratio printed for each figure is the largest store's over the
smallest's: a figure whose ratio stays near the floor's costs the same per item however many
datasets the store holds.

With `--builds site1,site2,...` every child runs once per build in turn, the builds alternating
within each trial (a site is a folder holding a built `vellumar` module; `-` is the one this
interpreter imports), and each figure is the median of the trials:

    many_datasets_bench.py [--builds -,dir,...] [--trials 3] [--sizes 100,5000,20000]
                           [--kinds irregular,persistent,forecast] [directory=$TMPDIR]
"""
import datetime as dt
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

START = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
H = dt.timedelta(hours=1)
ROUNDS = 100  # clears, removals and the extra bulk add: items per figure


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def cpu(fn):
    """(CPU seconds of fn, its result)."""
    t0 = time.process_time()
    out = fn()
    return time.process_time() - t0, out


def floor(kind, n, directory):
    """The plain-file figures (see above): {figure: CPU seconds per item}."""
    import numpy as np
    folder = tempfile.mkdtemp(dir=directory)
    item = (np.arange(32, dtype=np.float64) if kind == "forecast" else np.arange(6, dtype=np.float64)).tobytes()
    paths = [os.path.join(folder, f"{k}.bin") for k in range(n)]

    def write():
        for p in paths:
            with open(p, "wb") as f:
                f.write(item)

    def read():
        for p in paths:
            with open(p, "rb") as f:
                f.read()

    out = {}
    out["write, per file"] = cpu(write)[0] / n
    read()
    out["read whole, warm, per file"] = cpu(read)[0] / n
    r = min(ROUNDS, n)
    out["unlink, per file"] = cpu(lambda: [os.remove(p) for p in paths[:r]])[0] / r
    for p in paths[r:]:
        os.remove(p)
    os.rmdir(folder)
    return out


def child(phase, kind, n, path):
    import numpy as np
    from vellumar import (Deterministic, NonSequentialTimeSeries, OwnerCategory, PersistentTimeSeries, Store,
                          TimeSeriesType)
    C = OwnerCategory.Component

    def series(k):
        if kind == "forecast":
            return Deterministic(START, "PT1H", "PT4H", "PT1H", 8, np.arange(32, dtype=np.float64).reshape(4, 8) + k,
                                 "f")
        values = np.array([1.0, 2.0, 3.0]) + k
        # An axis of its own: instants no other series shares (step functions all start at START,
        # so that a static reader is defined from there on).
        if kind == "persistent":
            return PersistentTimeSeries([START, START + (k + 1) * H, START + (k + 3) * H], values, "x")
        return NonSequentialTimeSeries([START + k * H, START + (k + 1) * H, START + (k + 3) * H], values, "x")

    def items(first, count):
        return [{"owner_id": k + 1, "owner_type": "Bus", "owner_category": C, "time_series": series(k)}
                for k in range(first, first + count)]

    out = {}
    if phase == "fill":
        s = Store.create(path)
        secs, ids = cpu(lambda: s.add_time_series_bulk(items(0, n)))
        out["bulk add, per item"] = secs / n
        s.close()
        with open(path + ".ids", "w") as f:
            json.dump(ids, f)
        print(json.dumps(out))
        return
    with open(path + ".ids") as f:
        ids = json.load(f)  # the k-th belongs to owner k + 1
    before_open = rss_mib()
    secs, s = cpu(lambda: Store.open(path))
    out["open, per item"] = secs / n
    owner_of = {i: k + 1 for k, i in enumerate(ids)}

    def per(name, count, fn):
        secs, result = cpu(fn)
        out[name] = secs / count
        return result

    def reads_and_clears():
        per("read_by_id, first pass, per read", n, lambda: [s.read_by_id(i) for i in ids])
        per("read_by_id, warm pass, per read", n, lambda: [s.read_by_id(i) for i in ids])
        out["resident memory after the reads, MiB above the process before the open"] = rss_mib() - before_open
        s.read_by_ids(ids)
        per("read_by_ids of all, warm, per item", n, lambda: s.read_by_ids(ids))

    def clears_and_removals():
        r = min(ROUNDS, n // 5)
        owners = [owner_of[i] for i in ids]

        def clear(os_):
            for o in os_:
                s.clear_time_series(owner_id=o, owner_category=C)

        def remove(is_):
            for i in is_:
                s.remove_by_ids([i])

        def in_txn(fn, xs):
            with s.transaction():
                fn(xs)
        per("clear, each committed, per clear", r, lambda: clear(owners[:r]))
        per("clear, one transaction, per clear", r, lambda: in_txn(clear, owners[r:2 * r]))
        per("remove_by_ids, each committed, per removal", r, lambda: remove(ids[2 * r:3 * r]))
        per("remove_by_ids, one transaction, per removal", r, lambda: in_txn(remove, ids[3 * r:4 * r]))
        per("bulk add of 100 more, per item", ROUNDS, lambda: s.add_time_series_bulk(items(n + 10, ROUNDS)))

    if kind == "irregular":
        reads_and_clears()
        clears_and_removals()
    elif kind == "persistent":
        reader = per("build_static_reader, per series", n,
                     lambda: s.build_static_reader(time_series_type=TimeSeriesType.PersistentTimeSeries))
        per("static_read, first, per column", n, lambda: s.static_read(reader, START))
        per("static_read, warm, per column", 8 * n, lambda: [s.static_read(reader, START + (r % 4) * H)
                                                              for r in range(8)])
        extra = s.add_time_series_bulk(items(n, 1))
        per("static_read after an add, per column", n, lambda: s.static_read(reader, START + H))
        s.remove_by_ids(extra)  # not one of the reader's
        per("static_read after a removal, per column", n, lambda: s.static_read(reader, START + 3 * H))
        per("static_read again, per column", n, lambda: s.static_read(reader, START))
    else:
        def build():
            return s.build_forecast_reader(TimeSeriesType.Deterministic, "PT1H")
        reader = per("build_forecast_reader, first, per forecast", n, build)
        per("forecast_read, first, per entry", n, lambda: s.forecast_read(reader, START))
        per("forecast_read, warm, per entry", 16 * n, lambda: [s.forecast_read(reader, START + (r % 4) * H)
                                                                for r in range(16)])
        per("build_forecast_reader, again, per forecast", n, build)
        reads_and_clears()
        s.add_time_series_bulk(items(n, 1))
        per("build_forecast_reader after an add, per forecast", n, build)
        s.remove_by_ids([ids[-1]])
        per("build_forecast_reader after a removal, per forecast", n, build)
        s.clear_time_series(owner_id=owner_of[ids[-2]], owner_category=C)
        reader = per("build_forecast_reader after a clear, per forecast", n, build)
        per("forecast_read after them, first, per entry", n, lambda: s.forecast_read(reader, START))
        clears_and_removals()
    s.close()
    print(json.dumps(out))


def shown(figure, x):
    return f"{x:.1f}" if "MiB" in figure else f"{x * 1e6:.2f}"


def main(argv):
    builds, trials, sizes, kinds, directory = ["-"], 3, [100, 5000, 20000], ["irregular", "persistent", "forecast"], None
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--builds":
            builds = args.pop(0).split(",")
        elif a == "--trials":
            trials = int(args.pop(0))
        elif a == "--sizes":
            sizes = [int(x) for x in args.pop(0).split(",")]
        elif a == "--kinds":
            kinds = args.pop(0).split(",")
        else:
            directory = a
    results = {}  # (kind, build, n) -> list of {figure: seconds}
    with tempfile.TemporaryDirectory(dir=directory) as tmp:
        for trial in range(trials):
            for kind in kinds:
                for n in sizes:
                    results.setdefault((kind, "floor (plain files)", n), []).append(floor(kind, n, tmp))
                    for b in builds:
                        env = dict(os.environ)
                        if b != "-":
                            env["PYTHONPATH"] = b
                        path = os.path.join(tmp, f"{kind}{n}.h5")
                        figures = {}
                        for phase in ("fill", "use"):
                            run = subprocess.run([sys.executable, __file__, "--child", phase, kind, str(n), path],
                                                 env=env, capture_output=True, text=True)
                            if run.returncode != 0:
                                sys.exit(f"{kind} {n} with {b} failed:\n{run.stderr}")
                            figures.update(json.loads(run.stdout.strip().splitlines()[-1]))
                        for f in (path, path + ".sqlite", path + ".ids"):
                            if os.path.exists(f):
                                os.remove(f)
                        results.setdefault((kind, b, n), []).append(figures)
                        print(f"trial {trial + 1}/{trials}: {kind} {n:,} with {b} done", file=sys.stderr, flush=True)
    print(f"CPU time per item, microseconds (memory in MiB); median of {trials} trials, builds alternating in "
          "each trial; the ratio is the largest store's figure over the smallest's (the floor)")
    for kind in kinds:
        print(f"\n{kind}: {', '.join(f'{n:,}' for n in sizes)} datasets")
        for fig in results[(kind, "floor (plain files)", sizes[0])][0]:
            meds = [statistics.median(r[fig] for r in results[(kind, "floor (plain files)", n)]) for n in sizes]
            print(f"  floor (plain files), {fig:30s} " + " / ".join(shown(fig, m) for m in meds) +
                  f"   ratio {meds[-1] / meds[0]:.2f}x")
        figures = list(results[(kind, builds[0], sizes[0])][0].keys())
        for fig in figures:
            print(f"  {fig}")
            for b in builds:
                meds = [statistics.median(r[fig] for r in results[(kind, b, n)]) for n in sizes]
                ratio = meds[-1] / meds[0] if meds[0] > 0 else float("nan")
                print(f"    {b[-40:]:40s} " + " / ".join(shown(fig, m) for m in meds) + f"   ratio {ratio:.2f}x")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    else:
        main(sys.argv[1:])
