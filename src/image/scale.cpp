// Scaling: the cubic-convolution resize of grey pages to a printer's head, and two RGBA scalers
// (bilinear, bicubic) for host applications.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Compiles the AVX2 loop into builds whose baseline may lack AVX2. The target attribute confines
// those instructions to the two functions that carry it, and kHasAvx2 decides at run time whether
// they are called.
#define KELVO_ZOOM_AVX2 1
#endif

#include "image/image_internal.h"

namespace {

// The four source columns (or rows) under one target position and their weights.
struct Taps {
  int64_t first;  // position of the first tap, floor(pos) - 1
  // w[k] weighs the sample at first + k.
  float w[4];
};

float kernel(float t) { return static_cast<float>(SinXDivX(static_cast<double>(t))); }

Taps taps_at(float pos) {
  int64_t i = static_cast<int64_t>(pos);
  // The cast truncates toward zero, so negative positions need one step down: -0.25 casts to 0,
  // becomes -1, and f is then 0.75 rather than negative.
  if (static_cast<float>(i) > pos) --i;
  const float f = pos - static_cast<float>(i);
  // The arguments are the distances from pos to the four taps. For f = 0.25 they are 1.25, 0.25,
  // 0.75 and 1.75, with weights -0.140625, 0.890625, 0.296875 and -0.046875, which add up to 1.
  return {i - 1, {kernel(1.0f + f), kernel(f), kernel(1.0f - f), kernel(2.0f - f)}};
}

// Source position of target index i, narrowed to single precision after the double arithmetic.
float source_position(uint64_t i, uint64_t source_size, uint64_t target_size) {
  // Maps pixel centres onto pixel centres. Going from 200 to 100, index 10 lands at about 20.5;
  // going from 100 to 200, index 0 lands at about -0.25, so taps before the first pixel are
  // normal.
  return static_cast<float>((static_cast<double>(i) + 0.4999999) * static_cast<double>(source_size) /
                                static_cast<double>(target_size) -
                            0.5);
}

uint8_t lightened(float total) {
  // Each result is raised by 15 before the cut to an integer: a total of 100 gives 115, and totals
  // of 240 and up saturate at 255.
  const int v = static_cast<int>(15.0f + total);
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// count bytes as floats.
void to_floats(const uint8_t *bytes, uint64_t count, float *out) {
  uint64_t i = 0;
#if defined(__SSE2__)
  // Interleaving with zero widens the bytes to 16 and then 32 bits without sign, so 200 stays 200.
  // The plain loop below takes the last pixels, or all of them without SSE2.
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= count; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
    const __m128i lo = _mm_unpacklo_epi8(b, zero), hi = _mm_unpackhi_epi8(b, zero);
    _mm_storeu_ps(out + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
    _mm_storeu_ps(out + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
    _mm_storeu_ps(out + i + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
    _mm_storeu_ps(out + i + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
  }
#endif
  for (; i < count; ++i) out[i] = static_cast<float>(bytes[i]);
}

#if defined(KELVO_ZOOM_AVX2)
// Eight columns a step of the horizontal sums where the processor has AVX2: each half of the
// registers holds four columns, their taps transposed as in the SSE2 loop. Returns the columns done.
__attribute__((target("avx2"))) inline __m256 taps_of_pair(const float *base, const int64_t *first, uint64_t i) {
  // Column i goes to the lower half and column i + 4 to the upper one, because the unpacks and
  // shuffles of the caller work within each half separately.
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(base + first[i])), _mm_loadu_ps(base + first[i + 4]),
                              1);
}

__attribute__((target("avx2"))) uint64_t horizontal_avx2(const float *base, const int64_t *first,
                                                         const float *const w[4], float *out, uint64_t count) {
  uint64_t x = 0;
  for (; x + 8 <= count; x += 8) {
    const __m256 r0 = taps_of_pair(base, first, x), r1 = taps_of_pair(base, first, x + 1);
    const __m256 r2 = taps_of_pair(base, first, x + 2), r3 = taps_of_pair(base, first, x + 3);
    // These steps transpose both halves at once. t0 ends up with tap 0 of columns x to x + 7 in
    // order, t1 with tap 1 and so on, so each lines up with the weights loaded from w[k] + x.
    const __m256 a = _mm256_unpacklo_ps(r0, r1), b = _mm256_unpackhi_ps(r0, r1);
    const __m256 c = _mm256_unpacklo_ps(r2, r3), d = _mm256_unpackhi_ps(r2, r3);
    const __m256 t0 = _mm256_shuffle_ps(a, c, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 t1 = _mm256_shuffle_ps(a, c, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 t2 = _mm256_shuffle_ps(b, d, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 t3 = _mm256_shuffle_ps(b, d, _MM_SHUFFLE(3, 2, 3, 2));
    __m256 sum = _mm256_mul_ps(_mm256_loadu_ps(w[0] + x), t0);
    // Multiplication and addition stay separate and in tap order, so that each lane rounds as in
    // the narrower loops and the result does not depend on the processor.
    sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(w[1] + x), t1));
    sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(w[2] + x), t2));
    sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(w[3] + x), t3));
    _mm256_storeu_ps(out + x, sum);
  }
  // A multiple of 8; the loops in horizontal carry on from this column.
  return x;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

// The same sums as ThreeOrder0 in the same order, shared by all pixels: the column taps and the
// horizontal sums of each source row are computed once and reused by every target row.
class SeparableZoom {
 public:
  // Copies the two region records but not their pixels, which must stay valid until run returns.
  // All buffers are allocated here.
  SeparableZoom(const KVPicRegion &dst, const KVPicRegion &src) : dst_(dst), src_(src) {
    const uint64_t dw = dst.width;
    first_.resize(dw);
    for (auto &w : w_) w.resize(dw);
    // Starting at 0 keeps pad_ from going negative when no tap lies before the source. hi is one
    // past the last tap of any column.
    int64_t lo = 0, hi = 0;
    for (uint64_t x = 0; x < dw; ++x) {
      const Taps t = taps_at(source_position(x, src.width, dw));
      first_[x] = t.first;
      for (int i = 0; i < 4; ++i) w_[i][x] = t.w[i];
      lo = std::min(lo, t.first);
      hi = std::max(hi, t.first + 4);
    }
    pad_ = -lo;
    // Cells of 255 on both sides let the loops read taps beyond the source without a test, with
    // the value Pixels_Bound gives there. Going from 100 to 200 columns, the taps span -2 to 101,
    // so pad_ is 2 and the row has 104 cells.
    row_.assign(static_cast<size_t>(pad_) + std::max<uint64_t>(src.width, static_cast<uint64_t>(hi)), 255.0f);
    for (auto &r : ring_) r.resize(dw);
    white_.resize(dw);
    // Must happen before any source row is loaded: row_ is still all 255 here, so these are the
    // sums of an entirely white row.
    horizontal(nullptr, white_.data());
  }

