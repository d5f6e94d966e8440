#!/bin/bash
# A real print server from install to printed job: installs the build into a temporary DESTDIR,
# starts a private cupsd on 127.0.0.1 that lists those PPDs and runs that filter, adds queues with
# lpadmin (-m from lpinfo -m, and -P), prints the test label with lp and job options, waits for
# the jobs and checks their final state, the printer data in the file: device and the filter's log.
# Cancels a held job too. Stops its cupsd by PID and removes everything it made. The portable
# queue's filter reads the protocol configuration CONF.
#
# usage: live_cupsd.sh BUILD-DIR TEST-LABEL.pdf CONF
set -u
build=$(realpath "${1:?usage: live_cupsd.sh BUILD-DIR TEST-LABEL.pdf CONF}")
label=$(realpath "${2:?usage: live_cupsd.sh BUILD-DIR TEST-LABEL.pdf CONF}")
conf=$(realpath "${3:?usage: live_cupsd.sh BUILD-DIR TEST-LABEL.pdf CONF}")

# cupsd starts its filters as lp and must own its folders: only root can run one.
[ "$(id -u)" = 0 ] || { echo "SKIP: a private cupsd needs root"; exit 77; }

fail() { echo "FAIL: $*" >&2; [ -n "${tmp:-}" ] && dump_logs; exit 1; }
dump_logs() {
  echo "--- cupsd error_log (last lines)" >&2
  grep -v -e '] envp\[' -e '] argv\[' "$tmp/log/error_log" 2>/dev/null | tail -n 60 >&2
  echo "--- filter log (last lines)" >&2
  tail -n 40 "$tmp/klog/MxxLog.log" >&2 2>/dev/null
}

tmp=$(mktemp -d /tmp/kelvo-cupsd.XXXXXX)
cupsd_pid=
cleanup() {
  if [ -n "$cupsd_pid" ]; then
    kill "$cupsd_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$cupsd_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$cupsd_pid" 2>/dev/null
    wait "$cupsd_pid" 2>/dev/null
  fi
  [ -n "${KELVO_KEEP_TMP:-}" ] && echo "kept $tmp" >&2 || rm -rf "$tmp"
}
trap cleanup EXIT
# The filters run as lp: every folder on their way must be readable, none writable by others.
chmod 755 "$tmp"

# 1. Install as a packager would.
DESTDIR="$tmp/root" cmake --install "$build" >"$tmp/install.txt" 2>&1 || { cat "$tmp/install.txt"; fail "cmake --install"; }
serverbin=$(cups-config --serverbin)
datadir=$(cups-config --datadir)
filter="$tmp/root$serverbin/filter/rastertokelvo"
ppddir=$(dirname "$(find "$tmp/root" -name kelvo-tspl.ppd | head -n 1)")
[ -x "$filter" ] || fail "no filter installed at $serverbin/filter"
[ "$(stat -c '%a %U' "$filter")" = "755 root" ] || fail "filter mode/owner: $(stat -c '%a %U' "$filter")"
[ "$(find "$ppddir" -name 'kelvo-*.ppd' | wc -l)" = 12 ] || fail "expected 12 installed PPDs in $ppddir"

# 2. A private server: its own ServerBin (CUPS's programs and the installed filter) and DataDir
#    (CUPS's data and the installed PPDs as its model folder).
mkdir -m 755 "$tmp/etc" "$tmp/bin" "$tmp/bin/filter" "$tmp/data" "$tmp/spool" "$tmp/cache" \
  "$tmp/state" "$tmp/log" "$tmp/klog" "$tmp/out" "$tmp/home" "$tmp/conf"
