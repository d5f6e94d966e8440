#!/bin/bash
# The subsystems link only downward: common <- image <- {languages, protocol} <- {filter, devmgmt}.
# Fails, naming the symbols, when a subsystem's objects reference a symbol that a subsystem it
# may not use defines.
#   layering.sh NAME=OBJECT:OBJECT... ...
set -eu
declare -A uses=(
  [common]=""
  [image]="common"
  [languages]="common image"
  [protocol]="common image"
  [filter]="common image languages protocol"
  [devmgmt]="common image protocol"
)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
names=()
for arg in "$@"; do
  name=${arg%%=*}
  IFS=: read -r -a objects <<<"${arg#*=}"
  [ -n "${uses[$name]+set}" ] || { echo "layering.sh: unknown subsystem $name" >&2; exit 2; }
  nm --defined-only --format=just-symbols "${objects[@]}" | sort -u >"$tmp/$name.defined"
  nm --undefined-only --format=just-symbols "${objects[@]}" | sort -u >"$tmp/$name.undefined"
  names+=("$name")
done
status=0
for name in "${names[@]}"; do
  for other in "${names[@]}"; do
    [ "$other" = "$name" ] && continue
    case " ${uses[$name]} " in *" $other "*) continue ;; esac
    wrong=$(comm -12 "$tmp/$name.undefined" "$tmp/$other.defined")
    if [ -n "$wrong" ]; then
      echo "$name uses what $other defines:"
      echo "$wrong" | c++filt | sed 's/^/  /'
      status=1
    fi
  done
done
[ $status = 0 ] && echo "layers sound: ${names[*]}"
exit $status
