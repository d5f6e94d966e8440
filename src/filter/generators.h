// The page generators by command language: one table, one line a language (see generators.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "common/models.h"
#include "kelvo/filter.h"

namespace kelvo::filter {

using kelvo::Language;

// What the page loop hands a generator. `page` holds `height` rows of `width` pixels (width a
// multiple of 8), rows `bytes_per_line` bytes apart, in the layout of the model's range:
//   PageLayout::Grey (portable models, TSPL, ZPL, CPCL, ESC/POS, HX ZPL): one byte a pixel
//     (0 black, 255 white), bytes_per_line == width;
//   PageLayout::Rgba (two-colour TSPL): R, G, B, A, four bytes a pixel, bytes_per_line == width * 4.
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

using kelvo::PageLayout;
using kelvo::layout_for;

// Returns the page's whole command stream (the caller frees it with dynamic_array_free()), or null
// when the generator could not create its array.
using Generator = DynamicArray *(*)(const PageInput &page);

// Empty when the generator can write the page; otherwise why it cannot. Such a page is not sent,
// the job goes on with the next page and ends as failed.
using PageCheck = std::string (*)(const PageInput &page);

struct GeneratorEntry {
  Language language;  // the models of this command language
  Generator generate;
  PageCheck check = nullptr;  // none: every page is accepted
};

// The entry serving devType, or null when the model has no generator (its pages produce nothing).
const GeneratorEntry *find_generator(uint32_t dev_type);

}  // namespace kelvo::filter
