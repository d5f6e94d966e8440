// Packing grey pixels into 1-bit dots, 8 a byte with the first pixel in bit 7: a dot wherever the
// pixel is below a limit that repeats every 16 pixels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvo::image {

// Bit order within a byte reversed: a movemask gives the first pixel in bit 0.
inline constexpr std::array<uint8_t, 256> kReversedBits = [] {
  std::array<uint8_t, 256> t{};
  for (int v = 0; v < 256; ++v) {
    int r = 0;
    for (int b = 0; b < 8; ++b) r |= ((v >> b) & 1) << (7 - b);
    t[v] = static_cast<uint8_t>(r);
  }
  return t;
}();

inline uint8_t pack8_below(const uint8_t *g, const uint8_t *limit) {
  unsigned b = 0;
  for (int i = 0; i < 8; ++i) b |= static_cast<unsigned>(g[i] < limit[i]) << (7 - i);
  return static_cast<uint8_t>(b);
}

// ORs the dots of `bytes` * 8 pixels into out (or stores them when Store is set). limit[16]
// holds the limits of pixels 0 to 15 of every group of 16.
template <bool Store>
inline void pack_below(const uint8_t *g, const uint8_t *limit, uint8_t *out, size_t bytes) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i lim = _mm_loadu_si128(reinterpret_cast<const __m128i *>(limit));
  const __m128i zero = _mm_setzero_si128();
  for (; i + 2 <= bytes; i += 2, g += 16) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i *>(g));
    // g < limit exactly when limit - g, saturated at 0, is non-zero.
    const __m128i below = _mm_cmpeq_epi8(_mm_subs_epu8(lim, px), zero);
    const unsigned mask = ~static_cast<unsigned>(_mm_movemask_epi8(below)) & 0xFFFFu;
    const uint8_t b0 = kReversedBits[mask & 0xFF], b1 = kReversedBits[mask >> 8];
    if (Store) {
      out[i] = b0;
      out[i + 1] = b1;
    } else {
      out[i] |= b0;
      out[i + 1] |= b1;
    }
  }
#endif
  for (; i < bytes; ++i, g += 8) {
    const uint8_t b = pack8_below(g, limit + (i % 2) * 8);
    if (Store) {
      out[i] = b;
    } else {
      out[i] |= b;
    }
  }
}

}  // namespace kelvo::image
