import datetime as dt
import inspect

import numpy as np
import pytest

import vellumar
from vellumar import NonSequentialTimeSeries, PersistentTimeSeries

Invalid = vellumar.InvalidParameterError
UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
HOUR = dt.timedelta(hours=1)
AXIS_CLASSES = [NonSequentialTimeSeries, PersistentTimeSeries]


def stamps(n, start=T0, step=HOUR):
    return [start + i * step for i in range(n)]


@pytest.mark.parametrize("cls", AXIS_CLASSES)
def test_construction_keeps_the_vector_and_its_spelling(cls):
    west = dt.timezone(dt.timedelta(hours=-7))
    ts = [dt.datetime(2024, 3, 1, 0, 0, 0, 1000, tzinfo=west), dt.datetime(2024, 3, 2, tzinfo=west)]
    s = cls(ts, np.array([1.5, 2.5]), "load", units="MW")
    assert s.length == len(s) == 2
    assert s.time_reference == "-07:00"
    assert s.timestamps == ts
    assert [t.utcoffset() for t in s.timestamps] == [dt.timedelta(hours=-7)] * 2
    assert s.element_type == "f64" and s.units == "MW"
    assert repr(s) == f'{cls.__name__}(name="load", length=2, shape=[2], time_reference=-07:00)'


@pytest.mark.parametrize("cls", AXIS_CLASSES)
def test_an_empty_series(cls):
    s = cls([], np.zeros(0), "x")
    assert (s.length, len(s), s.timestamps, s.time_reference, bool(s)) == (0, 0, [], None, False)
    assert cls([], np.zeros(()), "x").length == 0  # a zero-dimensional array has no rows


@pytest.mark.parametrize("cls", AXIS_CLASSES)
@pytest.mark.parametrize(
    "ts, data, message",
    [
        (stamps(3), np.zeros(2), "timestamp count 3 does not match data length 2"),
        ([T0, T0], np.zeros(2), "timestamps must be strictly increasing"),
        ([T0, T0 + HOUR, T0], np.zeros(3), "timestamps must be strictly increasing"),
        (
            [dt.datetime(2024, 1, 1), T0 + HOUR],
            np.zeros(2),
            "timestamps disagree about how they are spelled: element 0 is zoneless but element 1 is utc; one series "
            "records one spelling",
        ),
        (stamps(2), np.zeros(2, dtype=np.float16),
         "unsupported numpy dtype 'float16' (expected float64/float32/int64/int32/int16/int8/uint64/uint32/uint16/"
         "uint8/bool)"),
    ],
)
def test_construction_refusals(cls, ts, data, message):
    with pytest.raises(Invalid) as e:
        cls(ts, data, "x")
    assert str(e.value) == message


def test_the_data_is_converted_before_the_spelling_is_checked():
    with pytest.raises(Invalid, match="unsupported numpy dtype"):
        NonSequentialTimeSeries([dt.datetime(2024, 1, 1), T0], np.zeros(2, dtype=np.float16), "x")


@pytest.mark.parametrize("cls", AXIS_CLASSES)
def test_argument_extraction(cls):
    with pytest.raises(TypeError) as e:
        cls("2024-01-01", np.zeros(0), "x")
    assert "while processing 'timestamps'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        cls([], np.zeros(0), 5)
    assert "while processing 'name'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        cls([], np.zeros(0), "x", units=3)
    assert "while processing 'units'" in e.value.__notes__
    with pytest.raises(Invalid, match="expected a datetime, got str"):
        cls(["2024-01-01"], np.zeros(1), "x")


def test_same_arguments_different_classes_are_unequal():
    a = NonSequentialTimeSeries(stamps(2), np.arange(2.0), "x")
    b = PersistentTimeSeries(stamps(2), np.arange(2.0), "x")
    assert not (a == b) and a != b
    assert a == NonSequentialTimeSeries(stamps(2), np.arange(2.0), "x")


@pytest.mark.parametrize("cls", AXIS_CLASSES)
def test_from_values(cls):
    values = [{"proportional": 1, "constant": 2.5}, {"proportional": 3.0, "constant": 0}]
    s = cls.from_values(stamps(2), values, "cost", units="$")
    assert s.element_type == "linear_function"
    assert s.data.shape == (2, 2)
    assert s.decoded_values() == [{"proportional": 1.0, "constant": 2.5}, {"proportional": 3.0, "constant": 0.0}]
    assert type(s) is cls and s.units == "$" and s.time_reference == "utc"
    with pytest.raises(Invalid, match="^timestamp count 1 does not match data length 2$"):
        cls.from_values(stamps(1), values, "cost")
    with pytest.raises(Invalid, match="timestamps disagree"):
        cls.from_values([dt.datetime(2024, 1, 1), T0], values, "cost")


@pytest.mark.parametrize("cls", AXIS_CLASSES)
def test_descriptors_override_the_spelling(cls):
    s = cls(stamps(1), np.zeros(1), "x", time_reference="Europe/Paris", unit_system="component_base")
    assert s.time_reference == "Europe/Paris" and s.unit_system == "component_base"
    assert s.timestamps[0].utcoffset() == dt.timedelta(hours=1)
    with pytest.raises(Invalid, match="invalid unit_system"):
        cls(stamps(1), np.zeros(1), "x", unit_system="Natural_Units")


def test_text_signatures():
    tail = ("application_data=None, element_type=None, units=None, quantity_kind=None, unit_system=None, "
            "component_field=None, time_reference=None")
    for cls in AXIS_CLASSES:
        assert cls.__text_signature__ == f"(timestamps, data, name, *, {tail})"
        assert str(inspect.signature(cls.from_values)) == f"(timestamps, values, name, *, {tail})"
        assert str(inspect.signature(cls.from_arrow)) == f"(table, *, name=None, {tail})"
    assert NonSequentialTimeSeries.timestamps.__doc__ == "The explicit timestamp vector, spelled the way it was written."
    assert PersistentTimeSeries.timestamps.__doc__ == "The breakpoint vector, spelled the way it was written."


@pytest.mark.parametrize("cls", AXIS_CLASSES)
def test_the_series_owns_its_values(cls):
    data = np.arange(3.0)
    s = cls(stamps(3), data, "x")
    data[:] = 9
    first = s.data
    first[:] = 7
    assert s.data.tolist() == [0.0, 1.0, 2.0]
    assert s.data is not s.data


@pytest.mark.parametrize("cls", AXIS_CLASSES)
def test_stored_and_read_back(cls):
    s = cls.from_values(stamps(3), [(1, 2), (3, 4), (5, 6)], "pairs", quantity_kind="q")
    store = vellumar.Store.create(in_memory=True)
    try:
        back = store.read_by_id(store.add_time_series(1, "Bus", vellumar.OwnerCategory.Component, s))
        assert type(back) is cls and back == s and back.timestamps == s.timestamps
    finally:
        store.close()
