#!/usr/bin/env bash
# Runs tools/run-tests.R and makes sure that the run is counted: an R
# process that crashes (a segfault, an abort) writes no counts of its own,
# so one failure is recorded for it, and the summary line of make test
# cannot miss the variant.
# Usage: tools/run-tests.sh LABEL COUNTS_FILE
label=$1; counts=$2
Rscript "$(dirname "$0")/run-tests.R" "$label" "$counts"
status=$?
if [ $status -gt 1 ]; then
  echo "$label: the R process ended with status $status before counting its tests (a crash)"
  echo "0 1" >> "$counts"
fi
exit $status
