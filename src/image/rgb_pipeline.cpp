// The print-data pipeline of 24-bit RGB images: optional colour equalisation, grey, sharpening,
// grey equalisation and error diffusion, then thresholding into packed dots, inversion and the
// 180-degree turn; with the stage helpers and the preview conversions.
#include <cstdlib>
#include <cstring>

#include "image/bit_pack.h"
#include "image/image_internal.h"

using namespace kelvo::image;
using kelvo::Block;
using kelvo::malloc_block;

namespace {

// The first count from `tiles` up to 255 that divides `size`; `tiles` itself when that count is
// the size; 0 when there is none.
uint32_t region_count(uint32_t size, uint8_t tiles) {
  // A count of 0 would make the remainder below a division by zero.
  if (tiles == 0) return 0;
  // Size 384 with 5 tiles: 5 leaves a remainder of 4, 6 divides, so 6 is returned. Size 7 with 3
  // tiles finds no divisor before 7 itself and returns 3. A size of 0 returns tiles, which is why
  // imageHeightenHistogram also tests n.
  for (uint32_t c = tiles; c <= 255; ++c) {
    if (size % c == 0) return c == size ? tiles : c;
  }
  return 0;
}

// Spreads e to (x + dx, y + dy) with weight n / d where the target is inside the image; a target
// in column 0 is never written.
struct Share {
  int dx, dy, n;
};
// The numerators add up to 16 here and to 42 in kStuckiShares, and each table must be used with
// that divisor to hand on the whole error. All offsets point right or down, to pixels that a
// left-to-right, top-to-bottom scan has yet to visit.
constexpr Share kFloydShares[] = {{1, 0, 7}, {-1, 1, 3}, {0, 1, 5}, {1, 1, 1}};
constexpr Share kStuckiShares[] = {{1, 0, 8},  {2, 0, 4},  {-2, 1, 2}, {-1, 1, 4}, {0, 1, 8}, {1, 1, 4},
                                   {2, 1, 2},  {-2, 2, 1}, {-1, 2, 2}, {0, 2, 4},  {1, 2, 2}, {2, 2, 1}};

// old + (e * n) / d, the division truncating toward zero, clamped to 0 ... 255.
inline void add_error(uint8_t &p, int16_t error, int n, int d) { p = clamp_byte(p + int64_t{error} * n / d); }

// Each share is truncated by itself: an error of 100 with the Floyd shares adds 43, 18, 31 and 6,
// so 2 of the 100 are lost. Clamping in add_error can lose more.
template <size_t N>
void spread(uint8_t *gray, size_t width, size_t height, size_t x, size_t y, int16_t error, const Share (&k)[N],
            int d) {
  for (const Share &s : k) {
    // Signed, so that a step left from column 0 gives a negative number that the test below can
    // catch. Rows only grow, so ty needs no lower bound. The share of a skipped target is dropped,
    // not passed to the others.
    const ptrdiff_t tx = static_cast<ptrdiff_t>(x) + s.dx;
    const size_t ty = y + static_cast<size_t>(s.dy);
    if (tx < 1 || static_cast<size_t>(tx) >= width || ty >= height) continue;
    add_error(gray[ty * width + static_cast<size_t>(tx)], error, s.n, d);
  }
}

// A working plane: the caller's buffer, or one of our own released on scope exit.
struct Plane {
  // Stays empty when the caller supplied the buffer, so the caller's memory is never released
  // here.
  Block own;
  // Null until take succeeds; rgb2PrintData reads this to learn whether the dots plane was asked
  // for.
  uint8_t *data = nullptr;
  // Takes `given` or allocates `bytes`; zero-filled either way. False when the allocation fails.
  bool take(uint8_t *given, size_t bytes) {
    if (given == nullptr) {
      own = malloc_block(bytes);
      given = own.get();
      if (given == nullptr) return false;
    }
    data = given;
    std::memset(data, 0, bytes);
    return true;
  }
};

}  // namespace