install -m 644 "$conf" "$tmp/conf/kelvo.conf"
for d in "$serverbin"/*; do [ "$(basename "$d")" = filter ] || ln -s "$d" "$tmp/bin/"; done
for f in "$serverbin"/filter/*; do ln -s "$f" "$tmp/bin/filter/"; done
ln -sf "$filter" "$tmp/bin/filter/rastertokelvo"
for d in "$datadir"/*; do [ "$(basename "$d")" = model ] || ln -s "$d" "$tmp/data/"; done
mkdir -m 755 "$tmp/data/model"
ln -s "$ppddir" "$tmp/data/model/kelvo"
chown lp "$tmp/klog"
chmod 1777 "$tmp/spool"

free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  return 1
}

start_cupsd() {
  port=$(free_port) || fail "no free port"
  cat >"$tmp/etc/cups-files.conf" <<EOF
ServerRoot $tmp/etc
ServerBin $tmp/bin
DataDir $tmp/data
RequestRoot $tmp/spool
TempDir $tmp/spool
CacheDir $tmp/cache
StateDir $tmp/state
ErrorLog $tmp/log/error_log
AccessLog $tmp/log/access_log
PageLog $tmp/log/page_log
FileDevice Yes
User lp
Group lp
SystemGroup root
Sandboxing Relaxed
SetEnv KELVO_LOG_DIR $tmp/klog
SetEnv KELVO_CONF $tmp/conf/kelvo.conf
EOF
  cat >"$tmp/etc/cupsd.conf" <<EOF
LogLevel debug
Listen 127.0.0.1:$port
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
EOF
  cupsd -f -c "$tmp/etc/cupsd.conf" -s "$tmp/etc/cups-files.conf" >"$tmp/log/cupsd.out" 2>&1 &
  cupsd_pid=$!
  export CUPS_SERVER="127.0.0.1:$port"
  # Client settings (lpoptions as root writes to the ServerRoot) stay in the temporary folder.
  export CUPS_SERVERROOT="$tmp/etc" HOME="$tmp/home"
  for _ in $(seq 100); do
    kill -0 "$cupsd_pid" 2>/dev/null || { wait "$cupsd_pid" 2>/dev/null; cupsd_pid=; return 1; }
    lpstat -r 2>/dev/null | grep -q 'is running' && return 0
    sleep 0.1
  done
  return 1
}
started=
for _ in 1 2 3; do start_cupsd && { started=1; break; }; done
[ -n "$started" ] || { cat "$tmp/log/cupsd.out" >&2; fail "cupsd did not start"; }

# 3. The installed PPDs are listed, and a queue is made from one of them.
lpinfo -m >"$tmp/models.txt" 2>&1 || fail "lpinfo -m: $(cat "$tmp/models.txt")"
listed=$(grep -c '^kelvo/kelvo-.*\.ppd Kelvo ' "$tmp/models.txt")
[ "$listed" = 12 ] || { cat "$tmp/models.txt" >&2; fail "lpinfo -m lists $listed kelvo PPDs, not 12"; }
lpadmin -p kelvo-tspl -E -v "file://$tmp/out/tspl.bin" -m kelvo/kelvo-tspl.ppd || fail "lpadmin -m"
lpadmin -p kelvo-escpos -E -v "file://$tmp/out/escpos.bin" -P "$ppddir/kelvo-escpos.ppd" || fail "lpadmin -P"
lpadmin -p kelvo-escpos -o Beeper-default=4 || fail "lpadmin -o Beeper-default=4"
lpoptions -p kelvo-tspl -o PrintSpeed=2 >/dev/null || fail "lpoptions"
lpadmin -p kelvo-m20 -E -v "file://$tmp/out/m20.bin" -m kelvo/kelvo-m20.ppd || fail "lpadmin -m kelvo-m20"
touch "$tmp/out/tspl.bin" "$tmp/out/escpos.bin" "$tmp/out/m20.bin"

submit() {  # submit QUEUE [lp options] -> prints the job id
  local queue=$1; shift
  local reply
  reply=$(lp -d "$queue" "$@" "$label" 2>&1) || fail "lp -d $queue: $reply"
  echo "$reply" | sed -n 's/^request id is [^ ]*-\([0-9][0-9]*\) .*/\1/p'
}
job_state() {  # job_state ID -> IPP job-state number
  cat >"$tmp/state.test" <<'EOF'
{
  OPERATION Get-Job-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR integer job-id $job_id
  ATTR name requesting-user-name root
  ATTR keyword requested-attributes job-state
  STATUS successful-ok
  DISPLAY job-state
}
EOF
  ipptool -c -d "job_id=$1" "ipp://$CUPS_SERVER/" "$tmp/state.test" 2>/dev/null | sed -n 2p
}
wait_done() {  # wait_done ID: until the job leaves the pending/held/processing states (60 s at most)
  local s
  for _ in $(seq 600); do
    s=$(job_state "$1")
    case "$s" in completed|canceled|aborted|7|8|9) echo "$s"; return ;; esac
    sleep 0.1
  done
  echo "timeout($s)"
}

