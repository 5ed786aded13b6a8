import datetime as dt
import inspect
import math

import numpy as np
import pytest

import _vellumar_testing as t
import vellumar

Invalid = vellumar.InvalidParameterError
KEYS = [
    "owner_id", "owner_type", "owner_category", "time_series_type", "name", "data_hash", "id", "initial_timestamp",
    "length", "resolution", "horizon", "interval", "count", "percentiles", "element_type", "element_shape",
    "timestamps", "features", "units", "quantity_kind", "unit_system", "time_reference", "component_field",
    "application_data",
]
KIND_NAMES = ("SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries, Deterministic, "
              "DeterministicSingleTimeSeries, Probabilistic, Scenarios")


def test_row_dict_of_a_components_single_series():
    d = t.metadata_dict({})
    assert list(d) == KEYS
    assert d == {
        "owner_id": 42, "owner_type": "Generator", "owner_category": "Component",
        "time_series_type": "SingleTimeSeries", "name": "max_active_power",
        "data_hash": bytes(range(32)).hex(), "id": 7, "initial_timestamp": "2024-03-01T12:00:00.250+00:00",
        "length": 24, "resolution": "PT1H", "horizon": None, "interval": None, "count": None, "percentiles": None,
        "element_type": "f64", "element_shape": [], "timestamps": None, "features": {}, "units": None,
        "quantity_kind": None, "unit_system": None, "time_reference": None, "component_field": None,
        "application_data": None,
    }


@pytest.mark.parametrize(
    "fields, key, value",
    [
        ({"time_series_type": "DeterministicSingleTimeSeries"}, "time_series_type", "DeterministicSingleTimeSeries"),
        ({"owner_category": "SupplementalAttribute"}, "owner_category", "SupplementalAttribute"),
        ({"time_reference": "zoneless"}, "initial_timestamp", "2024-03-01T12:00:00.250"),
        ({"time_reference": "America/Denver"}, "initial_timestamp", "2024-03-01T12:00:00.250+00:00"),
        ({"time_reference": "-07:00"}, "time_reference", "-07:00"),
        ({"time_reference": "zoneless", "timestamps": ["2024-01-01T00:00:00Z", "2024-01-01T06:00:00.5Z"]},
         "timestamps", ["2024-01-01T00:00:00", "2024-01-01T06:00:00.500"]),
        ({"timestamps": []}, "timestamps", []),
        ({"percentiles": [0.1, 0.9]}, "percentiles", [0.1, 0.9]),
        ({"unit_system": "component_base"}, "unit_system", "component_base"),
        ({"element_type": "tuple(3,f32)"}, "element_shape", [3]),
        ({"element_type": "tuple(3,f32)"}, "element_type", "tuple(3,f32)"),
        ({"no_id": True}, "id", None),
        ({"features": {"b": True, "a": 1}}, "features", {"a": 1, "b": True}),
    ],
)
def test_row_dict_fields(fields, key, value):
    assert t.metadata_dict(fields)[key] == value


@pytest.mark.parametrize(
    "value, kind",
    [
        (True, "bool"), (1, "int"), (1.0, "float"), ("x", "str"), (np.float64(2.5), "float"),
        (-(2**63), "int"), (float("inf"), "float"),
    ],
)
def test_feature_values(value, kind):
    back, kinds = t.features_round_trip({"f": value})
    assert kinds == [kind]
    assert back == {"f": value} and type(back["f"]).__name__ == kind


def test_features_come_back_in_key_order_with_nan_kept():
    back, _ = t.features_round_trip({"b": 1, "a": float("nan"), "C": "z"})
    assert list(back) == ["C", "a", "b"]
    assert math.isnan(back["a"])


@pytest.mark.parametrize(
    "value, cls, message",
    [
        (np.int64(3), Invalid, "feature values must be int, float, bool, or str; got int64"),
        (None, Invalid, "feature values must be int, float, bool, or str; got NoneType"),
        ([1], Invalid, "feature values must be int, float, bool, or str; got list"),
        (2**63, OverflowError, None),
    ],
)
def test_feature_value_refusals(value, cls, message):
    with pytest.raises(cls) as info:
        t.features_round_trip({"f": value})
    if message:
        assert str(info.value) == message


def test_feature_keys_must_be_strings():
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        t.features_round_trip({1: 2})


def test_filter_signature():
    assert str(inspect.signature(t.list_filter)) == (
        "(*, owner_id=None, owner_category=None, owner_type=None, time_series_type=None, name=None, name_glob=None, "
        "component_field=None, zoneless=None, resolution=None, interval=None, initial_timestamp=None, length=None, "
        "features=None, features_exact=False)"
    )


def test_empty_filter():
    assert t.list_filter() == {"features_exact": False}
    assert t.list_filter(**{k: None for k in ["owner_id", "owner_category", "name", "resolution", "features"]}) == {
        "features_exact": False}


