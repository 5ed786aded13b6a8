"""Peak memory and time of the calls on one long series, against its length.

One one-minute f64 series of each length is added to a store, and each call then runs in a fresh
process of its own: the figure is the growth of that process's peak resident memory (VmHWM, reset
through /proc/self/clear_refs once the store is open and the values are made), the growth above
what the process held before it opened the store (the open store and the values counted too), and
the call's time.
Stores: file stores uncompressed and with deflate 3 + shuffle, and the in-memory store. The adds
make stores of their own; the other calls share one store per length, made once: the reads (whole,
a one-day window, read_by_ids, a static reader built and read at one instant, verify_integrity),
then the removal of the series, then compaction after a second series is added. The floor is the
same bytes through a plain file: written with one write and fsync, and read back whole.

    long_series_bench.py [lengths=120000,250000,1000000,2000000,10000000] [stores=memory,none,deflate]
                         [calls=add,...] [directory=$TMPDIR]

Each case runs under an address-space limit (LIMIT_GB, 8 by default), so a call that would need
more ends in MemoryError, or is killed, instead of taking the machine's memory; such a case prints
what ended it. An uncompressed file store of n steps takes n * 8 kB of disk (its dataset has a
thousand columns), so uncompressed cases above 2,000,000 steps are left out unless named. The
deflate cases of 10,000,000 steps take about half an hour.
"""
import ctypes
import datetime as dt
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

START = dt.datetime(2000, 1, 1, tzinfo=dt.timezone.utc)
LENGTHS = [120_000, 250_000, 1_000_000, 2_000_000, 10_000_000]
STORES = ["memory", "none", "deflate"]
CALLS = ["add", "bulk_add", "read", "window", "read_by_ids", "static_reader", "verify", "remove", "compact"]
LIMIT_GB = float(os.environ.get("LIMIT_GB", "8"))
UNCOMPRESSED_MAX = 2_000_000


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def hwm_kib():
    return status_kib("VmHWM")


def reset_hwm():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def values(n):
    import numpy as np
    t = np.arange(n, dtype=np.float64)
    return 100.0 + 20.0 * np.sin(t * 2 * np.pi / 1440) + (t % 97) * 0.01


def series(n):
    from vellumar import SingleTimeSeries
    return SingleTimeSeries(START, "PT1M", values(n), "active_power")


def create(kind, path):
    from vellumar import Store
    if kind == "memory":
        return Store.create(in_memory=True)
    return Store.create(path, compression=kind)


def add_one(store, n, bulk=False):
    from vellumar import OwnerCategory
    ts = series(n)
    if bulk:
        return store.add_time_series_bulk([(1, "Generator", OwnerCategory.Component, ts)])[0]
    return store.add_time_series(1, "Generator", OwnerCategory.Component, ts)


def measured(fn):
    """(seconds, peak growth in bytes) of fn."""
    # Memory the set-up freed goes back to the system first, so that the call cannot reuse it
    # unseen.
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    reset_hwm()
    base = hwm_kib()
    t0 = time.perf_counter()
    fn()
    secs = time.perf_counter() - t0
    return secs, (hwm_kib() - base) * 1024


