"""Replacing calls onto stores their caller may not write, or whose catalogue is another user's:
each call either returns with the new store in place, or refuses before anything was replaced,
the old store whole (permission_trials.py runs the same trials and prints what each left). And a
replacing call that moves its catalogue into place leaves no side file of its staged one."""
import os
import shutil
import sqlite3
import tempfile

import pytest

import side_file_trials
from permission_trials import CALLER, CALLS, CASES, OTHER, STORE, add, in_child, trial
from vellumar import Store


# What each case comes to, for each of create, persist_to and persist_catalog: "returned" (the
# path then holds the call's new store), or the errno of the refusal, the old store whole.
REFUSED_MODE = ("EACCES", "EACCES", "EACCES")
EXPECTED = {
    # A store its caller write-protected by its mode is refused before anything is replaced; a
    # catalogue save does not touch the array file.
    "own, catalogue 0444": REFUSED_MODE,
    "own, catalogue 0000": REFUSED_MODE,
    "own, array file 0444": ("EACCES", "EACCES", "returned"),
    "own, both 0444": REFUSED_MODE,
    # A sticky folder forbids replacing another user's file: refused as that rename is.
    "folder 1777, caller's catalogue 0644": ("returned",) * 3,
    "folder 1777, other's catalogue 0666": ("EPERM",) * 3,
    "folder 1777, other's catalogue 0644": ("EPERM",) * 3,
    # A folder the caller may write lets it replace any file in it.
    "folder 0755, caller's catalogue 0644": ("returned",) * 3,
    "folder 0755, other's catalogue 0666": ("returned",) * 3,
    "folder 0755, other's catalogue 0644": ("returned",) * 3,
    "folder 2775, caller's catalogue 0644": ("returned",) * 3,
    "folder 2775, other's catalogue 0666": ("returned",) * 3,
    "folder 2775, other's catalogue 0644": ("returned",) * 3,
}
TEXTS = {"EACCES": "keeps this user from writing it", "EPERM": "is sticky"}
NEW = {"create": "new (empty) store", "persist_to": "new store", "persist_catalog": "new catalogue",
       "finishing_open": "new store"}

# The writable open that finishes a save cut between its two steps: it returns, or it refuses with
# the start of its text and leaves the store it says. The save is finished wherever the caller may
# replace the catalogue, also where the open then refuses the catalogue's mode as on any store; the
# files the caller may not read or write otherwise refuse the open as they refuse it on any store.
CUT = "no read-only open: MismatchedArtifactError"
FINISHING = {
    "own, catalogue 0444": ("IoError: cannot open the catalog", "new store"),
    "own, catalogue 0000": ("IoError: cannot open the catalog", CUT),
    "own, array file 0444": ("IoError: cannot open the HDF5 file", CUT),
    "own, both 0444": ("IoError: cannot open the HDF5 file", CUT),
    "folder 1777, other's catalogue 0666": ("IoError: cannot replace the catalog", CUT),
    "folder 1777, other's catalogue 0644": ("IoError: cannot replace the catalog", CUT),
}


@pytest.fixture
def root():
    """A folder the other users may reach (pytest's own is root's alone)."""
    path = tempfile.mkdtemp(prefix="vellumar-permissions-")
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.mark.skipif(os.geteuid() != 0, reason="gives files to other users and drops to them")
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_replacing_calls_refuse_before_anything_is_replaced_or_leave_their_store(root, case):
    for call, expected in zip(CALLS, EXPECTED[case[0]]):
        row = trial(root, case, call)
        where = f"{call}: {row}"
        assert row["left"] == [], where
        if expected == "returned":
            assert row["outcome"] == "returned", where
            assert row["held"] == NEW[call], where
            # The caller's new store is in a file of its own, never in one another user may change.
            assert row["catalogue"].startswith(f"uid {CALLER} "), where
        else:
            assert row["outcome"].startswith("IoError"), where
            assert TEXTS[expected] in row["outcome"], where
            if call != "persist_catalog":
                assert "was not replaced" in row["outcome"], where
            assert row["held"] in ("old store", "old store (read as root)"), where


@pytest.mark.skipif(os.geteuid() != 0, reason="gives files to other users and drops to them")
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_the_open_that_finishes_a_cut_save_replaces_only_what_a_rename_may(root, case):
    row = trial(root, case, "finishing_open")
    outcome, held = FINISHING.get(case[0], ("returned", "new store"))
    assert row["outcome"].startswith(outcome), row
    assert row["held"].startswith(held), row
    assert row["left"] == ([] if held == "new store" else ["(the kept catalogue)"]), row