extern "C" uint32_t rgb2Gray(const uint8_t *rgb, uint8_t *gray, uint32_t width, uint32_t height) {
  if (rgb == nullptr || gray == nullptr) return 0;
  const size_t n = size_t{width} * height;
  // Pixel i is written after bytes 3i to 3i + 2 are read, so the reads stay ahead of the writes
  // even when both pointers are the same.
  for (size_t i = 0; i < n; ++i) gray[i] = luma_2989(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
  return static_cast<uint32_t>(n);
}

extern "C" void imageHeightenHistogram(const uint8_t *source, uint8_t *destination, uint32_t width, uint32_t height,
                                       uint8_t tilesX, uint8_t tilesY, uint8_t bins, uint8_t clipLimit) {
  if (source == nullptr || destination == nullptr) return;
  const size_t n = size_t{width} * height;
  // The copy comes before the region checks, so a size that cannot be tiled still leaves the plain
  // image in destination.
  if (source != destination) std::memmove(destination, source, n);
  const uint32_t rx = region_count(width, tilesX), ry = region_count(height, tilesY);
  if (rx == 0 || ry == 0 || n == 0) return;
  // The two start crossed, so the first pixel sets both. They then bound the grey range handed to
  // _CLAHE.
  uint8_t lo = 255, hi = 0;
  for (size_t i = 0; i < n; ++i) {
    lo = source[i] < lo ? source[i] : lo;
    hi = source[i] > hi ? source[i] : hi;
  }
  // A refusal leaves the image as it was (in place too: _CLAHE refuses before it writes).
  if (_CLAHE(destination, width, height, lo, hi, rx, ry, bins, static_cast<float>(clipLimit)) != 0 &&
      source != destination) {
    std::memcpy(destination, source, n);
  }
}

// Equalises red, green and blue independently. buffer must hold 6 bytes a pixel: the interleaved
// result first, then one work plane per channel. For 1000 pixels the planes start at 3000, 4000
// and 5000 and the last ends at 6000.
extern "C" void rgbHeightenHistogram(const uint8_t *rgb, uint8_t *buffer, uint32_t width, uint32_t height,
                                     uint8_t tilesX, uint8_t tilesY, uint8_t bins, uint8_t clipLimit) {
  if (rgb == nullptr || buffer == nullptr) return;
  const size_t n = size_t{width} * height;
  uint8_t *planes[3] = {buffer + 3 * n, buffer + 4 * n, buffer + 5 * n};
  for (size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) planes[c][i] = rgb[3 * i + c];
  }
  const char *marks[3] = {"-->>111\n", "-->>222\n", "-->>333\n"};
  for (int c = 0; c < 3; ++c) {
    kvPrintf("%s", marks[c]);
    // Working in place means that a plane whose size cannot be tiled simply keeps its values, and
    // the merge below returns the original colours.
    imageHeightenHistogram(planes[c], planes[c], width, height, tilesX, tilesY, bins, clipLimit);
  }
  for (size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) buffer[3 * i + c] = planes[c][i];
  }
}

