"""The allocation-failure sweep over the store's calls. Each allocation of a call fails in turn (the
n-th malloc, calloc, realloc or aligned allocation of the process, through the preloaded
allocation-failure library that `_vellumar_testing` arms), each point in a forked child that opens
its own copy of a small store. A run of failures starts at that allocation: the one alone ("1"),
it and the 9 after it ("10"), or every allocation until the call returns ("all"), as when memory
stays short. After the call, with memory back, the child either works on with the same handle
("handle": it reads every series, adds, removes and compacts), only closes it ("close"), or adds
three times with it ("adds": each add returns or raises MemoryError); then the sweeping process,
which never opened that copy, checks it: verify_integrity clean, exactly the series the calls that
returned left, each equal to what was added under its name.

What a point comes to, by kind:
  success, memory  the call returned or raised MemoryError, the handle worked on (or closed), and
                   the store is sound;
  error            the call raised another error (shown);
  handle           the call returned or raised MemoryError, but the handle did not work on or
                   close, or what the call returned was wrong;
  crash            the child ended on a signal or exit status of its own (a hang ends on SIGALRM);
  unsound          the fresh process finds the store damaged, refusing to open, or not holding
                   exactly what returned (after a crash: damaged, refusing to open, or a series
                   reading other values), or a file is left beside the stores: a temporary of a
                   save, a create, a copy or a compaction, or a side file of a handle that closed;
                   a call that replaces a store and fails must say which of the two the path
                   holds (its MemoryError may say neither when its own text could not be made);
and two that are HDF5 1.10's own, which the README names, counted apart: a property list that an
allocation failure left broken for the rest of the process ("hdf5 lists"), and a crash inside
HDF5 or an abort of the C library's allocator on a heap that HDF5's clean-ups corrupted ("hdf5
crash"; the test module's crash classifier says how each is told).

Run as a script it must be started with the library preloaded (`command` gives the command line)
and prints one JSON object a line for each call, compression, run and after-step: the points tried
and their count by kind, with the first few that were not sound.

    oom_sweep.py [--every N | --spread N] [--span FIRST,LAST] [--runs 1,10,all] [--after handle,close] [--calls a,b]
                 [--compressions none,deflate] [--workers N] [--table]
"""
import argparse
import dataclasses
import datetime as dt
import json
import multiprocessing
import os
import re
import shutil
import signal
import sqlite3
import sys
import tempfile
import zlib

import numpy as np

import _vellumar_testing as testing
from vellumar import (Deterministic, OwnerCategory, ParentChildAssociation, SingleTimeSeries, Store,
                      SupplementalAttributeAssociation, TimeSeriesError, TimeSeriesType)

C = OwnerCategory.Component
T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
H = dt.timedelta(hours=1)
LENGTH = 500
COMPRESSIONS = ("none", "deflate")
# How many of the rest a call reports in full.
SHOWN = 5
# A failure armed this far ahead never fires: what is left of it counts a call's allocations.
FAR = 1 << 40
# The runs of failures: how many allocations fail from the point on (-1: all until the call returns).
RUNS = {"1": 1, "10": 10, "all": -1}
# What the child does with the handle after the call: work on with it, or only close it (the
# after-steps the suite sweeps); or add again, three times (`add_again`).
AFTERS = ("handle", "close")
# The kinds of a point that are sound, and those that are not (the module's doc says what each is).
SOUND = ("success", "memory", "hdf5 lists", "hdf5 crash")
FAULTS = ("error", "handle", "crash", "unsound")
# A point's child that runs longer than this hangs: it ends on SIGALRM.
HANG_SECONDS = 120


def library():
    """The allocation-failure library, installed beside the test module."""
    return os.path.join(os.path.dirname(testing.__file__), "libvellumar_allocation_failure.so")


def preloaded():
    """The environment of an interpreter started with the library preloaded."""
    return dict(os.environ, LD_PRELOAD=library())


def command(*arguments):
    """The command line and environment that run this sweep with the library preloaded."""
    return [sys.executable, os.path.abspath(__file__), *arguments], preloaded()


# -- The series a store holds, each known by its name -------------------------------------------

def single(name, source=None):
    offset = zlib.crc32((source or name).encode()) % 1000
    return SingleTimeSeries(T0, "PT1H", np.arange(LENGTH, dtype=np.float64) + offset, name)


KNOWN = {name: single(name) for name in ("s0", "s1", "s2", "s3", "n0", "b0", "b1", "b2", "t0", "after", "again0",
                                         "again1", "again2")}
KNOWN["c1"] = single("c1", source="s1")
KNOWN["f0"] = Deterministic(T0, "PT1H", "PT24H", "P1D", 2, np.arange(48.0).reshape(24, 2), "f0")
BASE = ("s0", "s1", "s2", "s3", "f0")


