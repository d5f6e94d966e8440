// The page generators by printer model: one table, one line a model (see generators.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "kelvo/filter.h"

namespace kelvo::filter {

// What the page loop hands a generator. `page` holds `height` rows of `width` pixels (width a
// multiple of 8), rows `bytes_per_line` bytes apart, in the layout of the model's range:
//   devType below 192 (portable models, TSPL, ZPL, CPCL, ESC/POS, HX ZPL): grey, one byte a pixel
//     (0 black, 255 white), bytes_per_line == width;
//   devType 192 and above (two-colour TSPL): R, G, B, A, four bytes a pixel,
//     bytes_per_line == width * 4.
// A raster in another colour space has been converted to that layout before the call; padding
// columns and rows the raster did not deliver are white.
struct PageInput {
  uint8_t *page;
  uint64_t bytes_per_line;
  int64_t width;
  int64_t height;
  JobSettings *settings;
  uint32_t dev_type;
};

enum class PageLayout { Grey, Rgba };
// The layout the generators of this devType expect.
PageLayout layout_for(uint32_t dev_type);

// Returns the page's whole command stream (the caller frees it with dynamic_array_free()), or null
// when the generator could not create its array.
using Generator = DynamicArray *(*)(const PageInput &page);

// Empty when the generator can write the page; otherwise why it cannot. Such a page is not sent,
// the job goes on with the next page and ends as failed.
using PageCheck = std::string (*)(const PageInput &page);

struct GeneratorEntry {
  uint32_t first;  // devType range served, both ends included
  uint32_t last;
  Generator generate;
  PageCheck check = nullptr;  // none: every page is accepted
};

// The entry serving devType, or null when the model has no generator (its pages produce nothing).
const GeneratorEntry *find_generator(uint32_t dev_type);

}  // namespace kelvo::filter