  // Weighs four rows of horizontal sums for each target row. Neighbouring target rows mostly need
  // the same source rows, which sums_of_row then returns without computing them again. Nothing is
  // allocated on the way.
  void run() {
    const uint64_t dw = dst_.width;
    for (uint64_t y = 0; y < dst_.height; ++y) {
      const Taps t = taps_at(source_position(y, src_.height, dst_.height));
      const float *s[4];
      for (int j = 0; j < 4; ++j) s[j] = sums_of_row(t.first + j);
      uint8_t *out = dst_.data + y * dst_.stride;
      const float wy0 = t.w[0], wy1 = t.w[1], wy2 = t.w[2], wy3 = t.w[3];
      const float *s0 = s[0], *s1 = s[1], *s2 = s[2], *s3 = s[3];
      uint64_t x = 0;
#if defined(__SSE2__)
      // Sixteen pixels at a time, each lane the same sums as below; packing saturates as the clamp.
      const __m128 v0 = _mm_set1_ps(wy0), v1 = _mm_set1_ps(wy1), v2 = _mm_set1_ps(wy2), v3 = _mm_set1_ps(wy3);
      const __m128 lift = _mm_set1_ps(15.0f);
      auto four = [&](uint64_t at) {
        __m128 total = _mm_mul_ps(_mm_loadu_ps(s0 + at), v0);
        total = _mm_add_ps(total, _mm_mul_ps(_mm_loadu_ps(s1 + at), v1));
        total = _mm_add_ps(total, _mm_mul_ps(_mm_loadu_ps(s2 + at), v2));
        total = _mm_add_ps(total, _mm_mul_ps(_mm_loadu_ps(s3 + at), v3));
        // The conversion truncates toward zero, as the integer cast in lightened does; a rounding
        // one would give other pixels.
        return _mm_cvttps_epi32(_mm_add_ps(lift, total));
      };
      for (; x + 16 <= dw; x += 16) {
        const __m128i lo = _mm_packs_epi32(four(x), four(x + 4)), hi = _mm_packs_epi32(four(x + 8), four(x + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_packus_epi16(lo, hi));
      }
#endif
      // Takes the columns left over from the blocks of sixteen, or the full row without SSE2.
      for (; x < dw; ++x) {
        float total = s0[x] * wy0;
        total = total + s1[x] * wy1;
        total = total + s2[x] * wy2;
        total = total + s3[x] * wy3;
        out[x] = lightened(total);
      }
    }
  }

 private:
  // Horizontal sums of source row r (null: a row of paper outside the source) into out.
  void horizontal(const uint8_t *r, float *out) {
    float *f = row_.data();
    // Only the middle of row_ is overwritten, so the white margins last for the life of the
    // object. A null row leaves the buffer as it is, which suits only the call in the constructor.
    if (r != nullptr) to_floats(r, src_.width, f + pad_);
    const uint64_t dw = dst_.width;
    const float *w0 = w_[0].data(), *w1 = w_[1].data(), *w2 = w_[2].data(), *w3 = w_[3].data();
    const float *base = f + pad_;
    const int64_t *first = first_.data();
    uint64_t x = 0;
#if defined(KELVO_ZOOM_AVX2)
    // x is shared by the three loops: with 30 columns, AVX2 does 24, the SSE2 loop 4 and the plain
    // loop the last 2.
    if (kHasAvx2) {
      const float *const w[4] = {w0, w1, w2, w3};
      x = horizontal_avx2(base, first, w, out, dw);
    }
#endif
#if defined(__SSE2__)
    // Four columns at a time: their four taps loaded side by side and transposed, so that each
    // lane sums its column's taps in the order below.
    for (; x + 4 <= dw; x += 4) {
      __m128 t0 = _mm_loadu_ps(base + first[x]), t1 = _mm_loadu_ps(base + first[x + 1]);
      __m128 t2 = _mm_loadu_ps(base + first[x + 2]), t3 = _mm_loadu_ps(base + first[x + 3]);
      _MM_TRANSPOSE4_PS(t0, t1, t2, t3);
      __m128 sum = _mm_mul_ps(_mm_loadu_ps(w0 + x), t0);
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(w1 + x), t1));
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(w2 + x), t2));
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(w3 + x), t3));
      _mm_storeu_ps(out + x, sum);
    }
