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

# The reads' result alone takes 8 MB: at 8 MiB they get through or not by the heap's layout of the
# moment, at 32 MiB always.
for margin in [m << 20 for m in (0, 8, 32)]:
    s = Store.open(path)
    s.read_by_id(21)  # the short series: the cache's budget is taken before the limit
    fresh = series(added[0] + 1)
    calls = [("read", lambda: s.read_by_ids(list(range(1, 21)))), ("list", lambda: s.list_metadata()),
             ("add", lambda: add_next(s, fresh))]
    for name, call in calls:
        resource.setrlimit(resource.RLIMIT_AS, (in_use() + margin, hard))
        try:
            call()
            outcome = "ok"
        except MemoryError:
            outcome = "memory"
        except Exception as e:
            outcome = f"{type(e).__name__}: {e}"
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        outcomes.append([name, margin >> 20, outcome])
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

def fill():
    blocks, size = [], 1 << 26
    while size >= 64:
        try:
            blocks.append(np.empty(size // 8))
        except MemoryError:
            size //= 2
    return blocks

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
