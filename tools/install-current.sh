#!/usr/bin/env bash
# Brings a library of its own up to CRAN's current versions of the packages
# named, for the test variants that run on them rather than on the system's.
# A named package is installed when the library lacks it or holds an older
# version than the repository R is set up with; its dependencies are
# installed into the same library only where the versions found elsewhere
# (the system's library, say) are missing or too old for it. A library that
# is already current is left as it is, so it can live in a cache outside the
# work tree and serve the next run; a lock beside it keeps two runs from
# installing into it at once.
# Afterwards every named package must load from the library at CRAN's
# version, or the script fails; the versions are printed. Libraries in
# R_LIBS come after LIB on the path, and their packages count as found.
# Usage: [R_LIBS=OTHER_LIB] tools/install-current.sh LIB PACKAGE...
set -euo pipefail
lib=$1; shift
mkdir -p "$lib"
lib=$(cd "$lib" && pwd)
exec 9>"$lib.lock"
flock 9
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" QUILVANE_CORES=$(nproc 2>/dev/null || echo 1) Rscript - "$lib" "$@" <<'RSCRIPT'
args <- commandArgs(trailingOnly = TRUE)
lib <- args[[1]]
pkgs <- args[-1]
available <- available.packages()  # from the repository R is set up with
absent <- setdiff(pkgs, rownames(available))
if (length(absent)) stop("not in the repository: ", paste(absent, collapse = ", "))
current <- available[pkgs, "Version"]
have <- installed.packages(lib.loc = lib)[, "Version"]
stale <- pkgs[!pkgs %in% names(have) |
                package_version(ifelse(pkgs %in% names(have), have[pkgs], "0.0")) < package_version(current)]
if (length(stale)) {
  cat("installing from CRAN into", lib, ":", stale, "\n")
  cores <- as.integer(Sys.getenv("QUILVANE_CORES", "1"))  # the cores this run may use
  # Packages build side by side, and one package's sources too (terra's
  # take minutes on one core).
  if (!nzchar(Sys.getenv("MAKEFLAGS"))) Sys.setenv(MAKEFLAGS = paste0("-j", cores))
  # Dependencies (Depends, Imports, LinkingTo) come along only where no
  # library on the path has a version that satisfies them.
  withCallingHandlers(
    install.packages(stale, lib = lib, available = available, dependencies = NA,
                     Ncpus = cores, quiet = TRUE),
    warning = function(w) stop(conditionMessage(w), call. = FALSE))
}
RSCRIPT
# A fresh process, so that every version is read from what is installed now.
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript - "$lib" "$@" <<'RSCRIPT'
args <- commandArgs(trailingOnly = TRUE)
lib <- args[[1]]
pkgs <- args[-1]
current <- available.packages()[pkgs, "Version"]
for (pkg in pkgs) loadNamespace(pkg, lib.loc = .libPaths())
found <- vapply(pkgs, function(p) format(packageVersion(p)), "")
where <- vapply(pkgs, function(p) dirname(find.package(p)), "")
cat("CRAN's current versions in", lib, ":", paste(pkgs, found), sep = " ", fill = TRUE)
wrong <- pkgs[package_version(found) != package_version(current) | where != lib]
if (length(wrong)) stop("not at CRAN's version in ", lib, ": ", paste(wrong, collapse = ", "))
RSCRIPT
