"""Running out of memory in the middle of a store's calls: under address-space limits tight enough
that allocations fail inside HDF5 and the engine, a call either succeeds or raises MemoryError
(never IntegrityError, which would call a sound file damaged), and once memory is back the same
handle reads its series and takes new ones. Runs in a child interpreter, so that the limits never
reach the test's own process."""
import json
import os
import subprocess
import sys

import pytest

# The sanitizers reserve far more address space than any limit here leaves.
pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="address-space limits")

# Numpy blocks, halved in size whenever one no longer fits, until not even 64 bytes do: what the
# address space and the heap have left is taken.
FILL = r"""
def fill():
    blocks, size = [], 1 << 26
    while size >= 64:
        try:
            blocks.append(np.empty(size // 8))
        except MemoryError:
            size //= 2
    return blocks
"""

CHILD = r"""
import datetime as dt, json, resource, sys
import numpy as np
from vellumar import OwnerCategory, SingleTimeSeries, Store

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
N = 50_000

def series(k):
    return SingleTimeSeries(T0, "PT1H", np.arange(N, dtype=np.float64) + k * 1e6, f"s{k}")

def in_use():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

path, compression = sys.argv[1], sys.argv[2]
with Store.create(path, compression=compression, compression_level=1 if compression == "deflate" else 0) as s:
    s.add_time_series_bulk([{"owner_id": k, "owner_type": "Bus", "owner_category": OwnerCategory.Component,
                             "time_series": series(k)} for k in range(20)])
    # Another length: a dataset of its own, read first so that the cache takes its budget before
    # the limits.
    s.add_time_series(99, "Bus", OwnerCategory.Component,
                      SingleTimeSeries(T0, "PT1H", np.zeros(10), "short"))
_, hard = resource.getrlimit(resource.RLIMIT_AS)
outcomes = []
added = [100]

def add_next(s, value=None):
    added[0] += 1
    k = added[0]
    return s.add_time_series(k, "Bus", OwnerCategory.Component, value or series(k)), k

""" + FILL + r"""
# The reads' result alone takes 8 MB: at 8 MiB they get through or not by the heap's layout of the
# moment, at 32 MiB always. Memory the heap holds free serves them too, so the last pass fills the
# heap as well before each call.
for margin, heap_full in [(0, False), (8 << 20, False), (32 << 20, False), (0, True)]:
    s = Store.open(path)
    s.read_by_id(21)  # the short series: the cache's budget is taken before the limit
    fresh = series(added[0] + 1)
    calls = [("read", lambda: s.read_by_ids(list(range(1, 21)))), ("list", lambda: s.list_metadata()),
             ("add", lambda: add_next(s, fresh))]
    for name, call in calls:
        resource.setrlimit(resource.RLIMIT_AS, (in_use() + margin, hard))
        blocks = fill() if heap_full else []
        try:
            call()
            outcome = "ok"
        except MemoryError:
            outcome = "memory"
        except Exception as e:
            outcome = f"{type(e).__name__}: {e}"
        finally:
            del blocks
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        outcomes.append([name, f"{margin >> 20}{' heap full' if heap_full else ''}", outcome])
        # Memory is back: the same handle reads, takes a new series and reads it back.
        assert np.array_equal(np.asarray(s.read_by_id(7).data), np.asarray(series(6).data)), (name, margin)
        sid, k = add_next(s)
        assert np.array_equal(np.asarray(s.read_by_id(sid).data), np.asarray(series(k).data)), (name, margin)
    s.close()
print(json.dumps(outcomes))
"""


def test_running_out_of_memory_is_memory_error_and_the_handle_works_again(tmp_path):
    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "s.h5"), "deflate"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    outcomes = json.loads(done.stdout)
    wrong = [o for o in outcomes if o[2] not in ("ok", "memory")]
    assert wrong == []
    # The limits reached the reads, which got through once there was room.
    assert {"memory", "ok"} <= {o[2] for o in outcomes if o[0] == "read"}


