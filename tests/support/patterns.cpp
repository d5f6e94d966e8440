// Page contents by name: each pattern fills page.fill for the page's size and colour space.
#include "support/patterns.h"

#include <algorithm>

namespace kelvo_test {
namespace {

// Grey level of the pattern at (x, y) on a width x height page.
uint8_t level(const std::string &name, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  if (name == "black") return 0;
  if (name == "gradient") return static_cast<uint8_t>(width > 1 ? x * 255u / (width - 1) : 0);
  if (name == "checker") return ((x / 8 + y / 8) % 2 == 0) ? 0 : 255;
  if (name == "label") {
    const uint32_t border = std::max(2u, width / 100);
    if (x < border || y < border || x >= width - border || y >= height - border) return 0;
    if (y < height / 3) return ((x / 6) % 3 == 0) ? 0 : 255;  // bars
    if (y < 2 * height / 3) return static_cast<uint8_t>(x * 255u / std::max(1u, width - 1));  // wedge
    return ((x / 3 + y / 3) % 4 == 0) ? 0 : 255;  // fine texture
  }
  return 255;
}

}  // namespace

std::vector<std::string> pattern_names() { return {"white", "black", "gradient", "checker", "label"}; }

bool pattern_page(const std::string &name, RasterPage &page) {
  const auto names = pattern_names();
  if (std::find(names.begin(), names.end(), name) == names.end()) return false;
  const uint32_t width = page.width, height = page.height;
  const unsigned bpp = bytes_per_pixel(page.space);
  const bool alpha = page.space == ColorSpace::RGBA;
  page.pixels.clear();
  page.fill = [name, width, height, bpp, alpha](uint32_t y, std::span<uint8_t> row) {
    for (uint32_t x = 0; x < width && (x + 1) * bpp <= row.size(); ++x) {
      const uint8_t v = level(name, x, y, width, height);
      for (unsigned i = 0; i < bpp; ++i) row[x * bpp + i] = v;
      if (alpha) row[x * bpp + 3] = 255;
    }
  };
  return true;
}

}  // namespace kelvo_test
