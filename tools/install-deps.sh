#!/usr/bin/env bash
# Installs the R packages that DESCRIPTION lists, when they are missing.
# DESCRIPTION is the only list: this script reads the fields it is given.
# Usage: tools/install-deps.sh [FIELD...]
# Without arguments the fields are Depends, Imports, LinkingTo and Suggests;
# `tools/install-deps.sh Config/quilvane/bench` installs what the benchmarks
# use. A package of Depends, Imports or LinkingTo that cannot be installed is
# an error; one of any other field only draws a warning, since the tests
# skip what needs it. QUILVANE_CURRENT_ONLY names suggested packages that
# only the variants on CRAN's current versions install (below).
# As root on Debian the packages come prebuilt from Debian (r-cran-*) where
# Debian has them, waiting for a dpkg lock that another install holds; the
# others are built from CRAN into the user's library.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- Depends Imports LinkingTo Suggests

# Prints "FIELD PACKAGE" for every package named in the fields that this R
# does not find installed; version requirements are dropped, and R itself
# too. (Finding is enough: loading terra alone takes seconds.)
missingInDescription() {
  Rscript --vanilla - "$@" <<'RSCRIPT'
fields <- commandArgs(trailingOnly = TRUE)
desc <- read.dcf("DESCRIPTION")
for (field in intersect(fields, colnames(desc))) {
  entries <- trimws(strsplit(desc[1, field], ",")[[1]])
  pkgs <- sub("[[:space:]]*\\(.*$", "", entries)
  pkgs <- setdiff(pkgs[nzchar(pkgs)], "R")
  for (pkg in pkgs) {
    if (length(find.package(pkg, quiet = TRUE)) == 0) cat(field, pkg, "\n")
  }
}
RSCRIPT
}

isRequired() { case $1 in Depends|Imports|LinkingTo) return 0 ;; *) return 1 ;; esac; }

# The suggested packages of QUILVANE_CURRENT_ONLY are not looked for here.
missingPackages() {
  missingInDescription "$@" | awk -v skip=" ${QUILVANE_CURRENT_ONLY:-} " \
    '$1 ~ /^(Depends|Imports|LinkingTo)$/ || index(skip, " " $2 " ") == 0'
}

missing=$(missingPackages "$@")
[ -z "$missing" ] && exit 0
pkgs=$(awk '{print $2}' <<<"$missing" | sort -u)
echo "installing R packages:" $pkgs

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq -o DPkg::Lock::Timeout=300 >/dev/null || true
  debs=()
  for pkg in $pkgs; do
    deb="r-cran-$(tr '[:upper:]' '[:lower:]' <<<"$pkg")"
    # One name Debian lacks would make apt-get refuse the whole list.
    if apt-cache policy "$deb" 2>/dev/null | grep 'Candidate: [^(]' >/dev/null; then debs+=("$deb"); fi
  done
  if [ ${#debs[@]} -gt 0 ]; then
    apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "${debs[@]}" >/dev/null || true
  fi
  missing=$(missingPackages "$@")
  [ -z "$missing" ] && exit 0
  pkgs=$(awk '{print $2}' <<<"$missing" | sort -u)
fi

# A suggested package whose dependencies would need newer versions of
# packages installed already is left out: installing it would put those newer
# versions in front of the system's for every build here, and the default
# build tests the system's. The variants on CRAN's current versions
# (tools/install-current.sh) have it.
Rscript - $(awk '{print $1 ":" $2}' <<<"$missing") <<'RSCRIPT' || true
entries <- strsplit(commandArgs(trailingOnly = TRUE), ":", fixed = TRUE)
fields <- vapply(entries, `[`, "", 1L)
names <- vapply(entries, `[`, "", 2L)
required <- unique(names[fields %in% c("Depends", "Imports", "LinkingTo")])
optional <- setdiff(unique(names), required)
available <- available.packages()  # from the repository R is set up with
installed <- installed.packages()[, "Version"]
# The installed packages that pkg and its dependencies ask newer versions of.
outdatedFor <- function(pkg) {
  which <- c("Depends", "Imports", "LinkingTo")
  chain <- intersect(c(pkg, unlist(tools::package_dependencies(pkg, available, which, recursive = TRUE))),
                     rownames(available))
  wants <- unlist(strsplit(available[chain, which], ","))
  wants <- regmatches(wants, regexec("^[[:space:]]*([[:alnum:].]+)[[:space:]]*[(]>=?[[:space:]]*([^)[:space:]]+)", wants))
  wants <- do.call(rbind, wants[lengths(wants) == 3L])
  if (is.null(wants)) return(character(0))
  wants <- wants[wants[, 2] %in% names(installed), , drop = FALSE]
  old <- package_version(installed[wants[, 2]]) < package_version(wants[, 3])
  unique(wants[old, 2])
}
for (pkg in intersect(optional, rownames(available))) {
  outdated <- outdatedFor(pkg)
  if (length(outdated)) {
    message(pkg, " needs newer versions of ", paste(outdated, collapse = ", "),
            " than are installed: left to the variants on CRAN's current versions")
    optional <- setdiff(optional, pkg)
  }
}
lib <- Sys.getenv("R_LIBS_USER")
dir.create(lib, recursive = TRUE, showWarnings = FALSE)
pkgs <- c(required, optional)
if (length(pkgs)) install.packages(pkgs, lib = lib, available = available)
RSCRIPT

status=0
while read -r field pkg; do
  [ -z "$field" ] && continue
  if isRequired "$field"; then
    echo "error: $pkg ($field in DESCRIPTION) could not be installed" >&2
    status=1
  else
    echo "warning: $pkg ($field in DESCRIPTION) could not be installed; what needs it is skipped" >&2
  fi
done <<<"$(missingPackages "$@")"
exit $status
