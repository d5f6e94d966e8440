// Dithers and thresholding of a band's grey plane into 0 (dot) and 255 (paper), in place: kernel
// error diffusions, Atkinson, ordered Bayer, random, plain threshold and the text dither.
#include <array>
#include <cstring>
#include <ctime>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

uint32_t clock_seed() { return static_cast<uint32_t>(std::time(nullptr)); }

// The generator kept in a register for a loop; stored back into `seed` when the loop ends.
struct LocalRand {
  uint32_t s;
  float next() {
    s = (s * 1103515245u + 12345u) & 0x7FFFFFFFu;
    return static_cast<float>(s) / 2147483648.0f;
  }
  float jittered(float base) { return base + (next() - 0.5f) * 20.0f; }
};

// +1 for a row scanned left to right, -1 for right to left.
inline int row_direction(uint32_t scan_mode, uint32_t y) {
  if (scan_mode == 0) return 1;
  if (scan_mode == 1) return (y % 2 == 0) ? 1 : -1;
  return -1;
}

// The error buffer carries two spare columns at each side and two spare rows below, so shares
// that fall outside the band land there and are never read: they are lost, as they should be.
constexpr int kPad = 2;

// The working rows of a diffusion: the band's rows as T, each with kPad spare columns at both
// sides, held a chunk at a time with the kPad rows below it, so the buffer stays small and hot.
// Rows past the band are zero and never read.
template <typename T>
class RowWindow {
 public:
  RowWindow(const uint8_t *gray, size_t width, size_t height)
      : gray_(gray),
        width_(width),
        height_(height),
        stride_(width + 2 * kPad),
        chunk_(height < kChunk ? height : kChunk),
        buf_(calloc_array<T>(stride_ * (chunk_ + kPad))) {}
  bool ok() const { return buf_ != nullptr; }
  size_t stride() const { return stride_; }
  // Pixel 0 of row y; rows y + 1 and y + 2 follow at one and two strides. Called for
  // y = 0, 1, 2, ... in order.
  T *row(size_t y) {
    const size_t local = y % chunk_;
    if (local == 0) {
      if (y == 0) {
        fill(0, 0, chunk_ + kPad);
      } else {
        // The kPad rows below the finished chunk carry its errors: they move to the top.
        std::memmove(buf_.get(), buf_.get() + chunk_ * stride_, kPad * stride_ * sizeof(T));
        fill(kPad, y + kPad, chunk_);
      }
    }
    return buf_.get() + local * stride_ + kPad;
  }

 private:
  static constexpr size_t kChunk = 64;
  void fill(size_t first, size_t y, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      T *r = buf_.get() + (first + i) * stride_;
      std::memset(r, 0, stride_ * sizeof(T));
      if (y + i >= height_) continue;
      widen(gray_ + (y + i) * width_, r + kPad, width_);
    }
  }
  // Grey bytes to T, 16 at a time where SSE2 is there.
  static void widen(const uint8_t *g, T *r, size_t n) {
    size_t x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= n; x += 16) {
      const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i *>(g + x));
      const __m128i lo = _mm_unpacklo_epi8(px, zero), hi = _mm_unpackhi_epi8(px, zero);
      if constexpr (sizeof(T) == 2) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(r + x), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(r + x + 8), hi);
      } else {
        const __m128i q[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero),
                              _mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)};
        for (int j = 0; j < 4; ++j) _mm_storeu_ps(reinterpret_cast<float *>(r + x + 4 * j), _mm_cvtepi32_ps(q[j]));
      }
    }
#endif
    for (; x < n; ++x) r[x] = static_cast<T>(g[x]);
  }
  const uint8_t *gray_;
  size_t width_, height_, stride_, chunk_;
  MallocPtr<T[]> buf_;
};

template <size_t N>
struct Kernel {
  std::array<ptrdiff_t, N> fwd;   // target offsets on a left-to-right row
  std::array<ptrdiff_t, N> back;  // the same with dx negated
  std::array<float, N> weight;
};

template <size_t N>
Kernel<N> kernel_for(const KVErrorDiffusionCoeff *c, size_t stride) {
  Kernel<N> k{};
  for (size_t i = 0; i < N; ++i) {
    k.fwd[i] = static_cast<ptrdiff_t>(c[i].dy) * static_cast<ptrdiff_t>(stride) + c[i].dx;
    k.back[i] = static_cast<ptrdiff_t>(c[i].dy) * static_cast<ptrdiff_t>(stride) - c[i].dx;
    k.weight[i] = c[i].weight;
  }
  return k;
}

