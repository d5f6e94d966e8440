#!/bin/bash
# Prints a document through CUPS's own filter chain (cupsfilter) into printer data for one PPD,
# with a given rastertokelvo, without installing anything.
#
# usage: kelvo-cupsfilter.sh FILTER LOGDIR [cupsfilter options] -p PPD DOCUMENT >PRINTER-DATA
#
# cupsfilter only finds filters in its ServerBin and hands them a fixed environment, so this makes
# a private ServerBin: links to every CUPS filter and a small rastertokelvo that points
# KELVO_LOG_DIR at LOGDIR, passes on KELVO_CONF (the protocol configuration) and runs FILTER.
# Without a -m option the PPD's whole chain runs
# (-e -m printer/foo); "-m application/vnd.cups-raster" stops at the raster instead.
set -eu
filter=${1:?usage: kelvo-cupsfilter.sh FILTER LOGDIR [cupsfilter options] -p PPD DOCUMENT}
logdir=${2:?usage: kelvo-cupsfilter.sh FILTER LOGDIR [cupsfilter options] -p PPD DOCUMENT}
shift 2
filter=$(realpath "$filter")
mkdir -p "$logdir"
logdir=$(realpath "$logdir")
serverbin=$(cups-config --serverbin)

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-cupsfilter.XXXXXX")
trap 'rm -rf "$work"' EXIT
# CUPS runs only filters whose folder is not writable by others.
chmod 755 "$work"
mkdir -m 755 "$work/bin" "$work/bin/filter"
for f in "$serverbin"/filter/*; do
  ln -s "$f" "$work/bin/filter/"
done
rm -f "$work/bin/filter/rastertokelvo"
conf=; [ -n "${KELVO_CONF:-}" ] && conf="KELVO_CONF=$(printf %q "$(realpath "$KELVO_CONF")") "
printf '#!/bin/sh\n%sKELVO_LOG_DIR=%q exec %q "$@"\n' "$conf" "$logdir" "$filter" >"$work/bin/filter/rastertokelvo"
chmod 755 "$work/bin/filter/rastertokelvo"
printf 'ServerBin %s\n' "$work/bin" >"$work/cups-files.conf"

chain=(-e -m printer/foo)
for a in "$@"; do
  [ "$a" = -m ] && chain=()
done
cupsfilter -c "$work/cups-files.conf" "${chain[@]}" "$@"
