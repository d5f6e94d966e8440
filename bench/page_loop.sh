#!/bin/bash
# Times the filter's page loop on the A4 300 dpi grey page against a bare cupsRasterReadPixels loop
# over the same file, both as whole processes. The PPD names a model without a generator (165), so
# only reading, padding and the page bookkeeping are timed.
#   bench/page_loop.sh [BUILD_DIR] [RUNS a round]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
runs=${2:-20}
bash "$top/bench/fixtures.sh"
page="$top/build/bench-fixtures/a4-300-w8.ras"
ppd="$top/tests/data/nogen.ppd"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
ninja -C "$build" rastertokelvo bare_read >/dev/null

filter_cmd="PPD=$ppd KELVO_LOG_DIR=$logs $build/rastertokelvo 1 bench bench 1 '' <$page >/dev/null 2>/dev/null"
bare_cmd="$build/bench/bare_read <$page >/dev/null"

if ! command -v hyperfine >/dev/null 2>&1; then
  SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq hyperfine >/dev/null 2>&1 || true
fi

if command -v hyperfine >/dev/null 2>&1; then
  # Several short rounds, each timing both: the ratio of a round survives load that comes and goes.
  for round in 1 2 3 4 5; do
    hyperfine --shell=bash --warmup 3 --runs "$runs" --export-json "$logs/round$round.json" \
      -n bare-read "$bare_cmd" -n page-loop "$filter_cmd" >/dev/null
  done
  python3 - "$logs"/round*.json <<'PY'
import json, statistics, sys
rounds = []
for path in sys.argv[1:]:
    r = {x["command"]: x for x in json.load(open(path))["results"]}
    rounds.append((r["bare-read"]["median"], r["page-loop"]["median"]))
for b, f in rounds:
    print(f"round: bare read {b*1000:.1f} ms, page loop {f*1000:.1f} ms, ratio {f/b:.2f}")
b = statistics.median(x[0] for x in rounds)
f = statistics.median(x[1] for x in rounds)
ratio = statistics.median(x[1] / x[0] for x in rounds)
print(f"median: bare read {b*1000:.1f} ms, page loop {f*1000:.1f} ms, ratio {ratio:.2f} (median of rounds)")
PY
else
  # No hyperfine: medians of plain runs.
  median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
  time_runs() {
    for _ in $(seq "$runs"); do
      local s e
      s=$(date +%s%N); bash -c "$1"; e=$(date +%s%N)
      echo $(( (e - s) / 1000 ))
    done | median
  }
  b=$(time_runs "$bare_cmd"); f=$(time_runs "$filter_cmd")
  awk -v b="$b" -v f="$f" 'BEGIN {printf "median: bare read %.1f ms, page loop %.1f ms, ratio %.2f\n", b/1000, f/1000, f/b}'
fi
