"""A randomized model test of a file store: a seeded sequence of operations runs on a store and on a
plain-Python model of what the store must hold, and every read of the store is checked against the
model. After every close the array file and the catalogue are read independently (h5py, sqlite3).

`run_seed` runs one sequence and returns None or a `Failure` that names the seed, the failing
operation, what was expected and the operations that lead there, so that the same seed and
operation count reproduce it."""
import datetime as dt
import os
import random
import re
import sqlite3
import string

import h5py
import numpy as np

import vellumar
from vellumar import OwnerCategory, SingleTimeSeries, Store

UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
RESOLUTIONS = {"PT1H": dt.timedelta(hours=1), "PT30M": dt.timedelta(minutes=30)}
NAMES = ("load", "wind", "solar")
OWNERS = {1: "Generator", 2: "Generator", 3: "Load", 4: "Load", 5: "Bus"}
FEATURES = (None, {"year": 2024}, {"year": 2025, "scenario": "high"})
BASE_LENGTHS = (24, 48)
# A year of hours: each single add into a deflated dataset of this length rewrites (and frees) a
# few thousand chunks.
LONG = 8760
# Lengths of pack keys made during a run: each is a new packed dataset of its own.
NEW_LENGTHS = tuple(range(25, 1000))
CATEGORIES = {"Component": OwnerCategory.Component, "SupplementalAttribute": OwnerCategory.SupplementalAttribute}
HEX = set(string.hexdigits.lower().encode())
NOT_A_ROW = "is neither 64 zero bytes nor 64 lowercase hexadecimal characters"


class Mismatch(Exception):
    """The store answered other than the model says it must."""


class Row:
    """What the model knows of one series: its identity, its owner and its values."""

    __slots__ = ("owner_id", "owner_type", "category", "name", "resolution", "features", "values")

    def __init__(self, owner_id, owner_type, category, name, resolution, features, values):
        self.owner_id, self.owner_type, self.category = owner_id, owner_type, category
        self.name, self.resolution, self.features, self.values = name, resolution, features, values

    def key(self):
        """The identity a store holds at most once."""
        features = tuple(sorted(self.features.items())) if self.features else ()
        return (self.owner_id, self.category, self.name, self.resolution, features)

    def content(self):
        return (len(self.values), self.values.tobytes())

    def series(self):
        return SingleTimeSeries(T0, RESOLUTIONS[self.resolution], self.values, self.name)

    def copied(self, **changes):
        row = Row(self.owner_id, self.owner_type, self.category, self.name, self.resolution, self.features,
                  self.values)
        for field, value in changes.items():
            setattr(row, field, value)
        return row


class Model:
    """The rows a store must hold, by id, with a stack of saved states for open transaction levels."""

    def __init__(self):
        self.rows = {}
        self.levels = []

    def keys(self):
        return {row.key() for row in self.rows.values()}

    def begin(self):
        self.levels.append(dict(self.rows))

    def commit(self):
        self.levels.pop()

    def rollback(self):
        self.rows = self.levels.pop()

    def abandon(self):
        """A close with open levels keeps what the outermost level started from."""
        if self.levels:
            self.rows = self.levels[0]
            self.levels = []

    def distinct_contents(self):
        return {row.content() for row in self.rows.values()}


class Failure:
    def __init__(self, seed, compression, step, op, error, log):
        self.seed, self.compression, self.step, self.op, self.error, self.log = seed, compression, step, op, error, log

    def kind(self):
        """The failure's class: its message with numbers, hashes and paths taken out."""
        text = re.sub(r"/[^\s'\"]+", "<path>", self.error)
        text = re.sub(r"[0-9a-f]{32,}", "<hash>", text)
        text = re.sub(r"n?sts_\w+?(_h)?\b", lambda m: "<dataset>" + (m.group(1) or ""), text)
        text = re.sub(r"\d+", "N", text)
        return text

    def report(self, ops_given):
        lines = [f"seed {self.seed} ({self.compression}): step {self.step} {self.op}: {self.error}",
                 f"  operations after the store was created (compression {self.compression}):"]
        lines += [f"    {i}: {op}" for i, op in enumerate(self.log)]
        lines += [f"    {len(self.log)}: {self.op}: failed",
                 f"  reproduce: python3 python/tests/model_run.py --seeds {self.seed} --ops {ops_given} "
                 f"--compression {self.compression} --verbose"]
        return "\n".join(lines)


