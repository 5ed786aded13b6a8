"""Trials of a store replaced while other programs use it. Each trial makes a store at `s.h5` in a
temporary folder (holding one series, "r0"), then this process overwrites it again and again
(`Store.create(path, overwrite=True)` adding one series, "r<k>" for the k-th overwrite) while other
processes, each a fresh interpreter of the same module, use the same path:

- readers: pollers open the catalogue `s.h5.sqlite` with SQLite itself and count its tables and
  associations; variant "ordinary" opens it as any program would (`sqlite3.connect(cat)`), variant
  "ro" with `mode=ro`;
- checkpointers: the same pollers also run `PRAGMA wal_checkpoint(PASSIVE)` after each read, on a
  connection opened for each loop and on one kept open across the whole run;
- copiers: processes loop `Store.open_copy` of the path to fresh paths and check that each copy is
  one whole store the overwriter wrote (a single series "r<j>");
- savers: other processes (`--savers`, one by default) make stores elsewhere (in memory or in a
  file) holding one series "p<k>" and save each with `persist_to` onto the same path, so two
  processes or more replace it;
- copies-of-saves: no overwrites; the savers of "savers" save onto the path again and again (a
  save refused because another saver holds the path is made again at once) while the copiers of
  "copiers" copy it, each copy one whole store of the savers' or the retriable refusal of a
  source that a writer kept changing.

After each overwrite that returned, the path must list exactly what it wrote (else "lost"); after
each that raised, the path must still open read-only and writable and list the old store or the
new one (else "unopenable" or "wrong"); the exception's class and text are counted as a refusal.
Where a second process replaces the path too (savers), a listing is checked to be one whole store
instead. At the end the path must open writable and read-only, and the files left beside the
store are listed. One summary line a trial, then the refusals' texts and the first failures of
each kind; the exit status is 1 when any trial found a failure.

Every process imports `vellumar` as this interpreter does (children are `sys.executable` and
inherit PYTHONPATH), so one command line runs a trial against the module on the path:

    python3 python/tests/replace_trials.py --trials readers,copiers --seconds 15 --overwrites 200
    PYTHONPATH=<site of another build> python3 python/tests/replace_trials.py --variant ro
"""
import argparse
import collections
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import traceback

import numpy as np

from stress_store import described, lock_conflict, remove_store_files

TRIALS = ("readers", "checkpointers", "copiers", "savers", "copies-of-saves")
VARIANTS = ("ordinary", "ro")
# The trials whose other processes are SQLite pollers, one run per variant.
POLLED = ("readers", "checkpointers")
# The name of a whole store's series: the one an overwrite ("r<k>") or a save ("p<k>") put there.
WHOLE = re.compile(r"[rp]\d+")
# Among the listings a check allows: any whole store.
ANY_WHOLE = "any whole store"
# How long a check waits for a store that another process holds (a copy or a save under way).
HOLD_WAIT_SECONDS = 5
# The text of a copy's refusal that the caller may try again: the source changed under every try.
RETRIABLE_COPY = "a writer kept changing it"
# How long the other processes may take to start, and to end once told to stop.
START_SECONDS = 60
GRACE_SECONDS = 30
# The kinds of failure, in the order the details show them.
FAILURE_KINDS = ("lost", "unopenable", "wrong", "bad", "crashed")


def series(name):
    import datetime as dt
    from vellumar import SingleTimeSeries
    return SingleTimeSeries(dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc), "PT1H", np.arange(24.0), name)


def add_one(store, name):
    from vellumar import OwnerCategory
    store.add_time_series(1, "Gen", OwnerCategory.Component, series(name))


def whole(names):
    """Whether a listing is one whole store of a trial: its one series, or none at all (an
    overwrite's new store before its add, which other processes may see)."""
    return not names or (len(names) == 1 and WHOLE.fullmatch(names[0]) is not None)


def listing(path, writable_too=False):
    """The names the store at `path` lists, opened read-only (after a writable open and close,
    with `writable_too`); waits while another process holds the store."""
    from vellumar import Store
    give_up = time.monotonic() + HOLD_WAIT_SECONDS
    while True:
        try:
            if writable_too:
                Store.open(path).close()
            with Store.open(path, read_only=True) as store:
                return sorted(row["name"] for row in store.list_metadata())
        except Exception as e:  # noqa: BLE001 - the caller sorts what is left
            if not lock_conflict(e) or time.monotonic() > give_up:
                raise
            time.sleep(0.01)


