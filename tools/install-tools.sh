#!/usr/bin/env bash
# Installs the command-line tools that building and testing quilvane need,
# when they are missing. Each argument is a COMMAND, which comes from the
# Debian package of the same name (pandoc builds the vignettes, qpdf is
# needed by R CMD check --as-cran once there are vignettes), COMMAND=PACKAGE
# where the Debian package is named otherwise (gdalinfo=gdal-bin), or
# python3:MODULE=PACKAGE for a module of /usr/bin/python3
# (python3:rasterio=python3-rasterio), or pkg-config:MODULE=PACKAGE for a
# library that R packages compile against (pkg-config:gdal=libgdal-dev).
# The independent readers (gdalinfo,
# tiffinfo, rasterio) check the files the tests write.
# Usage: tools/install-tools.sh TOOL...
# Without root or apt the missing tools are only reported.
set -euo pipefail

missing=()
for tool in "$@"; do
  name=${tool%%=*}
  package=${tool#*=}
  case $name in
    python3:*)
      /usr/bin/python3 -c "import ${name#python3:}" >/dev/null 2>&1 || missing+=("$package") ;;
    pkg-config:*)
      { command -v pkg-config >/dev/null 2>&1 && pkg-config --exists "${name#pkg-config:}"; } ||
        missing+=("$package") ;;
    *)
      command -v "$name" >/dev/null 2>&1 || missing+=("$package") ;;
  esac
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "installing tools: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq -o DPkg::Lock::Timeout=300 >/dev/null
  apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}" >/dev/null
else
  echo "missing tools (install them with the system's package manager): ${missing[*]}" >&2
  exit 1
fi
