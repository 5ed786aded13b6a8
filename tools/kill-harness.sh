#!/usr/bin/env bash
# Runs the kill harness at length: KILLS kills per compression (default 500, so 1,000 in all) of
# a writer doing single adds, bulk adds, commits, removals and flushes, each followed by a
# reopen and a check of every series whose call returned. Needs `make build` first.
set -euo pipefail
KILLS=${KILLS:-500}
BUILD=${BUILD:-build/release}
cd "$(dirname "$0")/.."
mkdir -p "$BUILD/kill-harness-tmp"
VELLUMAR_KILLS=$KILLS VELLUMAR_TEST_TMP="$BUILD/kill-harness-tmp" \
  "$BUILD/core/tests/store_tests" --gtest_filter='Kill.*'
