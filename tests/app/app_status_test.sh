#!/bin/bash
# kelvo-printer-app with a portable printer on a kelvo:// link to the printer simulator:
#   1. the simulator reports no paper and a low battery: printer-state-reasons says media-empty and
#      the battery's marker level is the printer's;
#   2. a job fails with the printer's reason and no page reaches the printer;
#   3. with paper (and the lid closed), the job prints: the simulator receives the page.
#
# usage: app_status_test.sh BUILD-DIR TEST-LABEL.png [SIMULATOR]
set -u
build=$(realpath "${1:?usage: app_status_test.sh BUILD-DIR TEST-LABEL.png [SIMULATOR]}")
label=$(realpath "${2:?}")
app=$build/tools/kelvo-printer-app/kelvo-printer-app
sim=${3:-$build/tests/device/kelvo-printer-sim}
src=$(cd "$(dirname "$0")/../.." && pwd)
export KELVO_CONF=${KELVO_CONF:-$src/tests/protocol/data/kelvo-test.conf}

command -v ipptool >/dev/null || { echo "SKIP: no ipptool (cups-ipp-utils)"; exit 77; }
[ -x "$app" ] || { echo "SKIP: kelvo-printer-app not built (no libpappl-dev)"; exit 77; }
[ -x "$sim" ] || { echo "FAIL: no printer simulator at $sim" >&2; exit 1; }

tmp=$(mktemp -d /tmp/kelvo-app-status.XXXXXX)
export KELVO_LOG_DIR=$tmp/klog TMPDIR=$tmp
mkdir -p "$KELVO_LOG_DIR" "$tmp/pages"
app_pid= sim_pid=
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
cleanup() {
  stop "$app_pid"
  stop "$sim_pid"
  if [ "$failures" -gt 0 ]; then grep -v '^D' "$tmp/app.log" | tail -n 30 >&2; cat "$tmp/sim.err" >&2; fi
  [ -n "${KELVO_KEEP_TMP:-}" ] && echo "kept $tmp" >&2 || rm -rf "$tmp"
}
trap cleanup EXIT

# The simulator answers the state questions from this file: state bits (2: no paper) and battery %.
echo "2 12" >"$tmp/status"
"$sim" --tcp 0 --out "$tmp/pages" --status-file "$tmp/status" >"$tmp/sim.out" 2>"$tmp/sim.err" &
sim_pid=$!
for _ in $(seq 50); do [ -s "$tmp/sim.out" ] && break; sleep 0.1; done
address=$(head -n 1 "$tmp/sim.out")
[ -n "$address" ] || { cat "$tmp/sim.err" >&2; echo "FAIL: the simulator did not start" >&2; exit 1; }

for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  "$app" server -p "$port" -H 127.0.0.1 -s "$tmp/state" -d "$build/ppd" -f "$build/rastertokelvo" -l "$tmp/app.log" \
    -a "m20=kelvo-m20,kelvo://$address" >"$tmp/app.out" 2>&1 &
  app_pid=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break 2
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  stop "$app_pid"
  app_pid=
done
[ -n "$app_pid" ] || { cat "$tmp/app.out" >&2; echo "FAIL: kelvo-printer-app did not start" >&2; exit 1; }
uri=ipp://127.0.0.1:$port/ipp/print/m20

cat >"$tmp/attrs.test" <<TEST
{
  OPERATION Get-Printer-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri \$uri
  ATTR keyword requested-attributes printer-state-reasons,marker-names,marker-levels
  STATUS successful-ok
}
TEST
# attr NAME: the value ipptool shows for the printer attribute NAME.
attr() { sed -n "s/^ *$1 (.*) = //p" "$tmp/attrs.txt"; }

# PAPPL asks the driver for the state only now and then; ask until it shows.
for _ in $(seq 30); do
  ipptool -tv "$uri" "$tmp/attrs.test" >"$tmp/attrs.txt"
  [[ $(attr printer-state-reasons) == *media-empty* ]] && break
  sleep 0.2
done
[[ $(attr printer-state-reasons) == *media-empty* ]] || fail "no paper: printer-state-reasons $(attr printer-state-reasons)"
[ "$(attr marker-names)" = "Paper,Battery" ] || fail "marker-names $(attr marker-names)"
[ "$(attr marker-levels)" = "0,12" ] || fail "no paper, battery 12 %: marker-levels $(attr marker-levels)"

# print NAME: prints the test label as job NAME; prints its final state and message.
print() {
  cat >"$tmp/job.test" <<TEST
{
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri \$uri
  ATTR name requesting-user-name test
  ATTR name job-name $1
  ATTR mimeMediaType document-format image/png
  FILE $label
  STATUS successful-ok
}
TEST
  local id state
  id=$(ipptool -tv "$uri" "$tmp/job.test" | sed -n 's/^ *job-id (integer) = //p' | head -n 1)
  [ -n "$id" ] || { echo "no job"; return; }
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
  for _ in $(seq 300); do
    ipptool -tv "$uri" "$tmp/state.test" >"$tmp/job.txt"
    state=$(sed -n 's/^ *job-state (enum) = //p' "$tmp/job.txt")
    case $state in completed | canceled | aborted) break ;; esac
    sleep 0.05
  done
  echo "$state: $(sed -n 's/^ *job-state-message (.*) = //p' "$tmp/job.txt")"
}

result=$(print no-paper)
[[ $result == "aborted: Lack Paper;"* ]] || fail "a job without paper: $result"
[ -z "$(ls "$tmp/pages")" ] || fail "a job without paper sent a page"

echo "0 80" >"$tmp/status"
result=$(print with-paper)
[[ $result == completed:* ]] || fail "a job with paper: $result"
[ -n "$(ls "$tmp/pages")" ] || fail "a job with paper reached the simulator without a page"
ipptool -tv "$uri" "$tmp/attrs.test" >"$tmp/attrs.txt"
[[ $(attr printer-state-reasons) != *media-empty* ]] || fail "with paper: printer-state-reasons $(attr printer-state-reasons)"
[ "$(attr marker-levels)" = "100,80" ] || fail "with paper, battery 80 %: marker-levels $(attr marker-levels)"

[ "$failures" -eq 0 ] && echo "app status: all passed"
exit $((failures > 0))