@dataclasses.dataclass
class Point:
    """One run of a call: where it works, what the store must hold after, and what it found."""
    folder: str
    ids: dict
    rows_doc: str
    compression: str
    path: str = ""
    store: object = None
    names: set = dataclasses.field(default_factory=lambda: set(BASE))
    pending: set = dataclasses.field(default_factory=set)
    # Other stores the call made, each with the names it must hold: (path, names).
    made: list = dataclasses.field(default_factory=list)
    # Stores that a failed replacing call left without saying which it left: (path, [names, names]),
    # either of which a store there may hold.
    either: list = dataclasses.field(default_factory=list)

    def __post_init__(self):
        self.path = os.path.join(self.folder, "s.h5")

    def open(self, read_only=False):
        self.store = Store.open(self.path, read_only=read_only)


def make_base(folder, compression):
    """The store every point starts from: four single series, a forecast, an association of each
    kind and a store attribute. Returns the ids by name and the exported rows."""
    path = os.path.join(folder, "s.h5")
    with Store.create(path, compression=compression) as s:
        ids = {name: s.add_time_series(i + 1, "Gen", C, KNOWN[name]) for i, name in enumerate(BASE[:4])}
        ids["f0"] = s.add_time_series(9, "Gen", C, KNOWN["f0"])
        s.add_supplemental_attribute_association(SupplementalAttributeAssociation(1, "Gen", 50, "Attr"))
        s.add_parent_child_association(ParentChildAssociation(1, "Gen", 2, "Gen"))
        s.set_store_attribute("k", "v")
        rows_doc = s.export_time_series_associations_openapi()
    return ids, rows_doc


# -- The calls: prepare (before the failure is armed), run (under it), then on success what the
# result must be and what the store must hold ------------------------------------------------------

def opened(p):
    p.open()


def stale(e):
    return isinstance(e, TimeSeriesError) and "rolled back by SQLite" in str(e)


def settle_transaction(p):
    """Ends a transaction the point left open: committed, or rolled back when SQLite already did."""
    if not p.store.in_transaction:
        return
    try:
        p.store.commit_transaction()
        p.names |= p.pending
    except TimeSeriesError as e:
        if not stale(e):
            raise
        p.store.rollback_transaction()
    p.pending = set()


def same(got, name):
    return None if got == KNOWN[name] else f"read {name}: other values"


def create_prepare(p):
    p.path = os.path.join(p.folder, "new.h5")
    p.names = set()


def create_run(p):
    return Store.create(p.path, compression=p.compression)


def keep_store(p, store):
    p.store = store


def add_checked(p, result, names):
    p.names |= set(names)


def begin_and_add(p):
    p.open()
    p.store.begin_transaction()
    p.store.add_time_series(21, "Gen", C, KNOWN["t0"])
    p.pending = {"t0"}


def begin(p):
    p.open()
    p.store.begin_transaction()


def enter_and_add(p):
    """A transaction block entered on the store and an add in it; its exit is bound before memory runs
    out."""
    p.open()
    block = p.store.transaction()
    block.__enter__()
    p.store.add_time_series(21, "Gen", C, KNOWN["t0"])
    p.pending = {"t0"}
    p.leave = block.__exit__


def block_failed(p, error):
    """A block whose commit failed left no level open, and nothing of it remains."""
    p.pending = set()
    return "the block's level is still open after its exit raised" if p.store.in_transaction else None


def pend(p, names):
    p.pending |= set(names)


def commit_done(p):
    p.names |= p.pending
    p.pending = set()


def window_is(p, got):
    want = list(np.asarray(KNOWN["s1"].data)[10:34])
    return None if list(np.asarray(got.data)) == want else "read window: other values"


def removed_s0(p, count):
    p.names.discard("s0")
    return None if count == 1 else f"removed {count}"


def cleared(p, count):
    held, p.names = len(p.names), set()
    return None if count == held else f"cleared {count} of {held}"


def copy_prepare(p):
    p.dest = os.path.join(p.folder, "copy.h5")


def persisted(p):
    p.made.append((os.path.join(p.folder, "saved.h5"), set(p.names)))


def copied(p, store):
    p.made.append((p.path, set(p.names)))
    p.store = store
    p.path = p.dest


def bare_prepare(p):
    os.mkdir(os.path.join(p.folder, "bare"))
    shutil.copyfile(p.path, os.path.join(p.folder, "bare", "s.h5"))
    p.made.append((p.path, set(p.names)))
    p.path = os.path.join(p.folder, "bare", "s.h5")
    p.store = Store.open_without_catalog(p.path)
    p.names = set()


