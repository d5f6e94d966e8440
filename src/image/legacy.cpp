// Older converters kept for host applications: a contrast-preserving colour-to-grey conversion,
// palette and direct-colour bitmaps to grey, and grey to single colour by threshold, ordered
// dithers and error diffusion. Arithmetic and precision are part of what prints: f32 where the
// values are f32, double where the C library's functions and constants are.
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "image/ordered_matrices.h"
#include "kelvo/common.h"
#include "kelvo/image.h"

// Set by RGB2Gray on its first palette bitmap; read by its 24-bit path.
uint8_t isExistMultiformat = 0;

// Each row holds weights in steps of 0.1 that add up to 1, which gives 11 + 10 + ... + 1 = 66
// rows. Column 0 weights a pixel's byte 2 and column 2 its byte 0. Row order matters, because
// kFallbackCandidate is an index into it.
const float kvWei[66][3] = {
    {0.0f, 0.0f, 1.0f}, {0.0f, 0.1f, 0.9f}, {0.0f, 0.2f, 0.8f}, {0.0f, 0.3f, 0.7f}, {0.0f, 0.4f, 0.6f},
    {0.0f, 0.5f, 0.5f}, {0.0f, 0.6f, 0.4f}, {0.0f, 0.7f, 0.3f}, {0.0f, 0.8f, 0.2f}, {0.0f, 0.9f, 0.1f},
    {0.0f, 1.0f, 0.0f},
    {0.1f, 0.0f, 0.9f}, {0.1f, 0.1f, 0.8f}, {0.1f, 0.2f, 0.7f}, {0.1f, 0.3f, 0.6f}, {0.1f, 0.4f, 0.5f},
    {0.1f, 0.5f, 0.4f}, {0.1f, 0.6f, 0.3f}, {0.1f, 0.7f, 0.2f}, {0.1f, 0.8f, 0.1f}, {0.1f, 0.9f, 0.0f},
    {0.2f, 0.0f, 0.8f}, {0.2f, 0.1f, 0.7f}, {0.2f, 0.2f, 0.6f}, {0.2f, 0.3f, 0.5f}, {0.2f, 0.4f, 0.4f},
    {0.2f, 0.5f, 0.3f}, {0.2f, 0.6f, 0.2f}, {0.2f, 0.7f, 0.1f}, {0.2f, 0.8f, 0.0f},
    {0.3f, 0.0f, 0.7f}, {0.3f, 0.1f, 0.6f}, {0.3f, 0.2f, 0.5f}, {0.3f, 0.3f, 0.4f}, {0.3f, 0.4f, 0.3f},
    {0.3f, 0.5f, 0.2f}, {0.3f, 0.6f, 0.1f}, {0.3f, 0.7f, 0.0f},
    {0.4f, 0.0f, 0.6f}, {0.4f, 0.1f, 0.5f}, {0.4f, 0.2f, 0.4f}, {0.4f, 0.3f, 0.3f}, {0.4f, 0.4f, 0.2f},
    {0.4f, 0.5f, 0.1f}, {0.4f, 0.6f, 0.0f},
    {0.5f, 0.0f, 0.5f}, {0.5f, 0.1f, 0.4f}, {0.5f, 0.2f, 0.3f}, {0.5f, 0.3f, 0.2f}, {0.5f, 0.4f, 0.1f},
    {0.5f, 0.5f, 0.0f},
    {0.6f, 0.0f, 0.4f}, {0.6f, 0.1f, 0.3f}, {0.6f, 0.2f, 0.2f}, {0.6f, 0.3f, 0.1f}, {0.6f, 0.4f, 0.0f},
    {0.7f, 0.0f, 0.3f}, {0.7f, 0.1f, 0.2f}, {0.7f, 0.2f, 0.1f}, {0.7f, 0.3f, 0.0f},
    {0.8f, 0.0f, 0.2f}, {0.8f, 0.1f, 0.1f}, {0.8f, 0.2f, 0.0f},
    {0.9f, 0.0f, 0.1f}, {0.9f, 0.1f, 0.0f},
    {1.0f, 0.0f, 0.0f},
};

