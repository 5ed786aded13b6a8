"""What a refusal tells a user to do: a file that is no store is refused without the advice of a
lock conflict (no other process is to blame), and a copy onto a store says what to do instead of
a replacing form it does not have."""
import datetime as dt
import os

import numpy as np
import pytest

import vellumar
from vellumar import OwnerCategory, SingleTimeSeries, Store

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)


def make_store(path):
    with Store.create(path) as s:
        s.add_time_series(1, "Gen", OwnerCategory.Component, SingleTimeSeries(T0, "PT1H", np.arange(24.0), "a"))


def not_hdf5(folder):
    path = folder / "text.h5"
    path.write_text("not hdf5")
    return path


def first_block_damaged(folder):
    path = folder / "damaged.h5"
    make_store(str(path))
    with open(path, "r+b") as f:
        # The superblock's signature, after the user block that holds the commit mark.
        at = f.read().find(b"\x89HDF\r\n\x1a\n")
        assert at == 512, at
        f.seek(at)
        f.write(b"\0" * 8)
    return path


def cut_short(folder):
    path = folder / "cut.h5"
    make_store(str(path))
    size = path.stat().st_size
    with open(path, "r+b") as f:
        f.truncate(size // 2)
    return path


NOT_A_STORE = " could not be opened as an HDF5 file, so whether it is an vellumar store is unknown. libhdf5 reported: "


# The words by which the lock conflict names the other process (the README lists them).
LOCK_WORDS = ("open in another process", "If another process has it open", "is held open by process")


@pytest.mark.parametrize("make", [not_hdf5, first_block_damaged, cut_short],
                         ids=["not HDF5", "first block damaged", "cut short"])
@pytest.mark.parametrize("read_only", [False, True], ids=["writable", "read-only"])
def test_a_file_that_is_no_store_gets_no_lock_advice(tmp_path, make, read_only):
    path = str(make(tmp_path))
    with pytest.raises(vellumar.InvalidParameterError) as refused:
        Store.open(path, read_only=read_only)
    text = str(refused.value)
    assert text.startswith(path + NOT_A_STORE), text
    assert "another process" not in text and "close that one first" not in text, text
    assert not any(words in text for words in LOCK_WORDS), text


def test_a_lone_catalog_is_refused_with_what_to_do(tmp_path):
    """A catalogue without its array file (a save onto a new path cut short can leave one): both
    the create and the open say that no open can use it, and what to do instead."""
    path = str(tmp_path / "lone.h5")
    make_store(path)
    os.remove(path)
    with pytest.raises(vellumar.StoreExistsError) as refused:
        Store.create(path)
    text = str(refused.value)
    assert f"a catalog without its HDF5 file {path}" in text, text
    assert "Put the HDF5 file back beside it and open the store, or create the store with the explicit replacing " \
        "form (overwrite=True)" in text, text
    with pytest.raises(vellumar.IoError) as refused:
        Store.open(path)
    text = str(refused.value)
    assert f"its catalog {path}.sqlite is there without it" in text, text
    assert "create a store here with overwrite=True, which discards the catalog" in text, text
    with Store.create(path, overwrite=True) as s:
        assert s.list_names() == []


@pytest.mark.parametrize("in_the_way", ["dest.h5", "dest.h5.sqlite"])
def test_a_copy_onto_a_store_says_what_to_do_instead(tmp_path, in_the_way):
    src, dest = str(tmp_path / "src.h5"), str(tmp_path / "dest.h5")
    make_store(src)
    (tmp_path / in_the_way).write_bytes(b"theirs")
    with pytest.raises(vellumar.StoreExistsError) as refused:
        Store.open_copy(src, dest)
    found = {"dest.h5": f", an HDF5 file without its catalog {dest}.sqlite",
             "dest.h5.sqlite": f", a catalog without its HDF5 file {dest}"}[in_the_way]
    discard = {"dest.h5": "that file, delete it (while no process has it open) first",
               "dest.h5.sqlite": "that catalog, delete it (with its side files, while no process has it open) "
                                 "first"}[in_the_way]
    assert str(refused.value) == (
        f"a store already exists at {tmp_path / in_the_way}{found}; a copy is never written over a store. Copy to a "
        f"path where there is none, or, to discard {discard}")
    assert "replacing form" not in str(refused.value)
    assert (tmp_path / in_the_way).read_bytes() == b"theirs"


def array_file_alone(path):
    make_store(path)
    os.remove(path + ".sqlite")


def catalog_alone(path):
    make_store(path)
    os.remove(path)


def empty_file_at_the_catalogs_name(path):
    """What SQLite's ordinary open of a missing catalogue leaves."""
    open(path + ".sqlite", "wb").close()


def persist_arrays_onto(path):
    with Store.create(in_memory=True) as s:
        s.persist_arrays_to(path)


def copy_onto(path):
    src = os.path.join(os.path.dirname(path), "src.h5")
    make_store(src)
    Store.open_copy(src, path)


# What a text may say only when that file is there: the catalogue, or the array file.
NAMES_CATALOG = ["leaving its catalog in place", "its .sqlite catalog", "its catalog {p}.sqlite beside"]
NAMES_ARRAY_FILE = ["discard its arrays", "its array file", "an HDF5 file without", "It holds a store's arrays"]

# (files there, call, texts its refusal holds ({p}: the store's path), texts it must not hold)
FOUND_FILES = [
    ("array file alone", Store.create,
     ["a store already exists at {p}, an HDF5 file without its catalog {p}.sqlite (an arrays-only save, a catalog "
      "kept in memory and never saved, or a deleted catalog leaves that). It holds a store's arrays without the "
      "rows that name them", "Open its arrays with Store.open_without_catalog", "(overwrite=True)"], NAMES_CATALOG),
    ("catalog alone", Store.create,
     ["a store already exists at {p}.sqlite, a catalog without its HDF5 file {p}", "(overwrite=True)"],
     NAMES_ARRAY_FILE),
    ("both", Store.create,
     ["a store already exists at {p}; creating one there would discard its arrays while leaving its catalog in "
      "place", "(overwrite=True)"], ["without its", "without it"]),
    ("array file alone", copy_onto,
     ["a store already exists at {p}, an HDF5 file without its catalog {p}.sqlite; a copy is never written over",
      "delete it (while no process has it open)"], NAMES_CATALOG + ["replacing form"]),
    ("catalog alone", copy_onto,
     ["a store already exists at {p}.sqlite, a catalog without its HDF5 file {p}; a copy is never written over",
      "delete it (with its side files"], NAMES_ARRAY_FILE + ["replacing form"]),
    ("both", copy_onto, ["a store already exists at {p}; a copy", "delete its array file and its .sqlite catalog"],
     ["without its", "replacing form"]),
    ("catalog alone", persist_arrays_onto,
     ["a store already exists at {p}.sqlite, a catalog without its HDF5 file {p}; persist_arrays_to writes an "
      "HDF5 file alone", "delete it (with its side files"], NAMES_ARRAY_FILE + ["replacing form", "overwrite"]),
    ("both", persist_arrays_onto,
     ["a store already exists at {p}, its catalog {p}.sqlite beside it; persist_arrays_to writes",
      "delete its array file and its .sqlite catalog"], ["without its", "replacing form", "overwrite"]),
    ("catalog alone", Store.open_without_catalog,
     ["a store already exists at {p}.sqlite, a catalog without its HDF5 file {p}; open_without_catalog makes",
      "Put the HDF5 file back beside it"], NAMES_ARRAY_FILE + ["replacing form", "overwrite"]),
    ("empty file at the catalog's name", Store.create,
     ["an empty file is at the catalog's name {p}.sqlite, with no HDF5 file {p} beside it: it holds no store",
      "Delete it (while no process has it open) and create the store again", "(overwrite=True)"],
     NAMES_ARRAY_FILE + ["a store already exists", "a catalog without", "Put the HDF5 file back"]),
    ("empty file at the catalog's name", copy_onto,
     ["an empty file is at the catalog's name {p}.sqlite, with no HDF5 file {p} beside it: it holds no store",
      "a copy is never written over a file", "delete that file (while no process has it open) first"],
     NAMES_ARRAY_FILE + ["a store already exists", "a catalog without", "Put the HDF5 file back", "replacing form"]),
    ("both", Store.open_without_catalog,
     ["a store already exists at {p}, its catalog {p}.sqlite beside it; open_without_catalog makes a new, empty "
      "catalog and never replaces one. Open the store with Store.open instead"],
     ["without its", "replacing form", "overwrite", "discard its arrays"]),
]


@pytest.mark.parametrize("there,call,texts,absent", FOUND_FILES,
                         ids=[f"{c[1].__name__}, {c[0]}" for c in FOUND_FILES])
def test_a_store_in_the_way_is_named_as_the_files_that_are_there(tmp_path, there, call, texts, absent):
    """A refusal to write over a store names only the files that are there: the array file alone
    (its catalogue deleted, or never made), the catalogue alone, or both, and what to do then; the
    files stay as they were."""
    path = str(tmp_path / "s.h5")
    {"array file alone": array_file_alone, "catalog alone": catalog_alone, "both": make_store,
     "empty file at the catalog's name": empty_file_at_the_catalogs_name}[there](path)
    before = {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)}
    with pytest.raises(vellumar.StoreExistsError) as refused:
        call(path)
    text = str(refused.value)
    for t in texts:
        assert t.format(p=path) in text, text
    for t in absent:
        assert t.format(p=path) not in text, text
    assert {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path) if name in before} == before
    if there == "empty file at the catalog's name" and call is Store.create:
        # The replacing form it names takes that file's place.
        with Store.create(path, overwrite=True) as s:
            assert s.list_names() == []


