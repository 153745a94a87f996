#!/usr/bin/env bash
# Copies the package source from the work tree into DEST, so that a build
# compiles in a src/ of its own: R CMD INSTALL and R CMD build write object
# files into the src/ they are given and clean it afterwards, so two builds of
# one src/ at once (make -j) would clobber each other. DEST is replaced as a
# whole.
#
# In a git checkout the copy holds the files git tracks (those in its index,
# as they are in the work tree, edits included), so that whatever else lies
# in the tree (a log written there, `make test > test.log`, an editor's
# backup, a scratch script) reaches neither the build nor R CMD check, which
# would report it. Outside a git checkout (an unpacked tarball), or where git
# is missing, the tree is copied as it is, less the libraries, the build
# directory, git's files, check directories and tarballs. Object files are
# left out either way.
# Usage: tools/copy-source.sh DEST
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=$1
rm -rf "$dest"
mkdir -p "$dest"

# Whether root is the top of a package that git tracks: DESCRIPTION is in
# the index (a package unpacked inside some other checkout is not).
tracked() {
  command -v git >/dev/null 2>&1 &&
    [ -n "$(git -C "$root" ls-files -- DESCRIPTION 2>/dev/null)" ]
}

if tracked; then
  # Paths relative to root, NUL-separated so that any name survives; a
  # tracked file deleted from the work tree is not copied.
  (cd "$root" && git ls-files -z --cached -- . | while IFS= read -r -d '' path; do
    if [ -e "$path" ] || [ -L "$path" ]; then printf '%s\0' "$path"; fi
  done | xargs -0 -r cp -a --parents -t "$dest")
  # A new source file that is not yet added to git is not copied either:
  # say so, or a build without it would be a puzzle.
  new=$(git -C "$root" ls-files --others --exclude-standard -- DESCRIPTION NAMESPACE R src man tests inst vignettes demo data)
  if [ -n "$new" ]; then
    echo "copy-source.sh: these files are not tracked by git and are left out of the build (git add them to build them):" $new >&2
  fi
else
  for entry in "$root"/* "$root"/.[!.]*; do
    [ -e "$entry" ] || continue
    case $(basename "$entry") in
      .git | .lib* | .build | *.Rcheck | *.tar.gz) continue ;;
    esac
    cp -a "$entry" "$dest/"
  done
fi
rm -f "$dest"/src/*.o "$dest"/src/*.so "$dest"/src/*.dll
