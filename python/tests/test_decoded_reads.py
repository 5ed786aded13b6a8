"""Reads after every kind of write return what the store holds, whatever the backend keeps decoded;
files stay readable by an independent HDF5 reader (h5py) and files written by zlib read the same."""
import datetime as dt

import h5py
import numpy as np
import pytest

from vellumar import OwnerCategory, SingleTimeSeries, Store

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
C = OwnerCategory.Component
N = 200


def values(k):
    return np.sin(np.arange(N) * 0.1 + k) * 100 + k


def add(store, k):
    return store.add_time_series(k + 1, "Bus", C, SingleTimeSeries(T0, "PT1H", values(k), f"s{k}"))


class Expect:
    """The series a store should hold, id -> key of its values, checked by every read path."""

    def __init__(self, store):
        self.store = store
        self.held = {}

    def add(self, k):
        self.held[add(self.store, k)] = k

    def check(self):
        ids = sorted(self.held)
        for i in ids:
            got = self.store.read_by_id(i)
            np.testing.assert_array_equal(np.asarray(got.data), values(self.held[i]))
            window = self.store.read_by_id(i, start_time=T0 + dt.timedelta(hours=24), len=48)
            np.testing.assert_array_equal(np.asarray(window.data), values(self.held[i])[24:72])
        for i, got in zip(ids, self.store.read_by_ids(ids)):
            np.testing.assert_array_equal(np.asarray(got.data), values(self.held[i]))


@pytest.fixture(params=["none", "deflate"])
def compression(request):
    return request.param


def create(path, compression):
    return Store.create(str(path), compression=compression, compression_level=3 if compression == "deflate" else 0)


def test_reads_follow_every_write_outside_transactions(tmp_path, compression):
    s = create(tmp_path / "s.h5", compression)
    e = Expect(s)
    for k in range(5):
        e.add(k)
        e.check()  # each add lands in a dataset whose decoded copy the reads before it filled
    gone = sorted(e.held)[1]
    s.remove_by_ids([gone])
    del e.held[gone]
    e.check()
    e.add(10)  # reuses the freed column
    e.check()
    removed = [i for i, k in e.held.items() if k in (0, 3, 4)]
    assert s.remove_by_filter(name_glob="s[034]") == 3  # several columns zeroed at once
    for i in removed:
        del e.held[i]
    e.check()
    e.add(11)
    e.add(12)
    e.check()
    s.compact()
    e.check()
    s.close()
    s = Store.open(str(tmp_path / "s.h5"))
    e.store = s
    e.check()
    s.close()


def test_reads_follow_every_write_inside_transactions(tmp_path, compression):
    s = create(tmp_path / "t.h5", compression)
    e = Expect(s)
    for k in range(3):
        e.add(k)
    e.check()
    with s.transaction():
        e.add(3)
        e.check()  # pending in the transaction
        gone = sorted(e.held)[0]
        s.remove_by_ids([gone])
        del e.held[gone]
        e.check()
    e.check()

    # A rolled-back transaction takes its arrays out of the file again.
    before = dict(e.held)
    s.begin_transaction()
    for k in (4, 5):
        add(s, k)
    s.remove_by_ids([sorted(e.held)[0]])
    s.rollback_transaction()
    e.held = before
    e.check()
    e.add(6)  # lands in a column the rollback freed
    e.check()

    # A rollback of a transaction whose commit of nested work already wrote arrays.
    before = dict(e.held)
    with pytest.raises(KeyError):
        with s.transaction():
            with s.transaction():
                add(s, 7)
            e.store.read_by_ids(sorted(before))
            raise KeyError("undo")
    e.held = before
    e.check()

    # With a small write buffer the transaction's arrays reach the file before the commit, into
    # datasets whose decoded copies the reads keep; the rollback removes them from the file again.
    s.write_buffer_bytes = 1024
    e.check()
    s.begin_transaction()
    for k in (20, 21, 22):
        add(s, k)
    e.check()
    s.rollback_transaction()
    e.check()
    for k in (23, 24):
        e.add(k)  # into the columns the rollback freed
    e.check()
    s.close()


def test_h5py_reads_what_the_store_wrote(tmp_path, compression):
    path = tmp_path / "r.h5"
    s = create(path, compression)
    e = Expect(s)
    for k in range(5):
        e.add(k)
    e.check()  # the reads leave a decoded copy that the removal and the add below start from
    for gone in sorted(e.held)[1:3]:
        s.remove_by_ids([gone])
        del e.held[gone]
    e.add(9)  # into the first freed column; the second stays free and must stay zero
    written = {k for k in e.held.values()}
    s.close()
    with h5py.File(path, "r") as f:
        packed = [o for name, o in f["time_series/single"].items() if name.startswith("sts_") and not name.endswith("_h")]
        assert len(packed) == 1
        ds = packed[0]
        if compression == "deflate":
            assert ds.compression == "gzip" and ds.shuffle
        rows = f["time_series/single"][ds.name.rsplit("/", 1)[1] + "_h"][()]
        found = set()
        for c in range(ds.shape[1]):
            if rows[c][0] == 0:
                assert not ds[:, c].any()  # free columns hold zeros
                continue
            column = ds[:, c]
            k = next(k for k in written if np.array_equal(column, values(k)))
            found.add(k)
        assert found == written


def test_chunks_zlib_wrote_read_the_same(tmp_path):
    """Rewrites every chunk of a deflate store through h5py's own zlib, then reads through the store."""
    path = tmp_path / "z.h5"
    s = create(path, "deflate")
    e = Expect(s)
    for k in range(3):
        e.add(k)
    held = dict(e.held)
    s.close()
    with h5py.File(path, "r+") as f:
        for name, ds in f["time_series/single"].items():
            if name.startswith("sts_") and not name.endswith("_h"):
                first = ds.id.read_direct_chunk((0, 0))[1]
                ds[...] = ds[...] + 0.0
                assert ds.id.read_direct_chunk((0, 0))[1] != first  # zlib's stream, not ours
    s = Store.open(str(path))
    e = Expect(s)
    e.held = held
    e.check()
    s.close()
