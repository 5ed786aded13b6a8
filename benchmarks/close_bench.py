"""What closing a store costs, then and afterwards, in CPU time and resident memory.

One store of one-year hourly f64 series (added in one bulk call) is read with read_by_ids while
another store is opened, read and closed beside it, as a program that works on several stores
does. Figures, each the median of the rounds, in CPU milliseconds of this process:

- read_by_ids of every series right after the other handle closed, with its page faults;
- the same read with no close before it (the floor: what the read costs on its own);
- the close of the other handle;
- one open / read_by_ids / close of the store;
- resident memory after that close, above its level before the first open;
- a read-only close of a small store while another process reads it, in this process alone and
  with 1,000 other descriptors open (the close looks at the catalogue's locks; what it costs must
  not grow with the process's descriptors), beside its floors: the same close with no other reader,
  and an open and close of the catalogue file as a plain file.

    close_bench.py [series=2000] [rounds=15] [compression=deflate] [directory=$TMPDIR]
"""
import datetime as dt
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from vellumar import OwnerCategory, SingleTimeSeries, Store

START = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
LENGTH = 8760


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def cpu(fn):
    """(CPU seconds, minor page faults) of fn."""
    f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    t0 = time.process_time()
    fn()
    return time.process_time() - t0, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0


def make(path, n, compression, first_owner):
    rng = np.random.default_rng(first_owner)
    t = np.arange(LENGTH)
    base = 100.0 + 20.0 * np.sin(t * 2 * np.pi / 24)
    with Store.create(path, compression=compression) as s:
        items = [{"owner_id": first_owner + k, "owner_type": "Bus", "owner_category": OwnerCategory.Component,
                  "time_series": SingleTimeSeries(START, "PT1H", base + rng.random(LENGTH), "load")} for k in range(n)]
        return s.add_time_series_bulk(items)


def close_beside_reader(tmp, rounds):
    """Median CPU seconds of a read-only close: beside a reader of another process with no and
    with 1,000 other descriptors open, with no reader beside, and a plain open/close of the
    catalogue file."""
    path = os.path.join(tmp, "small.h5")
    make(path, 3, "deflate", 500000)
    rounds = max(rounds, 100)

    def closes():
        out = []
        for _ in range(rounds):
            s = Store.open(path, read_only=True)
            s.list_metadata()
            secs, _ = cpu(s.close)
            out.append(secs)
        return statistics.median(out)

    def plain():
        out = []
        for _ in range(rounds):
            secs, _ = cpu(lambda: os.close(os.open(path + ".sqlite", os.O_RDONLY)))
            out.append(secs)
        return statistics.median(out)

    alone = closes()
    reader = subprocess.Popen(
        [sys.executable, "-c", "import sys, vellumar; s = vellumar.Store.open(sys.argv[1], read_only=True); "
         "s.list_metadata(); print('open', flush=True); sys.stdin.readline()", path],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        reader.stdout.readline()
        beside = closes()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        extra = []
        try:
            if soft < 1300 and (hard == resource.RLIM_INFINITY or hard >= 1300):
                resource.setrlimit(resource.RLIMIT_NOFILE, (1300, hard))
            extra = [os.open(os.devnull, os.O_RDONLY) for _ in range(1000)]
            many = closes()
        finally:
            for fd in extra:
                os.close(fd)
    finally:
        reader.stdin.write("\n")
        reader.stdin.flush()
        reader.wait()
    return beside, many, alone, plain()


def main(argv):
    n = int(argv[0]) if len(argv) > 0 else 2000
    rounds = int(argv[1]) if len(argv) > 1 else 15
    compression = argv[2] if len(argv) > 2 else "deflate"
    directory = argv[3] if len(argv) > 3 else None
    with tempfile.TemporaryDirectory(dir=directory) as tmp:
        main_path, other_path = os.path.join(tmp, "main.h5"), os.path.join(tmp, "other.h5")
        ids = make(main_path, n, compression, 1)
        other_ids = make(other_path, 100, compression, 100000)
        base = rss_bytes()
        store = Store.open(main_path, read_only=True)
        store.read_by_ids(ids)  # warm: the decoded copies are made
        after_close, alone, closes, loops, faults_after, faults_alone = [], [], [], [], [], []
        for _ in range(rounds):
            other = Store.open(other_path, read_only=True)
            other.read_by_ids(other_ids)
            secs, _ = cpu(other.close)
            closes.append(secs)
            secs, faults = cpu(lambda: store.read_by_ids(ids))
            after_close.append(secs)
            faults_after.append(faults)
            secs, faults = cpu(lambda: store.read_by_ids(ids))
            alone.append(secs)
            faults_alone.append(faults)
        store.close()
        resident = []
        for _ in range(rounds):
            def loop():
                s = Store.open(main_path, read_only=True)
                s.read_by_ids(ids)
                s.close()
            secs, _ = cpu(loop)
            loops.append(secs)
            resident.append(rss_bytes() - base)
        med = statistics.median
        print(f"{n} one-year hourly series, {compression}, {rounds} rounds; medians, CPU time of this process")
        print(f"read_by_ids of all right after another handle closed: {med(after_close) * 1e3:.1f} ms, "
              f"{med(faults_after):.0f} page faults")
        print(f"read_by_ids of all, no close before it: {med(alone) * 1e3:.1f} ms, {med(faults_alone):.0f} page faults")
        print(f"close of the other handle: {med(closes) * 1e3:.2f} ms")
        print(f"open / read_by_ids / close: {med(loops) * 1e3:.1f} ms")
        print(f"resident memory after close, above before the first open: {med(resident) / 2**20:.0f} MiB "
              f"(last {resident[-1] / 2**20:.0f} MiB)")
        beside, many, alone, plain = close_beside_reader(tmp, rounds)
        print(f"read-only close while another process reads the store: {beside * 1e3:.3f} ms; "
              f"with 1,000 other descriptors open: {many * 1e3:.3f} ms")
        print(f"  floor: the same close with no other reader {alone * 1e3:.3f} ms; "
              f"open and close of the catalog as a plain file {plain * 1e3:.3f} ms")


if __name__ == "__main__":
    main(sys.argv[1:])
