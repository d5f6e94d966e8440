#!/bin/bash
# One run for every row of the performance table: the filter as CUPS starts it (TSPL raw and zlib,
# ZPL hex and Z64, ESC/POS; print modes 0 and 8; the whole page and the shipped 104 mm width limit)
# on the label and the A4 page, a job with no pages, beside the floors: bench/bare_read (reads every
# row), bench/bare_cups (links libcups and exits), CUPS's rastertolabel writing ZPL, and the minimal
# filters bench/ref_threshold_deflate and bench/ref_floyd. Per command: median wall time over the
# interleaved passes, its median ratio to the floor (bare read; bare libcups for the empty job) and to
# rastertolabel within a pass, the peak resident memory of one run (GNU time), and (CALLGRIND=1, the default) the
# instruction count of one run under callgrind, which repeats exactly, with its ratio to the floor's.
# With BASE=DIR the filter of that build runs beside every filter command ("base ..." lines).
#   [PAGES="label-4x6-203-w8 a4-300-w8"] [CALLGRIND=0] [BASE=DIR] bench/table.sh [BUILD_DIR] [PASSES]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
passes=${2:-10}
bash "$top/bench/fixtures.sh"
fixtures="$top/build/bench-fixtures"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ninja -C "$build" rastertokelvo bare_read bare_cups ref_threshold_deflate ref_floyd >/dev/null
ppdc -d "$work/cups" /usr/share/cups/drv/sample.drv >/dev/null 2>&1
rastertolabel=$(cups-config --serverbin)/filter/rastertolabel
printf 'RaS2' >"$work/no-pages.ras"

# ppd NAME MODEL DEVTYPE COMPRESS MODE DPI MAXWIDTH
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
*DefaultMaxWidthMM: $7
*KVAttr PrinterModel/Model: "$2"
PPD
}

forms=("tspl-raw TSPL 161 0" "tspl-zlib TSPL 161 1" "zpl-hex ZPL 162 0" "zpl-z64 ZPL 162 1" "escpos ESC 164 0")
# name, PPD, program, raster: one command a line; "floor" and "r2l" name the references of a group.
{
  ppd empty TSPL 161 1 0 203 104
  printf '%s\t%s\t%s\t%s\n' "no-pages floor bare-cups" - "$build/bench/bare_cups" "$work/no-pages.ras"
  printf '%s\t%s\t%s\t%s\n' "no-pages tspl-zlib" "$work/empty.ppd" "$build/rastertokelvo" "$work/no-pages.ras"
  [ -z "${BASE:-}" ] || printf '%s\t%s\t%s\t%s\n' "no-pages base tspl-zlib" "$work/empty.ppd" "$BASE/rastertokelvo" "$work/no-pages.ras"
  for page in ${PAGES:-label-4x6-203-w8 a4-300-w8}; do
    ras="$fixtures/$page.ras"
    dpi=203; [ "$page" = a4-300-w8 ] && dpi=300
    short=${page%%-*}
    printf '%s\t%s\t%s\t%s\n' "$short floor bare-read" - "$build/bench/bare_read" "$ras"
    printf '%s\t%s\t%s\t%s\n' "$short r2l rastertolabel-zpl" "$work/cups/zebra.ppd" "$rastertolabel" "$ras"
    printf '%s\t%s\t%s\t%s\n' "$short ref threshold+deflate" - "$build/bench/ref_threshold_deflate" "$ras"
    printf '%s\t%s\t%s\t%s\n' "$short ref floyd-steinberg" - "$build/bench/ref_floyd" "$ras"
    for limit in 0 104; do
      for mode in 0 8; do
        for f in "${forms[@]}"; do
          set -- $f
          ppd "$1-$mode-$limit-$dpi" "$2" "$3" "$4" "$mode" "$dpi" "$limit"
          printf '%s\t%s\t%s\t%s\n' "$short w$limit m$mode $1" "$work/$1-$mode-$limit-$dpi.ppd" "$build/rastertokelvo" "$ras"
          [ -z "${BASE:-}" ] || printf '%s\t%s\t%s\t%s\n' "$short base w$limit m$mode $1" "$work/$1-$mode-$limit-$dpi.ppd" "$BASE/rastertokelvo" "$ras"
        done
      done
    done
  done
} > "$work/commands"
echo "== $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg), $passes passes"
python3 - "$work/commands" "$work" "$passes" "${CALLGRIND:-1}" <<'PY'
import os, re, statistics, subprocess, sys, time
spec, work, passes, callgrind = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
cmds = [line.rstrip("\n").split("\t") for line in open(spec)]

def argv_env(ppd, program):
    env = dict(os.environ, KELVO_LOG_DIR=work)
    argv = [program]
    if ppd != "-":
        env["PPD"] = ppd
        argv += ["1", "bench", "bench", "1", ""]
    return argv, env

def run(ppd, program, ras):
    argv, env = argv_env(ppd, program)
    with open(ras, "rb") as stdin:
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return wall * 1000

# Peak resident memory of one run, through GNU time: a child forked by this interpreter would
# count the interpreter's own memory from before the exec.
def peak(ppd, program, ras):
    argv, env = argv_env(ppd, program)
    out = os.path.join(work, "peak")
    with open(ras, "rb") as stdin:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out] + argv, stdin=stdin,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=True)
    return int(open(out).read().split()[-1]) / 1024

def instructions(ppd, program, ras):
    argv, env = argv_env(ppd, program)
    with open(ras, "rb") as stdin:
        r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                           stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, text=True)
    m = re.search(r"Collected : (\d+)", r.stderr)
    return int(m.group(1)) if m else float("nan")

walls = {c[0]: [] for c in cmds}
for p in range(2 + passes):  # two passes of warm-up
    order = cmds[p % len(cmds):] + cmds[:p % len(cmds)]
    for name, ppd, program, ras in order:
        w = run(ppd, program, ras)
        if p >= 2:
            walls[name].append(w)
rss = {c[0]: peak(c[1], c[2], c[3]) for c in cmds}
irs = {c[0]: instructions(c[1], c[2], c[3]) for c in cmds} if callgrind else {}
med = statistics.median
def group_ref(name, kind):
    g = name.split()[0]
    for c in cmds:
        if c[0].startswith(g + " " + kind + " "):
            return c[0]
    return None
print(f"{'command':<32}{'wall ms':>9}{'x floor':>9}{'x r2l':>7}{'MiB':>7}{'Minstr':>9}{'x floor':>9}")
for name, _, _, _ in cmds:
    floor, r2l = group_ref(name, "floor"), group_ref(name, "r2l")
    to_floor = med([a / b for a, b in zip(walls[name], walls[floor])])
    to_r2l = f"{med([a / b for a, b in zip(walls[name], walls[r2l])]):7.2f}" if r2l else f"{'':7}"
    ir = irs.get(name)
    ir_text = f"{ir / 1e6:9.1f}{ir / irs[floor]:9.2f}" if ir is not None else ""
    print(f"{name:<32}{med(walls[name]):9.1f}{to_floor:9.2f}{to_r2l}{rss[name]:7.1f}{ir_text}")
PY
