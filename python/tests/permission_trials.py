"""Replacing calls (Store.create with overwrite=True, persist_to onto the store, persist_catalog of a
handle whose catalogue is held in memory, and the writable open that finishes a save cut between
its two steps) onto a store whose files its caller may not write, and
onto a store whose catalogue is another user's, in folders of several modes. Each call runs in a
forked child as an ordinary user; a fresh child of that user then looks at what the path holds.
Must be run as root (it gives the files their owners and drops to the users in the children).

    permission_trials.py [--against SITE] [--only CASE]

Prints one line a case and call: what the call did (returned, or the error's class and the start
of its text, with whether it says the store was replaced), and what the path held after (the
series a read-only open lists: the old store, the new one; whether a writable open succeeds; the
catalogue's owner and mode; files left in the folder). With --against, the same trials run also
with the module installed at SITE (an earlier release's), each line showing both.
"""
import argparse
import datetime as dt
import json
import os
import shutil
import subprocess
import sys
import tempfile

import forked

CALLER = 1000
OTHER = 65534
CALLS = ("create", "persist_to", "persist_catalog", "finishing_open")
# The name under which the cut save of finishing_open kept its catalogue.
KEPT = ".sqlite.persist-00000000000000aa"
STORE = "s.h5"


def as_user(uid, gid=None):
    gid = uid if gid is None else gid
    os.setgroups([gid])
    os.setgid(gid)
    os.setuid(uid)


def in_child(work, uid):
    """`work()` in a forked child running as `uid` (as root where None): what it returned, or how
    it failed."""
    def as_them():
        if uid is not None:
            as_user(uid)
        try:
            return work()
        except BaseException as e:  # noqa: BLE001 - every failure is a finding
            return {"crash": f"{type(e).__name__}: {e}"}
    return forked.in_child(as_them)


# -- The cases: who owns what, with which modes, in which folder ------------------------------------

# (name, folder mode, folder owner, folder group, catalogue owner, catalogue mode, array mode,
#  whether the caller protects the files itself just before the call)
CASES = [
    ("own, catalogue 0444", 0o755, CALLER, CALLER, CALLER, 0o444, 0o644, True),
    ("own, catalogue 0000", 0o755, CALLER, CALLER, CALLER, 0o000, 0o644, True),
    ("own, array file 0444", 0o755, CALLER, CALLER, CALLER, 0o644, 0o444, True),
    ("own, both 0444", 0o755, CALLER, CALLER, CALLER, 0o444, 0o444, True),
]
for folder_mode, folder_owner, folder_group in ((0o1777, 0, 0), (0o755, CALLER, CALLER), (0o2775, 0, CALLER)):
    for owner, mode in ((CALLER, 0o644), (OTHER, 0o666), (OTHER, 0o644)):
        who = "caller's" if owner == CALLER else "other's"
        CASES.append((f"folder {folder_mode:04o}, {who} catalogue {mode:04o}", folder_mode, folder_owner,
                      folder_group, owner, mode, 0o644, False))


def series(name):
    import numpy as np
    from vellumar import SingleTimeSeries
    return SingleTimeSeries(dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc), "PT1H", np.arange(24.0), name)


def add(store, name, owner_id):
    from vellumar import OwnerCategory
    store.add_time_series(owner_id, "Gen", OwnerCategory.Component, series(name))


def make_store(path, name):
    from vellumar import Store
    with Store.create(path) as s:
        add(s, name, 1)
    for f in (path, path + ".sqlite"):
        os.chown(f, CALLER, CALLER)


def set_up(root, case, cut=False):
    """The case's folder with the old store in it (series "old"), and the caller's source store
    (series "new") in a folder of its own; with `cut`, the source's save onto the old store cut
    between its two steps. Returns (path, source path)."""
    name, folder_mode, folder_owner, folder_group, cat_owner, cat_mode, array_mode, by_caller = case
    folder = tempfile.mkdtemp(dir=root)
    path = os.path.join(folder, STORE)
    make_store(path, "old")
    source_folder = tempfile.mkdtemp(dir=root)
    os.chmod(source_folder, 0o755)
    os.chown(source_folder, CALLER, CALLER)
    source = os.path.join(source_folder, "src.h5")
    make_store(source, "new")
    if cut:
        cut_save(path, source)
    if cat_owner != CALLER:
        os.chown(path + ".sqlite", cat_owner, cat_owner)
    if not by_caller:
        os.chmod(path + ".sqlite", cat_mode)
        os.chmod(path, array_mode)
    os.chown(folder, folder_owner, folder_group)
    os.chmod(folder, folder_mode)
    return path, source


def cut_save(path, source):
    """What a save of the store at `source` onto `path` leaves when it is cut between its two steps:
    its array file in place, its catalogue kept beside the old one."""
    for f, to in ((source, path), (source + ".sqlite", path + KEPT)):
        shutil.copyfile(f, to + ".copy")
        os.chown(to + ".copy", CALLER, CALLER)
        os.chmod(to + ".copy", 0o644)
        os.rename(to + ".copy", to)


