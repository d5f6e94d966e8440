// Tone steps on a band's grey plane, in place: highlight lift, lightening and darkening tables,
// the contrast-reducing curve, and the unsharp mask over a separable Gaussian blur.
#include <cmath>
#include <cstring>

#include "image/image_internal.h"

using namespace kelvo::image;

namespace kelvo::image {

// Indexed by the old grey value, so it needs all 256 entries. The ends stay fixed at 0 and 255
// while the middle rises, for example 128 to 161. Neighbouring inputs can share an output (240,
// 241 and 242 all give 247), so the step cannot be undone.
const uint8_t kLighten[256] = {
    0,   1,   2,   4,   5,   8,   9,   10,  12,  14,  16,  17,  18,  21,  22,  24,
    25,  26,  29,  30,  32,  33,  35,  37,  38,  40,  41,  43,  45,  46,  48,  49,
    50,  53,  54,  56,  57,  58,  60,  61,  63,  65,  66,  68,  69,  70,  72,  73,
    74,  76,  77,  80,  81,  82,  84,  85,  86,  88,  89,  91,  92,  93,  94,  95,
    96,  98,  99,  99,  101, 102, 103, 104, 105, 107, 108, 108, 110, 111, 111, 113,
    114, 115, 116, 117, 118, 119, 120, 121, 121, 123, 124, 124, 125, 127, 128, 128,
    130, 131, 131, 132, 134, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143, 143,
    145, 146, 147, 147, 149, 150, 151, 151, 153, 154, 155, 155, 157, 158, 159, 160,
    161, 162, 163, 164, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175, 177,
    178, 179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189, 190, 191, 193, 194,
    194, 195, 196, 197, 198, 199, 200, 201, 202, 204, 205, 205, 206, 207, 207, 208,
    209, 209, 210, 211, 211, 213, 214, 214, 215, 216, 216, 217, 217, 218, 219, 219,
    221, 221, 222, 223, 223, 224, 224, 225, 225, 226, 226, 228, 228, 229, 229, 230,
    230, 231, 231, 232, 232, 233, 233, 235, 235, 236, 236, 237, 237, 238, 238, 238,
    239, 239, 240, 240, 242, 242, 242, 243, 243, 244, 244, 245, 245, 245, 246, 246,
    247, 247, 247, 249, 249, 250, 250, 250, 251, 251, 252, 252, 252, 253, 253, 255};

// Same indexing as kLighten, with the middle pulled down: 128 gives 93, and 0 and 255 stay put. It
// is not the inverse of kLighten.
const uint8_t kDarken[256] = {
    0,   0,   1,   2,   2,   3,   4,   4,   5,   6,   7,   7,   8,   9,   9,   10,
    11,  11,  12,  13,  14,  14,  15,  16,  16,  17,  18,  19,  19,  20,  21,  21,
    22,  23,  24,  24,  25,  26,  26,  27,  28,  29,  29,  30,  31,  31,  32,  33,
    33,  34,  35,  36,  36,  37,  38,  39,  39,  40,  41,  41,  42,  43,  44,  44,
    45,  46,  46,  47,  48,  49,  49,  50,  51,  51,  52,  53,  54,  54,  55,  56,
    57,  57,  58,  59,  60,  60,  61,  62,  62,  63,  64,  65,  65,  66,  67,  68,
    68,  69,  70,  71,  71,  72,  73,  74,  74,  75,  76,  77,  77,  78,  79,  80,
    80,  81,  82,  83,  83,  84,  85,  86,  86,  87,  88,  89,  89,  90,  91,  92,
    93,  93,  94,  95,  96,  97,  97,  98,  99,  100, 101, 102, 102, 103, 104, 105,
    106, 107, 107, 108, 109, 110, 111, 112, 112, 113, 114, 115, 116, 117, 118, 118,
    119, 120, 121, 122, 123, 123, 124, 125, 126, 127, 128, 129, 129, 130, 131, 132,
    133, 134, 135, 135, 136, 137, 138, 139, 140, 141, 141, 142, 143, 144, 145, 146,
    147, 147, 148, 149, 150, 151, 152, 153, 154, 155, 156, 157, 159, 160, 161, 162,
    163, 164, 165, 166, 168, 169, 170, 171, 173, 174, 175, 177, 178, 180, 181, 183,
    184, 186, 187, 189, 191, 192, 194, 196, 198, 200, 201, 203, 205, 207, 209, 211,
    213, 215, 217, 219, 221, 223, 225, 227, 230, 234, 237, 241, 244, 248, 251, 255};

}  // namespace kelvo::image

