"""Whether the calls whose work grows with the number of items cost the same per item at a small
and a large size: a job made of them must stay linear, never quadratic.

Each case runs at a small and a large size and prints its CPU time per item at both, and their
ratio (goal: within 1.2x). Where a plain peer does the same work, its figure from the same run is
printed beside it (the floor):

- adds of small series inside one transaction (file store), per add;
- `import_time_series_associations_openapi` of rows that name one held array, per row, beside
  Python's json.loads of the same document; and a document of empty objects, which is refused
  after it is read, per object;
- `forecast_read` per entry, forecasts with arrays of their own (file store);
- `build_forecast_reader` over forecasts with arrays of their own, and over the views
  `transform_single_time_series` makes; `list_metadata` of NonSequentialTimeSeries on axes of
  their own; `build_static_reader` over PersistentTimeSeries (memory store), per series;
- `clear_time_series` of one owner in a catalogue of n rows, per clear; the same when every
  series has a time axis of its own;
- `list_metadata`, `has_any_time_series` and `remove_by_filter` of one owner named by id and type
  in a catalogue of n rows, per call (memory store; `list_metadata` also on a file store);
- `clear_time_series` of one owner whose series has a time axis and an array of its own, on both
  kinds of store, each clear committed alone or all of them in one transaction, per clear;
- `list_metadata` of the rows with exactly one feature set, each row's set its own, on both kinds
  of store, per call.

    scaling_bench.py [scale=1.0] [directory=$TMPDIR]

A scale below 1 shrinks every size (a quick look); the goal is met only at the full sizes.
"""
import datetime as dt
import json
import os
import sys
import tempfile
import time

import numpy as np

from vellumar import (Deterministic, NonSequentialTimeSeries, OwnerCategory, PersistentTimeSeries, SingleTimeSeries,
                      Store, TimeSeriesType)

START = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
H = dt.timedelta(hours=1)
C = OwnerCategory.Component


def cpu(fn):
    """(CPU seconds of fn, its result)."""
    t0 = time.process_time()
    out = fn()
    return time.process_time() - t0, out


def single(k, length=24):
    return SingleTimeSeries(START, "PT1H", np.arange(length, dtype=np.float64) + k, "load")


def forecast(k, name="f"):
    return Deterministic(START, "PT1H", "PT4H", "PT1H", 8, np.arange(32, dtype=np.float64).reshape(4, 8) + k, name)


def bulk(store, series, owner0=1):
    items = [{"owner_id": owner0 + k, "owner_type": "Bus", "owner_category": C, "time_series": s}
             for k, s in enumerate(series)]
    return store.add_time_series_bulk(items)


def adds_in_one_transaction(n, tmp):
    path = os.path.join(tmp, f"adds{n}.h5")
    series = [single(k) for k in range(n)]
    with Store.create(path, compression="none") as s:
        def run():
            with s.transaction():
                for k, x in enumerate(series):
                    s.add_time_series(k + 1, "Bus", C, x)
        secs, _ = cpu(run)
    os.remove(path)
    os.remove(path + ".sqlite") if os.path.exists(path + ".sqlite") else None
    return secs / n


def import_rows(n):
    s = Store.create(in_memory=True)
    s.add_time_series(0, "Bus", C, single(0))
    row = json.loads(s.export_time_series_associations_openapi())[0]
    rows = []
    for k in range(n):
        r = dict(row)
        r["owner_id"] = k + 1
        r["association_id"] = k + 2  # above the one the store has given
        rows.append(r)
    document = json.dumps(rows)
    del rows
    floor, parsed = cpu(lambda: json.loads(document))
    del parsed
    secs, added = cpu(lambda: s.import_time_series_associations_openapi(document))
    assert added == n
    return secs / n, floor / n


def import_empty_objects(n):
    s = Store.create(in_memory=True)
    document = "[" + ",".join(["{}"] * n) + "]"
    floor, _ = cpu(lambda: json.loads(document))

    def run():
        try:
            s.import_time_series_associations_openapi(document)
        except Exception:  # the first row names no fields: refused once the whole document is read
            return
        raise AssertionError("an empty row was imported")
    secs, _ = cpu(run)
    return secs / n, floor / n


