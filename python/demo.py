"""What a user of vellumar does on a first day: make a store file, fill it with a few hundred hourly
series for several owners in one transaction, find some of them again, read one whole and by
window, and read the same series back after reopening the file read-only."""
import datetime as dt
import os
import tempfile

import numpy as np

import vellumar
from vellumar import OwnerCategory, SingleTimeSeries, Store

OWNERS = {"Generator": range(1, 61), "Load": range(101, 141)}  # 100 owners of two types
NAMES = ("active_power", "reactive_power", "max_active_power")  # three series per owner
START = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
HOURS = 24 * 28  # four weeks, hourly


def profile(owner_id, name):
    hours = np.arange(HOURS)
    daily = np.sin(hours * 2 * np.pi / 24)
    return 100.0 + owner_id % 17 + 20.0 * daily + (5.0 if name.startswith("max") else 0.0)


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "grid.h5")
        items = [
            {
                "owner_id": owner_id,
                "owner_type": owner_type,
                "owner_category": OwnerCategory.Component,
                "time_series": SingleTimeSeries(START, "PT1H", profile(owner_id, name), name, units="MW"),
                "features": {"scenario": "base", "year": 2024},
            }
            for owner_type, ids in OWNERS.items()
            for owner_id in ids
            for name in NAMES
        ]

        with Store.create(path) as store:
            with store.transaction():
                ids = store.add_time_series_bulk(items)
            generators = store.list_metadata(owner_type="Generator", name="active_power", features={"year": 2024})
            first = min(generators, key=lambda r: r["owner_id"])
            whole = store.read_by_id(first["id"])
            week = store.read_by_id(first["id"], start_time=START + dt.timedelta(days=7), len=24 * 7)
            distinct = len({row["data_hash"] for row in store.list_metadata()})

        with Store.open(path, read_only=True) as again:
            reread = again.read_by_id(first["id"])
            names = again.list_names(owner_type="Load")

        sizes = os.path.getsize(path) + os.path.getsize(path + ".sqlite")
        print(f"vellumar {vellumar.__version__}: created {os.path.basename(path)} in a temporary folder")
        print(f"added {len(ids)} hourly series of {HOURS} steps for {sum(map(len, OWNERS.values()))} owners "
              f"in one transaction (kept as {distinct} distinct arrays, equal values stored once; {sizes / 1e6:.1f} MB on disk)")
        print(f"the filter owner_type='Generator', name='active_power', features={{'year': 2024}} "
              f"matched {len(generators)} series")
        print(f"read series {first['id']} whole: {whole.length} steps from {whole.initial_timestamp:%Y-%m-%d %H:%M} "
              f"UTC, mean {whole.data.mean():.2f} {whole.units}")
        print(f"read its second week as a window: {week.length} steps from "
              f"{week.initial_timestamp:%Y-%m-%d %H:%M} UTC, equal to the slice of the whole: "
              f"{bool(np.array_equal(week.data, whole.data[24 * 7:24 * 14]))}")
        print(f"reopened read-only: the series reads back equal: {reread == whole}; "
              f"Load owners hold the series {', '.join(names)}")


if __name__ == "__main__":
    main()
