"""The close of a writable handle whose catalogue was renamed while open, where the close cannot
fold the catalogue's log into it (a full disk, as a file-size limit in a forked child). Beside the
catalogue, under its name followed by -wal, the log is where the catalogue's next open reads it:
nothing is said. Where that name is taken, the log is set aside under a name no open reads: the
call that closes (close(), the with block's exit, the object being freed) issues a RuntimeWarning
naming it, the catalogue and what to do, and doing that gives the catalogue every row back."""
import datetime as dt
import gc
import os
import resource
import signal
import sys
import warnings

import numpy as np
import pytest

from forked import in_child
from vellumar import OwnerCategory, SingleTimeSeries, Store

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
ROWS = 60  # enough that the catalogue must grow to take them


def close_after_move(folder, taken, closer, error_filter):
    """In the child: a store at folder/s.h5 with ROWS rows in its log, both files renamed to m.h5,
    closed by `closer` where the catalogue may not grow. What the caller saw."""
    seen = {"warnings": [], "raised": None, "unraisable": [], "closed": None}
    s = Store.create(os.path.join(folder, "s.h5"))
    s.flush()  # what follows is in the log alone
    for k in range(ROWS):
        s.add_time_series(k, "Gen", OwnerCategory.Component, SingleTimeSeries(T0, "PT1H", np.arange(24.0) + k, f"r{k}"))
    moved = os.path.join(folder, "m.h5")
    for suffix in ("", ".sqlite"):
        os.rename(os.path.join(folder, "s.h5" + suffix), moved + suffix)
    if taken:
        open(moved + ".sqlite-wal", "wb").close()
    sys.unraisablehook = lambda u: seen["unraisable"].append(f"{type(u.exc_value).__name__}: {u.exc_value}")
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(moved + ".sqlite"), limit[1]))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(error_filter)
        try:
            if closer == "close":
                s.close()
            elif closer == "with":
                with s:
                    raise KeyError("the block's own")
            else:
                del s
                gc.collect()
        except BaseException as e:  # noqa: BLE001 - what the caller sees
            seen["raised"] = f"{type(e).__name__}: {e}"
    resource.setrlimit(resource.RLIMIT_FSIZE, limit)
    seen["warnings"] = [f"{w.category.__name__}: {w.message}" for w in caught]
    if closer != "gc":
        seen["closed"] = repr(s).endswith(", closed)")
    return seen


def rows_of(path):
    with Store.open(path, read_only=True) as s:
        return len(s.list_metadata())


@pytest.mark.parametrize("closer", ["close", "with", "gc"])
@pytest.mark.parametrize("taken", [False, True], ids=["beside", "set aside"])
def test_a_log_the_close_cannot_fold(tmp_path, closer, taken):
    folder = str(tmp_path)
    seen = in_child(lambda: close_after_move(folder, taken, closer, "default"))
    assert seen["unraisable"] == []
    assert seen["raised"] == (None if closer != "with" else "KeyError: \"the block's own\"")
    assert seen["closed"] in (None, True)
    moved = os.path.join(folder, "m.h5")
    if not taken:
        assert seen["warnings"] == []
        # The fold failed (it would have left the log, emptied, at the old name): the log is beside.
        assert os.path.getsize(moved + ".sqlite-wal") > 0
        assert not os.path.exists(os.path.join(folder, "s.h5.sqlite-wal"))
        assert rows_of(moved) == ROWS
        return
    set_aside = [f for f in os.listdir(folder) if f.startswith("s.h5.sqlite-wal.moved-")]
    assert len(set_aside) == 1, os.listdir(folder)
    log = os.path.join(folder, set_aside[0])
    assert len(seen["warnings"]) == 1, seen["warnings"]
    text = seen["warnings"][0]
    assert text.startswith(f"RuntimeWarning: vellumar: the catalog of the store opened at {folder}/s.h5 was moved "
                           f"while the handle held it (it is now {moved}.sqlite)"), text
    assert f"are in {log}, a name no open of a store reads" in text, text
    assert f"Until that file is at {moved}.sqlite-wal the catalog lacks those rows" in text, text
    # What the warning says to do.
    os.replace(log, moved + ".sqlite-wal")
    for f in os.listdir(folder):
        if f.startswith("s.h5.sqlite-shm.moved-"):
            os.remove(os.path.join(folder, f))
    assert rows_of(moved) == ROWS


@pytest.mark.parametrize("closer", ["close", "with", "gc"])
def test_the_warning_turned_into_an_error(tmp_path, closer):
    """close() and the with block's exit raise it (replacing the block's exception), the store
    closed all the same; freed by the garbage collector, it is reported as unraisable."""
    folder = str(tmp_path)
    seen = in_child(lambda: close_after_move(folder, True, closer, "error"))
    assert seen["warnings"] == []
    if closer == "gc":
        assert seen["raised"] is None
        assert len(seen["unraisable"]) == 1 and seen["unraisable"][0].startswith("RuntimeWarning: vellumar: the catalog")
    else:
        assert seen["raised"].startswith("RuntimeWarning: vellumar: the catalog"), seen["raised"]
        assert seen["unraisable"] == [] and seen["closed"] is True
    assert len([f for f in os.listdir(folder) if f.startswith("s.h5.sqlite-wal.moved-")]) == 1