class Tally:
    """What one process did and saw: counts, refusals by class (with their first texts) and
    failures by kind."""

    def __init__(self, counts=None, refused=None, texts=None, failures=None, errors=None):
        self.counts = collections.Counter(counts or {})
        self.refused = collections.Counter(refused or {})
        self.texts = texts or {}  # class -> up to 3 distinct texts
        self.failures = collections.defaultdict(list, failures or {})
        self.errors = collections.Counter(errors or {})  # SQLite's messages to the pollers

    def refuse(self, error, width):
        cls = type(error).__name__
        self.refused[cls] += 1
        texts = self.texts.setdefault(cls, [])
        text = str(error)[:width]
        if text not in texts and len(texts) < 3:
            texts.append(text)

    def fail(self, kind, text):
        self.failures[kind].append(text)

    def merge(self, other):
        self.counts.update(other.counts)
        self.refused.update(other.refused)
        self.errors.update(other.errors)
        for cls, texts in other.texts.items():
            mine = self.texts.setdefault(cls, [])
            mine += [t for t in texts if t not in mine][:3 - len(mine)]
        for kind, texts in other.failures.items():
            self.failures[kind] += texts

    def save(self, path):
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"counts": self.counts, "refused": self.refused, "texts": self.texts,
                       "failures": self.failures, "errors": self.errors}, f)

    @classmethod
    def load(cls, path):
        with open(path, encoding="utf-8") as f:
            return cls(**json.load(f))

    def refusals(self):
        """"N refused (Class n, ...)"."""
        by_class = ", ".join(f"{cls} {n}" for cls, n in self.refused.most_common())
        return f"{sum(self.refused.values())} refused ({by_class})"

    def failure_counts(self, kinds=("lost", "unopenable", "wrong")):
        return ", ".join(f"{len(self.failures.get(kind, []))} {kind}" for kind in kinds)


def check_path(path, tally, allowed, what, writable_too, others, kind):
    """Checks the store at `path` after a call: it opens, and lists one of the listings in
    `allowed` (ANY_WHOLE among them: any whole store). A store that another process held through
    the whole wait is counted as busy where other processes hold it (`others`), else it is a
    failure. Returns the listing, or None when it is not known."""
    try:
        names = listing(path, writable_too)
    except Exception as e:  # noqa: BLE001
        if others and lock_conflict(e):
            tally.counts["busy"] += 1
        else:
            tally.fail("unopenable", f"{what}: the path does not open: {described(e)[:300]}")
        return None
    if names not in allowed and not (ANY_WHOLE in allowed and whole(names)):
        expected = " or ".join("one whole store" if a is ANY_WHOLE else str(a) for a in allowed)
        # A second look tells a listing seen once from what the store holds.
        try:
            again = listing(path)
        except Exception as e:  # noqa: BLE001
            again = described(e)[:200]
        tally.fail(kind, f"{what}: the path lists {names[:6]}, not {expected} (a second look: {again})")
    return names


def overwrite_loop(path, overwrites, deadline, tally, others):
    """Overwrites the store at `path` until `overwrites` were made or `deadline` passed, checking
    the path after each. `others`: another process replaces or holds the path too, so a listing
    is checked to be one whole store rather than this process's own."""
    from vellumar import Store
    expected = ["r0"]  # what the path holds, as far as this process knows; None: not known
    for k in range(1, overwrites + 1):
        if time.monotonic() >= deadline:
            break
        tally.counts["overwrites"] += 1
        name, stage = f"r{k}", "create"
        try:
            with Store.create(path, overwrite=True) as store:
                stage = "add"
                add_one(store, name)
                stage = "close"
        except Exception as e:  # noqa: BLE001 - every refusal is counted by class
            tally.refuse(e, 150)
            # A create that raised left the old store; after it returned, the path holds the new one.
            allowed = {"create": [expected], "add": [[], [name]], "close": [[name]]}[stage]
            if others or (expected is None and stage == "create"):
                # Another process's store, or one whose listing is not known, may be there instead.
                allowed = [ANY_WHOLE]
            what = f"overwrite {k} raised in {stage} ({described(e)[:150]})"
            expected = check_path(path, tally, allowed, what, True, others, "wrong")
            continue
        tally.counts["returned"] += 1
        what = f"overwrite {k} returned"
        expected = check_path(path, tally, [ANY_WHOLE] if others else [[name]], what, False, others, "lost")


