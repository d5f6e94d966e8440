#!/bin/bash
# Records what a build produces for a fixed set of jobs and library calls, so that two builds can
# be compared byte for byte (tests/compare/compare.sh A B):
#   record.sh OUTDIR BUILD [SOURCE]
# BUILD is a configured and built tree; SOURCE (default: this checkout) is its source tree, which
# gives the public headers, the PPD fixtures and the test configuration (the jobs and calls are
# always this script's, so an older tree can be recorded with them). For each job OUTDIR/jobs/NAME/ holds out.bin (standard output), err.txt,
# status, log.txt (the log, its time fixed and its stamps masked) and dump.bin; OUTDIR/frames.txt holds the
# library's results, OUTDIR/streams/ protocol streams it built; *.inspect.txt beside each stream is
# kelvo-inspect's reading of it; OUTDIR/input/ and OUTDIR/ppd/ what went in. Takes a few seconds.
set -eu
out=${1:?usage: record.sh OUTDIR BUILD [SOURCE]}
build=$(cd "${2:?usage: record.sh OUTDIR BUILD [SOURCE]}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "${3:-$here/../..}" && pwd)
filter="$build/rastertokelvo"
writer="$build/tests/tools/kelvo-raster-write"
for f in "$filter" "$writer" "$build/libkelvo.so"; do
  [ -e "$f" ] || { echo "record.sh: $f is missing; build the tree first" >&2; exit 1; }
done
rm -rf "$out"
mkdir -p "$out/jobs" "$out/input" "$out/ppd" "$out/conf"
out=$(cd "$out" && pwd)
export LC_ALL=C
# The clock stands still for the filter and the library caller (time-seeded dithers, log stamps).
cc -shared -fPIC -O1 -o "$out/fixed_time.so" "$here/fixed_time.c"

# Inputs, named by their content. PPDs and rasters are given by relative paths from $out, so that
# the paths in the logs are the same for every build.
cp "$build"/ppd/*.ppd "$out/ppd/"
for p in "$src"/tests/data/*.ppd; do cp "$p" "$out/ppd/test-$(basename "$p")"; done
cp "$src/tests/protocol/data/kelvo-test.conf" "$out/conf/kelvo-test.conf"
raster() {  # raster NAME WRITER-ARGUMENTS...
  local name=$1; shift
  "$writer" -o "$out/input/$name.ras" "$@"
}
raster label-203 -r 203 -p label 812 1218
raster label-203-rgb -r 203 -s rgb -p label 812 1218
raster label-203-rgba -r 203 -s rgba -p label 812 1218
raster label-203-2p -r 203 -n 2 -c 2 -p checker 400 300
raster gradient-203 -r 203 -p gradient 832 400
raster receipt-203 -r 203 -p label 576 800
raster receipt-wide-203 -r 203 -p gradient 640 300
raster a4-203 -r 203 -p label 1680 2376
raster a4-300 -r 300 -p label 2480 3508
raster a4-300-rgb -r 300 -s rgb -p gradient 2480 3508
raster two-rgba -r 203 -s rgba -p label 800 600
raster two-rgb -r 203 -s rgb -p gradient 800 600
raster odd-width -r 203 -p gradient 203 97
raster odd-width-uncompressed -r 203 -u -p checker 61 40
raster black-300 -r 300 -p black 600 200
printf '' >"$out/input/empty.ras"
printf 'RaS3garbage that is not a raster header\n' >"$out/input/garbage.ras"
head -c 3000 "$out/input/label-203.ras" >"$out/input/truncated.ras"
printf 'RaS2' >"$out/input/sync-only.ras"

# job NAME PPD RASTER [OPTIONS [EXTRA-ARGUMENT...]]: one job as CUPS runs it. PPD "-" leaves PPD
# unset; RASTER "-" gives no standard input; EXTRA-ARGUMENTS follow the five job arguments, and
# "@none" replaces the options argument (and the file) for an argument-count error.
job() {
  local name=$1 ppd=$2 input=$3 options=${4:-}
  shift 4 2>/dev/null || shift $#
  local dir="$out/jobs/$name"
  mkdir -p "$dir"
  local args=(1 tester "job $name" 1 "$options" "$@")
  [ "$options" = @none ] && args=(1 tester "job $name" 1)
  local env=(LC_ALL=C TZ=UTC LD_PRELOAD="$out/fixed_time.so" KELVO_LOG_DIR="$dir" KELVO_CONF=conf/kelvo-test.conf)
  [ "$ppd" != - ] && env+=(PPD="ppd/$ppd")
  local stdin=/dev/null
  [ "$input" != - ] && stdin="input/$input.ras"
  local status=0
  # argv[0] "rastertokelvo", as CUPS names the filter, whatever the build's path.
  ( cd "$out" && env -i "${env[@]}" /bin/bash -c 'exec -a rastertokelvo "$0" "$@"' "$filter" "${args[@]}" \
      <"$stdin" >"$dir/out.bin" 2>"$dir/err.txt" ) || status=$?
  echo "$status" >"$dir/status"
  if [ -f "$dir/MxxLog.log" ]; then
    sed -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} /TIME /' "$dir/MxxLog.log" >"$dir/log.txt"
    rm "$dir/MxxLog.log"
  fi
  [ -f "$dir/MxxSendData.bin" ] && mv "$dir/MxxSendData.bin" "$dir/dump.bin"
  return 0
}

# Every model with its own PPD, a label or its roll's page.
for m in tspl zpl hx-zpl cpcl; do
  job "$m-label" "kelvo-$m.ppd" label-203
  job "$m-label-mode0" "kelvo-$m.ppd" label-203 "PrintMode=0"
  job "$m-label-mode8" "kelvo-$m.ppd" label-203 "PrintMode=8"
  job "$m-a4" "kelvo-$m.ppd" a4-203 "PrintMode=8 Darkness=12"
  job "$m-rgb" "kelvo-$m.ppd" label-203-rgb "PrintMode=0"
  job "$m-two-pages" "kelvo-$m.ppd" label-203-2p "PrintMode=5"
  job "$m-odd-width" "kelvo-$m.ppd" odd-width "PrintMode=1"
done
for mode in 1 2 3 4 5 6 7 9 10 11 12; do job "tspl-mode$mode" kelvo-tspl.ppd gradient-203 "PrintMode=$mode"; done
job tspl-options kelvo-tspl.ppd label-203 "Darkness=15 PrintSpeed=2 Horizontal=8 Vertical=-4 MediaTracking=2 PrintMode=0"
job tspl-rgba kelvo-tspl.ppd label-203-rgba "PrintMode=8"
job tspl-uncompressed kelvo-tspl.ppd odd-width-uncompressed "PrintMode=0"
job escpos-receipt kelvo-escpos.ppd receipt-203
job escpos-mode0 kelvo-escpos.ppd receipt-203 "PrintMode=0"
job escpos-mode8 kelvo-escpos.ppd receipt-203 "PrintMode=8"
job escpos-a4 kelvo-escpos.ppd a4-203 "PrintMode=0"
job escpos-wide kelvo-escpos.ppd receipt-wide-203 "PrintMode=2"
job escpos-drawer1 kelvo-escpos.ppd receipt-203 "CashDrawer=1 Cutting=1 Beeper=1"
job escpos-drawer2 kelvo-escpos.ppd receipt-203 "CashDrawer=2 Cutting=2 Beeper=2 BlankSpace=1"
job escpos-drawer3 kelvo-escpos.ppd receipt-203 "CashDrawer=3 Cutting=0 Beeper=4 FeedDist=30 BlankSpace=0"
job escpos-feed kelvo-escpos.ppd receipt-203 "FeedDist=200 BlankSpace=1 Beeper=3"
job escpos-no-pages kelvo-escpos.ppd sync-only "CashDrawer=3 Beeper=4"
for c in 0 1 2 3; do
  job "two-colour-$c" kelvo-two-color-tspl.ppd two-rgba "ColorPrintModel=$c"
  job "two-colour-$c-rgb" kelvo-two-color-tspl.ppd two-rgb "ColorPrintModel=$c ColourDarkness=3"
done
job two-colour-grey kelvo-two-color-tspl.ppd label-203 "ColorPrintModel=1"
for m in lm20 m30 m21; do job "$m-a4" "kelvo-$m.ppd" a4-300; done
for m in m20 m22 m31; do job "$m-a4" "kelvo-$m.ppd" a4-203; done
job m21-rgb kelvo-m21.ppd a4-300-rgb "PrintMode=8"
job m20-black kelvo-m20.ppd black-300 "Darkness=3 PrintSpeed=2"
# Whole pages without the width limit, and band thresholds that force the halving search down.
for m in tspl zpl; do
  sed 's/^\*DefaultMaxWidthMM:.*/*DefaultMaxWidthMM: 0/' "$out/ppd/kelvo-$m.ppd" >"$out/ppd/whole-$m.ppd"
  { cat "$out/ppd/whole-$m.ppd"; printf '*KVAttr NoCompressie: "40000"\n*KVAttr Compressie: "3000"\n'; } >"$out/ppd/tight-$m.ppd"
  job "$m-a4-300-whole" "whole-$m.ppd" a4-300 "PrintMode=0"
  job "$m-a4-300-tight" "tight-$m.ppd" a4-300 "PrintMode=0"
  job "$m-gradient-tight" "tight-$m.ppd" gradient-203 "PrintMode=8"
done
job tspl-a4-300-rgb-whole whole-tspl.ppd a4-300-rgb "PrintMode=8"
# The test fixtures' PPDs.
for p in tspl zpl cpcl escpos m20 two_color nogen; do
  job "fixture-$p" "test-$p.ppd" label-203 "PrintMode=8"
done
job fixture-tspl-file test-tspl.ppd - "PrintMode=0" input/label-203.ras
job fixture-tspl-copies test-tspl.ppd label-203-2p "PrintMode=3" 
# Malformed jobs and arguments.
job bad-empty kelvo-tspl.ppd empty
job bad-garbage kelvo-tspl.ppd garbage
job bad-truncated kelvo-tspl.ppd truncated "PrintMode=0"
job bad-truncated-escpos kelvo-escpos.ppd truncated "CashDrawer=1"
job bad-arguments kelvo-tspl.ppd label-203 @none
job bad-file kelvo-tspl.ppd - "" input/missing.ras
job bad-no-ppd - label-203 "PrintMode=0"
job bad-ppd-missing missing.ppd label-203 "PrintMode=0"
job bad-options kelvo-tspl.ppd label-203 "Darkness=abc PrintMode=99 printmode=1 Horizontal=99999999999 PageSize=w288h432"

# The library's results for a fixed set of calls, through the public C header.
cc -std=c99 -O1 -I"$src/include" -o "$out/frames" "$here/frames.c" -L"$build" -lkelvo \
  -Wl,-rpath,"$build" $(cups-config --cflags 2>/dev/null)
mkdir -p "$out/streams"
( cd "$out" && env -i LC_ALL=C TZ=UTC LD_PRELOAD="$out/fixed_time.so" KELVO_LOG_DIR="$out" KELVO_CONF=conf/kelvo-test.conf ./frames >frames.txt 2>frames-err.txt ) \
  || echo "frames: exit $?" >>"$out/frames.txt"
rm -f "$out/frames" "$out/fixed_time.so" "$out/MxxLog.log" "$out/MxxSendData.bin"

# kelvo-inspect's reading of every stream: the jobs' printer data and the library's protocol streams.
inspect="$build/tools/kelvo-inspect/kelvo-inspect"
if [ -x "$inspect" ]; then
  for f in "$out"/jobs/*/out.bin "$out"/streams/*.bin; do
    [ -s "$f" ] || continue
    status=0
    ( cd "$out" && env -i LC_ALL=C KELVO_CONF=conf/kelvo-test.conf "$inspect" "${f#"$out"/}" >"${f%.bin}.inspect.txt" 2>&1 ) || status=$?
    echo "exit $status" >>"${f%.bin}.inspect.txt"
  done
else
  echo "record.sh: no kelvo-inspect in $build; streams not read back" >&2
fi
echo "recorded $(ls "$out/jobs" | wc -l) jobs and $(wc -l <"$out/frames.txt") library results in $out"
