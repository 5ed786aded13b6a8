"""A stress test of one file store shared by several processes, each a fresh interpreter that uses
the module as a user would:

- one writer loops single adds, bulk adds, transactions, removals, compaction, `persist_to` onto
  its own path, closes and reopens (with the catalogue attached or in memory), and forks children
  that try to open, replace or overwrite the store it holds;
- readers loop read-only opens, listings, exact reads and integrity checks;
- copiers loop `Store.open_copy` of the live store, or of the store a saver holds with its
  catalogue in memory and keeps saving onto its own path, and check every copy they get;
- savers create, hold and save stores onto fresh paths, one a time slot, onto which the writer
  also saves its store now and then.

Every process writes what it did and saw to a log of its own, one JSON object a line; the writer
syncs its log after each call returned, so the log is the record of every returned call. After
the run, `check_run` replays the writer's log into what the store must hold and when, and checks
the store itself, each listing a reader or copier saw (a state the store was in while it was
looked at) and each fork probe; `check_fresh` checks what every fresh path holds against the
calls onto it that returned. Readers and copiers may meet the writer's lock, and a call onto a
fresh path may meet another process's store there (counted); every other error is a failure.

`run` runs the processes and the checks and returns an `Outcome` with the counts and failures.
Times are `time.monotonic()`, one clock for every process of the machine.

    python3 python/tests/stress_store.py --seconds 60 --readers 3 --copiers 2
"""
import argparse
import collections
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
import traceback

import numpy as np

T0_TEXT = "2024-01-01T00:00:00+00:00"
LENGTHS = (24, 48, 168)
OWNER_TYPE = "Generator"
# The writer removes series whenever it holds more than this, so the store stays small enough for
# many swaps a second.
MAX_LIVE = 120
# What a process may still take after the deadline: one call that began just before it.
GRACE_SECONDS = 30
PROBES = ("open_read_only", "open", "create_overwrite", "persist_onto")
# The time slot of a fresh path: each process that saves onto fresh paths makes at most one call
# onto the path of a slot, the one under way when it calls.
FRESH_SLOT_SECONDS = 0.25
# Series of the savers: "x<j>", with the values of series FRESH_BASE + j.
FRESH_BASE = 10**6


# -- series ------------------------------------------------------------------------------------

def series_for(k, name=None):
    """Series k: its name, owner and values all follow from k, so any reader can check a read."""
    import datetime as dt
    from vellumar import SingleTimeSeries
    values = np.random.default_rng(k).uniform(-1e3, 1e3, LENGTHS[k % len(LENGTHS)]).round(3)
    return SingleTimeSeries(dt.datetime.fromisoformat(T0_TEXT), "PT1H", values, name or f"s{k}")


def named_series(name):
    """The series a store of this test holds under `name`: "s<k>" of the writer, "x<j>" of a saver."""
    if name.startswith("x") and name[1:].isdigit():
        return series_for(FRESH_BASE + int(name[1:]), name)
    return series_for(number_of(name))


def owner_of(k):
    return 1 + k % 7


def number_of(name):
    """k of a series named "s<k>", or None for a name the writer never uses."""
    if name.startswith("s") and name[1:].isdigit():
        return int(name[1:])
    return None


def lock_conflict(error):
    """Whether `error` is the refusal of a store that another process (or handle) holds: the
    store-in-use error, which the module raises as its root class TimeSeriesError (or a class of
    its own, should it get one), or the lock conflict, an InvalidParameterError that says the store
    is held. The same words in another class (an IntegrityError quoting HDF5's refused lock) are
    not the lock conflict: that class tells a caller the store is damaged."""
    import vellumar
    if type(error) is vellumar.TimeSeriesError or type(error).__name__ == "StoreInUseError":
        return True
    return isinstance(error, vellumar.InvalidParameterError) and any(
        words in str(error) for words in ("is open in another process", "unable to lock file",
                                          "its lock keeps this process out", "is being rewritten by another process"))


def refused_for_another_store(error):
    """Whether a call onto a fresh path met a store that another process put there: the lock
    conflict while that process holds it, else StoreExistsError."""
    import vellumar
    return lock_conflict(error) or isinstance(error, vellumar.StoreExistsError)


def writer_outran_copy(error):
    """Whether `error` is `open_copy` giving up on a store that a writer kept changing while it
    copied: a refusal that leaves nothing behind, like the lock conflict."""
    import vellumar
    return isinstance(error, vellumar.IoError) and "a writer kept changing it" in str(error)


def described(error):
    return f"{type(error).__name__}: {error}"


# -- logs --------------------------------------------------------------------------------------

class Log:
    """An append-only log of one process; `durable` logs sync after every line."""

    def __init__(self, path, durable):
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
        self.durable = durable

    def write(self, ev, **fields):
        fields["ev"] = ev
        fields.setdefault("t", time.monotonic())
        os.write(self.fd, (json.dumps(fields) + "\n").encode())
        if self.durable:
            os.fsync(self.fd)

    def failure(self, what, error=None, **fields):
        text = what if error is None else f"{what}: {described(error)}"
        self.write("failure", text=text, **fields)


