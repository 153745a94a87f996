#!/usr/bin/env bash
# R CMD check --as-cran on a freshly built tarball; fails on any ERROR,
# WARNING or NOTE. The tarball is built from a copy of the source, since
# R CMD build compiles in (and cleans) the src/ it is given. The remote
# CRAN-incoming checks are switched off because they need the network and
# report nothing about the package itself.
set -uo pipefail
builddir=${1:-.build}
mkdir -p "$builddir"
rm -rf "$builddir"/quilvane*
src="$builddir/source/quilvane"
"$(dirname "$0")/copy-source.sh" "$src" || exit 1
src=$(cd "$src" && pwd)
(cd "$builddir" && R CMD build --no-manual "$src" >build.log 2>&1) || { cat "$builddir/build.log"; exit 1; }
tarball=$(ls "$builddir"/quilvane_*.tar.gz)
export _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_CRAN_INCOMING_=false _R_CHECK_SYSTEM_CLOCK_=FALSE
# Installed as CRAN's check machines install it: the shared library loses
# the debug information of R's default -g (about 4 MB of the 5.5 MB it
# installs as), and keeps its symbols, which the compiled-code checks read.
export _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="${R_STRIP_SHARED_LIB:-strip --strip-debug}"
(cd "$builddir" && R CMD check --as-cran --no-manual "$(basename "$tarball")" >check.log 2>&1)
status=$?
tail -n 5 "$builddir/check.log"
if [ $status -ne 0 ] || ! grep -q "^Status: OK" "$builddir/check.log"; then
  grep -E -A12 "(ERROR|WARNING|NOTE)$" "$builddir/check.log" | head -80
  exit 1
fi
