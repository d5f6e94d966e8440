#!/bin/bash
# The README's install and uninstall, for real, in a private mount namespace whose prefix, CUPS
# filter folder and /etc are copy-on-write overlays: nothing reaches the machine's own folders.
# cmake --install puts every file where it belongs (filter, library in GNUInstallDirs' folder,
# found at once through ldconfig, kelvo.pc, headers, PPDs, man pages), installs kelvo.conf for
# group lp, mode 0640, and never replaces it; a program builds with pkg-config alone and runs;
# the uninstall target refuses a DESTDIR and removes exactly what was installed and the folders
# the install created, leaving an edited kelvo.conf.
#
# usage: install_uninstall.sh BUILD-DIR CC "CFLAGS" PREFIX LIBDIR SYSCONFDIR MANDIR FILTER-DIR
set -u
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "SKIP: installing into the system's folders needs root"; exit 77; }
  unshare -m --propagation private true 2>/dev/null || { echo "SKIP: no mount namespace"; exit 77; }
  exec unshare -m --propagation private bash "$0" --inside "$@"
fi
shift
build=$(realpath "$1") cc=$2 cflags=$3 prefix=$4 libdir=$5 sysconfdir=$6 mandir=$7 filterdir=$8

fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d /tmp/kelvo-install.XXXXXX)
# The build tree's install records belong to real installs: put them back afterwards.
records=(install_manifest.txt kelvo_installed_files.txt kelvo_install_state.cmake)
mkdir "$tmp/records"
for r in "${records[@]}"; do [ -e "$build/$r" ] && cp -p "$build/$r" "$tmp/records/"; done
cleanup() {
  for r in "${records[@]}"; do
    rm -f "$build/$r"
    [ -e "$tmp/records/$r" ] && cp -p "$tmp/records/$r" "$build/"
  done
  for m in "${mounted[@]}"; do umount "$m" 2>/dev/null; done
  rm -rf "$tmp"
}
mounted=()
trap cleanup EXIT