def read_log(path):
    """The lines of a log; a last line cut by a killed process is left out."""
    out = []
    if not os.path.exists(path):
        return out
    with open(path, encoding="utf-8") as f:
        for line in f:
            try:
                out.append(json.loads(line))
            except ValueError:
                break
    return out


def observe(store, log, role, t0, t1=None, sample=None):
    """Lists `store` and logs the listing as a state the store was in between t0 and t1 (by
    default, once listed); reads every series listed, or `sample` of them (a random.Random), and
    checks each read exactly."""
    rows = store.list_metadata()
    ks = [number_of(row["name"]) for row in rows]
    for row, k in zip(rows, ks):
        if k is None:
            log.failure(f"{role} listed a series the writer never added: {row['name']!r}")
    log.write("obs", role=role, t0=t0, t1=t1 or time.monotonic(), ks=[k for k in ks if k is not None])
    read = list(zip(rows, ks))
    if sample is not None:
        read = sample.sample(read, min(len(read), 12))
    for row, k in read:
        if k is not None and store.read_by_id(row["id"]) != series_for(k):
            log.failure(f"{role} read series {row['name']} (id {row['id']}) with other values")
    log.write("reads", n=len(read))


# -- the writer --------------------------------------------------------------------------------

class Writer:
    def __init__(self, cfg):
        self.cfg = cfg
        self.path = cfg["path"]
        self.rng = random.Random(f"writer:{cfg['seed']}")
        self.log = Log(cfg["log"], durable=True)
        self.deadline = cfg["deadline"]
        self.store = None
        self.mode = "attached"
        self.next_k = 0
        self.ids = {}  # k -> id in the open store
        self.fresh_slot = None  # the slot of the last save onto a fresh path

    def open(self):
        """Opens the store, waiting while a reader holds it; False once past the deadline."""
        from vellumar import Store
        self.mode = "memory" if self.rng.random() < self.cfg["memory_share"] else "attached"
        while True:
            t0 = time.monotonic()
            try:
                self.store = Store.open(self.path, catalog=self.mode)
                break
            except Exception as e:  # noqa: BLE001 - every class is sorted below
                if not lock_conflict(e):
                    raise
                self.log.write("conflict")
                if time.monotonic() > self.deadline + GRACE_SECONDS / 2:
                    return False
                time.sleep(self.rng.uniform(0.002, 0.02))
        self.log.write("open", mode=self.mode)
        observe(self.store, self.log, "writer", t0, sample=self.rng)
        self.refresh_ids()
        return True

    def refresh_ids(self):
        self.ids = {}
        for row in self.store.list_metadata():
            k = number_of(row["name"])
            if k is not None:
                self.ids[k] = row["id"]

    def close(self):
        store, self.store = self.store, None
        if store is not None:
            store.close()
            self.log.write("close")

    def add_items(self, n):
        from vellumar import OwnerCategory
        ks = list(range(self.next_k, self.next_k + n))
        self.next_k += n
        return ks, [{"owner_id": owner_of(k), "owner_type": OWNER_TYPE, "owner_category": OwnerCategory.Component,
                     "time_series": series_for(k)} for k in ks]

    def op_add(self):
        from vellumar import OwnerCategory
        ks, _ = self.add_items(1)
        self.log.write("add-begin", ks=ks)
        sid = self.store.add_time_series(owner_of(ks[0]), OWNER_TYPE, OwnerCategory.Component, series_for(ks[0]))
        self.ids[ks[0]] = sid
        self.log.write("add", ks=ks)

    def op_bulk(self):
        ks, items = self.add_items(self.rng.randint(2, 12))
        self.log.write("add-begin", ks=ks)
        ids = self.store.add_time_series_bulk(items)
        self.ids.update(zip(ks, ids))
        self.log.write("add", ks=ks)

    def op_transaction(self):
        from vellumar import OwnerCategory
        ks, _ = self.add_items(self.rng.randint(2, 8))
        self.log.write("add-begin", ks=ks)
        with self.store.transaction():
            for k in ks:
                self.ids[k] = self.store.add_time_series(owner_of(k), OWNER_TYPE, OwnerCategory.Component,
                                                         series_for(k))
        self.log.write("add", ks=ks)

    def op_remove(self):
        held = sorted(self.ids)
        if not held:
            return
        many = len(held) > MAX_LIVE
        ks = self.rng.sample(held, min(len(held), self.rng.randint(10, 30) if many else self.rng.randint(1, 4)))
        self.log.write("remove-begin", ks=ks)
        n = self.store.remove_by_ids([self.ids[k] for k in ks])
        for k in ks:
            del self.ids[k]
        self.log.write("remove", ks=ks, n=n)

    def op_compact(self):
        if self.mode == "memory":
            return  # refused with a catalogue in memory: persist_to rebuilds both files instead
        self.log.write("compact-begin")
        result = self.store.compact()
        self.log.write("compact", result=result)
        self.refresh_ids()

    def op_persist(self):
        self.log.write("persist-begin", mode=self.mode)
        self.store.persist_to(self.path)
        self.log.write("persist", mode=self.mode)

    def op_reopen(self):
        self.close()
        # A window for the readers and copiers.
        time.sleep(self.rng.uniform(0.005, 0.05))
        self.open()

    def op_save_elsewhere(self):
        """Saves the store onto the fresh path of the slot under way (once a slot), where a saver
        may be creating, holding or saving a store of its own."""
        slot = current_slot()
        if not self.cfg.get("fresh") or slot == self.fresh_slot:
            return
        self.fresh_slot = slot
        path = fresh_path(self.cfg["fresh"], slot)
        names = [f"s{k}" for k in sorted(self.ids)]
        t0, empty = time.monotonic(), not os.path.exists(path)
        try:
            self.store.persist_to(path)
        except Exception as e:  # noqa: BLE001 - sorted below
            self.log.write("fresh", path=path, t0=t0, empty=empty,
                           outcome="refused" if refused_for_another_store(e) else "failed")
            if not refused_for_another_store(e):
                raise
            return
        self.log.write("fresh", path=path, t0=t0, empty=empty, outcome="ok", names=names)

    def op_probe(self):
        if self.cfg["probes"]:
            self.log.write("probe", results=fork_probe(self.path, self.cfg["probes"]))

    def rounds(self):
        """The operations in rounds, each a shuffle of the same few, so that even a short run
        does every one of them."""
        one = [self.op_add] * 5 + [self.op_bulk] * 2 + [self.op_transaction, self.op_compact, self.op_persist,
                                                        self.op_probe] + [self.op_remove] * 3 + [self.op_reopen] * 2
        one += [self.op_save_elsewhere] * 2
        while True:
            self.rng.shuffle(one)
            yield from one

    def run(self):
        if not self.open():
            return
        for op in self.rounds():
            if time.monotonic() >= self.deadline:
                break
            if len(self.ids) > MAX_LIVE and self.rng.random() < 0.5:
                op = self.op_remove
            try:
                op()
            except Exception as e:  # noqa: BLE001 - any error of a call is a failure
                self.log.failure(f"writer {op.__name__[3:]}", e)
                # What the failed call did is unknown; go on from a fresh open.
                try:
                    self.close()
                except Exception as e2:  # noqa: BLE001
                    self.log.failure("writer close after a failure", e2)
                    self.store = None
                try:
                    if not self.open():
                        return
                except Exception as e2:  # noqa: BLE001
                    self.log.failure("writer reopen after a failure", e2)
                    return
        self.close()