def forecast_read(n, tmp):
    path = os.path.join(tmp, f"forecasts{n}.h5")
    with Store.create(path, compression="none") as s:
        bulk(s, [forecast(k) for k in range(n)])
    with Store.open(path, read_only=True) as s:
        reader = s.build_forecast_reader(TimeSeriesType.Deterministic, "PT1H")
        for r in range(8):  # warm: the decoded copies are made, every issue time read once
            s.forecast_read(reader, START + r * H)
        rounds = 32  # every issue time four times, at every size

        def run():
            for r in range(rounds):
                s.forecast_read(reader, START + (r % 8) * H)
        secs, _ = cpu(run)
    os.remove(path)
    return secs / (rounds * n)


def forecast_reader_build(n, views):
    s = Store.create(in_memory=True)
    if views:
        bulk(s, [single(k, 48) for k in range(n)])
        assert s.transform_single_time_series("PT4H", "PT4H") == n
    else:
        bulk(s, [forecast(k) for k in range(n)])
    secs, _ = cpu(lambda: s.build_forecast_reader(TimeSeriesType.Deterministic, "PT1H"))
    return secs / n


def irregular(n, persistent):
    s = Store.create(in_memory=True)
    kind = PersistentTimeSeries if persistent else NonSequentialTimeSeries
    # Each series on an axis of its own.
    bulk(s, [kind([START + k * H, START + (k + 1) * H, START + (k + 3) * H], np.array([1.0, 2.0, 3.0]) + k, "x")
             for k in range(n)])
    if persistent:
        secs, _ = cpu(lambda: s.build_static_reader(time_series_type=TimeSeriesType.PersistentTimeSeries))
    else:
        secs, rows = cpu(lambda: s.list_metadata(time_series_type=TimeSeriesType.NonSequentialTimeSeries))
        assert len(rows) == n
    return secs / n


def clear_owners(n, axes=False):
    # Every row names one array, so a clear frees none: the figure is the catalogue's. With axes,
    # each owner's series stands on an axis no other row uses, so each clear frees one axis.
    s = Store.create(in_memory=True)
    if axes:
        bulk(s, [NonSequentialTimeSeries([START + k * H, START + (k + 2) * H], np.array([1.0, 2.0]), "x")
                 for k in range(n)])
    else:
        bulk(s, [single(0)] * n)
    clears = min(n, 200)

    def run():
        for k in range(clears):
            s.clear_time_series(owner_id=k + 1, owner_category=C)
    secs, _ = cpu(run)
    return secs / clears


def timed_on_store(name, tmp, fill, run):
    """CPU seconds of `run(store)` on a store `fill(store)` filled: a file store named `name` in
    `tmp` (removed afterwards), or a memory store without `tmp`."""
    path = os.path.join(tmp, name) if tmp else None
    s = Store.create(path, compression="none") if path else Store.create(in_memory=True)
    fill(s)
    secs, _ = cpu(lambda: run(s))
    s.close()
    if path:
        for f in (path, path + ".sqlite"):
            os.remove(f) if os.path.exists(f) else None
    return secs


def clear_own_axes(n, tmp=None, in_transaction=False):
    """Per clear of one owner whose one series stands on a time axis and an array of its own, in a
    store of n such series; every clear committed alone, or all in one transaction."""
    clears = min(n, 100)

    def fill(s):
        bulk(s, [NonSequentialTimeSeries([START + k * H, START + (k + 2) * H], np.array([1.0, 2.0]) + k, "x")
                 for k in range(n)])

    def clear_all(s):
        for k in range(clears):
            s.clear_time_series(owner_id=k + 1, owner_category=C)

    def run(s):
        if in_transaction:
            with s.transaction():
                clear_all(s)
        else:
            clear_all(s)
    return timed_on_store(f"axes{n}.h5", tmp, fill, run) / clears


def exact_features(n, tmp=None):
    """Per `list_metadata(features=..., features_exact=True)` naming one row's own feature set, in
    a catalogue of n rows."""
    calls = min(n, 500)
    wanted = [(k * 7919) % n for k in range(calls)]

    def fill(s):
        s.add_time_series_bulk([{"owner_id": k + 1, "owner_type": "Bus", "owner_category": C,
                                 "time_series": single(0), "features": {"scenario": k}} for k in range(n)])

    def run(s):
        for k in wanted:
            assert len(s.list_metadata(features={"scenario": k}, features_exact=True)) == 1
    return timed_on_store(f"features{n}.h5", tmp, fill, run) / calls