@pytest.mark.skipif(os.geteuid() != 0, reason="drops to another user, for whom modes count")
@pytest.mark.parametrize("protected, refused", [("array file", True), ("both", True), ("catalogue", False)])
def test_a_compaction_of_a_store_made_read_only_while_open_refuses_before_anything_changes(root, protected,
                                                                                            refused):
    # The compacted file would take the protected file's mode, and the handle could not open it
    # for writing again: the compaction is refused up front, and the handle goes on.
    import numpy  # noqa: F401 - loaded while the files of the environment can still be read
    path = os.path.join(root, "s.h5")
    os.chown(root, CALLER, CALLER)

    def work():
        from vellumar import Store
        s = Store.create(path)
        for i in range(4):
            add(s, f"s{i}", i + 1)
        s.remove_by_filter(owner_id=2)
        files = {"array file": [path], "catalogue": [path + ".sqlite"], "both": [path, path + ".sqlite"]}
        for f in files[protected]:
            os.chmod(f, 0o444)
        try:
            s.compact()
            outcome = "returned"
        except Exception as e:  # noqa: BLE001 - the outcome is what is checked
            outcome = f"{type(e).__name__}: {e}"
        add(s, "after", 9)
        s.close()
        with Store.open(path, read_only=True) as r:
            names = sorted(m["name"] for m in r.list_metadata())
        return {"outcome": outcome, "names": names, "left": sorted(os.listdir(root))}

    row = in_child(work, CALLER)
    assert "crash" not in row, row
    if refused:
        assert row["outcome"].startswith("IoError: cannot replace the HDF5 file"), row
        assert "its mode 0444 keeps this user from writing it" in row["outcome"], row
    else:
        assert row["outcome"] == "returned", row
    assert row["names"] == ["after", "s0", "s2", "s3"], row
    assert row["left"] == ["s.h5", "s.h5.sqlite"], row


def store_with_catalogue_pages(path, page_size):
    """A store whose catalogue a user rewrote with another page size, in write-ahead-log mode."""
    Store.create(path).close()
    with sqlite3.connect(path + ".sqlite") as db:
        db.execute("PRAGMA journal_mode=DELETE")
        db.execute(f"PRAGMA page_size={page_size}")
        db.execute("VACUUM")
        assert db.execute("PRAGMA journal_mode=WAL").fetchone()[0] == "wal"
    db.close()


@pytest.mark.parametrize("page_size", [1024, 65536])
@pytest.mark.parametrize("call", ["create", "persist_to"])
def test_a_catalogue_moved_into_place_leaves_no_side_file_of_its_staged_name(tmp_path, page_size, call):
    folder = tmp_path / "stores"
    folder.mkdir()
    path = str(folder / "s.h5")
    store_with_catalogue_pages(path, page_size)
    if call == "create":
        Store.create(path, overwrite=True).close()
    else:
        with Store.create(str(tmp_path / "src.h5")) as s:
            s.persist_to(path)
    assert sorted(os.listdir(folder)) == ["s.h5", "s.h5.sqlite"]
    with Store.open(path) as s:
        assert s.list_metadata() == []


@pytest.mark.skipif(os.geteuid() != 0, reason="gives files to other users and drops to them")
@pytest.mark.parametrize("granted", ["an access list", "the group bits"])
def test_another_users_store_the_caller_may_write_only_by_its_grant_is_refused_for_what_a_new_file_keeps(
        root, granted):
    # The caller may write both files now, but a file put in their place is its own with their
    # mode, whose owner bits keep it from writing: the text names that, not the caller's access.
    import subprocess
    path = os.path.join(root, STORE)
    os.chown(root, CALLER, CALLER)
    with Store.create(path) as s:
        add(s, "theirs", 1)
    for f in (path, path + ".sqlite"):
        os.chown(f, OTHER, CALLER)
        os.chmod(f, 0o444)
        if granted == "an access list":
            subprocess.run(["setfacl", "-m", f"u:{CALLER}:rw", f], check=True)
        else:
            os.chmod(f, 0o464)
        assert in_child(lambda f=f: os.access(f, os.W_OK), CALLER) is True
    before = {f: open(os.path.join(root, f), "rb").read() for f in os.listdir(root)}

    def work():
        try:
            Store.create(path, overwrite=True).close()
            return "returned"
        except Exception as e:  # noqa: BLE001 - the outcome is what is checked
            return f"{type(e).__name__}: {e}"

    outcome = in_child(work, CALLER)
    assert outcome.startswith("IoError: cannot replace the"), outcome
    for said in (f"it belongs to another user (uid {OTHER})", "would be this user's own with its mode 0464",
                 "whose owner bits keep its owner from writing it", "an access list",
                 "remove the file first, or have its owner give it owner read and write permission (chmod u+rw)"):
        assert said in outcome, (said, outcome)
    assert "give this user write permission" not in outcome, outcome
    assert {f: open(os.path.join(root, f), "rb").read() for f in os.listdir(root)} == before


@pytest.mark.skipif(os.geteuid() != 0, reason="drops to another user, for whom modes count")
@pytest.mark.parametrize("catalog", side_file_trials.CATALOGS)
@pytest.mark.parametrize("mode", side_file_trials.MODES, ids=["0000", "0444"])
@pytest.mark.parametrize("call", side_file_trials.CALLS)
def test_a_save_onto_its_own_files_made_unwritable_while_open_leaves_no_side_files(root, call, mode, catalog):
    # A catalogue held in memory is refused before anything is replaced; an attached one is
    # durable in place. Either way the close leaves nothing beside the store, and the store opens
    # whole once its files have their mode back; so does a read-only handle's.
    row = side_file_trials.refused_save(root, call, mode, catalog)
    assert "crash" not in row, row
    if call not in side_file_trials.SAVES:
        assert row["outcome"] == "returned", row
        assert row["held"] == ["old"], row
    elif catalog == "memory":
        assert row["outcome"].startswith("IoError"), row
        assert f"its mode {mode:04o} keeps this user from writing it" in row["outcome"], row
        assert row["held"] == ["old"], row
    else:
        assert row["outcome"] == "returned", row
        assert row["held"] == ["added", "old"], row
    assert row["left"] == [] and row["after"] == [], row