def fork_probe(path, probes):
    """Forks a child of the writer, which holds the store at `path` open, and has it try each of
    `probes`; what each did: "refused" (the lock conflict) or what else happened."""
    from forked import in_child

    def work():
        signal.alarm(60)
        return probe_in_child(path, probes)
    return in_child(work)


def probe_in_child(path, probes):
    from vellumar import OwnerCategory, Store

    def other_store():
        # A store of this process's own, saved onto the path of the one the parent holds.
        s = Store.create(in_memory=True)
        s.add_time_series(1, OWNER_TYPE, OwnerCategory.Component, series_for(10**9))
        return s

    calls = {"open_read_only": lambda: Store.open(path, read_only=True),
             "open": lambda: Store.open(path),
             "create_overwrite": lambda: Store.create(path, overwrite=True),
             "persist_onto": lambda: other_store().persist_to(path)}
    out = {}
    for name in probes:
        try:
            calls[name]()
            out[name] = "went through"
        except Exception as e:  # noqa: BLE001
            out[name] = "refused" if lock_conflict(e) else described(e)
    return out


# -- fresh paths and their savers --------------------------------------------------------------

def current_slot():
    return int(time.monotonic() / FRESH_SLOT_SECONDS)


def fresh_path(folder, slot):
    return os.path.join(folder, f"f-{slot}.h5")


