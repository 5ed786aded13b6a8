import threading
import warnings

import numpy as np
import pytest

import _vellumar_testing as t
import vellumar

Invalid = vellumar.InvalidParameterError
NOT_A_SERIES = ("time_series must be SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries, Deterministic, "
                "Probabilistic, or Scenarios")


@pytest.mark.parametrize(
    "kind, data",
    [
        ("SingleTimeSeries", np.arange(3.0)),
        ("NonSequentialTimeSeries", np.arange(3, dtype=np.int32)),
        ("PersistentTimeSeries", np.array([True, False])),
        ("Deterministic", np.arange(6.0).reshape(2, 3)),
    ],
)
def test_a_series_object_is_copied_into_a_new_object_of_its_class(kind, data):
    s = t.make_series(kind, data)
    assert type(s).__name__ == kind
    copy = t.copy_series(s)
    assert type(copy) is type(s) and copy is not s
    assert np.array_equal(t.series_data(copy), data)
    assert np.array_equal(t.series_data(s), data)  # the original is unchanged and usable


def test_a_copy_shares_nothing_with_its_source():
    data = np.arange(3.0)
    s = t.make_series("SingleTimeSeries", data)
    data[:] = 7.0  # the array handed over earlier
    assert np.array_equal(t.series_data(s), [0.0, 1.0, 2.0])


@pytest.mark.parametrize("value", [None, {}, t.TimeSeriesType.Deterministic, "SingleTimeSeries", np.arange(3.0)])
def test_other_objects_are_not_series(value):
    with pytest.raises(Invalid) as info:
        t.copy_series(value)
    assert str(info.value) == NOT_A_SERIES


def test_borrow_flags():
    s = t.make_series("SingleTimeSeries", np.arange(3.0))
    # Shared borrows stack; the copy takes one too.
    assert type(t.with_borrow(s, "shared", lambda: t.with_borrow(s, "shared", lambda: t.copy_series(s)))) is type(s)
    with pytest.raises(RuntimeError) as info:
        t.with_borrow(s, "exclusive", lambda: t.copy_series(s))
    assert str(info.value) == "Already mutably borrowed"
    with pytest.raises(RuntimeError) as info:
        t.with_borrow(s, "shared", lambda: t.with_borrow(s, "exclusive", lambda: None))
    assert str(info.value) == "Already borrowed"
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        t.with_borrow(s, "exclusive", lambda: t.with_borrow(s, "exclusive", lambda: None))
    # Every borrow was released on the way out, errors included.
    assert t.with_borrow(s, "exclusive", lambda: 5) == 5


def test_owner_thread_check():
    bound = t.ThreadBound()
    assert bound.check() is None
    errors = []

    def other():
        try:
            bound.check()
        except RuntimeError as e:
            errors.append(str(e))

    th = threading.Thread(target=other)
    th.start()
    th.join()
    assert errors == ["ThreadBound was sent to another thread: it can only be used from the thread that created it"]


# Descriptor keywords: resolve(**kw) -> dict of the resolved fields.
def resolve(**kw):
    return t.resolve_descriptors(**kw)


def test_descriptors_default_and_pass_through():
    got = resolve(default_element_type="i32", default_time_reference="+05:00", application_data="", units="MW")
    assert got == {
        "application_data": "", "element_type": "i32", "units": "MW", "quantity_kind": None, "unit_system": None,
        "component_field": None, "time_reference": "+05:00",
    }


@pytest.mark.parametrize(
    "kw, field, value",
    [
        ({"element_type": "tuple( 2 , f32 )"}, "element_type", "tuple(2,f32)"),
        ({"unit_system": "natural_units"}, "unit_system", "natural_units"),
        ({"unit_system": "component_base"}, "unit_system", "component_base"),
        ({"time_reference": "zoneless", "default_time_reference": "utc"}, "time_reference", "zoneless"),
        ({"time_reference": "America/Denver"}, "time_reference", "America/Denver"),
        ({"time_reference": "-0730"}, "time_reference", "-07:30"),
    ],
)
def test_explicit_descriptors_win(kw, field, value):
    assert resolve(**kw)[field] == value


@pytest.mark.parametrize(
    "kw, message",
    [
        ({"unit_system": "Natural_units"},
         "invalid unit_system \"Natural_units\"; expected 'natural_units' or 'component_base'"),
        ({"unit_system": "natural_units "},
         "invalid unit_system \"natural_units \"; expected 'natural_units' or 'component_base'"),
        ({"unit_system": 'a"b\n'}, "invalid unit_system \"a\\\"b\\n\"; expected 'natural_units' or 'component_base'"),
        ({"element_type": "nope", "unit_system": "nope"},
         'invalid parameter: unknown element_type "nope"; expected a dtype (f64/f32/i64/i32/u64/bool/i16/i8/u32/'
         'u16/u8), tuple(N,dtype), linear_function, quadratic_function, piecewise_linear, or piecewise_step'),
        ({"time_reference": ""}, "time reference zone name is empty"),
    ],
)
def test_descriptor_refusals(kw, message):
    with pytest.raises(Invalid) as info:
        resolve(**kw)
    assert str(info.value) == message


def test_a_descriptor_keyword_must_be_a_string():
    with pytest.raises(TypeError) as info:
        resolve(units=5)
    assert str(info.value) == "'int' object is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'units'"]


def test_an_unknown_zone_warns_but_is_kept():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert resolve(time_reference="Nowhere/Atlantis")["time_reference"] == "Nowhere/Atlantis"
    assert [w.category for w in caught] == [UserWarning]
    assert '"Nowhere/Atlantis"' in str(caught[0].message)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            resolve(time_reference="Nowhere/Atlantis")


def test_an_object_freed_on_another_thread_keeps_its_contents_and_reports_it():
    import sys

    released = t.ThreadBound.released()
    reports = []
    holder = [t.ThreadBound()]
    old_hook = sys.unraisablehook
    sys.unraisablehook = reports.append
    try:
        th = threading.Thread(target=holder.clear)
        th.start()
        th.join()
    finally:
        sys.unraisablehook = old_hook
    assert t.ThreadBound.released() == released
    assert [type(r.exc_value) for r in reports] == [RuntimeError]
    assert "sent to another thread" in str(reports[0].exc_value)
    assert reports[0].object is t.ThreadBound
    local = t.ThreadBound()
    del local
    assert t.ThreadBound.released() == released + 1
