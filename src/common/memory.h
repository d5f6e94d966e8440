// The one owner of malloc'd memory inside the library: blocks that are freed on scope exit, or
// handed to a C caller (release()) who frees them with free(); and the owner of a DynamicArray.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kelvo/common.h"

namespace kelvo {

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

// A malloc'd object or array (MallocPtr<uint8_t[]>); empty when the allocation failed.
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Bytes of a page, a row buffer, a work area.
using Block = MallocPtr<uint8_t[]>;

// count bytes, uninitialised (at least one byte, so that 0 is no failure).
inline Block malloc_block(size_t count) { return Block(static_cast<uint8_t *>(std::malloc(count != 0 ? count : 1))); }

// count elements, all zero (at least one, so that 0 is no failure).
template <typename T>
MallocPtr<T[]> calloc_array(size_t count) {
  return MallocPtr<T[]>(static_cast<T *>(std::calloc(count > 0 ? count : 1, sizeof(T))));
}

// A DynamicArray (record and data), released with dynamic_array_free.
struct ArrayDeleter {
  void operator()(DynamicArray *array) const noexcept { dynamic_array_free(array); }
};
using ArrayPtr = std::unique_ptr<DynamicArray, ArrayDeleter>;

// Takes ownership of a block a C function returned, e.g. MallocPtr<KVHfmDecodeNode>(KVMakeHfmTree(...)).
template <typename T>
MallocPtr<T> adopt(T *p) {
  return MallocPtr<T>(p);
}

}  // namespace kelvo
