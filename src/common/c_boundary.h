// The edge between the C interface and the C++ inside: no exception may cross it.
#pragma once

#include <type_traits>

namespace kelvo {

// Runs body and returns its result; an exception (std::bad_alloc from a container, most likely)
// becomes `fallback`, the C function's failure result.
template <typename R, typename F>
R guarded(R fallback, F &&body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

// The same for a body without a result: an exception ends it, nothing more.
template <typename F>
void guarded(F &&body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace kelvo
