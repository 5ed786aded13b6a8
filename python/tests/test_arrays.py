import numpy as np
import pytest

import _vellumar_testing as t
import vellumar

DTYPES = [
    ("float64", "f64"), ("float32", "f32"), ("int64", "i64"), ("int32", "i32"), ("uint64", "u64"),
    ("bool", "bool"), ("int16", "i16"), ("int8", "i8"), ("uint32", "u32"), ("uint16", "u16"), ("uint8", "u8"),
]


@pytest.mark.parametrize("numpy_name, dtype", DTYPES)
def test_every_dtype_round_trips(numpy_name, dtype):
    a = (np.arange(6) % 2).astype(numpy_name).reshape(2, 3)
    name, shape, data = t.array_parts(a)
    assert (name, shape) == (dtype, [2, 3])
    assert data == a.astype(a.dtype.newbyteorder("<")).tobytes()
    back = t.array_round_trip(a)
    assert back.dtype == a.dtype and back.dtype.name == numpy_name
    assert back.shape == (2, 3)
    assert np.array_equal(back, a)
    assert back.flags.writeable and back.flags.c_contiguous and back.flags.owndata


def test_big_endian_is_stored_little_endian():
    big = np.array([1.5, -2.0, 3.25], dtype=">f8")
    assert big.dtype.name == "float64"
    assert t.array_parts(big)[2] == np.array([1.5, -2.0, 3.25], dtype="<f8").tobytes()
    assert np.array_equal(t.array_round_trip(big), big)


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.arange(6.0).reshape(2, 3).T,  # transposed view
        lambda: np.asfortranarray(np.arange(12.0).reshape(3, 4)),
        lambda: np.arange(20.0)[::3],  # strided
    ],
)
def test_any_layout_comes_back_row_major(make):
    a = make()
    back = t.array_round_trip(a)
    assert back.shape == a.shape
    assert np.array_equal(back, a)
    assert t.array_parts(a)[2] == np.ascontiguousarray(a).tobytes()


def test_scalar_and_empty_arrays():
    assert t.array_parts(np.float64(1.5)) == ("f64", [], np.float64(1.5).tobytes())
    empty = t.array_round_trip(np.zeros((0,), dtype=np.int32))
    assert empty.shape == (0,) and empty.dtype == np.int32
    assert t.array_round_trip(np.array([True, False])).dtype == np.bool_


def test_writing_into_the_source_after_handing_it_over_changes_nothing():
    a = np.arange(4.0)
    back = t.array_round_trip(a, between=lambda: a.fill(99.0))
    assert np.array_equal(back, [0.0, 1.0, 2.0, 3.0])


def test_arrays_handed_out_are_independent_copies():
    s = t.make_series("SingleTimeSeries", np.arange(3.0))
    first = t.series_data(s)
    first[:] = -1.0
    again = t.series_data(s)
    assert np.array_equal(again, [0.0, 1.0, 2.0])
    assert not np.shares_memory(first, again)


@pytest.mark.parametrize(
    "value, cls, message",
    [
        (np.zeros(2, dtype=np.float16), vellumar.InvalidParameterError,
         "unsupported numpy dtype 'float16' (expected float64/float32/int64/int32/int16/int8/uint64/uint32/uint16/"
         "uint8/bool)"),
        (np.array(["a"]), vellumar.InvalidParameterError,
         "unsupported numpy dtype 'str32' (expected float64/float32/int64/int32/int16/int8/uint64/uint32/uint16/"
         "uint8/bool)"),
        (np.zeros(2, dtype=np.complex128), vellumar.InvalidParameterError,
         "unsupported numpy dtype 'complex128' (expected float64/float32/int64/int32/int16/int8/uint64/uint32/"
         "uint16/uint8/bool)"),
        ([1.0, 2.0], AttributeError, None),
    ],
)
def test_refusals(value, cls, message):
    with pytest.raises(cls) as info:
        t.array_parts(value)
    if message is not None:
        assert str(info.value) == message


class FakeArray:
    """Shaped like an array, but its bytes do not fit its shape."""

    shape = (3,)
    dtype = np.dtype("float64")

    def astype(self, dtype, copy):
        return self

    def tobytes(self):
        return b"\0" * 16


def test_bytes_that_do_not_fit_the_shape():
    with pytest.raises(vellumar.InvalidParameterError) as info:
        t.array_parts(FakeArray())
    assert str(info.value) == "TypedArray: 16 bytes does not match shape [3] dtype f64 (24 expected)"


def test_negative_shape_is_refused_by_the_interpreter():
    class Negative(FakeArray):
        shape = (-1,)

    with pytest.raises(OverflowError):
        t.array_parts(Negative())