def saver(cfg):
    """Once a time slot, at a random moment within it, one call onto the slot's fresh path:
    create a store there (catalogue attached or in memory) and hold it while adding and, with
    the catalogue in memory, saving onto its own path; save an in-memory store there; or create
    one there with overwrite. Each is logged with what the path holds if it was the last call
    onto it that returned."""
    from vellumar import OwnerCategory, Store
    rng = random.Random(f"saver:{cfg['seed']}:{cfg['index']}")
    log = Log(cfg["log"], durable=True)
    j = cfg["index"] * 10**5

    def add(store, names):
        nonlocal j
        name = f"x{j}"
        j += 1
        store.add_time_series(1, OWNER_TYPE, OwnerCategory.Component, named_series(name))
        names.append(name)

    # Whether the call under way got past its first step: a refusal after it is a failure.
    began = [False]

    def hold(path, mode):
        store = Store.create(path, catalog=mode)
        began[0] = True
        held, saved = [], []
        with store:
            for _ in range(rng.randint(1, 3)):
                add(store, held)
                if mode == "memory":
                    store.persist_to(path)
                    saved = list(held)
                time.sleep(rng.uniform(0, FRESH_SLOT_SECONDS / 4))
            add(store, held)
        # With the catalogue in memory, what was added after the last save is gone at the close.
        return saved if mode == "memory" else held

    # When the call onto the path began, and whether the path was empty then: for a save, the
    # moment its persist_to begins, not the making of the store it saves.
    began_at = {}

    def save(path):
        store = Store.create(in_memory=True)
        names = []
        for _ in range(rng.randint(1, 3)):
            add(store, names)
        began_at.update(t0=time.monotonic(), empty=not os.path.exists(path))
        store.persist_to(path)
        return names

    def overwrite(path):
        names = []
        with Store.create(path, overwrite=True) as store:
            began[0] = True
            add(store, names)
        return names

    calls = {"hold-attached": lambda p: hold(p, "attached"), "hold-memory": lambda p: hold(p, "memory"),
             "save": save, "overwrite": overwrite}
    while True:
        slot = current_slot() + 1
        wake = (slot + rng.uniform(0, 0.6)) * FRESH_SLOT_SECONDS
        if wake >= cfg["deadline"]:
            break
        time.sleep(max(0.0, wake - time.monotonic()))
        path = fresh_path(cfg["fresh"], current_slot())
        what = rng.choice(sorted(calls))
        t0, empty = time.monotonic(), not os.path.exists(path)
        began[0] = False
        began_at.clear()
        try:
            names = calls[what](path)
        except Exception as e:  # noqa: BLE001 - sorted below
            t0, empty = began_at.get("t0", t0), began_at.get("empty", empty)
            if refused_for_another_store(e) and not began[0]:
                log.write("fresh", path=path, t0=t0, empty=empty, outcome="refused", call=what)
            else:
                log.write("fresh", path=path, t0=t0, empty=empty, outcome="failed", call=what)
                log.failure(f"saver {what} onto a fresh path", e)
            continue
        t0, empty = began_at.get("t0", t0), began_at.get("empty", empty)
        log.write("fresh", path=path, t0=t0, empty=empty, outcome="ok", call=what, names=names)


# -- readers and copiers -----------------------------------------------------------------------

def reader(cfg):
    from vellumar import Store
    rng = random.Random(f"reader:{cfg['seed']}:{cfg['index']}")
    log = Log(cfg["log"], durable=False)
    while time.monotonic() < cfg["deadline"]:
        t0 = time.monotonic()
        try:
            store = Store.open(cfg["path"], read_only=True)
        except Exception as e:  # noqa: BLE001
            if lock_conflict(e):
                log.write("conflict")
            else:
                log.failure("reader open", e)
            time.sleep(rng.uniform(0.001, 0.01))
            continue
        try:
            log.write("opened")
            observe(store, log, "reader", t0, sample=rng)
            if rng.random() < 0.2:
                check_integrity(store, log, "reader")
        except Exception as e:  # noqa: BLE001
            log.failure("reader read", e)
        finally:
            store.close()
        time.sleep(rng.uniform(0.001, 0.02))


def check_integrity(store, log, what):
    result = store.verify_integrity()
    if result != {"ok": True, "errors": []}:
        log.failure(f"{what} fails verify_integrity: {result['errors'][:3]}")


def copier(cfg):
    from vellumar import Store
    rng = random.Random(f"copier:{cfg['seed']}:{cfg['index']}")
    log = Log(cfg["log"], durable=False)
    n = 0
    while time.monotonic() < cfg["deadline"]:
        n += 1
        dest = os.path.join(cfg["folder"], f"copy-{cfg['index']}-{n}.h5")
        if cfg.get("fresh") and rng.random() < 0.5:
            copy_fresh(fresh_path(cfg["fresh"], current_slot() - rng.randint(0, 1)), dest, log)
            time.sleep(rng.uniform(0.001, 0.01))
            continue
        t0 = time.monotonic()
        copy = take_copy(cfg["path"], dest, log, "open_copy")
        if copy is None:
            time.sleep(rng.uniform(0.005, 0.03))
            continue
        try:
            log.write("copied")
            # The copy holds the state of some moment within the call.
            observe(copy, log, "copy", t0, t1=time.monotonic())
            check_integrity(copy, log, "a copy")
        except Exception as e:  # noqa: BLE001
            log.failure("checking a copy", e)
        finally:
            copy.close()
        try:
            with Store.open(dest, read_only=True) as again:
                check_integrity(again, log, "a copy reopened")
        except Exception as e:  # noqa: BLE001
            log.failure("reopening a copy", e)
        remove_store_files(dest)
        time.sleep(rng.uniform(0.005, 0.03))


