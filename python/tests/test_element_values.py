import inspect

import numpy as np
import pytest

import _vellumar_testing as t
import vellumar
from vellumar import decode_element_values as decode
from vellumar import encode_element_values as encode

Invalid = vellumar.InvalidParameterError
DTYPES = "f64/f32/i64/i32/u64/bool/i16/i8/u32/u16/u8"


def unknown(text):
    return (f"invalid parameter: unknown element_type {text}; expected a dtype ({DTYPES}), tuple(N,dtype), "
            "linear_function, quadratic_function, piecewise_linear, or piecewise_step")


def numbers(value):
    """Every number inside a decoded value, however nested."""
    if isinstance(value, dict):
        value = list(value.values())
    if isinstance(value, list):
        return [n for v in value for n in numbers(v)]
    return [value]


ROUND_TRIPS = [
    ("tuple(2,f64)", [[1, 2], [3.5, 4]], [[1.0, 2.0], [3.5, 4.0]]),
    ("linear_function", [{"proportional": 2, "constant": 1}], [{"proportional": 2.0, "constant": 1.0}]),
    ("quadratic_function", [{"quadratic": 3, "proportional": 2, "constant": 1, "other": "ignored"}],
     [{"quadratic": 3.0, "proportional": 2.0, "constant": 1.0}]),
    ("piecewise_linear", [[{"x": 0, "y": 1}, {"x": 2, "y": 3}], [{"x": 5, "y": 6}]],
     [[{"x": 0.0, "y": 1.0}, {"x": 2.0, "y": 3.0}], [{"x": 5.0, "y": 6.0}]]),
    ("piecewise_step", [{"x": [0, 1, 2], "y": [5, 6]}, {"x": [0, 1], "y": [7]}],
     [{"x": [0.0, 1.0, 2.0], "y": [5.0, 6.0]}, {"x": [0.0, 1.0], "y": [7.0]}]),
]


@pytest.mark.parametrize("element_type, values, decoded", ROUND_TRIPS)
def test_encode_then_decode(element_type, values, decoded):
    array = encode(values, element_type)
    assert array.dtype == np.float64 and array.shape[0] == len(values)
    got = decode(array, element_type)
    assert got == decoded
    assert all(type(x) is float for x in numbers(got))
    # Key order of the produced dicts.
    if isinstance(got[0], dict):
        assert list(got[0]) == list(decoded[0])


def test_leading_dims_decode_in_row_major_order():
    values = [[i, -i] for i in range(6)]
    array = encode(values, "tuple(2,f64)", (2, 3))
    assert array.shape == (2, 3, 2)
    assert decode(array, "tuple(2,f64)", 2) == [[float(i), float(-i)] for i in range(6)]
    assert decode(array, "tuple(2,f64)", leading_dims=2) == decode(array, element_type="tuple(2,f64)", leading_dims=2)


@pytest.mark.parametrize("leading", [(0,), None])
def test_empty_tuple_series(leading):
    array = encode([], "tuple(3,f64)", leading)
    assert array.shape == (0, 3) and array.dtype == np.float64


@pytest.mark.parametrize(
    "data, element_type",
    [(np.zeros((2, 2), dtype=np.float32), "tuple(2,f32)"), (np.zeros(3), "f64"), (np.zeros(3, dtype=np.int8), "i8")],
)
def test_decode_gives_none_for_scalars_and_non_f64(data, element_type):
    assert decode(data, element_type) is None


@pytest.mark.parametrize(
    "call, cls, message",
    [
        (lambda: encode([[1, 2]], "tuple(2,q)"), Invalid, unknown('"tuple(2,q)"')),
        (lambda: decode(np.zeros(2), "float"), Invalid, unknown('"float"')),
        (lambda: encode([1.0], "f64"), Invalid,
         "a scalar element_type has no values to encode: pass the numpy array to add_time_series directly"),
        (lambda: encode([[1, 2], [3, 4]], "tuple(2,f64)", [3]), Invalid,
         "2 decoded timesteps do not fill leading dims [3] (3 expected)"),
        (lambda: encode([[1, 2], [3]], "tuple(2,f64)"), Invalid,
         "tuple rows must all have the same arity: row 1 has 1 values, expected 2"),
        (lambda: encode([{"x": [0, 1], "y": [1, 2]}], "piecewise_step"), Invalid,
         "piecewise_step row 0 has 2 x-coords, so it needs 1 y-values, but has 2"),
        (lambda: encode([{"proportional": 1}], "linear_function"), KeyError, "'constant'"),
        (lambda: encode(["ab"], "tuple(2,f64)"), TypeError, "a str is not accepted where a sequence is expected"),
        (lambda: encode([[1, "a"]], "tuple(2,f64)"), TypeError, "must be real number, not str"),
        (lambda: encode([[1, 2]], 5), TypeError, "'int' object is not an instance of 'str'"),
        (lambda: encode([[1, 2]], "tuple(2,f64)", "1"), TypeError,
         "a str is not accepted where a sequence is expected"),
        (lambda: encode([[1, 2]], "tuple(2,f64)", [-1]), OverflowError, None),
        (lambda: decode(np.zeros(2), "f64", -1), OverflowError, None),
        (lambda: decode([1.0], "f64"), AttributeError, None),
    ],
)
def test_module_function_refusals(call, cls, message):
    with pytest.raises(cls) as info:
        call()
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: encode([[1, 2]], 5), "element_type"),
        (lambda: encode([[1, 2]], "tuple(2,f64)", "1"), "leading_dims"),
        (lambda: encode([[1, 2]], "tuple(2,f64)", [-1]), "leading_dims"),
        (lambda: decode(np.zeros(2), "f64", -1), "leading_dims"),
    ],
)
def test_argument_errors_name_the_argument(call, argument):
    with pytest.raises(Exception) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{argument}'"]


