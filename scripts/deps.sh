#!/bin/bash
# Installs the Debian packages the build, the tests and the demo need, only those that are missing.
set -eu
pkgs=(cmake ninja-build g++ pkg-config git
      libcups2-dev libcupsimage2-dev zlib1g-dev libcjson-dev libpng-dev libjpeg-dev
      libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev
      cups cups-client cups-bsd cups-filters cups-ppdc cups-ipp-utils ghostscript poppler-utils
      man-db groff-base libpappl-dev chromium)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from outside Debian's packages; take Debian's only where none is on PATH.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
