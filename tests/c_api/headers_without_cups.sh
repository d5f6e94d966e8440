#!/bin/bash
# Every public header but filter.h (the CUPS filter's entry points) and the umbrella kelvo.h
# compiles alone, as C99, where no CUPS header can be found: a host application that does not
# use CUPS types needs no CUPS headers.
# usage: headers_without_cups.sh CC INCLUDE-DIR
set -eu
cc=${1:?usage: headers_without_cups.sh CC INCLUDE-DIR}
inc=${2:?usage: headers_without_cups.sh CC INCLUDE-DIR}
tmp=$(mktemp -d /tmp/kelvo-headers.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/cups"
for h in cups.h raster.h ppd.h ipp.h file.h; do echo "#error a kelvo header included <cups/$h>" >"$tmp/cups/$h"; done
status=0 checked=0
for header in "$inc"/kelvo/*.h; do
  name=$(basename "$header")
  case "$name" in filter.h|kelvo.h) continue ;; esac
  checked=$((checked + 1))
  printf '#include <kelvo/%s>\nint main(void) { return 0; }\n' "$name" >"$tmp/use.c"
  if ! "$cc" -std=c99 -Wall -Wextra -Werror -pedantic -fsyntax-only -I"$tmp" -I"$inc" "$tmp/use.c"; then
    echo "FAIL: kelvo/$name needs a CUPS header"
    status=1
  fi
done
[ "$checked" -ge 5 ] || { echo "FAIL: only $checked headers found in $inc/kelvo"; exit 1; }
[ "$status" = 0 ] && echo "PASS: $checked headers compile without CUPS"
exit $status
