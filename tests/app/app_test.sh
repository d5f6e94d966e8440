#!/bin/bash
# kelvo-printer-app end to end: starts the application on 127.0.0.1 (random port, state in a
# temporary folder, one file device a printer), then
#   1. every model prints a PWG raster page sent with ipptool's Print-Job, and the bytes on its
#      device equal what rastertokelvo writes for the same page and the PPD's defaults;
#   2. job attributes reach the stream as the PPD's options: print-mode (a vendor attribute),
#      print-darkness, print-speed, media-left/top-offset and media-tracking;
#   3. the test label PNG prints and its stream decodes cleanly with kelvo-inspect;
#   4. CUPS's ipp-everywhere.test and ipp-2.0.test pass for a text-language and a portable model;
#   5. without a usable protocol configuration a portable model shows the reason (printer state,
#      web page) and its job fails with it;
#   6. (as root) a CUPS driverless queue made with lpadmin -m everywhere on a private cupsd prints
#      the PWG raster page and the test label PDF into clean streams;
#   7. the printing defaults page, fetched by headless Chromium (screenshot in the test folder)
#      and posted as its form posts, changes the darkness of the next job, and the change
#      survives a restart.
#
# usage: app_test.sh BUILD-DIR TEST-LABEL.png OUTPUT-DIR [TEST-LABEL.pdf]
set -u
build=$(realpath "${1:?usage: app_test.sh BUILD-DIR TEST-LABEL.png OUTPUT-DIR [TEST-LABEL.pdf]}")
label=$(realpath "${2:?}")
outdir=${3:?}
label_pdf=${4:+$(realpath "$4")}
mkdir -p "$outdir"
app=$build/tools/kelvo-printer-app/kelvo-printer-app
filter=$build/rastertokelvo
inspect=$build/tools/kelvo-inspect/kelvo-inspect
rwrite=$build/tests/tools/kelvo-raster-write
tests=/usr/share/cups/ipptool
src=$(cd "$(dirname "$0")/../.." && pwd)
export KELVO_CONF=${KELVO_CONF:-$src/tests/protocol/data/kelvo-test.conf}

command -v ipptool >/dev/null || { echo "SKIP: no ipptool (cups-ipp-utils)"; exit 77; }
[ -x "$app" ] || { echo "SKIP: kelvo-printer-app not built (no libpappl-dev)"; exit 77; }

tmp=$(mktemp -d /tmp/kelvo-app.XXXXXX)
export KELVO_LOG_DIR=$tmp/klog TMPDIR=$tmp
mkdir -p "$KELVO_LOG_DIR"
app_pid=
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
stop_app() {
  [ -n "$app_pid" ] || return 0
  kill "$app_pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$app_pid" 2>/dev/null
  wait "$app_pid" 2>/dev/null
  app_pid=
}
cleanup() {
  stop_app
  [ -n "${cupsd_pid:-}" ] && kill "$cupsd_pid" 2>/dev/null
  if [ "$failures" -gt 0 ]; then grep -v '^D' "$tmp/app-$starts.log" | tail -n 40 >&2; fi
  [ -n "${KELVO_KEEP_TMP:-}" ] && echo "kept $tmp" >&2 || rm -rf "$tmp"
}
trap cleanup EXIT

# Printer name, driver (PPD file name) and the raster form of its pages.
printers=(tspl:kelvo-tspl:w zpl:kelvo-zpl:w hxzpl:kelvo-hx-zpl:w cpcl:kelvo-cpcl:w
          escpos:kelvo-escpos:w two:kelvo-two-color-tspl:rgb lm20:kelvo-lm20:w m20:kelvo-m20:w
          m30:kelvo-m30:w m21:kelvo-m21:w m22:kelvo-m22:w m31:kelvo-m31:w)
adds=()
for p in "${printers[@]}"; do
  IFS=: read -r name driver _ <<<"$p"
  mkdir -p "$tmp/dev/$name"
  adds+=(-a "$name=$driver,file://$tmp/dev/$name")
