// The filter's "ERROR: " lines, on standard error for CUPS and in the log.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "filter/filter_internal.h"

namespace kelvo::filter {

void report_error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  char small[256];
  char *text = small;
  if (length >= static_cast<int>(sizeof small)) {
    text = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) text = small;  // cut short rather than lost
  }
  const size_t room = text == small ? sizeof small : static_cast<size_t>(length) + 1;
  if (length < 0) text[0] = '\0';
  else std::vsnprintf(text, room, format, again);
  va_end(again);
  std::fprintf(stderr, "ERROR: %s\n", text);
  writeLogString("ERROR: %s", text);
  if (text != small) std::free(text);
}

}  // namespace kelvo::filter