LONE = r"""
import datetime as dt, json, sys
import numpy as np
from vellumar import OwnerCategory, SingleTimeSeries, Store

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
N = 120_000
path, call = sys.argv[1], sys.argv[2]
values = np.arange(N, dtype=np.float64) * 0.5
if call == "make":
    with Store.create(path, compression="deflate", compression_level=1) as s:
        s.add_time_series(1, "Bus", OwnerCategory.Component, SingleTimeSeries(T0, "PT1M", values, "lone"))
    sys.exit(0)

def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))

s = Store.open(path, read_only=True)
day = T0 + dt.timedelta(minutes=N // 2)
calls = {
    "read": lambda: np.array_equal(np.asarray(s.read_by_id(1).data), values),
    "window": lambda: np.array_equal(np.asarray(s.read_by_id(1, start_time=day, len=1440).data),
                                     values[N // 2:N // 2 + 1440]),
    "read_by_ids": lambda: np.array_equal(np.asarray(s.read_by_ids([1])[0].data), values),
    "verify": lambda: s.verify_integrity()["ok"],
}
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = peak()
right = calls[call]()
print(json.dumps({"right": bool(right), "grew": peak() - base}))
"""


def test_a_lone_series_of_120000_steps_costs_its_own_values_not_its_datasets(tmp_path):
    # Alone, the series takes one column of a 1,000-column dataset: 960 MB decoded whole.
    path = str(tmp_path / "lone.h5")
    made = subprocess.run([sys.executable, "-c", LONE, path, "make"], capture_output=True, text=True, timeout=300)
    assert made.returncode == 0, made.stderr
    for call in ["read", "window", "read_by_ids", "verify"]:
        done = subprocess.run([sys.executable, "-c", LONE, path, call], capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        got = json.loads(done.stdout.strip().splitlines()[-1])
        assert got["right"], call
        assert got["grew"] <= 256 << 20, (call, got["grew"] >> 20)


# A deflated store of 1,000 series of 2,000 steps made by one bulk add, opened by a process whose
# address space is then filled with numpy blocks until nothing more fits, with a few KiB given back:
# each read or removal there succeeds or raises MemoryError (never a crash, never another error,
# never "not found"), and once memory is back the same handle reads. The process that forks the
# trials has not used the library itself, so that each trial's first dataset open allocates afresh.
FILLED = r"""
import datetime as dt, json, os, resource, shutil, signal, sys
import numpy as np
from vellumar import OwnerCategory, SingleTimeSeries, Store

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
SERIES, STEPS = 1000, 2000

def value(k):
    return SingleTimeSeries(T0, "PT1H", np.arange(STEPS, dtype=np.float64) + k * 1e4, f"s{k}")

folder, step = sys.argv[1], sys.argv[2]
path = os.path.join(folder, "s.h5")
if step == "make":
    with Store.create(path, compression="deflate") as s:
        s.add_time_series_bulk([{"owner_id": k, "owner_type": "Bus", "owner_category": OwnerCategory.Component,
                                 "time_series": value(k)} for k in range(SERIES)])
    sys.exit(0)

def in_use():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

""" + FILL + r"""
CALLS = {
    "read_by_id": lambda s: s.read_by_id(6) == value(5),
    "window": lambda s: s.read_by_id(8, start_time=T0 + dt.timedelta(hours=100), len=48).data.tolist()
                        == value(7).data[100:148].tolist(),
    "read_by_ids": lambda s: s.read_by_ids(list(range(1, 21))) == [value(k) for k in range(20)],
    "remove": lambda s: s.remove_by_ids([11]) == 1,
}

def trial(call, given_back, margin):
    work = os.path.join(folder, "trial")
    shutil.rmtree(work, ignore_errors=True)
    os.mkdir(work)
    for name in ("s.h5", "s.h5.sqlite"):
        shutil.copyfile(os.path.join(folder, name), os.path.join(work, name))
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (in_use() + margin, hard))
    s = Store.open(os.path.join(work, "s.h5"))
    blocks = fill()
    while blocks and given_back > 0:
        given_back -= blocks.pop().nbytes
    try:
        outcome = "ok" if CALLS[call](s) else "other values"
    except MemoryError:
        outcome = "memory"
    except Exception as e:
        outcome = f"{type(e).__name__}: {e}"
    del blocks
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    try:
        after = "ok" if s.read_by_id(6) == value(5) else "other values"
    except Exception as e:
        after = f"{type(e).__name__}: {e}"
    return outcome, after

outcomes = []
for margin in (64 << 20, 128 << 20, 256 << 20):
    for given_back in (4096, 8192, 16384, 32768, 65536, 131072):
        for call in CALLS:
            read_end, write_end = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(read_end)
                os.write(write_end, json.dumps(trial(call, given_back, margin)).encode())
                os._exit(0)
            os.close(write_end)
            with os.fdopen(read_end) as f:
                told = f.read()
            _, status = os.waitpid(pid, 0)
            ended = (signal.Signals(os.WTERMSIG(status)).name if os.WIFSIGNALED(status)
                     else f"exit {os.waitstatus_to_exitcode(status)}")
            outcome, after = json.loads(told) if told else (ended, "")
            outcomes.append([call, margin >> 20, given_back, outcome, after])
print(json.dumps(outcomes))
"""


def test_reads_and_removals_with_the_address_space_filled_end_in_memory_error_or_succeed(tmp_path):
    made = subprocess.run([sys.executable, "-c", FILLED, str(tmp_path), "make"], capture_output=True, text=True,
                          timeout=300)
    assert made.returncode == 0, made.stderr
    done = subprocess.run([sys.executable, "-c", FILLED, str(tmp_path), "trials"], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    outcomes = json.loads(done.stdout)
    wrong = [o for o in outcomes if o[3] not in ("ok", "memory") or o[4] != "ok"]
    assert wrong == []
    # The calls met the limit.
    assert "memory" in {o[3] for o in outcomes}


# A process under an address-space limit that made and dropped many small numpy arrays: its
# address space is near the limit while its heap holds hundreds of MiB free. Reads and a
# compaction there are answered as by a process with room, and the same memory then takes 100 MiB
# of new arrays.
FRAGMENTED = r"""
import ctypes, datetime as dt, json, mmap, os, resource, sys
import numpy as np
from vellumar import OwnerCategory, SingleTimeSeries, Store

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
path = sys.argv[1]

def values(k, n):
    return np.arange(n, dtype=np.float64) * 0.25 + k * 1000

with Store.create(path, compression="deflate") as s:
    short = s.add_time_series(1, "Bus", OwnerCategory.Component, SingleTimeSeries(T0, "PT1H", values(1, 100), "short"))
    year = s.add_time_series(2, "Bus", OwnerCategory.Component, SingleTimeSeries(T0, "PT1H", values(2, 8760), "year"))

class Mallinfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                "fsmblks", "uordblks", "fordblks", "keepcost")]
libc = ctypes.CDLL(None)
libc.mallinfo2.restype = Mallinfo2

def in_use():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

s = Store.open(path)
resource.setrlimit(resource.RLIMIT_AS, (in_use() + (400 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
# A few MiB of address space stay free, as a job near its limit has; arrays of 32 KiB, below the
# allocator's threshold for mappings of their own, fill the rest of the limit from the heap.
spare = mmap.mmap(-1, 4 << 20)
made = []
try:
    while True:
        made.append(np.ones(4096))
except MemoryError:
    pass
spare.close()
kept = made[::64] + made[-1:]
del made
facts = {"heap_free": libc.mallinfo2().fordblks}
try:
    mmap.mmap(-1, 16 << 20).close()
    facts["fresh_16MiB"] = True
except OSError:
    facts["fresh_16MiB"] = False
calls = {
    "read_by_id": lambda: np.array_equal(np.asarray(s.read_by_id(short).data), values(1, 100)),
    "window": lambda: np.array_equal(np.asarray(s.read_by_id(year, start_time=T0 + dt.timedelta(hours=100), len=24).data),
                                     values(2, 8760)[100:124]),
    "whole": lambda: np.array_equal(np.asarray(s.read_by_id(year).data), values(2, 8760)),
    "compact": lambda: s.compact() is not False and np.array_equal(np.asarray(s.read_by_id(short).data), values(1, 100)),
    "100 MiB of arrays": lambda: len([np.ones(4096) for _ in range(3200)]) == 3200,
}
outcomes = {}
for name, call in calls.items():
    try:
        outcomes[name] = "right" if call() else "wrong"
    except MemoryError as e:
        outcomes[name] = f"MemoryError: {e}"
print(json.dumps({"facts": facts, "outcomes": outcomes}))
"""


def test_memory_the_heap_holds_free_serves_reads_and_compaction_near_the_limit(tmp_path):
    done = subprocess.run([sys.executable, "-c", FRAGMENTED, str(tmp_path / "s.h5")], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    got = json.loads(done.stdout.strip().splitlines()[-1])
    # The shape: no fresh address space for the library's room, hundreds of MiB free in the heap.
    assert got["facts"]["fresh_16MiB"] is False and got["facts"]["heap_free"] >= 256 << 20, got["facts"]
    assert got["outcomes"] == {name: "right" for name in got["outcomes"]}, got["outcomes"]


# Each call under address-space limits from the process's own size up, in steps of 32 KiB, with
# room kept in the C heap (neither given back nor served by new mappings) so that the limit meets
# the new mappings first: among them SQLite's of its log's index (-shm), which fails with
# "disk I/O error" and errno ENOMEM. Every outcome is "ok" or MemoryError.
UNDER_LIMITS = r"""
import ctypes, datetime as dt, json, os, resource, sys
import numpy as np
from vellumar import OwnerCategory, SingleTimeSeries, Store

folder, call = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.free.argtypes = [ctypes.c_void_p]
T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
value = SingleTimeSeries(T0, "PT1H", np.arange(24.0), "b")
made = os.path.join(folder, "made.h5")
with Store.create(made) as s:
    s.add_time_series(1, "Gen", OwnerCategory.Component, SingleTimeSeries(T0, "PT1H", np.arange(24.0), "a"))

def open_and_add(step):
    with Store.open(made) as s:
        s.add_time_series(step + 2, "Gen", OwnerCategory.Component, value)

CALLS = {"create": lambda step: Store.create(os.path.join(folder, f"new{step}.h5")).close(),
         "open and add": open_and_add}
outcomes = []
for step in range(64):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        libc.mallopt(-3, 16 << 20)  # M_MMAP_THRESHOLD
        libc.mallopt(-1, 1 << 30)  # M_TRIM_THRESHOLD
        room = libc.malloc(8 << 20)
        ctypes.memset(room, 1, 8 << 20)
        libc.free(room)
        with open("/proc/self/statm") as f:
            pages = int(f.read().split()[0])
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (pages * resource.getpagesize() + (step << 15), hard))
        try:
            CALLS[call](step)
            outcome = "ok"
        except MemoryError:
            outcome = "memory"
        except Exception as e:
            outcome = f"{type(e).__name__}: {e}"
        os.write(write_end, outcome.encode()[:4000])
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        outcome = f.read()
    _, status = os.waitpid(pid, 0)
    outcomes.append(outcome or f"status {status}")
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("call", ["create", "open and add"])
def test_a_log_index_the_system_cannot_map_for_want_of_memory_is_memory_error(tmp_path, call):
    done = subprocess.run([sys.executable, "-c", UNDER_LIMITS, str(tmp_path), call], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    outcomes = json.loads(done.stdout)
    assert [o for o in outcomes if o not in ("ok", "memory")] == []
    assert {"ok", "memory"} <= set(outcomes)