# 4. Print with options on the command line, and with the defaults set by lpadmin and lpoptions.
#    One job after the other: each filter run starts the log afresh.
tspl_job=$(submit kelvo-tspl -o Darkness=12 -o MediaTracking=2)
[ -n "$tspl_job" ] || fail "lp gave no job id"
state=$(wait_done "$tspl_job")
case "$state" in completed|9) ;; *) fail "TSPL job ended as $state" ;; esac
tspl_log=$(cat "$tmp/klog/MxxLog.log" 2>/dev/null)
escpos_job=$(submit kelvo-escpos -o CashDrawer=3)
[ -n "$escpos_job" ] || fail "lp gave no job id"
state=$(wait_done "$escpos_job")
case "$state" in completed|9) ;; *) fail "ESC/POS job ended as $state" ;; esac

out="$tmp/out/tspl.bin"
[ -s "$out" ] || fail "the TSPL job wrote no printer data"
head -c 5 "$out" | grep -q '^SIZE ' || fail "TSPL data does not start with SIZE: $(head -c 40 "$out" | od -c | head -n 2)"
[ "$(tail -c 11 "$out" | od -An -tx1 | tr -d ' \n')" = 5052494e5420312c310d0a ] || fail "TSPL data does not end with PRINT 1,1"
grep -aq $'^DENSITY 12\r$' "$out" || fail "Darkness=12 did not reach the printer"
grep -aq $'^BLINE 3 mm,0 mm\r$' "$out" || fail "MediaTracking=2 did not reach the printer"
grep -aq $'^SPEED 2\r$' "$out" || fail "the lpoptions default PrintSpeed=2 did not reach the printer"
grep -aqE $'^SIZE 10[0-9]mm,152mm\r$' "$out" || fail "not the 4 x 6 in default label: $(head -n 1 "$out")"
for line in 'User Choose Darkness:12' 'User Choose MediaTracking:2' 'User Choose Speed:2' \
            'Default Darkness:8' 'Default Printer Model:161'; do
  echo "$tspl_log" | grep -q "$line" || { echo "$tspl_log" | tail -n 30 >&2; fail "filter log lacks '$line'"; }
done

out="$tmp/out/escpos.bin"
[ -s "$out" ] || fail "the ESC/POS job wrote no printer data"
start=$(head -c 16 "$out" | od -An -tx1 | tr -d ' \n')
[ "$start" = 1b401b4204011b700019ff1b700119ff ] || fail "ESC/POS job start is $start"
[ "$(tail -c 6 "$out" | od -An -tx1 | tr -d ' \n')" = 1d5642001b40 ] || fail "ESC/POS job does not end with cut and ESC @"

