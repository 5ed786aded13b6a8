#!/usr/bin/env bash
# Builds the extension module with pip into the project's Python environment, showing the
# build's progress lines (pip alone is silent for minutes); the whole output goes to a log,
# whose end is shown when the build fails. Extra arguments go to pip.
set -uo pipefail

VPY=${VPY:?the environment interpreter}
log=build/pip-build.log
mkdir -p build
: > "$log"
echo "building the extension module in build/python and installing it into $(dirname "$(dirname "$VPY")");"
echo "a first build takes a few minutes (the whole output: $log)"
"$VPY" -m pip install -v --disable-pip-version-check --no-build-isolation "$@" . > "$log" 2>&1 &
pip_pid=$!
tail -n +1 -f --pid="$pip_pid" "$log" | grep --line-buffered -E '^\s*\[[0-9]+/[0-9]+\] (Building|Linking)|Successfully installed'
wait "$pip_pid"
status=$?
if [ "$status" -ne 0 ]; then
  echo "the build failed; the end of $log:" >&2
  tail -n 40 "$log" >&2
fi
exit "$status"
