"""A trial, not a test: transaction blocks whose commit fails, and what becomes of the adds after
them. Runs with whichever `vellumar` module is on the path.

Each trial opens a copy of a small store, adds a batch of series in a `with store.transaction():`
block and makes the block's commit fail: a full disk (a library preloaded into a child interpreter
refuses every write that would grow a file of the store with ENOSPC from the block's last add on),
a file-size limit (RLIMIT_FSIZE in a forked child, SIGXFSZ ignored) or one allocation failing
(each allocation of the block's exit in turn, through the allocation-failure library of the test
module). Then, with room or memory back, the same handle adds three series and is closed. The
parent, which never opened that copy, counts what a fresh open finds.

    trial_failed_block_commit.py [--runs N] [--every N]

Prints one line a case: the blocks tried, those whose exit raised, those that left a level open
after raising, the later adds that returned and how many of them a fresh open lacks, and the
blocks of which a fresh open holds some series but not all.
"""
import argparse
import ctypes
import datetime as dt
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

from vellumar import OwnerCategory, SingleTimeSeries, Store

C = OwnerCategory.Component
T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
BATCH = 5
LATER = 3
FAR = 1 << 40

# Refuses, while armed, every write that would grow a regular file under $TRIAL_FULL_DISK_DIR with
# ENOSPC, as a full disk does; writes inside a file's present size go through.
FULL_DISK_SOURCE = textwrap.dedent(r"""
    #define _GNU_SOURCE
    #include <dlfcn.h>
    #include <errno.h>
    #include <limits.h>
    #include <stdio.h>
    #include <stdlib.h>
    #include <string.h>
    #include <sys/stat.h>
    #include <sys/types.h>
    #include <unistd.h>

    static volatile int armed;
    void trial_disk_full(int on) { armed = on; }

    static int refused(int fd, size_t n, off_t off) {
      if (!armed || n == 0 || off < 0) return 0;
      struct stat st;
      if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (off_t)(off + n) <= st.st_size) return 0;
      const char* dir = getenv("TRIAL_FULL_DISK_DIR");
      char link[64], name[PATH_MAX];
      snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      ssize_t len = readlink(link, name, sizeof name - 1);
      if (dir == NULL || len <= 0) return 0;
      name[len] = 0;
      return strncmp(name, dir, strlen(dir)) == 0;
    }

    #define REAL(name, type) static type real_##name; if (!real_##name) real_##name = (type)dlsym(RTLD_NEXT, #name)
    typedef ssize_t (*pwrite_t)(int, const void*, size_t, off_t);
    typedef ssize_t (*write_t)(int, const void*, size_t);

    ssize_t pwrite(int fd, const void* p, size_t n, off_t off) {
      REAL(pwrite, pwrite_t);
      if (refused(fd, n, off)) { errno = ENOSPC; return -1; }
      return real_pwrite(fd, p, n, off);
    }
    ssize_t pwrite64(int fd, const void* p, size_t n, off_t off) {
      REAL(pwrite64, pwrite_t);
      if (refused(fd, n, off)) { errno = ENOSPC; return -1; }
      return real_pwrite64(fd, p, n, off);
    }
    ssize_t write(int fd, const void* p, size_t n) {
      REAL(write, write_t);
      if (refused(fd, n, lseek(fd, 0, SEEK_CUR))) { errno = ENOSPC; return -1; }
      return real_write(fd, p, n);
    }
""")


def series(name, n=2000):
    return SingleTimeSeries(T0, "PT1H", np.arange(float(n)) + sum(map(ord, name)), name)


def names(path):
    with Store.open(path, read_only=True) as s:
        return sorted(m["name"] for m in s.list_metadata())


def make_base(folder):
    path = os.path.join(folder, "base", "s.h5")
    os.makedirs(os.path.dirname(path))
    with Store.create(path) as s:
        for k in range(4):
            s.add_time_series(k + 1, "Gen", C, series(f"base{k}"))
    return path


def copy_of(base, folder):
    os.makedirs(folder)
    for name in os.listdir(os.path.dirname(base)):
        shutil.copy(os.path.join(os.path.dirname(base), name), folder)
    return os.path.join(folder, "s.h5")


def job(path, fail, room):
    """The job on the store at `path`: a block of BATCH adds whose commit `fail()` makes fail,
    `room()` after it, then LATER adds on the same handle and the close. What it saw."""
    seen = {"block": "returned", "later": []}
    s = Store.open(path)
    leave = None
    try:
        block = s.transaction()
        block.__enter__()
        for k in range(BATCH):
            s.add_time_series(10 + k, "Gen", C, series(f"b{k}"))
        leave = block.__exit__
        fail()
        try:
            leave(None, None, None)
        except BaseException as e:  # noqa: BLE001 - every failure counts
            seen["block"] = type(e).__name__
        finally:
            room()
        seen["open_after"] = s.in_transaction
        for k in range(LATER):
            try:
                s.add_time_series(100 + k, "Gen", C, series(f"after{k}"))
                seen["later"].append(f"after{k}")
            except Exception:  # noqa: BLE001
                pass
        s.close()
    except BaseException as e:  # noqa: BLE001
        seen["escaped"] = repr(e)
    return seen


