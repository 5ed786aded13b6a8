#!/usr/bin/env bash
# Runs the power-loss test at length: RANDOM_STATES random crash states per crash point (default
# 20) beside the fixed ones, for each seed in SEEDS (default "1 2 3"), over every workload (or
# those WORKLOADS names, e.g. "add_deflate commit"). Prints the crash-state counts per workload.
# Needs `make build` first.
set -euo pipefail
RANDOM_STATES=${RANDOM_STATES:-20}
SEEDS=${SEEDS:-"1 2 3"}
BUILD=${BUILD:-build/release}
WORKLOADS=${WORKLOADS:-}
cd "$(dirname "$0")/.."
filter='Workloads/PowerLoss.*'
if [ -n "$WORKLOADS" ]; then
  filter=$(printf 'Workloads/PowerLoss.*/%s:' $WORKLOADS)
fi
mkdir -p "$BUILD/power-loss-tmp"
status=0
for seed in $SEEDS; do
  echo "== seed $seed, $RANDOM_STATES random states per crash point"
  VELLUMAR_POWERLOSS_RANDOM=$RANDOM_STATES VELLUMAR_POWERLOSS_SEED=$seed VELLUMAR_TEST_TMP="$BUILD/power-loss-tmp" \
    "$BUILD/core/tests/powerloss_tests" --gtest_filter="$filter" || status=1
done
exit $status