def take_copy(src, dest, log, what):
    """`Store.open_copy(src, dest)`, or None when it was refused: for the lock conflict or a writer
    that kept changing the source (counted), or with any other error (a failure)."""
    from vellumar import Store
    try:
        return Store.open_copy(src, dest)
    except Exception as e:  # noqa: BLE001
        if lock_conflict(e):
            log.write("conflict")
        elif writer_outran_copy(e):
            log.write("outran")
        else:
            log.failure(what, e)
        remove_store_files(dest)
        return None


def copy_fresh(src, dest, log):
    """A copy of the store on a fresh path, which a saver may hold and keep saving onto its own
    path with the catalogue in memory: the copy must be one store's state, every series reading
    exactly. A path without a catalogue yet (a store being created, or held with its catalogue
    in memory and not saved) is not copied."""
    if not os.path.exists(src + ".sqlite"):
        return
    copy = take_copy(src, dest, log, "open_copy of a fresh path")
    if copy is None:
        return
    try:
        rows = copy.list_metadata()
        names = sorted(row["name"] for row in rows)
        if len({name[:1] for name in names}) > 1:
            log.failure(f"a copy of a fresh path mixes the series of two stores: {names[:8]}")
        for row in rows:
            if copy.read_by_id(row["id"]) != named_series(row["name"]):
                log.failure(f"a copy of a fresh path reads series {row['name']} with other values")
        check_integrity(copy, log, "a copy of a fresh path")
        log.write("fresh-copied", n=len(rows))
    except Exception as e:  # noqa: BLE001
        log.failure("checking a copy of a fresh path", e)
    finally:
        copy.close()
    remove_store_files(dest)


def remove_store_files(path):
    folder, base = os.path.split(path)
    for name in os.listdir(folder):
        if name.startswith(base):
            try:
                os.unlink(os.path.join(folder, name))
            except OSError:
                pass


# -- the run -----------------------------------------------------------------------------------

class Outcome:
    """The counts of a run and its failures, each a line of text."""

    def __init__(self):
        self.counts = collections.Counter()
        self.failures = []

    def fail(self, text):
        self.failures.append(text)

    def kinds(self):
        """The failures by class: their text with paths, stamps, series and counts taken out."""
        import re
        kinds = collections.Counter()
        for text in self.failures:
            text = re.sub(r"/[^\s'\"():]+", "<path>", text)
            text = re.sub(r"\b[0-9a-f]{16,}\b", "<stamp>", text)
            text = re.sub(r"\bs\d+\b", "s<k>", text)
            kinds[re.sub(r"\b\d+\b", "N", text)[:300]] += 1
        return kinds

    def report(self):
        c = self.counts
        lines = [f"writer: {c['calls']} returned calls checked ({c['adds']} adds of {c['added']} series, "
                 f"{c['removes']} removals of {c['removed']}, {c['compactions']} compactions, "
                 f"{c['persists']} persist_to onto its own path of which {c['swaps']} swapped files in, "
                 f"{c['opens']} opens, {c['writer_conflicts']} lock conflicts met reopening, "
                 f"{c['probes']} fork probes)",
                 f"readers: {c['reader_opens']} opens, {c['reader_conflicts']} lock conflicts, "
                 f"{c['reader_reads']} reads checked",
                 f"copiers: {c['copies']} copies checked, {c['copy_conflicts']} lock conflicts, "
                 f"{c['copies_outran']} refused as the writer kept changing the store, "
                 f"{c['copy_reads']} reads checked",
                 f"fresh paths: {c['fresh_paths']} checked, {c['fresh_ok']} calls onto them returned, "
                 f"{c['fresh_refused']} refused for another process's store there, {c['fresh_copies']} copies of "
                 f"them checked",
                 f"listings checked as states of the store: {c['observations']}; "
                 f"series in the store at the end: {c['final_series']}",
                 f"failures: {len(self.failures)}"]
        for kind, n in self.kinds().most_common():
            lines.append(f"  {n:5} {kind}")
        if self.failures:
            lines += ["first failures, as they came:"] + [f"  {text[:400]}" for text in self.failures[:5]]
        return "\n".join(lines)


def spawn(role, cfg):
    """Starts one role of the test in a new interpreter."""
    # One thread of numeric work a process: the writer forks, and the machine is shared.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    with open(cfg["log"] + ".stderr", "w") as stderr:
        # A session of its own, so that a process that hangs goes together with its forked children.
        return subprocess.Popen([sys.executable, os.path.abspath(__file__), "--role", role, "--config", json.dumps(cfg)],
                                stdout=subprocess.DEVNULL, stderr=stderr, env=env, start_new_session=True)


