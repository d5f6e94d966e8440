#!/bin/bash
# The demo: installs what is missing, builds, and prints generated sample pages through
# rastertokelvo exactly as CUPS would (six arguments, PPD in the environment, raster on standard
# input). Each job leaves its printer data, stderr, log and dump in demo-output/<job>/. A job that
# fails does not stop the others: the summary names it, and the demo then exits 1.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
build="$top/build/release"
"$top/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
filter="$build/rastertokelvo"
writer="$build/tests/tools/kelvo-raster-write"
out="$top/demo-output"
rm -rf "$out"
mkdir -p "$out/input"
failed=()

# run_job NAME PPD RASTER [OPTIONS]: one job as CUPS runs it.
run_job() {
  local name=$1 ppd=$2 raster=$3 options=${4:-}
  local dir="$out/$name"
  mkdir -p "$dir"
  local status=0
  PPD="$ppd" KELVO_LOG_DIR="$dir" "$filter" 1 demo "demo $name" 1 "$options" \
    <"$raster" >"$dir/printer-data.bin" 2>"$dir/stderr.txt" || status=$?
  printf '%-16s exit %d, %8d bytes of printer data, %s\n' "$name" "$status" \
    "$(stat -c %s "$dir/printer-data.bin")" "$(tr '\n' ' ' <"$dir/stderr.txt")"
  [ "$status" = 0 ] || failed+=("$name")
  return 0
}

# Sample pages, generated rather than committed.
"$writer" -o "$out/input/label-4x6-203.ras" -r 203 -p label 812 1218
"$writer" -o "$out/input/receipt-72mm-203.ras" -r 203 -p label 576 800

# The jobs; add more below (a PDF through cupsfilter, another PPD, ...).
run_job tspl-label "$top/tests/data/tspl.ppd" "$out/input/label-4x6-203.ras" "Darkness=10"
run_job escpos-receipt "$top/tests/data/escpos.ppd" "$out/input/receipt-72mm-203.ras" "CashDrawer=1 Cutting=2"


# The bundled test label (a PDF) through CUPS's own filter chain, as a print queue runs it:
# cupsfilter with pdftopdf, Ghostscript and rastertokelvo for the TSPL PPD, then kelvo-inspect.
pdfjob="$out/cupsfilter-tspl-pdf"
mkdir -p "$pdfjob"
"$top/scripts/kelvo-cupsfilter.sh" "$filter" "$pdfjob" -o Darkness=12 -p "$build/ppd/kelvo-tspl.ppd" \
  "$build/ppd/test-label.pdf" >"$pdfjob/printer-data.bin" 2>"$pdfjob/cupsfilter.txt" || failed+=(cupsfilter-tspl-pdf)
"$build/tools/kelvo-inspect/kelvo-inspect" -o "$pdfjob/page" "$pdfjob/printer-data.bin" >"$pdfjob/inspect.txt" ||
  failed+=("kelvo-inspect of cupsfilter-tspl-pdf")
echo "cupsfilter: $build/ppd/test-label.pdf printed for kelvo-tspl.ppd with Darkness=12:" \
  "$(stat -c %s "$pdfjob/printer-data.bin") bytes of TSPL in $pdfjob/printer-data.bin," \
  "checked and drawn by kelvo-inspect in $pdfjob/inspect.txt and $pdfjob/page-1.png"

# The direct jobs through kelvo-inspect too, plus the label in ZPL: each stream checked and drawn.
run_job zpl-label "$top/tests/data/zpl.ppd" "$out/input/label-4x6-203.ras"
for job in tspl-label zpl-label escpos-receipt; do
  "$build/tools/kelvo-inspect/kelvo-inspect" -o "$out/$job/page" "$out/$job/printer-data.bin" >"$out/$job/inspect.txt" ||
    failed+=("kelvo-inspect of $job")
  echo "kelvo-inspect: $job: $(tail -1 "$out/$job/inspect.txt"); drawn in $out/$job/page-1.png"
done

[ ${#failed[@]} = 0 ] || printf 'failed: %s\n' "${failed[@]}"
echo "demo output: $out (per job: printer-data.bin, stderr.txt, MxxLog.log, MxxSendData.bin)"
[ ${#failed[@]} = 0 ]
