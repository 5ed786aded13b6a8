import datetime as dt
import inspect

import numpy as np
import pytest

import vellumar
from vellumar import Deterministic, Probabilistic, Scenarios

Invalid = vellumar.InvalidParameterError
UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
TAIL = ("application_data=None, element_type=None, units=None, quantity_kind=None, unit_system=None, "
        "component_field=None, time_reference=None")


def det(data, resolution="PT1H", horizon="P1D", interval="PT1H", count=3, **kw):
    return Deterministic(T0, resolution, horizon, interval, count, data, "f", **kw)


def test_deterministic_members():
    west = dt.timezone(dt.timedelta(hours=-7))
    start = dt.datetime(2024, 1, 1, 5, tzinfo=west)
    d = Deterministic(start, dt.timedelta(hours=1), "P1D", "PT12H", 3, np.zeros((24, 3, 2)), "wind", units="MW")
    assert (d.resolution, d.horizon, d.interval, d.count, len(d)) == ("PT1H", "P1D", "PT12H", 3, 3)
    assert d.initial_timestamp == start and d.initial_timestamp.utcoffset() == dt.timedelta(hours=-7)
    assert d.time_reference == "-07:00" and d.element_type == "f64" and d.units == "MW"
    assert repr(d) == ('Deterministic(name="wind", initial_timestamp=2024-01-01 12:00:00 UTC, count=3, horizon=P1D, '
                       "interval=PT12H, resolution=PT1H, shape=[24, 3, 2], time_reference=-07:00)")
    assert Deterministic.initial_timestamp.__doc__ == "The first window's timestamp, spelled the way it was written."


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(data=np.zeros((3, 24))), "Deterministic: expected shape [24, 3], got [3, 24]"),
        (dict(data=np.zeros(24)), "Deterministic: shape [24] must have at least 2 dims [H, count]"),
        (dict(data=np.zeros((1, 2)), horizon="PT1H", interval="PT0S", count=2),
         "interval must be strictly positive (zero is allowed only for a forecast with at most one window)"),
        (dict(data=np.zeros((24, 3)), resolution="PT0S"), "resolution must be strictly positive"),
        (dict(data=np.zeros((24, 3)), horizon="-P1D"), "horizon must be strictly positive"),
        (dict(data=np.zeros((24, 3)), resolution=dt.timedelta(microseconds=1500)),
         "resolution must be strictly positive"),
        (dict(data=np.zeros((24, 3)), resolution="P1M", horizon="PT1H"),
         "invalid parameter: cannot combine periods of different kinds: P1M and PT1H"),
        (dict(data=np.zeros((24, 3)), horizon="PT90M"), "invalid parameter: PT1H30M is not a positive integer multiple of PT1H"),
    ],
)
def test_deterministic_refusals(kwargs, message):
    with pytest.raises(Invalid) as e:
        det(**kwargs)
    assert str(e.value) == message


def test_zero_interval_for_one_window_and_element_axes():
    assert det(np.zeros((1, 1)), horizon="PT1H", interval="PT0S", count=1).interval == "PT0S"
    assert det(np.zeros((24, 3, 2))).data.shape == (24, 3, 2)


def test_probabilistic():
    p = Probabilistic(T0, "PT1H", "PT2H", "PT1H", 4, [10, 50.0, 90], np.zeros((3, 2, 4)), "load")
    assert p.percentiles == [10.0, 50.0, 90.0] and len(p) == 4
    p2 = Probabilistic(T0, "PT1H", "PT1H", "PT1H", 1, [1e-7, 0.5, 2.5e16], np.zeros((3, 1, 1)), "tiny")
    assert repr(p2) == ('Probabilistic(name="tiny", initial_timestamp=2024-01-01 00:00:00 UTC, count=1, horizon=PT1H, '
                        "interval=PT1H, resolution=PT1H, percentiles=[1e-7, 0.5, 2.5e16], shape=[3, 1, 1], "
                        "time_reference=utc)")


