// Benchmark pages and helpers shared by the Google Benchmark programs: the rendered fixtures,
// read as the page loop reads them, and a private log directory.
#pragma once

#include <cups/raster.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace kvbench {

struct Page {
  uint32_t widthBytes = 0;
  uint32_t height = 0;
  std::vector<uint8_t> gray;  // widened to widthBytes * 8 with white
};

inline std::string fixture_dir() {
  if (const char *dir = std::getenv("KELVO_BENCH_FIXTURES"); dir != nullptr && *dir != '\0') return dir;
  std::string src = __FILE__;  // .../bench/bench_pages.h
  src = src.substr(0, src.rfind('/'));
  return src.substr(0, src.rfind('/')) + "/build/bench-fixtures";
}

// The first page of an 8-bit grey raster, widened to a multiple of 8 as the page loop does.
inline const Page *load(const std::string &name) {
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

inline const bool kLogDir = [] {
  static char dir[] = "/tmp/kelvo-bench-XXXXXX";
  if (std::getenv("KELVO_LOG_DIR") == nullptr && mkdtemp(dir) != nullptr) setenv("KELVO_LOG_DIR", dir, 1);
  return true;
}();

// With --benchmark_repetitions=N the fastest run is reported too: on a shared machine it is the
// figure closest to one free core.
inline double fastest(const std::vector<double> &v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

}  // namespace kvbench
