// The growable byte buffer in which every generator builds a page's stream.
#include <cstdio>
#include <cstdlib>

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

extern "C" void dynamic_array_push(DynamicArray *array, uint8_t value) {
  if (array == nullptr) return;
  if (array->size >= array->capacity) {
    const int64_t grown = static_cast<int64_t>(array->capacity) * 2;
    void *data = grown <= INT32_MAX ? std::realloc(array->data, static_cast<size_t>(grown)) : nullptr;
    if (data == nullptr) {
      std::fputs("Memory realloc failed!\n", stderr);
      std::exit(1);
    }
    array->data = static_cast<uint8_t *>(data);
    array->capacity = static_cast<int32_t>(grown);
  }
  array->data[array->size++] = value;
}

extern "C" void dynamic_array_push_more_data(DynamicArray *array, const uint8_t *bytes, int64_t count) {
  if (array == nullptr || bytes == nullptr) return;
  for (int64_t i = 0; i < count; ++i) dynamic_array_push(array, bytes[i]);
}

extern "C" void dynamic_array_free(DynamicArray *array) {
  if (array == nullptr) return;
  std::free(array->data);
  std::free(array);
}