def close(p):
    """Closes the point's handle; what follows opens the store again."""
    store, p.store = p.store, None
    store.close()


def summaries(s):
    return (s.list_names(), s.list_owner_ids(C), s.list_owner_types(), s.get_time_series_counts(),
            s.counts_by_type(), s.static_summary(), s.forecast_summary(), s.get_forecast_parameters(),
            s.has_any_time_series(), s.get_resolutions(), s.list_metadata_by_ids([1, 2]))


def static_reader(s):
    reader = s.build_static_reader("PT1H")
    s.static_read(reader, T0 + 5 * H)
    return reader.group_values(0)


def forecast_reader(s):
    reader = s.build_forecast_reader(TimeSeriesType.Deterministic, "PT1H")
    s.forecast_read(reader, T0)
    return reader.entry_values(0)


def no_check(p, result):
    return None


# The other store a replacing call writes over, and what it holds.
OTHER = "o.h5"
OTHER_NAMES = {"n0"}


def make_other(p):
    with Store.create(os.path.join(p.folder, OTHER), compression=p.compression) as other:
        other.add_time_series(20, "Gen", C, KNOWN["n0"])


def overwrite_prepare(p):
    p.names = set(BASE)


def reshaped_overwrite_prepare(*statements):
    """As overwrite_prepare, with the catalogue then reshaped by `statements`, as a user's tool does."""
    def prepare(p):
        overwrite_prepare(p)
        db = sqlite3.connect(p.path + ".sqlite", isolation_level=None)
        try:
            for statement in statements:
                db.execute(statement)
        finally:
            db.close()
    return prepare


# The catalogue given pages of another size in WAL mode, as a user's VACUUM does: SQLite's copy
# cannot write into it, so the create's catalogue takes its name by a rename.
renamed_overwrite_prepare = reshaped_overwrite_prepare(
    "PRAGMA journal_mode=DELETE", "PRAGMA page_size=65536", "VACUUM", "PRAGMA journal_mode=WAL")
# The catalogue in a rollback journal, with the store's pages or others: written in place, put in
# WAL mode first where the pages allow it, otherwise through its journal.
rollback_overwrite_prepare = reshaped_overwrite_prepare("PRAGMA journal_mode=DELETE")
rollback_pages_overwrite_prepare = reshaped_overwrite_prepare(
    "PRAGMA journal_mode=DELETE", "PRAGMA page_size=65536", "VACUUM")


def said_which(p, error, path, old, new):
    """After a replacing call failed with `error`: what the store at `path` must hold, as the error
    says (`old` or `new` names). A MemoryError whose own text could not be made says nothing: either
    then. A problem text when the error says nothing of the store at the path. With
    FAILURES_KEEP_OLD, the old store whatever the error says, and a problem where it says otherwise."""
    text = str(error)
    if "was not replaced" in text:
        held = old
    elif "was replaced" in text:
        if FAILURES_KEEP_OLD:
            return f"the call failed after the new store took {os.path.basename(path)}: {text}"
        held = new
    elif isinstance(error, MemoryError) and text in UNTOLD_MEMORY_ERRORS and FAILURES_KEEP_OLD:
        held = old
    elif isinstance(error, MemoryError) and text in UNTOLD_MEMORY_ERRORS:
        p.either.append((path, [sorted(old), sorted(new)]))
        return None
    else:
        return f"the error does not say whether the store at {os.path.basename(path)} was replaced: {text}"
    if path == p.path:
        p.names = set(held)
    else:
        p.made.append((path, set(held)))
    return None


# Whether a replacing call that fails must leave the old store (--failures-keep-old): once the new
# store takes the path, nothing of the call is left to fail.
FAILURES_KEEP_OLD = False

# The texts of a MemoryError raised where even its own text could not be made: the interpreter's
# own, the module's fixed one and the store's fixed one.
UNTOLD_MEMORY_ERRORS = ("", "out of memory: the process could not allocate the memory this call needs for its data",
                        "out of memory")


def create_overwrite_failed(p, error):
    return said_which(p, error, p.path, set(BASE), set())


def persist_over_prepare(p):
    make_other(p)
    p.open()


def persist_over_failed(p, error):
    return said_which(p, error, os.path.join(p.folder, OTHER), OTHER_NAMES, p.names)


@dataclasses.dataclass
class Call:
    prepare: object
    run: object
    # On success: a problem text or None, and the changes to what the store holds.
    check: object = no_check
    # On failure, for a call that replaces a store or ends a transaction block: a problem text or
    # None, and what it left.
    failed: object = None


