"""Runs the randomized model test over many seeds and prints every failure with its seed and the
operations that lead to it, then a count of failures by class.

    python3 python/tests/model_run.py --seeds 0-199 --ops 60
    python3 python/tests/model_run.py --seeds 17 --ops 60 --compression deflate --verbose
"""
import argparse
import collections
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from model_store import run_seed  # noqa: E402


def seed_list(text):
    seeds = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        seeds += range(int(first), int(last or first) + 1)
    return seeds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seeds", default="0-49", help="seeds: 5, 0-99 or 1,4,10-20")
    parser.add_argument("--ops", type=int, default=60, help="operations per seed")
    parser.add_argument("--compression", choices=("both", "none", "deflate"), default="both")
    parser.add_argument("--verbose", action="store_true", help="print every operation as it runs")
    parser.add_argument("--quiet", action="store_true", help="print failures as one line each")
    args = parser.parse_args()
    compressions = ("none", "deflate") if args.compression == "both" else (args.compression,)
    kinds = collections.defaultdict(list)
    runs = 0
    for seed in seed_list(args.seeds):
        for compression in compressions:
            runs += 1
            with tempfile.TemporaryDirectory(prefix="model-") as folder:
                failure = run_seed(seed, compression, folder, args.ops, verbose=args.verbose)
            if failure is None:
                continue
            kinds[failure.kind()].append(f"{seed}/{compression}")
            if args.quiet:
                print(f"FAIL seed {seed} ({compression}) step {failure.step} {failure.op}: {failure.error}", flush=True)
            else:
                print("FAIL " + failure.report(args.ops), flush=True)
    failed = sum(len(v) for v in kinds.values())
    print(f"{runs} runs ({len(seed_list(args.seeds))} seeds x {len(compressions)} compressions, {args.ops} ops each), "
          f"{failed} failed")
    for kind, where in sorted(kinds.items(), key=lambda kv: -len(kv[1])):
        print(f"  {len(where):4} {kind}\n       seeds: {' '.join(where[:12])}{' ...' if len(where) > 12 else ''}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
