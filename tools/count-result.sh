#!/usr/bin/env bash
# Records one check as one test in the counts file. Usage:
#   tools/count-result.sh COUNTS_FILE LABEL command...
counts=$1; label=$2; shift 2
if "$@"; then
  echo "$label: passed"; echo "1 0" >> "$counts"
else
  echo "$label: FAILED"; echo "0 1" >> "$counts"
fi
