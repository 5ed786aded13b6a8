"""Every store call with one allocation failing (points spread over the call and its last three,
where what runs on the way out of a call allocates), both compressions: the call succeeds or
raises MemoryError, the same handle then reads, adds, removes and compacts, and a process that
never held the store finds it sound with every returned series intact. The whole sweep, every
allocation of every call, is tools/oom-sweep-python.sh; oom_sweep.py says what a point checks."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import oom_sweep

# The sanitizers bring allocators of their own, which the preloaded library cannot stand in for.
pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizers' allocator")

SPREAD = 6

# Every allocation of a call that binds keyword arguments fails in turn, each in a forked child:
# the call returns or raises MemoryError, and the child ends normally (a bad_alloc raised where
# nothing turns it into MemoryError, on the way out of the call, would end it with SIGABRT).
KEYWORD_CALL = textwrap.dedent("""
    import json, os
    import _vellumar_testing as testing

    def call():
        try:
            testing.to_period(value="PT1H")
            return "returned"
        except MemoryError:
            return "MemoryError"

    testing.fail_allocation(1 << 40)
    call()
    total = (1 << 40) - testing.allocations_before_failure()
    testing.allocation_failed()
    ends = {}
    for n in range(1, total + 2):
        pid = os.fork()
        if pid == 0:
            testing.fail_allocation(n)
            outcome = call()
            fired = testing.allocation_failed()
            os._exit({"returned": 0, "MemoryError": 1}[outcome] + (2 if fired else 0))
        _, status = os.waitpid(pid, 0)
        end = str(os.waitstatus_to_exitcode(status))
        ends[end] = ends.get(end, 0) + 1
    print(json.dumps({"allocations": total, "ends": ends}))
""")


def test_no_allocation_on_the_way_out_of_a_call_ends_the_process():
    done = subprocess.run([sys.executable, "-c", KEYWORD_CALL], env=oom_sweep.preloaded(), capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    # Each point ended in MemoryError (3) or a return despite the failure (2), or, past the call's
    # allocations, in a return without it (0).
    assert seen["allocations"] > 0
    assert set(seen["ends"]) <= {"0", "2", "3"} and "0" in seen["ends"], seen


@pytest.fixture(scope="module")
def swept():
    """The counts of every call by (call, compression)."""
    argv, env = oom_sweep.command("--spread", str(SPREAD), "--workers", "3")
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=600,
                          cwd=os.path.dirname(oom_sweep.__file__))
    assert done.returncode == 0, done.stderr[-4000:]
    counts = [json.loads(line) for line in done.stdout.splitlines()]
    return {(c["call"], c["compression"]): c for c in counts}


# Faults that these points still meet, each with the calls it shows in. (HDF5's property lists
# that an allocation failure leaves broken for the process are counted apart by oom_sweep.py.)
KNOWN_FAULTS = {
}


@pytest.mark.parametrize("compression", oom_sweep.COMPRESSIONS)
@pytest.mark.parametrize("call", [pytest.param(c, marks=pytest.mark.xfail(reason=KNOWN_FAULTS[c], strict=False))
                                  if c in KNOWN_FAULTS else c for c in oom_sweep.CALLS])
def test_a_call_with_an_allocation_failing_succeeds_or_raises_memory_error(swept, call, compression):
    counts = swept[(call, compression)]
    # Every point was reached: the call allocates, and the failure fired inside it.
    assert counts["points"] >= min(SPREAD, counts["allocations"]), counts
    assert counts["other"] == 0, counts["shown"]
