// The image record: creation, copy, release, widening, bit packing, inversion; the settings and
// stage-record defaults.
#include <cstdlib>
#include <cstring>

#include "image/bit_pack.h"
#include "image/image_internal.h"

using namespace kelvo::image;

namespace {

// A null result means either no source plane or no memory, so a caller that must tell them apart
// also looks at the source pointer, as deepCopyKVImage does.
uint8_t *copy_plane(const uint8_t *plane, size_t size) {
  if (plane == nullptr) return nullptr;
  auto *copy = static_cast<uint8_t *>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, plane, size);
  return copy;
}

// Copies rows of old_row bytes into rows of new_row bytes filled with 0xFF.
uint8_t *widen_plane(const uint8_t *plane, uint32_t height, size_t old_row, size_t new_row) {
  // new_row must be at least old_row, or copying the last row would run past the buffer. The bytes
  // added to each row keep 0xFF, which is white in grey and opaque white in RGBA.
  auto *wide = static_cast<uint8_t *>(std::malloc(new_row * height));
  if (wide == nullptr) return nullptr;
  std::memset(wide, 0xFF, new_row * height);
  for (uint32_t y = 0; y < height; ++y) std::memcpy(wide + y * new_row, plane + y * old_row, old_row);
  return wide;
}

}  // namespace

extern "C" KVImage *creatKVImage(uint32_t width, uint32_t height) {
  if (!sizes_fit(width, height)) return nullptr;
  // calloc leaves the three plane pointers null, which the null checks and freeKVImageData rely
  // on.
  auto *image = static_cast<KVImage *>(std::calloc(1, sizeof(KVImage)));
  if (image == nullptr) return nullptr;
  image->width = width;
  image->height = height;
  return image;
}

extern "C" KVImage *creatKVImageWithRGBAData(const uint8_t *rgba, uint32_t width, uint32_t height) {
  if (rgba == nullptr) return nullptr;
  KVImage *image = creatKVImage(width, height);
  if (image == nullptr) return nullptr;
  // The caller must supply width * height * 4 bytes and keeps its own buffer; the record owns this
  // copy.
  image->rgba = copy_plane(rgba, pixel_count(image) * 4);
  if (image->rgba == nullptr) {
    std::free(image);
    return nullptr;
  }
  return image;
}

extern "C" KVImage *deepCopyKVImage(const KVImage *image) {
  if (image == nullptr) return nullptr;
  KVImage *copy = creatKVImage(image->width, image->height);
  if (copy == nullptr) return nullptr;
  const size_t n = pixel_count(image);
  copy->rgba = copy_plane(image->rgba, n * 4);
  copy->gray = copy_plane(image->gray, n);
  // One bit per pixel, rounded down as in KVImageGray2BinByte: 10 x 3 pixels give 30 / 8 = 3
  // bytes.
  copy->bin = copy_plane(image->bin, n / 8);
  // A plane absent from the source is no failure; only one that was present and did not get copied
  // is.
  if ((image->rgba && !copy->rgba) || (image->gray && !copy->gray) || (image->bin && !copy->bin)) {
    freeKVImageData(copy);
    std::free(copy);
    return nullptr;
  }
  return copy;
}

// Releases the planes but not the record. Nulling the pointers makes a second call harmless, and
// deepCopyKVImage uses it to drop a half-built copy.
extern "C" void freeKVImageData(KVImage *image) {
  if (image == nullptr) return;
  std::free(image->rgba);
  std::free(image->gray);
  std::free(image->bin);
  image->rgba = image->gray = image->bin = nullptr;
}

// The records must lie in one malloc block that starts at array, since that block is freed as a
// whole.
extern "C" void freeKVImageDataArray(KVImage *array, uint32_t count) {
  if (array == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) freeKVImageData(&array[i]);
  std::free(array);
}

extern "C" PrintSetting creatDefaultPrintSetting(void) {
  PrintSetting setting{};
  setting.sharpenAmount = 1.5f;
  setting.sharpenRadius = 6;
  setting.invert = 0;
  setting.threshold = 128;
  return setting;
}