@pytest.mark.parametrize(
    "percentiles, data, message",
    [
        ([], np.zeros((0, 1, 1)), "Probabilistic: percentiles must be non-empty"),
        ([1.0, float("nan")], np.zeros((2, 1, 1)), "Probabilistic: percentiles must be finite"),
        ([5.0, 5.0], np.zeros((2, 1, 1)), "Probabilistic: percentiles must be strictly increasing"),
        ([5.0], np.zeros((1, 1)), "Probabilistic: shape [1, 1] must have at least 3 dims [P, H, count]"),
        ([5.0, 6.0], np.zeros((3, 1, 1)),
         "Probabilistic: expected shape [2, 1, 1] (percentiles=2, H=1, count=1), got [3, 1, 1]"),
    ],
)
def test_probabilistic_refusals(percentiles, data, message):
    with pytest.raises(Invalid) as e:
        Probabilistic(T0, "PT1H", "PT1H", "PT1H", 1, percentiles, data, "p")
    assert str(e.value) == message


def test_percentiles_refuse_a_str():
    with pytest.raises(TypeError) as e:
        Probabilistic(T0, "PT1H", "PT1H", "PT1H", 1, "10", np.zeros((2, 1, 1)), "p")
    assert "while processing 'percentiles'" in e.value.__notes__


def test_scenarios():
    s = Scenarios(T0, "PT1H", "PT2H", "PT1H", 3, np.zeros((4, 2, 3)), "s")
    assert s.scenario_count == 4 and len(s) == 3
    assert "scenario_count=4, shape=[4, 2, 3]" in repr(s)
    with pytest.raises(Invalid, match="^Scenarios: data must have at least one axis$"):
        Scenarios(T0, "PT1H", "PT2H", "PT1H", 3, np.zeros(()), "s")
    with pytest.raises(Invalid) as e:
        Scenarios(T0, "PT1H", "PT2H", "PT1H", 3, np.zeros((4, 3)), "s")
    assert str(e.value) == "Scenarios: expected shape [4, 2, 3] (scenario_count=4, H=2, count=3), got [4, 3]"


@pytest.mark.parametrize("value", [-1, 2**64])
def test_count_extraction(value):
    with pytest.raises(OverflowError) as e:
        det(np.zeros((24, 3)), count=value)
    assert "while processing 'count'" in e.value.__notes__


def test_deterministic_from_values_places_entries_step_major():
    values = [(float(i),) for i in range(6)]
    d = Deterministic.from_values(T0, "PT1H", "PT2H", "PT1H", 3, values, "d")
    assert d.element_type == "tuple(1,f64)" and d.data.shape == (2, 3, 1)
    # Entry i * count + j is step i of window j: entry 1 is step 0 of window 1.
    assert d.data[0, 1, 0] == 1.0 and d.data[1, 0, 0] == 3.0
    assert d.decoded_values() == [[float(i)] for i in range(6)]
    with pytest.raises(Invalid) as e:
        Deterministic.from_values(T0, "PT1H", "PT2H", "PT1H", 3, values[:5], "d")
    assert str(e.value) == "invalid parameter: 5 decoded timesteps do not fill leading dims [2, 3] (6 expected)"


def test_from_values_step_count_messages_are_wrapped():
    values = [(1.0,)]
    with pytest.raises(Invalid) as e:
        Deterministic.from_values(T0, "PT0S", "PT1H", "PT1H", 1, values, "d")
    assert str(e.value) == "invalid parameter: period must be strictly positive"
    with pytest.raises(Invalid) as e:
        Deterministic.from_values(T0, "PT1H", "PT0S", "PT1H", 1, values, "d")
    assert str(e.value) == "invalid parameter: PT0S is not a positive integer multiple of PT1H"


def test_probabilistic_and_scenarios_from_values():
    curves = [{"quadratic": 1, "proportional": float(i), "constant": 0} for i in range(2 * 2 * 3)]
    p = Probabilistic.from_values(T0, "PT1H", "PT2H", "PT1H", 3, [25, 75], curves, "p")
    assert type(p) is Probabilistic and p.element_type == "quadratic_function" and p.data.shape == (2, 2, 3, 3)
    # Entry (p * H + i) * count + j: percentile 1, step 0, window 2 is entry 8.
    assert p.data[1, 0, 2, 1] == 8.0
    s = Scenarios.from_values(T0, "PT1H", "PT2H", "PT1H", 3, 2, curves, "s")
    assert type(s) is Scenarios and s.scenario_count == 2 and s.data.shape == (2, 2, 3, 3)
    assert s.decoded_values() == p.decoded_values()
    with pytest.raises(Invalid, match=r"12 decoded timesteps do not fill leading dims \[3, 2, 3\] \(18 expected\)"):
        Scenarios.from_values(T0, "PT1H", "PT2H", "PT1H", 3, 3, curves, "s")


