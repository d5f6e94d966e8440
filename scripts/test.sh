#!/bin/bash
# Installs what is missing, builds a normal and an ASan+UBSan tree, and runs every test of both;
# then builds the fuzz targets with clang and runs each for a few seconds.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
jobs=$(nproc)
status=0
for variant in release asan; do
  dir="$top/build/$variant"
  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_WERROR=ON)
  [ "$variant" = asan ] && args+=(-DKELVO_SANITIZE=ON -DKELVO_BENCH=OFF)
  echo "== $variant build"
  "$top/scripts/build.sh" "$dir" "${args[@]}"
  echo "== $variant tests"
  ( cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600 ) || status=1
done
# The fuzz targets, built with clang, run a few seconds each on their seeds so that they keep building.
echo "== fuzz targets"
FUZZ_BUILD="$top/build/fuzz-check" "$top/fuzz/run.sh" --check 5 || status=1
exit $status
