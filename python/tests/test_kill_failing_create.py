"""A replacing create that runs out of memory after its catalogue took the name by a rename puts
the old store back by renames; killed at the entry of each of its renames in turn
(tools/kill-failing-create-at-renames.py, under strace), it leaves what the next open accepts:
the old store or the new, empty one, and nothing beside them once opened."""
import os
import re
import shutil
import subprocess
import sys

import pytest

TOOL = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "kill-failing-create-at-renames.py")

pytestmark = [
    pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace"),
    pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizers' allocator"),
]


def test_a_failing_create_killed_at_any_rename_leaves_a_store_the_next_open_accepts():
    done = subprocess.run([sys.executable, TOOL], capture_output=True, text=True, timeout=600)
    if "PTRACE" in done.stderr or "Operation not permitted" in done.stderr:
        pytest.skip("strace may not trace here")
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert "was not replaced" in lines[0], lines[0]
    assert lines[1].strip() == "then: (\"['old']\", ['s.h5', 's.h5.sqlite'])", lines[1]
    renames = [line for line in lines if line.startswith("   rename(")]
    # The array file and the catalogue into place, then the catalogue staged again, the old
    # catalogue and the old array file back.
    assert len(renames) == 5, lines
    kills = [re.match(r"kill at rename (\d+): left (.*) -> open found (.*), files (.*)$", line)
             for line in lines if line.startswith("kill at rename")]
    assert len(kills) == 6 and all(kills), lines
    for k in kills:
        assert k.group(3) in ("['old']", "[]"), k.group(0)
        assert k.group(4) == "['s.h5', 's.h5.sqlite']", k.group(0)
    # Killed before the catalogue's rename: the old store; after the old array file came back: the
    # old store again.
    assert kills[0].group(3) == "['old']" and kills[-1].group(3) == "['old']", lines
