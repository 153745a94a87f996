#!/usr/bin/env bash
# Installs the command-line tools that building quilvane needs, when they are
# missing; each tool comes from the Debian package of the same name (pandoc
# builds the vignettes, qpdf is needed by R CMD check --as-cran once there
# are vignettes). Usage: tools/install-tools.sh COMMAND...
# Without root or apt the missing tools are only reported.
set -euo pipefail

missing=()
for tool in "$@"; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "installing tools: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "missing tools (install them with the system's package manager): ${missing[*]}" >&2
  exit 1
fi
