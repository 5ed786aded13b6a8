"""Opens the crash states that the test of power losses before a journal sync kept
(VELLUMAR_POWERLOSS_KEEP=<folder>, see tools/power-loss.sh) with whichever `vellumar` module is on
the path, read-only and writable, each from a fresh copy, and counts how each opens: as the last
commit (the series the state must list, and verify_integrity finds nothing), as an earlier commit
(a series whose add returned is gone, or one whose removal returned is back), refused
(IntegrityError), or damaged or lost (any other error or problem).

Usage: python tools/open-power-loss-states.py <folder>
"""

import os
import shutil
import sys
import tempfile

import vellumar
from vellumar import Store

OUTCOMES = ("last commit", "earlier commit", "refused", "damaged or lost")


def expected(path):
    want = {"present": set(), "adding": set(), "removing": set()}
    with open(path) as f:
        for line in f:
            kind, name = line.split()
            want[kind].add(name)
    return want


def outcome(state, want, read_only, scratch):
    shutil.rmtree(scratch, ignore_errors=True)
    shutil.copytree(state, scratch)
    try:
        store = Store.open(os.path.join(scratch, "store.h5"), read_only=read_only)
    except vellumar.IntegrityError as e:
        return "refused", str(e)
    except Exception as e:  # any other refusal loses the store for its user
        return "damaged or lost", f"{type(e).__name__}: {e}"
    try:
        names = {row["name"] for row in store.list_metadata()}
        found = store.verify_integrity()
    except Exception as e:
        return "damaged or lost", f"{type(e).__name__}: {e}"
    finally:
        store.close()
    if not found["ok"]:
        return "damaged or lost", "; ".join(found["errors"])
    kept = want["present"] - want["removing"]
    adding = want["adding"] & names
    removing = want["removing"] & names
    if adding not in (set(), want["adding"]) or removing not in (set(), want["removing"]):
        return "damaged or lost", "half of an interrupted call"
    if not kept <= names or not names <= want["present"] | want["adding"]:
        return "earlier commit", f"listed {len(names)} series"
    return "last commit", ""


def main(folder):
    scratch = tempfile.mkdtemp(prefix="power-loss-states-")
    try:
        print(f"{'workload':<12} {'mode':<9} {'states':>6}  " + "  ".join(f"{o:>15}" for o in OUTCOMES))
        for workload in sorted(os.listdir(folder)):
            base = os.path.join(folder, workload)
            states = sorted(int(n[:-7]) for n in os.listdir(base) if n.endswith(".expect"))
            for read_only in (True, False):
                counts = dict.fromkeys(OUTCOMES, 0)
                example = {}
                for n in states:
                    want = expected(os.path.join(base, f"{n}.expect"))
                    got, why = outcome(os.path.join(base, str(n)), want, read_only, os.path.join(scratch, "s"))
                    counts[got] += 1
                    example.setdefault(got, f"state {n}: {why}")
                mode = "read-only" if read_only else "writable"
                print(f"{workload:<12} {mode:<9} {len(states):>6}  " + "  ".join(f"{counts[o]:>15}" for o in OUTCOMES))
                for o in OUTCOMES[1:]:
                    if o in example:
                        print(f"    first {o}: {example[o][:300]}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1])