namespace {

// A gain product truncated toward zero. Beyond +-256 every pixel clamps alike, so the product is
// limited there first: a huge gain must not overflow the conversion to int. NaN moves nothing.
inline int truncated_gain(float product) {
  if (product >= 256.0f) return 256;
  if (product <= -256.0f) return -256;
  // NaN fails both comparisons above and arrives here. An infinite gain times a zero difference
  // produces one.
  return product == product ? static_cast<int>(product) : 0;
}

// Checks the band before touching it, then replaces each byte by its table entry. A byte index
// cannot leave the 256 entries, and no pixel depends on another, so working in place is sound.
uint32_t map_gray(KVImage *band, const uint8_t table[256]) {
  if (!usable_gray(band)) return kBadArgument;
  const size_t n = pixel_count(band);
  uint8_t *g = band->gray;
  for (size_t i = 0; i < n; ++i) g[i] = table[g[i]];
  return kOk;
}

// The contrast-reducing curve for one grey value.
uint8_t contrast_curve(int p) {
  const float x = static_cast<float>(p) / 255.0f;
  // The float 0.7f widened to double is slightly below 0.7. Writing 0.7 directly would change the
  // powers, and the truncation below could then give other bytes.
  const double exponent = static_cast<double>(0.7f);
  float y;
  if (x < 0.1f) {
    y = 1.2f * x;
  } else if (x < 0.5f) {
    // For p = 64, 2x is about 0.502 and y about 0.309, which gives 78.
    y = static_cast<float>(0.5 * std::pow(static_cast<double>(2.0f * x), exponent));
  } else if (x < 0.9f) {
    // The branch above mirrored about the middle: p = 191 gives about 176.3, hence 176, where 64
    // gave 78.7.
    y = 1.0f - static_cast<float>(0.5 * std::pow(static_cast<double>(2.0f * (1.0f - x)), exponent));
  } else {
    // A straight line of slope 2 from 0.8 at x = 0.9 up to 1 at white.
    y = 0.8f + 0.2f * (x - 0.9f) / 0.1f;
  }
  return clamp_byte(static_cast<int>(255.0f * y));
}

// Sum of src[clamp(i + j - radius)] * k[j] over j, single precision in index order, truncated.
inline uint8_t blur_at(const uint8_t *src, ptrdiff_t step, ptrdiff_t i, ptrdiff_t len, const float *k,
                       ptrdiff_t radius) {
  float sum = 0.0f;
  const ptrdiff_t n = 2 * radius + 1;
  const ptrdiff_t first = i - radius;
  // The whole window lies inside the line, so no index needs clamping. With radius 2 and len 10
  // this holds for i = 2 to 7. Both branches add in the same order, so they round alike.
  if (first >= 0 && first + n <= len) {
    const uint8_t *p = src + first * step;
    for (ptrdiff_t j = 0; j < n; ++j, p += step) sum += static_cast<float>(*p) * k[j];
  } else {
    for (ptrdiff_t j = 0; j < n; ++j) {
      ptrdiff_t c = first + j;
      // Positions past an end repeat the edge sample: i = 0 with radius 2 reads 0, 0, 0, 1, 2.
      // Clamping counts samples and comes before the multiplication by step, so a column walk
      // stays in its column.
      c = c < 0 ? 0 : (c >= len ? len - 1 : c);
      sum += static_cast<float>(src[c * step]) * k[j];
    }
  }
  return clamp_byte(static_cast<int>(sum));
}

}  // namespace

extern "C" uint32_t KVImageSharpenTattoo(KVImage *band) {
  uint8_t table[256];
  // 230 and below stay, 231 to 239 move up by 5, and 240 upward becomes white: 239 gives 244, but
  // 240 gives 255.
  for (int v = 0; v < 256; ++v) table[v] = static_cast<uint8_t>(v > 230 && v < 240 ? v + 5 : (v >= 240 ? 255 : v));
  return map_gray(band, table);
}

