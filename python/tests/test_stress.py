"""A short run of the multi-process stress test (python/tests/stress_store.py; tools/stress-test.sh
runs it at length): one writer adding, removing, compacting and saving onto its own path and
onto fresh paths, readers opening read-only, a copier taking `open_copy` of the live store and of
stores held on fresh paths, a saver creating, holding and saving stores onto the fresh paths the
writer also saves to, and forked children of the writer trying to open or replace the store it
holds. Every returned call of the writer and the saver, every read, every listing and every copy
is checked afterwards. Readers and copiers may meet the lock conflict, a copy may give up on a
store its writer kept changing, and a call onto a fresh path may meet another process's store
there; any other error fails."""
import pytest

from stress_store import History, Outcome, run

SECONDS = 12
# More copiers and savers than the tool's defaults (2 and 1): saves onto paths whose catalogue a
# copier is reading meet the readers they must fold the old log beside.
COPIERS = 4
SAVERS = 3


def test_several_processes_on_one_store(tmp_path):
    outcome = run(str(tmp_path), SECONDS, readers=2, copiers=COPIERS, seed=1, savers=SAVERS)
    print(outcome.report())
    if outcome.failures:
        pytest.fail(outcome.report(), pytrace=False)
    c = outcome.counts
    # The run did what it is for: the writer swapped files in while the others kept trying.
    assert c["calls"] > 0 and c["compactions"] + c["swaps"] > 0 and c["probes"] > 0
    assert c["reader_opens"] + c["reader_conflicts"] > 0 and c["copies"] + c["copy_conflicts"] + c["copies_outran"] > 0
    assert c["fresh_paths"] > 0 and c["fresh_ok"] > 0


def line(ev, t, **fields):
    return dict(fields, ev=ev, t=t)


# The writer's log of a short history: s0 added with the catalogue attached (durable at 2), s1
# and s2 added with it in memory (s1 saved at 7, s2 lost at the close at 9), s0 removed from 10
# to 11.
HISTORY = [line("open", 0, mode="attached"), line("add-begin", 1, ks=[0]), line("add", 2, ks=[0]),
           line("close", 3), line("open", 4, mode="memory"), line("add-begin", 5, ks=[1]), line("add", 5.5, ks=[1]),
           line("persist-begin", 6), line("persist", 7), line("add-begin", 8, ks=[2]), line("add", 8.5, ks=[2]),
           line("close", 9), line("open", 9.5, mode="attached"), line("remove-begin", 10, ks=[0]),
           line("remove", 11, ks=[0], n=1), line("close", 12)]
LISTINGS = [
    # (seen from, seen until, listed, the failures the check finds)
    (0.5, 1.5, [], []),
    (0.5, 1.5, [0], []),  # its add was under way
    (1.5, 2.5, [], []),
    (2.5, 3, [], ["did not list series s0"]),
    (0.2, 0.4, [0], ["listed series s0"]),
    (5.6, 5.9, [0], []),
    (5.6, 5.9, [0, 1], ["listed series s1"]),  # not on disk before its save
    (6.2, 6.8, [0, 1], []),  # the save was under way
    (7.5, 7.8, [0], ["did not list series s1"]),
    (8.6, 8.8, [0, 1, 2], ["listed series s2"]),  # never saved
    (10.2, 10.8, [1], []),
    (11.5, 12, [0, 1], ["listed series s0"]),
]


@pytest.mark.parametrize("t0, t1, listed, expected", LISTINGS)
def test_a_listing_must_be_a_state_the_writers_log_allows(t0, t1, listed, expected):
    outcome = Outcome()
    history = History(HISTORY, outcome)
    history.check({"role": "reader", "t0": t0, "t1": t1, "ks": listed}, outcome)
    assert [text.split("reader ")[1].split(",")[0] for text in outcome.failures] == expected
    assert history.durable == {1}
