"""Every store call with one allocation failing (points spread over the call and its last three,
where what runs on the way out of a call allocates), both compressions: the call succeeds or
raises MemoryError, the same handle then reads, adds, removes and compacts, and a process that
never held the store finds it sound with every returned series intact. Then the same calls with
runs of failures (the next 10 allocations, or all until the call returns), each point followed by
either the same handle working on or a close alone. The whole sweep, every allocation of every
call, is tools/oom-sweep-python.sh; oom_sweep.py says what a point checks."""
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


def sweep(*arguments):
    """The counts of each sweep of oom_sweep.py run with `arguments`, by (call, compression, run,
    after)."""
    argv, env = oom_sweep.command(*arguments, "--workers", "3")
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=600,
                          cwd=os.path.dirname(oom_sweep.__file__))
    assert done.returncode == 0, done.stderr[-4000:]
    counts = [json.loads(line) for line in done.stdout.splitlines()]
    return {(c["call"], c["compression"], c["run"], c["after"]): c for c in counts}


@pytest.fixture(scope="module")
def swept():
    """The counts of every call with single failures, by (call, compression, run, after)."""
    return sweep("--spread", str(SPREAD))


def faults(counts):
    """The points of a sweep that were not sound, by kind."""
    return {kind: counts[kind] for kind in oom_sweep.FAULTS if counts[kind]}


# Faults that these points still meet, each with the calls it shows in. (HDF5's property lists
# that an allocation failure leaves broken for the process are counted apart by oom_sweep.py.)
KNOWN_FAULTS = {
}


@pytest.mark.parametrize("compression", oom_sweep.COMPRESSIONS)
@pytest.mark.parametrize("call", [pytest.param(c, marks=pytest.mark.xfail(reason=KNOWN_FAULTS[c], strict=False))
                                  if c in KNOWN_FAULTS else c for c in oom_sweep.CALLS])
def test_a_call_with_an_allocation_failing_succeeds_or_raises_memory_error(swept, call, compression):
    counts = swept[(call, compression, "1", "handle")]
    # Every point was reached: the call allocates, and the failure fired inside it.
    assert counts["points"] >= min(SPREAD, counts["allocations"]), counts
    assert not faults(counts), counts["shown"]


RUN_SPREAD = 2


@pytest.fixture(scope="module")
def swept_runs():
    """The counts of every call with runs of failures, each point followed by the same handle
    working on or by a close alone, by (call, compression, run, after)."""
    return sweep("--spread", str(RUN_SPREAD), "--runs", "10,all", "--after", ",".join(oom_sweep.AFTERS))


# Faults that runs of failures still meet, by call: the kinds of point they give (oom_sweep.py
# says what each kind is) and what they are. A call counts as sound when it gives none of them;
# a kind not named here fails the test.
CONSEQUENCE = "HDF5 reports the consequence of the failed allocation, not the allocation: IntegrityError"
SEGV = "HDF5 1.10 ends the process on SIGSEGV closing or creating its objects while allocations keep failing"
REFUSES = "the array file takes no more changes after a failed write, though the call returned or was whole"
KNOWN_RUN_FAULTS = {
    "add": ({"error", "crash", "handle"}, f"{CONSEQUENCE}; {SEGV}; {REFUSES}"),
    "add_bulk": ({"error", "crash", "unsound"}, f"{CONSEQUENCE}; {SEGV}; a packed dataset left without its hash "
                                                "dataset makes every later open fail"),
    "commit": ({"error", "handle"}, f"{CONSEQUENCE}; {REFUSES}"),
    "compact": ({"error", "crash"}, f"{CONSEQUENCE}; {SEGV}"),
    "create": ({"error"}, CONSEQUENCE),
    "open_copy": ({"error"}, CONSEQUENCE),
    "open_read_only": ({"error"}, CONSEQUENCE),
    "open_writable": ({"error"}, CONSEQUENCE),
    "persist_to": ({"error", "crash"}, f"{CONSEQUENCE}; {SEGV}"),
    "read_by_id": ({"error"}, CONSEQUENCE),
    "read_by_ids": ({"error"}, CONSEQUENCE),
    "read_window": ({"error"}, CONSEQUENCE),
    "remove_by_ids": ({"handle"}, REFUSES),
    "static_reader": ({"crash"}, SEGV),
    "verify_integrity": ({"handle"}, "verify_integrity reports damage when HDF5 ran out of memory"),
}