# Overlays over the prefix, the filter folder's nearest existing folder and /etc (ld.so.cache).
existing() { local d=$1; while [ ! -d "$d" ]; do d=$(dirname "$d"); done; echo "$d"; }
n=0
for dir in "$prefix" "$(existing "$filterdir")" "$(existing "$sysconfdir")" /etc; do
  covered=
  for m in "${mounted[@]}"; do case "$dir/" in "$m"/*) covered=1 ;; esac; done
  [ -n "$covered" ] && continue
  n=$((n + 1))
  mkdir -p "$tmp/ov$n/upper" "$tmp/ov$n/work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$tmp/ov$n/upper,workdir=$tmp/ov$n/work" "$dir" ||
    { echo "SKIP: no overlay file system"; exit 77; }
  mounted+=("$dir")
done

snapshot() { find "$prefix" "$(existing "$filterdir")" "$(existing "$sysconfdir")" -printf '%p %y %m %u %g\n' | sort -u; }
before=$(snapshot)
conf="$sysconfdir/kelvo/kelvo.conf"

install() {  # install LOG: cmake --install as the README says
  cmake --install "$build" >"$1" 2>&1 || { cat "$1" >&2; fail "cmake --install"; }
}
uninstall() {  # uninstall LOG: the README's uninstall
  cmake --build "$build" --target uninstall >"$1" 2>&1
}

# 0. The prefix is the configured one: another given to cmake --install is refused.
if cmake --install "$build" --prefix "$tmp/elsewhere" >"$tmp/prefix.txt" 2>&1; then fail "cmake --install --prefix ran"; fi
tr -s ' \n' '  ' <"$tmp/prefix.txt" | grep -q "configure it with -DCMAKE_INSTALL_PREFIX=$tmp/elsewhere" || { cat "$tmp/prefix.txt"; fail "no reason for refusing --prefix"; }
[ ! -e "$tmp/elsewhere" ] && [ "$(snapshot)" = "$before" ] || fail "the refused install wrote files"

# 1. Install into the running system.
install "$tmp/install1.txt"
[ "$(stat -c '%a %U' "$filterdir/rastertokelvo")" = "755 root" ] || fail "filter: $(stat -c '%a %U' "$filterdir/rastertokelvo")"
[ -f "$libdir/libkelvo.so.0" ] || fail "no libkelvo.so.0 in $libdir"
ldconfig -p | grep -q "libkelvo.so.0 .*=> $libdir/libkelvo.so.0\$" || fail "ldconfig did not run: libkelvo.so.0 not in the cache"
[ "$(find "$prefix/share/ppd/kelvo" -name 'kelvo-*.ppd' | wc -l)" = 12 ] || fail "not 12 PPDs in $prefix/share/ppd/kelvo"
[ "$(stat -c '%a %U %G' "$conf")" = "640 root lp" ] || fail "kelvo.conf: $(stat -c '%a %U %G' "$conf"), not 640 root lp"
[ -f "$conf.template" ] || fail "no template beside kelvo.conf"
for page in "8 rastertokelvo" "1 kelvo-inspect" "3 libkelvo" "5 kelvo.conf"; do
  # shellcheck disable=SC2086
  w=$(MANWIDTH=80 man --warnings -M "$mandir" $page 2>&1 >/dev/null) || fail "man $page: not installed"
  [ -z "$w" ] || fail "man $page: $w"
done

# 2. kelvo.pc holds what a compile needs and nothing more; a program builds with it and runs
#    without any library path of its own.
pc=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs kelvo) || fail "pkg-config kelvo"
case "$pc" in *cups*|*-lz*|*cjson*|*-lm*) fail "kelvo.pc names private libraries: $pc" ;; esac
cat >"$tmp/app.c" <<'C'
#include <kelvo/common.h>
#include <kelvo/languages.h>
#include <stdio.h>
#include <string.h>
int main(void) {
  static unsigned char page[320 * 239];
  JobSettings s;
  DynamicArray *out;
  memset(page, 0, sizeof page);
  initJobSettings(&s, 320, 239, 203);
  out = getTSPLPrintData(page, 320, 239, &s);
  if (out == NULL) return 1;
  fwrite(out->data, 1, 16, stdout);
  dynamic_array_free(out);
  return 0;
}
C
# shellcheck disable=SC2086
"$cc" -std=c99 $cflags "$tmp/app.c" $pc -o "$tmp/app" || fail "cc app.c \$(pkg-config --cflags --libs kelvo)"
[ "$("$tmp/app" | head -n 1 | tr -d '\r')" = "SIZE 40mm,30mm" ] || fail "the program's label: $("$tmp/app" | head -c 40)"

# 3. A re-install keeps the administrator's kelvo.conf.
echo "# the administrator's values" >>"$conf"
edited=$(cat "$conf")
install "$tmp/install2.txt"
[ "$(cat "$conf")" = "$edited" ] || fail "a re-install replaced kelvo.conf"
grep -q "Keeping: $conf" "$tmp/install2.txt" || fail "the re-install does not say it kept kelvo.conf"

# 4. A staging install for a package: its files are in DESTDIR; uninstall refuses DESTDIR.
DESTDIR="$tmp/stage" cmake --install "$build" >"$tmp/stage.txt" 2>&1 || { cat "$tmp/stage.txt"; fail "DESTDIR install"; }
[ -f "$tmp/stage$libdir/libkelvo.so.0" ] || fail "DESTDIR install has no library"
[ "$(stat -c '%a %G' "$tmp/stage$conf")" = "640 lp" ] || fail "DESTDIR install: kelvo.conf not 640, group lp"
[ -f "$tmp/stage$conf.template" ] || fail "DESTDIR install: no template"
[ ! -e "$tmp/stage$tmp" ] || fail "DESTDIR install wrote into \$DESTDIR\$DESTDIR"
if DESTDIR="$tmp/stage" uninstall "$tmp/un-destdir.txt"; then fail "uninstall ran for DESTDIR"; fi
grep -q "not one into" "$tmp/un-destdir.txt" || { cat "$tmp/un-destdir.txt"; fail "no reason for refusing DESTDIR"; }
[ -f "$libdir/libkelvo.so.0" ] || fail "the refused uninstall removed files"

# 5. Uninstall: everything goes but the edited kelvo.conf and its folder.
uninstall "$tmp/un1.txt" || { cat "$tmp/un1.txt"; fail "uninstall"; }
[ "$(cat "$conf" 2>/dev/null)" = "$edited" ] || fail "uninstall removed the edited kelvo.conf"
ldconfig -p | grep -q libkelvo && fail "libkelvo still in the ld.so cache"
rm "$conf" && rmdir "$(dirname "$conf")" || fail "more than kelvo.conf left in $(dirname "$conf")"
[ "$(snapshot)" = "$before" ] || { diff <(echo "$before") <(snapshot) >&2; fail "uninstall left files or folders"; }
if uninstall "$tmp/un-again.txt"; then fail "a second uninstall ran"; fi

# 6. Install and uninstall again, kelvo.conf untouched: the folders are exactly as before.
install "$tmp/install3.txt"
uninstall "$tmp/un2.txt" || { cat "$tmp/un2.txt"; fail "uninstall"; }
[ "$(snapshot)" = "$before" ] || { diff <(echo "$before") <(snapshot) >&2; fail "install + uninstall changed the folders"; }

echo "PASS: installed into $prefix, $filterdir and $sysconfdir, built a program with pkg-config, uninstalled exactly"
