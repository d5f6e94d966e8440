// Dithers and thresholding of a band's grey plane into 0 (dot) and 255 (paper), in place: kernel
// error diffusions, Atkinson, ordered Bayer, random, plain threshold and the text dither.
#include <array>
#include <ctime>

#include "image/image_internal.h"

using namespace kelvo::image;

// Written by simpleRand() and by every dither called with jitter; read nowhere else.
uint32_t seed = 1;

extern "C" {

const KVErrorDiffusionCoeff floydSteinbergCoeffs[4] = {
    {1, 0, 7.0f / 16}, {-1, 1, 3.0f / 16}, {0, 1, 5.0f / 16}, {1, 1, 1.0f / 16}};
const KVErrorDiffusionCoeff burkesCoeffs[7] = {
    {1, 0, 8.0f / 32},  {2, 0, 4.0f / 32}, {-2, 1, 2.0f / 32}, {-1, 1, 4.0f / 32},
    {0, 1, 8.0f / 32},  {1, 1, 4.0f / 32}, {2, 1, 2.0f / 32}};
const KVErrorDiffusionCoeff sierraCoeffs[10] = {
    {1, 0, 5.0f / 32},  {2, 0, 3.0f / 32}, {-2, 1, 2.0f / 32}, {-1, 1, 4.0f / 32}, {0, 1, 5.0f / 32},
    {1, 1, 4.0f / 32},  {2, 1, 2.0f / 32}, {-1, 2, 2.0f / 32}, {0, 2, 3.0f / 32},  {1, 2, 2.0f / 32}};
const KVErrorDiffusionCoeff jarvisCoeffs[12] = {
    {1, 0, 7.0f / 48},  {2, 0, 5.0f / 48},  {-2, 1, 3.0f / 48}, {-1, 1, 5.0f / 48},
    {0, 1, 7.0f / 48},  {1, 1, 5.0f / 48},  {2, 1, 3.0f / 48},  {-2, 2, 1.0f / 48},
    {-1, 2, 3.0f / 48}, {0, 2, 5.0f / 48},  {1, 2, 3.0f / 48},  {2, 2, 1.0f / 48}};
const KVErrorDiffusionAlgo floydSteinbergAlgo = {floydSteinbergCoeffs, 4};
const KVErrorDiffusionAlgo burkesAlgo = {burkesCoeffs, 7};
const KVErrorDiffusionAlgo sierraAlgo = {sierraCoeffs, 10};
const KVErrorDiffusionAlgo jarvisAlgo = {jarvisCoeffs, 12};

const float bayerMatrix[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

float simpleRand(void) {
  seed = (seed * 1103515245u + 12345u) & 0x7FFFFFFFu;
  return static_cast<float>(seed) / 2147483648.0f;
}

float getThreshold(uint32_t jitter) {
  if (jitter == 0) return 128.0f;
  return 128.0f + (simpleRand() - 0.5f) * 20.0f;
}

}  // extern "C"

namespace {

void seed_from_clock() { seed = static_cast<uint32_t>(std::time(nullptr)); }

// +1 for a row scanned left to right, -1 for right to left.
inline int row_direction(uint32_t scan_mode, uint32_t y) {
  if (scan_mode == 0) return 1;
  if (scan_mode == 1) return (y % 2 == 0) ? 1 : -1;
  return -1;
}

inline float jittered(float base) { return base + (simpleRand() - 0.5f) * 20.0f; }

// The error buffer carries two spare columns at each side and two spare rows below, so shares
// that fall outside the band land there and are never read: they are lost, as they should be.
constexpr int kPad = 2;

// Error diffusion with threshold 128 (jittered or not) over a kernel of (dx, dy, weight) entries
// whose dx lies in [-2, 2] and dy in [0, 2]. Shares are added in kernel order, single precision.
template <bool Jitter, typename Kernel>
uint32_t diffuse(KVImage *band, uint32_t scan_mode, const Kernel &kernel, size_t kernel_count) {
  const size_t w = band->width;
  const size_t h = band->height;
  const size_t stride = w + 2 * kPad;
  HeapArray<float> error(stride * (h + kPad));
  if (!error.ok()) return kOutOfMemory;
  if (Jitter) seed_from_clock();
  uint8_t *gray = band->gray;
  for (size_t y = 0; y < h; ++y) {
    float *row = error.get() + y * stride + kPad;
    const uint8_t *g = gray + y * w;
    for (size_t x = 0; x < w; ++x) row[x] = static_cast<float>(g[x]);
  }
  // Offsets of the targets for each direction, in kernel order.
  std::array<ptrdiff_t, 12> fwd{}, back{};
  for (size_t k = 0; k < kernel_count; ++k) {
    fwd[k] = static_cast<ptrdiff_t>(kernel[k].dy) * static_cast<ptrdiff_t>(stride) + kernel[k].dx;
    back[k] = static_cast<ptrdiff_t>(kernel[k].dy) * static_cast<ptrdiff_t>(stride) - kernel[k].dx;
  }
  for (size_t y = 0; y < h; ++y) {
    const int dir = row_direction(scan_mode, static_cast<uint32_t>(y));
    const std::array<ptrdiff_t, 12> &off = dir > 0 ? fwd : back;
    float *row = error.get() + y * stride + kPad;
    uint8_t *out = gray + y * w;
    for (size_t i = 0; i < w; ++i) {
      const size_t x = dir > 0 ? i : w - 1 - i;
      float *cell = row + x;
      const float v = *cell;
      const float t = Jitter ? jittered(128.0f) : 128.0f;
      const float o = t < v ? 255.0f : 0.0f;
      out[x] = t < v ? 255 : 0;
      const float e = v - o;
      for (size_t k = 0; k < kernel_count; ++k) cell[off[k]] += e * kernel[k].weight;
    }
  }
  return kOk;
}

template <typename Kernel>
uint32_t diffuse(KVImage *band, uint32_t scan_mode, uint32_t jitter, const Kernel &kernel, size_t count) {
  if (!usable_gray(band)) return kBadArgument;
  return jitter != 0 ? diffuse<true>(band, scan_mode, kernel, count) : diffuse<false>(band, scan_mode, kernel, count);
}

// Atkinson's six targets, each an eighth of the error (e / 8 is exactly e * 0.125).
constexpr std::array<KVErrorDiffusionCoeff, 6> kAtkinson = {{
    {1, 0, 0.125f}, {2, 0, 0.125f}, {-1, 1, 0.125f}, {0, 1, 0.125f}, {1, 1, 0.125f}, {0, 2, 0.125f}}};

template <size_t N>
constexpr std::array<KVErrorDiffusionCoeff, N> as_array(const KVErrorDiffusionCoeff (&c)[N]) {
  std::array<KVErrorDiffusionCoeff, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = c[i];
  return a;
}

}  // namespace

extern "C" uint32_t errorDiffusion(KVImage *band, uint32_t scanMode, uint32_t jitter, const KVErrorDiffusionAlgo *algo) {
  if (algo == nullptr || algo->coeffs == nullptr || algo->count < 0 || algo->count > 12) return kBadArgument;
  for (int32_t k = 0; k < algo->count; ++k) {
    const KVErrorDiffusionCoeff &c = algo->coeffs[k];
    if (c.dx < -kPad || c.dx > kPad || c.dy < 0 || c.dy > kPad) return kBadArgument;
  }
  return diffuse(band, scanMode, jitter, algo->coeffs, static_cast<size_t>(algo->count));
}

extern "C" uint32_t KVImageFloydSteinbergDither(KVImage *band, uint32_t scanMode, uint32_t jitter) {
  static constexpr auto kernel = as_array(floydSteinbergCoeffs);
  return diffuse(band, scanMode, jitter, kernel, kernel.size());
}

extern "C" uint32_t KVImageBurkesDither(KVImage *band, uint32_t scanMode, uint32_t jitter) {
  static constexpr auto kernel = as_array(burkesCoeffs);
  return diffuse(band, scanMode, jitter, kernel, kernel.size());
}

extern "C" uint32_t KVImageSierraDither(KVImage *band, uint32_t scanMode, uint32_t jitter) {
  static constexpr auto kernel = as_array(sierraCoeffs);
  return diffuse(band, scanMode, jitter, kernel, kernel.size());
}

extern "C" uint32_t KVImageJarvisJudiceNinkeDither(KVImage *band, uint32_t scanMode, uint32_t jitter) {
  static constexpr auto kernel = as_array(jarvisCoeffs);
  return diffuse(band, scanMode, jitter, kernel, kernel.size());
}

extern "C" uint32_t KVImageAtkinsonDither(KVImage *band, int32_t scanMode, int32_t jitter) {
  // Negative scan modes are "any other value": right to left.
  const uint32_t mode = scanMode < 0 ? 2u : static_cast<uint32_t>(scanMode);
  return diffuse(band, mode, static_cast<uint32_t>(jitter != 0), kAtkinson, kAtkinson.size());
}

extern "C" uint32_t KVImageOrderedBayerDither(KVImage *band, uint32_t scanMode, uint32_t jitter) {
  if (!usable_gray(band)) return kBadArgument;
  if (jitter != 0) seed_from_clock();
  const size_t w = band->width;
  for (size_t y = 0; y < band->height; ++y) {
    const int dir = row_direction(scanMode, static_cast<uint32_t>(y));
    uint8_t *row = band->gray + y * w;
    for (size_t i = 0; i < w; ++i) {
      const size_t x = dir > 0 ? i : w - 1 - i;
      float t = 16.0f * bayerMatrix[y % 4][x % 4];
      if (jitter != 0) t = jittered(t);
      row[x] = static_cast<float>(row[x]) > t ? 255 : 0;
    }
  }
  return kOk;
}

extern "C" uint32_t KVImageRandomDither(KVImage *band, uint32_t scanMode, uint32_t jitter) {
  if (!usable_gray(band)) return kBadArgument;
  if (jitter != 0) seed_from_clock();
  const size_t w = band->width;
  for (size_t y = 0; y < band->height; ++y) {
    const int dir = row_direction(scanMode, static_cast<uint32_t>(y));
    uint8_t *row = band->gray + y * w;
    for (size_t i = 0; i < w; ++i) {
      const size_t x = dir > 0 ? i : w - 1 - i;
      float t = simpleRand() * 255.0f;
      if (jitter != 0) t = jittered(t);
      row[x] = static_cast<float>(row[x]) > t ? 255 : 0;
    }
  }
  return kOk;
}

extern "C" uint32_t KVImageThresholding(KVImage *band, uint8_t threshold) {
  if (!usable_gray(band)) return kBadArgument;
  const size_t n = pixel_count(band);
  uint8_t *g = band->gray;
  for (size_t i = 0; i < n; ++i) g[i] = g[i] >= threshold ? 255 : 0;
  return kOk;
}

extern "C" uint32_t KVImageTextImageDither(KVImage *band) {
  if (!usable_gray(band)) return kBadArgument;
  const size_t w = band->width;
  const size_t h = band->height;
  const size_t stride = w + 2 * kPad;
  HeapArray<int16_t> buf(stride * (h + kPad));
  if (!buf.ok()) return kOutOfMemory;
  for (size_t y = 0; y < h; ++y) {
    int16_t *row = buf.get() + y * stride + kPad;
    const uint8_t *g = band->gray + y * w;
    for (size_t x = 0; x < w; ++x) row[x] = g[x];
  }
  const auto add = [](int16_t *cell, int share) { *cell = static_cast<int16_t>(*cell + share); };
  for (size_t y = 0; y < h; ++y) {
    int16_t *row = buf.get() + y * stride + kPad;
    int16_t *below = row + stride;
    int16_t *below2 = below + stride;
    uint8_t *out = band->gray + y * w;
    for (ptrdiff_t x = 0; x < static_cast<ptrdiff_t>(w); ++x) {
      const int v = row[x];
      int e;
      if (v <= 130) {
        out[x] = 0;
        e = v;
      } else {
        out[x] = 255;
        e = v - 255;
      }
      // Shares of 8, 4, 2 and 1 forty-seconds, each truncated toward zero.
      const int s8 = e * 8 / 42, s4 = e * 4 / 42, s2 = e * 2 / 42, s1 = e / 42;
      add(&row[x + 1], s8);
      add(&row[x + 2], s4);
      add(&below[x - 2], s2);
      add(&below[x - 1], s4);
      add(&below[x], s8);
      add(&below[x + 1], s4);
      add(&below[x + 2], s2);
      add(&below2[x - 2], s1);
      add(&below2[x - 1], s2);
      add(&below2[x], s4);
      add(&below2[x + 1], s2);
      add(&below2[x + 2], s1);
    }
  }
  return kOk;
}
