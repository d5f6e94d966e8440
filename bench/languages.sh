#!/bin/bash
# Times the whole filter per page for each text language (TSPL raw and zlib, ZPL hex and Z64, CPCL,
# ESC/POS) in print modes 0 and 8, side by side with a bare cupsRasterReadPixels process over the
# same page, CUPS's own rastertolabel writing ZPL for it, and the filter with a model that has no
# generator (what reading the page costs the filter). Medians of whole-process runs.
#   bench/languages.sh [BUILD_DIR] [RUNS]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
runs=${2:-20}
bash "$top/bench/fixtures.sh"
fixtures="$top/build/bench-fixtures"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ninja -C "$build" rastertokelvo bare_read >/dev/null

if ! command -v hyperfine >/dev/null 2>&1; then
  SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq hyperfine >/dev/null 2>&1 || true
fi
command -v hyperfine >/dev/null || { echo "hyperfine is needed" >&2; exit 1; }

# CUPS's Zebra ZPL PPD for rastertolabel.
ppdc -d "$work/cups" /usr/share/cups/drv/sample.drv >/dev/null 2>&1
rastertolabel=$(cups-config --serverbin)/filter/rastertolabel

# ppd NAME MODEL DEVTYPE COMPRESS MODE DPI
ppd() {
  cat > "$work/$1.ppd" <<PPD
*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "BENCH.PPD"
*Manufacturer: "Kelvo"
*Product: "(Bench)"
*ModelName: "Bench $1"
*ShortNickName: "Bench"
*NickName: "Bench $1"
*PSVersion: "(3010.000) 0"
*cupsModelNumber: $3
*cupsFilter: "application/vnd.cups-raster 0 rastertokelvo"
*DefaultResolution: $6dpi
*DefaultPrinterModel: $3
*DefaultPrintMode: $5
*DefaultIsCompressie: $4
*DefaultMaxWidthMM: 0
*KVAttr PrinterModel/Model: "$2"
PPD
}

forms=("tspl-raw TSPL 161 0" "tspl-zlib TSPL 161 1" "zpl-hex ZPL 162 0" "zpl-z64 ZPL 162 1"
       "cpcl CPCL 163 0" "escpos ESC 164 0")
for page in label-4x6-203-w8 a4-300-w8; do
  ras="$fixtures/$page.ras"
  dpi=203; [ "$page" = a4-300-w8 ] && dpi=300
  cmds=(-n bare-read "$build/bench/bare_read <$ras >/dev/null"
        -n rastertolabel-zpl "PPD=$work/cups/zebra.ppd $rastertolabel 1 bench bench 1 '' <$ras >/dev/null 2>&1"
        -n no-generator "PPD=$top/tests/data/nogen.ppd KELVO_LOG_DIR=$work $build/rastertokelvo 1 bench bench 1 '' <$ras >/dev/null 2>&1")
  for mode in 0 8; do
    for f in "${forms[@]}"; do
      set -- $f
      ppd "$1-$mode" "$2" "$3" "$4" "$mode" "$dpi"
      cmds+=(-n "$1 mode $mode" "PPD=$work/$1-$mode.ppd KELVO_LOG_DIR=$work $build/rastertokelvo 1 bench bench 1 '' <$ras >/dev/null 2>&1")
    done
  done
  echo "== $page"
  hyperfine --shell=bash --warmup 3 --runs "$runs" --style none --export-json "$work/$page.json" "${cmds[@]}" >/dev/null
  python3 - "$work/$page.json" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
med = {x["command"]: x["median"] * 1000 for x in res}
low = {x["command"]: x["min"] * 1000 for x in res}
print(f"{'command':<20}{'median ms':>10}{'x bare':>8}{'x r2label':>10}{'min ms':>8}{'x bare':>8}{'x r2label':>10}")
for name in med:
    print(f"{name:<20}{med[name]:>10.1f}{med[name] / med['bare-read']:>8.2f}{med[name] / med['rastertolabel-zpl']:>10.2f}"
          f"{low[name]:>8.1f}{low[name] / low['bare-read']:>8.2f}{low[name] / low['rastertolabel-zpl']:>10.2f}")
PY
done
