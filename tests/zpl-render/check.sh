#!/bin/bash
# Prints a few pages through the ZPL model (hex and Z64 fields), then checks that an independent ZPL
# renderer draws the same dots as kelvo-inspect decodes: check.sh FILTER INSPECT RASTER_WRITE NPM_DIR
set -eu
filter=$1 inspect=$2 writer=$3 npm_dir=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0 checked=0
for pattern in label checker gradient; do
  "$writer" -p "$pattern" -r 203 -o "$work/page.ras" 400 240
  for compress in 0 1; do
    for mode in 0 2; do
      ppd="$work/zpl-$compress-$mode.ppd"
      sed -e "s/^\*DefaultIsCompressie:.*/*DefaultIsCompressie: $compress/" \
          -e "s/^\*DefaultPrintMode:.*/*DefaultPrintMode: $mode/" "$here/../data/zpl.ppd" > "$ppd"
      # Small bands: the compressed page goes as several Z64 fields.
      echo '*KVAttr NoCompressie/Band limit: "2000"' >> "$ppd"
      out="$work/$pattern-$compress-$mode"
      PPD=$ppd KELVO_LOG_DIR=$work "$filter" 1 user title 1 "" < "$work/page.ras" > "$out.zpl" 2>/dev/null
      "$inspect" -q -o "$out" "$out.zpl" >/dev/null
      checked=$((checked + 1))
      NODE_PATH="$npm_dir/node_modules" node "$npm_dir/compare.mjs" "$out.zpl" "$out-1.png" || failed=$((failed + 1))
    done
  done
done
echo "$((checked - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