namespace {

namespace ki = kelvo::image;

constexpr int kCandidates = 66;
constexpr int kFallbackCandidate = 36;  // (0.3, 0.6, 0.1), used when no score is a number

uint8_t clamp_byte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// trunc(light * 255) in f32. Offsets beyond +-256 push every byte to the same end, so they are
// limited there; a NaN lightens nothing.
int light_offset(float light) {
  // A light of 0.1 gives 25.5 and so an offset of 25; -0.1 gives -25.
  const float v = light * 255;
  // Only a NaN differs from itself. It would pass both limit tests below and reach the cast, which
  // is undefined for it.
  if (!(v == v)) return 0;
  if (v > 256.0f) return 256;
  if (v < -256.0f) return -256;
  return static_cast<int>(v);
}

// trunc toward zero of an accumulated error value; a NaN or a value no grey can reach ends at the
// nearest representable sum, so any kernel a caller passes converts defined.
int trunc_error(double v) {
  // The limits keep the cast to int defined; within them -3.7 becomes -3.
  if (!(v == v)) return 0;
  if (v > 1e9) return 1000000000;
  if (v < -1e9) return -1000000000;
  return static_cast<int>(v);
}

// Chooses the kvWei candidate whose grey differences best match the colour differences of random
// pixel pairs of a ~64 x 64 nearest-neighbour copy. -1 when memory runs out.
int best_candidate(int32_t rows, int32_t columns, int64_t stride, const uint8_t *pixels, int64_t pixelBytes) {
  const float sigma = 0.05f;
  // Scales the area to about 4096 samples while keeping the aspect ratio. For 480 rows of 640
  // columns s is about 0.1155, giving 55 x 74 = 4070 samples. The product is taken in 64 bits so
  // large sizes do not overflow, and small images are scaled up by repeating pixels.
  const float s = 64.0f / std::sqrt(static_cast<float>(static_cast<int64_t>(rows) * columns));
  const int32_t rowsS = static_cast<int32_t>(s * rows + 0.5);
  const int32_t colsS = static_cast<int32_t>(s * columns + 0.5);
  // A long thin image can round one side to 0: 1 x 20000 gives s of about 0.45 and no rows. Then n
  // is 0, every score is a NaN and the fallback candidate is used.
  const size_t n = static_cast<size_t>(rowsS) * static_cast<size_t>(colsS);
  try {
    std::vector<float> small(n * 3), diff(n * 3), contrast(n), greyDiff(n * kCandidates), energy(n * kCandidates);
    for (int32_t i = 0; i < rowsS; ++i) {
      for (int32_t j = 0; j < colsS; ++j) {
        const int64_t row = static_cast<int64_t>(i) * rows / rowsS;
        const int64_t column = static_cast<int64_t>(j) * columns / colsS;
        const uint8_t *p = pixels + row * stride + column * pixelBytes;
        float *k = &small[(static_cast<size_t>(i) * colsS + j) * 3];
        // Bytes are stored B, G, R; reversing them lines each channel up with its kvWei column.
        k[0] = static_cast<float>(p[2]) / 255.0f;
        k[1] = static_cast<float>(p[1]) / 255.0f;
        k[2] = static_cast<float>(p[0]) / 255.0f;
      }
    }
    if (n > 0) {
      // The array is a permutation of the sample indices, so each sample serves once as a partner,
      // possibly its own. It is seeded from the clock, so the chosen candidate can differ between
      // runs on the same image.
      int32_t *pairs = GetRandArray(static_cast<int32_t>(n));
      if (pairs == nullptr) return -1;
      for (size_t k = 0; k < n; ++k)
        for (int c = 0; c < 3; ++c) diff[k * 3 + c] = small[k * 3 + c] - small[static_cast<size_t>(pairs[k]) * 3 + c];
      std::free(pairs);
    }
    const float root2 = std::sqrt(2.0f);
    const float sigma2 = sigma * sigma;
    for (size_t k = 0; k < n; ++k) {
      const float *d = &diff[k * 3];
      // The colour distance of the pair, which a candidate's grey difference should match in size.
      const float delta = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) / root2;
      contrast[k] = delta;
      for (int c = 0; c < kCandidates; ++c) {
        const float l = d[0] * kvWei[c][0] + d[1] * kvWei[c][1] + d[2] * kvWei[c][2];
        const float plus = l + delta, minus = l - delta;
        greyDiff[k * kCandidates + c] = l;
        // The energy peaks when the grey difference l is as large as delta, with either sign. With
        // delta 0.5, l = 0.5 gives log(1 + almost 0) = 0, while l = 0.4 gives about -0.01 / 0.0025
        // = -4. The exponentials need double: a gap of 0.6 gives exp(-144), which f32 would round
        // to 0, turning the log into minus infinity.
        energy[k * kCandidates + c] = static_cast<float>(
            std::log(std::exp(static_cast<double>(-(plus * plus) / sigma2)) +
                     std::exp(static_cast<double>(-(minus * minus) / sigma2))));
      }
    }
    float best = -FLT_MAX;
    int chosen = -1;
    for (int c = 0; c < kCandidates; ++c) {
      double sum = 0;
      for (size_t k = 0; k < n; ++k) sum += energy[k * kCandidates + c];
      const double score = n > 0 ? sum / static_cast<double>(n) : std::nan("");
      // A NaN score fails this test, so chosen can stay -1. Since best is kept in f32 and score is
      // double, near ties depend on that rounding, and widening best could select another row.
      if (score > best) {
        best = static_cast<float>(score);
        chosen = c;
      }
    }
    if (chosen < 0) {
      kvPrintf("Not find! the best");
      chosen = kFallbackCandidate;
    }
    return chosen;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

// Both decolourisations; a non-null light lightens the neutral greys 90 and 91. False when memory
// runs out (grey untouched).
bool decolourise(int32_t rows, int32_t columns, int32_t stride, const uint8_t *pixels, uint16_t bitsPerPixel,
                 uint8_t *grey, const float *light) {
  // An empty image counts as converted, before best_candidate would divide by its area.
  if (rows <= 0 || columns <= 0) return true;
  const int64_t pixelBytes = bitsPerPixel / 8;
  const int c = best_candidate(rows, columns, stride, pixels, pixelBytes);
  if (c < 0) return false;
  // Integer weights in thousandths keep the pixel loop free of floating point.
  const int w1 = static_cast<int>(1000 * kvWei[c][0]);
  const int w2 = static_cast<int>(1000 * kvWei[c][1]);
  const int w3 = static_cast<int>(1000 * kvWei[c][2]);
  const int offset = light != nullptr ? light_offset(*light) : 0;
  for (int32_t y = 0; y < rows; ++y) {
    // Source rows may carry padding, so they step by stride; grey rows are packed at columns
    // bytes.
    const uint8_t *row = pixels + static_cast<int64_t>(y) * stride;
    uint8_t *out = grey + static_cast<int64_t>(y) * columns;
    for (int32_t x = 0; x < columns; ++x) {
      const uint8_t *p = row + x * pixelBytes;
      // Adding 500 rounds to nearest. With weights 300, 600 and 100, bytes 2, 1, 0 of 200, 100, 57
      // give 125700 + 500, so 126 rather than 125. The fourth byte of a 32-bit pixel is not read.
      int v = (p[2] * w1 + p[1] * w2 + p[0] * w3 + 500) / 1000;
      if (light != nullptr && p[0] == p[1] && p[1] == p[2] && (p[2] == 90 || p[2] == 91)) {
        kvPrintf("RealTimeRGB2gray grayData %d", v);
        v = clamp_byte(offset + v);
      }
      out[x] = static_cast<uint8_t>(v);
    }
  }
  return true;
}

// Bytes a row of width pixels needs in each RGB2Gray format; 0 for formats that read nothing.
uint64_t row_bytes_needed(uint64_t format, uint64_t width) {
  // A width of 10 needs 2, 5, 10, 30 and 40 bytes in formats 1, 2, 3, 5 and 6.
  switch (format) {
    case 1: return (width + 7) / 8;
    case 2: return (width + 1) / 2;
    case 3: return width;
    case 5: return width * 3;
    case 6: return width * 4;
    default: return 0;
  }
}

// A 24-bit image (B, G, R as the palette entry's bytes 2, 1, 0) of the palette colour of every index.
template <typename IndexOf>
bool palette_to_rgb(const uint8_t (&palette)[256][4], uint32_t width, uint32_t height, IndexOf index_of,
                    std::vector<uint8_t> &image) {
  try {
    image.assign(static_cast<size_t>(width) * height * 3, 0);
  } catch (const std::bad_alloc &) {
    return false;
  }
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // index_of must stay within 0 to 255. The callers pass a nibble or a whole byte, so the 256
      // entries cover every index without a check.
      const uint8_t *entry = palette[index_of(x, y)];
      uint8_t *p = &image[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = entry[2];
      p[1] = entry[1];
      p[2] = entry[0];
    }
  }
  return true;
}

// Writes 0 where the predicate asks for a dot and leaves other bytes alone, so the caller must
// fill output with the no-dot value first, as Gray2SingleColor does with 255. The result is the
// number of pixels visited, not of dots.
template <typename DotWhen>
int64_t mark_dots(const uint8_t *grey, int32_t width, int32_t height, uint8_t *output, DotWhen dot_when) {
  if (width < 1 || height < 1) return 0;
  for (int32_t y = 0; y < height; ++y) {
    const size_t row = static_cast<size_t>(y) * width;
    for (int32_t x = 0; x < width; ++x)
      if (dot_when(grey[row + x], x, y)) output[row + x] = 0;
  }
  return static_cast<int64_t>(width) * height;
}

// Rows of one bit per pixel are padded to 4 bytes: width 32 takes 4 bytes and width 33 takes 8.
// Widening first keeps the + 31 from overflowing.
int64_t packed_row_length(int32_t width) { return (static_cast<int64_t>(width) + 31) / 32 * 4; }

}  // namespace

