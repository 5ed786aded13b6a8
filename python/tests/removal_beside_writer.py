"""Removals beside another program whose connection holds the catalogue's write lock for a while
(0.5, 1, 2 and 3 s by default), then commits: how many returned, how many were refused, and
whether a fresh process finds each returned removal and the other program's commit. Runs with
whichever vellumar module is on the path:

    python removal_beside_writer.py [--runs N] [--holds 0.5,1,2,3]
"""
import argparse
import datetime as dt
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import vellumar
from vellumar import OwnerCategory, SingleTimeSeries, Store

# The other program of the tests: it holds the catalogue's write lock for the seconds given, then commits.
from test_beside_other_programs import OTHER_WRITER  # noqa: E402

C = OwnerCategory.Component
T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)


# What a fresh process finds: the names left and whether the other program's commit is there.
FRESH_LOOK = """
import sys
from vellumar import Store
with Store.open(sys.argv[1], read_only=True) as s:
    names = sorted(m["name"] for m in s.list_metadata())
    print(",".join(names), s.get_store_attribute("other program") == "its commit")
"""

CALLS = {
    "remove_by_ids": lambda s: s.remove_by_ids([m["id"] for m in s.list_metadata(name="a")]),
    "remove_by_filter": lambda s: s.remove_by_filter(name="a"),
}


def trial(folder, call, hold):
    """One removal beside a writer holding the lock for `hold` s: (outcome, seconds, fresh look)."""
    path = os.path.join(folder, "s.h5")
    with Store.create(path) as s:
        for i, name in enumerate(["a", "b"]):
            s.add_time_series(i + 1, "Gen", C, SingleTimeSeries(T0, "PT1H", np.arange(24.0) + i, name))
    s = Store.open(path)
    other = subprocess.Popen([sys.executable, "-c", OTHER_WRITER, path + ".sqlite", str(hold)],
                             stdout=subprocess.PIPE, text=True)
    assert other.stdout.readline() == "held\n"
    start = time.monotonic()
    try:
        CALLS[call](s)
        outcome = "returned"
    except vellumar.TimeSeriesError as e:
        outcome = "refused: " + type(e).__name__ + ": " + str(e).split(" (")[0][-60:]
    took = time.monotonic() - start
    other.wait(30)
    s.close()
    look = subprocess.run([sys.executable, "-c", FRESH_LOOK, path], capture_output=True, text=True)
    for f in os.listdir(folder):
        os.remove(os.path.join(folder, f))
    return outcome, took, look.stdout.strip() or look.stderr.strip()[-200:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--holds", default="0.5,1,2,3")
    args = parser.parse_args()
    print(f"vellumar {vellumar.__file__}")
    print(f"{'call':18} {'hold s':>6} {'returned':>8} {'refused':>7} {'wrong':>5} {'longest s':>9}  refusals")
    with tempfile.TemporaryDirectory() as folder:
        for call in CALLS:
            for hold in (float(h) for h in args.holds.split(",")):
                returned = refused = lost = 0
                longest = 0.0
                texts = set()
                for _ in range(args.runs):
                    outcome, took, look = trial(folder, call, hold)
                    longest = max(longest, took)
                    names, other = (look.split(" ") + ["", ""])[:2]
                    if outcome == "returned":
                        returned += 1
                        # A returned removal and the other program's commit must both be there.
                        lost += names != "b" or other != "True"
                    else:
                        refused += 1
                        texts.add(outcome)
                        lost += names != "a,b" or other != "True"
                print(f"{call:18} {hold:6.1f} {returned:8} {refused:7} {lost:5} {longest:9.2f}  "
                      f"{'; '.join(sorted(texts))}")


if __name__ == "__main__":
    main()