@pytest.mark.parametrize(
    "kw, expected",
    [
        ({"owner_id": -5, "owner_type": "Bus", "name": "n", "name_glob": "n*", "component_field": "c"},
         {"owner_id": -5, "owner_type": "Bus", "name": "n", "name_glob": "n*", "component_field": "c"}),
        ({"owner_category": t.OwnerCategory.SupplementalAttribute}, {"owner_category": "SupplementalAttribute"}),
        ({"time_series_type": "Deterministic"}, {"time_series_type": "Deterministic"}),
        ({"time_series_type": t.TimeSeriesType.Deterministic}, {"time_series_type": "Deterministic"}),
        ({"time_series_type": t.TimeSeriesType.PersistentTimeSeries}, {"time_series_type": "PersistentTimeSeries"}),
        ({"time_series_type": t.TimeSeriesType.Scenarios}, {"time_series_type": "Scenarios"}),
        ({"zoneless": False, "length": 2**64 - 1}, {"zoneless": False, "length": 2**64 - 1}),
        ({"resolution": "PT1H", "interval": dt.timedelta(days=1)}, {"resolution": "PT1H", "interval": "P1D"}),
        ({"initial_timestamp": dt.datetime(2024, 1, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=1)))},
         {"initial_timestamp": "2024-01-01T00:00:00"}),
        ({"initial_timestamp": dt.datetime(2024, 1, 1, 0, 0, 0, 500, tzinfo=dt.timezone.utc)},
         {"initial_timestamp": "2024-01-01T00:00:00.000500"}),
        ({"features": {}}, {"features": {}}),
        ({"features": {"a": 1}}, {"features": {"a": 1}}),
        ({"features_exact": True}, {"features": {}, "features_exact": True}),
    ],
)
def test_filter_fields(kw, expected):
    got = t.list_filter(**kw)
    assert got.pop("features_exact") == kw.get("features_exact", False)
    expected.pop("features_exact", None)
    assert got == expected


@pytest.mark.parametrize(
    "kw, cls, message, note",
    [
        ({"time_series_type": "deterministic"}, Invalid,
         f"time_series_type 'deterministic' is not a time series type; expected one of {KIND_NAMES}", None),
        ({"time_series_type": 3}, TypeError,
         f"time_series_type must be a TimeSeriesType or one of its names ({KIND_NAMES})", None),
        ({"time_series_type": t.OwnerCategory.Component}, TypeError,
         f"time_series_type must be a TimeSeriesType or one of its names ({KIND_NAMES})", None),
        ({"owner_category": "Component"}, TypeError, "'str' object is not an instance of 'OwnerCategory'",
         "owner_category"),
        ({"owner_id": 2**63}, OverflowError, None, "owner_id"),
        ({"owner_id": "1"}, TypeError, None, "owner_id"),
        ({"length": -1}, OverflowError, None, "length"),
        ({"zoneless": 1}, TypeError, "'int' object is not an instance of 'bool'", "zoneless"),
        ({"features_exact": None}, TypeError, "'None' is not an instance of 'bool'", "features_exact"),
        ({"features": [("a", 1)]}, TypeError, "'list' object is not an instance of 'dict'", "features"),
        ({"features": {"a": None}}, Invalid, "feature values must be int, float, bool, or str; got NoneType", None),
        ({"name": b"x"}, TypeError, "'bytes' object is not an instance of 'str'", "name"),
        ({"initial_timestamp": dt.date(2024, 1, 1)}, Invalid, "expected a datetime, got date", "initial_timestamp"),
        ({"resolution": 60}, TypeError, "period must be a datetime.timedelta or an ISO-8601 duration string", None),
        ({"interval": "P1X"}, Invalid, "invalid parameter: invalid ISO-8601 period 'P1X'", None),
    ],
)
def test_filter_refusals(kw, cls, message, note):
    with pytest.raises(cls) as info:
        t.list_filter(**kw)
    if message:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


def test_filter_keywords_are_keyword_only():
    with pytest.raises(TypeError):
        t.list_filter(5)
    with pytest.raises(TypeError, match="unexpected keyword argument 'owner'"):
        t.list_filter(owner=5)


def test_the_first_failing_conversion_is_reported():
    # The kind is converted before the periods.
    with pytest.raises(Invalid, match="is not a time series type"):
        t.list_filter(time_series_type="x", resolution=5)


def test_requested_type_maps_python_values_to_engine_kinds():
    members = ["SingleTimeSeries", "NonSequentialTimeSeries", "PersistentTimeSeries", "Deterministic",
               "DeterministicSingleTimeSeries", "Probabilistic", "Scenarios"]
    for name in members:
        assert t.requested_type(getattr(t.TimeSeriesType, name)) == name
        assert t.requested_type(name) == name


@pytest.mark.parametrize(
    "value, to_memory, mode",
    [
        ("attached", False, "attached"), ("attached", True, "attached"), ("memory", False, "memory"),
        (None, False, "attached"), (None, True, "memory"),
    ],
)
def test_parse_catalog(value, to_memory, mode):
    assert t.parse_catalog(value, to_memory) == mode


@pytest.mark.parametrize("value", ["Memory", "MEMORY", "", "attached "])
def test_parse_catalog_refusals(value):
    with pytest.raises(Invalid) as info:
        t.parse_catalog(value, False)
    assert str(info.value) == f"unknown catalog '{value}', expected 'attached' or 'memory'"