extern "C" {

// Returns the numbers 0 to n - 1 in random order, each once, in a malloc block the caller frees;
// null when n is not positive or memory runs out.
int32_t *GetRandArray(int32_t n) {
  if (n <= 0) return nullptr;
  int32_t *result = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * static_cast<size_t>(n)));
  int32_t *pool = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * static_cast<size_t>(n)));
  if (result == nullptr || pool == nullptr) {
    std::free(result);
    std::free(pool);
    return nullptr;
  }
  // This reseeds rand for the whole program, and calls within the same second repeat the same
  // order.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  for (int32_t i = 0; i < n; ++i) pool[i] = i;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t r = std::rand() % (n - i);
    result[i] = pool[r];
    // The last unused number fills the gap, so the first n - i - 1 slots hold exactly what is
    // still to be drawn. From 0, 1, 2 with r = 0, the result gets 0 and the pool continues as 2,
    // 1.
    pool[r] = pool[n - 1 - i];
  }
  std::free(pool);
  return result;
}

// The destination needs room for 66 * 3 = 198 floats.
float *Wei(float *destination) {
  if (destination != nullptr) std::memcpy(destination, kvWei, sizeof kvWei);
  return destination;
}

// Returns 1 when grey was written and 0 when memory ran out; RGB2Gray uses the 1 to decide on its
// later pass over grey 90.
uint8_t RealTimeRGB2gray(int32_t rows, int32_t columns, int32_t stride, const uint8_t *pixels, uint16_t bitsPerPixel,
                         uint8_t *grey) {
  return decolourise(rows, columns, stride, pixels, bitsPerPixel, grey, nullptr) ? 1 : 0;
}

