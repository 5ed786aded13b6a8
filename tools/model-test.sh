#!/usr/bin/env bash
# Runs the randomized model test over many seeds against the extension module in BUILD (default
# build/py, made with VELLUMAR_BUILD_PYTHON=ON), or the installed one when BUILD is empty.
#   tools/model-test.sh [SEEDS] [OPS] [extra arguments of python/tests/model_run.py]
#   tools/model-test.sh 0-499 60 --quiet
set -euo pipefail
cd "$(dirname "$0")/.."
SEEDS=${1:-0-99}
OPS=${2:-60}
shift $(( $# < 2 ? $# : 2 ))
BUILD=${BUILD-build/py}
if [ -n "$BUILD" ]; then
  export PYTHONPATH="$PWD/$BUILD/python${PYTHONPATH:+:$PYTHONPATH}"
fi
# The project environment of `make` when there is one.
default_python=python3
[ -x .venv/bin/python ] && default_python=.venv/bin/python
exec "${PYTHON:-$default_python}" python/tests/model_run.py --seeds "$SEEDS" --ops "$OPS" "$@"