// Pushes each pixel away from the mean of its neighbours in a square window and clamps the result.
// With radius 1 and strength 2, a pixel of 100 whose neighbours add up to 720 gives 300 - 1440 / 8
// = 120.
extern "C" void sharpening(const uint8_t *source, uint8_t *destination, uint32_t width, uint32_t height, int8_t radius,
                           int8_t strength) {
  if (source == nullptr || destination == nullptr || width == 0 || height == 0) return;
  const size_t w = width, h = height, n = w * h;
  if (radius < 1) {  // no neighbours and a divisor of 0: the image as it is
    std::memmove(destination, source, n);
    return;
  }
  // Neighbours outside the image repeat the edge pixel.
  const ptrdiff_t r = radius;
  // The window's cell count without the centre, (2r + 1) squared minus 1: 8 for radius 1, 24 for
  // radius 2.
  const int64_t divisor = 4 * int64_t{r} * r + 4 * int64_t{r};
  auto clamped = [](ptrdiff_t v, size_t size) {
    return static_cast<size_t>(v < 0 ? 0 : (v >= static_cast<ptrdiff_t>(size) ? static_cast<ptrdiff_t>(size) - 1 : v));
  };
  auto sharpened = [&](int64_t p, int64_t neighbours) {
    return clamp_byte(p * (strength + 1) - (neighbours * strength) / divisor);
  };
  // Box sums from an integral image of the padded plane: the same integer sums as adding the
  // neighbours one by one.
  const size_t pw = w + 2 * static_cast<size_t>(r) + 1, ph = h + 2 * static_cast<size_t>(r) + 1;
  const auto sums = calloc_array<int64_t>(pw * ph);
  const bool in_place = source == destination;
  // In place, the windows of later pixels still need the original values of earlier ones, so the
  // results collect in a copy until the end.
  const auto copy = in_place ? malloc_block(n) : Block();
  if (in_place && !copy) return;  // out of memory: the image stays as it was
  uint8_t *dst = in_place ? copy.get() : destination;
  if (!sums) {
    // Out of memory for the sums: the neighbours added one by one.
    for (size_t y = 0; y < h; ++y) {
      for (size_t x = 0; x < w; ++x) {
        int64_t box = 0;
        for (ptrdiff_t j = -r; j <= r; ++j) {
          const uint8_t *row = source + clamped(static_cast<ptrdiff_t>(y) + j, h) * w;
          for (ptrdiff_t i = -r; i <= r; ++i) box += row[clamped(static_cast<ptrdiff_t>(x) + i, w)];
        }
        const int64_t p = source[y * w + x];
        dst[y * w + x] = sharpened(p, box - p);
      }
    }
  } else {
    for (size_t py = 1; py < ph; ++py) {
      // Padded row py stands for source row py - 1 - r: with radius 2, padded rows 1, 2 and 3 all
      // read source row 0.
      const size_t sy = clamped(static_cast<ptrdiff_t>(py) - 1 - r, h);
      int64_t run = 0;
      for (size_t px = 1; px < pw; ++px) {
        // run is the sum of this padded row so far; adding the entry above gives the sum of
        // everything up and to the left, this cell included.
        run += source[sy * w + clamped(static_cast<ptrdiff_t>(px) - 1 - r, w)];
        sums[py * pw + px] = sums[(py - 1) * pw + px] + run;
      }
    }
    // The window of pixel x covers padded columns x + 1 to x + side. Its centre, x + 1 + r, maps
    // back to source column x, and rows work alike.
    const size_t side = 2 * static_cast<size_t>(r) + 1;
    for (size_t y = 0; y < h; ++y) {
      for (size_t x = 0; x < w; ++x) {
        // Padded (x, y) is the top-left of the window of pixel (x, y).
        const int64_t box =
            sums[(y + side) * pw + x + side] - sums[y * pw + x + side] - sums[(y + side) * pw + x] + sums[y * pw + x];
        const int64_t p = source[y * w + x];
        dst[y * w + x] = sharpened(p, box - p);
      }
    }
  }
  if (in_place) std::memcpy(destination, copy.get(), n);
}

