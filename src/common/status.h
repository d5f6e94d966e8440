// Result of an internal step: what the C functions turn into their status codes (the image
// operations' 0, 1 and 2) or null results. Not to be dropped on the floor.
#pragma once

#include <cstdint>

namespace kelvo {

enum class [[nodiscard]] Status : uint32_t {
  Ok = 0,
  BadArgument = 1,     // a missing, empty or out-of-range argument
  OutOfMemory = 2,
  NeedMoreInput = 3,   // a reader has only part of a frame: call again with more bytes
};

// The numeric code of the C interface.
constexpr uint32_t code(Status s) { return static_cast<uint32_t>(s); }
// A C status code back as a Status; unknown codes read as BadArgument.
constexpr Status status_of(uint32_t c) { return c <= code(Status::NeedMoreInput) ? static_cast<Status>(c) : Status::BadArgument; }
constexpr bool ok(Status s) { return s == Status::Ok; }

}  // namespace kelvo
