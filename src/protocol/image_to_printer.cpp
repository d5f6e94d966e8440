// Image to printer data: a page of A, R, G, B pixels turned into the packed dot page that the image
// transfer sends, by one of twelve conversions, with the page-level inversion and the 180° turn.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/memory.h"
#include "image/image_handle.h"
#include "kelvo/image.h"
#include "kelvo/protocol.h"
#include "protocol/image_to_printer.h"

namespace {

using Buffer = kelvo::Block;
using kelvo::image::Image;

Buffer zeroed(uint64_t bytes) { return kelvo::calloc_array<uint8_t>(bytes); }

uint64_t dot_bytes(uint32_t width, uint32_t height) { return static_cast<uint64_t>(width) * height / 8; }

// Inversion, then the 180° turn (byte order and bit order reversed), on n bytes.
void post_process(uint8_t *dots, uint64_t n, uint8_t invert, uint16_t rotation) {
  if (invert != 0)
    for (uint64_t i = 0; i < n; ++i) dots[i] = static_cast<uint8_t>(~dots[i]);
  if (rotation != 180) return;
  for (uint64_t i = 0; i < n / 2; ++i) {
    const uint8_t a = dots[i];
    dots[i] = priva_invertHex(dots[n - 1 - i]);
    dots[n - 1 - i] = priva_invertHex(a);
  }
  if (n % 2 != 0) dots[n / 2] = priva_invertHex(dots[n / 2]);
}

// Copy of the record's packed plane after a flag-word conversion; null when it has none.
uint8_t *a4_dots(KVImage *image, uint32_t algorithm) {
  const PrintSetting setting = creatDefaultPrintSetting();
  if (algorithm == 9) {
    getKVImageProcessingForA4(image, setting);
  } else {
    getKVImageProcessingForA4Tattoo(image, setting);
  }
  if (image->bin == nullptr) return nullptr;
  const uint64_t n = dot_bytes(image->width, image->height);
  Buffer dots = kelvo::malloc_block(n);
  if (dots) std::memcpy(dots.get(), image->bin, n);
  return dots.release();
}

uint8_t *a4_from_argb(const uint8_t *pixels, uint32_t width, uint32_t height, uint32_t algorithm) {
  const uint64_t count = static_cast<uint64_t>(width) * height;
  Buffer rgba = kelvo::malloc_block(count * 4);
  if (!rgba) return nullptr;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t *p = pixels + i * 4;
    uint8_t *q = rgba.get() + i * 4;
    q[0] = p[1];
    q[1] = p[2];
    q[2] = p[3];
    q[3] = p[0];
  }
  Image image(creatKVImageWithRGBAData(rgba.get(), width, height));
  rgba.reset();
  return image ? a4_dots(image.get(), algorithm) : nullptr;
}

// A failure of the conversion, for the log and standard error (standard output is the printer's).
void report(const char *format, int value = 0) {
  std::fprintf(stderr, format, value);
  char line[128];
  std::snprintf(line, sizeof line, format, value);
  line[std::strcspn(line, "\n")] = '\0';
  writeLogString("%s", line);
}

// Rows of (width + 7) / 8 bytes hold at least the width * height / 8 bytes of a dot page.
uint64_t packed_bytes(uint32_t width, uint32_t height) { return static_cast<uint64_t>(height) * ((width + 7) / 8); }

// Algorithms 0 and 1: the four-byte grey page, dithered for 1, to dots at imgThresholdValue.
uint8_t *threshold_from_argb(const uint8_t *pixels, uint32_t width, uint32_t height, uint32_t algorithm,
                             uint8_t invert, uint16_t rotation) {
  const auto w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  Buffer grey4 = zeroed(static_cast<uint64_t>(width) * height * 4);
  if (!grey4) return nullptr;
  gray(pixels, w, h, grey4.get());
  if (algorithm == 1) dither(grey4.get(), width, height, grey4.get());
  Buffer dots = zeroed(packed_bytes(width, height));
  if (!dots) return nullptr;
  grayRGBA2SingleColor(grey4.get(), width, height, dots.get(), imgThresholdValue);
  post_process(dots.get(), dot_bytes(width, height), invert, rotation);
  return dots.release();
}

// Algorithms 2 and 3: the RGB print-data pipeline, with error diffusion for 2. Its status is not
// looked at: whatever it left in the dot page is the result.
uint8_t *rgb_pipeline(const uint8_t *pixels, uint32_t width, uint32_t height, uint32_t algorithm, uint8_t invert,
                      uint16_t rotation) {
  const uint64_t count = static_cast<uint64_t>(width) * height;
  Buffer rgb = kelvo::malloc_block(count * 3);
  Buffer dots = zeroed(dot_bytes(width, height));
  if (!rgb || !dots) return nullptr;
  for (uint64_t i = 0; i < count; ++i) std::memcpy(rgb.get() + i * 3, pixels + i * 4 + 1, 3);
  SingleColorDataParam single = creatDefaultSingleColorDataParam();
  ErrDiffParam diffusion = creatDefaultErrDiffParam();
  diffusion.kernel = 0;
  diffusion.bilevel = 1;
  diffusion.autoThreshold = 1;
  PrintParam print = creatDefaultPrintParam();
  print.threshold = imgThresholdValue;
  print.invert = 0;
  print.reverse = rotation == 180 ? 1 : 0;
  rgb2PrintData(rgb.get(), dots.get(), width, height, nullptr, &single, nullptr, nullptr,
                algorithm == 2 ? &diffusion : nullptr, &print, nullptr);
  if (invert != 0)
    for (uint64_t i = 0; i < dot_bytes(width, height); ++i) dots.get()[i] = static_cast<uint8_t>(~dots.get()[i]);
  return dots.release();
}

