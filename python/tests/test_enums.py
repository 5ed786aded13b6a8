import datetime as dt

import pytest

import vellumar
from vellumar import OwnerCategory, TimeSeriesType

KINDS = ["SingleTimeSeries", "NonSequentialTimeSeries", "PersistentTimeSeries", "Deterministic",
         "DeterministicSingleTimeSeries", "Probabilistic", "Scenarios"]


@pytest.mark.parametrize("value, name", list(enumerate(KINDS)))
def test_time_series_type_members(value, name):
    member = getattr(TimeSeriesType, name)
    assert int(member) == value
    assert repr(member) == str(member) == f"TimeSeriesType.{name}"
    assert member is getattr(TimeSeriesType, name)
    assert member == value and not (member != value)


def test_owner_category_members():
    assert int(OwnerCategory.Component) == 0 and int(OwnerCategory.SupplementalAttribute) == 1
    assert repr(OwnerCategory.SupplementalAttribute) == "OwnerCategory.SupplementalAttribute"
    assert OwnerCategory.SupplementalAttribute == 1
    assert OwnerCategory.SupplementalAttribute == True  # noqa: E712 (a bool is an integer)


@pytest.mark.parametrize("other", [0.0, "Component", None, 256, 2**64, TimeSeriesType.SingleTimeSeries])
def test_component_equals_no_foreign_value(other):
    assert not (OwnerCategory.Component == other)
    assert OwnerCategory.Component != other


def test_python_value_not_engine_code():
    assert TimeSeriesType.PersistentTimeSeries == 2 and TimeSeriesType.PersistentTimeSeries != 6


def test_index_protocol_objects_compare_by_value():
    class Two:
        def __index__(self):
            return 2

    assert TimeSeriesType.PersistentTimeSeries == Two()


@pytest.mark.parametrize("cls", [TimeSeriesType, OwnerCategory])
def test_classes_cannot_be_called_or_hashed_or_ordered(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls(0)
    member = next(getattr(cls, n) for n in dir(cls) if isinstance(getattr(cls, n), cls))
    with pytest.raises(TypeError):
        hash(member)
    with pytest.raises(TypeError):
        {member: 1}
    with pytest.raises(TypeError):
        member < member
    assert cls.__doc__ is None


def test_members_cannot_be_replaced():
    with pytest.raises((TypeError, AttributeError)):
        TimeSeriesType.Deterministic = TimeSeriesType.Scenarios
    assert int(TimeSeriesType.Deterministic) == 3


def test_no_name_or_value_or_iteration():
    assert not hasattr(TimeSeriesType.Deterministic, "name")
    assert not hasattr(TimeSeriesType.Deterministic, "value")
    with pytest.raises(TypeError):
        list(TimeSeriesType)


def test_module_attribute_order():
    names = [n for n in vars(vellumar) if n[0].isupper() and not n.endswith("Error")]
    assert names.index("SingleTimeSeries") < names.index("TimeSeriesType") < names.index("OwnerCategory")


def test_a_second_import_shows_the_same_classes_and_members():
    import importlib
    import sys

    import numpy as np

    first = sys.modules.pop("vellumar")
    try:
        second = importlib.import_module("vellumar")
        assert second is not first
        for name in ("Store", "Transaction", "StaticReader", "ForecastReader", "SingleTimeSeries", "TimeSeriesType",
                     "OwnerCategory"):
            assert getattr(second, name) is getattr(first, name), name
        assert second.OwnerCategory.Component is first.OwnerCategory.Component
        store = second.Store.create(in_memory=True)
        series = first.SingleTimeSeries(dt.datetime(2024, 1, 1), "PT1H", np.zeros(2), "x")
        assert store.add_time_series(1, "Gen", first.OwnerCategory.Component, series) == 1
    finally:
        sys.modules["vellumar"] = first
