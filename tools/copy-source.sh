#!/usr/bin/env bash
# Copies the package source from the work tree into DEST, so that a build
# compiles in a src/ of its own: R CMD INSTALL and R CMD build write object
# files into the src/ they are given and clean it afterwards, so two builds of
# one src/ at once (make -j) would clobber each other. The libraries, the
# build directory, git's files and object files are left out; DEST is
# replaced as a whole.
# Usage: tools/copy-source.sh DEST
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=$1
rm -rf "$dest"
mkdir -p "$dest"
for entry in "$root"/* "$root"/.[!.]*; do
  [ -e "$entry" ] || continue
  case $(basename "$entry") in
    .git | .lib* | .build | *.Rcheck | *.tar.gz) continue ;;
  esac
  cp -a "$entry" "$dest/"
done
rm -f "$dest"/src/*.o "$dest"/src/*.so "$dest"/src/*.dll