done

port=
starts=0
start_app() {
  starts=$((starts + 1))
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    "$app" server -p "$port" -H 127.0.0.1 -s "$tmp/state" -d "$build/ppd" -f "$filter" -l "$tmp/app-$starts.log" "${adds[@]}" \
      >"$tmp/app.out" 2>&1 &
    app_pid=$!
    for _ in $(seq 50); do
      ipptool -q "ipp://127.0.0.1:$port/ipp/print/tspl" "$tests/get-printer-attributes.test" 2>/dev/null && return 0
      kill -0 "$app_pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_app
  done
  cat "$tmp/app.out" >&2
  echo "FAIL: kelvo-printer-app did not start" >&2
  exit 1
}

# Prints FILE (of FORMAT) on PRINTER as job NAME with extra job attributes (ipptool ATTR lines),
# waits until the job has completed and prints the path of its stream on the printer's device.
print_job() {
  local printer=$1 file=$2 format=$3 name=$4 attrs=${5:-} uri=ipp://127.0.0.1:$port/ipp/print/$1
  cat >"$tmp/job.test" <<TEST
{
  NAME "Print-Job $name"
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri \$uri
  ATTR name requesting-user-name test
  ATTR name job-name $name
  ATTR mimeMediaType document-format $format
  GROUP job-attributes-tag
  $attrs
  FILE $file
  STATUS successful-ok
  EXPECT job-id
}
TEST
  local id
  id=$(ipptool -tv "$uri" "$tmp/job.test" | sed -n 's/^ *job-id (integer) = //p' | head -n 1)
  [ -n "$id" ] || { ipptool -t "$uri" "$tmp/job.test" >&2; return 1; }
  cat >"$tmp/state.test" <<TEST
{
  OPERATION Get-Job-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri \$uri
  ATTR integer job-id $id
  ATTR keyword requested-attributes job-state,job-state-message
  STATUS successful-ok
}
TEST
  local state=
  for _ in $(seq 200); do
    ipptool -tv "$uri" "$tmp/state.test" >"$tmp/state.txt"
    state=$(sed -n 's/^ *job-state (enum) = //p' "$tmp/state.txt")
    case $state in completed | canceled | aborted) break ;; esac
    sleep 0.05
  done
  [ "$state" = completed ] || {
    echo "job $name on $printer: ${state:-no state} ($(sed -n 's/^ *job-state-message (.*) = //p' "$tmp/state.txt"))" >&2
    return 1
  }
  local out=$tmp/dev/$printer/$name.prn
  [ -s "$out" ] || { echo "no stream for $name on $printer" >&2; return 1; }
  echo "$out"
}

# What rastertokelvo writes for RASTER on the model of DRIVER with OPTIONS.
filter_stream() {
  PPD=$build/ppd/$1.ppd "$filter" 1 test job 1 "$3" "$2" 2>/dev/null
}

# The printer's default media keyword and resolution (dpi), one a line.
default_media() {
  ipptool -tv "ipp://127.0.0.1:$port/ipp/print/$1" "$tests/get-printer-attributes.test" >"$tmp/attrs.txt"
  sed -n 's/^ *media-default (keyword) = //p' "$tmp/attrs.txt"
  sed -n 's/^ *printer-resolution-default (resolution) = \([0-9]*\)dpi/\1/p' "$tmp/attrs.txt"
}

start_app