def overwrite_call(prepare):
    """A create with `overwrite=True` over the store `prepare` leaves."""
    return Call(prepare, lambda p: Store.create(p.path, compression=p.compression, overwrite=True),
                lambda p, r: (keep_store(p, r), setattr(p, "names", set()))[1], create_overwrite_failed)


CALLS = {
    "create": Call(create_prepare, create_run, lambda p, r: keep_store(p, r)),
    "open_read_only": Call(lambda p: None, lambda p: Store.open(p.path, read_only=True), lambda p, r: keep_store(p, r)),
    "open_writable": Call(lambda p: None, lambda p: Store.open(p.path), lambda p, r: keep_store(p, r)),
    "add": Call(opened, lambda p: p.store.add_time_series(20, "Gen", C, KNOWN["n0"]),
                lambda p, r: add_checked(p, r, ["n0"])),
    "add_bulk": Call(opened, lambda p: p.store.add_time_series_bulk(
        [{"owner_id": 30 + i, "owner_type": "Gen", "owner_category": C, "time_series": KNOWN[f"b{i}"]}
         for i in range(3)]), lambda p, r: add_checked(p, r, ["b0", "b1", "b2"])),
    "add_in_transaction": Call(begin, lambda p: p.store.add_time_series(21, "Gen", C, KNOWN["t0"]),
                               lambda p, r: pend(p, ["t0"])),
    "commit": Call(begin_and_add, lambda p: p.store.commit_transaction(), lambda p, r: commit_done(p)),
    "commit_block": Call(enter_and_add, lambda p: p.leave(None, None, None), lambda p, r: commit_done(p),
                         block_failed),
    "read_by_id": Call(opened, lambda p: p.store.read_by_id(p.ids["s1"]), lambda p, r: same(r, "s1")),
    "read_window": Call(opened, lambda p: p.store.read_by_id(p.ids["s1"], start_time=T0 + 10 * H, len=24),
                        window_is),
    "read_by_ids": Call(opened, lambda p: p.store.read_by_ids([p.ids[n] for n in BASE]),
                        lambda p, r: None if list(r) == [KNOWN[n] for n in BASE] else "read_by_ids: other values"),
    "list_metadata": Call(opened, lambda p: p.store.list_metadata(),
                          lambda p, r: None if {m["name"] for m in r} == set(BASE) else "list_metadata: other rows"),
    "summaries": Call(opened, lambda p: summaries(p.store)),
    "remove_by_ids": Call(opened, lambda p: p.store.remove_by_ids([p.ids["s0"]]), removed_s0),
    "clear_time_series": Call(opened, lambda p: p.store.clear_time_series(), cleared),
    "copy_time_series": Call(opened, lambda p: p.store.copy_time_series(p.ids["s1"], 40, "Load", new_name="c1"),
                             lambda p, r: add_checked(p, r, ["c1"])),
    "store_attributes": Call(opened, lambda p: (p.store.set_store_attribute("k2", "v2"),
                                                p.store.get_store_attribute("k"), p.store.list_store_attributes(),
                                                p.store.remove_store_attribute("k"))),
    "associations": Call(opened, lambda p: (
        p.store.add_supplemental_attribute_association(SupplementalAttributeAssociation(2, "Gen", 51, "Attr")),
        p.store.add_parent_child_association(ParentChildAssociation(3, "Gen", 4, "Gen")))),
    "verify_integrity": Call(opened, lambda p: p.store.verify_integrity(),
                             lambda p, r: None if r == {"ok": True, "errors": []} else f"verify: {r}"),
    "compact": Call(opened, lambda p: p.store.compact()),
    "persist_to": Call(opened, lambda p: p.store.persist_to(os.path.join(p.folder, "saved.h5")),
                       lambda p, r: persisted(p)),
    "create_overwrite": overwrite_call(overwrite_prepare),
    "create_overwrite_renamed": overwrite_call(renamed_overwrite_prepare),
    "create_overwrite_rollback": overwrite_call(rollback_overwrite_prepare),
    "create_overwrite_rollback_pages": overwrite_call(rollback_pages_overwrite_prepare),
    "persist_over": Call(persist_over_prepare, lambda p: p.store.persist_to(os.path.join(p.folder, OTHER)),
                         lambda p, r: p.made.append((os.path.join(p.folder, OTHER), set(p.names))),
                         persist_over_failed),
    "open_copy": Call(copy_prepare, lambda p: Store.open_copy(p.path, p.dest), copied),
    "static_reader": Call(opened, lambda p: static_reader(p.store)),
    "forecast_reader": Call(opened, lambda p: forecast_reader(p.store)),
    "flush": Call(opened, lambda p: p.store.flush()),
    "close": Call(opened, close),
    "export_rows": Call(opened, lambda p: p.store.export_time_series_associations_openapi(),
                        lambda p, r: None if r == p.rows_doc else "export: other rows"),
    "import_rows": Call(bare_prepare, lambda p: p.store.import_time_series_associations_openapi(p.rows_doc),
                        lambda p, r: add_checked(p, r, BASE)),
}


