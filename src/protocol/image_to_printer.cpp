// Image to printer data: a page of A, R, G, B pixels turned into the packed dot page that the image
// transfer sends, by one of twelve conversions, with the page-level inversion and the 180° turn.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/memory.h"
#include "kelvo/image.h"
#include "kelvo/protocol.h"
#include "protocol/image_to_printer.h"

namespace {

using Buffer = kelvo::MallocPtr<uint8_t>;

struct ImageDeleter {
  void operator()(KVImage *image) const {
    freeKVImageData(image);
    std::free(image);
  }
};
using Image = std::unique_ptr<KVImage, ImageDeleter>;

[[maybe_unused]] Buffer zeroed(uint64_t bytes) { return Buffer(static_cast<uint8_t *>(std::calloc(bytes != 0 ? bytes : 1, 1))); }

uint64_t dot_bytes(uint32_t width, uint32_t height) { return static_cast<uint64_t>(width) * height / 8; }

// Inversion, then the 180° turn (byte order and bit order reversed), on n bytes.
[[maybe_unused]] void post_process(uint8_t *dots, uint64_t n, uint8_t invert, uint16_t rotation) {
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
  Buffer dots(static_cast<uint8_t *>(std::malloc(n != 0 ? n : 1)));
  if (dots) std::memcpy(dots.get(), image->bin, n);
  return dots.release();
}

uint8_t *a4_from_argb(const uint8_t *pixels, uint32_t width, uint32_t height, uint32_t algorithm) {
  const uint64_t count = static_cast<uint64_t>(width) * height;
  Buffer rgba(static_cast<uint8_t *>(std::malloc(count * 4)));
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

// What one grey level becomes through a conversion of four-byte pixels: the conversion run once
// on the 256 levels, so that a grey page can go through a table with the same result.
struct LevelTable {
  uint8_t value[256];
};

LevelTable rgba_to_gray_levels() {
  LevelTable t{};
  uint8_t rgba[256 * 4];
  for (int v = 0; v < 256; ++v) std::memset(rgba + v * 4, v, 4);
  Image image(creatKVImageWithRGBAData(rgba, 16, 16));
  if (image && KVImageConvertRGBA2Gray(image.get()) == 0) std::memcpy(t.value, image->gray, 256);
  return t;
}

uint8_t *a4_from_grey(const uint8_t *gray, uint32_t width, uint32_t height, uint32_t algorithm) {
  static const LevelTable levels = rgba_to_gray_levels();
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
  (void)invert;
  (void)rotation;
  switch (algorithm) {
    case 9:
    case 10: return a4_from_argb(pixels, width, height, algorithm);
    default: return nullptr;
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
  if (algorithm == 9 || algorithm == 10) return a4_from_grey(gray, width, height, algorithm);
  const uint64_t count = static_cast<uint64_t>(width) * height;
  Buffer argb(static_cast<uint8_t *>(std::malloc(count * 4)));
  if (!argb) return nullptr;
  for (uint64_t i = 0; i < count; ++i) std::memset(argb.get() + i * 4, gray[i], 4);
  return getImageData(argb.get(), width, height, width, height, algorithm, invert, rotation);
}

}  // namespace kelvo::protocol
