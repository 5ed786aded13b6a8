#!/usr/bin/env bash
# Fails each allocation of a store's first read, add and listing in turn (one forked child per
# allocation) and reports the first run that did not end in success or running out of memory
# with the handle working on; and each allocation of an add (short and long series), a removal,
# a compaction and a persist_to, after which the same handle must read, add, remove and compact
# and a fresh open find the store sound (the suite tries a few of these allocations only). HDF5 1.10 does not survive every such failure (see the report of
# tests store/out_of_memory_test.cc); this is a tool for looking, not a test that passes.
#   tools/oom-sweep.sh [EVERY]   try every EVERY-th allocation (default 1)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build/release}
export VELLUMAR_OOM_EVERY=${1:-1}
export VELLUMAR_TEST_TMP=${VELLUMAR_TEST_TMP:-$PWD/$BUILD/core/tests/tmp}
exec "$BUILD/core/tests/store_tests" --gtest_also_run_disabled_tests --gtest_filter='*OutOfMemory.DISABLED_*:*OutOfMemory.TheHandleWorksOn*'