def expect(condition, text):
    if not condition:
        raise Mismatch(text)


def expect_raises(kind, call):
    try:
        call()
    except kind:
        return
    except Exception as error:  # noqa: BLE001 - the class is what is checked
        raise Mismatch(f"expected {kind.__name__}, got {type(error).__name__}: {error}") from error
    raise Mismatch(f"expected {kind.__name__}, the call returned")


def feature_dict(value):
    return dict(value) if value else {}


class Runner:
    """One seeded sequence on one store folder."""

    def __init__(self, seed, compression, folder):
        self.rng = random.Random(f"{seed}:{compression}")
        # The checks draw from their own generator, so that the operations of a seed stay the same
        # whatever the checks look at.
        self.check_rng = random.Random(f"checks:{seed}:{compression}")
        self.seed, self.compression, self.folder = seed, compression, folder
        self.model = Model()
        self.generation = 0
        self.path = self.fresh_path("store")
        self.store = None
        self.read_only = False
        self.lengths = list(BASE_LENGTHS)
        self.pool = {}
        self.log = []
        self.partial = ""  # what the running operation has done so far
        # A close abandons an open transaction; arrays that it had put into the array file stay
        # there unreferenced until the next compaction.
        self.orphans_ok = False

    # -- values ------------------------------------------------------------------------------

    def fresh_path(self, stem):
        self.generation += 1
        return os.path.join(self.folder, f"{stem}{self.generation}.h5")

    def values(self, length):
        """Values of a length: often one of a few held before (shared arrays), else new ones."""
        pool = self.pool.setdefault(length, [])
        if pool and self.rng.random() < 0.3:
            return self.rng.choice(pool)
        values = np.round(np.array([self.rng.uniform(-1e3, 1e3) for _ in range(length)]), 3)
        pool.append(values)
        return values

    def new_length(self):
        unused = [n for n in NEW_LENGTHS if n not in self.lengths]
        self.lengths.append(self.rng.choice(unused))
        return self.lengths[-1]

    def pick_length(self):
        draw = self.rng.random()
        if draw < 0.1:
            return self.new_length()
        if draw < 0.15:
            return LONG
        return self.rng.choice(self.lengths)

    def new_row(self, length=None):
        owner_id = self.rng.choice(list(OWNERS))
        category = "Component" if self.rng.random() < 0.85 else "SupplementalAttribute"
        length = length or self.pick_length()
        return Row(owner_id, OWNERS[owner_id], category, self.rng.choice(NAMES), self.rng.choice(list(RESOLUTIONS)),
                   self.rng.choice(FEATURES), self.values(length))

    def free_row(self, taken, length=None):
        """A new row whose identity is not held (tries a few times; None when every try collides)."""
        for _ in range(20):
            row = self.new_row(length)
            if row.key() not in taken:
                return row
        return None

    # -- operations --------------------------------------------------------------------------

    def ops(self):
        """(weight, operation) pairs that fit the store's state."""
        m = self.model
        if self.read_only:
            return [(3, self.op_read_only_refuses), (2, self.op_reopen)]
        ops = [(6, self.op_add), (2, self.op_add_duplicate), (3, self.op_bulk), (3, self.op_remove_ids),
               (1, self.op_remove_missing), (2, self.op_remove_filter), (0.5, self.op_clear_owner), (2, self.op_copy),
               (1, self.op_replace_owner), (1, self.op_write_buffer), (1, self.op_flush), (2, self.op_fault_round)]
        if len(m.levels) < 2:
            ops += [(2, self.op_begin), (1, self.op_transaction_block)]
        if m.levels:
            ops += [(3, self.op_commit), (2, self.op_rollback)]
        else:
            ops += [(1, self.op_compact), (1, self.op_persist), (1, self.op_open_copy), (2, self.op_reopen),
                    (1, self.op_reopen_read_only), (0.3, self.op_overwrite)]
        ops.append((1, self.op_close_in_transaction) if m.levels else (0, None))
        return [(w, op) for w, op in ops if w]

    def add_one(self, row):
        sid = self.store.add_time_series(row.owner_id, row.owner_type, CATEGORIES[row.category], row.series(),
                                         features=feature_dict(row.features))
        expect(sid not in self.model.rows, f"add returned id {sid}, which is held already")
        self.model.rows[sid] = row
        return sid

    def op_add(self):
        row = self.free_row(self.model.keys())
        if row is None:
            return "add: skipped (no free key)"
        sid = self.add_one(row)
        return f"add id {sid} owner {row.owner_id} {row.name} {row.resolution} len {len(row.values)} {row.features}"

    def op_add_duplicate(self):
        if not self.model.rows:
            return "add duplicate: skipped"
        held = self.model.rows[self.rng.choice(list(self.model.rows))]
        row = held.copied(values=self.values(self.pick_length()))
        expect_raises(vellumar.DuplicateTimeSeriesError, lambda: self.store.add_time_series(
            row.owner_id, row.owner_type, CATEGORIES[row.category], row.series(),
            features=feature_dict(row.features)))
        return f"add duplicate of owner {row.owner_id} {row.name}: refused"

    def op_bulk(self):
        taken = set(self.model.keys())
        rows = []
        length = self.pick_length() if self.rng.random() < 0.5 else None
        for _ in range(self.rng.randint(1, 6)):
            row = self.free_row(taken, length)
            if row is not None:
                taken.add(row.key())
                rows.append(row)
        duplicate = bool(rows) and self.rng.random() < 0.15
        if duplicate:
            rows.append(rows[0].copied(values=self.values(len(rows[0].values))))
        items = [{"owner_id": r.owner_id, "owner_type": r.owner_type, "owner_category": CATEGORIES[r.category],
                  "time_series": r.series(), "features": r.features} for r in rows]
        if duplicate:
            expect_raises(vellumar.DuplicateTimeSeriesError, lambda: self.store.add_time_series_bulk(items))
            return f"bulk of {len(rows)} with a duplicate: refused"
        ids = self.store.add_time_series_bulk(items)
        expect(len(ids) == len(rows) and len(set(ids)) == len(ids), f"bulk returned ids {ids} for {len(rows)} items")
        for sid, row in zip(ids, rows):
            expect(sid not in self.model.rows, f"bulk returned id {sid}, which is held already")
            self.model.rows[sid] = row
        return f"bulk ids {ids} lengths {[len(r.values) for r in rows]}"

    def op_remove_ids(self):
        held = list(self.model.rows)
        if not held:
            return "remove ids: skipped"
        ids = self.rng.sample(held, min(len(held), self.rng.randint(1, 3)))
        scoped = self.rng.random() < 0.3 and len({self.model.rows[i].owner_id for i in ids}) == 1 and \
            len({self.model.rows[i].category for i in ids}) == 1
        if scoped:
            row = self.model.rows[ids[0]]
            n = self.store.remove_by_ids(ids + ids[:1], owner_id=row.owner_id,
                                   owner_category=CATEGORIES[row.category])
        else:
            n = self.store.remove_by_ids(ids)
        expect(n == len(ids), f"remove_by_ids removed {n}, expected {len(ids)}")
        for sid in ids:
            del self.model.rows[sid]
        return f"remove ids {ids}" + (" (owner-scoped)" if scoped else "")

    def op_remove_missing(self):
        held = list(self.model.rows)
        missing = max(held, default=0) + 1000
        ids = self.rng.sample(held, min(len(held), 2)) + [missing]
        expect_raises(vellumar.NotFoundError, lambda: self.store.remove_by_ids(ids))
        if held:
            other = next((r for r in self.model.rows.values() if r.owner_id != self.model.rows[held[0]].owner_id), None)
            if other is not None:
                expect_raises(vellumar.OwnerMismatchError, lambda: self.store.remove_by_ids(
                    [held[0]], owner_id=other.owner_id, owner_category=CATEGORIES[self.model.rows[held[0]].category]))
        return f"remove ids {ids} (one missing): refused"

    def op_remove_filter(self):
        choice = self.rng.randrange(4)
        if choice == 0:
            name = self.rng.choice(NAMES)
            kwargs, match = {"name": name}, lambda r: r.name == name
        elif choice == 1:
            owner_id = self.rng.choice(list(OWNERS))
            kwargs = {"owner_id": owner_id, "owner_category": OwnerCategory.Component}
            match = lambda r: r.owner_id == owner_id and r.category == "Component"  # noqa: E731
        elif choice == 2:
            length = self.rng.choice(self.lengths + [LONG])
            kwargs, match = {"length": length}, lambda r: len(r.values) == length
        else:
            kwargs, match = {"features": {"year": 2025}}, lambda r: bool(r.features) and r.features.get("year") == 2025
        if self.rng.random() < 0.6:
            name = self.rng.choice(NAMES)
            kwargs["name"] = name
            first = match
            match = lambda r: first(r) and r.name == name  # noqa: E731
        gone = [sid for sid, row in self.model.rows.items() if match(row)]
        n = self.store.remove_by_filter(**kwargs)
        expect(n == len(gone), f"remove_by_filter({kwargs}) removed {n}, expected {len(gone)}")
        for sid in gone:
            del self.model.rows[sid]
        return f"remove filter {kwargs}: {len(gone)}"

    def op_clear_owner(self):
        owner_id = self.rng.choice(list(OWNERS))
        category = self.rng.choice(list(CATEGORIES))
        gone = [sid for sid, r in self.model.rows.items() if r.owner_id == owner_id and r.category == category]
        n = self.store.clear_time_series(owner_id=owner_id, owner_category=CATEGORIES[category])
        expect(n == len(gone), f"clear_time_series removed {n}, expected {len(gone)}")
        for sid in gone:
            del self.model.rows[sid]
        return f"clear owner {owner_id} {category}: {n}"

    def op_copy(self):
        if not self.model.rows:
            return "copy: skipped"
        src = self.rng.choice(list(self.model.rows))
        row = self.model.rows[src]
        owner_id = self.rng.choice(list(OWNERS))
        new_name = self.rng.choice((None,) + NAMES)
        copy = row.copied(owner_id=owner_id, owner_type=OWNERS[owner_id], name=new_name or row.name)
        call = lambda: self.store.copy_time_series(src, owner_id, OWNERS[owner_id], new_name=new_name)  # noqa: E731
        if copy.key() in self.model.keys():
            expect_raises(vellumar.DuplicateTimeSeriesError, call)
            return f"copy {src} to owner {owner_id} as {new_name}: refused (duplicate)"
        sid = call()
        expect(sid not in self.model.rows, f"copy returned id {sid}, which is held already")
        self.model.rows[sid] = copy
        return f"copy {src} to owner {owner_id} as {new_name}: id {sid}"

    def op_replace_owner(self):
        old, new = self.rng.sample(list(OWNERS), 2)
        moved = [sid for sid, r in self.model.rows.items() if r.owner_id == old and r.category == "Component"]
        staying = {k for sid, r in self.model.rows.items() if sid not in moved for k in [r.key()]}
        if any(self.model.rows[sid].copied(owner_id=new).key() in staying for sid in moved):
            return f"replace owner {old} -> {new}: skipped (would collide)"
        n = self.store.replace_owner(old, new, OwnerCategory.Component)
        expect(n == len(moved), f"replace_owner moved {n}, expected {len(moved)}")
        for sid in moved:
            self.model.rows[sid] = self.model.rows[sid].copied(owner_id=new)
        return f"replace owner {old} -> {new}: {n}"

    def op_write_buffer(self):
        budget = self.rng.choice((1024, 64 * 1024, 134217728))
        self.store.write_buffer_bytes = budget
        expect(self.store.write_buffer_bytes == budget, "write_buffer_bytes did not keep its value")
        return f"write_buffer_bytes = {budget}"

    def op_flush(self):
        self.store.flush()
        return "flush"

    def op_begin(self):
        self.store.begin_transaction()
        self.model.begin()
        return f"begin (depth {len(self.model.levels)})"

    def op_commit(self):
        self.store.commit_transaction()
        self.model.commit()
        return f"commit (depth {len(self.model.levels)})"

    def op_rollback(self):
        self.store.rollback_transaction()
        self.model.rollback()
        return f"rollback (depth {len(self.model.levels)})"

    def op_transaction_block(self):
        """A `with store.transaction()` block of a few adds and a removal, left cleanly or by an
        exception."""
        fail = self.rng.random() < 0.4
        before = dict(self.model.rows)
        done = []
        try:
            with self.store.transaction():
                for _ in range(self.rng.randint(1, 3)):
                    row = self.free_row(self.model.keys())
                    if row is not None:
                        done.append(self.add_one(row))
                if self.model.rows and self.rng.random() < 0.5:
                    gone = self.rng.choice(list(self.model.rows))
                    self.store.remove_by_ids([gone])
                    del self.model.rows[gone]
                    done.append(-gone)
                if fail:
                    raise KeyError("leave the block")
        except KeyError:
            self.model.rows = before
        return f"transaction block {done} " + ("left by an exception" if fail else "committed")

    def op_close_in_transaction(self):
        self.abandon()
        self.close()
        self.open(False)
        return "close with a transaction open, reopen"

    def op_compact(self):
        result = self.store.compact()
        self.orphans_ok = False
        expect(list(result) == ["slots_reclaimed", "datasets_dropped", "feature_sets_reclaimed",
                                "timestamp_sets_reclaimed", "bytes_reclaimed"] and min(result.values()) >= 0,
               f"compact returned {result}")
        return f"compact {result}"

    def op_persist(self):
        dest = self.fresh_path("persisted")
        self.store.persist_to(dest)
        self.check_closed_files(dest)
        with Store.open(dest, read_only=True) as copy:
            self.check_store(copy, full=True)
            expect(copy.verify_integrity() == {"ok": True, "errors": []}, "verify_integrity of a persisted copy")
        return f"persist_to {os.path.basename(dest)}"

    def op_open_copy(self):
        self.close()
        dest = self.fresh_path("copy")
        self.store = Store.open_copy(self.path, dest)
        self.read_only = False
        self.path = dest
        self.after_open()
        return f"close, open_copy to {os.path.basename(dest)}"

    def op_overwrite(self):
        """Close and make a new, empty store in the place of the old one."""
        self.close()
        self.store = Store.create(self.path, compression=self.compression, overwrite=True)
        self.read_only = False
        self.model = Model()
        self.orphans_ok = False
        self.after_open()
        return "close, create over it (overwrite=True)"

    def op_reopen(self):
        self.close()
        self.open(False)
        return "close, reopen"

    def op_reopen_read_only(self):
        self.close()
        self.open(True)
        return "close, reopen read-only"

    def op_read_only_refuses(self):
        row = self.new_row()
        expect_raises(vellumar.ReadOnlyStoreError, lambda: self.store.add_time_series(
            row.owner_id, row.owner_type, CATEGORIES[row.category], row.series()))
        if self.model.rows:
            expect_raises(vellumar.ReadOnlyStoreError, lambda: self.store.remove_by_ids([next(iter(self.model.rows))]))
        return "read-only store refuses an add and a removal"

    def op_fault_round(self):
        """Three single adds into one pack key, one to three removals, a single add of a new key, a
        close and a reopen: the round in which space freed by the adds is reused for new datasets."""
        if self.model.levels:
            return "fault round: skipped (transaction open)"
        length = LONG if self.rng.random() < 0.7 else self.rng.choice(self.lengths)
        added = []
        for _ in range(3):
            row = self.free_row(self.model.keys(), length)
            if row is not None:
                added.append(self.add_one(row))
        self.partial = f"round: adds {added} len {length}"
        held = list(self.model.rows)
        gone = self.rng.sample(held, min(len(held), self.rng.randint(1, 3)))
        if gone:
            self.store.remove_by_ids(gone)
            for sid in gone:
                del self.model.rows[sid]
        row = self.free_row(self.model.keys(), self.new_length())
        new = self.add_one(row) if row is not None else None
        self.partial += f", remove {gone}, add {new} len {self.lengths[-1]}, then close"
        self.close()
        self.open(False)
        return f"round: adds {added} len {length}, remove {gone}, add {new} len {self.lengths[-1]}, close, reopen"

    # -- opening and closing -----------------------------------------------------------------

    def open(self, read_only):
        self.store = Store.open(self.path, read_only=read_only)
        self.read_only = read_only
        self.after_open()

    def after_open(self):
        expect(self.store.read_only == self.read_only, "read_only flag")
        expect(not self.store.in_transaction, "a reopened store is in a transaction")
        self.check_store(self.store, full=True)
        result = self.store.verify_integrity()
        expect(result == {"ok": True, "errors": []}, f"verify_integrity after open: {result}")

    def abandon(self):
        if self.model.levels:
            self.model.abandon()
            self.orphans_ok = True

    def close(self):
        self.store.close()
        self.store = None
        self.check_closed_files(self.path)

    # -- checks ------------------------------------------------------------------------------

    def check_store(self, store, full):
        """Listing, counts and reads of the store against the model."""
        m = self.model
        listed = store.list_metadata()
        by_id = {r["id"]: r for r in listed}
        expect(len(by_id) == len(listed), "list_metadata repeats an id")
        expect(set(by_id) == set(m.rows), f"listed ids {sorted(by_id)} != model {sorted(m.rows)}")
        hashes = {}
        for sid, row in m.rows.items():
            r = by_id[sid]
            got = (r["owner_id"], r["owner_type"], r["owner_category"], r["name"], r["resolution"], r["length"],
                   feature_dict(r["features"]))
            want = (row.owner_id, row.owner_type, row.category, row.name, row.resolution, len(row.values),
                    feature_dict(row.features))
            expect(got == want, f"row {sid}: listed {got}, model {want}")
            hashes.setdefault(row.content(), set()).add(r["data_hash"])
        expect(all(len(h) == 1 for h in hashes.values()), "equal values listed under different hashes")
        expect(len({h for hs in hashes.values() for h in hs}) == len(hashes), "different values share a hash")
        expect(store.is_empty() == (not m.rows), "is_empty")
        counts = {"components_with_time_series": len({(r.owner_id, r.category) for r in m.rows.values()}),
                  "static_time_series": len(m.rows), "forecasts": 0}
        expect(store.get_time_series_counts() == counts, f"counts {store.get_time_series_counts()}, model {counts}")
        if m.rows:
            row = m.rows[self.check_rng.choice(list(m.rows))]
            text = next(iter(hashes[row.content()]))
            n = sum(r.content() == row.content() for r in m.rows.values())
            expect(store.count_array_references(text) == {"sts": n, "dst": 0}, f"references of {text}")
        expect(store.num_distinct_arrays() == len(m.distinct_contents()),
               f"num_distinct_arrays {store.num_distinct_arrays()}, model {len(m.distinct_contents())}")
        ids = list(m.rows)
        chosen = ids if full else self.check_rng.sample(ids, min(len(ids), 4))
        for sid in chosen:
            self.check_series(sid, store.read_by_id(sid))
        if full and ids:
            for sid, got in zip(ids, store.read_by_ids(ids)):
                self.check_series(sid, got)
        if chosen:
            sid = chosen[0]
            row = m.rows[sid]
            start = self.check_rng.randrange(len(row.values))
            n = self.check_rng.randint(1, len(row.values) - start)
            got = store.read_by_id(sid, start_time=T0 + start * RESOLUTIONS[row.resolution], len=n)
            expect(np.array_equal(got.data, row.values[start:start + n]), f"window {start}+{n} of {sid}")
        missing = max(ids, default=0) + 1000
        expect_raises(vellumar.NotFoundError, lambda: store.read_by_id(missing))

    def check_series(self, sid, got):
        row = self.model.rows[sid]
        expect(got.name == row.name and got.initial_timestamp == T0 and got.length == len(row.values),
               f"series {sid}: {got.name} {got.initial_timestamp} {got.length}")
        expect(np.array_equal(got.data, row.values), f"series {sid}: values differ from the model")

    def check_closed_files(self, path):
        """The catalogue and the array file of a closed store, read without the module."""
        expect(not os.path.exists(path + "-journal"), "a journal is left beside a closed store")
        with sqlite3.connect(f"file:{path}.sqlite?mode=ro", uri=True) as db:
            rows = dict(db.execute("SELECT id, lower(hex(data_hash)) FROM time_series_associations").fetchall())
        db.close()
        expect(set(rows) == set(self.model.rows), f"catalogue ids {sorted(rows)} != model {sorted(self.model.rows)}")
        with h5py.File(path, "r") as f:
            want = "none" if self.compression == "none" else "deflate:3:shuffle"
            expect(f.attrs.get("compression") == want and f.attrs.get("storage_backend") == "hdf5",
                   f"root attributes {dict(f.attrs)}")
            expect(len(f["time_series/timestamps"]) == 0, "time axes in a store of regular series")
            held = read_array_index(f, self.compression != "none")
            referenced = set()
            for sid, text in rows.items():
                want = self.model.rows[sid].values
                expect(text in held, f"the array of {sid} ({text}) is not in the array file")
                expect(np.array_equal(held[text](), want), f"the array file holds other values for {sid}")
                referenced.add(text)
            orphans = set(held) - referenced
            expect(self.orphans_ok or not orphans, f"{len(orphans)} arrays in the array file that no row references")