#endif
    for (; x < dw; ++x) {
      const float *p = base + first[x];
      float sum = w0[x] * p[0];
      sum = sum + w1[x] * p[1];
      sum = sum + w2[x] * p[2];
      sum = sum + w3[x] * p[3];
      out[x] = sum;
    }
  }

  // Returns cached sums, computing them on the first request. The pointer holds until another row
  // with the same slot is asked for, so run may keep the four of one target row together but not
  // carry them to the next.
  const float *sums_of_row(int64_t r) {
    if (r < 0 || static_cast<uint64_t>(r) >= src_.height) return white_.data();
    const size_t slot = static_cast<size_t>(r) & 3;  // four consecutive rows never share a slot
    // The initial -1 matches no row, since negative rows have already returned the white sums.
    if (tag_[slot] != r) {
      horizontal(src_.data + static_cast<uint64_t>(r) * src_.stride, ring_[slot].data());
      tag_[slot] = r;
    }
    return ring_[slot].data();
  }

  KVPicRegion dst_, src_;
  std::vector<int64_t> first_;
  // Kept per tap rather than per column, so the vector loops can load the weights of neighbouring
  // columns in one go.
  std::vector<float> w_[4];
  // Offset of source column 0 within row_.
  int64_t pad_ = 0;
  std::vector<float> row_;  // one source row as floats between paper margins
  std::vector<float> ring_[4];
  // The source row whose sums each ring_ slot holds; it must change together with the slot.
  int64_t tag_[4] = {-1, -1, -1, -1};
  std::vector<float> white_;
};