uint8_t RealTimeRGB2grayAddlight(int32_t rows, int32_t columns, int32_t stride, const uint8_t *pixels,
                                 uint16_t bitsPerPixel, uint8_t *grey, float light) {
  decolourise(rows, columns, stride, pixels, bitsPerPixel, grey, &light);
  // Unlike RealTimeRGB2gray this returns 0 on success too, which keeps RGB2Gray from lightening
  // grey 90 a second time.
  return 0;
}

// Returns a malloc block of width * height grey bytes that the caller frees, or null for unusable
// sizes, a short buffer or lack of memory. Palette formats go through the grey table or a 24-bit
// colour copy, direct-colour formats straight to the converters, and the light offset is applied
// according to format and flag.
uint8_t *RGB2Gray(const uint8_t *data, uint64_t dataSize, const uint8_t *palette, uint32_t paletteCount,
                  uint64_t format, uint32_t width, uint32_t height, uint32_t flag, float light) {
  if (width == 0 || height == 0 || paletteCount > 256 || (paletteCount > 0 && palette == nullptr)) return nullptr;
  // The converters take signed 32-bit sizes and a 24-bit copy of width * 3 bytes a row.
  if (width > INT32_MAX / 4 || height > INT32_MAX) return nullptr;
  // The row length comes from the buffer size, so row padding is allowed for: 128 bytes for 4 rows
  // give 32 a row, of which a 24-bit image 10 pixels wide uses 30.
  const uint64_t rowBytes = dataSize / height;
  const uint64_t needed = row_bytes_needed(format, width);
  if (needed > 0 && (data == nullptr || rowBytes < needed || rowBytes > INT32_MAX)) return nullptr;

  // Palette entries past paletteCount stay 0 in both the grey table and the colour copy.
  uint8_t entries[256][4] = {};
  if (paletteCount > 0) std::memcpy(entries, palette, static_cast<size_t>(paletteCount) * 4);
  const int offset = light_offset(light);
  uint8_t table[256] = {};
  for (uint32_t i = 0; i < paletteCount; ++i) {
    int g = static_cast<int>(entries[i][0] * 0.299 + entries[i][1] * 0.587 + entries[i][2] * 0.114);
    // Entries whose grey is exactly 0 or 255 are not shifted, so a light setting leaves pure black
    // and white alone. Others are clamped: 250 with an offset of 25 becomes 255, not a wrapped 19.
    if (g != 0 && g != 255) g = clamp_byte(offset + g);
    table[i] = static_cast<uint8_t>(g);
  }

  const size_t pixels = static_cast<size_t>(width) * height;
  uint8_t *out = static_cast<uint8_t *>(std::malloc(pixels));
  if (out == nullptr) return nullptr;
  // A format the switch does not handle keeps this fill as its picture.
  std::memset(out, 255, pixels);
  const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  const auto at = [&](uint32_t x, uint32_t y) { return data[static_cast<size_t>(y) * rowBytes + x]; };
  int remembered = 0;
  bool noMemory = false;  // for the palette's colour copy
  std::vector<uint8_t> rgb;
  switch (format) {
    case 1:
      isExistMultiformat = 1;
      for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
          // The leftmost pixel is the highest bit: x = 10 reads byte 1 and shifts it right by 5.
          const int bit = at(x / 8, y) >> (7 - x % 8) & 1;
          // A non-zero flag ignores the palette, and with it the table's offset, so the offset is
          // added only once, in the pass at the end.
          out[static_cast<size_t>(y) * width + x] = flag != 0 ? (bit != 0 ? 255 : 0) : table[bit];
        }
      break;
    case 2: {
      isExistMultiformat = 1;
      const auto nibble = [&](uint32_t x, uint32_t y) {
        const uint8_t b = at(x / 2, y);
        // The left pixel of each pair sits in the high four bits.
        return x % 2 == 0 ? b >> 4 : b & 0x0F;
      };
      if (flag == 0) {
        for (uint32_t y = 0; y < height; ++y)
          for (uint32_t x = 0; x < width; ++x) out[static_cast<size_t>(y) * width + x] = table[nibble(x, y)];
      } else if (palette_to_rgb(entries, width, height, nibble, rgb)) {
        RealTimeRGB2gray(h, w, w * 3, rgb.data(), 24, out);
      } else {
        noMemory = true;
      }
      break;
    }
    case 3:
      isExistMultiformat = 1;
      if (palette_to_rgb(entries, width, height, at, rgb))
        remembered = RealTimeRGB2gray(h, w, w * 3, rgb.data(), 24, out);
      else
        noMemory = true;
      break;
    case 5:
      // The result depends on earlier calls: once a bitmap in format 1, 2 or 3 has been converted,
      // isExistMultiformat stays 1 here and 24-bit images take the plain path, with the offset
      // left to the passes below.
      remembered = isExistMultiformat != 0
                       ? RealTimeRGB2gray(h, w, static_cast<int32_t>(rowBytes), data, 24, out)
                       : RealTimeRGB2grayAddlight(h, w, static_cast<int32_t>(rowBytes), data, 24, out, light);
      break;
    case 6:
      remembered = RealTimeRGB2gray(h, w, static_cast<int32_t>(rowBytes), data, 32, out);
      break;
    default:
      break;
  }
  if (noMemory) {
    std::free(out);
    return nullptr;
  }
  if (flag != 0) {
    // With flag set the whole plane is shifted, so the pass for grey 90 must not run as well.
    for (size_t i = 0; i < pixels; ++i) out[i] = clamp_byte(offset + out[i]);
  } else if (remembered == 1 && (format == 5 || format == 6)) {
    for (size_t i = 0; i < pixels; ++i)
      if (out[i] == 90) out[i] = clamp_byte(offset + 90);
  }
  return out;
}

