#!/bin/bash
# Compares two recordings of tests/compare/record.sh byte for byte: compare.sh BASE NEW.
# Exit 0 when every file is the same; otherwise names each differing file, exit 1.
set -u
base=${1:?usage: compare.sh BASE NEW}
new=${2:?usage: compare.sh BASE NEW}
if diff -rq "$base" "$new"; then
  echo "identical: $(find "$base" -type f | wc -l) files ($(ls "$base/jobs" | wc -l) jobs, $(wc -l <"$base/frames.txt") library results)"
  exit 0
fi
echo "compare.sh: the recordings differ (diff -r $base $new for the details)" >&2
exit 1
