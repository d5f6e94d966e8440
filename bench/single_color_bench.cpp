// kv_cq_img2bin in print mode 6 on the A4 benchmark page fitted to a 1664-dot print head, in
// nanoseconds per pixel of the fitted page. Pages come from $KELVO_BENCH_FIXTURES, else
// build/bench-fixtures beside the source tree (bench/fixtures.sh renders them).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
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

// The fitted page of a fixture, made once; null, with the benchmark skipped, when it is missing.
const Fitted *fitted_page(benchmark::State &state, const char *file) {
  static std::map<std::string, Fitted> pages;
  if (auto it = pages.find(file); it != pages.end()) return &it->second;
  const kvbench::Page *page = kvbench::load(file);
  if (page == nullptr) {
    state.SkipWithError((std::string("fixture missing: ") + kvbench::fixture_dir() + "/" + file).c_str());
    return nullptr;
  }
  return &pages.emplace(file, fit(*page)).first->second;
}

void BM_KvCqImg2Bin(benchmark::State &state, const char *file) {
  const Fitted *page = fitted_page(state, file);
  if (page == nullptr) return;
  const Fitted &fitted = *page;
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

// The fitted page as A, R, G, B pixels whose four bytes are the grey value, as the protocol job
// hands a grey canvas to the conversions.
std::vector<uint8_t> argb_of(const Fitted &f) {
  std::vector<uint8_t> argb(f.gray.size() * 4);
  for (size_t i = 0; i < f.gray.size(); ++i) std::memset(&argb[4 * i], f.gray[i], 4);
  return argb;
}

// The other single-colour steps of a page: 0 gray, 1 grayRGBA2SingleColor, 2 argb2SingleGray,
// 3 kv_BinImg2PrinterData of the 0/255 result of mode 6.
void BM_SingleColorStep(benchmark::State &state, const char *file) {
  const Fitted *page = fitted_page(state, file);
  if (page == nullptr) return;
  const Fitted &fitted = *page;
  const std::vector<uint8_t> argb = argb_of(fitted);
  std::vector<uint8_t> out(argb.size()), grey(fitted.gray.size()), bits(fitted.gray.size() / 8);
  std::vector<uint8_t> dots = fitted.gray;
  std::srand(1);
  kv_cq_img2bin(dots.data(), fitted.width, fitted.height, 6);
  const auto step = state.range(0);
  const double pixels = double(fitted.width) * fitted.height;
  double ns = 0;
  for (auto _ : state) {
    std::memset(bits.data(), 0, bits.size());
    const auto start = std::chrono::steady_clock::now();
    if (step == 0) gray(argb.data(), fitted.width, fitted.height, out.data());
    if (step == 1) grayRGBA2SingleColor(argb.data(), fitted.width, fitted.height, bits.data(), 222);
    if (step == 2) argb2SingleGray(argb.data(), fitted.width, fitted.height, grey.data());
    if (step == 3) {
      uint32_t length = 0;
      std::free(kv_BinImg2PrinterData(dots.data(), fitted.width, fitted.height, &length));
    }
    benchmark::ClobberMemory();
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ns_per_pixel"] = ns / (pixels * double(state.iterations()));
}

}  // namespace

BENCHMARK_CAPTURE(BM_SingleColorStep, a4_fitted, "a4-300-w8.ras")
    ->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", kvbench::fastest);
BENCHMARK_CAPTURE(BM_KvCqImg2Bin, a4_fitted, "a4-300-w8.ras")
    ->Arg(6)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", kvbench::fastest);

BENCHMARK_MAIN();