// Algorithms 4 to 8 and 11 on the one-byte grey page (which they change).
uint8_t *kv_group(uint8_t *grey, uint32_t width, uint32_t height, uint32_t algorithm, uint8_t invert,
                  uint16_t rotation) {
  const auto w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  const int32_t status = kv_cq_img2bin(grey, w, h, algorithm);
  if (status != 0) {
    report("图像二值化错误: %d\n", status);
    return nullptr;
  }
  uint32_t length = 0;
  uint8_t *dots = kv_BinImg2PrinterData(grey, w, h, &length);
  if (dots == nullptr) {
    report("kv_BinImg2PrinterData error\n");
    return nullptr;
  }
  post_process(dots, dot_bytes(width, height), invert, rotation);
  return dots;
}

uint8_t *kv_from_argb(const uint8_t *pixels, uint32_t width, uint32_t height, uint32_t algorithm, uint8_t invert,
                      uint16_t rotation) {
  Buffer grey = zeroed(static_cast<uint64_t>(width) * height);
  if (!grey) return nullptr;
  argb2SingleGray(pixels, static_cast<int32_t>(width), static_cast<int32_t>(height), grey.get());
  return kv_group(grey.get(), width, height, algorithm, invert, rotation);
}

// What one grey level becomes through a conversion of four-byte pixels: the conversion run once
// on the 256 levels, so that a grey page can go through a table with the same result.
struct LevelTable {
  uint8_t value[256];
};

// Four bytes of the level in each of 256 pixels.
struct LevelPixels {
  uint8_t bytes[256 * 4];
  LevelPixels() {
    for (int v = 0; v < 256; ++v) std::memset(bytes + v * 4, v, 4);
  }
};

LevelTable rgba_to_gray_levels() {
  LevelTable t{};
  const LevelPixels levels;
  Image image(creatKVImageWithRGBAData(levels.bytes, 16, 16));
  if (image && KVImageConvertRGBA2Gray(image.get()) == 0) std::memcpy(t.value, image->gray, 256);
  return t;
}

LevelTable argb_gray_levels() {
  LevelPixels levels;
  gray(levels.bytes, 256, 1, levels.bytes);
  LevelTable t{};
  for (int v = 0; v < 256; ++v) t.value[v] = levels.bytes[v * 4 + 1];
  return t;
}

LevelTable argb_single_gray_levels() {
  const LevelPixels levels;
  LevelTable t{};
  argb2SingleGray(levels.bytes, 256, 1, t.value);
  return t;
}

// Algorithm 0 from the grey page: a dot where the level's grey is at most imgThresholdValue.
uint8_t *threshold_from_grey(const uint8_t *grey, uint32_t width, uint32_t height, uint8_t invert,
                             uint16_t rotation) {
  const LevelTable levels = argb_gray_levels();
  uint8_t dot[256];
  for (int v = 0; v < 256; ++v) dot[v] = levels.value[v] <= imgThresholdValue ? 1 : 0;
  // The grey conversion keeps the order of the levels, so the dots are normally the levels 0 to
  // limit; -1 when they are not.
  int limit = -1;
  while (limit < 255 && dot[limit + 1] != 0) ++limit;
  for (int v = limit + 1; v < 256; ++v)
    if (dot[v] != 0) limit = -1;
  uint8_t reversed[256];
  for (int v = 0; v < 256; ++v) reversed[v] = priva_invertHex(static_cast<uint8_t>(v));
  const uint64_t row_bytes = (width + 7) / 8;
  Buffer dots = zeroed(packed_bytes(width, height));
  if (!dots) return nullptr;
  for (uint64_t y = 0; y < height; ++y) {
    const uint8_t *row = grey + y * width;
    uint8_t *out = dots.get() + y * row_bytes;
    uint64_t x = 0;
#if defined(__SSE2__)
    // Sixteen pixels a step where the dots are exactly the levels up to a limit.
    if (limit >= 0) {
      const __m128i top = _mm_set1_epi8(static_cast<char>(limit));
      for (; x + 16 <= width; x += 16, row += 16, out += 2) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row));
        const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, top), v)));
        out[0] = reversed[mask & 0xFF];
        out[1] = reversed[mask >> 8];
      }
    }
