"""Transaction blocks whose inner block raises and whose exit runs out of memory, at each of its
allocations in turn (one failing, or every one from it on until the exit returns), each point in
a child forked from an interpreter with the allocation-failure library preloaded. The caller
catches the inner block's error and adds; then the outer block ends cleanly. The inner exit
either rolled back its own level (the outer level commits what it did before and after) or
ended the whole transaction: then every write is refused until the outer block's exit, which
raises, and nothing of the transaction remains. A fresh open shows the same; the warning never
calls a memory failure IoError nor says that work both remains and does not."""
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

BLOCKS = textwrap.dedent("""
    import datetime as dt, json, os, shutil, sys, warnings
    import numpy as np
    import _vellumar_testing as testing
    import vellumar
    from vellumar import OwnerCategory, SingleTimeSeries, Store

    base, run = sys.argv[1], int(sys.argv[2])
    sys.path.insert(0, sys.argv[3])
    from forked import point_in_child
    T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    C = OwnerCategory.Component
    series = {k: SingleTimeSeries(T0, "PT1H", np.arange(100.0) + i, k) for i, k in enumerate("abc")}
    FAR = 1 << 40

    def names(path):
        with Store.open(path, read_only=True) as s:
            return sorted(m["name"] for m in s.list_metadata())

    def point(n):
        folder = os.path.join(os.path.dirname(base), "points", str(os.getpid()))
        os.makedirs(folder)
        for name in ("s.h5", "s.h5.sqlite"):
            shutil.copy(os.path.join(os.path.dirname(base), name), folder)
        path = os.path.join(folder, "s.h5")
        s = Store.open(path)
        seen = {}
        outer = s.transaction()
        inner = s.transaction()
        outer.__enter__()
        s.add_time_series(1, "Gen", C, series["a"])
        inner.__enter__()
        s.add_time_series(2, "Gen", C, series["b"])
        leave = inner.__exit__  # the bound method is made before memory runs out
        error = KeyError("inner")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            testing.fail_allocation(n, run)
            try:
                leave(KeyError, error, None)
                seen["exit"] = "returned"
            except MemoryError:
                seen["exit"] = "MemoryError"
            left = testing.allocations_before_failure()
            testing.allocation_failed()
        seen["warnings"] = [str(w.message) for w in caught]
        seen["in_transaction"] = s.in_transaction
        try:
            s.add_time_series(3, "Gen", C, series["c"])
            seen["add"] = "returned"
        except vellumar.InvalidParameterError:
            seen["add"] = "refused"
        try:
            outer.__exit__(None, None, None)
            seen["outer"] = "returned"
        except vellumar.TimeSeriesError as e:
            seen["outer"] = type(e).__name__
        seen["after"] = s.in_transaction
        s.close()
        seen["names"] = names(path)
        return seen, left

    def forked(n):
        return point_in_child(point, n, lambda code: {"crashed": code})

    counted, left = forked(FAR)
    if "escaped" in counted or "crashed" in counted:
        sys.exit(json.dumps(counted))
    total = FAR - left
    points = [forked(n)[0] for n in range(1, total + 2)]
    print(json.dumps({"allocations": total, "points": points}))
""")


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    folder = tmp_path_factory.mktemp("blocks")
    path = str(folder / "s.h5")
    with Store.create(path) as s:
        s.add_time_series(9, "Gen", OwnerCategory.Component,
                          SingleTimeSeries(oom_sweep.T0, "PT1H", np.arange(50.0), "base"))
    return path


def settled(point):
    """How the point ended, when it ended soundly; None otherwise."""
    if "escaped" in point or "crashed" in point or point["after"] or not point["in_transaction"]:
        return None
    for text in point["warnings"]:
        if "IoError" in text or ("may retain partial work" in text and "nothing it did remains" in text):
            return None
    if point["add"] == "returned" and point["outer"] == "returned" and point["names"] == ["a", "base", "c"]:
        return "level rolled back"
    if point["add"] == "refused" and point["outer"] == "InvalidParameterError" and point["names"] == ["base"]:
        return "transaction rolled back"
    return None