def short(text):
    said = ("says: was not replaced" if "was not replaced" in text
            else "says: was replaced" if "was replaced" in text else "says nothing of the store")
    return f"{text[:130]} [...{said}]"


def run_call(call, case, path, source):
    """In the caller's child: the call, with the protection the caller gives its own files made
    just before it (after the handle a catalogue save needs is open)."""
    from vellumar import Store
    _, _, _, _, _, cat_mode, array_mode, by_caller = case

    def protect():
        if by_caller:
            os.chmod(path + ".sqlite", cat_mode)
            os.chmod(path, array_mode)

    try:
        if call == "create":
            protect()
            Store.create(path, overwrite=True).close()
        elif call == "finishing_open":
            protect()
            Store.open(path).close()
        elif call == "persist_to":
            protect()
            with Store.open(source) as s:
                s.persist_to(path)
        else:
            s = Store.open(path, catalog="memory")
            add(s, "added", 2)
            protect()
            try:
                s.persist_catalog()
            finally:
                s.close()
        return {"outcome": "returned"}
    except BaseException as e:  # noqa: BLE001
        return {"outcome": f"{type(e).__name__}: {e}"}


def look(path, writable=True):
    """In a fresh child: what the path holds, and with `writable` whether a writable open succeeds
    (which finishes a cut save)."""
    from vellumar import Store
    found = {}
    try:
        with Store.open(path, read_only=True) as s:
            found["series"] = sorted(m["name"] for m in s.list_metadata())
    except BaseException as e:  # noqa: BLE001
        found["series"] = f"no read-only open: {type(e).__name__}"
    if not writable:
        return found
    try:
        Store.open(path).close()
        found["writable"] = "yes"
    except BaseException as e:  # noqa: BLE001
        found["writable"] = f"no ({type(e).__name__})"
    return found


WHAT = {("old",): "old store", (): "new (empty) store", ("new",): "new store", ("added", "old"): "new catalogue"}


def trial(root, case, call):
    path, source = set_up(root, case, cut=call == "finishing_open")
    result = in_child(lambda: run_call(call, case, path, source), CALLER)
    seen = in_child(lambda: look(path), CALLER)
    held = seen.get("series", seen.get("crash"))
    if isinstance(held, str) and held.startswith("no read-only open"):
        # What a user who may read it finds there.
        as_root = in_child(lambda: look(path, writable=False), None).get("series")
        held = as_root if isinstance(as_root, str) else ["as root:"] + as_root
    if isinstance(held, list):
        root_only = held[:1] == ["as root:"]
        held = held[1:] if root_only else held
        held = WHAT.get(tuple(held), f"series {held}") + (" (read as root)" if root_only else "")
    st = os.lstat(path + ".sqlite") if os.path.lexists(path + ".sqlite") else None
    cat = f"uid {st.st_uid} {st.st_mode & 0o7777:04o}" if st else "no catalogue"
    folder = os.path.dirname(path)
    left = sorted(set(os.listdir(folder)) - {STORE, STORE + ".sqlite"})
    left = ["(the kept catalogue)" if f == STORE + KEPT else f for f in left]
    return {"case": case[0], "call": call, "outcome": result.get("outcome", result.get("crash")), "held": held,
            "writable": seen.get("writable", ""), "catalogue": cat, "left": left}


def run(only=None):
    import vellumar
    root = tempfile.mkdtemp(prefix="vellumar-permissions-")
    os.chmod(root, 0o755)
    rows = []
    try:
        for case in CASES:
            if only and only not in case[0]:
                continue
            for call in CALLS:
                rows.append(trial(root, case, call))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return {"module": os.path.dirname(vellumar.__file__), "rows": rows}


def line(row):
    left = f"; left {row['left']}" if row["left"] else ""
    outcome = row["outcome"] if row["outcome"] == "returned" else short(row["outcome"])
    return (f"{outcome}\n      held: {row['held']}; writable open: {row['writable']}; "
            f"catalogue {row['catalogue']}{left}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--against", help="also run with the module installed at this folder")
    parser.add_argument("--only", help="only the cases whose name holds this text")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("run this as root: it gives the files their owners and drops to the users in the children")
    if args.json:
        print(json.dumps(run(args.only)))
        return
    runs = []
    for site in [None] + ([args.against] if args.against else []):
        env = dict(os.environ)
        if site:
            env["PYTHONPATH"] = site
        command = [sys.executable, os.path.abspath(__file__), "--json"] + (["--only", args.only] if args.only else [])
        runs.append(json.loads(subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout))
    for label, result in zip(("this build", "against"), runs):
        print(f"{label}: {result['module']}")
    for i, row in enumerate(runs[0]["rows"]):
        print(f"\n{row['case']} | {row['call']}")
        for label, result in zip(("  this:", "  then:"), runs):
            print(f"{label} {line(result['rows'][i])}")


if __name__ == "__main__":
    main()