def owner_lookups(call, tmp=None):
    """Per call of `call` on one owner given by id and owner type, in a catalogue of n rows of that
    owner type (one row per owner)."""
    def case(n):
        calls = min(n, 500)
        owners = [1 + (k * 7919) % n for k in range(calls)]  # spread over the catalogue

        def run(s):
            for o in owners:
                call(s, o)
        return timed_on_store(f"owners{n}.h5", tmp, lambda s: bulk(s, [single(0)] * n), run) / calls
    return case


def list_owner(s, o):
    assert len(s.list_metadata(owner_id=o, owner_type="Bus")) == 1


def has_owner(s, o):
    assert s.has_any_time_series(owner_id=o, owner_type="Bus")


def remove_owner(s, o):
    s.remove_by_filter(owner_id=o, owner_type="Bus")


def us(x):
    return f"{x * 1e6:9.2f} us"


def report(name, sizes, figures):
    line = f"{name:58s}"
    for n, (x, _) in zip(sizes, figures):
        line += f" {n:>9,}: {us(x)}  "
    line += f" ratio {figures[-1][0] / figures[0][0]:5.2f}x"
    floors = [f for _, f in figures]
    if floors[0] is not None:
        line += "   (floor " + " / ".join(us(f).strip() for f in floors) + ")"
    print(line, flush=True)


def main(argv):
    scale = float(argv[0]) if argv else 1.0
    directory = argv[1] if len(argv) > 1 else None

    def size(x):
        return max(10, int(x * scale))

    def alone(f):
        return lambda n: (f(n), None)

    with tempfile.TemporaryDirectory(dir=directory) as tmp:
        cases = [
            ("adds in one transaction, per add", 2_000, 64_000, alone(lambda n: adds_in_one_transaction(n, tmp))),
            ("import of rows, per row (floor: json.loads)", 200_000, 1_000_000, import_rows),
            ("import of empty objects, per object (floor: json.loads)", 200_000, 1_000_000, import_empty_objects),
            ("forecast_read, per entry", 2_000, 32_000, alone(lambda n: forecast_read(n, tmp))),
            ("build_forecast_reader, own arrays, per forecast", 2_000, 32_000,
             alone(lambda n: forecast_reader_build(n, False))),
            ("build_forecast_reader, views, per view", 2_000, 32_000, alone(lambda n: forecast_reader_build(n, True))),
            ("list_metadata, NonSequentialTimeSeries, per row", 2_000, 32_000, alone(lambda n: irregular(n, False))),
            ("build_static_reader, PersistentTimeSeries, per series", 2_000, 32_000,
             alone(lambda n: irregular(n, True))),
            ("clear_time_series of one owner, per clear", 1_000, 16_000, 64_000, alone(clear_owners)),
            ("clear_time_series of one owner with time axes, per clear", 1_000, 16_000, 64_000,
             alone(lambda n: clear_owners(n, True))),
            ("list_metadata by owner id and type, per call", 1_000, 16_000, 64_000,
             alone(owner_lookups(list_owner))),
            ("list_metadata by owner id and type, file store, per call", 1_000, 16_000, 64_000,
             alone(owner_lookups(list_owner, tmp))),
            ("has_any_time_series by owner id and type, per call", 1_000, 16_000, 64_000,
             alone(owner_lookups(has_owner))),
            ("remove_by_filter by owner id and type, per call", 1_000, 16_000, 64_000,
             alone(owner_lookups(remove_owner))),
            ("clear, own axis and array, memory store, per clear", 1_000, 4_000, 16_000, alone(clear_own_axes)),
            ("clear, own axis and array, memory store, one transaction", 1_000, 4_000, 16_000,
             alone(lambda n: clear_own_axes(n, in_transaction=True))),
            ("clear, own axis and array, file store, per clear", 1_000, 4_000, 16_000,
             alone(lambda n: clear_own_axes(n, tmp))),
            ("clear, own axis and array, file store, one transaction", 1_000, 4_000, 16_000,
             alone(lambda n: clear_own_axes(n, tmp, True))),
            ("list_metadata with exact features, per call", 1_000, 4_000, 16_000, alone(exact_features)),
            ("list_metadata with exact features, file store, per call", 1_000, 4_000, 16_000,
             alone(lambda n: exact_features(n, tmp))),
        ]
        only = os.environ.get("SCALING_BENCH_ONLY")
        for name, *sizes, f in cases:
            if only and only not in name:
                continue
            sizes = [size(x) for x in sizes]
            report(name, sizes, [f(n) for n in sizes])


if __name__ == "__main__":
    main(sys.argv[1:])