# -- One point, in a forked child ------------------------------------------------------------------

def described(e):
    return f"{type(e).__name__}: {e}"


def holds(store, names):
    """None when `store` holds exactly `names`, each equal to what was added under its name."""
    rows = store.list_metadata()
    found = {r["name"] for r in rows}
    if found != names:
        return f"holds {sorted(found)}, not {sorted(names)}"
    for r in rows:
        if store.read_by_id(r["id"]) != KNOWN[r["name"]]:
            return f"{r['name']} reads other values"
    return None


def work_on(p):
    """After the call, with memory back: the same handle reads, adds, removes and compacts. A
    problem text, or None."""
    step = "reopen"
    try:
        if p.store is None:
            exists = os.path.exists(p.path) or os.path.exists(p.path + ".sqlite")
            p.store = Store.open(p.path) if exists else Store.create(p.path, compression=p.compression)
        step = "transaction"
        if not p.store.read_only:
            settle_transaction(p)
        step = "read"
        problem = holds(p.store, p.names)
        if problem:
            return "after, read: " + problem
        if p.store.read_only:
            p.store.close()
            step = "reopen writable"
            p.open()
        step = "add"
        sid = p.store.add_time_series(77, "Gen", C, KNOWN["after"])
        if p.store.read_by_id(sid) != KNOWN["after"]:
            return "after, add: reads other values"
        step = "remove"
        if p.store.remove_by_ids([sid]) != 1:
            return "after, remove: nothing removed"
        step = "compact"
        p.store.compact()
        step = "close"
        p.store.close()
        return None
    except BaseException as e:  # noqa: BLE001 - every failure is a finding
        return f"after, {step}: {described(e)}"


def close_alone(p):
    """After the call, with memory back: the handle is only closed. A problem text, or None."""
    try:
        if p.store is not None:
            p.store.close()
        return None
    except BaseException as e:  # noqa: BLE001 - every failure is a finding
        return f"after, close: {described(e)}"


def add_again(p):
    """After the call, with memory back: the same handle adds three series, one after the other;
    each add returns, its series then reading what was added, or raises MemoryError. A problem
    text, or None. What the adds that returned made is what the store must hold."""
    step = "reopen"
    try:
        if p.store is None:
            p.open()
        if not p.store.read_only:
            step = "transaction"
            settle_transaction(p)
        for k in range(3):
            name = f"again{k}"
            step = f"add {k + 1}"
            try:
                sid = p.store.add_time_series(80 + k, "Gen", C, KNOWN[name])
            except MemoryError:
                continue
            p.names.add(name)
            if p.store.read_by_id(sid) != KNOWN[name]:
                return f"after, {step}: reads other values"
        step = "close"
        p.store.close()
        return None
    except BaseException as e:  # noqa: BLE001 - every failure is a finding
        return f"after, {step}: {described(e)}"


AFTER_STEPS = {"handle": work_on, "close": close_alone, "adds": add_again}


def run_point(call, p, n, count=1, after="handle"):
    """The call with `count` allocations failing from its n-th on (-1: all until it returns), then
    `after` (AFTERS); the report the sweeping process reads."""
    try:
        call.prepare(p)
    except BaseException as e:  # noqa: BLE001
        return {"setup": described(e)}
    testing.exit_on_crash_placed(HEAP_ABORT_STATUS, HDF5_CRASH_STATUS)
    fired = False
    try:
        testing.fail_allocation(n, count)
        try:
            result = call.run(p)
        finally:
            # Disarmed as the call returns, so that a run of failures ends with it.
            fired = testing.allocation_failed()
            os.write(2, RETURNED.encode())
        outcome, what = "ok", None
    except MemoryError as e:
        outcome, what, error = "memory", None, e
    except BaseException as e:  # noqa: BLE001
        outcome, what, error = "other", described(e), e
    problem = None
    if outcome != "ok" and call.failed is not None:
        problem = call.failed(p, error)
        error = None
    if outcome == "ok":
        try:
            problem = call.check(p, result)
        except BaseException as e:  # noqa: BLE001
            problem = "checking the result: " + described(e)
        del result
    after = AFTER_STEPS[after](p)
    return {"fired": fired, "outcome": outcome, "what": what, "problem": problem, "after": after,
            "stores": [(p.path, sorted(p.names))] + [(path, sorted(names)) for path, names in p.made],
            "either": p.either}