// Settles one pixel of value v against threshold t without a branch: writes 0 or 255 and
// returns the error v - output (the output is exactly 0 or 255, so the difference is the same
// single-precision subtraction either way).
inline float settle(float v, float t, uint8_t *out) {
#if defined(__SSE2__)
  const __m128i paper = _mm_castps_si128(_mm_cmplt_ss(_mm_set_ss(t), _mm_set_ss(v)));
  *out = static_cast<uint8_t>(_mm_cvtsi128_si32(paper));
  const __m128 level = _mm_and_ps(_mm_castsi128_ps(paper), _mm_set_ss(255.0f));
  return _mm_cvtss_f32(_mm_sub_ss(_mm_set_ss(v), level));
#else
  const bool paper = t < v;
  *out = paper ? 255 : 0;
  return v - (paper ? 255.0f : 0.0f);
#endif
}

template <size_t N, size_t... K>
inline void spread(float *cell, float e, const std::array<ptrdiff_t, N> &off, const std::array<float, N> &weight,
                   std::index_sequence<K...>) {
  ((cell[off[K + 1]] += e * weight[K + 1]), ...);
}

template <size_t N, size_t... K>
inline void spread_same(float *cell, float share, const std::array<ptrdiff_t, N> &off, std::index_sequence<K...>) {
  ((cell[off[K + 1]] += share), ...);
}

// As settle(), for a kernel whose every weight is 1/8: returns (v - output) * 0.125, formed as
// v * 0.125 - output * 0.125. Scaling by a power of two is exact, so this is the same value, one
// multiplication shorter on the chain from pixel to pixel.
inline float settle_eighth(float v, float t, uint8_t *out) {
#if defined(__SSE2__)
  const __m128i paper = _mm_castps_si128(_mm_cmplt_ss(_mm_set_ss(t), _mm_set_ss(v)));
  *out = static_cast<uint8_t>(_mm_cvtsi128_si32(paper));
  const __m128 level = _mm_and_ps(_mm_castsi128_ps(paper), _mm_set_ss(255.0f / 8));
  return _mm_cvtss_f32(_mm_sub_ss(_mm_mul_ss(_mm_set_ss(v), _mm_set_ss(0.125f)), level));
#else
  const bool paper = t < v;
  *out = paper ? 255 : 0;
  return v * 0.125f - (paper ? 255.0f / 8 : 0.0f);
#endif
}

// One row in direction Dir. Entry 0 of the kernel is (1, 0), the next pixel visited: its value
// is carried in a register instead of being stored and read back. Every other share is added in
// memory in kernel order; each cell still receives its shares in the same order.
template <bool Jitter, int Dir, size_t N, bool Eighths>
void diffuse_row(float *row, uint8_t *out, ptrdiff_t w, const std::array<ptrdiff_t, N> &off,
                 const std::array<float, N> &weight, LocalRand &rand) {
  ptrdiff_t x = Dir > 0 ? 0 : w - 1;
  const ptrdiff_t end = Dir > 0 ? w : -1;
  float v = row[x];
  for (; x != end; x += Dir) {
    const float t = Jitter ? rand.jittered(128.0f) : 128.0f;
    float *cell = row + x;
    if constexpr (Eighths) {
      const float share = settle_eighth(v, t, out + x);
      const float next = cell[Dir] + share;
      spread_same(cell, share, off, std::make_index_sequence<N - 1>());
      v = next;
    } else {
      const float e = settle(v, t, out + x);
      const float next = cell[Dir] + e * weight[0];
      spread(cell, e, off, weight, std::make_index_sequence<N - 1>());
      v = next;
    }
  }
}

// Smallest grey value of n pixels.
inline uint8_t min_value(const uint8_t *g, size_t n) {
  size_t i = 0;
  uint8_t m = 255;
#if defined(__SSE2__)
  __m128i acc = _mm_set1_epi8(static_cast<char>(0xFF));
  for (; i + 16 <= n; i += 16) acc = _mm_min_epu8(acc, _mm_loadu_si128(reinterpret_cast<const __m128i *>(g + i)));
  alignas(16) uint8_t lanes[16];
  _mm_store_si128(reinterpret_cast<__m128i *>(lanes), acc);
  for (uint8_t v : lanes) m = v < m ? v : m;
#endif
  for (; i < n; ++i) m = g[i] < m ? g[i] : m;
  return m;
}