# -- the other processes -----------------------------------------------------------------------

def stopped(cfg):
    return os.path.exists(cfg["stop"]) or time.monotonic() > cfg["deadline"] + GRACE_SECONDS / 2


def ready(cfg):
    open(cfg["out"] + ".ready", "w").close()


def poller(cfg):
    """Reads the catalogue with SQLite itself, as another program would; with `checkpoint`, also
    checkpoints it after each read, on a connection of the loop and on one kept open."""
    cat = cfg["path"] + ".sqlite"
    target, uri = (f"file:{cat}?mode=ro", True) if cfg["variant"] == "ro" else (cat, False)
    tally = Tally()

    def use(con):
        con.execute("SELECT count(*) FROM sqlite_master").fetchall()
        con.execute("SELECT count(*) FROM time_series_associations").fetchall()
        tally.counts["reads"] += 1
        if cfg["checkpoint"]:
            con.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchall()
            tally.counts["checkpoints"] += 1

    def attempt(step):
        try:
            step()
        except sqlite3.Error as e:
            tally.counts["sqlite_errors"] += 1
            tally.errors[str(e)[:80]] += 1

    def once():
        con = sqlite3.connect(target, uri=uri, timeout=1)
        try:
            use(con)
        finally:
            con.close()

    kept = []

    def on_kept():
        if not kept:
            kept.append(sqlite3.connect(target, uri=uri, timeout=1))
        use(kept[0])

    # Ready once it has read: the overwrites begin beside a poller at work.
    while True:
        attempt(once)
        if cfg["checkpoint"]:
            attempt(on_kept)
        ready(cfg)
        if stopped(cfg):
            break
    for con in kept:
        con.close()
    tally.save(cfg["out"])


def copier(cfg):
    """Copies the store with `open_copy` to fresh paths and checks each copy is one whole store
    of the processes that replace it (series names led by one of `cfg["makers"]`)."""
    from vellumar import Store
    tally = Tally()
    ready(cfg)
    n = 0
    while not stopped(cfg):
        n += 1
        dest = os.path.join(cfg["copies"], f"c{cfg['index']}-{n}.h5")
        tally.counts["copies"] += 1
        try:
            Store.open_copy(cfg["path"], dest).close()
        except Exception as e:  # noqa: BLE001 - every refusal is counted by class
            tally.refuse(e, 100)
            retriable = RETRIABLE_COPY in str(e)
            tally.counts["retriable"] += retriable
            if cfg["only_retriable"] and not retriable:
                # Beside saves of a sound store, a copy is one whole store or the retriable refusal.
                tally.fail("bad", f"copy {n} refused: {described(e)[:300]}")
            remove_store_files(dest)
            continue
        try:
            names = listing(dest)
        except Exception as e:  # noqa: BLE001
            tally.fail("bad", f"copy {n} does not open: {described(e)[:300]}")
        else:
            if whole(names) and all(name[0] in cfg["makers"] for name in names):
                tally.counts["ok"] += 1
                tally.counts["empty"] += not names
            else:
                tally.fail("bad", f"copy {n} lists {names[:6]}")
        remove_store_files(dest)
    tally.save(cfg["out"])


def saver(cfg):
    """Saves stores made elsewhere, in memory and in files by turns, onto the path with
    `persist_to`, checking the path after each save."""
    from vellumar import Store
    tally = Tally()
    ready(cfg)
    k = 0
    while not stopped(cfg):
        k += 1
        name = f"p{k}"
        elsewhere = os.path.join(cfg["elsewhere"], f"{name}-{cfg['index']}.h5")
        store = Store.create(in_memory=True) if k % 2 else Store.create(elsewhere)
        tally.counts["persists"] += 1
        with store:
            add_one(store, name)
            while True:
                try:
                    store.persist_to(cfg["path"])
                    returned = True
                except Exception as e:  # noqa: BLE001 - every refusal is counted by class
                    if cfg["again"] and lock_conflict(e) and not stopped(cfg):
                        # Another saver holds the path: this one saves again at once, so that
                        # each save begins as soon as the last one lets go.
                        tally.counts["busy"] += 1
                        continue
                    tally.refuse(e, 150)
                    returned = False
                break
        remove_store_files(elsewhere)
        if returned:
            tally.counts["returned"] += 1
        what = f"persist_to {k} " + ("returned" if returned else "raised")
        check_path(cfg["path"], tally, [ANY_WHOLE], what, not returned, True, "lost" if returned else "wrong")
    tally.save(cfg["out"])