@pytest.mark.parametrize("run", [1, -1], ids=["one", "all"])
def test_an_inner_block_whose_exit_runs_out_of_memory_settles_its_level(base, run):
    argv = [sys.executable, "-c", BLOCKS, base, str(run), os.path.dirname(os.path.abspath(__file__))]
    done = subprocess.run(argv, env=oom_sweep.preloaded(), capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr[-4000:]
    seen = json.loads(done.stdout)
    ends = {}
    for n, point in enumerate(seen["points"], start=1):
        ends.setdefault(settled(point) or "unsound", []).append(n)
    print("inner exit,", "run" if run < 0 else "one", seen["allocations"], {k: len(v) for k, v in ends.items()})
    unsound = [seen["points"][n - 1] for n in ends.get("unsound", [])]
    assert not unsound, unsound[:3]
    assert "level rolled back" in ends


CLEAN_EXIT = textwrap.dedent("""
    import datetime as dt, json, os, shutil, sys, warnings
    import numpy as np
    import _vellumar_testing as testing
    from vellumar import OwnerCategory, SingleTimeSeries, Store

    base, run, spread = sys.argv[1], int(sys.argv[2]), int(sys.argv[4])
    sys.path.insert(0, sys.argv[3])
    from forked import point_in_child
    T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    C = OwnerCategory.Component
    series = {k: SingleTimeSeries(T0, "PT1H", np.arange(100.0) + i, k) for i, k in enumerate("abc")}
    FAR = 1 << 40

    def point(n):
        folder = os.path.join(os.path.dirname(base), "exits", str(os.getpid()))
        os.makedirs(folder)
        for name in ("s.h5", "s.h5.sqlite"):
            shutil.copy(os.path.join(os.path.dirname(base), name), folder)
        path = os.path.join(folder, "s.h5")
        s = Store.open(path)
        seen = {"path": path}
        block = s.transaction()
        block.__enter__()
        s.add_time_series(1, "Gen", C, series["a"])
        s.add_time_series(2, "Gen", C, series["b"])
        leave = block.__exit__  # the bound method is made before memory runs out
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            testing.fail_allocation(n, run)
            try:
                leave(None, None, None)
                seen["exit"] = "returned"
            except BaseException as e:
                seen["exit"] = type(e).__name__
            left = testing.allocations_before_failure()
            testing.allocation_failed()
        seen["warnings"] = [str(w.message) for w in caught]
        seen["in_transaction"] = s.in_transaction
        try:
            s.add_time_series(3, "Gen", C, series["c"])
            seen["later"] = "returned"
        except MemoryError as e:
            seen["later"] = str(e)
        s.close()
        return seen, left

    def forked(n):
        return point_in_child(point, n, lambda code: {"crashed": code})

    counted, left = forked(FAR)
    if "escaped" in counted or "crashed" in counted:
        sys.exit(json.dumps(counted))
    total = FAR - left
    points = [forked(n)[0] for n in range(1, total + 2, max(1, total // spread))]
    print(json.dumps({"allocations": total, "points": points}))
""")

ROLLBACK_FAILED = ("vellumar transaction rollback failed; the store may retain partial work from the transaction: ",
                   "vellumar transaction rollback ended the whole transaction: ")


def names_at(path):
    with Store.open(path, read_only=True) as s:
        return sorted(m["name"] for m in s.list_metadata())


# The outermost block's clean exit with allocations failing from points spread over it (one, or a run
# of ten, or every one until the exit returns): the exit returns with the block's series kept, or
# raises with no level left open and none of them kept, a rollback that failed too being warned of;
# the add after it returns or raises MemoryError, and a fresh open finds what returned.
@pytest.mark.parametrize("run", [1, 10, -1], ids=["one", "ten", "all"])
def test_a_block_whose_commit_runs_out_of_memory_leaves_no_level_open(base, run):
    argv = [sys.executable, "-c", CLEAN_EXIT, base, str(run), os.path.dirname(os.path.abspath(__file__)), "60"]
    done = subprocess.run(argv, env=oom_sweep.preloaded(), capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr[-4000:]
    seen = json.loads(done.stdout)
    ends = {}
    for point in seen["points"]:
        # A crash inside HDF5, or of the allocator on a heap HDF5's clean-up damaged, is HDF5 1.10's
        # own (see oom_sweep.py): counted apart.
        if point.get("crashed") in (121, 122):
            ends["hdf5 crash"] = ends.get("hdf5 crash", 0) + 1
            continue
        assert "escaped" not in point and "crashed" not in point, point
        assert not point["in_transaction"], point
        assert all(w.startswith(ROLLBACK_FAILED) for w in point["warnings"]), point
        found = names_at(point["path"])
        kept = ["a", "b"] if point["exit"] == "returned" else []
        # After HDF5 1.10 ran out of memory changing the array file, the process may change no array
        # file again (see oom_sweep.py): the later add then raises MemoryError and adds nothing.
        later = ["c"] if point["later"] == "returned" else []
        assert found == sorted(["base", *later, *kept]), point
        end = point["exit"] + (" and warned" if point["warnings"] else "")
        ends[end] = ends.get(end, 0) + 1
    print("clean exit,", run, seen["allocations"], ends)
    assert "MemoryError" in ends or "MemoryError and warned" in ends, ends
