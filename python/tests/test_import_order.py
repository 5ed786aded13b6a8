"""The module imports in any order beside the libraries its callers load with it (numpy, pyarrow,
h5py, or any other user of the C++ runtime that has already touched the runtime's thread-locals),
each order in a fresh interpreter, and a store made afterwards, on the importing thread and on a
new one, gives back what was added."""
import os
import platform
import shutil
import subprocess
import sys
import textwrap

import pytest

# The per-thread exception record of the C++ runtime, which every throw reaches first: asking for
# it, as a library's throw would, makes the runtime's thread-local block on this thread.
CXX_RUNTIME_USER = textwrap.dedent("""
    import ctypes, ctypes.util
    runtime = ctypes.CDLL(ctypes.util.find_library("stdc++") or "libstdc++.so.6")
    runtime.__cxa_get_globals.restype = ctypes.c_void_p
    assert runtime.__cxa_get_globals()
""")

ROUND_TRIP = textwrap.dedent("""
    import datetime as dt, threading
    import numpy as np
    from vellumar import OwnerCategory, SingleTimeSeries, Store

    def round_trip(k):
        series = SingleTimeSeries(dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc), "PT1H", np.arange(48.0) + k, "load")
        with Store.create(f"s{k}.h5") as store:
            sid = store.add_time_series(k, "Gen", OwnerCategory.Component, series)
        with Store.open(f"s{k}.h5", read_only=True) as store:
            assert store.read_by_id(sid) == series
        return "ok"

    done = [round_trip(1)]
    worker = threading.Thread(target=lambda: done.append(round_trip(2)))
    worker.start()
    worker.join()
    assert done == ["ok", "ok"], done
    print("round trip")
""")

ORDERS = [
    *[(other, "vellumar") for other in ("pyarrow", "h5py", "numpy", "cxx runtime user")],
    *[("vellumar", other) for other in ("pyarrow", "h5py", "numpy", "cxx runtime user")],
    ("numpy", "h5py", "pyarrow", "vellumar"),
    ("pyarrow", "h5py", "vellumar", "numpy"),
    ("h5py", "vellumar", "pyarrow", "numpy"),
    ("vellumar", "pyarrow", "numpy", "h5py"),
]


def imports(order):
    return "".join(CXX_RUNTIME_USER if name == "cxx runtime user" else f"import {name}\n" for name in order)


@pytest.mark.parametrize("order", ORDERS, ids=" then ".join)
def test_the_module_imports_in_any_order_and_its_store_works(tmp_path, order):
    done = subprocess.run([sys.executable, "-c", imports(order) + ROUND_TRIP], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout.splitlines()[-1] == "round trip"


def dynamic_relocations(path):
    """(type, symbol, defined here) for each dynamic relocation of the shared object at `path`."""
    defined = set()
    for line in subprocess.run(["readelf", "-W", "--dyn-syms", path], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[0].endswith(":") and fields[6] != "UND":
            defined.add(fields[7].split("@")[0])
    found = []
    for line in subprocess.run(["readelf", "-W", "-r", path], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[2].startswith("R_X86_64_"):
            symbol = fields[4].split("@")[0] if len(fields) >= 5 and fields[4] != "+" else None
            found.append((fields[2], symbol, symbol is None or symbol in defined))
    return found


def dynamic_entries(path, tag):
    """The values of the dynamic section's entries of type `tag` ("NEEDED", "FLAGS") of `path`."""
    found = []
    for line in subprocess.run(["readelf", "-W", "-d", path], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        if f"({tag})" in line:
            found.append(line.split(f"({tag})", 1)[1].strip())
    return found


# The sanitizer builds link the shared C++ runtime, whose entry points the sanitizers intercept.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(platform.machine() != "x86_64" or shutil.which("readelf") is None,
                    reason="reads x86-64 relocations with readelf")
@pytest.mark.parametrize("module", ["vellumar", "_vellumar_testing"])
def test_the_modules_thread_locals_are_in_the_static_block_and_no_other_librarys_are_reached(module):
    # The static model (offsets from the thread pointer) on another library's thread-locals makes
    # the import fail once that library's block was made elsewhere. The module's own block is in
    # the static area every thread gets when it starts, so that a thread's first use of it
    # allocates nothing. With the C++ runtime carried inside the module, that block holds the
    # runtime's per-thread exception record too, every thread-local is reached by its offset from
    # the thread pointer, and no other library's is reached at all: a shared runtime's block is
    # made at a thread's first throw, and a lookup through the thread's table of blocks may grow
    # that table; the C library ends the process when it cannot allocate either.
    path = __import__(module).__file__
    tls = [(kind, symbol, here) for kind, symbol, here in dynamic_relocations(path) if "TPOFF" in kind or "DTP" in kind]
    assert tls, "the module has thread-locals of its own"
    assert [r for r in tls if r[0] == "R_X86_64_TPOFF64" and not r[2]] == []
    assert any("STATIC_TLS" in flags for flags in dynamic_entries(path, "FLAGS"))
    if not SANITIZED:
        assert [r for r in tls if r[0] != "R_X86_64_TPOFF64" or not r[2]] == []
        assert [name for name in dynamic_entries(path, "NEEDED") if "stdc++" in name] == []