def test_checked_leading_axes():
    # count × H × scenarios wraps around 2**64 to 0; an empty value list must not pass for it.
    with pytest.raises(Invalid, match="more elements than the largest size"):
        Scenarios.from_values(T0, "PT1H", "PT2H", "PT1H", 2**63, 2, [], "s", element_type="linear_function")


def test_element_type_declared_on_the_constructor_is_kept():
    d = det(np.zeros((24, 3)), element_type="f32")
    assert d.element_type == "f32"


def test_classes_never_compare_equal_across_the_family():
    d = Deterministic(T0, "PT1H", "PT1H", "PT1H", 1, np.zeros((1, 1)), "x")
    p = Probabilistic(T0, "PT1H", "PT1H", "PT1H", 1, [50], np.zeros((1, 1, 1)), "x")
    s = Scenarios(T0, "PT1H", "PT1H", "PT1H", 1, np.zeros((1, 1, 1)), "x")
    assert d != p and p != s and not (p == s)
    assert d == Deterministic(T0, "PT1H", "PT1H", "PT1H", 1, np.zeros((1, 1)), "x")
    assert d != Deterministic(T0 + dt.timedelta(microseconds=1), "PT1H", "PT1H", "PT1H", 1, np.zeros((1, 1)), "x")
    assert p != Probabilistic(T0, "PT1H", "PT1H", "PT1H", 1, [50.5], np.zeros((1, 1, 1)), "x")


def test_signatures():
    assert Deterministic.__text_signature__ == (
        f"(initial_timestamp, resolution, horizon, interval, count, data, name, *, {TAIL})")
    assert Probabilistic.__text_signature__ == (
        f"(initial_timestamp, resolution, horizon, interval, count, percentiles, data, name, *, {TAIL})")
    assert str(inspect.signature(Scenarios.from_values)) == (
        f"(initial_timestamp, resolution, horizon, interval, count, scenario_count, values, name, *, {TAIL})")
    assert Deterministic.to_arrow_windows.__text_signature__ == "($self)"
    assert not hasattr(Probabilistic, "to_arrow_windows") and not hasattr(Deterministic, "to_arrow")


STORED = [
    Deterministic(T0, "PT1H", "PT2H", "PT1H", 3, np.arange(6.0).reshape(2, 3), "det", units="MW"),
    Deterministic.from_values(dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=2))), "PT30M", "PT1H",
                              "PT1H", 2, [{"proportional": float(i), "constant": 1.0} for i in range(4)], "cost"),
    Probabilistic(dt.datetime(2024, 1, 1), "PT1H", "PT1H", "PT1H", 2, [10, 90], np.arange(4.0).reshape(2, 1, 2),
                  "prob", unit_system="natural_units"),
    Scenarios(T0, "P1M", "P2M", "P1M", 2, np.arange(12, dtype=np.int32).reshape(3, 2, 2), "scen",
              application_data="{}"),
]


@pytest.mark.parametrize("series", STORED, ids=lambda s: s.name)
def test_forecasts_stored_and_read_back(series):
    store = vellumar.Store.create(in_memory=True)
    try:
        sid = store.add_time_series(7, "Gen", vellumar.OwnerCategory.Component, series)
        back = store.read_by_id(sid)
        assert type(back) is type(series) and back == series and back is not series
        assert back.decoded_values() == series.decoded_values()
    finally:
        store.close()


def test_objects_are_not_tied_to_a_thread():
    import threading

    made = {}

    def build():
        made["d"] = Deterministic(T0, "PT1H", "PT1H", "PT1H", 1, np.ones((1, 1)), "t")
        made["a"] = vellumar.SupplementalAttributeAssociation(1, "a", 2, "b")

    worker = threading.Thread(target=build)
    worker.start()
    worker.join()
    assert made["d"].data.tolist() == [[1.0]] and len(made["d"].to_arrow_windows()) == 1
    assert made["a"] in {vellumar.SupplementalAttributeAssociation(1, "a", 2, "b")}
