// The portable print job's image steps on the A4 page: bitmapZoom of the whole page to the M20's
// 1664 dots (ns per target pixel), kv_cq_img2bin in mode 6 on the fitted page (ns per pixel), and
// the print job's whole page (ms).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bench_pages.h"
#include "kelvo/image.h"
#include "kelvo/protocol.h"

namespace {

const std::filesystem::path kTop = std::filesystem::path(__FILE__).parent_path().parent_path();

struct GreyPage {
  uint32_t width = 0, height = 0;
  const std::vector<uint8_t> &px;
};

// The A4 300 dpi fixture, read as the page loop reads it.
const GreyPage &a4_page() {
  static const GreyPage page = [] {
    const kvbench::Page *p = kvbench::load("a4-300-w8.ras");
    if (p == nullptr) {
      std::fprintf(stderr, "missing %s/a4-300-w8.ras: run bash bench/fixtures.sh\n", kvbench::fixture_dir().c_str());
      std::exit(1);
    }
    return GreyPage{p->widthBytes * 8, p->height, p->gray};
  }();
  return page;
}

// A4 at 300 dpi to 1664 x 2353, the M20's content size for it.
void BM_BitmapZoomA4To1664(benchmark::State &state) {
  const GreyPage &p = a4_page();
  const uint32_t tw = 1664, th = 2353;
  for (auto _ : state) {
    uint8_t *z = bitmapZoom(p.px.data(), p.width, p.height, tw, th);
    benchmark::DoNotOptimize(z);
    std::free(z);
  }
  state.counters["ns/pixel"] = benchmark::Counter(static_cast<double>(tw) * th * state.iterations(),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BitmapZoomA4To1664)->Unit(benchmark::kMillisecond);

// Print mode 9's conversion on the page fitted to the M20 (1664 x 3286).
void BM_KvCqImg2binMode6(benchmark::State &state) {
  const GreyPage &p = a4_page();
  uint32_t w = 0, h = 0;
  uint8_t *canvas = driveBitmapZoomToM20(p.px.data(), p.width, p.height, &w, &h);
  std::vector<uint8_t> fitted(canvas, canvas + static_cast<size_t>(w) * h), work(fitted.size());
  std::free(canvas);
  for (auto _ : state) {
    std::memcpy(work.data(), fitted.data(), fitted.size());
    benchmark::DoNotOptimize(kv_cq_img2bin(work.data(), static_cast<int32_t>(w), static_cast<int32_t>(h), 6));
  }
  state.counters["ns/pixel"] = benchmark::Counter(static_cast<double>(w) * h * state.iterations(),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_KvCqImg2binMode6)->Unit(benchmark::kMillisecond);

// The whole print job of the A4 page to the M20 in a print mode, in process.
void BM_PrintJobM20(benchmark::State &state) {
  if (kvLoadProtocolConfig((kTop / "tests/protocol/data/kelvo-test.conf").c_str()) != 0) {
    state.SkipWithError(kvGetProtocolConfigError());
    return;
  }
  setenv("KELVO_LOG_DIR", "/tmp", 0);
  const GreyPage &p = a4_page();
  std::vector<uint8_t> page = p.px;
  JobSettings s{};
  s.printMode = static_cast<int16_t>(state.range(0));
  for (auto _ : state) {
    DynamicArray *a = getKVProtocolPrintData(page.data(), p.width, p.height, &s, 1);
    benchmark::DoNotOptimize(a);
    dynamic_array_free(a);
  }
}
BENCHMARK(BM_PrintJobM20)->Arg(10)->Arg(9)->Arg(11)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
