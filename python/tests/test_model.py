"""The randomized model test on a few fixed seeds (python/tests/model_run.py runs many): seeded
sequences of adds, bulk adds, transactions, removals, copies, compaction, saves, closes and reopens,
every read checked against a model, the files read independently after every close."""
import pytest

from model_store import run_seed

OPS = 25
# Between them these runs reach every operation. In (17, "deflate") single adds into a year-long
# deflated dataset and removals free file space, and the hash rows of a new pack key's dataset are
# then placed in it: the rows never written must still read as zeros.
RUNS = [(17, "deflate"), (7, "deflate"), (11, "deflate"), (3, "deflate"), (0, "none"), (5, "none"), (8, "none")]


@pytest.mark.parametrize("seed, compression", RUNS)
def test_store_keeps_to_the_model(tmp_path, seed, compression):
    failure = run_seed(seed, compression, str(tmp_path), OPS)
    assert failure is None, failure.report(OPS)