def test_an_array_file_alone_is_refused_saying_so(tmp_path):
    """An HDF5 file for which no catalogue was ever made (an arrays-only save) is half of a pair, its
    catalogue missing: every open raises MismatchedArtifactError, which a caller catches to call
    open_without_catalog, and says what the file is and that call."""
    src, path = str(tmp_path / "src.h5"), str(tmp_path / "arrays.h5")
    make_store(src)
    with Store.open(src) as s:
        s.persist_arrays_to(path)
    for read_only in (False, True):
        for catalog in ("attached", "memory"):
            with pytest.raises(vellumar.MismatchedArtifactError) as refused:
                Store.open(path, read_only=read_only, catalog=catalog)
            text = str(refused.value)
            assert "catalog: none)" in text, text
            lone = f"cannot open store {path}: it is an HDF5 file without a catalog ({path}.sqlite is missing)"
            assert lone in text, text
            assert "open_without_catalog" in text, text
    with Store.open_without_catalog(path) as s:
        assert s.list_names() == []


def test_a_store_whose_catalog_was_kept_in_memory_and_never_saved(tmp_path):
    """A store made with its catalogue in memory and closed unsaved leaves its array file alone:
    every open and a copy raise MismatchedArtifactError that says what most likely happened (never
    a save cut between its two files) and that open_without_catalog opens the arrays, which it
    does."""
    path = str(tmp_path / "s.h5")
    with Store.create(path, catalog="memory") as s:
        s.add_time_series(1, "Gen", OwnerCategory.Component, SingleTimeSeries(T0, "PT1H", np.arange(24.0), "a"))
        data_hash = s.list_metadata()[0]["data_hash"]
    opens = [(f"open read_only={ro} catalog={c}", lambda ro=ro, c=c: Store.open(path, read_only=ro, catalog=c))
             for ro in (False, True) for c in ("attached", "memory")]
    opens.append(("open_copy", lambda: Store.open_copy(path, str(tmp_path / "copy.h5"))))
    lone = f"cannot open store {path}: it is an HDF5 file without a catalog ({path}.sqlite is missing)"
    for what, call in opens:
        with pytest.raises(vellumar.MismatchedArtifactError) as refused:
            call()
        text = str(refused.value)
        lead = f"The store at {path} cannot be copied as it is: " if what == "open_copy" else ""
        assert text.startswith(lead + lone), (what, text)
        assert 'Most likely its catalog was kept in memory (catalog="memory") and never saved' in text, (what, text)
        assert "Store.open_without_catalog opens its arrays" in text, (what, text)
        assert "catalog: none)" in text, (what, text)
        assert "halves of two different saves" not in text and "interrupted between" not in text, (what, text)
    assert sorted(os.listdir(tmp_path)) == ["s.h5"]
    with Store.open_without_catalog(path) as s:
        assert s.list_names() == []
        assert s.get_array_by_hash(data_hash).tolist() == list(range(24))


def test_what_is_no_file_of_a_store_is_named(tmp_path):
    """A named pipe at a store's catalogue is named as what it is, never "a store already exists"; a
    link to nothing where a copy is to go is followed."""
    src = str(tmp_path / "src.h5")
    make_store(src)
    dangling = tmp_path / "dest.h5"
    dangling.symlink_to(tmp_path / "nothing")
    # A copy through it writes the file the link names.
    Store.open_copy(src, str(dangling)).close()
    assert (tmp_path / "nothing").is_file() and dangling.is_symlink()
    os.remove(src + ".sqlite")
    os.mkfifo(src + ".sqlite")
    for call in (lambda: Store.open_copy(src, str(tmp_path / "other.h5")), lambda: Store.open_without_catalog(src)):
        with pytest.raises(vellumar.IoError) as refused:
            call()
        assert f"{src}.sqlite is a named pipe, not a regular file" in str(refused.value)
