#!/bin/bash
# The manual pages format without a warning of man.
# usage: man_pages.sh MAN-BUILD-DIR
set -u
dir=${1:?usage: man_pages.sh MAN-BUILD-DIR}
pages=("$dir"/*.[1-8])
[ "${#pages[@]}" = 6 ] || { echo "FAIL: ${#pages[@]} manual pages in $dir, expected 6"; exit 1; }
status=0
for page in "${pages[@]}"; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "FAIL: $(basename "$page"): $warnings"
    status=1
  fi
done
[ "$status" = 0 ] && echo "PASS: ${#pages[@]} manual pages without warnings"
exit $status