@pytest.mark.parametrize("after", oom_sweep.AFTERS)
@pytest.mark.parametrize("run", ["10", "all"])
@pytest.mark.parametrize("compression", oom_sweep.COMPRESSIONS)
@pytest.mark.parametrize("call", list(oom_sweep.CALLS))
def test_a_call_with_a_run_of_allocations_failing_succeeds_or_raises_memory_error(swept_runs, call, compression,
                                                                                  run, after):
    counts = swept_runs[(call, compression, run, after)]
    assert counts["points"] >= min(RUN_SPREAD, counts["allocations"]), counts
    known, reason = KNOWN_RUN_FAULTS.get(call, (set(), ""))
    found = faults(counts)
    assert set(found) <= known, counts["shown"]
    if found:
        pytest.xfail(f"{reason}: {found} of {counts['points']} points; first: {counts['shown'][0]['what']}")


ADDS_SPREAD = 60


@pytest.fixture(scope="module")
def swept_adds():
    """The counts of an add with every allocation failing from each of its points until it returns,
    each point followed by three adds of the same handle, by (call, compression, run, after)."""
    return sweep("--calls", "add", "--spread", str(ADDS_SPREAD), "--runs", "all", "--after", "adds")


# However an add that ran out of memory for good left the library's state of the file, the same
# handle's next three adds each add or raise MemoryError, never report damage, and a process that
# never held the store reads every series whose add returned.
@pytest.mark.parametrize("compression", oom_sweep.COMPRESSIONS)
def test_the_same_handle_adds_again_after_an_add_ran_out_of_memory(swept_adds, compression):
    counts = swept_adds[("add", compression, "all", "adds")]
    assert counts["points"] >= min(ADDS_SPREAD, counts["allocations"]), counts
    assert not faults(counts), counts["shown"]


def test_a_replacing_create_that_runs_out_of_memory_near_its_end_says_which_store_it_left():
    # Runs of ten failures at the last steps of a replacing create (the new array file's open, the
    # new store's handle, the catalogue's write in place): each returns the new store or raises
    # MemoryError with the old store whole at the path, saying so, and nothing beside it.
    counts = sweep("--calls", "create_overwrite", "--compressions", "none", "--runs", "10", "--span", "85,92",
                   "--every", "3", "--failures-keep-old")[("create_overwrite", "none", "10", "handle")]
    assert counts["memory"] > 0, counts
    assert not faults(counts), counts["shown"]


def test_a_replacing_create_whose_catalogue_a_rename_puts_in_place_keeps_the_old_store_when_memory_runs_out():
    # The catalogue there has pages of another size in WAL mode, so the new one takes its name by a
    # rename. Every allocation failing from a point in the create's last fifth until it returns:
    # each point returns the new store or raises MemoryError with the old store whole at the path,
    # also where the failure comes after the rename, and nothing beside it.
    counts = sweep("--calls", "create_overwrite_renamed", "--compressions", "none", "--runs", "all",
                   "--span", "80,100", "--every", "7",
                   "--failures-keep-old")[("create_overwrite_renamed", "none", "all", "handle")]
    assert counts["memory"] > 0, counts
    assert not faults(counts), counts["shown"]


BLOCK_SPREAD = 30


@pytest.fixture(scope="module")
def swept_block_commits():
    """The counts of a transaction block's clean exit with allocations failing from points spread over
    it (one, or every one from it on until the exit returns), each point followed by three adds of
    the same handle, by (call, compression, run, after). Every point of it: tools/oom-sweep-python.sh
    1 4 -- --calls commit_block --runs 1,all --after adds."""
    return sweep("--calls", "commit_block", "--spread", str(BLOCK_SPREAD), "--runs", "1,all", "--after", "adds")


# A block whose commit ran out of memory raises with no level left open (the call's failure check),
# the same handle's next three adds each add or raise MemoryError, and a process that never held the
# store reads every series whose add returned and none of the block's.
@pytest.mark.parametrize("run", ["1", "all"])
@pytest.mark.parametrize("compression", oom_sweep.COMPRESSIONS)
def test_a_block_whose_commit_runs_out_of_memory_leaves_no_level_open(swept_block_commits, compression, run):
    counts = swept_block_commits[("commit_block", compression, run, "adds")]
    assert counts["points"] >= min(BLOCK_SPREAD, counts["allocations"]), counts
    assert counts["memory"] > 0, counts
    assert not faults(counts), counts["shown"]


@pytest.mark.parametrize("call", ["create_overwrite_rollback", "create_overwrite_rollback_pages"])
def test_a_replacing_create_into_a_catalogue_in_a_rollback_journal_keeps_the_old_store_when_memory_runs_out(call):
    # The catalogue there is in a rollback journal (with the store's pages, or others), as a user's
    # tool leaves it: the new one is written into it. Every allocation failing from a point in the
    # create's last fifth until it returns: each point returns the new store or raises MemoryError
    # with the old store whole at the path, and nothing beside it.
    counts = sweep("--calls", call, "--compressions", "none", "--runs", "all", "--span", "80,100", "--every", "7",
                   "--failures-keep-old")[(call, "none", "all", "handle")]
    assert counts["memory"] > 0, counts
    assert not faults(counts), counts["shown"]