int64_t Gray2SingleColorTSC(const uint8_t *grey, int32_t width, int32_t height, uint8_t *output) {
  // Grey 142 becomes a dot and 143 does not.
  return mark_dots(grey, width, height, output, [](uint8_t g, int32_t, int32_t) { return g < 143; });
}

// Ordered dither: g / 4 reduces the grey to 0 to 63, which is compared with an 8 x 8 tile repeated
// over the image. Position alone picks the limit, so no pixel affects another.
int64_t BitmapDiffuse(const uint8_t *grey, int32_t width, int32_t height, uint8_t *output) {
  return mark_dots(grey, width, height, output,
                   [](uint8_t g, int32_t x, int32_t y) { return g / 4 < ki::kBayerMatrix[y % 8][x % 8]; });
}

// Modes -1 and 2 of Gray2SingleColor therefore give identical output.
int64_t wartermarkBitmapDiffuse(const uint8_t *grey, int32_t width, int32_t height, uint8_t *output) {
  return BitmapDiffuse(grey, width, height, output);
}

int64_t BitmapFocuse(const uint8_t *grey, int32_t width, int32_t height, uint8_t *output) {
  return mark_dots(grey, width, height, output,
                   [](uint8_t g, int32_t x, int32_t y) { return g / 4 < ki::kClusteredMatrix[y % 8][x % 8]; });
}

