// MD5 message digest (RFC 1321) for the connection handshake's key and challenge answer. Internal:
// no symbol leaves the library, so a host application's own MD5 never clashes with it.
#include "devmgmt/md5.h"

#include <cstring>

namespace kelvo::devmgmt {
namespace {

// Step i of transform adds kSine[i], so the order of the entries is part of the algorithm.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Indexed by round, then by i % 4: step 21 is in round 1 at position 1 and rotates by 9.
constexpr uint8_t kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie between 1 and 31, since shifting a 32-bit value by 32 is undefined; kShift supplies 4
// to 23.
uint32_t rotate_left(uint32_t x, unsigned n) { return x << n | x >> (32 - n); }

}  // namespace

void Md5::transform(const uint8_t *block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // Building each word from single bytes gives the little-endian value on any host and asks no
    // alignment of block.
    m[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
           static_cast<uint32_t>(block[4 * i + 2]) << 16 | static_cast<uint32_t>(block[4 * i + 3]) << 24;
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (unsigned i = 0; i < 64; ++i) {
    const unsigned round = i / 16;
    uint32_t f;
    unsigned g;
    switch (round) {
      case 0: f = (b & c) | (~b & d); g = i; break;
      case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
    }
    const uint32_t next = b + rotate_left(a + f + kSine[i] + m[g], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // Adding to the old state, rather than replacing it, chains this block to the ones before it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5::update(std::span<const uint8_t> bytes) {
  for (uint8_t byte : bytes) {
    // count_ % 64 doubles as the write position, so the buffer needs no fill counter of its own.
    buffer_[count_ % 64] = byte;
    ++count_;
    if (count_ % 64 == 0) transform(buffer_);
  }
}

void Md5::update(std::string_view text) {
  update(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}

std::array<uint8_t, 16> Md5::finish() {
  // Taken before padding, because update counts the padding bytes in count_ too.
  const uint64_t bits = count_ * 8;
  const uint8_t pad = 0x80;
  update(std::span<const uint8_t>(&pad, 1));
  // A 3-byte message gets 0x80 and 52 zeros to reach 56; a 60-byte one runs through 64 and pads a
  // second block up to 56.
  const uint8_t zero = 0;
  while (count_ % 64 != 56) update(std::span<const uint8_t>(&zero, 1));
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
  // These eight bytes complete the block, so update runs the last transform before state_ is read.
  update(length);
  std::array<uint8_t, 16> digest{};
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(state_[i / 4] >> (8 * (i % 4)));
  return digest;
}

std::string md5_hex(std::string_view text) {
  Md5 md5;
  md5.update(text);
  const std::array<uint8_t, 16> digest = md5.finish();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : digest) {
    // High half first, so 0x3c becomes "3c".
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

}  // namespace kelvo::devmgmt