inline uint8_t clamp_round(float v) {
  const float r = v + 0.5f;
  // The limits are tested before the cast because the value may lie outside a byte. 99.5 becomes
  // 100.
  return static_cast<uint8_t>(r <= 0.0f ? 0 : (r >= 255.0f ? 255 : static_cast<int>(r)));
}

inline int64_t clamp_index(int64_t i, int64_t size) { return i < 0 ? 0 : (i >= size ? size - 1 : i); }

}  // namespace

// The cubic convolution kernel with parameter -1. It is 1 at distance 0 and 0 at distances 1 and
// 2, so a position right on a source pixel takes that pixel alone.
extern "C" double SinXDivX(double t) {
  const double a = std::fabs(t);
  if (a <= 1.0) return a * a * a - 2.0 * a * a + 1.0;
  if (a <= 2.0) return -a * a * a + 5.0 * a * a - 8.0 * a + 4.0;
  return 0.0;
}

// Does no range check; Pixels_Bound calls it once the coordinates are known to be inside.
extern "C" uint8_t Pixels(const KVPicRegion *view, uint64_t x, uint64_t y) {
  return view->data[y * view->stride + x];
}

// Outside the view everything reads as white paper, so pixels near the border blend toward 255
// instead of repeating the edge.
extern "C" uint8_t Pixels_Bound(const KVPicRegion *view, int64_t x, int64_t y) {
  if (x < 0 || y < 0 || static_cast<uint64_t>(x) >= view->width || static_cast<uint64_t>(y) >= view->height)
    return 255;
  return Pixels(view, static_cast<uint64_t>(x), static_cast<uint64_t>(y));
}

// Sums each row of taps first and then weighs the four row sums. SeparableZoom depends on this
// order of float operations to give identical pixels, so a change here has to be made there too.
extern "C" void ThreeOrder0(const KVPicRegion *src, uint8_t *pixel, float x, float y) {
  if (src == nullptr || pixel == nullptr) return;
  const Taps tx = taps_at(x), ty = taps_at(y);
  float total = 0.0f;
  for (int j = 0; j < 4; ++j) {
    float sum = 0.0f;
    for (int i = 0; i < 4; ++i)
      sum = sum + tx.w[i] * static_cast<float>(Pixels_Bound(src, tx.first + i, ty.first + j));
    total = total + sum * ty.w[j];
  }
  *pixel = lightened(total);
}

// Returns the number of target rows, or 0 when a region is missing or empty.
extern "C" uint64_t PicZoom_ThreeOrder0(const KVPicRegion *dst, const KVPicRegion *src) {
  if (dst == nullptr || src == nullptr || dst->data == nullptr || src->data == nullptr) return 0;
  if (dst->width == 0 || dst->height == 0 || src->width == 0 || src->height == 0) return 0;
  try {
    // The buffers are allocated in the constructor, before the first pixel is written, so the
    // fallback starts on an untouched target.
    SeparableZoom(*dst, *src).run();
  } catch (const std::bad_alloc &) {
    // No room for the shared sums: the same pixels one at a time.
    for (uint64_t y = 0; y < dst->height; ++y) {
      const float sy = source_position(y, src->height, dst->height);
      for (uint64_t x = 0; x < dst->width; ++x)
        ThreeOrder0(src, dst->data + y * dst->stride + x, source_position(x, src->width, dst->width), sy);
    }
  }
  return dst->height;
}