# 1. Every model: the same bytes as the filter.
for p in "${printers[@]}"; do
  IFS=: read -r name driver space <<<"$p"
  { read -r media; read -r dpi; } < <(default_media "$name")
  # The page in pixels from the size at the end of the keyword ("..._4x6in", "..._210x297mm").
  read -r width height < <(echo "$media" | awk -v dpi="$dpi" -F_ '{
    n = split($NF, s, "x"); unit = substr(s[2], length(s[2]) - 1); per = unit == "in" ? dpi : dpi / 25.4
    printf "%d %d\n", s[1] * per, substr(s[2], 1, length(s[2]) - 2) * per }')
  page=$tmp/$name.pwg
  # The same page as PWG raster for IPP and as CUPS raster for the filter, as CUPS would pass it.
  "$rwrite" -w "$media" -r "$dpi" -s "$space" -p label -o "$page" "$width" "$height" &&
    "$rwrite" -r "$dpi" -s "$space" -p label -o "$tmp/$name.ras" "$width" "$height" || { fail "$name: raster"; continue; }
  # M22's own print mode dithers with a clock-seeded jitter: its pages are compared in mode 9.
  attrs= options=
  [ "$name" = m22 ] && attrs='ATTR keyword print-mode documents' options=PrintMode=9
  out=$(print_job "$name" "$page" image/pwg-raster "page-$name" "$attrs") || { fail "$name: Print-Job"; continue; }
  filter_stream "$driver" "$tmp/$name.ras" "$options" >"$tmp/$name.ref"
  cmp -s "$out" "$tmp/$name.ref" || fail "$name: app and filter streams differ ($(stat -c %s "$out") / $(stat -c %s "$tmp/$name.ref") bytes)"
done

