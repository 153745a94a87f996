#!/usr/bin/env bash
# Fails when the shared library contains a fused multiply-add instruction:
# fusing changes rounding, and every kernel result must be bit-exact.
lib=$1
if objdump -d --no-show-raw-insn "$lib" | grep -E '\bv?f(n)?m(add|sub)[0-9a-z]*\b' ; then
  echo "fused multiply-add instructions found in $lib" >&2
  exit 1
fi
echo "no fused multiply-add in $lib"
