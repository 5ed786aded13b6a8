"""The randomized model test on a few fixed seeds (python/tests/model_run.py runs many): seeded
sequences of adds, bulk adds, transactions, removals, copies, compaction, saves, closes and reopens
on both compressions, every read checked against a model, the files read independently after
every close."""
import pytest

from model_store import run_seed

OPS = 40
# Seeds that between them reach every operation; SEEDS_REUSE also makes a new packed dataset take
# file space that the adds before it freed.
SEEDS = [1, 2, 3]


@pytest.mark.parametrize("compression", ["none", "deflate"])
@pytest.mark.parametrize("seed", SEEDS)
def test_store_keeps_to_the_model(tmp_path, seed, compression):
    failure = run_seed(seed, compression, str(tmp_path), OPS)
    assert failure is None, failure.report(OPS)