# What a point's child writes to its standard error as the call returns, so that a crash is known to
# have come in the call or after it.
RETURNED = "-- the call returned\n"


def in_child(work, said=None):
    """`work()` in a forked child; its JSON report, or how the child ended: in the call or after it,
    with the last line the child wrote to its standard error, which goes to the file `said` when
    given."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        if said:
            err = os.open(said, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.dup2(err, 2)
            os.close(err)
        signal.alarm(HANG_SECONDS)
        code = 1
        try:
            os.write(write_end, json.dumps(work()).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        text = f.read()
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        sig = signal.Signals(os.WTERMSIG(status))
        ended = f"hang (over {HANG_SECONDS} s)" if sig == signal.SIGALRM else sig.name
    elif not text:
        ended = f"exit status {os.waitstatus_to_exitcode(status)}"
    else:
        return json.loads(text)
    lines = []
    if said and os.path.exists(said):
        with open(said, errors="replace") as f:
            lines = [line.strip() for line in f if line.strip()]
    returned = RETURNED.strip() in lines
    if returned:
        lines = lines[lines.index(RETURNED.strip()) + 1:]
    return {"crash": ended, "returned": returned, "said": lines[-1] if lines else ""}


def sound(path, names):
    """Opened here, a process that never held it: None when the store verifies clean and holds
    exactly `names`."""
    try:
        with Store.open(path, read_only=True) as s:
            report = s.verify_integrity()
            if report != {"ok": True, "errors": []}:
                return f"verify: {report['errors'][:3]}"
            return holds(s, set(names))
    except BaseException as e:  # noqa: BLE001
        return described(e)


# What a read-only open says of a save that a crash cut between its two steps, as a kill leaves it:
# the next writable open finishes it.
CUT_SAVE = "open the store once writable, which moves it into place and finishes that save"


def reads_what_was_added(path):
    """After a crash, when what returned is not known: None when the store at `path` is not there,
    or opens here, verifies clean and each series it lists reads what was added under its name. A
    save the crash cut between its two steps is finished first, by a writable open, as the next
    one finishes it after a kill."""
    if not os.path.exists(path + ".sqlite"):
        return None
    try:
        try:
            s = Store.open(path, read_only=True)
        except TimeSeriesError as e:
            if CUT_SAVE not in str(e):
                raise
            Store.open(path).close()
            s = Store.open(path, read_only=True)
        with s:
            report = s.verify_integrity()
            if report != {"ok": True, "errors": []}:
                return f"verify: {report['errors'][:3]}"
            for r in s.list_metadata():
                if s.read_by_id(r["id"]) != KNOWN[r["name"]]:
                    return f"{r['name']} reads other values"
            return None
    except BaseException as e:  # noqa: BLE001
        return described(e)


# Where the calls leave stores in a point's folder.
STORE_FILES = ("s.h5", "new.h5", "copy.h5", "saved.h5", OTHER, os.path.join("bare", "s.h5"))


# The calls that make files beside a store: each removes what it made when it fails, side files
# included. (The others are held to leaving no temporary; the side files that an open or a close
# which ran out of memory leaves are the catalogue's own, which its next connection removes.)
MAKE_FILES = ("create", "create_overwrite", "create_overwrite_renamed", "persist_to", "persist_over", "open_copy", "compact")

# A temporary of a save, a create, a copy or a compaction, with its side files.
TEMPORARY = re.compile(r"\.(create|persist|copy|repack|replaced)-[0-9a-f]{16}(-wal|-shm|-journal)?$")


def leftovers(folder, side_files=True):
    """The files in a point's folder that are neither a store's two files nor the child's stderr:
    every temporary, and with `side_files` every other file (a log, an index, a journal, which a
    handle that the child could not close keeps, as a killed process does)."""
    allowed = {"stderr", "bare"} | {f for name in STORE_FILES for f in (name, name + ".sqlite")}
    found = []
    for root, _, files in os.walk(folder):
        for name in files:
            relative = os.path.relpath(os.path.join(root, name), folder)
            if relative not in allowed and (side_files or TEMPORARY.search(name)):
                found.append(relative)
    return sorted(found)

HDF5_BROKEN_LIST = "can't find property in skip list"
# The exit statuses of a child that crashed inside HDF5, or whose allocator found the heap corrupt,
# as HDF5 1.10 does when one of its allocations fails (the README names these).
HDF5_CRASH_STATUS = 86
HEAP_ABORT_STATUS = 87


def point(name, base, n, count=1, after="handle"):
    """Point n of call `name` on a fresh copy of `base`, with `count` allocations failing from the
    n-th on and `after` done with the handle: (kind, what), kind one of SOUND or FAULTS, "ran
    through" (the failure did not fire: past the call's allocations) or "setup"."""
    folder = os.path.join(os.path.dirname(base["folder"]), "run")
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(base["folder"], folder)
    p = Point(folder, base["ids"], base["rows_doc"], base["compression"])
    report = in_child(lambda: run_point(CALLS[name], p, n, count, after), os.path.join(folder, "stderr"))
    if "crash" in report:
        hdf5 = report["crash"] in (f"exit status {HDF5_CRASH_STATUS}", f"exit status {HEAP_ABORT_STATUS}")
        what = ("HDF5 crashed" if report["crash"] == f"exit status {HDF5_CRASH_STATUS}"
                else "the allocator found the heap corrupt" if hdf5
                else f"crash {'after' if report['returned'] else 'in'} the call: {report['crash']}"
                + (f" ({report['said']})" if report["said"] else ""))
        damage = [f"fresh process, {f}: {problem}" for f in STORE_FILES
                  for problem in [reads_what_was_added(os.path.join(folder, f))] if problem]
        if damage:
            return "unsound", "; ".join([what] + damage)
        return ("hdf5 crash" if hdf5 else "crash"), what
    if "setup" in report:
        return "setup", report["setup"]
    fresh = []
    for path, names in report["stores"]:
        if os.path.exists(path):
            problem = sound(path, names)
            if problem:
                fresh.append(f"fresh process, {os.path.basename(path)}: {problem}")
    for path, alternatives in report["either"]:
        problems = [sound(path, names) for names in alternatives]
        if all(problems):
            fresh.append(f"fresh process, {os.path.basename(path)}: neither the old store nor the new one: "
                         f"{problems[0]}")

    on_handle = [report[k] for k in ("problem", "after") if report[k]]
    left = leftovers(folder, side_files=name in MAKE_FILES and not on_handle)
    if left:
        fresh.append(f"left {', '.join(left)} beside the stores")
    problems = [w for w in [report["what"]] + on_handle + fresh if w]
    if not report["fired"] and not problems:
        return "ran through", None
    said = f"{report['outcome']}; " + "; ".join(problems)
    if fresh:
        return "unsound", said
    if report["what"]:
        return "error", said
    if on_handle:
        # HDF5 1.10 keeps a property list whose allocation failed without the property for the
        # rest of the process: later dataset and file opens of the same process refuse with
        # MemoryError until it restarts. Counted apart: what the store did is sound, and a fresh
        # process reads it (checked above), but the handle cannot work on.
        if all(HDF5_BROKEN_LIST in w for w in on_handle):
            return "hdf5 lists", said
        return "handle", said
    return ("success" if report["outcome"] == "ok" else "memory"), None


