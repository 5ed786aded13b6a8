"""Overwrites of a store while other programs read its catalogue with SQLite's ordinary open, as
any program would (python/tests/replace_trials.py runs this and more trials at length): every
overwrite that returned leaves exactly its own store at the path, every one that raised leaves a
store that opens and lists the old store or the new one, and the path opens at the end."""
import pytest

from replace_trials import run

OVERWRITES = 15


def test_overwrites_beside_sqlite_readers(tmp_path):
    result = run("readers", str(tmp_path), seconds=120, overwrites=OVERWRITES, pollers=2, variant="ordinary")
    report = "\n".join([result.summary()] + result.details())
    print(report)
    if result.failures():
        pytest.fail(report, pytrace=False)
    writer, pollers = result.writer.counts, result.others["pollers"].counts
    assert writer["overwrites"] == OVERWRITES
    assert writer["returned"] + sum(result.writer.refused.values()) == OVERWRITES
    assert pollers["reads"] + pollers["sqlite_errors"] > 0
