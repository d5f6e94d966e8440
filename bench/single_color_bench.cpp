// kv_cq_img2bin in print mode 6 on the A4 benchmark page fitted to a 1664-dot print head, in
// nanoseconds per pixel of the fitted page. Pages come from $KELVO_BENCH_FIXTURES, else
// build/bench-fixtures beside the source tree (bench/fixtures.sh renders them).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_pages.h"
#include "kelvo/image.h"

namespace {

constexpr uint32_t kHeadDots = 1664;

// The page scaled to kHeadDots wide by nearest neighbour, keeping its aspect.
struct Fitted {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> gray;
};

Fitted fit(const kvbench::Page &page) {
  Fitted f;
  const size_t src_w = size_t{page.widthBytes} * 8;
  f.width = kHeadDots;
  f.height = static_cast<int32_t>(size_t{page.height} * kHeadDots / src_w);
  f.gray.resize(size_t{kHeadDots} * static_cast<size_t>(f.height));
  for (int32_t y = 0; y < f.height; ++y) {
    const size_t sy = static_cast<size_t>(y) * src_w / kHeadDots;
    for (uint32_t x = 0; x < kHeadDots; ++x) {
      f.gray[static_cast<size_t>(y) * kHeadDots + x] = page.gray[sy * src_w + size_t{x} * src_w / kHeadDots];
    }
  }
  return f;
}

void BM_KvCqImg2Bin(benchmark::State &state, const char *file) {
  const kvbench::Page *page = kvbench::load(file);
  if (page == nullptr) {
    state.SkipWithError((std::string("fixture missing: ") + kvbench::fixture_dir() + "/" + file).c_str());
    return;
  }
  const Fitted fitted = fit(*page);
  const auto mode = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> work(fitted.gray.size());
  const double pixels = double(fitted.width) * fitted.height;
  double ns = 0;
  for (auto _ : state) {
    std::memcpy(work.data(), fitted.gray.data(), work.size());
    std::srand(1);
    const auto start = std::chrono::steady_clock::now();
    const int32_t status = kv_cq_img2bin(work.data(), fitted.width, fitted.height, mode);
    benchmark::DoNotOptimize(work.data());
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) state.SkipWithError("kv_cq_img2bin failed");
  }
  state.counters["ns_per_pixel"] = ns / (pixels * double(state.iterations()));
  state.counters["pixels"] = pixels;
}

}  // namespace

BENCHMARK_CAPTURE(BM_KvCqImg2Bin, a4_fitted, "a4-300-w8.ras")
    ->Arg(6)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", kvbench::fastest);

BENCHMARK_MAIN();
