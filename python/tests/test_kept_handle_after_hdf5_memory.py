"""The handle that created a store adds a deflate series while every allocation of the process fails
from a point on until the add returns, at each of its allocations in turn, each point in a child
forked from an interpreter with the allocation-failure library preloaded; then the same handle adds
three more. HDF5 can leave its own memory unsound when an allocation fails while it records freed
file space, so later changes may be refused as MemoryError, but no add is ever called damage, and a
fresh open reads every series whose add returned, exactly."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import oom_sweep

pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizers' allocator")

POINTS = textwrap.dedent("""
    import datetime as dt, json, os, sys
    import numpy as np
    import _vellumar_testing as testing
    from vellumar import OwnerCategory, SingleTimeSeries, Store

    folder, every = sys.argv[1], int(sys.argv[2])
    sys.path.insert(0, sys.argv[3])
    from forked import point_in_child
    T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    C = OwnerCategory.Component
    FAR = 1 << 40

    def values(k):
        return np.arange(500, dtype=np.float64) * 0.5 + k

    def series(name, k):
        return SingleTimeSeries(T0, "PT1H", values(k), name)

    def point(n):
        path = os.path.join(folder, str(n), "s.h5")
        os.makedirs(os.path.dirname(path))
        s = Store.create(path, compression="deflate")
        s.add_time_series(1, "Gen", C, series("a", 1))
        x = series("x", 2)
        seen = {"path": path, "returned": {"a": 1}}
        testing.fail_allocation(n, -1)
        try:
            s.add_time_series(2, "Gen", C, x)
            seen["add"] = "returned"
        except MemoryError:
            seen["add"] = "MemoryError"
        left = testing.allocations_before_failure()
        testing.allocation_failed()
        if seen["add"] == "returned":
            seen["returned"]["x"] = 2
        seen["after"] = []
        for i in range(3):
            name = f"y{i}"
            try:
                s.add_time_series(10 + i, "Gen", C, series(name, 10 + i))
                seen["after"].append("returned")
                seen["returned"][name] = 10 + i
            except MemoryError as e:
                seen["after"].append("refused" if "open the store in a new process" in str(e) else "MemoryError")
            except Exception as e:
                seen["after"].append(f"{type(e).__name__}: {e}")
        return seen, left

    def forked(n):
        crashed = lambda code: {"crashed": code, "path": os.path.join(folder, str(n), "s.h5")}
        return point_in_child(point, n, crashed)

    counted, left = forked(FAR)
    if "escaped" in counted or "crashed" in counted:
        sys.exit(json.dumps(counted))
    total = FAR - left
    points = {n: forked(n)[0] for n in range(1, total + 1, every)}
    print(json.dumps({"allocations": total, "points": points}))
