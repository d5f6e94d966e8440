// Single-colour conversions of 4-byte A, R, G, B pages: the grey copy that keeps the layout, the
// noisy Floyd-Steinberg dither, the threshold packer, and the pixel accessors.
#include <array>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "image/bit_pack.h"
#include "image/image_internal.h"

using namespace kelvo::image;

namespace {

// trunc(R * 0.3 + G * 0.59 + B * 0.11) in double precision, the sums in that order.
inline uint8_t weighted_gray(uint8_t r, uint8_t g, uint8_t b) {
  const double v = static_cast<double>(r) * 0.3 + static_cast<double>(g) * 0.59 + static_cast<double>(b) * 0.11;
  return static_cast<uint8_t>(static_cast<int>(v));
}

#if defined(__SSE2__)
// weighted_gray() of the 4 A, R, G, B pixels in px, as 4 int32 lanes: the same double products
// and sums, two pixels a register.
inline __m128i weighted_gray4(__m128i px) {
  const __m128i low = _mm_set1_epi32(0xFF);
  const __m128i r = _mm_and_si128(_mm_srli_epi32(px, 8), low);
  const __m128i g = _mm_and_si128(_mm_srli_epi32(px, 16), low);
  const __m128i b = _mm_srli_epi32(px, 24);
  const __m128d kr = _mm_set1_pd(0.3), kg = _mm_set1_pd(0.59), kb = _mm_set1_pd(0.11);
  auto two = [&](__m128i rr, __m128i gg, __m128i bb) {
    const __m128d v = _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(rr), kr), _mm_mul_pd(_mm_cvtepi32_pd(gg), kg)),
                                 _mm_mul_pd(_mm_cvtepi32_pd(bb), kb));
    return _mm_cvttpd_epi32(v);
  };
  const __m128i lo = two(r, g, b);
  const __m128i hi = two(_mm_srli_si128(r, 8), _mm_srli_si128(g, 8), _mm_srli_si128(b, 8));
  return _mm_unpacklo_epi64(lo, hi);
}
#endif

// Black (0) or white (1) for one colour, with the noise drawn as k = rand() mod 1000.
inline int nearest_color_at(int c1, int c2, int c3, int k) {
  const int db = static_cast<int>(static_cast<double>(c1 * c1) + static_cast<double>(c2 * c2) +
                                  static_cast<double>(c3 * c3));
  const int w1 = 255 - c1, w2 = 255 - c2, w3 = 255 - c3;
  const int dw = static_cast<int>(static_cast<double>(w1 * w1) + static_cast<double>(w2 * w2) +
                                  static_cast<double>(w3 * w3));
  float noise = static_cast<float>(k) / 5000.0f - 0.1f;
  const float q = static_cast<float>(db) / static_cast<float>(db + dw);
  if (q > 0.4 && q < 0.6) noise = noise * 2.0f;  // compared as doubles
  const bool black = static_cast<float>(dw) * (1.0f - noise) > static_cast<float>(db) * (1.0f + noise);
  return black ? 0 : 1;
}

inline int nearest_color(int c1, int c2, int c3) { return nearest_color_at(c1, c2, c3, std::rand() % 1000); }

// The decision for every grey (c, c, c) and every noise draw, one bit each.
struct GrayDecisions {
  uint8_t white[256][125];
  GrayDecisions() {
    std::memset(white, 0, sizeof white);
    for (int c = 0; c < 256; ++c) {
      for (int k = 0; k < 1000; ++k) {
        if (nearest_color_at(c, c, c, k) == 1) white[c][k / 8] |= static_cast<uint8_t>(1u << (k % 8));
      }
    }
  }
  bool is_white(int c, int k) const { return (white[c][k / 8] >> (k % 8)) & 1; }
};

const GrayDecisions &gray_decisions() {
  static const GrayDecisions table;
  return table;
}

// nearest_color() with one rand() draw, by the table where the colour is a grey.
inline bool nearest_is_white(int c1, int c2, int c3) {
  const int k = std::rand() % 1000;
  if (c1 == c2 && c2 == c3) return gray_decisions().is_white(c1, k);
  return nearest_color_at(c1, c2, c3, k) == 1;
}