constexpr uint8_t kSurelyPaper = 230;

// The generator's state after n draws, in O(log n): x -> a x + c composed n times, modulo 2^32;
// keeping the low 31 bits at the end equals keeping them at every step.
inline uint32_t lcg_skip(uint32_t x, uint64_t n) {
  if (n == 0) return x;
  uint32_t mul = 1, add = 0;                  // the composed map so far
  uint32_t step_mul = 1103515245u, step_add = 12345u;  // the map for 2^k draws
  for (; n != 0; n >>= 1) {
    if (n & 1) {
      mul = mul * step_mul;
      add = add * step_mul + step_add;
    }
    step_add = step_add * step_mul + step_add;
    step_mul = step_mul * step_mul;
  }
  return (mul * x + add) & 0x7FFFFFFFu;
}

// Error diffusion with threshold 128 (jittered or not); shares in single precision.
template <bool Jitter, size_t N, bool Eighths>
uint32_t diffuse(KVImage *band, uint32_t scan_mode, const KVErrorDiffusionCoeff *coeffs) {
  const size_t w = band->width;
  const size_t h = band->height;
  RowWindow<float> error(band->gray, w, h);
  if (!error.ok()) return kOutOfMemory;
  LocalRand rand{Jitter ? clock_seed() : seed};
  uint8_t *gray = band->gray;
  if (Eighths && min_value(gray, w * h) >= kSurelyPaper) {
    // Atkinson passes on only 6/8 of each error, so from pixels of at least 230 every value stays
    // above 4 * 230 - 3 * 255 = 155, over any threshold: the band comes out all paper, and the
    // generator moves on by its one draw a pixel.
    std::memset(gray, 255, w * h);
    if (Jitter) {
      rand.s = lcg_skip(rand.s, uint64_t{w} * h);
      seed = rand.s;
    }
    return kOk;
  }
  const Kernel<N> k = kernel_for<N>(coeffs, error.stride());
  for (size_t y = 0; y < h; ++y) {
    float *row = error.row(y);
    uint8_t *out = gray + y * w;
    if (row_direction(scan_mode, static_cast<uint32_t>(y)) > 0) {
      diffuse_row<Jitter, 1, N, Eighths>(row, out, static_cast<ptrdiff_t>(w), k.fwd, k.weight, rand);
    } else {
      diffuse_row<Jitter, -1, N, Eighths>(row, out, static_cast<ptrdiff_t>(w), k.back, k.weight, rand);
    }
  }
  if (Jitter) seed = rand.s;
  return kOk;
}

template <size_t N, bool Eighths = false>
uint32_t diffuse(KVImage *band, uint32_t scan_mode, uint32_t jitter, const KVErrorDiffusionCoeff (&coeffs)[N]) {
  if (!usable_gray(band)) return kBadArgument;
  return jitter != 0 ? diffuse<true, N, Eighths>(band, scan_mode, coeffs)
                     : diffuse<false, N, Eighths>(band, scan_mode, coeffs);
}

// Atkinson's six targets, each an eighth of the error (e / 8 is exactly e * 0.125).
constexpr KVErrorDiffusionCoeff kAtkinson[6] = {
    {1, 0, 0.125f}, {2, 0, 0.125f}, {-1, 1, 0.125f}, {0, 1, 0.125f}, {1, 1, 0.125f}, {0, 2, 0.125f}};