# 2. Job attributes reach the stream: print-mode as PrintMode, print-darkness on the configured level.
page=$tmp/tspl.pwg
out=$(print_job tspl "$page" image/pwg-raster mode 'ATTR keyword print-mode threshold-50-grey
  ATTR integer print-darkness 47') || fail "print-mode job"
filter_stream kelvo-tspl "$tmp/tspl.ras" "PrintMode=0 Darkness=15" >"$tmp/mode.ref"
cmp -s "$out" "$tmp/mode.ref" || fail "print-mode threshold-50-grey and print-darkness 47 are not PrintMode=0 Darkness=15"
# print-speed in hundredths of mm/s, the label offsets in hundredths of mm (at 203 dpi: 8 dots a
# millimetre) and the media tracking.
out=$(print_job tspl "$page" image/pwg-raster offsets 'ATTR integer print-speed 5080
  ATTR collection media-col {
    MEMBER collection media-size { MEMBER integer x-dimension 10160 MEMBER integer y-dimension 15240 }
    MEMBER integer media-left-offset 200
    MEMBER integer media-top-offset 400
    MEMBER keyword media-tracking mark
  }') || fail "offsets job"
filter_stream kelvo-tspl "$tmp/tspl.ras" "PrintSpeed=2 Horizontal=16 Vertical=32 MediaTracking=2" >"$tmp/offsets.ref"
cmp -s "$out" "$tmp/offsets.ref" || fail "print-speed 5080, offsets 2 mm / 4 mm and mark tracking are not PrintSpeed=2 Horizontal=16 Vertical=32 MediaTracking=2"

# 3. The test label PNG, laid out by PAPPL, decodes cleanly.
out=$(print_job tspl "$label" image/png label) || fail "PNG job"
"$inspect" "$out" >"$tmp/label.txt" 2>&1 && grep -q '^tspl: .* 1 pages, 0 problems' "$tmp/label.txt" ||
  { cat "$tmp/label.txt" >&2; fail "the PNG job's stream"; }

# 4. CUPS's conformance tests. ipp-everywhere.test's "Required Operations and Attributes" also
# wants overrides-supported (page overrides), which PAPPL does not implement; any other miss fails.
for name in tspl m20; do
  uri=ipp://127.0.0.1:$port/ipp/print/$name
  (cd "$tests" && ipptool -t "$uri" ipp-2.0.test) >"$outdir/ipp-2.0-$name.txt" 2>&1 ||
    { grep -A8 FAIL "$outdir/ipp-2.0-$name.txt" >&2; fail "ipp-2.0.test on $name"; }
  (cd "$tests" && ipptool -t "$uri" ipp-everywhere.test) >"$outdir/ipp-everywhere-$name.txt" 2>&1
  missed=$(awk '/\[FAIL\]/ {t=$0} /EXPECTED:/ && t {print t " :: " $0}' "$outdir/ipp-everywhere-$name.txt" |
             grep -v 'Required Operations and Attributes .*EXPECTED: overrides-supported$')
  other=$(grep '\[FAIL\]' "$outdir/ipp-everywhere-$name.txt" | grep -vc 'Required Operations and Attributes')
  [ -z "$missed" ] && [ "$other" = 0 ] || { echo "$missed" >&2; fail "ipp-everywhere.test on $name"; }
done

# 5. No protocol configuration: the portable model says why it cannot print.
stop_app
KELVO_CONF=$tmp/missing.conf start_app
cat >"$tmp/reasons.test" <<TEST
{
  OPERATION Get-Printer-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri \$uri
  ATTR keyword requested-attributes printer-state-reasons
  STATUS successful-ok
}
TEST
for name in m20 tspl; do
  reasons=$(ipptool -tv "ipp://127.0.0.1:$port/ipp/print/$name" "$tmp/reasons.test" | sed -n 's/^ *printer-state-reasons (.*) = //p')
  want=$([ $name = m20 ] && echo other || echo none)
  [ "$reasons" = "$want" ] || fail "$name without configuration: printer-state-reasons $reasons, not $want"
done
curl -s "http://127.0.0.1:$port/kelvo/protocol-configuration" | grep -q "cannot print:</strong> protocol configuration $tmp/missing.conf: cannot be read" ||
  fail "the configuration page does not give the reason"
print_job m20 "$tmp/m20.pwg" image/pwg-raster no-config >/dev/null 2>"$tmp/no-config.txt"
grep -q "job no-config on m20: aborted (protocol configuration $tmp/missing.conf: cannot be read" "$tmp/no-config.txt" || fail "a job without configuration did not fail: $(cat "$tmp/no-config.txt")"
[ -s "$tmp/dev/m20/no-config.prn" ] && fail "a job without configuration sent bytes"
stop_app
start_app

# 6. A CUPS driverless queue on a private cupsd (root only: cupsd runs its backends as lp).
cupsd_pid=
if [ "$(id -u)" = 0 ] && command -v cupsd >/dev/null && [ -n "$label_pdf" ]; then
  c=$tmp/cups
  chmod 755 "$tmp"  # the filters run as lp
  mkdir -m 755 "$c" "$c/etc" "$c/cache" "$c/state" "$c/log" "$c/home"
  mkdir -m 1777 "$c/spool"
  cport=$((20000 + RANDOM % 40000))
  cat >"$c/etc/cups-files.conf" <<CONF
ServerRoot $c/etc
RequestRoot $c/spool
TempDir $c/spool
CacheDir $c/cache
StateDir $c/state
ErrorLog $c/log/error_log
AccessLog $c/log/access_log
PageLog $c/log/page_log
User lp
Group lp
SystemGroup root
Sandboxing Relaxed
CONF
  cat >"$c/etc/cupsd.conf" <<CONF
LogLevel debug
Listen 127.0.0.1:$cport
Browsing No
BrowseLocalProtocols none
DefaultAuthType None
WebInterface No
JobRetryLimit 0
ErrorPolicy abort-job
<Location />
  Order allow,deny
  Allow from 127.0.0.1
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
  cupsd -f -c "$c/etc/cupsd.conf" -s "$c/etc/cups-files.conf" >"$c/log/cupsd.out" 2>&1 &
  cupsd_pid=$!
  for _ in $(seq 100); do
    CUPS_SERVER=127.0.0.1:$cport lpstat -r 2>/dev/null | grep -q 'is running' && break
    sleep 0.1
  done
  (
    export CUPS_SERVER=127.0.0.1:$cport CUPS_SERVERROOT=$c/etc HOME=$c/home
    lpadmin -p driverless -E -v "ipp://127.0.0.1:$port/ipp/print/tspl" -m everywhere || exit 1
    for doc in "$tmp/tspl.pwg" "$label_pdf"; do
      lp -d driverless -t "cups-$(basename "$doc" | tr . -)" "$doc" >/dev/null || exit 1
    done
    for _ in $(seq 300); do [ -z "$(lpstat -o driverless)" ] && break; sleep 0.1; done
    [ -z "$(lpstat -o driverless)" ]
  ) || { tail -n 30 "$c/log/error_log" >&2; fail "the driverless CUPS queue"; }
  for _ in $(seq 100); do [ -s "$tmp/dev/tspl/cups-test-label-pdf.prn" ] && break; sleep 0.1; done
  # CUPS renders both documents again (through PDF) before it sends PWG raster: each stream
  # decodes as one clean page.
  for job in cups-tspl-pwg cups-test-label-pdf; do
    "$inspect" "$tmp/dev/tspl/$job.prn" 2>&1 | grep -q '^tspl: .* 1 pages, 0 problems' ||
      fail "the driverless queue's $job stream"
  done
  kill "$cupsd_pid"
  wait "$cupsd_pid" 2>/dev/null
  cupsd_pid=
else
  echo "note: the driverless CUPS queue needs root and cupsd"
fi

# 7. The web page: screenshot by a real browser, the form's darkness used by the next job and kept.
chrome=$(command -v chromium || command -v chromium-browser || true)
if [ -n "$chrome" ]; then
  sandbox=; [ "$(id -u)" = 0 ] && sandbox=--no-sandbox
  timeout 60 "$chrome" --headless --disable-gpu --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$tmp/chrome" $sandbox \
    --window-size=1000,1400 --screenshot="$outdir/printing-defaults.png" \
    "http://127.0.0.1:$port/tspl/printing" >"$tmp/chrome.txt" 2>&1
  [ -s "$outdir/printing-defaults.png" ] || { tail "$tmp/chrome.txt" >&2; fail "no screenshot of the web page"; }
  timeout 60 "$chrome" --headless --disable-gpu --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$tmp/chrome" $sandbox \
    --dump-dom "http://127.0.0.1:$port/tspl/printing" >"$tmp/printing.html" 2>>"$tmp/chrome.txt"
  grep -q 'name="print-darkness"' "$tmp/printing.html" || fail "the browser's page has no darkness setting"
else
  echo "note: no chromium, the page is fetched with curl only"
fi
curl -s -c "$tmp/cookies" "http://127.0.0.1:$port/tspl/printing" >"$tmp/form.html"
session=$(sed -n 's/.*name="session" value="\([0-9a-f]*\)".*/\1/p' "$tmp/form.html" | head -n 1)
[ -n "$session" ] || fail "the printing defaults form has no session field"
curl -s -b "$tmp/cookies" -o /dev/null -w '%{http_code}' --data "session=$session&print-darkness=100" \
  "http://127.0.0.1:$port/tspl/printing" >"$tmp/post.txt"
out=$(print_job tspl "$page" image/pwg-raster after-form) || fail "job after the form"
filter_stream kelvo-tspl "$tmp/tspl.ras" "Darkness=15" >"$tmp/form.ref"
cmp -s "$out" "$tmp/form.ref" || fail "the form's darkness (100%) is not Darkness=15 in the next job (HTTP $(cat "$tmp/post.txt"))"
stop_app
start_app
rm -f "$tmp/dev/tspl/"*.prn
out=$(print_job tspl "$page" image/pwg-raster after-restart) || fail "job after the restart"
cmp -s "$out" "$tmp/form.ref" || fail "the darkness set on the web page did not survive a restart"

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "kelvo-printer-app: ${#printers[@]} models, conformance, web page and restart checked"
