"""An import under an address-space limit a little above the interpreter's size, each limit in a
fresh interpreter: the module imports, or the import raises MemoryError, or (below the room the
shared libraries beneath it take) the loader refuses it with ImportError; the process goes on
in every case and never ends by a signal."""
import collections
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizers reserve more address space than any limit here")

MiB = 1 << 20

# Sets the address-space limit `room` bytes above what the interpreter has mapped, and imports.
IMPORT_UNDER_LIMIT = textwrap.dedent("""
    import resource, sys
    for name in sys.argv[2:]:
        __import__(name)
    mapped = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS, (mapped + int(sys.argv[1]), resource.RLIM_INFINITY))
    try:
        import vellumar
        print("imported")
    except MemoryError:
        print("MemoryError")
    except ImportError as e:
        text = str(e)
        print("not loaded" if "failed to map segment" in text or "Cannot allocate memory" in text else "ImportError " + text)
""")


def outcome(room, before):
    done = subprocess.run([sys.executable, "-c", IMPORT_UNDER_LIMIT, str(room), *before], capture_output=True,
                          text=True, timeout=300)
    if done.returncode != 0:
        return f"ended with {done.returncode}: {done.stderr[-300:]}"
    return done.stdout.strip()


def sweep(rooms, before):
    with ThreadPoolExecutor(4) as pool:
        return dict(zip(rooms, pool.map(lambda room: outcome(room, before), rooms)))


@pytest.mark.parametrize("before", [(), ("numpy",)], ids=["alone", "after numpy"])
def test_an_import_with_little_memory_left_imports_or_raises(before):
    # A coarse pass finds the least room at which the shared libraries load and the least at
    # which the import succeeds; a fine pass covers the start-up of the libraries just above the
    # first, where HDF5 1.10 would crash on its own failed allocations, and the step to the second.
    coarse = sweep([k * MiB for k in range(0, 96, 2)], before)
    loaded = min((room for room, end in coarse.items() if end != "not loaded"), default=None)
    imported = min((room for room, end in coarse.items() if end == "imported"), default=None)
    assert loaded is not None and imported is not None, coarse
    fine = sweep([*range(loaded - 2 * MiB, loaded + 4 * MiB, 32 << 10),
                  *range(imported - 2 * MiB, imported + MiB, 64 << 10)], before)
    ends = collections.Counter(end for end in [*coarse.values(), *fine.values()])
    assert set(ends) <= {"imported", "MemoryError", "not loaded"}, ends
    assert ends["MemoryError"] > 0 and ends["imported"] > 0, ends
