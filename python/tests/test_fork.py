"""A store, transaction or reader inherited by a forked child: every call in the child is refused,
freeing it there releases nothing, and the parent's store stays sound and usable. The child's own
opens of the store are refused as any other process's are, and it holds no lock of the parent's."""
import datetime as dt
import gc
import hashlib
import multiprocessing
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from forked import in_child
from vellumar import Deterministic, OwnerCategory, SingleTimeSeries, Store, TimeSeriesError, TimeSeriesType

C = OwnerCategory.Component
T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
H = dt.timedelta(hours=1)


def hourly(name):
    return SingleTimeSeries(T0, "PT1H", np.arange(48.0) + len(name), name)


def forecast():
    return Deterministic(T0, "PT1H", "PT24H", "P1D", 2, np.arange(48.0).reshape(24, 2), "forecast")


def inherited_message(binding):
    return (binding + " was inherited by a forked process and cannot be used in it: open the store anew in this"
            " process, read-only at once if the process that opened it holds it read-only, else once that process"
            " has closed it (its writable handle keeps every other process out, whatever the start method)")


def objects(store):
    """One object of each binding type over `store`, with a call of each."""
    static = store.build_static_reader("PT1H")
    ahead = store.build_forecast_reader(TimeSeriesType.Deterministic, "PT1H")
    tx = store.transaction()
    return {"PyStore": (store, store.list_names), "PyTransaction": (tx, tx.__enter__),
            "PyStaticReader": (static, static.grid), "PyForecastReader": (ahead, ahead.entries)}


def refusals(calls):
    """The RuntimeError text of each call, or None for a call that went through."""
    out = []
    for call in calls:
        try:
            call()
            out.append(None)
        except RuntimeError as e:
            out.append(str(e))
    return out


def file_contents(folder):
    """Each file of `folder` by name, with the hash of its bytes."""
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(folder.iterdir())}