// The caller owns the returned block and releases it with free. A missing or empty source gives a
// block of zeros.
extern "C" uint8_t *bitmapZoom(const uint8_t *source, uint32_t sourceWidth, uint32_t sourceHeight,
                               uint32_t targetWidth, uint32_t targetHeight) {
  const uint64_t bytes = static_cast<uint64_t>(targetWidth) * targetHeight;
  // At least one byte is requested, so a null result always means that the allocation failed, not
  // that the target is empty.
  auto *target = static_cast<uint8_t *>(std::calloc(bytes != 0 ? bytes : 1, 1));
  if (target == nullptr || source == nullptr || bytes == 0 || sourceWidth == 0 || sourceHeight == 0)
    return target;
  // The cast is needed because both regions share one record type; the zoom only reads from the
  // source. Rows follow each other without gaps.
  const KVPicRegion src{const_cast<uint8_t *>(source), sourceWidth, sourceWidth, sourceHeight};
  const KVPicRegion dst{target, targetWidth, targetWidth, targetHeight};
  PicZoom_ThreeOrder0(&dst, &src);
  return target;
}

extern "C" void scale_image(const uint8_t *source, int32_t sourceWidth, int32_t sourceHeight, uint8_t *target,
                            int32_t targetWidth, int32_t targetHeight) {
  if (source == nullptr || target == nullptr || sourceWidth < 1 || sourceHeight < 1 || targetWidth < 1 ||
      targetHeight < 1)
    return;
  // Positions are index times ratio without a half-pixel shift, unlike source_position, so target
  // pixel 0 sits exactly on source pixel 0. Going from 2 to 4 columns, target column 1 lands at
  // 0.5 and blends columns 0 and 1 equally.
  const float rx = static_cast<float>(sourceWidth) / static_cast<float>(targetWidth);
  const float ry = static_cast<float>(sourceHeight) / static_cast<float>(targetHeight);
  for (int64_t y = 0; y < targetHeight; ++y) {
    const float fy = static_cast<float>(y) * ry;
    const int64_t iy = static_cast<int64_t>(fy);
    const float v = fy - static_cast<float>(iy);
    const uint8_t *r0 = source + clamp_index(iy, sourceHeight) * sourceWidth * 4;
    // Past the last row the lower neighbour is the last row itself, so the blend there returns
    // that row; columns are handled the same way.
    const uint8_t *r1 = source + clamp_index(iy + 1, sourceHeight) * sourceWidth * 4;
    for (int64_t x = 0; x < targetWidth; ++x) {
      const float fx = static_cast<float>(x) * rx;
      const int64_t ix = static_cast<int64_t>(fx);
      const float u = fx - static_cast<float>(ix);
      const int64_t x0 = clamp_index(ix, sourceWidth) * 4, x1 = clamp_index(ix + 1, sourceWidth) * 4;
      uint8_t *out = target + (y * targetWidth + x) * 4;
      for (int c = 0; c < 4; ++c) {
        const float top = static_cast<float>(r0[x0 + c]) * (1.0f - u) + static_cast<float>(r0[x1 + c]) * u;
        const float bottom = static_cast<float>(r1[x0 + c]) * (1.0f - u) + static_cast<float>(r1[x1 + c]) * u;
        const float value = top * (1.0f - v) + bottom * v;
        // All weights lie between 0 and 1, so the blend stays within a byte and needs rounding but
        // no clamp.
        out[c] = static_cast<uint8_t>(static_cast<int>(value + 0.5f));
      }
    }
  }
}