// A caller's own kernel: any entries within the spare margins, in any order.
uint32_t diffuse_any(KVImage *band, uint32_t scan_mode, uint32_t jitter, const KVErrorDiffusionAlgo &algo) {
  const size_t w = band->width;
  const size_t h = band->height;
  RowWindow<float> error(band->gray, w, h);
  if (!error.ok()) return kOutOfMemory;
  const size_t stride = error.stride();
  LocalRand rand{jitter != 0 ? clock_seed() : seed};
  for (size_t y = 0; y < h; ++y) {
    const int dir = row_direction(scan_mode, static_cast<uint32_t>(y));
    float *row = error.row(y);
    for (size_t i = 0; i < w; ++i) {
      const size_t x = dir > 0 ? i : w - 1 - i;
      float *cell = row + x;
      const float t = jitter != 0 ? rand.jittered(128.0f) : 128.0f;
      const bool paper = t < *cell;
      band->gray[y * w + x] = paper ? 255 : 0;
      const float e = *cell - (paper ? 255.0f : 0.0f);
      for (int32_t k = 0; k < algo.count; ++k) {
        const KVErrorDiffusionCoeff &c = algo.coeffs[k];
        cell[static_cast<ptrdiff_t>(c.dy) * static_cast<ptrdiff_t>(stride) + dir * c.dx] += e * c.weight;
      }
    }
  }
  if (jitter != 0) seed = rand.s;
  return kOk;
}

}  // namespace

extern "C" uint32_t errorDiffusion(KVImage *band, uint32_t scanMode, uint32_t jitter, const KVErrorDiffusionAlgo *algo) {
  if (algo == &floydSteinbergAlgo) return diffuse(band, scanMode, jitter, floydSteinbergCoeffs);
  if (algo == &burkesAlgo) return diffuse(band, scanMode, jitter, burkesCoeffs);
  if (algo == &sierraAlgo) return diffuse(band, scanMode, jitter, sierraCoeffs);
  if (algo == &jarvisAlgo) return diffuse(band, scanMode, jitter, jarvisCoeffs);
  if (algo == nullptr || algo->coeffs == nullptr || algo->count < 0) return kBadArgument;
  for (int32_t k = 0; k < algo->count; ++k) {
    const KVErrorDiffusionCoeff &c = algo->coeffs[k];
    if (c.dx < -kPad || c.dx > kPad || c.dy < 0 || c.dy > kPad) return kBadArgument;
  }
  if (!usable_gray(band)) return kBadArgument;
  return diffuse_any(band, scanMode, jitter, *algo);
}

extern "C" uint32_t KVImageFloydSteinbergDither(KVImage *band, uint32_t scanMode, uint32_t jitter) {
  return errorDiffusion(band, scanMode, jitter, &floydSteinbergAlgo);
}

extern "C" uint32_t KVImageBurkesDither(KVImage *band, uint32_t scanMode, uint32_t jitter) {
  return errorDiffusion(band, scanMode, jitter, &burkesAlgo);
}

extern "C" uint32_t KVImageSierraDither(KVImage *band, uint32_t scanMode, uint32_t jitter) {
  return errorDiffusion(band, scanMode, jitter, &sierraAlgo);
}

extern "C" uint32_t KVImageJarvisJudiceNinkeDither(KVImage *band, uint32_t scanMode, uint32_t jitter) {
  return errorDiffusion(band, scanMode, jitter, &jarvisAlgo);
}

extern "C" uint32_t KVImageAtkinsonDither(KVImage *band, int32_t scanMode, int32_t jitter) {
  // Negative scan modes are "any other value": right to left.
  const uint32_t mode = scanMode < 0 ? 2u : static_cast<uint32_t>(scanMode);
  return diffuse<6, true>(band, mode, static_cast<uint32_t>(jitter != 0), kAtkinson);
}

// The scan of the per-pixel threshold dithers, in scan order: a pixel above its threshold (from
// `threshold(x, y)`, then jittered when asked) becomes white, the others black.
template <class Threshold>
void threshold_scan(KVImage *band, uint32_t scanMode, uint32_t jitter, LocalRand &rand, Threshold threshold) {
  const size_t w = band->width;
  for (size_t y = 0; y < band->height; ++y) {
    const int dir = row_direction(scanMode, static_cast<uint32_t>(y));
    uint8_t *row = band->gray + y * w;
    for (size_t i = 0; i < w; ++i) {
      const size_t x = dir > 0 ? i : w - 1 - i;
      float t = threshold(x, y);
      if (jitter != 0) t = rand.jittered(t);
      row[x] = static_cast<float>(row[x]) > t ? 255 : 0;
    }
  }
}

extern "C" uint32_t KVImageOrderedBayerDither(KVImage *band, uint32_t scanMode, uint32_t jitter) {
  if (!usable_gray(band)) return kBadArgument;
  LocalRand rand{jitter != 0 ? clock_seed() : seed};
  threshold_scan(band, scanMode, jitter, rand,
                 [](size_t x, size_t y) { return 16.0f * bayerMatrix[y % 4][x % 4]; });
  if (jitter != 0) seed = rand.s;
  return kOk;
}