# 5. The portable M20: packet-protocol frames with sound checksums, one page of dots, darkness 12.
m20_job=$(submit kelvo-m20 -o Darkness=12)
[ -n "$m20_job" ] || fail "lp gave no job id"
state=$(wait_done "$m20_job")
case "$state" in completed|9) ;; *) fail "M20 job ended as $state" ;; esac
out="$tmp/out/m20.bin"
[ -s "$out" ] || fail "the M20 job wrote no printer data"
[ "$(head -c 2 "$out" | od -An -tx1 | tr -d ' \n')" = a31e ] || fail "M20 data does not start with a frame"
report=$(KELVO_CONF="$conf" "$build/tools/kelvo-inspect/kelvo-inspect" "$out" 2>&1) ||
  fail "kelvo-inspect refuses the M20 data: $report"
echo "$report" | grep -q '1 pages, 0 problems' || fail "M20 data: $report"
order=$(echo "$report" | awk '$1 ~ /^[0-9]+$/ { print $2 }' | uniq | tr '\n' ' ')
[ "$order" = "SPEED DARKNESS IMAGE FEED " ] || fail "M20 frames in the order $order"
# The darkness frame follows the 16-byte speed frame; its payload (11 bytes in) is 3, 12, 8.
[ "$(od -An -tx1 -j 27 -N 3 "$out" | tr -d ' \n')" = 030c08 ] || fail "Darkness=12 did not reach the M20"
grep -q 'Default Printer Model:1' "$tmp/klog/MxxLog.log" || fail "the filter did not take the M20 from the PPD"

# 6. IPP's print-darkness, as phones send it, reaches the filter and becomes the darkest TSPL
#    density; the speed of lpoptions stays.
: >"$tmp/out/tspl.bin"
ipp_job=$(submit kelvo-tspl -o print-darkness=100)
state=$(wait_done "$ipp_job")
case "$state" in completed|9) ;; *) fail "the print-darkness job ended as $state" ;; esac
grep -aq $'^DENSITY 15\r$' "$tmp/out/tspl.bin" || fail "print-darkness=100 is not DENSITY 15: $(grep -a DENSITY "$tmp/out/tspl.bin")"
grep -aq $'^SPEED 2\r$' "$tmp/out/tspl.bin" || fail "the lpoptions PrintSpeed=2 was lost"

# 7. A portable queue whose configuration the filter cannot read (root's, mode 0600) ends its job,
#    not leaving it stopped, with one ERROR line saying what to do, which CUPS shows as the job's
#    status; the next job of the queue ends the same way.
chmod 600 "$tmp/conf/kelvo.conf"
: >"$tmp/out/m20.bin"
noconf_job=$(submit kelvo-m20)
state=$(wait_done "$noconf_job")
case "$state" in completed|9) ;; *) fail "the portable job without configuration ended as $state" ;; esac
next_job=$(submit kelvo-m20)
state=$(wait_done "$next_job")
case "$state" in completed|9) ;; *) fail "the next portable job ended as $state" ;; esac
[ ! -s "$tmp/out/m20.bin" ] || fail "the portable job without configuration sent data"
chmod 644 "$tmp/conf/kelvo.conf"
message=$(lpstat -W completed -l -o kelvo-m20 | grep -A1 "^kelvo-m20-$noconf_job ")
echo "$message" | grep -q 'Status: The portable printer needs the values of its firmware .*cannot be read (Permission denied).*group lp, mode 0640' ||
  { echo "$message" >&2; fail "CUPS does not show the filter's line for the portable job"; }

# 8. A job on a stopped queue is held, and cancel removes it without printing.
cupsdisable kelvo-tspl || fail cupsdisable
: >"$tmp/out/tspl.bin"
held=$(submit kelvo-tspl)
cancel "$held" || fail "cancel $held"
state=$(wait_done "$held")
case "$state" in canceled|7) ;; *) fail "cancelled job ended as $state" ;; esac
[ ! -s "$tmp/out/tspl.bin" ] || fail "a cancelled job printed"

echo "PASS: lpinfo listed 12 PPDs; TSPL job $tspl_job, ESC/POS job $escpos_job and M20 job $m20_job completed; print-darkness job $ipp_job darkest; portable jobs $noconf_job and $next_job without configuration ended with their reason; job $held cancelled"
