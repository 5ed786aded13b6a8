"""Running out of memory in the middle of a store's calls: under address-space limits tight enough
that the C library's allocations fail inside HDF5, SQLite and the engine, a call either succeeds
or raises MemoryError, and once memory is back the same handle reads its series and takes new
ones. Runs in a child interpreter, whose limit the test module's own process never shares."""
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
N = 20_000

def series(k):
    return SingleTimeSeries(T0, "PT1H", np.arange(N, dtype=np.float64) + k * 1e6, f"s{k}")

def in_use():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

path, compression = sys.argv[1], sys.argv[2]
with Store.create(path, compression=compression, compression_level=1 if compression == "deflate" else 0) as s:
    s.add_time_series_bulk([{"owner_id": k, "owner_type": "Bus", "owner_category": OwnerCategory.Component,
                             "time_series": series(k)} for k in range(40)])
_, hard = resource.getrlimit(resource.RLIMIT_AS)
outcomes = []
added = 100
for margin in range(0, 48 << 20, 1 << 20):
    s = Store.open(path)
    s.read_by_id(1)  # the cache's budget is taken before the limit
    calls = [("read", lambda: s.read_by_id(7)), ("list", lambda: s.list_metadata()),
             ("add", lambda: s.add_time_series(added, "Bus", OwnerCategory.Component, series(added)))]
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
        added += 1
        sid = s.add_time_series(added, "Bus", OwnerCategory.Component, series(added))
        assert np.array_equal(np.asarray(s.read_by_id(sid).data), np.asarray(series(added).data)), (name, margin)
    s.close()
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("compression", ["none", "deflate"])
def test_running_out_of_memory_is_memory_error_and_the_handle_works_again(tmp_path, compression):
    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "s.h5"), compression],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    outcomes = json.loads(done.stdout)
    wrong = [o for o in outcomes if o[2] not in ("ok", "memory")]
    assert wrong == []
    # The limits reached every call, and each call got through once there was room.
    for name in ("read", "list", "add"):
        assert {"memory", "ok"} <= {o[2] for o in outcomes if o[0] == name}, name