def allocations(name, base):
    """How many allocations one run of the call makes (counted in a child)."""
    folder = os.path.join(os.path.dirname(base["folder"]), "run")
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(base["folder"], folder)
    p = Point(folder, base["ids"], base["rows_doc"], base["compression"])
    call = CALLS[name]

    def count():
        call.prepare(p)
        testing.fail_allocation(FAR)
        # Kept until counted, as run_point keeps it: closing a store is not part of the call.
        result = call.run(p)
        left = testing.allocations_before_failure()
        testing.allocation_failed()
        del result
        return FAR - left
    report = in_child(count)
    if not isinstance(report, int):
        raise RuntimeError(f"{name}: the call fails without an allocation failure: {report}")
    return report


def points_of(total, every, spread, span=None):
    """Every `every`-th point from 1 (and past the end, which shows the call run through); or,
    with `spread`, that many points evenly over the call and its last three, where what runs on
    the way out of a call allocates; or, with `span` (two percentages), every `every`-th point
    from the first to the second share of the call's allocations."""
    if span is not None:
        first, last = (max(1, total * share // 100) for share in span)
        return list(range(first, last + 1, every))
    if spread is None:
        return list(range(1, total + every + 1, every))
    chosen = {max(1, round(total * (k + 1) / (spread + 1))) for k in range(spread)}
    chosen |= {n for n in range(total - 2, total + 1) if n >= 1}
    return sorted(chosen) + [total + 1]


def kind_of(what):
    """What happened at a point with its paths, hashes and numbers left out, so that the points
    of one fault read alike."""
    what = re.sub(r"/\S*/", "<folder>/", what)
    what = re.sub(r"\b[0-9a-f]{32,64}\b", "<hash>", what)
    return re.sub(r"\b\d+\b", "N", what)


def sweep_call(task):
    """The sweep of one call on one compression, with one run of failures and one after-step: its
    counts by kind and the first few points that were not sound."""
    name, compression, run, after, every, spread, span, root = task
    folder = tempfile.mkdtemp(prefix=f"{name}-{compression}-", dir=root)
    base = {"folder": os.path.join(folder, "base"), "compression": compression}
    os.mkdir(base["folder"])
    base["ids"], base["rows_doc"] = make_base(base["folder"], compression)
    counts = {"call": name, "compression": compression, "run": run, "after": after,
              "allocations": allocations(name, base), "points": 0, **{kind: 0 for kind in SOUND + FAULTS},
              "shown": [], "kinds": {}}
    for n in points_of(counts["allocations"], every, spread, span):
        kind, what = point(name, base, n, RUNS[run], after)
        if kind == "ran through":
            break
        if kind == "setup":
            raise RuntimeError(f"{name} point {n}: setting up failed: {what}")
        counts["points"] += 1
        counts[kind] += 1
        if kind in FAULTS:
            if len(counts["shown"]) < SHOWN:
                counts["shown"].append({"point": n, "kind": kind, "what": what})
            key = f"{kind}: {kind_of(what)}"
            counts["kinds"][key] = counts["kinds"].get(key, 0) + 1
    shutil.rmtree(folder, ignore_errors=True)
    return counts


def sweep(calls, compressions, every=1, spread=None, workers=1, root=None, runs=("1",), afters=("handle",),
          span=None):
    """The counts of every call on every compression, run and after-step, each as soon as it is
    done (run by `workers` processes, in the order they end)."""
    tasks = [(name, compression, run, after, every, spread, span, root)
             for run in runs for after in afters for compression in compressions for name in calls]
    if workers <= 1:
        yield from map(sweep_call, tasks)
        return
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        yield from pool.imap_unordered(sweep_call, tasks, chunksize=1)


COLUMNS = SOUND + FAULTS


def table_lines(counts):
    """One sweep's counts as the lines of a table, with the first few not sound under them."""
    yield (f"{counts['call']:<20} {counts['compression']:<8} {counts['run']:>4} {counts['after']:<7} "
           f"{counts['allocations']:>11} {counts['points']:>7} " + " ".join(f"{counts[k]:>10}" for k in COLUMNS))
    for shown in counts["shown"]:
        yield f"    point {shown['point']}, {shown['kind']}: {shown['what']}"
    for what, times in sorted(counts["kinds"].items(), key=lambda k: -k[1]):
        yield f"    {times} x {what}"


TABLE_HEADER = (f"{'call':<20} {'compr.':<8} {'run':>4} {'after':<7} {'allocations':>11} {'points':>7} "
                + " ".join(f"{k:>10}" for k in COLUMNS))


def memory_folder():
    """/dev/shm when it can be written, else None (the system's temporary folder)."""
    return "/dev/shm" if os.access("/dev/shm", os.W_OK) else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--every", type=int, default=1, help="try every N-th allocation")
    parser.add_argument("--spread", type=int, help="try N points spread over each call and its last three")
    parser.add_argument("--span", help="only the points from one share of each call's allocations to another, "
                        "in percent: FIRST,LAST (85,92: the allocations of the last steps of a replacing create)")
    parser.add_argument("--failures-keep-old", action="store_true", help="a replacing call that fails must "
                        "leave the old store at the path")
    parser.add_argument("--runs", default="1", help="runs of failures from each point: any of 1, 10, all "
                        "(comma-separated)")
    parser.add_argument("--after", default="handle", help="after the call: handle (work on with the same "
                        "handle), close (only close it), adds (add three times with the same handle), or several "
                        "(comma-separated)")
    parser.add_argument("--calls", default=",".join(CALLS))
    parser.add_argument("--compressions", default=",".join(COMPRESSIONS))
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--tmp", default=memory_folder(), help="folder for the stores (default: /dev/shm where it "
                        "can be written, for each point syncs its files several times; else the system's)")
    parser.add_argument("--table", action="store_true", help="a table for reading instead of JSON lines")
    args = parser.parse_args()
    global FAILURES_KEEP_OLD
    FAILURES_KEEP_OLD = args.failures_keep_old
    if "allocation_failure" not in os.environ.get("LD_PRELOAD", ""):
        sys.exit("start this with the allocation-failure library preloaded (see `command`)")
    if args.table:
        print(TABLE_HEADER, flush=True)
    with tempfile.TemporaryDirectory(dir=args.tmp) as root:
        for counts in sweep(args.calls.split(","), args.compressions.split(","), args.every, args.spread,
                            args.workers, root, args.runs.split(","), args.after.split(","),
                            tuple(int(p) for p in args.span.split(",")) if args.span else None):
            lines = table_lines(counts) if args.table else [json.dumps(counts)]
            print("\n".join(lines), flush=True)


if __name__ == "__main__":
    main()