// Otsu's method: tries each level as the last one of the dark class and keeps the split with the
// largest variance between the classes. A single-level image has no valid split and returns 0.
extern "C" uint8_t getBestThreshold(const uint8_t *gray, uint32_t width, uint32_t height) {
  if (gray == nullptr) return 0;
  const size_t n = size_t{width} * height;
  if (n == 0) return 0;
  uint64_t count[256] = {};
  for (size_t i = 0; i < n; ++i) ++count[gray[i]];
  float p[256];
  for (int v = 0; v < 256; ++v) p[v] = static_cast<float>(count[v]) / static_cast<float>(n);
  float best = 0.0f;
  int best_t = 0;
  uint64_t below = 0;
  for (int t = 0; t < 256; ++t) {
    below += count[t];
    // below is an integer count, so this test is exact. It keeps both weights above zero for the
    // divisions that give the means.
    if (below == 0 || below == n) continue;  // one class empty
    float w0 = 0.0f, w1 = 0.0f, m0 = 0.0f, m1 = 0.0f;
    for (int v = 0; v <= t; ++v) {
      w0 += p[v];
      m0 += static_cast<float>(v) * p[v];
    }
    for (int v = t + 1; v < 256; ++v) {
      w1 += p[v];
      m1 += static_cast<float>(v) * p[v];
    }
    const float mu0 = m0 / w0, mu1 = m1 / w1;
    const float sigma = w0 * w1 * ((mu0 - mu1) * (mu0 - mu1));
    // The strict comparison keeps the lowest of equal splits: with half the pixels at 50 and half
    // at 200, levels 50 to 199 tie and 50 is returned.
    if (sigma > best) {
      best = sigma;
      best_t = t;
    }
  }
  return static_cast<uint8_t>(best_t);
}

// Returns the old value minus the new one. At threshold 127, a pixel of 100 becomes 0 with error
// 100 and a pixel of 200 becomes 255 with error -55; a pixel equal to the threshold goes to 0.
extern "C" int16_t getBinDiffFromErrDiff(uint8_t *pixel, uint8_t threshold) {
  if (pixel == nullptr) return 0;
  const int v = *pixel;
  if (v <= threshold) {
    *pixel = 0;
    return static_cast<int16_t>(v);
  }
  *pixel = 255;
  return static_cast<int16_t>(v - 255);
}

// Keeps the high four bits and returns the low four, so the error is 0 to 15 and never negative:
// 0x9C becomes 0x90 with error 12.
extern "C" int16_t getGray16DiffFromErrDiff(uint8_t *pixel) {
  if (pixel == nullptr) return 0;
  const int v = *pixel;
  *pixel = static_cast<uint8_t>(v & 0xF0);
  return static_cast<int16_t>(v & 0x0F);
}

// No height is passed to test against, so the caller must keep (x, y) inside the plane.
extern "C" void errDiffWritePixel(uint8_t *gray, uint32_t width, uint32_t x, uint32_t y, int16_t error,
                                  int32_t numerator, int32_t denominator) {
  if (gray == nullptr || denominator == 0) return;
  add_error(gray[size_t{y} * width + x], error, numerator, denominator);
}

extern "C" void m2errDiff(uint8_t *gray, uint32_t width, uint32_t height, uint32_t x, uint32_t y, int16_t error) {
  if (gray == nullptr) return;
  spread(gray, width, height, x, y, error, kFloydShares, 16);
}

extern "C" void m3errDiff(uint8_t *gray, uint32_t width, uint32_t height, uint32_t x, uint32_t y, int16_t error) {
  if (gray == nullptr) return;
  spread(gray, width, height, x, y, error, kStuckiShares, 42);
}

// Kernel 1 takes the Floyd shares and 0 the Stucki ones; bilevel 1 reduces to two levels and 0 to
// sixteen. Other values leave the image untouched. Each pixel is reduced only after it has
// received the shares of the pixels before it, so the scan order is part of the result.
extern "C" void errDiffImg(uint8_t *gray, uint32_t width, uint32_t height, uint32_t kernel, uint32_t bilevel,
                           uint8_t threshold) {
  if (gray == nullptr || kernel > 1 || bilevel > 1) return;
  // 0 means no threshold was chosen. It arrives when rgb2PrintData has automatic choice turned
  // off, and also when getBestThreshold found no split.
  if (bilevel == 1 && threshold == 0) threshold = 127;
  const size_t w = width, h = height;
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      uint8_t *p = gray + y * w + x;
      const int16_t e = bilevel == 1 ? getBinDiffFromErrDiff(p, threshold) : getGray16DiffFromErrDiff(p);
      if (kernel == 1) {
        spread(gray, w, h, x, y, e, kFloydShares, 16);
      } else {
        spread(gray, w, h, x, y, e, kStuckiShares, 42);
      }
    }
  }
}

