#!/bin/bash
# Renders the benchmark pages once into DIR (default build/bench-fixtures) with CUPS's own tools.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/bench-fixtures}
shared=${KELVO_BENCH_PAGES:-$top/../shared/bench}
if [ -s "$out/a4-300-w8.ras" ] && [ -s "$out/label-4x6-203-w8.ras" ]; then exit 0; fi
"$shared/make-fixtures.sh" "$out" >/dev/null