def end(procs, hard, outcome):
    """Waits for each process until `hard`, then kills the group of any that is still running."""
    for role, cfg, proc in procs:
        try:
            proc.wait(timeout=max(0.1, hard - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            outcome.fail(f"{role} did not end within {GRACE_SECONDS} s of the deadline and was killed")
        if proc.returncode != 0:
            with open(cfg["log"] + ".stderr", encoding="utf-8", errors="replace") as f:
                tail = f.read()[-2000:]
            outcome.fail(f"{role} exited with status {proc.returncode}: {tail}")


def run(folder, seconds, readers=2, copiers=1, seed=0, probes=PROBES, memory_share=0.3, savers=1):
    """Runs the writer, the readers, the copiers and the savers on one store in `folder` for
    `seconds`, then checks everything; returns an `Outcome`."""
    from vellumar import Store
    path = os.path.join(folder, "live.h5")
    Store.create(path).close()
    copies = os.path.join(folder, "copies")
    os.mkdir(copies)
    fresh = os.path.join(folder, "fresh") if savers else None
    if fresh:
        os.mkdir(fresh)
    start = time.monotonic()
    deadline = start + seconds
    base = {"path": path, "seed": seed, "deadline": deadline, "folder": copies, "fresh": fresh}
    roles = [("writer", dict(base, log=os.path.join(folder, "writer.log"), probes=list(probes),
                             memory_share=memory_share))]
    roles += [("reader", dict(base, index=i, log=os.path.join(folder, f"reader-{i}.log"))) for i in range(readers)]
    roles += [("copier", dict(base, index=i, log=os.path.join(folder, f"copier-{i}.log"))) for i in range(copiers)]
    roles += [("saver", dict(base, index=i, log=os.path.join(folder, f"saver-{i}.log"))) for i in range(savers)]
    outcome = Outcome()
    procs = []
    try:
        for role, cfg in roles:
            procs.append((role, cfg, spawn(role, cfg)))
    finally:
        # Every process ends by itself soon after the deadline (at once if the run was cut short).
        end(procs, deadline + GRACE_SECONDS if len(procs) == len(roles) else 0, outcome)
    logs = [(role, cfg["log"]) for role, cfg, _ in procs]
    check_run(path, logs, outcome)
    check_fresh(logs, outcome)
    return outcome


# -- the checks --------------------------------------------------------------------------------

class History:
    """What the writer's log says the store held, and when: for each series, the intervals in
    which it may have been on disk, and those in which it must have been."""

    INF = float("inf")
    # The writer's lines of a call that returned.
    RETURNED = {"add": "adds", "remove": "removes", "compact": "compactions", "persist": "persists"}

    def __init__(self, lines, outcome):
        self.outcome = outcome
        self.may = collections.defaultdict(list)  # k -> [[from, to]] in which it may be listed
        self.must = collections.defaultdict(list)  # k -> [(from, to)] in which it must be listed
        self.uncertain = set()  # series a failed call touched
        self.durable = set()  # what the store holds after the last line
        self.durable_since = {}  # k -> when it became durable
        self.removal_began = {}  # k -> when a removal of it began
        # The unsaved work of an open session whose catalogue is in memory.
        self.pending_adds, self.pending_removals = [], []
        self.mode = "attached"
        self.began = None  # the line that began the call under way
        for line in lines:
            self.apply(line)
        for k, since in self.durable_since.items():
            self.must[k].append((since, self.removal_began.get(k, self.INF)))

    def apply(self, line):
        ev, t, c = line["ev"], line["t"], self.outcome.counts
        if ev.endswith("-begin"):
            self.began = line
        if ev in self.RETURNED:
            c["calls"] += 1
            c[self.RETURNED[ev]] += 1
            self.began = None
        ks = line.get("ks", [])
        if ev == "add-begin" and self.mode == "attached":
            self.may_open(ks, t)
        elif ev == "persist-begin" and self.mode == "memory":
            # An add to a catalogue in memory reaches the disk with the save.
            self.may_open(self.pending_adds, t)
        elif ev == "add":
            c["added"] += len(ks)
            self.durable_from(t, adds=ks)
        elif ev == "remove-begin":
            for k in ks:
                self.removal_began.setdefault(k, t)
        elif ev == "remove":
            c["removed"] += len(ks)
            if line["n"] != len(ks):
                self.outcome.fail(f"writer remove_by_ids of {len(ks)} series returned {line['n']}")
            self.durable_from(t, removals=ks)
        elif ev == "persist" and self.mode == "memory":
            c["swaps"] += 1
            self.durable_from(t, save=True)
        elif ev == "open":
            c["opens"] += 1
            self.mode = line["mode"]
        elif ev == "close":
            # The unsaved work of a catalogue in memory is gone: those adds were never on disk,
            # and those removals never took effect.
            for k in self.pending_adds:
                self.may_close(k, t)
            for k in self.pending_removals:
                self.removal_began.pop(k, None)
            self.pending_adds, self.pending_removals = [], []
        elif ev == "conflict":
            c["writer_conflicts"] += 1
        elif ev == "probe":
            c["probes"] += 1
            for name, result in line["results"].items():
                if result != "refused":
                    self.outcome.fail(f"a forked child of the writer: {name} of the store its parent holds: {result}")
        elif ev == "failure":
            self.outcome.fail(line["text"])
            # What the failed call did is not known, nor what a failed save left unsaved.
            if self.began is not None:
                self.uncertain.update(self.began.get("ks", []))
                if self.began["ev"] == "persist-begin" and self.mode == "memory":
                    self.uncertain.update(self.pending_adds + self.pending_removals)
                    self.pending_adds, self.pending_removals = [], []
            self.began = None

    def durable_from(self, t, adds=(), removals=(), save=False):
        """Adds and removals that returned at t: durable from t with the catalogue attached, else
        pending until a save (`save`) makes all that is pending durable."""
        if self.mode == "memory" and not save:
            self.pending_adds += adds
            self.pending_removals += removals
            return
        if save:
            adds, removals = self.pending_adds, self.pending_removals
            self.pending_adds, self.pending_removals = [], []
        for k in adds:
            self.durable_since[k] = t
            self.durable.add(k)
        for k in removals:
            self.removed(k, t)

    def may_open(self, ks, t):
        for k in ks:
            self.may[k].append([t, self.INF])

    def may_close(self, k, t):
        if self.may[k] and self.may[k][-1][1] == self.INF:
            self.may[k][-1][1] = t

    def removed(self, k, t):
        """A removal of k is durable from t: k had to be listed from when it was added up to when
        the removal began, and may not be listed after t."""
        self.may_close(k, t)
        if k in self.durable_since:
            self.must[k].append((self.durable_since.pop(k), self.removal_began.get(k, t)))
        self.removal_began.pop(k, None)
        self.durable.discard(k)

    def check(self, obs, outcome):
        """A listing seen between t0 and t1 must be a state of the store within that time."""
        t0, t1, listed = obs["t0"], obs["t1"], set(obs["ks"])
        role = obs["role"]
        for k in listed - self.uncertain:
            if not any(a < t1 and t0 < b for a, b in self.may.get(k, [])):
                outcome.fail(f"{role} listed series s{k}, which the store did not hold then")
        for k, spans in self.must.items():
            if k in listed or k in self.uncertain:
                continue
            if any(a < t0 and t1 < b for a, b in spans):
                outcome.fail(f"{role} did not list series s{k}, which the store held then")


def check_run(path, logs, outcome):
    from vellumar import Store
    c = outcome.counts
    writer_lines = []
    observations = []
    for role, log in logs:
        lines = read_log(log)
        if role == "writer":
            writer_lines = lines
        for line in lines:
            ev = line["ev"]
            if ev == "obs":
                observations.append(line)
            if role == "writer":
                continue
            if role == "saver" and ev == "failure":
                outcome.fail(line["text"])
            if role == "saver":
                continue
            if ev == "failure":
                outcome.fail(line["text"])
            elif ev == "conflict":
                c[f"{'reader' if role == 'reader' else 'copy'}_conflicts"] += 1
            elif ev == "opened":
                c["reader_opens"] += 1
            elif ev == "copied":
                c["copies"] += 1
            elif ev == "outran":
                c["copies_outran"] += 1
            elif ev == "fresh-copied":
                c["fresh_copies"] += 1
            elif ev == "reads":
                c[f"{'reader' if role == 'reader' else 'copy'}_reads"] += line["n"]
    history = History(writer_lines, outcome)
    for obs in observations:
        c["observations"] += 1
        history.check(obs, outcome)
    # The store at the end holds exactly the series whose add returned and whose removal did not.
    try:
        with Store.open(path, read_only=True) as store:
            result = store.verify_integrity()
            if result != {"ok": True, "errors": []}:
                outcome.fail(f"the store at the end fails verify_integrity: {result['errors'][:3]}")
            rows = store.list_metadata()
            c["final_series"] = len(rows)
            held = {}
            for row in rows:
                k = number_of(row["name"])
                if k is None:
                    outcome.fail(f"the store at the end holds a series the writer never added: {row['name']}")
                else:
                    held[k] = row["id"]
            for k in sorted(history.durable - set(held) - history.uncertain):
                outcome.fail(f"the store at the end lacks series s{k}, whose add returned")
            for k in sorted(set(held) - history.durable - history.uncertain):
                outcome.fail(f"the store at the end holds series s{k}, whose removal returned or add never did")
            for k, sid in held.items():
                if store.read_by_id(sid) != series_for(k):
                    outcome.fail(f"the store at the end reads series s{k} with other values")
    except Exception as e:  # noqa: BLE001
        outcome.fail(f"the store at the end: {described(e)}")


def check_fresh(logs, outcome):
    """Every fresh path holds exactly what the call onto it that returned last left there: not a
    mix of two stores' series, nor the halves of two saves. A call that found the path empty
    never returns with another process's call begun and returned meanwhile: it would have
    replaced a store that appeared there (if the other process still held it, that process's
    next call failed, a failure of its own). The times in the logs bound the calls only loosely
    (a save that began while a saver held its store may take the path once the saver closed
    it), so the order of the calls is the order in which they returned."""
    from vellumar import Store
    c = outcome.counts
    calls = collections.defaultdict(list)
    for role, log in logs:
        for line in read_log(log):
            if line["ev"] == "fresh":
                calls[line["path"]].append(dict(line, who=role))
    for path, made in sorted(calls.items()):
        c["fresh_paths"] += 1
        returned = sorted((m for m in made if m["outcome"] == "ok"), key=lambda m: m["t"])
        c["fresh_ok"] += len(returned)
        c["fresh_refused"] += sum(m["outcome"] == "refused" for m in made)
        name = os.path.basename(path)
        for a in returned:
            for b in returned:
                if a.get("empty") and a["who"] != b["who"] and a["t0"] < b["t0"] and b["t"] < a["t"]:
                    outcome.fail(f"{a['who']} {a.get('call', 'persist_to')} onto the empty fresh path {name} "
                                 f"returned after {b['who']} {b.get('call', 'persist_to')} had put a store there")
        if any(m["outcome"] == "failed" for m in made):
            continue  # failed already; what the path holds is not known
        if not returned:
            if os.path.exists(path):
                outcome.fail(f"the fresh path {name} holds a file though no call onto it returned")
            continue
        try:
            with Store.open(path, read_only=True) as store:
                rows = store.list_metadata()
                names = sorted(row["name"] for row in rows)
                if names != sorted(returned[-1]["names"]):
                    outcome.fail(f"the fresh path {name} holds {names[:6]}, not what the last call onto it that "
                                 f"returned ({returned[-1]['who']} {returned[-1].get('call', 'persist_to')}) "
                                 f"saved: {sorted(returned[-1]['names'])[:6]}")
                for row in rows:
                    if store.read_by_id(row["id"]) != named_series(row["name"]):
                        outcome.fail(f"the fresh path {name} reads series {row['name']} with other values")
                result = store.verify_integrity()
                if result != {"ok": True, "errors": []}:
                    outcome.fail(f"the fresh path {name} fails verify_integrity: {result['errors'][:3]}")
        except Exception as e:  # noqa: BLE001
            outcome.fail(f"the fresh path {name}: {described(e)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--role", choices=("writer", "reader", "copier", "saver"), help=argparse.SUPPRESS)
    parser.add_argument("--config", help=argparse.SUPPRESS)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--readers", type=int, default=3)
    parser.add_argument("--copiers", type=int, default=2)
    parser.add_argument("--savers", type=int, default=1,
                        help="processes that create, hold and save stores onto fresh paths the writer also saves to")
    parser.add_argument("--seed", type=int, default=0, help="the seed of the first run")
    parser.add_argument("--runs", type=int, default=1, help="runs one after another, with seeds from --seed on")
    parser.add_argument("--probes", default=",".join(PROBES),
                        help=f"what forked children of the writer try, comma-separated from {','.join(PROBES)} "
                             "(empty: none)")
    parser.add_argument("--memory-share", type=float, default=0.3,
                        help="share of the writer's opens with the catalogue in memory")
    parser.add_argument("--keep", action="store_true", help="keep the run's folder and print its name")
    args = parser.parse_args()
    if args.role:
        cfg = json.loads(args.config)
        try:
            {"writer": lambda: Writer(cfg).run(), "reader": lambda: reader(cfg), "copier": lambda: copier(cfg),
             "saver": lambda: saver(cfg)}[args.role]()
        except Exception:  # noqa: BLE001 - the process's end is the failure the parent reports
            traceback.print_exc()
            return 1
        return 0
    probes = [p for p in args.probes.split(",") if p]
    failed = 0
    for seed in range(args.seed, args.seed + args.runs):
        folder = tempfile.mkdtemp(prefix="stress-")
        print(f"run with seed {seed}: {args.seconds:g} s, {args.readers} readers, {args.copiers} copiers, "
              f"{args.savers} savers, fork probes: {','.join(probes) or 'none'}", flush=True)
        outcome = run(folder, args.seconds, args.readers, args.copiers, seed, probes, args.memory_share, args.savers)
        failed += bool(outcome.failures)
        print(outcome.report(), flush=True)
        if args.keep:
            print(f"run folder: {folder}")
        else:
            import shutil
            shutil.rmtree(folder, ignore_errors=True)
    print(f"{args.runs} runs, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
