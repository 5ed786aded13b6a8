"""A process's first open, first add and first bulk add, and a new thread's first open, with one
allocation failing at a time, and a new thread's first open and first in-memory create with every
allocation failing from a point on until the call returns, each point in a child forked from a
fresh interpreter that has only imported the module (the import starts the libraries beneath the
store, while memory is plentiful): the call returns or raises MemoryError, and the process goes
on. Nothing of ours or of the libraries we start ends it: no std::terminate from a destructor that
allocates, no C library abort for a thread-local destructor it could not register or for a
thread-local block it could not make (the C++ runtime's per-thread exception record, which the
thread's first throw reaches), no crash inside OpenSSL's start-up. HDF5 1.10's own crashes and a
heap the C library finds corrupt are counted apart."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import oom_sweep
from vellumar import OwnerCategory, SingleTimeSeries, Store

pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizers' allocator")

# Each of the first FIRST allocations of a call fails (where a thread's first use takes what the
# C library and HDF5 keep for it), then every STRIDE-th, each in a child of its own. A run of
# failures is the allocation alone ("1") or every one from it until the call returns ("all", as when
# memory stays short); the latter's points past the first FIRST are sparser.
FIRST = 64
STRIDE = 7
STRIDES = {"1": STRIDE, "all": 10 * STRIDE}

FIRST_USE = textwrap.dedent("""
    import datetime as dt, json, os, shutil, sys, tempfile, threading
    import numpy as np
    import _vellumar_testing as testing
    from vellumar import OwnerCategory, SingleTimeSeries, Store

    base, action, in_thread = sys.argv[1], sys.argv[2], sys.argv[3] == "thread"
    first, stride, failing = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    series = [SingleTimeSeries(T0, "PT1H", np.arange(100.0) + k, f"x{k}") for k in range(3)]
    FAR = 1 << 40
    ENDS = {"returned": 0, "MemoryError": 1, "other": 3}

    def prepare():
        # A copy of the store of this child's own; the first add's store is opened before the failure.
        points = os.path.join(os.path.dirname(base), "points")
        os.makedirs(points, exist_ok=True)
        folder = tempfile.mkdtemp(dir=points)  # a process id comes back over the cases' children
        for name in ("s.h5", "s.h5.sqlite"):
            shutil.copy(os.path.join(os.path.dirname(base), name), folder)
        path = os.path.join(folder, "s.h5")
        return path, (None if action in ("open", "memory") else Store.open(path))

    def act(path, store):
        if action == "open":
            Store.open(path)
        elif action == "memory":
            Store.create(in_memory=True)
        elif action == "add":
            store.add_time_series(7, "Gen", OwnerCategory.Component, series[0])
        else:
            store.add_time_series_bulk([{"owner_id": 8 + i, "owner_type": "Gen", "owner_category": OwnerCategory.Component,
                                         "time_series": series[i]} for i in range(3)])

    def run(n):
        path, store = prepare()
        box = {}
        def body():
            # The count of a call's allocations is read while the far failure is still armed; a
            # run of failures ends as the call returns.
            testing.fail_allocation(n, 1 if n == FAR else failing)
            try:
                try:
                    act(path, store)
                finally:
                    if n == FAR:
                        box["left"] = testing.allocations_before_failure()
                    testing.allocation_failed()
                box["end"] = "returned"
            except MemoryError:
                box["end"] = "MemoryError"
            except BaseException:
                box["end"] = "other"
        if in_thread:
            worker = threading.Thread(target=body)
            worker.start()
            worker.join()
        else:
            body()
        return box

    def point(n):
        pid = os.fork()
        if pid == 0:
            testing.exit_on_crash_placed(121, 122)
            box = run(n)
            os._exit(ENDS[box["end"]])
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status)

    def count():
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            box = run(FAR)
            os.write(write_end, str(FAR - box["left"]).encode())
            os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            total = int(f.read())
        os.waitpid(pid, 0)
        return total

    total = count()
    ends = {}
    for n in [*range(1, min(first, total) + 1), *range(first + stride, total + 1, stride)]:
        end = {0: "returned", 1: "MemoryError", 3: "other", 121: "heap found corrupt", 122: "hdf5 crash"}.get(
            point(n), "crash")
        ends.setdefault(end, []).append(n)
    print(json.dumps({"allocations": total, "ends": ends}))
""")


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    folder = tmp_path_factory.mktemp("first_use")
    path = str(folder / "s.h5")
    with Store.create(path) as s:
        s.add_time_series(1, "Gen", OwnerCategory.Component,
                          SingleTimeSeries(oom_sweep.T0, "PT1H", np.arange(50.0), "a"))
    return path


@pytest.mark.parametrize("action,where,run", [("open", "main", "1"), ("add", "main", "1"), ("bulk", "main", "1"),
                                             ("open", "thread", "1"), ("open", "thread", "all"),
                                             ("memory", "thread", "all")])
def test_a_first_use_that_runs_out_of_memory_does_not_end_the_process(base, action, where, run):
    argv = [sys.executable, "-c", FIRST_USE, base, action, where, str(FIRST), str(STRIDES[run]),
            str(oom_sweep.RUNS[run])]
    done = subprocess.run(argv, env=oom_sweep.preloaded(), capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr[-4000:]
    seen = json.loads(done.stdout)
    ends = seen["ends"]
    print(action, where, run, seen["allocations"], {end: len(points) for end, points in ends.items()})
    # A call whose allocations fail from some point until it returns may never return.
    assert seen["allocations"] > 0 and "MemoryError" in ends and (run == "all" or "returned" in ends)
    # Neither another error nor a crash of ours; HDF5's own and a corrupt heap are counted apart.
    assert set(ends) <= {"returned", "MemoryError", "hdf5 crash", "heap found corrupt"}, ends
    assert "terminate called" not in done.stderr and "TLS destructor" not in done.stderr, done.stderr[-4000:]


# The first call of a thread that began before the imports of the module and of libraries with
# thread-locals of their own (which leave that thread's table of thread-local blocks too short for
# them), and of one that began after them, with every allocation failing from the call's first on.
THREAD_AND_IMPORTS = textwrap.dedent("""
    import sys, threading
    before = sys.argv[1] == "before"
    go = threading.Event()
    ends = []

    def body():
        go.wait()
        import _vellumar_testing as testing
        from vellumar import Store
        testing.fail_allocation(1, -1)
        try:
            try:
                Store.create(in_memory=True)
            finally:
                testing.allocation_failed()
            ends.append("returned")
        except MemoryError:
            ends.append("MemoryError")

    worker = threading.Thread(target=body)
    if before:
        worker.start()
    import numpy, pyarrow, h5py, vellumar, _vellumar_testing
    if not before:
        worker.start()
    go.set()
    worker.join()
    print(" ".join(ends))
""")


@pytest.mark.parametrize("began", ["before", "after"])
def test_a_threads_first_call_without_memory_raises_memory_error_whenever_the_thread_began(began):
    done = subprocess.run([sys.executable, "-c", THREAD_AND_IMPORTS, began], env=oom_sweep.preloaded(),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout.split() == ["MemoryError"], done.stdout
