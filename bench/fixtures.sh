#!/bin/bash
# Renders the benchmark pages once into DIR (default build/bench-fixtures): bench/page.ps through
# Ghostscript and cupsfilter, exactly as a print queue would, with the two PPDs of
# bench/fixtures.drv. Needs ghostscript, cups, cups-filters and cups-ppdc (scripts/deps.sh).
#   label-4x6-203-w8.ras       4 x 6 in label, 203 dpi, 812 x 1218 grey
#   receipt-58mm-203-w8.ras    58 mm receipt, 203 dpi, 384 x 2000 grey
#   a4-300-w8.ras              A4, 300 dpi, 2480 x 3508 grey
#   label-4x6-203-rgba8.ras    the label as RGBA from Ghostscript
#   label-4x6-203-rgba8-pdftoraster.ras   the label as RGBA from pdftoraster
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
out=${1:-$top/build/bench-fixtures}
if [ -s "$out/a4-300-w8.ras" ] && [ -s "$out/label-4x6-203-w8.ras" ] && [ -s "$out/page.ps" ] &&
   cmp -s "$out/page.ps" "$here/page.ps"; then
  exit 0
fi
for tool in gs ppdc cupsfilter; do
  command -v "$tool" >/dev/null || { echo "fixtures.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
mkdir -p "$out/ppd"
cd "$out"
ppdc -d ppd "$here/fixtures.drv"
# The PDFs keep the exact page sizes; ppdc would round the custom media.
pdf() { gs -q -dSAFER -dBATCH -dNOPAUSE -dPW="$1" -dPH="$2" -sDEVICE=pdfwrite -o "$3" "$here/page.ps"; }
pdf 288 432 label.pdf
pdf 136.1966 709.36 receipt.pdf
pdf 595.2756 841.8898 a4.pdf
raster() { cupsfilter -p "ppd/$1" -m application/vnd.cups-raster -o "PageSize=$2" -o "Resolution=$3" "$4" >"$5" 2>/dev/null; }
raster grey8.ppd w288h432 203dpi label.pdf label-4x6-203-w8.ras
raster grey8.ppd w136h709 203dpi receipt.pdf receipt-58mm-203-w8.ras
raster grey8.ppd A4exact 300dpi a4.pdf a4-300-w8.ras
raster rgba8.ppd w288h432 203dpi label.pdf label-4x6-203-rgba8.ras
PPD=ppd/rgba8.ppd "$(cups-config --serverbin)/filter/pdftoraster" 1 bench page 1 \
  "PageSize=w288h432 Resolution=203dpi" label.pdf >label-4x6-203-rgba8-pdftoraster.ras 2>/dev/null
for f in label-4x6-203-w8 receipt-58mm-203-w8 a4-300-w8 label-4x6-203-rgba8 label-4x6-203-rgba8-pdftoraster; do
  [ -s "$f.ras" ] || { echo "fixtures.sh: $f.ras was not rendered" >&2; exit 1; }
done
cp "$here/page.ps" page.ps  # marks which page the rasters show