extern "C" void gray2BinByte(const uint8_t *gray, uint8_t *bits, uint32_t width, uint32_t height, uint8_t threshold) {
  if (gray == nullptr || bits == nullptr) return;
  const size_t n = size_t{width} * height;
  // pack_below takes a row of limits; filling it with one value turns it into a plain threshold.
  uint8_t limit[16];
  std::memset(limit, threshold, sizeof limit);
  pack_below<false>(gray, limit, bits, n / 8);
  if (n % 8 != 0) {  // the last pixels of a count that is not a multiple of 8
    // The bits are ORed in, so the last byte must arrive zeroed. rgb2PrintData never gets here,
    // since its width is a multiple of 8.
    for (size_t i = n - n % 8; i < n; ++i) {
      if (gray[i] < threshold) bits[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
    }
  }
}

extern "C" void invertColors(uint8_t *bits, uint32_t length) {
  if (bits == nullptr) return;
  for (uint32_t i = 0; i < length; ++i) bits[i] = static_cast<uint8_t>(~bits[i]);
}

extern "C" uint8_t invertHex(uint8_t byte) { return kReversedBits[byte]; }

// Reversing the byte order and the bits within each byte reverses the whole sequence of dots,
// which turns a page of full-byte rows by 180 degrees.
extern "C" void invertDirection(uint8_t *bits, uint32_t length) {
  if (bits == nullptr) return;
  size_t i = 0, j = length;
  // j is one past the part still to do. For length 3, bytes 0 and 2 are exchanged and the loop
  // stops at i = 1, j = 2, leaving the middle byte to the line after it.
  for (; j - i >= 2; ++i) {
    --j;
    const uint8_t a = kReversedBits[bits[i]];
    bits[i] = kReversedBits[bits[j]];
    bits[j] = a;
  }
  if (j - i == 1) bits[i] = kReversedBits[bits[i]];  // the middle byte of an odd length
}

extern "C" void gray256ToGray16(uint8_t *gray, uint32_t width, uint32_t height) {
  if (gray == nullptr) return;
  const size_t n = size_t{width} * height;
  // Puts each value in the middle of its step of 16: 0 becomes 8, 0x9C becomes 0x98 and 255
  // becomes 248, so the sum never leaves a byte.
  for (size_t i = 0; i < n; ++i) gray[i] = static_cast<uint8_t>((gray[i] & 0xF0) + 8);
}

extern "C" void rgb2RGBA(const uint8_t *rgb, uint8_t *rgba, uint32_t width, uint32_t height) {
  outputDebugData(rgb, rgba, width, height, 1);
}

extern "C" void singleColor2GrayRGBA(const uint8_t *gray, uint8_t *rgba, uint32_t width, uint32_t height) {
  outputDebugData(gray, rgba, width, height, 0);
}

extern "C" void singleColor2GrayRGB(const uint8_t *gray, uint8_t *rgb, uint32_t width, uint32_t height) {
  if (gray == nullptr || rgb == nullptr) return;
  const size_t n = size_t{width} * height;
  for (size_t i = 0; i < n; ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = gray[i];
}

// Returns 1 when bits is filled and 0 on a refused argument or failed allocation. A null parameter
// record skips its stage, or selects the defaults for print and debug. The planes are all taken
// before the first stage, so a return of 0 leaves bits untouched.
extern "C" uint32_t rgb2PrintData(const uint8_t *rgb, uint8_t *bits, uint32_t width, uint32_t height,
                                  RGBHistogramParam *rgbHistogram, SingleColorDataParam *singleColor,
                                  SharpeningParam *sharpen, HistogramParam *histogram, ErrDiffParam *errDiff,
                                  PrintParam *print, DebugParam *debug) {
  if (rgb == nullptr || bits == nullptr || width % 8 != 0) return 0;
  const size_t n = size_t{width} * height;
  // Keeps the largest request below, 6 bytes a pixel, from wrapping.
  if (n > SIZE_MAX / 6) return 0;
  Plane colour, grey, sharp, equal, dots;
  if (rgbHistogram != nullptr && !colour.take(rgbHistogram->buffer, n * 6)) return 0;
  if (!grey.take(singleColor != nullptr ? singleColor->buffer : nullptr, n)) return 0;
  if (sharpen != nullptr && !sharp.take(sharpen->buffer, n)) return 0;
  if (histogram != nullptr && !equal.take(histogram->buffer, n)) return 0;
  if (debug != nullptr && debug->dots != nullptr && !dots.take(nullptr, n)) return 0;
  const PrintParam pp = print != nullptr ? *print : creatDefaultPrintParam();
  const DebugParam dbg = debug != nullptr ? *debug : creatDefaultDebugParam();
  auto preview = [&](const uint8_t *from, uint8_t *to, int32_t kind) {
    if (to != nullptr) outputDebugData(from, to, width, height, kind);
  };

  kvPrintf("11111111");
  // current follows the newest colour image, and image below follows the newest grey plane, so a
  // skipped stage passes its input straight on.
  const uint8_t *current = rgb;
  if (rgbHistogram != nullptr) {
    rgbHeightenHistogram(rgb, colour.data, width, height, rgbHistogram->tilesX, rgbHistogram->tilesY,
                         rgbHistogram->bins, rgbHistogram->clipLimit);
    current = colour.data;
    preview(current, dbg.rgbHistogram, 1);
  }
  kvPrintf("22222222222");
  rgb2Gray(current, grey.data, width, height);
  uint8_t *image = grey.data;
  preview(image, dbg.gray, 0);
  kvPrintf("3333333333");
  if (sharpen != nullptr) {
    sharpening(image, sharp.data, width, height, sharpen->radius, sharpen->strength);
    image = sharp.data;
    preview(image, dbg.sharpened, 0);
  }
  kvPrintf("4444444444444");
  if (histogram != nullptr) {
    imageHeightenHistogram(image, equal.data, width, height, histogram->tilesX, histogram->tilesY, histogram->bins,
                           histogram->clipLimit);
    image = equal.data;
    preview(image, dbg.grayHistogram, 0);
  }
  kvPrintf("55555555555");
  if (errDiff != nullptr) {
    // The 0 makes errDiffImg fall back to its own default in bilevel mode.
    const uint8_t threshold = errDiff->autoThreshold == 1 ? getBestThreshold(image, width, height) : 0;
    // Diffusion overwrites the plane of the last stage that ran. If the caller supplied that
    // buffer, it ends up holding the diffused image, while the preview of that stage was taken
    // before.
    errDiffImg(image, width, height, errDiff->kernel, errDiff->bilevel, threshold);
    preview(image, dbg.errDiff, 0);
  }
  kvPrintf("6666666666");
  // After bilevel diffusion the pixels are 0 or 255, so any print threshold from 1 to 255 gives
  // the same dots.
  gray2BinByte(image, bits, width, height, pp.threshold);
  const uint32_t bytes = static_cast<uint32_t>(n / 8);
  if (pp.invert == 1) invertColors(bits, bytes);
  if (pp.reverse == 1) invertDirection(bits, bytes);
  if (dots.data != nullptr) {
    // Rebuilt from the packed bits after inversion and turning, so this preview shows the final
    // print data, with set bits in black.
    std::memset(dots.data, 255, n);
    for (size_t i = 0; i < n; ++i) {
      if (bits[i / 8] & (0x80u >> (i % 8))) dots.data[i] = 0;
    }
    preview(dots.data, dbg.dots, 0);
  }
  return 1;
}
