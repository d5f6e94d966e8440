// Raster writer for tests: libcups for well-formed pages, raw bytes for malformed ones.
#include "support/raster_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "support/fixtures.h"

namespace kelvo_test {

// Builds CUPS raster streams from page descriptions and reads such streams back into headers and
// pixels. For well-formed output, page_header derives the header from a RasterPage and
// write_raster_fd sends it with the rows through libcups; the file and byte-vector forms are
// layers over that function. raw_raster bypasses libcups and joins a sync word, headers and pixel
// bytes unchecked, so header and data may disagree. For reading, read_raster gives libcups a
// callback over memory and keeps the pages that arrive whole.
unsigned bytes_per_pixel(ColorSpace space) {
  switch (space) {
    case ColorSpace::W: return 1;
    case ColorSpace::RGB: return 3;
    case ColorSpace::RGBA: return 4;
  }
  return 1;
}

RasterPage grey_page(uint32_t width, uint32_t height, uint8_t value, uint32_t dpi) {
  RasterPage page;
  page.width = width;
  page.height = height;
  page.dpi = dpi;
  page.pixels.assign(static_cast<size_t>(width) * height, value);
  return page;
}

RasterPage page_of(uint32_t width, uint32_t height, ColorSpace space,
                   std::function<std::vector<uint8_t>(uint32_t x, uint32_t y)> pixel) {
  RasterPage page;
  page.width = width;
  page.height = height;
  page.space = space;
  const unsigned bpp = bytes_per_pixel(space);
  page.pixels.reserve(static_cast<size_t>(width) * height * bpp);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const std::vector<uint8_t> bytes = pixel(x, y);
      // Each pixel adds exactly bpp bytes whatever the callback returns: missing ones become 0xFF
      // and extra ones are ignored, so rows stay aligned.
      for (unsigned i = 0; i < bpp; ++i) page.pixels.push_back(i < bytes.size() ? bytes[i] : 0xFF);
    }
  return page;
}

cups_page_header2_t page_header(const RasterPage &page) {
  cups_page_header2_t h;
  std::memset(&h, 0, sizeof h);
  std::snprintf(h.MediaClass, sizeof h.MediaClass, "PwgRaster");
  const unsigned bpp = bytes_per_pixel(page.space);
  h.HWResolution[0] = h.HWResolution[1] = page.dpi;
  // A resolution of 0 still goes into HWResolution as it is; 72 only replaces it as the divisor.
  // Sizes are in points, rounded down: 576 pixels at 203 dpi give 576 * 72 / 203 = 204.
  const uint32_t dpi = page.dpi != 0 ? page.dpi : 72;
  h.PageSize[0] = page.width * 72 / dpi;
  h.PageSize[1] = page.height * 72 / dpi;
  h.ImagingBoundingBox[2] = h.PageSize[0];
  h.ImagingBoundingBox[3] = h.PageSize[1];
  h.NumCopies = page.copies;
  h.cupsWidth = page.width;
  h.cupsHeight = page.height;
  h.cupsBitsPerColor = 8;
  h.cupsBitsPerPixel = 8 * bpp;
  h.cupsBytesPerLine = page.bytes_per_line();
  h.cupsColorOrder = CUPS_ORDER_CHUNKED;
  h.cupsColorSpace = page.space == ColorSpace::W     ? CUPS_CSPACE_W
                     : page.space == ColorSpace::RGB ? CUPS_CSPACE_RGB
                                                     : CUPS_CSPACE_RGBA;
  h.cupsNumColors = bpp;
  h.cupsInteger[CUPS_RASTER_PWG_TotalPageCount] = 1;
  return h;
}

