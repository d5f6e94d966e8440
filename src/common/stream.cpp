// The checked stream writer.
#include "common/stream.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kelvo {

namespace {
// Appends bytes and formatted text to a DynamicArray, recording a growth failure instead of
// throwing. put() and put_text() reach the array through append(), which has grow_to() make room
// before the size moves. A failure ends in fail(), which rolls the array back and leaves a note in
// this shared string that outlives the Stream.
std::string g_page_failure;  // written by note_page_failure, cleared by take_page_failure
}  // namespace

void note_page_failure(const std::string &why) {
  if (g_page_failure.empty()) g_page_failure = why;
}

std::string take_page_failure() { return std::exchange(g_page_failure, std::string()); }

Stream::Stream(DynamicArray *array) : array_(array), start_(array != nullptr ? array->size : 0) {
  // Starting out failed makes append() return before it touches the null array.
  if (array_ == nullptr) failed_ = true;
}

bool Stream::grow_to(size_t needed) {
  if (needed <= static_cast<size_t>(array_->capacity)) return true;
  // Doubling zero would never end, so growth starts from at least 1. With capacity 100 and 350
  // needed it goes 200, 400.
  int64_t capacity = array_->capacity < 1 ? 1 : array_->capacity;
  while (static_cast<size_t>(capacity) < needed) {
    capacity *= 2;
    if (capacity > INT32_MAX) return false;
  }
  // When realloc fails the old block is still valid and stays with the array.
  void *data = std::realloc(array_->data, static_cast<size_t>(capacity));
  if (data == nullptr) return false;
  array_->data = static_cast<uint8_t *>(data);
  array_->capacity = static_cast<int32_t>(capacity);
  return true;
}

uint8_t *Stream::append(size_t count, const char *what) {
  if (failed_) return nullptr;
  const size_t size = static_cast<size_t>(array_->size);
  // Subtracting from the limit avoids an overflow that size + count could have.
  if (count > static_cast<size_t>(INT32_MAX) - size || !grow_to(size + count)) {
    fail(what);
    return nullptr;
  }
  array_->size = static_cast<int32_t>(size + count);
  return array_->data + size;
}

void Stream::put(const void *bytes, size_t count) {
  if (count == 0) return;
  uint8_t *to = append(count);
  if (to != nullptr) std::memcpy(to, bytes, count);
}

void Stream::put_text(const char *format, ...) {
  char scratch[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(scratch, sizeof scratch, format, args);
  va_end(args);
  // vsnprintf returns the untruncated length, so a 300-byte result appends the 255 bytes that fit.
  if (n > 0) put(scratch, n < static_cast<int>(sizeof scratch) ? static_cast<size_t>(n) : sizeof scratch - 1);
}

void Stream::fail(const char *what) {
  if (!failed_) {
    writeLogString("ERROR: %s failed (out of memory); the page is not sent", what);
    note_page_failure(std::string(what) + " failed (out of memory)");
  }
  failed_ = true;
  if (array_ != nullptr) array_->size = start_;
}

}  // namespace kelvo
