"""A long-lived process keeps no open file of a store it closed: reading stores read-only while another
process reads each of them too, or backing up stores it holds with open_copy, leaves as many open files
as before, and a process under a low limit of open files copies as many stores as it likes."""
import datetime as dt
import os
import resource
import subprocess
import sys

import numpy as np

from forked import in_child
from vellumar import OwnerCategory, SingleTimeSeries, Store

C = OwnerCategory.Component
T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)

# Opens each store named on a line of its input read-only, says "open", and closes it at the next line.
HOLDER = """
import sys, vellumar
for line in sys.stdin:
    s = vellumar.Store.open(line.strip(), read_only=True)
    s.list_metadata()
    print("open", flush=True)
    sys.stdin.readline()
    s.close()
"""


def make_store(path):
    with Store.create(path) as s:
        s.add_time_series(1, "Gen", C, SingleTimeSeries(T0, "PT1H", np.arange(24.0), "a"))
    return path


def open_files():
    return sorted(os.readlink(f"/proc/self/fd/{fd}") for fd in os.listdir("/proc/self/fd")
                  if os.path.exists(f"/proc/self/fd/{fd}"))


def test_read_only_closes_beside_another_reader_keep_no_open_file(tmp_path):
    paths = [make_store(str(tmp_path / f"s{i}.h5")) for i in range(10)]
    holder = subprocess.Popen([sys.executable, "-c", HOLDER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        before = open_files()
        for p in paths:
            holder.stdin.write(p + "\n")
            holder.stdin.flush()
            assert holder.stdout.readline().strip() == "open"
            with Store.open(p, read_only=True) as s:
                assert [r["name"] for r in s.list_metadata()] == ["a"]
            holder.stdin.write("\n")
            holder.stdin.flush()
        assert open_files() == before
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)


def test_backups_of_held_stores_keep_no_open_file(tmp_path):
    paths = [make_store(str(tmp_path / f"s{i}.h5")) for i in range(60)]

    def copy_each_under_a_low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))
        before = len(open_files())
        for i, p in enumerate(paths):
            with Store.open(p):
                Store.open_copy(p, str(tmp_path / f"b{i}.h5")).close()
        return [before, len(open_files())]

    before, after = in_child(copy_each_under_a_low_limit)
    assert after == before
    for i in range(len(paths)):
        with Store.open(str(tmp_path / f"b{i}.h5"), read_only=True) as s:
            assert [r["name"] for r in s.list_metadata()] == ["a"]