extern "C" uint32_t KVImageRandomDither(KVImage *band, uint32_t scanMode, uint32_t jitter) {
  if (!usable_gray(band)) return kBadArgument;
  LocalRand rand{jitter != 0 ? clock_seed() : seed};
  threshold_scan(band, scanMode, jitter, rand, [&rand](size_t, size_t) { return rand.next() * 255.0f; });
  seed = rand.s;
  return kOk;
}

extern "C" uint32_t KVImageThresholding(KVImage *band, uint8_t threshold) {
  if (!usable_gray(band)) return kBadArgument;
  const size_t n = pixel_count(band);
  uint8_t *g = band->gray;
  size_t i = 0;
#if defined(__SSE2__)
  // g >= t exactly when max(g, t) == g.
  const __m128i t = _mm_set1_epi8(static_cast<char>(threshold));
  for (; i + 16 <= n; i += 16) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i *>(g + i));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(g + i), _mm_cmpeq_epi8(_mm_max_epu8(px, t), px));
  }
#endif
  for (; i < n; ++i) g[i] = g[i] >= threshold ? 255 : 0;
  return kOk;
}

namespace {

// What a pixel of buffer value v becomes (0 or 255) and the shares of its error e (v when it
// prints, v - 255 when it does not) in forty-seconds, each truncated toward zero: e*8/42, e*4/42,
// e*2/42 and e/42. Looked up by v, so the step from one pixel to the next is one load and one add.
struct Settled {
  int16_t s8, s4, s2, s1;
  uint8_t out;
};

constexpr Settled settle_text(int v) {
  const bool paper = v > 130;
  const int e = paper ? v - 255 : v;
  return {static_cast<int16_t>(e * 8 / 42), static_cast<int16_t>(e * 4 / 42), static_cast<int16_t>(e * 2 / 42),
          static_cast<int16_t>(e / 42), static_cast<uint8_t>(paper ? 255 : 0)};
}

// Values stay within [-124, 385] (a pixel receives at most the whole of its neighbours'
// errors); the table covers far more, and anything beyond it is computed.
constexpr int kTextLow = -1024, kTextHigh = 1279;
const std::array<Settled, kTextHigh - kTextLow + 1> kTextTable = [] {
  std::array<Settled, kTextHigh - kTextLow + 1> t{};
  for (int v = kTextLow; v <= kTextHigh; ++v) t[v - kTextLow] = settle_text(v);
  return t;
}();

inline Settled settled_text(int v) {
  if (v >= kTextLow && v <= kTextHigh) return kTextTable[v - kTextLow];
  return settle_text(v);
}

inline void add_share(int16_t &cell, int share) { cell = static_cast<int16_t>(cell + share); }

}  // namespace

extern "C" uint32_t KVImageTextImageDither(KVImage *band) {
  if (!usable_gray(band)) return kBadArgument;
  const size_t w = band->width;
  const size_t h = band->height;
  RowWindow<int16_t> buf(band->gray, w, h);
  if (!buf.ok()) return kOutOfMemory;
  const size_t stride = buf.stride();
  for (size_t y = 0; y < h; ++y) {
    int16_t *row = buf.row(y);
    int16_t *below = row + stride;
    int16_t *below2 = below + stride;
    uint8_t *out = band->gray + y * w;
    // The next pixel's value rides in a register: (x + 1, y) is the pixel visited next.
    int v = row[0];
    for (ptrdiff_t x = 0; x < static_cast<ptrdiff_t>(w); ++x) {
      const Settled s = settled_text(v);
      out[x] = s.out;
      const int next = static_cast<int16_t>(row[x + 1] + s.s8);
      add_share(row[x + 2], s.s4);
      add_share(below[x - 2], s.s2);
      add_share(below[x - 1], s.s4);
      add_share(below[x], s.s8);
      add_share(below[x + 1], s.s4);
      add_share(below[x + 2], s.s2);
      add_share(below2[x - 2], s.s1);
      add_share(below2[x - 1], s.s2);
      add_share(below2[x], s.s4);
      add_share(below2[x + 1], s.s2);
      add_share(below2[x + 2], s.s1);
      v = next;
    }
  }
  return kOk;
}