def test_docstrings_start_with_the_signature():
    assert encode.__doc__.startswith("Encode per-timestep")
    assert encode.__text_signature__ == "(values, element_type, leading_dims=None)"
    assert str(inspect.signature(decode)) == "(data, element_type, leading_dims=1)"


# from_values: (values, element_type) -> (implied type, decoded values) or error.
ROW_MESSAGE = ("from_values takes per-timestep composite values (a cost curve, a linear function, a tuple), and row "
               "{} is {}. A series of plain numbers is `data=` on the constructor, which needs no encoding.")


@pytest.mark.parametrize(
    "values, element_type, implied",
    [
        ([[1, 2], [3, 4]], None, "tuple(2,f64)"),
        (([1, 2] for _ in range(2)), "tuple(2,f64)", "tuple(2,f64)"),
        ([{"proportional": 1, "constant": 2}], None, "linear_function"),
        ([{"quadratic": 1, "proportional": 1, "constant": 2, "x": [1], "y": []}], None, "quadratic_function"),
        ([{"x": [0, 1], "y": [3]}], None, "piecewise_step"),
        ([[{"x": 0, "y": 1}]], None, "piecewise_linear"),
        ([[], [{"x": 0, "y": 1}]], None, "piecewise_linear"),
        ([[], []], "piecewise_linear", "piecewise_linear"),
        ([], "linear_function", "linear_function"),
    ],
)
def test_from_values_infers_the_kind(values, element_type, implied):
    got_type, _ = t.from_values_payload(values, element_type)
    assert got_type == implied


def test_from_values_returns_the_values_it_read():
    assert t.from_values_payload([[], [{"x": 0, "y": 1}]])[1] == [[], [{"x": 0.0, "y": 1.0}]]
    assert t.from_values_payload([[], []], "piecewise_linear")[1] == [[], []]


@pytest.mark.parametrize(
    "values, element_type, message",
    [
        ([1.5, 2.5], None, ROW_MESSAGE.format(0, "float")),
        ([[], 7], None, ROW_MESSAGE.format(1, "int")),
        ([[1, 2]], "f64",
         'from_values encodes composite per-timestep values (a cost curve, a linear function, a tuple), and '
         'element_type "f64" is a scalar. A series of plain numbers is `data=` on the constructor, which needs no '
         'encoding.'),
        ([], None, "cannot infer an element_type from an empty `values`: declare element_type= to say what the "
         "series holds."),
        ([], "tuple(3,f32)",
         'an empty tuple series cannot be built from values, because a tuple\'s arity lives in its rows and there '
         'are none. Encode it with encode_element_values([], "tuple(3,f32)") and pass the array to the constructor '
         'with the same element_type=.'),
        ([[], []], None, "cannot tell what these values are: every row is empty, which reads equally as a "
         "`piecewise_linear` curve with no points or a tuple with no fields. Declare `element_type=` to say which."),
        ([[], []], "linear_function",
         'element_type "linear_function" disagrees with the values, whose rows are all empty sequences -- which '
         'read as `piecewise_linear` curves with no points, not as "linear_function".'),
        ([[], []], "tuple(2,f64)",
         'element_type "tuple(2,f64)" disagrees with the values, which are "tuple(0,f64)". Drop the declaration '
         '-- from_values derives it.'),
        ([[1, 2]], "tuple(2,f32)",
         'element_type "tuple(2,f32)" disagrees with the values, which are "tuple(2,f64)". Drop the declaration '
         '-- from_values derives it.'),
        ([{"proportional": 1, "constant": 2}], "piecewise_step",
         'element_type "piecewise_step" disagrees with the values, which are "linear_function". Drop the '
         'declaration -- from_values derives it.'),
        ([[1, 2]], "nonsense", unknown('"nonsense"')),
    ],
)
def test_from_values_refusals(values, element_type, message):
    with pytest.raises(Invalid) as info:
        t.from_values_payload(values, element_type)
    assert str(info.value) == message


def test_ragged_rows_infer_a_tuple_that_the_codec_refuses():
    # The third row decides the kind; the rows then disagree about the arity.
    with pytest.raises(Invalid, match="arity"):
        t.from_values_payload([[], [], [1, 2]])


def test_from_values_passes_python_errors_on():
    with pytest.raises(TypeError):
        t.from_values_payload(5)
    with pytest.raises(KeyError):
        t.from_values_payload([{"quadratic": 1, "constant": 2}])
