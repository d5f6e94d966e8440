// The checked stream writer: appends to a DynamicArray with growth that cannot end the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kelvo/common.h"

namespace kelvo {

// Why the page being generated cannot be sent, kept process-wide (one page at a time): the first
// failure of a stream or of the dot conversion is noted; the page loop takes and clears it after
// each generator call and sends no page that has a note, whatever stream came back.
void note_page_failure(const std::string &why);
std::string take_page_failure();

// Appends to a DynamicArray with checked growth (doubling, as the array itself grows). The first
// failure sticks and is logged: the array is cut back to the size it had when the stream was made,
// so nothing carries a half command.
class Stream {
 public:
  explicit Stream(DynamicArray *array);
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;

  bool ok() const { return !failed_; }
  DynamicArray *array() { return array_; }

  void put(const void *bytes, size_t count);
  void put_byte(uint8_t value) { put(&value, 1); }
  // One text command, formatted into a 256-byte scratch buffer.
  void put_text(const char *format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  // Room for count bytes at the end, already counted in the size; null after a failure, logged as
  // `what` failing.
  uint8_t *append(size_t count, const char *what = "growing the page stream");
  // Marks the stream failed: logs what could not be done and drops what this stream appended.
  void fail(const char *what);

 private:
  bool grow_to(size_t needed);

  DynamicArray *array_;
  int32_t start_;
  bool failed_ = false;
};

}  // namespace kelvo