extern "C" uint32_t KVImageBrightnessIncrease(KVImage *band) { return map_gray(band, kLighten); }

extern "C" uint32_t KVImageBrightnessReduce(KVImage *band) { return map_gray(band, kDarken); }

// Evaluates the curve once per grey value instead of once per pixel, which keeps pow() out of the
// pixel loop.
extern "C" uint32_t KVImageBrightnessContrastReduction(KVImage *band) {
  uint8_t table[256];
  for (int v = 0; v < 256; ++v) table[v] = contrast_curve(v);
  return map_gray(band, table);
}

// Blurs rows into a temporary plane, then that plane's columns into the destination. Both planes
// are width * height bytes without row padding.
extern "C" uint32_t gaussianBlur(const uint8_t *source, uint8_t *destination, int32_t width, int32_t height,
                                 uint32_t radius) {
  if (source == nullptr || destination == nullptr || width <= 0 || height <= 0) return kBadArgument;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  // This case must leave before sigma becomes 0 and divides the exponent. memcpy also requires
  // that the two planes do not overlap.
  if (radius == 0) {  // no neighbours: the image itself
    std::memcpy(destination, source, n);
    return kOk;
  }
  if (radius > (1u << 28)) return kOutOfMemory;
  const ptrdiff_t r = radius;
  const size_t size = 2 * size_t{radius} + 1;
  auto k = calloc_array<float>(size);
  auto tmp = calloc_array<uint8_t>(n);
  if (!k || !tmp) return kOutOfMemory;
  // The window reaches two sigmas each way, so the end weights are exp(-2), about 0.135 of the
  // centre. Radius 1 gives roughly 0.107, 0.787, 0.107 after normalising.
  const float sigma = static_cast<float>(radius) / 2.0f;
  float sum = 0.0f;
  for (size_t i = 0; i < size; ++i) {
    const float d = static_cast<float>(static_cast<ptrdiff_t>(i) - r);
    const float q = -(d * d) / (2.0f * sigma * sigma);
    k[i] = static_cast<float>(std::exp(static_cast<double>(q)));
    sum += k[i];
  }
  // Weights summing to about 1 preserve the overall brightness.
  for (size_t i = 0; i < size; ++i) k[i] /= sum;
  const ptrdiff_t w = width, h = height;
  for (ptrdiff_t y = 0; y < h; ++y) {
    const uint8_t *row = source + y * w;
    uint8_t *out = tmp.get() + y * w;
    for (ptrdiff_t x = 0; x < w; ++x) out[x] = blur_at(row, 1, x, w, k.get(), r);
  }
  for (ptrdiff_t y = 0; y < h; ++y) {
    uint8_t *out = destination + y * w;
    // Starts at the top of column x and steps a full row. The input was already truncated to bytes
    // by the row pass, so swapping the passes could change results.
    for (ptrdiff_t x = 0; x < w; ++x) out[x] = blur_at(tmp.get() + x, w, y, h, k.get(), r);
  }
  return kOk;
}

// Adds amount times the difference between each pixel and its blurred value: 120 over a blur of
// 100 with amount 1.5 becomes 150. Radius 0 gives zero differences and, with a finite amount, an
// unchanged band.
extern "C" uint32_t KVImageSharpenNormal(KVImage *band, int32_t radius, float amount) {
  if (!usable_gray(band)) return kBadArgument;
  // Must precede the cast to uint32_t, which would turn -1 into a huge radius.
  if (radius < 0) return kBadArgument;
  const size_t n = pixel_count(band);
  auto blurred = calloc_array<uint8_t>(n);
  if (!blurred) return kOutOfMemory;
  const uint32_t status = gaussianBlur(band->gray, blurred.get(), static_cast<int32_t>(band->width),
                                       static_cast<int32_t>(band->height), static_cast<uint32_t>(radius));
  // The band is written only after the blur succeeds, so a failure leaves its pixels as they were.
  if (status != kOk) return status;
  uint8_t *g = band->gray;
  for (size_t i = 0; i < n; ++i) {
    const float diff = static_cast<float>(static_cast<int>(g[i]) - static_cast<int>(blurred[i]));
    g[i] = clamp_byte(static_cast<int>(g[i]) + truncated_gain(amount * diff));
  }
  return kOk;
}