def read_array_index(f, deflated):
    """Every array of the file by its hash text, each as a function that reads it. Hash rows are
    checked on the way: each is 64 lowercase hexadecimal characters or 64 zero bytes, no hash is
    held twice, and free columns hold zeros."""
    held = {}
    group = f["time_series/single"]
    for name in group:
        if name.endswith("_h"):
            expect(name[:-2] in group, f"hash rows {name} without their dataset")
            continue
        if name.startswith("arr_"):
            text = name[4:]
            expect(text not in held, f"{text} held twice")
            held[text] = (lambda ds: lambda: ds[()])(group[name])
            continue
        expect(name.startswith(("sts_", "nsts_")), f"unexpected dataset {name}")
        ds = group[name]
        expect(name + "_h" in group, f"{name} has no hash rows")
        expect((ds.compression == "gzip" and ds.shuffle) == deflated, f"{name}: filters {ds.compression} {ds.shuffle}")
        rows = group[name + "_h"][()]
        expect(rows.dtype == np.uint8 and rows.shape == (ds.shape[1], 64),
               f"hash rows of {name}: {rows.dtype} {rows.shape}, dataset {ds.shape}")
        data = ds[()]
        free = rows[:, 0] == 0
        stale = np.flatnonzero(free & rows.any(axis=1))
        expect(not stale.size, f"hash row {int(stale[0]) if stale.size else 0} of {name}_h {NOT_A_ROW}")
        expect(not data[:, free].any(), f"a free column of {name} is not all zeros")
        for column in np.flatnonzero(~free):
            row = rows[column]
            expect(all(b in HEX for b in row.tobytes()), f"hash row {column} of {name}_h {NOT_A_ROW}")
            text = row.tobytes().decode()
            expect(text not in held, f"{text} held twice")
            held[text] = (lambda d, c: lambda: d[:, c])(data, column)
    return held