def forked(work):
    """`work()` in a forked child; what it returned, or how the child ended."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            os.write(write_end, json.dumps(work()).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        text = f.read()
    _, status = os.waitpid(pid, 0)
    return json.loads(text) if text else {"escaped": f"child ended with {os.waitstatus_to_exitcode(status)}"}


def judged(seen, path):
    """The trial's counts, from what the job saw and what a fresh open of `path` finds."""
    try:
        found = set(names(path))
    except Exception as e:  # noqa: BLE001
        return {"failed": 1, "unopenable": 1, "what": repr(e)}
    block = {f"b{k}" for k in range(BATCH)}
    return {"failed": int(seen.get("block") != "returned"),
            "left_open": int(bool(seen.get("open_after")) and seen.get("block") != "returned"),
            "later": len(seen.get("later", [])),
            "lost": len([n for n in seen.get("later", []) if n not in found]),
            "half_kept": int(0 < len(block & found) < BATCH),
            "escaped": int("escaped" in seen)}


def size_limit_trial(base, folder):
    path = copy_of(base, folder)

    def work():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        limits = resource.getrlimit(resource.RLIMIT_FSIZE)
        return job(path, lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (4096, limits[1])),
                   lambda: resource.setrlimit(resource.RLIMIT_FSIZE, limits))
    return judged(forked(work), path)


def full_disk_library(folder):
    source = os.path.join(folder, "full_disk.c")
    with open(source, "w") as f:
        f.write(FULL_DISK_SOURCE)
    built = os.path.join(folder, "libtrial_full_disk.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", built, source, "-ldl"], check=True)
    return built


def full_disk_trial(base, folder, library):
    path = copy_of(base, folder)
    env = dict(os.environ, LD_PRELOAD=library, TRIAL_FULL_DISK_DIR=os.path.realpath(folder))
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--full-disk-job", path], env=env,
                          capture_output=True, text=True, timeout=300)
    seen = json.loads(done.stdout) if done.stdout else {"escaped": done.stderr[-300:]}
    return judged(seen, path)


def full_disk_job(path):
    shim = ctypes.CDLL(None)
    print(json.dumps(job(path, lambda: shim.trial_disk_full(1), lambda: shim.trial_disk_full(0))))


def allocation_trials(base, folder, every):
    """Each allocation of the block's exit failing in turn, in children of an interpreter with the
    allocation-failure library preloaded."""
    import oom_sweep
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--allocation-jobs", base, folder, str(every)],
                          env=oom_sweep.preloaded(), capture_output=True, text=True, timeout=3600)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return json.loads(done.stdout)


def allocation_jobs(base, folder, every):
    import _vellumar_testing as testing

    def at(n, where):
        path = copy_of(base, where)
        state = {}

        def fail():
            testing.fail_allocation(n, 1)

        def room():
            state["left"] = testing.allocations_before_failure()
            state["fired"] = testing.allocation_failed()

        def work():
            seen = job(path, fail, room)
            seen.update(state)
            return seen
        seen = forked(work)
        return seen, judged(seen, path)

    counted, _ = at(FAR, os.path.join(folder, "count"))
    total = FAR - counted.get("left", FAR)
    points = []
    for n in range(1, total + 1, every):
        seen, counts = at(n, os.path.join(folder, str(n)))
        counts["fired"] = int(bool(seen.get("fired")))
        points.append(counts)
        shutil.rmtree(os.path.join(folder, str(n)), ignore_errors=True)
    print(json.dumps({"allocations": total, "points": points}))


def summed(trials):
    keys = ("failed", "left_open", "later", "lost", "half_kept", "escaped")
    return {k: sum(t.get(k, 0) for t in trials) for k in keys}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3, help="trials of the full disk and of the file-size limit")
    parser.add_argument("--every", type=int, default=1, help="every N-th allocation of the block's exit")
    parser.add_argument("--full-disk-job", help=argparse.SUPPRESS)
    parser.add_argument("--allocation-jobs", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.full_disk_job:
        return full_disk_job(args.full_disk_job)
    if args.allocation_jobs:
        base, folder, every = args.allocation_jobs
        return allocation_jobs(base, folder, int(every))
    import vellumar
    print(f"module: {vellumar.__file__}")
    folder = tempfile.mkdtemp(prefix="trial-block-commit-")
    try:
        base = make_base(folder)
        library = full_disk_library(folder)
        rows = {
            "full disk": summed([full_disk_trial(base, os.path.join(folder, f"disk{r}"), library)
                                 for r in range(args.runs)]) | {"blocks": args.runs},
            "file-size limit": summed([size_limit_trial(base, os.path.join(folder, f"limit{r}"))
                                       for r in range(args.runs)]) | {"blocks": args.runs},
        }
        swept = allocation_trials(base, os.path.join(folder, "memory"), args.every)
        fired = [p for p in swept["points"] if p["fired"]]
        rows[f"one allocation ({swept['allocations']} in the exit)"] = summed(fired) | {"blocks": len(fired)}
        print(f"{'case':<34} {'blocks':>6} {'raised':>6} {'left open':>9} {'later adds':>10} {'lost':>5} "
              f"{'half kept':>9} {'escaped':>7}")
        for case, r in rows.items():
            print(f"{case:<34} {r['blocks']:>6} {r['failed']:>6} {r['left_open']:>9} {r['later']:>10} {r['lost']:>5} "
                  f"{r['half_kept']:>9} {r['escaped']:>7}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
