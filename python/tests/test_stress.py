"""A short run of the multi-process stress test (python/tests/stress_store.py; tools/stress-test.sh
runs it at length): one writer adding, removing, compacting and saving onto its own path, readers
opening read-only, a copier taking `open_copy` of the live store, and forked children of the
writer trying to open or replace the store it holds. Every returned call of the writer, every
read, every listing and every copy is checked afterwards; the lock conflict is the only error
allowed, and only to readers and copiers."""
import pytest

from stress_store import run

SECONDS = 12


def test_several_processes_on_one_store(tmp_path):
    outcome = run(str(tmp_path), SECONDS, readers=2, copiers=1, seed=1)
    print(outcome.report())
    if outcome.failures:
        pytest.fail(outcome.report(), pytrace=False)
    c = outcome.counts
    # The run did what it is for: the writer swapped files in while the others kept trying.
    assert c["calls"] > 0 and c["compactions"] + c["swaps"] > 0 and c["probes"] > 0
    assert c["reader_opens"] + c["reader_conflicts"] > 0 and c["copies"] + c["copy_conflicts"] > 0
