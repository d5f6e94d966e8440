#!/bin/bash
# Times the whole filter per page for each text language (TSPL raw and zlib, ZPL hex and Z64, CPCL,
# ESC/POS) in print modes 0 and 8, and for the portable M20 in print modes 10, 5 (its default, which
# the filter takes as 9) and 11, side by side with a bare cupsRasterReadPixels process over the
# same page, CUPS's own rastertolabel writing ZPL for it, and the filter with a model that has no
# generator (what reading the page costs the filter).
# The commands run interleaved: each pass starts every one of them once, in a rotating order, so
# that the load of a shared machine falls on all of them alike. Per command: the median wall time,
# the median over the passes of its ratio to the bare read and to rastertolabel in the same pass, and
# the median processor time (user + system) with its ratio to the bare read's, and the peak resident
# memory (the largest of the passes) with its excess over the bare read's. With a BASE_BUILD_DIR
# its filter runs in the same passes too ("base ..." lines): before and after a change in one run.
#   [PAGES="label-4x6-203-w8 a4-300-w8"] bench/languages.sh [BUILD_DIR] [PASSES] [BASE_BUILD_DIR]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
passes=${2:-40}
base=${3:-}
bash "$top/bench/fixtures.sh"
fixtures="$top/build/bench-fixtures"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ninja -C "$build" rastertokelvo bare_read >/dev/null
[ -z "$base" ] || ninja -C "$base" rastertokelvo >/dev/null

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
for page in ${PAGES:-label-4x6-203-w8 a4-300-w8}; do
  ras="$fixtures/$page.ras"
  dpi=203; [ "$page" = a4-300-w8 ] && dpi=300
  # name, PPD, program: one command a line.
  {
    printf '%s\t%s\t%s\n' bare-read - "$build/bench/bare_read"
    printf '%s\t%s\t%s\n' rastertolabel-zpl "$work/cups/zebra.ppd" "$rastertolabel"
    printf '%s\t%s\t%s\n' no-generator "$top/tests/data/nogen.ppd" "$build/rastertokelvo"
    for mode in 10 5 11; do
      ppd "m20-$mode" M20 1 0 "$mode" "$dpi"
      printf '%s\t%s\t%s\n' "m20 mode $mode" "$work/m20-$mode.ppd" "$build/rastertokelvo"
      [ -z "$base" ] || printf '%s\t%s\t%s\n' "base m20 mode $mode" "$work/m20-$mode.ppd" "$base/rastertokelvo"
    done
    for mode in 0 8; do
      for f in "${forms[@]}"; do
        set -- $f
        ppd "$1-$mode" "$2" "$3" "$4" "$mode" "$dpi"
        printf '%s\t%s\t%s\n' "$1 mode $mode" "$work/$1-$mode.ppd" "$build/rastertokelvo"
        [ -z "$base" ] || printf '%s\t%s\t%s\n' "base $1 mode $mode" "$work/$1-$mode.ppd" "$base/rastertokelvo"
      done
    done
  } > "$work/commands"
  echo "== $page ($passes passes)"
  python3 - "$work/commands" "$ras" "$work" "$passes" "$top" <<'PY'
import os, statistics, subprocess, sys, time
spec, ras, work, passes, top = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
cmds = [line.rstrip("\n").split("\t") for line in open(spec)]

def run(ppd, program):
    env = dict(os.environ, KELVO_LOG_DIR=work, KELVO_CONF=os.path.join(top, "tests/protocol/data/kelvo-test.conf"))
    argv = [program]
    if ppd != "-":
        env["PPD"] = ppd
        argv += ["1", "bench", "bench", "1", ""]
    with open(ras, "rb") as stdin:
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return wall * 1000, (usage.ru_utime + usage.ru_stime) * 1000, usage.ru_maxrss / 1024

walls = {c[0]: [] for c in cmds}
cpus = {c[0]: [] for c in cmds}
peaks = {c[0]: 0.0 for c in cmds}
for p in range(3 + passes):  # three passes of warm-up
    order = cmds[p % len(cmds):] + cmds[:p % len(cmds)]
    for name, ppd, program in order:
        w, c, m = run(ppd, program)
        peaks[name] = max(peaks[name], m)
        if p >= 3:
            walls[name].append(w)
            cpus[name].append(c)
med = statistics.median
print(f"{'command':<25}{'wall ms':>9}{'x bare':>8}{'x r2label':>10}{'cpu ms':>8}{'x bare':>8}{'peak MB':>9}{'+bare':>7}")
for name, _, _ in cmds:
    to_bare = [a / b for a, b in zip(walls[name], walls["bare-read"])]
    to_r2l = [a / b for a, b in zip(walls[name], walls["rastertolabel-zpl"])]
    print(f"{name:<25}{med(walls[name]):>9.1f}{med(to_bare):>8.2f}{med(to_r2l):>10.2f}"
          f"{med(cpus[name]):>8.1f}{med(cpus[name]) / med(cpus['bare-read']):>8.2f}"
          f"{peaks[name]:>9.1f}{peaks[name] - peaks['bare-read']:>7.1f}")
PY
done
