// Plain reference versions of the image steps, written from their rules for the tests: no
// padding, every target bounds-checked, one pixel at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvref {

// The ordered dithers' 8 x 8 matrices as written down, [y mod 8][x mod 8]: the transposed Bayer
// matrix (dispersed dots) and the clustered-dot matrix.
inline constexpr int kDispersed8[8][8] = {
    {0, 48, 12, 60, 3, 51, 15, 63},  {32, 16, 44, 28, 35, 19, 47, 31}, {8, 56, 4, 52, 11, 59, 7, 55},
    {40, 24, 36, 20, 43, 27, 39, 23}, {2, 50, 14, 62, 1, 49, 13, 61},  {34, 18, 46, 30, 33, 17, 45, 29},
    {10, 58, 6, 54, 9, 57, 5, 53},   {42, 26, 38, 22, 41, 25, 37, 21}};
inline constexpr int kClustered8[8][8] = {
    {24, 10, 12, 26, 35, 47, 49, 37}, {8, 0, 2, 14, 45, 59, 61, 51},   {22, 6, 4, 16, 43, 57, 63, 53},
    {30, 20, 18, 28, 33, 41, 55, 39}, {34, 46, 48, 36, 25, 11, 13, 27}, {44, 58, 60, 50, 9, 1, 3, 15},
    {42, 56, 62, 52, 23, 7, 5, 17},   {32, 40, 54, 38, 31, 21, 19, 29}};

struct Entry {
  int dx, dy;
  float weight;
};

inline const std::vector<Entry> kFloyd = {{1, 0, 7 / 16.f}, {-1, 1, 3 / 16.f}, {0, 1, 5 / 16.f}, {1, 1, 1 / 16.f}};
inline const std::vector<Entry> kBurkes = {{1, 0, 8 / 32.f}, {2, 0, 4 / 32.f}, {-2, 1, 2 / 32.f}, {-1, 1, 4 / 32.f},
                                           {0, 1, 8 / 32.f}, {1, 1, 4 / 32.f}, {2, 1, 2 / 32.f}};
inline const std::vector<Entry> kSierra = {{1, 0, 5 / 32.f}, {2, 0, 3 / 32.f}, {-2, 1, 2 / 32.f}, {-1, 1, 4 / 32.f},
                                           {0, 1, 5 / 32.f}, {1, 1, 4 / 32.f}, {2, 1, 2 / 32.f},  {-1, 2, 2 / 32.f},
                                           {0, 2, 3 / 32.f}, {1, 2, 2 / 32.f}};
inline const std::vector<Entry> kJarvis = {{1, 0, 7 / 48.f},  {2, 0, 5 / 48.f}, {-2, 1, 3 / 48.f}, {-1, 1, 5 / 48.f},
                                           {0, 1, 7 / 48.f},  {1, 1, 5 / 48.f}, {2, 1, 3 / 48.f},  {-2, 2, 1 / 48.f},
                                           {-1, 2, 3 / 48.f}, {0, 2, 5 / 48.f}, {1, 2, 3 / 48.f},  {2, 2, 1 / 48.f}};
inline const std::vector<Entry> kAtkinson = {{1, 0, 0.125f}, {2, 0, 0.125f}, {-1, 1, 0.125f},
                                             {0, 1, 0.125f}, {1, 1, 0.125f}, {0, 2, 0.125f}};

// The dithers' generator, from its recurrence.
struct Rand {
  uint64_t state;
  float next() {
    state = (state * 1103515245u + 12345u) % 4294967296u & 0x7FFFFFFFu;
    return static_cast<float>(static_cast<double>(state) / 2147483648.0);
  }
  float jitter() { return (next() - 0.5f) * 20.0f; }
};

inline bool left_to_right(uint32_t scan, int y) { return scan == 0 || (scan == 1 && y % 2 == 0); }

// Threshold 128 (+ jitter when rand is given), e * weight to every in-band target, dx mirrored on
// right-to-left rows.
inline std::vector<uint8_t> diffusion(std::vector<uint8_t> px, int w, int h, const std::vector<Entry> &k,
                                      uint32_t scan, Rand *rand) {
  std::vector<float> buf(px.begin(), px.end());
  for (int y = 0; y < h; ++y) {
    const bool ltr = left_to_right(scan, y);
    for (int i = 0; i < w; ++i) {
      const int x = ltr ? i : w - 1 - i;
      const float v = buf[y * w + x];
      const float t = rand ? 128.0f + rand->jitter() : 128.0f;
      const uint8_t out = t < v ? 255 : 0;
      px[y * w + x] = out;
      const float e = v - static_cast<float>(out);
      for (const Entry &c : k) {
        const int tx = ltr ? x + c.dx : x - c.dx, ty = y + c.dy;
        if (tx >= 0 && tx < w && ty < h) buf[ty * w + tx] += e * c.weight;
      }
    }
  }
  return px;
}

// Integer Stucki diffusion at 130, shares truncated toward zero.
inline std::vector<uint8_t> text_dither(std::vector<uint8_t> px, int w, int h) {
  std::vector<int> buf(px.begin(), px.end());
  const int rows[3][5] = {{0, 0, 0, 8, 4}, {2, 4, 8, 4, 2}, {1, 2, 4, 2, 1}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int v = buf[y * w + x];
      const int e = v <= 130 ? v : v - 255;
      px[y * w + x] = v <= 130 ? 0 : 255;
      for (int dy = 0; dy < 3; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          const int wgt = rows[dy][dx + 2];
          if (wgt == 0 || x + dx < 0 || x + dx >= w || y + dy >= h) continue;
          buf[(y + dy) * w + x + dx] += e * wgt / 42;
        }
      }
    }
  }
  return px;
}

// Text (1) or picture (0) from the band's histogram.
inline int is_text(const std::vector<uint8_t> &px) {
  long h[256] = {};
  for (uint8_t v : px) ++h[v];
  const long n = static_cast<long>(px.size());
  auto sum = [&](int a, int b) {
    long s = 0;
    for (int v = a; v <= b; ++v) s += h[v];
    return s;
  };
  if (sum(239, 255) * 100 < n * 45 && sum(253, 255) * 100 < n * 40) return 0;
  if (sum(64, 191) * 100 > n * 40) return 0;
  bool dominant = false;
  for (long c : h) dominant = dominant || c * 100 > n * 80;
  const bool dark = sum(0, 99) >= 8;
  return (dominant && !dark) ? 0 : 1;
}

// Row counts of the alternating white / content runs of a page.
inline std::vector<int> runs(const std::vector<uint8_t> &px, int w, int h) {
  std::vector<int> out;
  int last_kind = -1;
  for (int y = 0; y < h; ++y) {
    int white = 1;
    for (int x = 0; x < w; ++x) white &= px[y * w + x] >= 253;
    if (white != last_kind) out.push_back(0);
    ++out.back();
    last_kind = white;
  }
  return out;
}

// 1 bit for every pixel below the threshold, 8 a byte, first pixel high.
inline std::vector<uint8_t> pack(const std::vector<uint8_t> &px, int threshold) {
  std::vector<uint8_t> out(px.size() / 8, 0);
  for (size_t i = 0; i < out.size() * 8; ++i) {
    if (px[i] < threshold) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  return out;
}

}  // namespace kvref