void ErrorDisffusion(const uint8_t *grey, int32_t width, int32_t height, uint8_t *output, const int32_t *kernel,
                     int32_t kernelRows, int32_t kernelColumns, double divisor) {
  if (width < 1 || height < 1 || grey == nullptr || output == nullptr) return;
  // Without a usable kernel no error spreads and the result is a plain threshold at 127.
  if (kernel == nullptr || kernelColumns < 1) kernelRows = 0;
  if (kernelRows > height) kernelRows = height;  // rows below the image receive nothing
  const int64_t rowLength = packed_row_length(width);
  // The kernel's first row lies on the current row, and column half lies on the current pixel.
  const int32_t half = kernelColumns / 2;
  // Only kernelRows rows of error are ever pending: a ring of them, row y in slot y mod rows.
  const int32_t slots = kernelRows > 0 ? kernelRows : 1;
  std::vector<double> error;
  try {
    error.assign(static_cast<size_t>(slots) * width, 0.0);
  } catch (const std::bad_alloc &) {
    return;
  }
  for (int32_t y = 0; y < height; ++y) {
    // With 2 kernel rows, row 5 uses slot 1 and row 6 slot 0, so errors written ahead are found
    // when their row comes up.
    double *current = &error[static_cast<size_t>(y % slots) * width];
    const uint8_t *in = grey + static_cast<size_t>(y) * width;
    uint8_t *out = output + y * rowLength;
    for (int32_t x = 0; x < width; ++x) {
      const int iv = trunc_error(in[x] + current[x]);
      const uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
      int e;
      // A clear bit stands for black and a set one for white, and e is what that choice got wrong:
      // a sum of 100 clears the bit and passes on 100, a sum of 200 sets it and passes on -55.
      // Both branches write the bit, so only the padding bits at a row's end keep their earlier
      // content.
      if (iv < 127) {
        out[x / 8] = static_cast<uint8_t>(out[x / 8] & ~bit);
        e = iv;
      } else {
        out[x / 8] = static_cast<uint8_t>(out[x / 8] | bit);
        e = iv - 255;
      }
      if (e == 0) continue;
      for (int32_t r = 0; r < kernelRows && y + r < height; ++r) {
        // r stays below slots, so the rows reached from here occupy different slots. On row 0 the
        // kernel starts right of the current pixel, because pixels to the left are already
        // decided.
        double *target = &error[static_cast<size_t>((y + r) % slots) * width];
        // An even column count has no entry at offset +half: the kernel ends there.
        for (int32_t k = r == 0 ? 1 : -half; k <= half && half + k < kernelColumns; ++k) {
          const int32_t weight = kernel[static_cast<int64_t>(r) * kernelColumns + half + k];
          // Error aimed beyond the left or right edge is dropped, not folded back.
          if (weight != 0 && x + k >= 0 && x + k < width) target[x + k] += weight / divisor * e;
        }
      }
    }
    std::fill(current, current + width, 0.0);  // the slot now holds row y + slots
  }
}