#endif
    for (; x + 8 <= width; x += 8, row += 8)
      *out++ = static_cast<uint8_t>(dot[row[0]] << 7 | dot[row[1]] << 6 | dot[row[2]] << 5 | dot[row[3]] << 4 |
                                    dot[row[4]] << 3 | dot[row[5]] << 2 | dot[row[6]] << 1 | dot[row[7]]);
    for (uint32_t bit = 0; x < width; ++x, ++bit, ++row)
      if (dot[*row]) *out = static_cast<uint8_t>(*out | (0x80u >> bit));
  }
  post_process(dots.get(), dot_bytes(width, height), invert, rotation);
  return dots.release();
}

uint8_t *kv_from_grey(const uint8_t *grey, uint32_t width, uint32_t height, uint32_t algorithm, uint8_t invert,
                      uint16_t rotation) {
  const LevelTable levels = argb_single_gray_levels();
  const uint64_t count = static_cast<uint64_t>(width) * height;
  Buffer single = kelvo::malloc_block(count);
  if (!single) return nullptr;
  for (uint64_t i = 0; i < count; ++i) single.get()[i] = levels.value[grey[i]];
  return kv_group(single.get(), width, height, algorithm, invert, rotation);
}

uint8_t *a4_from_grey(const uint8_t *gray, uint32_t width, uint32_t height, uint32_t algorithm) {
  const LevelTable levels = rgba_to_gray_levels();
  const uint64_t count = static_cast<uint64_t>(width) * height;
  Image image(creatKVImage(width, height));
  if (!image) return nullptr;
  image->gray = static_cast<uint8_t *>(std::malloc(count));
  if (image->gray == nullptr) return nullptr;
  for (uint64_t i = 0; i < count; ++i) image->gray[i] = levels.value[gray[i]];
  return a4_dots(image.get(), algorithm);
}

}  // namespace

extern "C" uint8_t priva_invertHex(uint8_t value) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (value & (1u << i)) r = static_cast<uint8_t>(r | (0x80u >> i));
  return r;
}

extern "C" uint8_t *getImageData(const uint8_t *pixels, uint32_t width, uint32_t height, uint32_t, uint32_t,
                                 uint32_t algorithm, uint8_t invert, uint16_t rotation) {
  if (pixels == nullptr || width == 0 || height == 0 || algorithm >= 12) return nullptr;
  if (width > INT32_MAX || height > INT32_MAX) return nullptr;  // the conversions count in 32 bits
  switch (algorithm) {
    case 0:
    case 1: return threshold_from_argb(pixels, width, height, algorithm, invert, rotation);
    case 9:
    case 10: return a4_from_argb(pixels, width, height, algorithm);
    case 2:
    case 3: return rgb_pipeline(pixels, width, height, algorithm, invert, rotation);
    default: return kv_from_argb(pixels, width, height, algorithm, invert, rotation);
  }
}

extern "C" KVSendPack getRGBAImageData(const uint8_t *pixels, uint32_t width, uint32_t height, uint32_t width2,
                                       uint32_t height2, uint32_t algorithm, uint8_t invert, uint16_t rotation) {
  Buffer dots(getImageData(pixels, width, height, width2, height2, algorithm, invert, rotation));
  if (!dots) return kvGetEmptyProtocolPack();
  const uint64_t count = static_cast<uint64_t>(width) * height;
  if (count * 4 > UINT32_MAX) return kvGetEmptyProtocolPack();
  auto *picture = static_cast<uint8_t *>(std::malloc(count * 4));
  if (picture == nullptr) return kvGetEmptyProtocolPack();
  const uint64_t n = count / 8;
  std::memset(picture, 255, count * 4);
  for (uint64_t i = 0; i < n * 8; ++i)
    if (dots.get()[i / 8] & (0x80u >> (i % 8))) std::memset(picture + i * 4, 0, 3);
  return {picture, static_cast<uint32_t>(count * 4)};
}

namespace kelvo::protocol {

uint8_t *image_data_from_grey(const uint8_t *gray, uint32_t width, uint32_t height, uint32_t algorithm,
                              uint8_t invert, uint16_t rotation) {
  if (gray == nullptr || width == 0 || height == 0 || algorithm >= 12) return nullptr;
  if (width > INT32_MAX || height > INT32_MAX) return nullptr;
  switch (algorithm) {
    case 0: return threshold_from_grey(gray, width, height, invert, rotation);
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 11: return kv_from_grey(gray, width, height, algorithm, invert, rotation);
    case 9:
    case 10: return a4_from_grey(gray, width, height, algorithm);
    default: break;
  }
  // The dither and the RGB pipeline read whole pixels: the four-byte page itself.
  const uint64_t count = static_cast<uint64_t>(width) * height;
  Buffer argb = kelvo::malloc_block(count * 4);
  if (!argb) return nullptr;
  for (uint64_t i = 0; i < count; ++i) std::memset(argb.get() + i * 4, gray[i], 4);
  return getImageData(argb.get(), width, height, width, height, algorithm, invert, rotation);
}

}  // namespace kelvo::protocol
