#!/usr/bin/env python3
"""Kills a replacing create that runs out of memory after its catalogue took the name by a rename,
at each of its renames in turn, and opens what each kill left.

The store replaced has a catalogue with pages of another size in WAL mode (as a user's VACUUM
leaves it), so the create renames its new catalogue over the old one. Every allocation fails from
the N-th of the create on (the allocation-failure library preloaded), so that the create fails
after that rename and puts the old store back, by renames. Under strace, a SIGKILL is sent at the
entry of the k-th rename, for every k; a fresh process then opens the store writable and lists it.
Each line shows what the kill left beside the store and what the open found: the old store
(['old']) or the new, empty one ([]), with nothing else left. Needs strace and the module built
with its test module (`make python-testing`).

    .venv/bin/python tools/kill-failing-create-at-renames.py [N]   (default: 40 allocations before the end)
"""
import datetime as dt
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

import numpy as np
import _vellumar_testing as testing
from vellumar import OwnerCategory, SingleTimeSeries, Store

CHILD = r"""
import sys
import _vellumar_testing as testing
from vellumar import Store
path, n = sys.argv[1], int(sys.argv[2])
if n > 0:
    testing.fail_allocation(n, -1)
else:
    testing.fail_allocation(1 << 40, 1)
try:
    Store.create(path, overwrite=True)
    print("returned")
except MemoryError as e:
    print("MemoryError:", e)
print("allocations", (1 << 40) - testing.allocations_before_failure() if n == 0 else n)
testing.allocation_failed()
"""
LOOK = r"""
import sys
from vellumar import Store
with Store.open(sys.argv[1]) as s:
    print(sorted(m["name"] for m in s.list_metadata()))
"""
RENAMES = "trace=rename,renameat,renameat2"


def make_template(folder):
    path = os.path.join(folder, "s.h5")
    with Store.create(path) as s:
        s.add_time_series(1, "Gen", OwnerCategory.Component,
                          SingleTimeSeries(dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc), "PT1H", np.arange(10.0),
                                           "old"))
    db = sqlite3.connect(path + ".sqlite", isolation_level=None)
    for statement in ("PRAGMA journal_mode=DELETE", "PRAGMA page_size=65536", "VACUUM", "PRAGMA journal_mode=WAL"):
        db.execute(statement)
    db.close()


def main():
    root = tempfile.mkdtemp(prefix="vellumar-kill-renames-")
    template = os.path.join(root, "template")
    os.makedirs(template)
    make_template(template)
    env = dict(os.environ, LD_PRELOAD=os.path.join(os.path.dirname(testing.__file__),
                                                   "libvellumar_allocation_failure.so"))

    def fresh(tag):
        folder = os.path.join(root, tag)
        shutil.copytree(template, folder)
        return os.path.join(folder, "s.h5")

    def run(path, n, *strace):
        argv = ["strace", "-f", "-qq", *strace, sys.executable, "-c", CHILD, path, str(n)]
        return subprocess.run(argv, env=env, capture_output=True, text=True).stdout.strip()

    def look(path):
        done = subprocess.run([sys.executable, "-c", LOOK, path], capture_output=True, text=True)
        found = done.stdout.strip() or (done.stderr.strip().splitlines() or ["?"])[-1]
        return found, sorted(os.listdir(os.path.dirname(path)))

    total = int(run(fresh("count"), 0, "-o", "/dev/null").split()[-1])
    n = int(sys.argv[1]) if len(sys.argv) > 1 else total - 40
    trace = os.path.join(root, "trace")
    plain = fresh("plain")
    said = run(plain, n, "-e", RENAMES, "-o", trace).splitlines()[0]
    renames = [line.split(None, 1)[1].strip() for line in open(trace) if "rename" in line]
    print(f"create: {total} allocations; failing from {n}: {said}")
    print(f"  then: {look(plain)}")
    for line in renames:
        print("  ", line.replace(os.path.dirname(plain) + "/", ""))
    for k in range(1, len(renames) + 2):
        path = fresh(f"kill-{k}")
        run(path, n, "-o", "/dev/null", "-e", RENAMES, "-e", f"inject=rename,renameat,renameat2:signal=KILL:when={k}")
        left = [f for f in sorted(os.listdir(os.path.dirname(path))) if f not in ("s.h5", "s.h5.sqlite")]
        found, after = look(path)
        print(f"kill at rename {k}: left {left} -> open found {found}, files {after}")
    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
