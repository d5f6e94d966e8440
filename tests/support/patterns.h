// Named page contents for tests, the demo and the scripts.
#pragma once

#include <string>
#include <vector>

#include "support/raster_writer.h"

namespace kelvo_test {

// "white", "black", "gradient" (grey from black at the left to white at the right), "checker"
// (8 x 8 squares), "label" (frame, bars and a grey wedge). False for an unknown name.
bool pattern_page(const std::string &name, RasterPage &page);
std::vector<std::string> pattern_names();

}  // namespace kelvo_test