// Cubic convolution with parameter -0.5, softer than SinXDivX. t must be a distance, not a signed
// offset: negative values would fall into the first branch.
extern "C" float cubic_interpolate(float t) {
  if (t < 1.0f) return 1.5f * t * t * t - 2.5f * t * t + 1.0f;
  if (t < 2.0f) return -0.5f * (t * t * t - 5.0f * t * t + 8.0f * t - 4.0f);
  return 0.0f;
}

namespace {

struct CubicTaps {
  int64_t index[4];
  float weight[4];
};

std::vector<CubicTaps> cubic_taps(uint32_t source_size, uint32_t target_size) {
  std::vector<CubicTaps> taps(target_size);
  const float ratio = static_cast<float>(source_size) / static_cast<float>(target_size);
  for (uint32_t i = 0; i < target_size; ++i) {
    const float f = static_cast<float>(i) * ratio;
    const int64_t base = static_cast<int64_t>(f);
    const float d = f - static_cast<float>(base);
    for (int k = 0; k < 4; ++k) {
      // Taps outside the source repeat the edge pixel, where the grey zoom reads white instead. At
      // target index 0, the tap at -1 becomes a second reading of pixel 0.
      taps[i].index[k] = clamp_index(base + k - 1, source_size);
      // For d = 0.5 the distances are 1.5, 0.5, 0.5 and 1.5, and the weights -0.0625, 0.5625,
      // 0.5625 and -0.0625.
      taps[i].weight[k] = cubic_interpolate(std::fabs(static_cast<float>(k - 1) - d));
    }
  }
  return taps;
}

}  // namespace

extern "C" void bicubic_scale_image(const uint8_t *source, uint32_t sourceWidth, uint32_t sourceHeight,
                                    uint8_t *target, uint32_t targetWidth, uint32_t targetHeight) {
  if (source == nullptr || target == nullptr || sourceWidth == 0 || sourceHeight == 0 || targetWidth == 0 ||
      targetHeight == 0)
    return;
  std::vector<CubicTaps> cols, rows;
  try {
    // Column and row taps are computed once and shared by all pixels. Running out of memory here
    // returns before anything is written to target.
    cols = cubic_taps(sourceWidth, targetWidth);
    rows = cubic_taps(sourceHeight, targetHeight);
  } catch (const std::bad_alloc &) {
    return;
  }
  const uint64_t sw = sourceWidth;
  for (uint64_t y = 0; y < targetHeight; ++y) {
    const CubicTaps &ry = rows[y];
    for (uint64_t x = 0; x < targetWidth; ++x) {
      const CubicTaps &cx = cols[x];
      float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f}, weights = 0.0f;
      for (int j = 0; j < 4; ++j) {
        const uint8_t *row = source + static_cast<uint64_t>(ry.index[j]) * sw * 4;
        for (int i = 0; i < 4; ++i) {
          const float w = cx.weight[i] * ry.weight[j];
          // A position on a source pixel has zero weights for its neighbours, so they need no
          // reading.
          if (w == 0.0f) continue;
          const uint8_t *p = row + static_cast<uint64_t>(cx.index[i]) * 4;
          for (int c = 0; c < 4; ++c) sum[c] = sum[c] + static_cast<float>(p[c]) * w;
          weights = weights + w;
        }
      }
      uint8_t *out = target + (y * targetWidth + x) * 4;
      if (weights > 0.0f) {
        // Dividing by the summed weights removes their rounding error. The clamp is needed because
        // negative weights can overshoot at sharp edges, below 0 or above 255.
        for (int c = 0; c < 4; ++c) out[c] = clamp_round(sum[c] / weights);
      } else {
        // Without a positive weight sum there is nothing to divide by, so the nearest lower source
        // pixel is copied. The product is taken in 64 bits, as x and y are.
        const uint64_t sx = std::min<uint64_t>(x * sourceWidth / targetWidth, sourceWidth - 1);
        const uint64_t sy = std::min<uint64_t>(y * sourceHeight / targetHeight, sourceHeight - 1);
        for (int c = 0; c < 4; ++c) out[c] = source[(sy * sw + sx) * 4 + c];
      }
    }
  }
}
