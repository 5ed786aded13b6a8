#!/usr/bin/env bash
# Runs the multi-process stress test at length against the extension module in BUILD (default
# empty: the installed one; build/py for a build made with VELLUMAR_BUILD_PYTHON=ON): one writer,
# READERS readers, COPIERS copiers and SAVERS savers on one store and on fresh paths for SECONDS,
# then every check.
#   tools/stress-test.sh [SECONDS] [READERS] [COPIERS] [SAVERS] [extra arguments of python/tests/stress_store.py]
#   tools/stress-test.sh 1200 3 4 3 --seed 3
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_=${1:-120}
READERS=${2:-3}
COPIERS=${3:-2}
SAVERS=${4:-1}
shift $(( $# < 4 ? $# : 4 ))
BUILD=${BUILD-}
if [ -n "$BUILD" ]; then
  export PYTHONPATH="$PWD/$BUILD/python${PYTHONPATH:+:$PYTHONPATH}"
fi
default_python=python3
[ -x .venv/bin/python ] && default_python=.venv/bin/python
exec "${PYTHON:-$default_python}" python/tests/stress_store.py --seconds "$SECONDS_" --readers "$READERS" \
  --copiers "$COPIERS" --savers "$SAVERS" "$@"
