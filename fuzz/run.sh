#!/bin/bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 60):
#   fuzz/run.sh [SECONDS] [TARGET...]
# Corpora grow in build/fuzz/corpus/<target> (seeded from fuzz/corpus/<target>); crashes land in
# build/fuzz/crashes/. FUZZ_CPUS (a taskset list, default every processor) and FUZZ_JOBS (default
# 6, at most the processors) bound the cores used. Exits 1, saying why, when it cannot build or run a
# target, or when a target ran without reporting coverage; "no findings" is only said of a target
# that ran. Not part of the CI.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}; shift || true
dir=${FUZZ_BUILD:-$top/build/fuzz}
processors=$(nproc)
cpus=${FUZZ_CPUS:-0-$((processors - 1))}
jobs=${FUZZ_JOBS:-$((processors < 6 ? processors : 6))}
fail() { echo "fuzz/run.sh: $*" >&2; exit 1; }
command -v "${CXX:-clang++}" >/dev/null || fail "${CXX:-clang++} is missing: the fuzz targets need clang"
taskset -c "$cpus" true 2>/dev/null || fail "cannot run on processors $cpus (this machine has $processors); set FUZZ_CPUS"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(raster_page_fuzz huffman_decode_fuzz protocol_stream_fuzz inspect_fuzz settings_ppd_fuzz
  reply_entry_fuzz reply_json_input_fuzz)

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVO_FUZZ=ON -DKELVO_TESTS=OFF -DKELVO_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$jobs" --target "${targets[@]}"

export KELVO_CONF=$top/tests/protocol/data/kelvo-test.conf
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/fuzz/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$dir/crashes"
status=0
for t in "${targets[@]}"; do
  corpus=$dir/corpus/$t
  mkdir -p "$corpus"
  seeds=()
  [ -d "$top/fuzz/corpus/$t" ] && seeds=("$top/fuzz/corpus/$t")
  echo "== $t: ${seconds}s on cpus $cpus, $jobs workers"
  # Fork mode keeps fuzzing past a finding; libcups may ask for a few GiB of address space for
  # a crafted line length, which is not a finding of ours.
  (cd "$dir/crashes" && taskset -c "$cpus" "$dir/fuzz/$t" "$corpus" "${seeds[@]}" \
    -max_total_time="$seconds" -fork="$jobs" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
    -timeout=10 -rss_limit_mb=3072 -malloc_limit_mb=8192 -max_len=65536 -close_fd_mask=3 \
    -artifact_prefix="$dir/crashes/$t-" >"$dir/$t.log" 2>&1) || true
  if ! grep -q "cov: " "$dir/$t.log"; then
    echo "fuzz/run.sh: $t did not run (no coverage reported); its log, $dir/$t.log, ends:" >&2
    tail -n 5 "$dir/$t.log" >&2
    status=1
    continue
  fi
  grep "cov: " "$dir/$t.log" | tail -n 1
  ls "$dir/crashes" | grep -E "^$t-(crash|timeout|oom|leak)-" || echo "no findings"
done
exit $status
