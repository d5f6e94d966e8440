// What the raster and PPD fuzz targets check after a job: a job that exits 0 printed exactly the
// pages its raster declared, each with the dots of the page loop's conversion; a job that exits 1
// left no partial page in the printer data. A broken rule aborts, so libFuzzer keeps the input.
#pragma once

#include <cups/raster.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "decoders.h"
#include "filter/filter_internal.h"
#include "filter/generators.h"
#include "kelvo/filter.h"
#include "kelvo/languages.h"

namespace fuzz_oracle {

// Pages larger than this are skipped so that every input runs quickly; the filter's own size limits
// are covered by its tests.
constexpr uint64_t kMaxPixels = uint64_t{1} << 22;

// The raster in memory. libcups reads each page header through the callback, asking for the whole
// header when it holds none of it ahead: that, answered with nothing, right after a page's last
// row, is a clean end.
struct Memory {
  std::span<const uint8_t> data;
  size_t pos = 0;
  size_t mark = 0;  // pos after the last complete page
  size_t last_request = 0;
  size_t last_result = 1;
};

inline ssize_t read_memory(void *ctx, unsigned char *buffer, size_t length) {
  auto &m = *static_cast<Memory *>(ctx);
  const size_t n = std::min(length, m.data.size() - m.pos);
  std::memcpy(buffer, m.data.data() + m.pos, n);
  m.pos += n;
  m.last_request = length;
  m.last_result = n;
  return static_cast<ssize_t>(n);
}

// A page as the raster declares it, read independently of the filter.
struct DeclaredPage {
  cups_page_header2_t header;
  std::vector<uint8_t> rows;  // cupsBytesPerLine x rows read
  bool complete = false;      // every row arrived
};

struct Declared {
  std::vector<DeclaredPage> pages;  // acceptable headers, in order, up to the first bad one
  bool small = true;                // no page beyond kMaxPixels
  bool bad_header = false;          // a header the filter must refuse
  bool clean_end = false;           // the raster ended right after its last page
};

inline Declared read_declared(std::span<const uint8_t> stream, uint32_t dev_type) {
  Declared d;
  Memory memory{stream};
  cups_raster_t *ras = cupsRasterOpenIO(read_memory, &memory, CUPS_RASTER_READ);
  if (ras == nullptr) return d;
  memory.mark = memory.pos;
  cups_page_header2_t h;
  const unsigned model_bpp = kelvo::filter::layout_for(dev_type) == kelvo::filter::PageLayout::Rgba ? 4 : 1;
  for (;;) {
    if (!cupsRasterReadHeader2(ras, &h)) {
      d.clean_end = memory.last_result == 0 && memory.pos == memory.mark && memory.pos == stream.size() &&
                    (memory.last_request == sizeof(cups_page_header2_t) ||
                     memory.last_request == sizeof(cups_page_header_t));
      break;
    }
    if (h.cupsHeight == 0 || h.cupsBytesPerLine == 0) break;
    if (static_cast<uint64_t>(h.cupsWidth) * h.cupsHeight > kMaxPixels || h.cupsBytesPerLine > (1u << 18)) {
      d.small = false;
      break;
    }
    if (!kelvo::filter::check_page_header(h, model_bpp).empty()) {
      d.bad_header = true;
      break;
    }
    DeclaredPage p;
    p.header = h;
    p.rows.resize(static_cast<size_t>(h.cupsBytesPerLine) * h.cupsHeight);
    unsigned r = 0;
    for (; r < h.cupsHeight; ++r)
      if (cupsRasterReadPixels(ras, p.rows.data() + static_cast<size_t>(r) * h.cupsBytesPerLine,
                               h.cupsBytesPerLine) == 0)
        break;
    p.complete = r == h.cupsHeight;
    const bool complete = p.complete;
    d.pages.push_back(std::move(p));
    if (!complete) break;
    memory.mark = memory.pos;
  }
  cupsRasterClose(ras);
  return d;
}

// The packed rows the page loop makes of a page in one of the fixed print modes (0 to 4), after
// its width limit: grey padded to whole bytes, ink inverted, RGB weighted, then the threshold.
inline std::vector<uint8_t> expected_rows(const DeclaredPage &p, const JobSettings &settings, uint32_t dev_type,
                                          uint64_t &width_bytes) {
  const cups_page_header2_t &h = p.header;
  unsigned space;
  std::memcpy(&space, &h.cupsColorSpace, sizeof space);
  const unsigned bpp = kelvo::filter::bytes_per_pixel(space);
  const uint64_t width = (static_cast<uint64_t>(h.cupsBytesPerLine) / bpp + 7) / 8 * 8;
  std::vector<uint8_t> grey(width * h.cupsHeight, 0xFF);
  for (uint64_t y = 0; y < h.cupsHeight; ++y)
    for (uint64_t x = 0; x < h.cupsWidth; ++x) {
      const uint8_t *px = p.rows.data() + y * h.cupsBytesPerLine + x * bpp;
      uint8_t v = bpp >= 3 ? kelvo::filter::grey_of(px[0], px[1], px[2]) : px[0];
      if (space == CUPS_CSPACE_K) v = static_cast<uint8_t>(255 - v);
      grey[y * width + x] = v;
    }
  int64_t w = static_cast<int64_t>(width);
  if (dev_type > 160 && settings.maxWidthMM > 0)
    kelvo::filter::limit_width(grey.data(), &w, h.cupsHeight, settings.maxWidthMM,
                               kelvo::filter::page_resolution(settings, h), 1);
  width_bytes = static_cast<uint64_t>(w) / 8;
  std::vector<uint8_t> rows(width_bytes * h.cupsHeight, 0);
  old_Gray2Bytes(grey.data(), rows.data(), static_cast<uint32_t>(width_bytes), h.cupsHeight,
                 static_cast<uint32_t>(settings.printMode));
  return rows;
}

[[noreturn]] inline void broken(const char *rule, const std::string &detail) {
  std::fprintf(stderr, "oracle: %s: %s\n", rule, detail.c_str());
  std::abort();
}

// The decoded page's graphics stacked in row order, all of one width; false when they are not.
inline bool stacked(const kelvo::inspect::Page &page, uint8_t ink, uint64_t &width_bytes, std::vector<uint8_t> &dots) {
  std::vector<const kelvo::inspect::Graphic *> gs;
  for (const auto &g : page.graphics)
    if (g.ink == ink) gs.push_back(&g);
  std::stable_sort(gs.begin(), gs.end(), [](const auto *a, const auto *b) { return a->y < b->y; });
  dots.clear();
  width_bytes = gs.empty() ? 0 : gs[0]->widthBytes;
  int64_t next = gs.empty() ? 0 : gs[0]->y;
  for (const auto *g : gs) {
    if (g->widthBytes != width_bytes || g->y != next || g->x != gs[0]->x) return false;
    dots.insert(dots.end(), g->dots.begin(), g->dots.end());
    next += static_cast<int64_t>(g->rows);
  }
  return true;
}

// The printer data written to standard output, which the targets keep in a memory file.
class Output {
 public:
  Output() : fd_(memfd_create("printer-data", 0)) {}
  // Before a job: standard output is the empty memory file again.
  void reset() {
    if (ftruncate(fd_, 0) != 0) std::abort();
    lseek(fd_, 0, SEEK_SET);
    dup2(fd_, STDOUT_FILENO);
  }
  std::vector<uint8_t> bytes() const {
    const off_t size = lseek(fd_, 0, SEEK_END);
    std::vector<uint8_t> out(static_cast<size_t>(std::max<off_t>(size, 0)));
    if (!out.empty() && pread(fd_, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) std::abort();
    return out;
  }

 private:
  int fd_;
};

// The rules, for the job's status, its printer data and what the raster declared.
inline void check_job(int status, const std::vector<uint8_t> &out, const Declared &declared,
                      const JobSettings &settings, uint32_t dev_type) {
  const bool generates = kelvo::filter::find_generator(dev_type) != nullptr;
  if (!generates || dev_type < 160) return;  // no printer data to read back for these models
  // The ESC/POS job bytes alone are no page.
  const kelvo::inspect::Result r = kelvo::inspect::decode(out);
  if (!out.empty() && !r.ok()) {
    std::string problems;
    for (const auto &c : r.commands)
      if (!c.problem.empty()) problems += kelvo::inspect::summary_line(c) + "\n";
    broken(status == 0 ? "exit 0 with a damaged stream" : "exit 1 with a partial page", problems);
  }
  if (dev_type == 164) return;  // receipts: pages are cut, not counted
  size_t complete = 0;
  for (const DeclaredPage &p : declared.pages) complete += p.complete;
  const size_t decoded = out.empty() ? 0 : r.pages.size();
  if (status != 0) {
    if (decoded > complete) broken("exit 1 with more pages than the raster holds", std::to_string(decoded));
    return;
  }
  if (declared.bad_header || complete != declared.pages.size() || !declared.clean_end)
    broken("exit 0 for a raster with a bad header, a short page or damage after its pages",
           std::to_string(declared.pages.size()));
  if (decoded != complete)
    broken("exit 0 without every declared page",
           std::to_string(decoded) + " decoded, " + std::to_string(complete) + " declared");
  if (dev_type == 193 || settings.printMode < 0 || settings.printMode > 4) return;
  for (size_t i = 0; i < complete; ++i) {
    uint64_t want_bytes = 0, got_bytes = 0;
    const std::vector<uint8_t> want = expected_rows(declared.pages[i], settings, dev_type, want_bytes);
    std::vector<uint8_t> got;
    if (!stacked(r.pages[i], kelvo::inspect::kBlack, got_bytes, got))
      broken("page graphics out of order", std::to_string(i + 1));
    // A page without dots may be sent without a bitmap.
    if (got.empty() && std::all_of(want.begin(), want.end(), [](uint8_t b) { return b == 0; })) continue;
    if (got_bytes != want_bytes || got != want)
      broken("dots differ from the page loop's", "page " + std::to_string(i + 1) + ": " + std::to_string(got_bytes) +
                                                      " bytes a row decoded, " + std::to_string(want_bytes) + " expected");
  }
}

}  // namespace fuzz_oracle
