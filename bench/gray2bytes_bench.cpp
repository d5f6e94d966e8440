// Gray2Bytes by print mode on the label and A4 benchmark pages, in nanoseconds per pixel.
// Pages come from $KELVO_BENCH_FIXTURES, else build/bench-fixtures beside the source tree
// (bench/fixtures.sh renders them).
#include <benchmark/benchmark.h>
#include <cups/raster.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kelvo/languages.h"

namespace {

struct Page {
  uint32_t widthBytes = 0;
  uint32_t height = 0;
  std::vector<uint8_t> gray;  // widened to widthBytes * 8 with white
};

std::string fixture_dir() {
  if (const char *dir = std::getenv("KELVO_BENCH_FIXTURES"); dir != nullptr && *dir != '\0') return dir;
  std::string src = __FILE__;  // .../bench/gray2bytes_bench.cpp
  src = src.substr(0, src.rfind('/'));
  return src.substr(0, src.rfind('/')) + "/build/bench-fixtures";
}

// The first page of an 8-bit grey raster, widened to a multiple of 8 as the page loop does.
const Page *load(const std::string &name) {
  static std::map<std::string, Page> pages;
  if (auto it = pages.find(name); it != pages.end()) return &it->second;
  const std::string path = fixture_dir() + "/" + name;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return nullptr;
  cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_READ);
  cups_page_header2_t h;
  Page page;
  if (ras != nullptr && cupsRasterReadHeader2(ras, &h) && h.cupsBitsPerPixel == 8 && h.cupsWidth > 0) {
    page.widthBytes = (h.cupsWidth + 7) / 8;
    page.height = h.cupsHeight;
    const size_t width = size_t{page.widthBytes} * 8;
    page.gray.assign(width * page.height, 255);
    std::vector<uint8_t> row(h.cupsBytesPerLine);
    for (uint32_t y = 0; y < page.height; ++y) {
      if (cupsRasterReadPixels(ras, row.data(), h.cupsBytesPerLine) == 0) break;
      std::memcpy(&page.gray[y * width], row.data(), h.cupsWidth);
    }
  }
  if (ras != nullptr) cupsRasterClose(ras);
  close(fd);
  if (page.gray.empty()) return nullptr;
  return &pages.emplace(name, std::move(page)).first->second;
}

void BM_Gray2Bytes(benchmark::State &state, const char *file) {
  const Page *page = load(file);
  if (page == nullptr) {
    state.SkipWithError((std::string("fixture missing: ") + fixture_dir() + "/" + file).c_str());
    return;
  }
  const auto mode = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> rows(size_t{page->widthBytes} * page->height);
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

const bool kLogDir = [] {
  static char dir[] = "/tmp/kelvo-bench-XXXXXX";
  if (std::getenv("KELVO_LOG_DIR") == nullptr && mkdtemp(dir) != nullptr) setenv("KELVO_LOG_DIR", dir, 1);
  return true;
}();

}  // namespace

// With --benchmark_repetitions=N the fastest run is reported too: on a shared machine it is the
// figure closest to one free core.
double fastest(const std::vector<double> &v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

BENCHMARK_CAPTURE(BM_Gray2Bytes, label, "label-4x6-203-w8.ras")
    ->Arg(0)->Arg(2)->Arg(4)->Arg(6)->Arg(7)->Arg(8)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(BM_Gray2Bytes, a4, "a4-300-w8.ras")
    ->Arg(0)->Arg(2)->Arg(4)->Arg(6)->Arg(7)->Arg(8)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

BENCHMARK_MAIN();
