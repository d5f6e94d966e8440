// Single-colour conversions of 4-byte A, R, G, B pages: the grey copy that keeps the layout, the
// noisy Floyd-Steinberg dither, the threshold packer, and the pixel accessors.
#include <cstdlib>
#include <cstring>

#include "image/image_internal.h"

using namespace kelvo::image;

namespace {

inline uint8_t clamp_byte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// trunc(R * 0.3 + G * 0.59 + B * 0.11) in double precision, the sums in that order.
inline uint8_t weighted_gray(uint8_t r, uint8_t g, uint8_t b) {
  const double v = static_cast<double>(r) * 0.3 + static_cast<double>(g) * 0.59 + static_cast<double>(b) * 0.11;
  return static_cast<uint8_t>(static_cast<int>(v));
}

// Black (0) or white (1) for one colour, with the noise of one rand() draw.
inline int nearest_color(int c1, int c2, int c3) {
  const int db = static_cast<int>(static_cast<double>(c1 * c1) + static_cast<double>(c2 * c2) +
                                  static_cast<double>(c3 * c3));
  const int w1 = 255 - c1, w2 = 255 - c2, w3 = 255 - c3;
  const int dw = static_cast<int>(static_cast<double>(w1 * w1) + static_cast<double>(w2 * w2) +
                                  static_cast<double>(w3 * w3));
  const int r = std::rand();
  float noise = static_cast<float>(r % 1000) / 5000.0f - 0.1f;
  const float q = static_cast<float>(db) / static_cast<float>(db + dw);
  if (q > 0.4f && q < 0.6f) noise = noise * 2.0f;
  const bool black = static_cast<float>(dw) * (1.0f - noise) > static_cast<float>(db) * (1.0f + noise);
  return black ? 0 : 1;
}

// trunc(factor * e) for e = -255 ... 255, in single precision, for the four neighbours in the
// order right, below, below left, below right.
struct ShareTable {
  int16_t share[4][511];
  ShareTable() {
    const float factor[4] = {0.4375f, 0.3125f, 0.1875f, 0.0625f};
    for (int k = 0; k < 4; ++k) {
      for (int e = -255; e <= 255; ++e) share[k][e + 255] = static_cast<int16_t>(static_cast<int>(static_cast<float>(e) * factor[k]));
    }
  }
};
const ShareTable kShares;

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

extern "C" void gray(const uint8_t *source, int32_t width, int32_t height, uint8_t *destination) {
  if (source == nullptr || destination == nullptr || width <= 0 || height <= 0) return;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (size_t i = 0; i < n; ++i) {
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
      if (nearest_color(b, g, r) == 1) {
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
    for (size_t x = 0; x < w; ++x) {
      if (s[x * 4 + 1] <= threshold) out[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
    }
  }
  return static_cast<uint32_t>(per_row);
}

extern "C" void argb2SingleGray(const uint8_t *source, int32_t width, int32_t height, uint8_t *grey) {
  if (source == nullptr || grey == nullptr || width <= 0 || height <= 0) return;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t *s = source + i * 4;
    grey[i] = weighted_gray(s[1], s[2], s[3]);
  }
}
