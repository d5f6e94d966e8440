// Reflected CRC-32 (polynomial 0xEDB88320) continued from a seed: the frame checksum.
#include <zlib.h>

#include <array>

#include "protocol/state.h"

namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    table[i] = r;
  }
  return table;
}

}  // namespace

// Standard CRC-32 table, the one zlib uses.
constexpr std::array<uint32_t, 256> KV_crc32tab = make_table();

namespace {

// Runs the register r (the inverted CRC) over the bytes. Long buffers go through zlib's crc32,
// which computes the same reflected CRC several bytes at a time.
uint32_t crc_run(uint32_t r, const uint8_t *buffer, uint32_t length) {
  if (length >= 64) return ~static_cast<uint32_t>(crc32(~r, buffer, length));
  for (uint32_t i = 0; i < length; ++i) r = KV_crc32tab[(r ^ buffer[i]) & 0xFF] ^ (r >> 8);
  return r;
}

}  // namespace

extern "C" uint32_t HAL_KV_crc32(uint32_t seed, const uint8_t *buffer, uint32_t length) {
  if (buffer == nullptr) length = 0;
  return ~crc_run(~seed, buffer, length);
}

extern "C" uint32_t HAL_KV_crc32_twoBuff(uint32_t seed, const uint8_t *first, uint32_t firstLength,
                                         const uint8_t *second, uint32_t secondLength) {
  uint32_t r = ~seed;
  if (first != nullptr) r = crc_run(r, first, firstLength);
  if (second != nullptr && secondLength != 0) r = crc_run(r, second, secondLength);
  return ~r;
}