def opens_elsewhere(path):
    """Whether another process can open the store at `path` now: "opened" or "refused"."""
    probe = ("import sys, vellumar\n"
             "try:\n"
             "    vellumar.Store.open(sys.argv[1]).close()\n"
             "    print('opened')\n"
             "except vellumar.TimeSeriesError:\n"
             "    print('refused')\n")
    done = subprocess.run([sys.executable, "-c", probe, path], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def add_named(store, prefix, n):
    for i in range(n):
        store.add_time_series(i, "Gen", C, hourly(f"{prefix}{i}"))


def check_store(path, names):
    """The store at `path` opens, verifies, and holds exactly `names`, each with its values."""
    with Store.open(path, read_only=True) as again:
        assert again.verify_integrity() == {"ok": True, "errors": []}
        rows = again.list_metadata()
        assert sorted(r["name"] for r in rows) == sorted(names)
        for r in rows:
            assert again.read_by_id(r["id"]) == hourly(r["name"])


def child_writes(store):
    calls = [lambda i=i: store.add_time_series(100 + i, "Gen", C, hourly(f"child{i}")) for i in range(30)]
    calls += [lambda: store.add_time_series_bulk([{"owner_id": 1, "owner_type": "Gen", "owner_category": C,
                                                   "time_series": hourly("bulk")}]),
              store.begin_transaction, store.flush, store.close]
    return calls


def child_reads(store):
    return [store.list_metadata, lambda: store.read_by_id(1), lambda: repr(store), store.is_empty,
            store.verify_integrity]


@pytest.mark.parametrize("behaviour", [child_writes, child_reads])
def test_every_call_in_a_forked_child_is_refused_and_the_store_stays_sound(tmp_path, behaviour):
    path = str(tmp_path / "s.h5")
    held = [Store.create(path)]
    add_named(held[0], "parent", 5)
    held[0].add_time_series(9, "Gen", C, forecast())
    held.append(objects(held[0]))

    def work():
        seen = refusals(behaviour(held[0]))
        seen += refusals([call for _, call in held[1].values()])
        # Freed in the child, the objects release nothing the parent is using.
        held.clear()
        gc.collect()
        return seen

    files = file_contents(tmp_path)
    seen = in_child(work)
    expected_store = len(behaviour(held[0]))
    assert seen == [inherited_message("PyStore")] * expected_store + [inherited_message(b) for b in held[1]]
    # Not a byte of the store's files changed (the catalogue's log and shared memory included),
    # and its lock is still the parent's.
    assert file_contents(tmp_path) == files
    assert opens_elsewhere(path) == "refused"
    # The parent's objects are untouched and its store goes on.
    store = held[0]
    assert held[1]["PyStaticReader"][1]()["length"] == 48
    add_named(store, "after", 30)
    del held[1]
    store.close()
    names = [f"parent{i}" for i in range(5)] + [f"after{i}" for i in range(30)]
    with Store.open(path) as again:
        assert sorted(again.list_names()) == sorted(names + ["forecast"])
        again.remove_by_filter(time_series_type=TimeSeriesType.Deterministic)
    check_store(path, names)


CHILD_EXITS_NORMALLY = textwrap.dedent("""
    import datetime as dt, os, sys
    import numpy as np
    from vellumar import OwnerCategory, SingleTimeSeries, Store

    T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)

    def add(store, prefix):
        for i in range(10):
            store.add_time_series(i, "Gen", OwnerCategory.Component,
                                  SingleTimeSeries(T0, "PT1H", np.arange(48.0) + len(prefix + str(i)), prefix + str(i)))

    store = Store.create(sys.argv[1])
    add(store, "before")
    reader = store.build_static_reader("PT1H")
    # The child inherits a transaction with work not yet written.
    store.begin_transaction()
    add(store, "pending")
    pid = os.fork()
    if pid == 0:
        try:
            store.list_names()
        except RuntimeError as e:
            print(e, flush=True)
        # The child ends through the interpreter's own exit, which frees the store and the reader.
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    add(store, "after")
    store.commit_transaction()
    assert len(store.list_names()) == 30
    store.close()
""")


def test_a_child_that_exits_through_the_interpreter_leaves_the_store_sound(tmp_path):
    path = str(tmp_path / "s.h5")
    done = subprocess.run([sys.executable, "-c", CHILD_EXITS_NORMALLY, path], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout == inherited_message("PyStore") + "\n"
    check_store(path, [f"{prefix}{i}" for prefix in ("before", "pending", "after") for i in range(10)])


def worker_adds(store, queue):
    try:
        store.add_time_series(500, "Gen", C, hourly("worker"))
        queue.put(None)
    except RuntimeError as e:
        queue.put(str(e))


def test_a_multiprocessing_worker_started_by_fork_is_refused(tmp_path):
    path = str(tmp_path / "s.h5")
    store = Store.create(path)
    add_named(store, "parent", 5)
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    workers = [context.Process(target=worker_adds, args=(store, queue)) for _ in range(3)]
    for w in workers:
        w.start()
    results = [queue.get(timeout=60) for _ in workers]
    for w in workers:
        w.join()
        assert w.exitcode == 0
    assert results == [inherited_message("PyStore")] * 3
    add_named(store, "after", 30)
    store.close()
    check_store(path, [f"parent{i}" for i in range(5)] + [f"after{i}" for i in range(30)])


# -- A fork made by Python code that a member runs while it converts its arguments --------------

class ForksWhenConverted(dt.tzinfo):
    """An int (through __index__), a path (through __fspath__) or a time zone at UTC (through
    utcoffset) whose first conversion forks. The child goes on with the member that converts it,
    on the store it inherited, then reports how the member ended (see `run_forking`); the parent
    waits for the child, checks that no file of `folder` changed meanwhile, and goes on."""

    def __init__(self, value, folder):
        self.value = value
        self.folder = folder
        self.report = None
        self.child_outcome = None

    def fork(self):
        if self.child_outcome is not None or self.report is not None:
            return
        before = file_contents(self.folder)
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            self.report = write_end
            return
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.child_outcome = f.read()
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert file_contents(self.folder) == before

    def __index__(self):
        self.fork()
        return self.value

    def __fspath__(self):
        self.fork()
        return self.value

    def utcoffset(self, when):
        self.fork()
        return dt.timedelta(0)


def run_forking(call, made):
    """`call()` in the parent; in the child that one of `made` (ForksWhenConverted objects)
    forked, the member's outcome is written to the parent and the child leaves through os._exit."""
    parent = os.getpid()
    try:
        outcome = call()
    except BaseException as e:
        if os.getpid() == parent:
            raise
        outcome = e
    if os.getpid() != parent:
        code = 1
        try:
            text = f"{type(outcome).__name__}: {outcome}" if isinstance(outcome, BaseException) else "returned"
            [report] = [hostile.report for hostile in made if hostile.report is not None]
            os.write(report, text.encode())
            code = 0
        finally:
            os._exit(code)
    return outcome


def fork_remove(s, f, ids):
    return s.remove_by_ids([f(ids["a"])]) == 1 and s.list_names() == ["b"]


def fork_remove_by_filter(s, f, ids):
    return s.remove_by_filter(owner_id=f(1), owner_category=C) == 1 and s.list_names() == ["b"]


def fork_clear(s, f, ids):
    return s.clear_time_series(owner_id=f(1), owner_category=C) == 1 and s.list_names() == ["b"]


def fork_replace_owner(s, f, ids):
    return s.replace_owner(f(1), 3, C) == 1 and s.list_owner_ids(C) == [2, 3]


def fork_copy(s, f, ids):
    new = s.copy_time_series(f(ids["a"]), 5, "Load", new_name="a2")
    return list(s.read_by_id(new).data) == list(hourly("a").data) and sorted(s.list_names()) == ["a", "a2", "b"]


def fork_add(s, f, ids):
    sid = s.add_time_series(f(7), "Gen", C, hourly("c"))
    return s.read_by_id(sid) == hourly("c")


def fork_add_in_transaction(s, f, ids):
    s.begin_transaction()
    sid = s.add_time_series(f(7), "Gen", C, hourly("c"))
    s.commit_transaction()
    return s.read_by_id(sid) == hourly("c")


def fork_add_bulk(s, f, ids):
    [sid] = s.add_time_series_bulk([{"owner_id": f(7), "owner_type": "Gen", "owner_category": C,
                                     "time_series": hourly("c")}])
    return s.read_by_id(sid) == hourly("c")


def fork_set_attribute(s, f, ids):
    s.write_buffer_bytes = f(1 << 20)
    return s.write_buffer_bytes == 1 << 20


def fork_persist(s, f, ids):
    dest = f(str(ids["folder"] / "saved.h5"))
    s.persist_to(dest)
    with Store.open(dest.value, read_only=True) as saved:
        return sorted(saved.list_names()) == ["a", "b"]


def fork_read(s, f, ids):
    window = s.read_by_id(ids["a"], start_time=dt.datetime(2024, 1, 1, 2, tzinfo=f(None)), len=2)
    return list(window.data) == list(hourly("a").data[2:4])


@pytest.mark.parametrize("member", [fork_remove, fork_remove_by_filter, fork_clear, fork_replace_owner, fork_copy,
                                    fork_add, fork_add_in_transaction, fork_add_bulk, fork_set_attribute, fork_persist, fork_read])
def test_a_fork_inside_a_conversion_leaves_the_member_to_the_parent(tmp_path, member):
    path = str(tmp_path / "s.h5")
    with Store.create(path) as store:
        ids = {"a": store.add_time_series(1, "Gen", C, hourly("a")),
               "b": store.add_time_series(2, "Gen", C, hourly("b")), "folder": tmp_path}
        made = []

        def forking(value):
            made.append(ForksWhenConverted(value, tmp_path))
            return made[-1]

        assert run_forking(lambda: member(store, forking, ids), made) is True
        # The child was refused where the member reached the store, after the conversion, and
        # wrote nothing (checked in the parent while the child was done and the parent not yet
        # on); the parent's own call then did its work.
        assert [f.child_outcome for f in made] == ["RuntimeError: " + inherited_message("PyStore")]
    with Store.open(path, read_only=True) as again:
        assert again.verify_integrity() == {"ok": True, "errors": []}


# The reader members that convert an index: the parent gets the values of its last read, the
# child the refusal of the reader it inherited.
@pytest.mark.parametrize("binding, member", [
    ("PyStaticReader", lambda readers, f: readers[0].group_values(f(0)).tolist()),
    ("PyForecastReader", lambda readers, f: readers[1].entry_slot(f(0))),
    ("PyForecastReader", lambda readers, f: readers[1].entry_values(f(0)).tolist()),
], ids=["group_values", "entry_slot", "entry_values"])
def test_a_fork_inside_a_reader_members_conversion_leaves_the_member_to_the_parent(tmp_path, binding, member):
    path = str(tmp_path / "s.h5")
    with Store.create(path) as store:
        store.add_time_series(1, "Gen", C, hourly("a"))
        store.add_time_series(2, "Gen", C, hourly("bb"))
        store.add_time_series(9, "Gen", C, forecast())
        readers = (store.build_static_reader("PT1H"), store.build_forecast_reader(TimeSeriesType.Deterministic, "PT1H"))
        store.static_read(readers[0], T0 + 2 * H)
        store.forecast_read(readers[1], T0)
        made = []

        def forking(value):
            made.append(ForksWhenConverted(value, tmp_path))
            return made[-1]

        expected = member(readers, lambda value: value)
        assert run_forking(lambda: member(readers, forking), made) == expected
        assert [f.child_outcome for f in made] == ["RuntimeError: " + inherited_message(binding)]


def held_by_parent(path):
    return f"{path} is held open by process {os.getpid()}, from which this process was forked"


def open_in_child(path, read_only):
    """Opens the store at `path` in a forked child (which also holds the parent's handle):
    "opened", or the text of the refusal."""
    def work():
        try:
            Store.open(path, read_only=read_only).close()
            return "opened"
        except TimeSeriesError as e:
            return str(e)
    return in_child(work)


# A child is refused exactly where another process is: a writer keeps every other open out,
# read-only handles keep out only writers.
@pytest.mark.parametrize("parent_read_only, child_read_only, opens", [
    (False, False, False), (False, True, False), (True, False, False), (True, True, True)])
def test_a_forked_child_opens_the_store_its_parent_holds_as_any_other_process(tmp_path, parent_read_only,
                                                                             child_read_only, opens):
    path = str(tmp_path / "s.h5")
    with Store.create(path) as store:
        add_named(store, "parent", 3)
    held = Store.open(path, read_only=parent_read_only)
    before = {name: digest for name, digest in file_contents(tmp_path).items() if name in ("s.h5", "s.h5.sqlite")}
    seen = open_in_child(path, child_read_only)
    if opens:
        assert seen == "opened"
    else:
        assert seen.startswith(held_by_parent(path)), seen
        assert seen.endswith("whatever the start method of this process: that process must close the store "
                             "before it starts its workers, or hold it read-only (its workers may then open it "
                             "read-only at once)")
    if not parent_read_only:
        assert {name: digest for name, digest in file_contents(tmp_path).items() if name in before} == before
        add_named(held, "after", 2)
    held.close()
    check_store(path, [f"parent{i}" for i in range(3)] + ([] if parent_read_only else ["after0", "after1"]))


def test_a_forked_child_keeps_no_lock_once_its_parent_has_closed_the_store(tmp_path):
    path = str(tmp_path / "s.h5")
    store = Store.create(path)
    add_named(store, "parent", 3)
    go_r, go_w = os.pipe()
    err_r, err_w = os.pipe()
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(go_w)
            # The child lets go of what it inherited as fork returns in it; until then its copies
            # of the parent's descriptors hold the parent's locks, as any process's would.
            os.write(ready_w, b"x")
            os.read(go_r, 1)
            # The parent has closed the store; the child still holds the handle it inherited.
            with Store.open(path) as again:
                again.add_time_series(7, "Gen", C, hourly("child"))
            code = 0
        except BaseException as e:  # reported to the parent
            os.write(err_w, repr(e).encode())
        finally:
            os._exit(code)
    os.close(err_w)
    os.close(ready_w)
    try:
        assert os.read(ready_r, 1) == b"x"
        os.close(ready_r)
        store.close()
        # While the child lives, the store opens again, here and in any other process.
        with Store.open(path) as again:
            add_named(again, "reopened", 1)
        assert opens_elsewhere(path) == "opened"
        os.write(go_w, b"x")
    finally:
        os.close(go_w)  # a child still waiting goes on
        _, status = os.waitpid(pid, 0)
    with os.fdopen(err_r) as f:
        error = f.read()
    assert os.waitstatus_to_exitcode(status) == 0, error
    check_store(path, [f"parent{i}" for i in range(3)] + ["reopened0", "child"])
