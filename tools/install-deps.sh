#!/usr/bin/env bash
# Installs the R packages that quilvane needs for a given purpose, when they
# are missing. Usage: tools/install-deps.sh PACKAGE...
# As root on Debian the packages come prebuilt from Debian (r-cran-*);
# otherwise, or when Debian lacks one, they are built from CRAN into the
# user's library.
set -euo pipefail

missing=()
for pkg in "$@"; do
  if ! Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing R packages: ${missing[*]}"

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  debs=()
  for pkg in "${missing[@]}"; do debs+=("r-cran-$(echo "$pkg" | tr '[:upper:]' '[:lower:]')"); done
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${debs[@]}" >/dev/null || true
fi

still=()
for pkg in "${missing[@]}"; do
  if ! Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1; then
    still+=("$pkg")
  fi
done
[ ${#still[@]} -eq 0 ] && exit 0
list=$(printf "'%s'," "${still[@]}")
Rscript -e "
lib <- Sys.getenv('R_LIBS_USER'); dir.create(lib, recursive = TRUE, showWarnings = FALSE)
install.packages(c(${list%,}), lib = lib)  # from the CRAN mirror R is set up with
"