ROLES = {"poller": poller, "copier": copier, "saver": saver}


# -- a trial -----------------------------------------------------------------------------------

class Result:
    """The tallies of one trial: the overwriter's, the other processes' by role, the final
    check's, and the files left beside the store."""

    def __init__(self, label):
        self.label = label
        self.writer = Tally()
        self.others = collections.defaultdict(Tally)
        self.final = Tally()
        self.left = []

    def tallies(self):
        return [("overwriter", self.writer), *sorted(self.others.items()), ("end", self.final)]

    def failures(self):
        return sum(len(texts) for _, tally in self.tallies() for texts in tally.failures.values())

    def summary(self):
        w = self.writer
        parts = [f"{self.label}: {w.counts['overwrites']} overwrites, {w.counts['returned']} returned, "
                 f"{w.refusals()}, {w.failure_counts()}" + (f", {w.counts['busy']} busy" if w.counts["busy"] else "")]
        for role, t in sorted(self.others.items()):
            c = t.counts
            if role == "pollers":
                parts.append(f"pollers: {c['reads']} reads" + (f", {c['checkpoints']} checkpoints" if c["checkpoints"]
                                                               else "") + f", {c['sqlite_errors']} sqlite errors")
            elif role == "copiers":
                parts.append(f"copiers: {c['copies']} copies, {c['ok']} ok ({c['empty']} of an empty new store), "
                             f"{c['retriable']} retriable, {t.refusals()}, "
                             f"{len(t.failures.get('bad', []))} bad")
            elif role == "saver":
                parts.append(f"saver: {c['persists']} persists, {c['returned']} returned, {t.refusals()}, "
                             f"{t.failure_counts()}" + (f", {c['busy']} busy" if c["busy"] else ""))
            if t.failures.get("crashed"):
                parts.append(f"{len(t.failures['crashed'])} {role} crashed")
        if self.final.failures:
            parts.append("final check failed")
        parts.append(f"left: {self.left}")
        return "; ".join(parts)

    def details(self):
        """The refusals' first texts, SQLite's messages, and the first 3 failures of each kind."""
        lines = []
        for who, t in self.tallies():
            for cls, texts in sorted(t.texts.items()):
                lines += [f"  {who} refused {cls}: {text}" for text in texts]
            lines += [f"  {who} sqlite error x{n}: {text}" for text, n in t.errors.most_common(5)]
            for kind in FAILURE_KINDS:
                lines += [f"  {who} {kind}: {text[:600]}" for text in t.failures.get(kind, [])[:3]]
        return lines


def spawn(role, cfg):
    """Starts one of the other processes: this script in a new interpreter."""
    with open(cfg["out"] + ".stderr", "w") as stderr:
        return subprocess.Popen([sys.executable, os.path.abspath(__file__), "--role", role, "--config", json.dumps(cfg)],
                                stdout=subprocess.DEVNULL, stderr=stderr, start_new_session=True)