// trunc(factor * e) for e = -255 ... 255, in single precision, for the four neighbours in the
// order right, below, below left, below right.
struct ShareTable {
  int16_t share[4][511]{};
  constexpr ShareTable() {
    const float factor[4] = {0.4375f, 0.3125f, 0.1875f, 0.0625f};
    for (int k = 0; k < 4; ++k) {
      for (int e = -255; e <= 255; ++e) share[k][e + 255] = static_cast<int16_t>(static_cast<int>(static_cast<float>(e) * factor[k]));
    }
  }
};
constexpr ShareTable kShares;

// The neighbour at pixel index `at` of the source, its colour bytes moved by the k-th shares of
// the errors, written to the destination with its own A byte.
inline void spread_to(const uint8_t *src, uint8_t *dst, size_t at, int k, const int err[3]) {
  const uint8_t *s = src + at * 4;
  uint8_t *d = dst + at * 4;
  const int16_t *share = kShares.share[k] + 255;
  const uint8_t a = s[0];
  const uint8_t r = clamp_byte(s[1] + share[err[0]]);
  const uint8_t g = clamp_byte(s[2] + share[err[1]]);
  const uint8_t b = clamp_byte(s[3] + share[err[2]]);
  d[0] = a;
  d[1] = r;
  d[2] = g;
  d[3] = b;
}

}  // namespace

// dither() of a page whose pixels have R = G = B, on its grey bytes alone: the three channels
// carry the same value, error and shares throughout, so one byte a pixel gives the same R byte.
void kelvo::image::dither_gray(uint8_t *g, size_t w, size_t h) {
  const GrayDecisions &decide = gray_decisions();
  for (size_t y = 0; y < h; ++y) {
    const bool below = y + 1 < h;
    uint8_t *row = g + y * w;
    for (size_t x = 0; x < w; ++x) {
      const int c = row[x];
      const int e = decide.is_white(c, std::rand() % 1000) ? c - 255 : c;
      row[x] = static_cast<uint8_t>(c - e);
      if (x + 1 < w) row[x + 1] = clamp_byte(row[x + 1] + kShares.share[0][e + 255]);
      if (below) {
        uint8_t *next = row + w;
        next[x] = clamp_byte(next[x] + kShares.share[1][e + 255]);
        if (x >= 1) next[x - 1] = clamp_byte(next[x - 1] + kShares.share[2][e + 255]);
        if (x + 1 < w) next[x + 1] = clamp_byte(next[x + 1] + kShares.share[3][e + 255]);
      }
    }
  }
}

extern "C" void gray(const uint8_t *source, int32_t width, int32_t height, uint8_t *destination) {
  if (source == nullptr || destination == nullptr || width <= 0 || height <= 0) return;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i *>(source + i * 4));
    const __m128i v = weighted_gray4(px);
    const __m128i out = _mm_or_si128(_mm_and_si128(px, _mm_set1_epi32(0xFF)),
                                     _mm_or_si128(_mm_slli_epi32(v, 8), _mm_or_si128(_mm_slli_epi32(v, 16), _mm_slli_epi32(v, 24))));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(destination + i * 4), out);
  }
#endif
  for (; i < n; ++i) {
    const uint8_t *s = source + i * 4;
    uint8_t *d = destination + i * 4;
    const uint8_t a = s[0];
    const uint8_t v = weighted_gray(s[1], s[2], s[3]);
    d[0] = a;
    d[1] = v;
    d[2] = v;
    d[3] = v;
  }
}

extern "C" int32_t getNearstColor(uint8_t c1, uint8_t c2, uint8_t c3) { return nearest_color(c1, c2, c3); }

extern "C" void dither(const uint8_t *source, uint32_t width, uint32_t height, uint8_t *destination) {
  if (source == nullptr || destination == nullptr || width == 0 || height == 0) return;
  const size_t w = width, h = height;
  for (size_t y = 0; y < h; ++y) {
    const bool below = y + 1 < h;
    for (size_t x = 0; x < w; ++x) {
      const size_t i = y * w + x;
      const uint8_t *s = source + i * 4;
      const int r = s[1], g = s[2], b = s[3];
      uint8_t *d = destination + i * 4;
      int err[3];
      if (nearest_is_white(b, g, r)) {
        std::memset(d, 255, 4);
        err[0] = r - 255;
        err[1] = g - 255;
        err[2] = b - 255;
      } else {
        d[0] = 255;
        d[1] = d[2] = d[3] = 0;
        err[0] = r;
        err[1] = g;
        err[2] = b;
      }
      if (x + 1 < w) spread_to(source, destination, i + 1, 0, err);
      if (below) {
        spread_to(source, destination, i + w, 1, err);
        if (x >= 1) spread_to(source, destination, i + w - 1, 2, err);
        if (x + 1 < w) spread_to(source, destination, i + w + 1, 3, err);
      }
    }
  }
}

