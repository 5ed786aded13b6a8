"""A store held open by one process is never replaced by another: every replacing call of the other
process is refused with the lock conflict and the held store loses nothing. A journal beside the
array file that cannot be rolled back is refused as damage, with its own reason, and one that is
no regular file is refused without blocking."""
import datetime as dt
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vellumar
from vellumar import OwnerCategory, SingleTimeSeries, Store

C = OwnerCategory.Component
T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
# The conflict names this process, which holds the store.
LOCK_CONFLICT = f" is open in another process (process {os.getpid()}), which must close it first"
TEMPORARY = re.compile(r"\.(create|replaced|copy|persist|repack)-[0-9a-f]{16}")


def hourly(name):
    return SingleTimeSeries(T0, "PT1H", np.arange(48.0) + len(name), name)


def run_elsewhere(code, *args, timeout=120):
    """Runs `code` in a new interpreter with `args` in sys.argv[1:]; what it printed."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


# Each replacing call, run by another process against the store at sys.argv[1]; a second store to
# copy from is at sys.argv[2].
REPLACING_CALLS = {
    "create with overwrite": "Store.create(path, overwrite=True).close()",
    "persist_to": "mem.persist_to(path)",
    "persist_arrays_to": "mem.persist_arrays_to(path)",
    "open_without_catalog": "Store.open_without_catalog(path).close()",
    "open_copy onto the path": "Store.open_copy(other, path).close()",
}


@pytest.mark.parametrize("call", REPLACING_CALLS.values(), ids=REPLACING_CALLS.keys())
def test_another_process_never_replaces_a_held_store(tmp_path, call):
    path = str(tmp_path / "held.h5")
    other = str(tmp_path / "other.h5")
    with Store.create(other) as s:
        s.add_time_series(1, "Gen", C, hourly("elsewhere"))
    names = [f"held{i}" for i in range(5)]
    with Store.create(path) as held:
        for i, name in enumerate(names):
            held.add_time_series(i, "Gen", C, hourly(name))
        before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.name.startswith("held.h5")}
        outcome = run_elsewhere(f"""
            import sys, datetime as dt, numpy as np, vellumar
            from vellumar import Store, SingleTimeSeries, OwnerCategory
            path, other = sys.argv[1], sys.argv[2]
            mem = Store.create(in_memory=True)
            mem.add_time_series(9, "Gen", OwnerCategory.Component,
                                SingleTimeSeries(dt.datetime(2024, 1, 1), "PT1H", np.zeros(3), "intruder"))
            try:
                {call}
                print("replaced")
            except vellumar.TimeSeriesError as e:
                print(type(e).__name__, e)
            """, path, other)
        assert outcome.startswith("InvalidParameterError "), outcome
        assert LOCK_CONFLICT in outcome
        assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.name.startswith("held.h5")} == before
        assert not [p.name for p in tmp_path.iterdir() if TEMPORARY.search(p.name)]
        held.add_time_series(5, "Gen", C, hourly("after"))
    with Store.open(path, read_only=True) as again:
        assert sorted(again.list_names()) == sorted(names + ["after"])
        for row in again.list_metadata():
            assert again.read_by_id(row["id"]) == hourly(row["name"])


def hot_store(tmp_path):
    """A closed store of one series, for a journal to be put beside."""
    path = str(tmp_path / "hot.h5")
    with Store.create(path) as s:
        s.add_time_series(1, "Gen", C, hourly("kept"))
    return path


def test_a_journal_that_cannot_be_rolled_back_is_refused_as_damage_naming_it(tmp_path):
    path = hot_store(tmp_path)
    journal = path + "-journal"
    # The header of a journal of an earlier format, saying the file was twice as long.
    with open(journal, "wb") as f:
        f.write(b"VLMJRNL1" + (2 * os.path.getsize(path)).to_bytes(8, "little") + bytes(8))
    before = open(path, "rb").read()
    for read_only in (False, True):
        with pytest.raises(vellumar.IntegrityError) as info:
            Store.open(path, read_only=read_only)
        message = str(info.value)
        assert journal in message
        assert "exclusive lock" not in message and "could not be opened as an HDF5 file" not in message
    assert open(path, "rb").read() == before
    assert os.path.exists(journal)
    os.remove(journal)
    with Store.open(path, read_only=True) as again:
        assert again.list_names() == ["kept"]


def test_a_named_pipe_at_the_journal_is_refused_without_blocking(tmp_path):
    path = hot_store(tmp_path)
    journal = path + "-journal"
    os.mkfifo(journal)
    # In another process, so that a blocking open fails the test by its time limit instead of hanging it.
    outcome = run_elsewhere("""
        import sys, vellumar
        for read_only in (False, True):
            try:
                vellumar.Store.open(sys.argv[1], read_only=read_only).close()
                print("opened")
            except vellumar.TimeSeriesError as e:
                print(type(e).__name__, e)
        """, path, timeout=30)
    lines = outcome.splitlines()
    assert len(lines) == 2
    for line in lines:
        assert line.startswith("IoError "), line
        assert journal + " is not a regular file" in line
    os.remove(journal)
    with Store.open(path) as again:
        assert again.list_names() == ["kept"]
