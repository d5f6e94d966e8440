// Gray2Bytes by print mode on the label and A4 benchmark pages, in nanoseconds per pixel.
// Pages come from $KELVO_BENCH_FIXTURES, else build/bench-fixtures beside the source tree
// (bench/fixtures.sh renders them).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench_pages.h"
#include "kelvo/languages.h"

using kvbench::fastest;
using kvbench::fixture_dir;
using kvbench::load;
using kvbench::Page;

namespace {

// Each registered case loads its page through load, which keeps it for later runs, and converts it
// once per iteration in the mode given by Arg. The function sums its own steady_clock spans and
// divides by pixels and iterations for ns_per_pixel. Clearing rows lies inside the span, so its
// cost is part of the figure. A missing fixture skips the case instead of ending the program.
void BM_Gray2Bytes(benchmark::State &state, const char *file) {
  const Page *page = load(file);
  if (page == nullptr) {
    state.SkipWithError((std::string("fixture missing: ") + fixture_dir() + "/" + file).c_str());
    return;
  }
  const auto mode = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> rows(size_t{page->widthBytes} * page->height);
  // Counts the white padding too: a row of 2481 pixels is held as 311 bytes of dots and counts as
  // 2488.
  const double pixels = double(page->widthBytes) * 8 * page->height;
  double ns = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::memset(rows.data(), 0, rows.size());
    Gray2Bytes(page->gray.data(), rows.data(), page->widthBytes, page->height, mode);
    benchmark::DoNotOptimize(rows.data());
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ns_per_pixel"] = ns / (pixels * double(state.iterations()));
  state.counters["pixels"] = pixels;
}

}  // namespace

BENCHMARK_CAPTURE(BM_Gray2Bytes, label, "label-4x6-203-w8.ras")
    ->Arg(0)->Arg(2)->Arg(4)->Arg(6)->Arg(7)->Arg(8)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(BM_Gray2Bytes, a4, "a4-300-w8.ras")
    ->Arg(0)->Arg(2)->Arg(4)->Arg(6)->Arg(7)->Arg(8)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

BENCHMARK_MAIN();
