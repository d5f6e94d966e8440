#!/bin/bash
# Every PPD passes cupstestppd without errors, its cupsFilter2 program included: the check runs
# against a root folder that holds the built rastertokelvo where CUPS looks for filters.
# usage: cupstestppd.sh PPD-DIR FILTER
set -eu
ppddir=${1:?usage: cupstestppd.sh PPD-DIR FILTER}
filter=$(realpath "${2:?usage: cupstestppd.sh PPD-DIR FILTER}")
root=$(mktemp -d /tmp/kelvo-cupstestppd.XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root$(cups-config --serverbin)/filter"
ln -s "$filter" "$root$(cups-config --serverbin)/filter/rastertokelvo"
ppds=("$ppddir"/kelvo-*.ppd)
[ "${#ppds[@]}" = 12 ] || { echo "FAIL: ${#ppds[@]} PPDs in $ppddir, expected 12"; exit 1; }
status=0
for ppd in "${ppds[@]}"; do
  if ! report=$(cupstestppd -R "$root" "$ppd" 2>&1); then
    echo "$report"
    status=1
  else
    echo "$report" | head -n 1
  fi
done
exit $status
