#!/usr/bin/env bash
# Runs the power-loss test at length: RANDOM_STATES random crash states per crash point (default
# 20) beside the fixed ones, for each seed in SEEDS (default "1 2 3"), over every workload (or
# those WORKLOADS names, e.g. "add_deflate commit"). Prints the crash-state counts per workload.
# Then the test of power losses before each sync of the array file's journal, with every subset
# of the unsynced journal's pages and sectors kept where there are at most SUBSETS (default 1024),
# each unit lost alone and SUBSETS drawn at random otherwise. With KEEP=<folder> those states are
# kept there, and OPEN_WITH="<site folder> ..." opens them again with each of those builds'
# Python modules ("own": this tree's, installed in PYTHON's environment) through
# tools/open-power-loss-states.py, which PYTHON (default .venv/bin/python) runs.
# Needs `make build` first.
set -euo pipefail
RANDOM_STATES=${RANDOM_STATES:-20}
SEEDS=${SEEDS:-"1 2 3"}
BUILD=${BUILD:-build/release}
WORKLOADS=${WORKLOADS:-}
SUBSETS=${SUBSETS:-1024}
KEEP=${KEEP:-}
OPEN_WITH=${OPEN_WITH:-}
PYTHON=${PYTHON:-.venv/bin/python}
cd "$(dirname "$0")/.."
filter='Workloads/PowerLoss.*'
journal_filter='Workloads/PowerLossBeforeJournalSync.*'
if [ -n "$WORKLOADS" ]; then
  filter=$(printf 'Workloads/PowerLoss.*/%s:' $WORKLOADS)
  journal_filter=$(printf 'Workloads/PowerLossBeforeJournalSync.*/%s:' $WORKLOADS)
fi
mkdir -p "$BUILD/power-loss-tmp"
status=0
for seed in $SEEDS; do
  echo "== seed $seed, $RANDOM_STATES random states per crash point"
  VELLUMAR_POWERLOSS_RANDOM=$RANDOM_STATES VELLUMAR_POWERLOSS_SEED=$seed VELLUMAR_TEST_TMP="$BUILD/power-loss-tmp" \
    "$BUILD/core/tests/powerloss_tests" --gtest_filter="$filter" || status=1
done
echo "== power losses before the journal's syncs, up to $SUBSETS subsets of pages and of sectors"
if [ -n "$KEEP" ]; then
  rm -rf "$KEEP"
  mkdir -p "$KEEP"
fi
VELLUMAR_POWERLOSS_SUBSETS=$SUBSETS VELLUMAR_POWERLOSS_KEEP="$KEEP" VELLUMAR_TEST_TMP="$BUILD/power-loss-tmp" \
  "$BUILD/core/tests/powerloss_tests" --gtest_filter="$journal_filter" || status=1
for site in $OPEN_WITH; do
  echo "== the kept states opened with $site"
  if [ "$site" = own ]; then
    "$PYTHON" tools/open-power-loss-states.py "$KEEP" || status=1
  else
    PYTHONPATH="$site" "$PYTHON" tools/open-power-loss-states.py "$KEEP" || status=1
  fi
done
exit $status
