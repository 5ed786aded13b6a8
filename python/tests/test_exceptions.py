import builtins
import os

import pytest

import _vellumar_testing as t
import vellumar
from test_module import EXCEPTIONS


def test_hierarchy_is_two_levels_deep():
    root = vellumar.TimeSeriesError
    assert root.__bases__ == (Exception,)
    for name in EXCEPTIONS[1:]:
        assert getattr(vellumar, name).__bases__ == (root,), name


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_class_names_module_and_docstring(name):
    cls = getattr(vellumar, name)
    assert cls.__name__ == name
    assert cls.__module__ == "vellumar"
    assert cls.__doc__ is None


def test_own_connection_and_io_errors_are_unrelated_to_builtins():
    assert not issubclass(vellumar.ConnectionError, builtins.ConnectionError)
    assert not issubclass(vellumar.IoError, OSError)


@pytest.mark.parametrize(
    "kind, cls, message",
    [
        ("NotFound", "NotFoundError", "time series not found"),
        ("OwnerMismatch", "OwnerMismatchError", None),
        ("DuplicateTimeSeries", "DuplicateTimeSeriesError", "a time series with that key already exists"),
        ("DuplicateAssociation", "DuplicateAssociationError", "edge 1 -> 2"),
        ("DuplicateAssociationId", "DuplicateAssociationIdError", None),
        ("InvalidParameter", "InvalidParameterError", "edge 1 -> 2"),
        ("IntegrityError", "IntegrityError", "edge 1 -> 2"),
        ("IncompatibleFormat", "IncompatibleFormatError", None),
        ("CatalogMigrationRequired", "CatalogMigrationRequiredError", None),
        ("CatalogTooNew", "CatalogTooNewError", None),
        ("MismatchedArtifact", "MismatchedArtifactError", None),
        ("StoreExists", "StoreExistsError", None),
        ("StoreInUse", "TimeSeriesError", None),
        ("ReadOnlyStore", "ReadOnlyStoreError", "store is read-only"),
        ("ConnectionError", "ConnectionError", "edge 1 -> 2"),
        ("Io", "IoError", "edge 1 -> 2"),
        ("Sqlite", "StorageError", "sqlite: edge 1 -> 2"),
        ("Serialization", "StorageError", "json: edge 1 -> 2"),
    ],
)
def test_engine_errors_map_to_their_class_and_text(kind, cls, message):
    if message is None:  # the kind's full engine message
        message = t.engine_error_message(kind, "edge 1 -> 2")
    with pytest.raises(vellumar.TimeSeriesError) as info:
        t.raise_engine_error(kind, "edge 1 -> 2")
    assert type(info.value) is getattr(vellumar, cls)
    assert info.value.args == (message,)
    assert str(info.value) == message


def test_running_out_of_memory_is_the_builtin_memory_error():
    with pytest.raises(MemoryError) as info:
        t.raise_engine_error("OutOfMemory", "hdf5: the copy")
    assert type(info.value) is MemoryError
    assert str(info.value).startswith("hdf5: the copy: ")


def test_store_in_use_names_the_path_and_raises_the_root_class():
    with pytest.raises(vellumar.TimeSeriesError) as info:
        t.raise_engine_error("StoreInUse", "/data/a.h5")
    assert type(info.value) is vellumar.TimeSeriesError
    assert "/data/a.h5" in str(info.value)


def test_engine_prefixes_are_dropped_or_replaced():
    assert t.engine_error_message("InvalidParameter", "bad").startswith("invalid parameter: ")
    assert t.engine_error_message("DuplicateTimeSeries") == "a time series with the same key already exists"
    assert t.engine_error_message("Sqlite", "bad") != "sqlite: bad"


def test_a_second_import_shares_the_process_wide_classes():
    import importlib
    import sys

    first = sys.modules.pop("vellumar")
    try:
        second = importlib.import_module("vellumar")
        assert second is not first
        for name in EXCEPTIONS:
            assert getattr(second, name) is getattr(first, name), name
    finally:
        sys.modules["vellumar"] = first


# Engine messages quote outside text as bytes: a document cut where parsing stopped (inside a
# character), a file name that is not UTF-8. They still arrive as the module's classes.
@pytest.mark.parametrize("document", ["\u00e9", "[1, 2, \u00e9\u00e9]", '[{"owner_id": \u00e9'])
@pytest.mark.parametrize("member", ["import_time_series_associations_openapi",
                                    "import_supplemental_attribute_associations_openapi"])
def test_a_message_cut_inside_a_character_is_still_raised(store, member, document):
    with pytest.raises(vellumar.StorageError) as info:
        getattr(store, member)(document)
    assert "\ufffd" in str(info.value)


@pytest.mark.parametrize("make", [vellumar.Store.create,
                                  lambda p: vellumar.Store.create(in_memory=True).persist_arrays_to(p)])
def test_a_path_that_is_not_utf8_in_a_message_is_still_raised(tmp_path, make):
    missing = os.fsdecode(os.fsencode(str(tmp_path)) + b"/missing\xff/s.h5")
    with pytest.raises(vellumar.TimeSeriesError):
        make(missing)
