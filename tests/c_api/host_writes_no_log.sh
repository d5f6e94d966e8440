#!/bin/bash
# A host application never gets a log or dump it did not ask for: the C program, run without
# KELVO_LOG_DIR, calls generators and frame builders and leaves /var/log/cups and its folder
# empty; asking with InitLogData writes the log; the filter logs there by itself. /var/log is a
# private tmpfs in a mount namespace, so nothing reaches the machine's own.
# usage: host_writes_no_log.sh C-API-PROGRAM FILTER
set -u
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "SKIP: a private /var/log needs root"; exit 77; }
  unshare -m --propagation private true 2>/dev/null || { echo "SKIP: no mount namespace"; exit 77; }
  exec unshare -m --propagation private bash "$0" --inside "$@"
fi
program=$(realpath "$2") filter=$(realpath "$3")
fail() { echo "FAIL: $*" >&2; exit 1; }
mount -t tmpfs tmpfs /var/log || { echo "SKIP: cannot mount a tmpfs"; exit 77; }
mkdir -m 755 /var/log/cups
work=$(mktemp -d /tmp/kelvo-host.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

env -u KELVO_LOG_DIR "$program" >out.txt 2>&1 || { cat out.txt; fail "the C program failed"; }
left=$(find /var/log "$work" -mindepth 1 ! -name out.txt ! -path /var/log/cups)
[ -z "$left" ] || fail "the library wrote files nobody asked for: $left"

env -u KELVO_LOG_DIR "$program" --log >out.txt 2>&1 || { cat out.txt; fail "the C program failed with --log"; }
grep -q "Gray2Bytes" /var/log/cups/MxxLog.log 2>/dev/null || fail "InitLogData did not start the log in /var/log/cups"
rm -f /var/log/cups/*

env -u KELVO_LOG_DIR "$filter" 1 user title 1 >/dev/null 2>&1
grep -q "Enter main" /var/log/cups/MxxLog.log 2>/dev/null || fail "the filter wrote no log to /var/log/cups"
echo "PASS: no file without asking; InitLogData and the filter log to /var/log/cups"