extern "C" uint32_t getPixel(const uint8_t *image, int32_t width, int32_t height, int32_t row, int32_t column,
                             int32_t error, float factor) {
  if (image == nullptr || row < 0 || column < 0 || row >= height || column >= width) return 0xFFFFFFFFu;
  const uint8_t *p = image + (static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(column)) * 4;
  const int share = static_cast<int>(static_cast<float>(error) * factor);
  const uint32_t r = clamp_byte(p[1] + share), g = clamp_byte(p[2] + share), b = clamp_byte(p[3] + share);
  return b << 24 | g << 16 | r << 8 | p[0];
}

extern "C" void setPixel(uint8_t *image, int32_t width, int32_t height, int32_t row, int32_t column,
                         uint32_t value) {
  if (image == nullptr || row < 0 || column < 0 || row >= height || column >= width) return;
  uint8_t *p = image + (static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(column)) * 4;
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

extern "C" uint32_t grayRGBA2SingleColor(const uint8_t *source, uint32_t width, uint32_t height, uint8_t *bits,
                                         uint8_t threshold) {
  if (source == nullptr || bits == nullptr || width == 0 || height < 1) return 0;
  const size_t w = width;
  const size_t per_row = (w + 7) / 8;
  for (size_t y = 0; y < height; ++y) {
    const uint8_t *s = source + y * w * 4;
    uint8_t *out = bits + y * per_row;
    size_t x = 0;
#if defined(__SSE2__)
    // 16 pixels a step: their R bytes gathered in order, compared, and the mask reordered to
    // the first pixel in bit 7.
    const __m128i low = _mm_set1_epi32(0xFF), limit = _mm_set1_epi8(static_cast<char>(threshold));
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= w; x += 16) {
      const auto *p = reinterpret_cast<const __m128i *>(s + x * 4);
      const __m128i r0 = _mm_and_si128(_mm_srli_epi32(_mm_loadu_si128(p), 8), low);
      const __m128i r1 = _mm_and_si128(_mm_srli_epi32(_mm_loadu_si128(p + 1), 8), low);
      const __m128i r2 = _mm_and_si128(_mm_srli_epi32(_mm_loadu_si128(p + 2), 8), low);
      const __m128i r3 = _mm_and_si128(_mm_srli_epi32(_mm_loadu_si128(p + 3), 8), low);
      const __m128i r = _mm_packus_epi16(_mm_packs_epi32(r0, r1), _mm_packs_epi32(r2, r3));
      // r <= threshold exactly when r - threshold, saturated at 0, is 0.
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(r, limit), zero)));
      out[x / 8] |= kReversedBits[mask & 0xFF];
      out[x / 8 + 1] |= kReversedBits[mask >> 8];
    }
#endif
    for (; x < w; ++x) {
      if (s[x * 4 + 1] <= threshold) out[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
    }
  }
  return static_cast<uint32_t>(per_row);
}

extern "C" void argb2SingleGray(const uint8_t *source, int32_t width, int32_t height, uint8_t *grey) {
  if (source == nullptr || grey == nullptr || width <= 0 || height <= 0) return;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const auto *p = reinterpret_cast<const __m128i *>(source + i * 4);
    const __m128i a = _mm_packs_epi32(weighted_gray4(_mm_loadu_si128(p)), weighted_gray4(_mm_loadu_si128(p + 1)));
    const __m128i b = _mm_packs_epi32(weighted_gray4(_mm_loadu_si128(p + 2)), weighted_gray4(_mm_loadu_si128(p + 3)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(grey + i), _mm_packus_epi16(a, b));
  }
#endif
  for (; i < n; ++i) {
    const uint8_t *s = source + i * 4;
    grey[i] = weighted_gray(s[1], s[2], s[3]);
  }
}
