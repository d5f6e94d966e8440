// The cubic-convolution zoom written out pixel by pixel from its rules, for the tests: every tap
// bounds-checked, the weights recomputed for every pixel.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace kvref {

inline float zoom_kernel(float t) {
  const double a = std::fabs(static_cast<double>(t));
  double k = 0.0;
  if (a <= 1.0) {
    k = a * a * a - 2.0 * a * a + 1.0;
  } else if (a <= 2.0) {
    k = -a * a * a + 5.0 * a * a - 8.0 * a + 4.0;
  }
  return static_cast<float>(k);
}

// One target pixel at source position (x, y) of a w x h grey image.
inline uint8_t zoom_pixel(const std::vector<uint8_t> &src, int64_t w, int64_t h, float x, float y) {
  int64_t ix = static_cast<int64_t>(x);
  if (static_cast<float>(ix) > x) ix = ix - 1;
  int64_t iy = static_cast<int64_t>(y);
  if (static_cast<float>(iy) > y) iy = iy - 1;
  const float u = x - static_cast<float>(ix);
  const float v = y - static_cast<float>(iy);
  float p[4][4];
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 4; ++i) {
      const int64_t px = ix - 1 + i, py = iy - 1 + j;
      p[j][i] = (px < 0 || py < 0 || px >= w || py >= h) ? 255.0f : static_cast<float>(src[py * w + px]);
    }
  }
  const float wx[4] = {zoom_kernel(1.0f + u), zoom_kernel(u), zoom_kernel(1.0f - u), zoom_kernel(2.0f - u)};
  const float wy[4] = {zoom_kernel(1.0f + v), zoom_kernel(v), zoom_kernel(1.0f - v), zoom_kernel(2.0f - v)};
  float s[4];
  for (int j = 0; j < 4; ++j) {
    s[j] = wx[0] * p[j][0];
    s[j] = s[j] + wx[1] * p[j][1];
    s[j] = s[j] + wx[2] * p[j][2];
    s[j] = s[j] + wx[3] * p[j][3];
  }
  float t = s[0] * wy[0];
  t = t + s[1] * wy[1];
  t = t + s[2] * wy[2];
  t = t + s[3] * wy[3];
  int value = static_cast<int>(15.0f + t);
  if (value < 0) value = 0;
  if (value > 255) value = 255;
  return static_cast<uint8_t>(value);
}

inline float zoom_position(int64_t i, int64_t source, int64_t target) {
  const double d = (static_cast<double>(i) + 0.4999999) * static_cast<double>(source) / static_cast<double>(target);
  return static_cast<float>(d - 0.5);
}

// The whole resize of a sw x sh image to tw x th.
inline std::vector<uint8_t> zoom(const std::vector<uint8_t> &src, int64_t sw, int64_t sh, int64_t tw, int64_t th) {
  std::vector<uint8_t> out(static_cast<size_t>(tw * th));
  for (int64_t y = 0; y < th; ++y)
    for (int64_t x = 0; x < tw; ++x)
      out[y * tw + x] = zoom_pixel(src, sw, sh, zoom_position(x, sw, tw), zoom_position(y, sh, th));
  return out;
}

}  // namespace kvref