def reopen_outcome(path):
    """What opening a store left behind by a failure gives: the user's view of the failure."""
    try:
        with Store.open(path) as store:
            result = store.verify_integrity()
    except Exception as error:  # noqa: BLE001 - reported as text
        return f"fails to open: {type(error).__name__}: {error}"
    return "opens and verifies" if result["ok"] else f"opens, verify_integrity: {result['errors'][:2]}"


def run_seed(seed, compression, folder, ops, verbose=False):
    """Runs one sequence; returns None when the store kept to the model, else a `Failure`."""
    runner = Runner(seed, compression, folder)
    step, what = -1, "create"
    try:
        runner.store = Store.create(runner.path, compression=compression)
        for step in range(ops):
            weights, choices = zip(*[(w, op) for w, op in runner.ops()])
            op = runner.rng.choices(choices, weights)[0]
            what = op.__name__[3:]
            runner.partial = ""
            done = op()
            runner.log.append(done)
            if verbose:
                print(f"  {step}: {done}", flush=True)
            if runner.store is not None:
                runner.check_store(runner.store, full=False)
        what = "final close"
        runner.abandon()
        runner.close()
        what = "final reopen"
        runner.open(True)
        runner.store.close()
        return None
    except Exception as error:  # noqa: BLE001 - every failure is reported with its seed
        where = f"{what} ({runner.partial})" if runner.partial else what
        text = f"{type(error).__name__}: {error}"
        if runner.store is None:
            text += f" [the store then {reopen_outcome(runner.path)}]"
        return Failure(seed, compression, step, where, text, runner.log)
    finally:
        if runner.store is not None:
            try:
                runner.store.close()
            except Exception:  # noqa: BLE001 - the failure is reported already
                pass
