#!/usr/bin/env bash
# The allocation-failure sweep over every store call at the Python level, both compressions: each
# allocation of each call fails in turn, each point in a forked child (python/tests/oom_sweep.py
# says what a point checks). Prints, per call and compression, the allocations of one run, the
# points tried, the successes, the MemoryErrors and anything else, with the first few of anything
# else (point and what happened). Needs the module built with its test module
# (`make python-testing`).
#   tools/oom-sweep-python.sh [EVERY] [WORKERS] [-- more options of oom_sweep.py]
#   EVERY: try every EVERY-th allocation (default 1); WORKERS: calls swept at once (default 3)
# With runs of failures and a close alone after the call as well:
#   tools/oom-sweep-python.sh 10 4 -- --runs 1,10,all --after handle,close
set -euo pipefail
cd "$(dirname "$0")/.."
VPY=${VPY:-$PWD/.venv/bin/python}
every=${1:-1}
workers=${2:-3}
shift $(( $# < 2 ? $# : 2 ))
[ "${1:-}" = "--" ] && shift
cd python/tests
lib=$("$VPY" -c 'import oom_sweep; print(oom_sweep.library())')
LD_PRELOAD="$lib" exec "$VPY" oom_sweep.py --table --every "$every" --workers "$workers" "$@"