// Rounds the width up, for example 10 to 17 / 8 * 8 = 16. Since KVImageGray2BinByte packs on
// across row ends, a multiple of 8 makes each packed row start on a byte boundary.
extern "C" uint32_t fixKVImageWidthTo8Multiple(KVImage *image) {
  if (image == nullptr || !sizes_fit(image->width, image->height)) return kBadArgument;
  if (image->width % 8 == 0) return kOk;
  const uint32_t width = (image->width + 7) / 8 * 8;
  // Rounding up can push the size past the limit that the old width still met.
  if (!sizes_fit(width, image->height)) return kBadArgument;
  // Both planes are built before either is replaced, so a failure leaves the record as it was.
  uint8_t *rgba = nullptr;
  uint8_t *gray = nullptr;
  if (image->rgba != nullptr) {
    rgba = widen_plane(image->rgba, image->height, size_t{image->width} * 4, size_t{width} * 4);
    if (rgba == nullptr) return kOutOfMemory;
  }
  if (image->gray != nullptr) {
    gray = widen_plane(image->gray, image->height, image->width, width);
    if (gray == nullptr) {
      // The new RGBA plane is not attached to the record yet, so nothing else would free it.
      std::free(rgba);
      return kOutOfMemory;
    }
  }
  if (rgba != nullptr) {
    std::free(image->rgba);
    image->rgba = rgba;
  }
  if (gray != nullptr) {
    std::free(image->gray);
    image->gray = gray;
  }
  // The width changes last because widen_plane needs the old one as the source row length.
  image->width = width;
  return kOk;
}

extern "C" uint32_t KVImageGray2BinByte(KVImage *image, PrintSetting setting) {
  if (!usable_gray(image)) return kBadArgument;
  // The old plane goes first; if the allocation below fails, bin is null rather than a pointer to
  // freed memory.
  std::free(image->bin);
  const size_t bytes = pixel_count(image) / 8;
  // malloc(0) may return null, which would look like lack of memory, so an image under 8 pixels
  // gets one byte.
  image->bin = static_cast<uint8_t *>(std::malloc(bytes > 0 ? bytes : 1));
  if (image->bin == nullptr) return kOutOfMemory;
  // Packing runs on across row ends; only whole groups of 8 pixels have a byte to go to.
  uint8_t limit[16];
  std::memset(limit, setting.threshold, sizeof limit);
  pack_below<true>(image->gray, limit, image->bin, bytes);
  return kOk;
}

extern "C" uint32_t KVImageInvertColors(KVImage *image) {
  // With no packed plane there is nothing to invert, and that counts as success.
  if (image == nullptr || image->bin == nullptr) return kOk;
  const size_t bytes = pixel_count(image) / 8;
  for (size_t i = 0; i < bytes; ++i) image->bin[i] = static_cast<uint8_t>(~image->bin[i]);
  return kOk;
}

// Expands to 4 bytes per pixel with alpha 255. Kind 1 reads 3 source bytes per pixel; other kinds
// read one and repeat it, so destination needs width * height * 4 bytes.
extern "C" void outputDebugData(const uint8_t *source, uint8_t *destination, uint32_t width, uint32_t height,
                                int32_t kind) {
  if (source == nullptr || destination == nullptr) return;
  const size_t n = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < n; ++i) {
    uint8_t *d = destination + i * 4;
    if (kind == 1) {
      d[0] = source[i * 3];
      d[1] = source[i * 3 + 1];
      d[2] = source[i * 3 + 2];
    } else {
      d[0] = d[1] = d[2] = source[i];
    }
    d[3] = 255;
  }
}

// These defaults are positional: reordering the struct's fields in the header would silently move
// the values.
extern "C" RGBHistogramParam creatDefaultRGBHistogramParam(void) { return RGBHistogramParam{nullptr, 2, 2, 128, 5}; }

extern "C" SingleColorDataParam creatDefaultSingleColorDataParam(void) { return SingleColorDataParam{nullptr}; }

extern "C" SharpeningParam creatDefaultSharpeningParam(void) { return SharpeningParam{nullptr, 2, 2}; }

extern "C" HistogramParam creatDefaultHistogramParam(void) { return HistogramParam{nullptr, 2, 2, 128, 5}; }

extern "C" ErrDiffParam creatDefaultErrDiffParam(void) { return ErrDiffParam{0, 1, 1}; }

extern "C" PrintParam creatDefaultPrintParam(void) { return PrintParam{128, 0, 0}; }

extern "C" DebugParam creatDefaultDebugParam(void) {
  return DebugParam{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}
