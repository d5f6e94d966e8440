#!/bin/bash
# Renders docs/two-colour-logo.ps as it looks (two-colour-logo.png) and as the two-colour printer
# prints it through CUPS's filter chain with the queue's defaults (two-colour-logo-printed.png).
# usage: docs/two-colour-logo.sh [BUILD-DIR]   (default build/release)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
work=$(mktemp -d /tmp/kelvo-logo.XXXXXX)
trap 'rm -rf "$work"' EXIT
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -r203 -dDEVICEWIDTHPOINTS=144 -dDEVICEHEIGHTPOINTS=72 -dFIXEDMEDIA -o "$top/docs/two-colour-logo.png" "$top/docs/two-colour-logo.ps"
"$top/scripts/kelvo-cupsfilter.sh" "$build/rastertokelvo" "$work/log" -o PageSize=w144h72 -p "$build/ppd/kelvo-two-color-tspl.ppd" \
  "$top/docs/two-colour-logo.ps" >"$work/label.tspl" 2>"$work/err.txt"
"$build/tools/kelvo-inspect/kelvo-inspect" -q -o "$work/page" "$work/label.tspl"
cp "$work/page-1.png" "$top/docs/two-colour-logo-printed.png"
