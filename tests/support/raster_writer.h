// CUPS raster pages for tests: well-formed streams written through libcups, and raw streams with
// any header bytes for the malformed cases libcups would refuse to write.
#pragma once

#include <cups/raster.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kelvo_test {

enum class ColorSpace { W, RGB, RGBA };

// Bytes a pixel of the colour space: W 1, RGB 3, RGBA 4.
unsigned bytes_per_pixel(ColorSpace space);

// Fills one raster row (cupsBytesPerLine bytes) of row number `row`.
using RowFill = std::function<void(uint32_t row, std::span<uint8_t> bytes)>;

// One page. Content, first that applies: `pixels` (bytes_per_line() * height bytes, row after
// row), else `fill`, else white (0xFF everywhere).
struct RasterPage {
  uint32_t width = 8;  // pixels
  uint32_t height = 8; // rows
  ColorSpace space = ColorSpace::W;
  uint32_t dpi = 203;   // both HWResolution values
  uint32_t copies = 1;  // NumCopies
  std::string size_name;  // cupsPageSizeName (PWG media name) of the PWG form
  std::vector<uint8_t> pixels;
  RowFill fill;

  uint32_t bytes_per_line() const { return width * bytes_per_pixel(space); }
};

// Page helpers.
RasterPage grey_page(uint32_t width, uint32_t height, uint8_t value = 0xFF, uint32_t dpi = 203);
// Each pixel's bytes come from pixel(x, y), which returns bytes_per_pixel(space) bytes.
RasterPage page_of(uint32_t width, uint32_t height, ColorSpace space,
                   std::function<std::vector<uint8_t>(uint32_t x, uint32_t y)> pixel);

// The page's header as libcups writes it (8 bits a colour, chunked order).
cups_page_header2_t page_header(const RasterPage &page);

// Writes the pages through cupsRasterOpen(CUPS_RASTER_WRITE[_COMPRESSED]). False on any failure.
// `pwg`: the PWG raster form ("RaS2", sGray or sRGB, the page's size_name), as IPP clients send it.
bool write_raster_fd(int fd, std::span<const RasterPage> pages, bool compressed = true, bool pwg = false);
bool write_raster_file(const std::string &path, std::span<const RasterPage> pages, bool compressed = true,
                       bool pwg = false);
// The same stream as bytes in memory.
std::vector<uint8_t> raster_bytes(std::span<const RasterPage> pages, bool compressed = true);
std::vector<uint8_t> raster_bytes(const RasterPage &page, bool compressed = true);

// A raw, uncompressed stream ("RaS3", native byte order): each header's 1796 bytes as given,
// followed by its pixel bytes as given (nothing is checked or padded).
struct RawPage {
  cups_page_header2_t header;
  std::vector<uint8_t> pixels;
};
std::vector<uint8_t> raw_raster(std::span<const RawPage> pages);
// Just the sync word: a stream without pages.
std::vector<uint8_t> empty_raster();

// A page as libcups reads it back.
struct ReadPage {
  cups_page_header2_t header{};
  std::vector<uint8_t> pixels;  // cupsBytesPerLine * cupsHeight
  uint8_t at(unsigned x, unsigned y, unsigned channel = 0) const {
    return pixels[size_t(y) * header.cupsBytesPerLine + size_t(x) * (header.cupsBitsPerPixel / 8) + channel];
  }
};
// Every page of a raster stream (in memory or in a file) that libcups reads whole; reading stops
// at the first page it cannot.
std::vector<ReadPage> read_raster(std::span<const uint8_t> stream);
std::vector<ReadPage> read_raster_file(const std::string &path);

}  // namespace kelvo_test
