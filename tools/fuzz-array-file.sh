#!/bin/sh
# Long runs of the array-file fuzz harness: CASES cases for each seed from FIRST to LAST, with the
# checksums of damaged blocks written again or not ("both" picks per case).
#   tools/fuzz-array-file.sh [CASES] [FIRST] [LAST] [REWRITE] [BUILD]
# e.g. tools/fuzz-array-file.sh 5000 1 4 both build/release
# A failing case runs alone again with: <BUILD>/core/tests/array_file_fuzz --seed S --case I --keep
# (a crash from a memory error inside HDF5 may need the sanitizer build, build/asan, to recur alone).
set -eu
cases=${1:-5000}
first=${2:-1}
last=${3:-$first}
rewrite=${4:-both}
build=${5:-build/release}
jobs=${JOBS:-4}
here=$(cd "$(dirname "$0")/.." && pwd)
[ -f "$here/$build/CMakeCache.txt" ] || cmake -S "$here" -B "$here/$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$here/$build" -j "$jobs" --target array_file_fuzz >/dev/null
exec "$here/$build/core/tests/array_file_fuzz" --cases "$cases" --seed "$first" --seeds $((last - first + 1)) \
  --rewrite "$rewrite" --jobs "$jobs"
