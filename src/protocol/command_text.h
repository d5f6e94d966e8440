// Reading the texts of command arguments: numbers as atoi reads them, the full-width comma.
#pragma once

#include <string>

namespace kelvo::protocol {

// The full-width comma (U+FF0C) that user texts may carry in place of ','.
inline constexpr const char *kFullWidthComma = "\xEF\xBC\x8C";

// atoi's result for every in-range text (leading blanks, a sign, then decimal digits; 0 without
// digits), clamped to the int range instead of undefined on overflow.
int parse_int(const std::string &text);

}  // namespace kelvo::protocol