""")


def test_a_kept_handle_adds_again_or_says_memory_error_after_hdf5_ran_out(tmp_path):
    from vellumar import Store
    import numpy as np

    argv = [sys.executable, "-c", POINTS, str(tmp_path), "1", os.path.dirname(os.path.abspath(__file__))]
    done = subprocess.run(argv, env=oom_sweep.preloaded(), capture_output=True, text=True, timeout=1200)
    assert done.returncode == 0, done.stderr[-4000:]
    seen = json.loads(done.stdout)
    wrong, refused, crashed = [], 0, 0
    for n, point in seen["points"].items():
        if "escaped" in point:
            wrong.append((n, point))
            continue
        if "crashed" in point:
            # HDF5 itself crashing in the failing add (a signal inside the library or a heap it
            # corrupted): the process is gone, the store is not.
            crashed += 1
            if point["crashed"] not in (121, 122):
                wrong.append((n, point))
            with Store.open(point["path"], read_only=True) as s:
                if "a" not in {m["name"] for m in s.list_metadata()}:
                    wrong.append((n, "series a lost after a crash"))
            continue
        after = point["after"]
        if any(a not in ("returned", "MemoryError", "refused") for a in after):
            wrong.append((n, point))
        # Once refused, every later change in the process is refused too.
        if "refused" in after and any(a == "returned" for a in after[after.index("refused"):]):
            wrong.append((n, point))
        refused += "refused" in after
        with Store.open(point["path"], read_only=True) as s:
            names = {m["name"]: m for m in s.list_metadata()}
            for name, k in point["returned"].items():
                if name not in names:
                    wrong.append((n, f"{name} returned but is not in the store"))
                    continue
                got = np.asarray(s.read_by_id(names[name]["id"]).data)
                if not np.array_equal(got, np.arange(500, dtype=np.float64) * 0.5 + k):
                    wrong.append((n, f"{name} reads other values"))
    print(f"add of 500 steps, deflate, created handle: {seen['allocations']} allocations, "
          f"{len(seen['points'])} points, {refused} refused changes after, {crashed} crashed in HDF5")
    assert wrong == [], wrong[:3]


# A store whose catalogue is held in memory adds ten series; then an add to another store runs out of
# memory at each of its allocations in turn (ten allocations failing from the point on, in a child
# forked per point) until one leaves the process refusing changes of array files. The child of that
# point saves the memory catalogue's rows there, with persist_catalog onto its own files and with
# persist_to onto another path, and tries the changes that stay refused.
SAVES = textwrap.dedent("""
    import datetime as dt, json, os, sys
    import numpy as np
    import _vellumar_testing as testing
    from vellumar import OwnerCategory, SingleTimeSeries, Store

    folder = sys.argv[1]
    sys.path.insert(0, sys.argv[2])
    from forked import in_child, point_in_child
    T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    C = OwnerCategory.Component
    FAR = 1 << 40

    def series(name, k):
        return SingleTimeSeries(T0, "PT1H", np.arange(500, dtype=np.float64) * 0.5 + k, name)

    def refusal(call):
        try:
            call()
            return "returned"
        except MemoryError as e:
            return str(e) if "new process" in str(e) else "MemoryError"
        except Exception as e:
            return f"{type(e).__name__}: {e}"

    def point(n):
        here = os.path.join(folder, str(n))
        os.makedirs(here)
        kept = os.path.join(here, "kept.h5")
        Store.create(kept).close()
        memory = Store.open(kept, catalog="memory")
        for k in range(10):
            memory.add_time_series(k + 1, "Gen", C, series(f"s{k}", k))
        other = Store.create(os.path.join(here, "other.h5"), compression="deflate")
        other.add_time_series(1, "Gen", C, series("o", 100))
        testing.fail_allocation(n, 10)
        try:
            other.add_time_series(2, "Gen", C, series("p", 101))
        except MemoryError:
            pass
        left = testing.allocations_before_failure()
        testing.allocation_failed()
        seen = {"kept": kept, "copy": os.path.join(here, "copy.h5")}
        seen["create"] = refusal(lambda: Store.create(os.path.join(here, "new.h5")).close())
        if seen["create"] == "returned" or "new process" not in seen["create"]:
            return seen, left
        seen["add"] = refusal(lambda: memory.add_time_series(99, "Gen", C, series("late", 99)))
        seen["forked create"] = in_child(lambda: refusal(lambda: Store.create(os.path.join(here, "forked.h5")).close()))
        seen["persist_catalog"] = refusal(memory.persist_catalog)
        seen["persist_to"] = refusal(lambda: memory.persist_to(seen["copy"]))
        seen["persist_to own"] = refusal(lambda: memory.persist_to(kept))
        seen["persist_arrays_to"] = refusal(lambda: memory.persist_arrays_to(os.path.join(here, "arrays.h5")))
        memory.close()
        return seen, left

    counted, left = point_in_child(point, FAR, lambda code: {"crashed": code})
    if "escaped" in counted or "crashed" in counted:
        sys.exit(json.dumps(counted))
    for n in range(1, FAR - left + 1):
        seen = point_in_child(point, n, lambda code: {"crashed": code})[0]
        if "escaped" in seen:
            sys.exit(json.dumps([n, seen]))
        if "add" in seen:
            print(json.dumps({"point": n, "allocations": FAR - left, **seen}))
            break
    else:
        sys.exit("no point of the add left the process refusing changes of array files")
""")


def test_a_memory_catalog_is_saved_after_the_process_refuses_array_file_changes(tmp_path):
    from vellumar import Store
    import numpy as np

    argv = [sys.executable, "-c", SAVES, str(tmp_path), os.path.dirname(os.path.abspath(__file__))]
    done = subprocess.run(argv, env=oom_sweep.preloaded(), capture_output=True, text=True, timeout=1200)
    assert done.returncode == 0, (done.stdout[-2000:], done.stderr[-4000:])
    seen = json.loads(done.stdout)
    for call in ("persist_catalog", "persist_to", "persist_to own"):
        assert seen[call] == "returned", (call, seen[call])
    # What changes an array file through HDF5 stays refused, in a forked child too, and says what
    # still saves a memory catalogue and that a forked child is no new process.
    for call in ("create", "add", "forked create", "persist_arrays_to"):
        assert "open the store in a new process" in seen[call], (call, seen[call])
        assert "forked from this process inherits this refusal" in seen[call], (call, seen[call])
        assert "persist_catalog writes the catalog beside the HDF5 file" in seen[call], (call, seen[call])
    # A fresh process reads every add that returned, from the store's own files and from the copy.
    for path in (seen["kept"], seen["copy"]):
        with Store.open(path, read_only=True) as s:
            assert s.verify_integrity() == {"ok": True, "errors": []}
            names = {m["name"]: m for m in s.list_metadata()}
            assert sorted(names) == [f"s{k}" for k in range(10)], path
            for k in range(10):
                got = np.asarray(s.read_by_id(names[f"s{k}"]["id"]).data)
                assert np.array_equal(got, np.arange(500, dtype=np.float64) * 0.5 + k), (path, k)