void BitmapErrorDisffusion(const uint8_t *grey, int32_t width, int32_t height, uint8_t *output) {
  // Read as 2 rows of 3, this sends 3/16 to the right, then 7/16, 5/16 and 1/16 to the row below
  // from left to right. An error of 100 becomes 18.75, 43.75, 31.25 and 6.25.
  static const int32_t kernel[6] = {0, 0, 3, 7, 5, 1};
  ErrorDisffusion(grey, width, height, output, kernel, 2, 3, 16.0);
}

// Works in place: the grey plane is changed by the spreading pass before it is packed, so a caller
// that needs the original must keep a copy. Returns the packed row length in bytes, or 0 for an
// empty size.
int32_t BitmapNibbleDiffusePack(uint8_t *grey, int32_t width, int32_t height, uint8_t *output) {
  if (width < 1 || height < 1) return 0;
  const int64_t L = packed_row_length(width);
  const auto px = [&](int64_t y, int64_t x) -> uint8_t & { return grey[y * width + x]; };
  // Rows are taken in pairs because error goes to the row below; stopping at height - 1 and width
  // - 2 keeps y + 1 and x + 2 inside the plane.
  for (int64_t y = 0; y < height - 1; y += 2) {
    for (int64_t x = 0; x < width - 2;) {
      // The error is the low four bits of the pixel at x + 1. A value of 10 adds 8 to its right,
      // and 3, 6 and 1 below, each division truncating. After spreading, x moves on by 4;
      // otherwise by 1.
      const int e = px(y, x + 1) % 16;
      if (e > 0) {
        px(y, x + 2) = static_cast<uint8_t>(px(y, x + 2) + 7 * e / 8);
        px(y + 1, x) = static_cast<uint8_t>(px(y + 1, x) + 3 * e / 8);
        px(y + 1, x + 1) = static_cast<uint8_t>(px(y + 1, x + 1) + 5 * e / 8);
        px(y + 1, x + 2) = static_cast<uint8_t>(px(y + 1, x + 2) + e / 8);
        x += 4;
      } else {
        x += 1;
      }
    }
  }
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      uint8_t &b = output[y * L + x / 8];
      // Bits are only cleared here, so output must arrive filled with 0xFF.
      if (px(y, x) < 127) b = static_cast<uint8_t>(b & ~(0x80 >> (x % 8)));
      if (x % 8 == 7) b = static_cast<uint8_t>(~b);
    }
  }
  return static_cast<int32_t>(L);
}

