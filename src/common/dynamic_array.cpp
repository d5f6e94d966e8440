// The growable byte buffer in which every generator builds a page's stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/stream.h"
#include "kelvo/common.h"

extern "C" DynamicArray *dynamic_array_init(int32_t capacity) {
  if (capacity < 1) capacity = 1;
  auto *array = static_cast<DynamicArray *>(std::malloc(sizeof(DynamicArray)));
  if (array == nullptr) return nullptr;
  array->data = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(capacity)));
  if (array->data == nullptr) {
    std::free(array);
    return nullptr;
  }
  array->size = 0;
  array->capacity = capacity;
  return array;
}

// Growth goes through the checked stream writer: a failed growth leaves the array as it was
// (logged), and the library never ends its host process.
extern "C" void dynamic_array_push(DynamicArray *array, uint8_t value) {
  if (array == nullptr) return;
  kelvo::Stream(array).put_byte(value);
}

extern "C" void dynamic_array_push_more_data(DynamicArray *array, const uint8_t *bytes, int64_t count) {
  if (array == nullptr || bytes == nullptr || count <= 0) return;
  if (static_cast<uint64_t>(count) > static_cast<uint64_t>(INT32_MAX)) {
    kelvo::Stream(array).fail("appending to a DynamicArray");
    return;
  }
  kelvo::Stream(array).put(bytes, static_cast<size_t>(count));
}

extern "C" void dynamic_array_free(DynamicArray *array) {
  if (array == nullptr) return;
  std::free(array->data);
  std::free(array);
}
