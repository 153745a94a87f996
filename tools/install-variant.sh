#!/usr/bin/env bash
# Builds and installs the package into a library of its own, from a copy of
# the source made for that library alone (so that variants can be built at
# the same time), optionally with extra compiler settings, and checks that
# the build really used them.
# Usage: tools/install-variant.sh LIB [EXPECTED-FLAG MAKEVARS-LINE...]
# Each MAKEVARS-LINE (such as "CXXFLAGS=-O3") goes into a user Makevars file
# that is used for this build only; without them the build uses the usual
# settings. The source copy is kept under .build/<library name>/.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lib=$1; expected=${2:-}; shift $(( $# < 2 ? $# : 2 ))
mkdir -p "$lib"
lib=$(cd "$lib" && pwd)
source="$root/.build/$(basename "$lib" | sed 's/^\.//')/quilvane"
"$root/tools/copy-source.sh" "$source" || exit 1
if [ $# -gt 0 ]; then
  printf '%s\n' "$@" >"$lib/Makevars"
  export R_MAKEVARS_USER="$lib/Makevars"
fi
R CMD INSTALL --preclean --no-multiarch --no-test-load -l "$lib" "$source" \
  >"$lib/install.log" 2>&1 || { cat "$lib/install.log"; exit 1; }
if [ -n "$expected" ] && ! grep -q -- "$expected" "$lib/install.log"; then
  echo "the build did not use $expected"; exit 1
fi