bool write_raster_fd(int fd, std::span<const RasterPage> pages, bool compressed, bool pwg) {
  // `pwg` takes precedence, so `compressed` has no effect when both are set.
  cups_raster_t *ras = cupsRasterOpen(fd, pwg ? CUPS_RASTER_WRITE_PWG
                                          : compressed ? CUPS_RASTER_WRITE_COMPRESSED : CUPS_RASTER_WRITE);
  if (ras == nullptr) return false;
  bool ok = true;
  for (const RasterPage &page : pages) {
    cups_page_header2_t header = page_header(page);
    if (pwg) {  // PWG raster knows grey and RGB as sGray and sRGB
      if (header.cupsColorSpace == CUPS_CSPACE_W) header.cupsColorSpace = CUPS_CSPACE_SW;
      else if (header.cupsColorSpace == CUPS_CSPACE_RGB) header.cupsColorSpace = CUPS_CSPACE_SRGB;
      std::snprintf(header.cupsPageSizeName, sizeof header.cupsPageSizeName, "%s", page.size_name.c_str());
    }
    if (!cupsRasterWriteHeader2(ras, &header)) {
      ok = false;
      break;
    }
    const uint32_t line = page.bytes_per_line();
    // A page with neither pixels nor a fill function is written from this row unchanged, as all
    // 0xFF. When both are present, pixels win.
    std::vector<uint8_t> row(line, 0xFF);
    for (uint32_t y = 0; y < page.height && ok; ++y) {
      if (!page.pixels.empty()) {
        const size_t at = static_cast<size_t>(y) * line;
        std::fill(row.begin(), row.end(), 0xFF);
        // Short pixel data is padded with 0xFF. With 10-byte lines and 25 bytes, row 2 starts at
        // 20, copies 5 bytes and leaves 5 at 0xFF; row 3 starts past the end and copies nothing.
        if (at < page.pixels.size())
          std::memcpy(row.data(), page.pixels.data() + at, std::min<size_t>(line, page.pixels.size() - at));
      } else if (page.fill) {
        std::fill(row.begin(), row.end(), 0xFF);
        page.fill(y, row);
      }
      ok = cupsRasterWritePixels(ras, row.data(), line) == line;
    }
    if (!ok) break;
  }
  // This frees the raster stream but leaves fd open; closing that is up to the caller.
  cupsRasterClose(ras);
  return ok;
}

bool write_raster_file(const std::string &path, std::span<const RasterPage> pages, bool compressed, bool pwg) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = write_raster_fd(fd, pages, compressed, pwg);
  // close stands first so that it runs even after a failed write, and its own failure also makes
  // the result false.
  return ::close(fd) == 0 && ok;
}

std::vector<uint8_t> raster_bytes(std::span<const RasterPage> pages, bool compressed) {
  TempDir dir;
  const std::string path = dir.path() + "/page.ras";
  if (!write_raster_file(path, pages, compressed)) return {};
  // The returned vector is filled before `dir` is destroyed and takes the file with it.
  return read_file(path);
}

std::vector<uint8_t> raster_bytes(const RasterPage &page, bool compressed) {
  return raster_bytes(std::span<const RasterPage>(&page, 1), compressed);
}

std::vector<uint8_t> empty_raster() {
  // The sync word in native byte order, so the headers after it are read unswapped.
  const uint32_t sync = CUPS_RASTER_SYNC;
  const auto *bytes = reinterpret_cast<const uint8_t *>(&sync);
  return {bytes, bytes + sizeof sync};
}

std::vector<uint8_t> raw_raster(std::span<const RawPage> pages) {
  std::vector<uint8_t> out = empty_raster();
  for (const RawPage &page : pages) {
    // The header is copied as it lies in memory, which fits the native byte order announced by the
    // sync word.
    const auto *h = reinterpret_cast<const uint8_t *>(&page.header);
    out.insert(out.end(), h, h + sizeof page.header);
    out.insert(out.end(), page.pixels.begin(), page.pixels.end());
  }
  return out;
}

namespace {

struct MemoryInput {
  std::span<const uint8_t> bytes;
  size_t at = 0;
};

ssize_t read_memory(void *ctx, unsigned char *buffer, size_t length) {
  auto &in = *static_cast<MemoryInput *>(ctx);
  // `at` never passes the size, so the subtraction can't wrap. At the end n is 0, which tells
  // libcups that the input is over.
  const size_t n = std::min(length, in.bytes.size() - in.at);
  if (n != 0) std::memcpy(buffer, in.bytes.data() + in.at, n);
  in.at += n;
  return static_cast<ssize_t>(n);
}

}  // namespace

std::vector<ReadPage> read_raster(std::span<const uint8_t> stream) {
  // libcups keeps a pointer to `in`, so it must outlive the raster stream.
  MemoryInput in{stream};
  std::vector<ReadPage> pages;
  cups_raster_t *ras = cupsRasterOpenIO(read_memory, &in, CUPS_RASTER_READ);
  if (ras == nullptr) return pages;
  ReadPage page;
  while (cupsRasterReadHeader2(ras, &page.header)) {
    const uint32_t line = page.header.cupsBytesPerLine;
    // The product is formed in size_t, since line times height may not fit in 32 bits.
    page.pixels.assign(size_t(line) * page.header.cupsHeight, 0);
    bool whole = true;
    for (uint32_t y = 0; whole && y < page.header.cupsHeight; ++y)
      whole = cupsRasterReadPixels(ras, page.pixels.data() + size_t(y) * line, line) == line;
    // A page cut short is dropped and ends the reading; the pages before it are still returned.
    if (!whole) break;
    pages.push_back(page);
  }
  cupsRasterClose(ras);
  return pages;
}

// The temporary vector lives until read_raster has returned, so the span over it stays valid.
std::vector<ReadPage> read_raster_file(const std::string &path) { return read_raster(read_file(path)); }

}  // namespace kelvo_test
