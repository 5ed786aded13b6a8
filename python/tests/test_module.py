import inspect

import pytest

import vellumar

EXCEPTIONS = [
    "TimeSeriesError", "NotFoundError", "OwnerMismatchError", "DuplicateTimeSeriesError",
    "DuplicateAssociationError", "DuplicateAssociationIdError", "InvalidParameterError", "IntegrityError",
    "ReadOnlyStoreError", "IoError", "ConnectionError", "IncompatibleFormatError", "StorageError",
    "StoreExistsError", "MismatchedArtifactError", "CatalogMigrationRequiredError", "CatalogTooNewError",
]
FUNCTIONS = ["init_tracing", "decode_element_values", "encode_element_values"]


def test_version_and_docstring():
    assert vellumar.__version__ == "0.14.1"
    assert vellumar.__doc__ == ""


def test_attributes_in_the_order_the_exec_step_adds_them():
    names = [n for n in vars(vellumar) if not n.startswith("__")]
    # The classes come first once their files exist; then the exceptions and the functions.
    assert names[-20:] == EXCEPTIONS + FUNCTIONS
    assert list(vars(vellumar)).index("__version__") > list(vars(vellumar)).index("CatalogTooNewError")


def test_function_signatures():
    assert str(inspect.signature(vellumar.init_tracing)) == "(filter)"
    assert str(inspect.signature(vellumar.encode_element_values)) == "(values, element_type, leading_dims=None)"
    assert str(inspect.signature(vellumar.decode_element_values)) == "(data, element_type, leading_dims=1)"
    for name in FUNCTIONS:
        f = getattr(vellumar, name)
        assert f.__module__ == "vellumar"
        assert f.__doc__.strip()  # a description follows the signature


MODULE_MADE_CLASSES = ["Store", "Transaction", "StaticReader", "ForecastReader"]


@pytest.mark.parametrize("name", MODULE_MADE_CLASSES)
def test_classes_the_module_makes_objects_of_cannot_be_called(name):
    with pytest.raises(TypeError, match=f"cannot create 'vellumar.{name}' instances"):
        getattr(vellumar, name)()