void atkinsonDither(const uint8_t *source, int32_t width, int32_t height, uint8_t *destination) {
  if (width < 1 || height < 1 || source == nullptr || destination == nullptr) return;
  const size_t count = static_cast<size_t>(width) * height;
  // Copies the fourth byte of each pixel, which the dither leaves alone. If the work buffer cannot
  // be allocated, destination remains this undithered copy.
  std::memcpy(destination, source, count * 4);
  std::vector<float> work;
  try {
    work.resize(count * 3);
  } catch (const std::bad_alloc &) {
    return;
  }
  for (size_t i = 0; i < count; ++i)
    for (int c = 0; c < 3; ++c) work[i * 3 + c] = source[i * 4 + c];
  const auto spread = [&](int64_t x, int64_t y, const float share[3]) {
    // y needs no lower check because error never goes upwards; x needs both because the direction
    // alternates.
    if (x < 0 || x >= width || y >= height) return;
    float *p = &work[(static_cast<size_t>(y) * width + x) * 3];
    for (int c = 0; c < 3; ++c) p[c] += share[c];
  };
  for (int64_t y = 0; y < height; ++y) {
    // Rows alternate direction, and d turns the two shares ahead of the pixel with it, so error
    // always moves to pixels not yet decided.
    const int64_t d = y % 2 == 0 ? 1 : -1;
    for (int64_t i = 0; i < width; ++i) {
      const int64_t x = d > 0 ? i : width - 1 - i;
      const size_t at = static_cast<size_t>(y) * width + x;
      float v[3];
      for (int c = 0; c < 3; ++c) {
        const float w = work[at * 3 + c];
        // The clamped value feeds both the decision and the error, so any excess outside 0 to 255
        // is discarded instead of building up.
        v[c] = !(w == w) ? 255.0f : w < 0.0f ? 0.0f : w > 255.0f ? 255.0f : w;
      }
      const double luminance = 0.299 * v[0] + 0.587 * v[1] + 0.114 * v[2];
      // One decision covers all three channels, so the output is pure black or white, while the
      // error is still tracked per channel.
      const bool dot = luminance < 128;
      float share[3];
      for (int c = 0; c < 3; ++c) {
        destination[at * 4 + c] = dot ? 0 : 255;
        // Each of the six targets gets an eighth, so a quarter of the error is dropped even away
        // from the edges. A channel at 100 under a dot gives shares of 12.5, 75 in all.
        share[c] = (dot ? v[c] : v[c] - 255.0f) / 8.0f;
      }
      spread(x + d, y, share);
      spread(x + 2 * d, y, share);
      spread(x - 1, y + 1, share);
      spread(x, y + 1, share);
      spread(x + 1, y + 1, share);
      spread(x, y + 2, share);
    }
  }
}

// The returned block has size bytes, which may exceed what is drawn, and belongs to the caller.
// Mode 4 packs 8 pixels to a byte; the other modes write a byte per pixel.
uint8_t *Gray2SingleColor(const uint8_t *grey, uint64_t size, uint32_t width, uint32_t height, int32_t mode) {
  // Sizes beyond 32 signed bits draw nothing in the methods; only what they write must fit.
  const bool drawn = width >= 1 && height >= 1 && width <= INT32_MAX && height <= INT32_MAX;
  // For 10 x 4 pixels, mode 4 needs 4 * 4 = 16 bytes and the other modes 40.
  const uint64_t written =
      !drawn ? 0 : mode == 4 ? static_cast<uint64_t>(packed_row_length(static_cast<int32_t>(width))) * height
                             : static_cast<uint64_t>(width) * height;
  if (size < written || (written > 0 && grey == nullptr)) return nullptr;
  uint8_t *out = static_cast<uint8_t *>(std::malloc(size > 0 ? size : 1));
  if (out == nullptr) return nullptr;
  // The threshold and ordered modes write only zeros, so this fill supplies their white pixels; in
  // mode 4 it sets the row padding bits.
  std::memset(out, 255, size);
  if (!drawn) return out;
  const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  switch (mode) {
    case -1: wartermarkBitmapDiffuse(grey, w, h, out); break;
    case 2: BitmapDiffuse(grey, w, h, out); break;
    case 3: BitmapFocuse(grey, w, h, out); break;
    case 4: BitmapErrorDisffusion(grey, w, h, out); break;
    default: Gray2SingleColorTSC(grey, w, h, out); break;
  }
  return out;
}

}  // extern "C"