def child(kind, n, call, path):
    """Runs one case in this (fresh) process; prints a JSON line."""
    from vellumar import Store
    import numpy  # noqa: F401 (loaded before the first figure, as a caller has it)
    # What the process held before the store was opened (or made) and its values were made: the
    # second figure, the peak above it, counts the open store and the caller's values too.
    before_open = status_kib("VmRSS")
    if call in ("add", "bulk_add"):
        store = create(kind, path)
        ts = series(n)  # made before the measure, as the caller's own values
        from vellumar import OwnerCategory
        if call == "add":
            fn = lambda: store.add_time_series(1, "Generator", OwnerCategory.Component, ts)
        else:
            item = {"owner_id": 1, "owner_type": "Generator", "owner_category": OwnerCategory.Component,
                    "time_series": ts}
            fn = lambda: store.add_time_series_bulk([item])
    elif call == "compact":
        # The series was removed by the "remove" case before: a second one stays live.
        store = create(kind, path) if kind == "memory" else Store.open(path)
        if kind == "memory":
            add_one(store, n)
            store.remove_by_ids([store.list_metadata()[0]["id"]])
        from vellumar import OwnerCategory
        store.add_time_series(2, "Generator", OwnerCategory.Component, other_series(n))
        fn = lambda: store.compact()
    else:
        if kind == "memory":
            store = create(kind, path)
            add_one(store, n)
        else:
            store = Store.open(path, read_only=call != "remove")
        sid = store.list_metadata()[0]["id"]
        window_start = START + dt.timedelta(minutes=n // 2)
        fn = {
            "read": lambda: store.read_by_id(sid),
            "window": lambda: store.read_by_id(sid, start_time=window_start, len=1440),
            "read_by_ids": lambda: store.read_by_ids([sid]),
            "static_reader": lambda: store.static_read(store.build_static_reader("PT1M"), window_start),
            "remove": lambda: store.remove_by_ids([sid]),
            "verify": lambda: store.verify_integrity(),
        }[call]
    secs, grew = measured(fn)
    print(json.dumps({"secs": secs, "bytes": grew, "from_open": (hwm_kib() - before_open) * 1024}))


def other_series(n):
    """A second series of the same length with other values, so compaction has a live one to keep."""
    from vellumar import SingleTimeSeries
    return SingleTimeSeries(START, "PT1M", values(n) + 1.0, "reactive_power")


def floor(n, directory):
    """The same bytes through a plain file: one write and fsync, then read back whole."""
    import numpy as np
    v = values(n)
    path = os.path.join(directory, "floor.bin")

    def write():
        with open(path, "wb") as f:
            f.write(v.tobytes())
            f.flush()
            os.fsync(f.fileno())

    def read():
        with open(path, "rb") as f:
            np.frombuffer(f.read(), dtype=np.float64).sum()

    w = measured(write)
    r = measured(read)
    os.remove(path)
    return w, r


def limit():
    lim = int(LIMIT_GB * (1 << 30))
    resource.setrlimit(resource.RLIMIT_AS, (lim, lim))


def run_case(kind, n, call, path):
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", kind, str(n), call, path], capture_output=True,
                          text=True, preexec_fn=limit)
    for line in proc.stdout.splitlines():
        if line.startswith("{"):
            return json.loads(line)
    tail = (proc.stderr.strip().splitlines() or [f"exit {proc.returncode}"])[-1]
    return {"error": tail[:70]}


def prepare(kind, n, path):
    """A store holding the series, made in a process of its own."""
    code = (f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); "
            f"import long_series_bench as b; s = b.create({kind!r}, {path!r}); b.add_one(s, {n}); s.close()")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, preexec_fn=limit)
    return proc.returncode == 0, (proc.stderr.strip().splitlines() or [""])[-1]


def cell(r):
    if "error" in r:
        return "failed: " + r["error"]
    return f"{r['bytes'] / 2**20:.0f} MiB ({r['from_open'] / 2**20:.0f} above the process before the open), {r['secs']:.2f} s"


def main(argv):
    lengths, stores, calls, directory = LENGTHS, STORES, CALLS, None
    if len(argv) > 0: lengths = [int(x) for x in argv[0].split(",")]
    if len(argv) > 1: stores = argv[1].split(",")
    if len(argv) > 2: calls = argv[2].split(",")
    if len(argv) > 3: directory = argv[3]
    named = len(argv) > 0
    print(f"one one-minute f64 series; peak resident memory growth and time of each call, each in a fresh process "
          f"under an address-space limit of {LIMIT_GB:g} GiB: the peak above the open store with its values made, "
          f"and in brackets the peak above the process before it opened the store")
    print(f"| steps | values | store | " + " | ".join(calls) + " |")
    print("|" + "---|" * (3 + len(calls)))
    with tempfile.TemporaryDirectory(dir=directory) as tmp:
        for n in lengths:
            (wsecs, wbytes), (rsecs, rbytes) = floor(n, tmp)
            write = f"write {wbytes / 2**20:.0f} MiB, {wsecs:.2f} s"
            read = f"read {rbytes / 2**20:.0f} MiB, {rsecs:.2f} s"
            floors = [write if c in ("add", "bulk_add") else read if c in ("read", "read_by_ids") else "" for c in calls]
            print(f"| {n:,} | {n * 8 / 1e6:.0f} MB | floor (plain file) | " + " | ".join(floors) + " |", flush=True)
            for kind in stores:
                if kind == "none" and n > UNCOMPRESSED_MAX and not named:
                    continue
                base = os.path.join(tmp, f"base-{kind}.h5")
                ready = None
                cells = []
                for call in calls:
                    # Adds make stores of their own; the other calls share one, the reads first,
                    # then the removal of the series and the compaction after it.
                    path = os.path.join(tmp, f"case-{kind}.h5")
                    if kind != "memory" and call not in ("add", "bulk_add"):
                        if ready is None:
                            ready = prepare(kind, n, base)
                        if not ready[0]:
                            cells.append("no store: " + ready[1][:60])
                            continue
                        path = base
                    cells.append(cell(run_case(kind, n, call, path)))
                    for f in os.listdir(tmp):
                        if f.startswith("case-"):
                            os.remove(os.path.join(tmp, f))
                for f in os.listdir(tmp):
                    if f.startswith("base-"):
                        os.remove(os.path.join(tmp, f))
                print(f"| {n:,} | {n * 8 / 1e6:.0f} MB | {kind} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
    else:
        main(sys.argv[1:])
