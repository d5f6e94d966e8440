// MD5 message digest (RFC 1321), internal to the library.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelvo::devmgmt {

class Md5 {
 public:
  void update(std::span<const uint8_t> bytes);
  void update(std::string_view text);
  // The 16-byte digest; the object is spent afterwards.
  std::array<uint8_t, 16> finish();

 private:
  void transform(const uint8_t *block);
  uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  uint64_t count_ = 0;  // bytes hashed
  uint8_t buffer_[64] = {};
};

// The digest of text as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view text);

}  // namespace kelvo::devmgmt