def run(trial, folder, seconds=15, overwrites=200, pollers=2, variant="ordinary", copiers=2, savers=1):
    """Runs one trial in `folder` (an empty folder) for `seconds` or `overwrites`, whichever ends
    first; returns its `Result`."""
    from vellumar import Store
    result = Result(f"{trial}/{variant}" if trial in POLLED else trial)
    overwrites = overwrites if trial != "copies-of-saves" else 0
    store_dir, copies, elsewhere = (os.path.join(folder, name) for name in ("store", "copies", "elsewhere"))
    for d in (store_dir, copies, elsewhere):
        os.mkdir(d)
    path = os.path.join(store_dir, "s.h5")
    with Store.create(path) as store:
        add_one(store, "r0")
    base = {"path": path, "stop": os.path.join(folder, "stop"), "copies": copies, "elsewhere": elsewhere,
            "variant": variant, "checkpoint": trial == "checkpointers",
            "makers": "rp" if trial == "copies-of-saves" else "r", "only_retriable": trial == "copies-of-saves",
            "again": trial == "copies-of-saves"}
    if trial in POLLED:
        roles = [("pollers", "poller", i) for i in range(pollers)]
    elif trial == "copiers":
        roles = [("copiers", "copier", i) for i in range(copiers)]
    elif trial == "copies-of-saves":
        roles = [("copiers", "copier", i) for i in range(copiers)] + [("saver", "saver", i) for i in range(savers)]
    else:
        roles = [("saver", "saver", i) for i in range(savers)]
    base["deadline"] = time.monotonic() + START_SECONDS + seconds
    procs = []
    try:
        for group, role, i in roles:
            cfg = dict(base, index=i, out=os.path.join(folder, f"{role}-{i}.json"))
            procs.append((group, cfg, spawn(role, cfg)))
        # The overwrites begin once every other process is at work.
        give_up = time.monotonic() + START_SECONDS
        while time.monotonic() < give_up and not all(
                os.path.exists(cfg["out"] + ".ready") or proc.poll() is not None for _, cfg, proc in procs):
            time.sleep(0.02)
        if overwrites:
            overwrite_loop(path, overwrites, time.monotonic() + seconds, result.writer, others=trial == "savers")
        else:
            # The other processes replace and copy the store meanwhile.
            time.sleep(seconds)
    finally:
        open(base["stop"], "w").close()
        for group, cfg, proc in procs:
            try:
                proc.wait(timeout=GRACE_SECONDS)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            if proc.returncode == 0 and os.path.exists(cfg["out"]):
                result.others[group].merge(Tally.load(cfg["out"]))
            else:
                with open(cfg["out"] + ".stderr", encoding="utf-8", errors="replace") as f:
                    tail = f.read()[-1500:]
                result.others[group].fail("crashed", f"{cfg['out']}: status {proc.returncode}: {tail}")
    check_path(path, result.final, [ANY_WHOLE], "at the end", True, False, "wrong")
    result.left = sorted(set(os.listdir(store_dir)) - {"s.h5", "s.h5.sqlite"})
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--role", choices=sorted(ROLES), help=argparse.SUPPRESS)
    parser.add_argument("--config", help=argparse.SUPPRESS)
    parser.add_argument("--trials", default=",".join(TRIALS), help=f"comma-separated from {','.join(TRIALS)}")
    parser.add_argument("--seconds", type=float, default=15, help="the longest a trial overwrites")
    parser.add_argument("--overwrites", type=int, default=200, help="the most overwrites a trial makes")
    parser.add_argument("--pollers", type=int, default=2, help="SQLite pollers of the readers and checkpointers")
    parser.add_argument("--copiers", type=int, default=2, help="processes taking copies in the copiers trial")
    parser.add_argument("--savers", type=int, default=1, help="processes saving onto the store in the savers trial")
    parser.add_argument("--variant", choices=VARIANTS + ("both",), default="both",
                        help="how the pollers open the catalogue: ordinary, ro (mode=ro) or both, one run each")
    parser.add_argument("--keep", action="store_true", help="keep each trial's folder and print its name")
    args = parser.parse_args()
    if args.role:
        try:
            ROLES[args.role](json.loads(args.config))
        except Exception:  # noqa: BLE001 - the process's end is the failure the trial reports
            traceback.print_exc()
            return 1
        return 0
    trials = [t for t in args.trials.split(",") if t]
    unknown = set(trials) - set(TRIALS)
    if unknown:
        parser.error(f"unknown trials: {', '.join(sorted(unknown))}")
    import vellumar
    print(f"module: {vellumar.__file__}", flush=True)
    variants = VARIANTS if args.variant == "both" else (args.variant,)
    failed = 0
    for trial in trials:
        for variant in variants if trial in POLLED else ("-",):
            folder = tempfile.mkdtemp(prefix=f"replace-{trial}-")
            result = run(trial, folder, args.seconds, args.overwrites, args.pollers, variant, args.copiers, args.savers)
            failed += bool(result.failures())
            print("\n".join([result.summary()] + result.details()), flush=True)
            if args.keep:
                print(f"  folder: {folder}")
            else:
                shutil.rmtree(folder, ignore_errors=True)
    print(f"{failed} trial(s) with failures")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
