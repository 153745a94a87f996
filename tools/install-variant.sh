#!/usr/bin/env bash
# Builds and installs the package into a library of its own with extra
# compiler settings, and checks that the build really used them.
# Usage: tools/install-variant.sh LIB EXPECTED-FLAG MAKEVARS-LINE...
# Each MAKEVARS-LINE (such as "CXXFLAGS=-O3") goes into a user Makevars file
# that is used for this build only.
set -uo pipefail
lib=$1; expected=$2; shift 2
mkdir -p "$lib"
printf '%s\n' "$@" >"$lib/Makevars"
R_MAKEVARS_USER="$lib/Makevars" R CMD INSTALL --preclean --no-multiarch --no-test-load -l "$lib" . \
  >"$lib/install.log" 2>&1 || { cat "$lib/install.log"; exit 1; }
rm -f src/*.o src/*.so
grep -q -- "$expected" "$lib/install.log" || { echo "the build did not use $expected"; exit 1; }
