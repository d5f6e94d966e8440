// Grey page to packed 1-bit rows by print mode: fixed thresholds and ordered dithers here, the
// image library's flag-word conversion for the newer modes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image/bit_pack.h"
#include "image/ordered_matrices.h"
#include "kelvo/common.h"
#include "kelvo/image.h"
#include "kelvo/languages.h"

namespace {

// Mode 2: the dispersed-dot matrix with its 0 raised to 1; [y mod 8][x mod 8].
constexpr std::array<std::array<uint8_t, 8>, 8> make_matrix_a() {
  std::array<std::array<uint8_t, 8>, 8> m{};
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) m[y][x] = kelvo::image::kBayerMatrix[y][x];
  m[0][0] = 1;
  return m;
}
constexpr auto kMatrixA = make_matrix_a();

// Mode 3: the clustered-dot matrix.
constexpr const auto &kMatrixB = kelvo::image::kClusteredMatrix;

// Mode 4: recursive 16 x 16 Bayer matrix with its single 255 lowered to 254, so white never
// prints. Indexed [x mod 16][y mod 16].
constexpr std::array<std::array<uint8_t, 16>, 16> make_matrix_c() {
  std::array<std::array<uint8_t, 16>, 16> m{};
  m[0][0] = 0;
  for (int n = 1; n < 16; n *= 2) {
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < n; ++c) {
        const int v = 4 * m[r][c];
        m[r][c] = static_cast<uint8_t>(v);
        m[r][c + n] = static_cast<uint8_t>(v + 2);
        m[r + n][c] = static_cast<uint8_t>(v + 3);
        m[r + n][c + n] = static_cast<uint8_t>(v + 1);
      }
    }
  }
  m[15][0] = 254;
  return m;
}
constexpr auto kMatrixC = make_matrix_c();

// Every fixed mode is "dot when g < limit[x mod 16]" with a limit row chosen per page row:
// g <= 128 is g < 129, and g / 4 < A is g < 4 * A for whole g.
void limits_for_row(uint32_t mode, uint32_t y, uint8_t limit[16]) {
  for (int x = 0; x < 16; ++x) {
    switch (mode) {
      case 0: limit[x] = 129; break;
      case 2: limit[x] = static_cast<uint8_t>(4 * kMatrixA[y % 8][x % 8]); break;
      case 3: limit[x] = static_cast<uint8_t>(4 * kMatrixB[y % 8][x % 8]); break;
      case 4: limit[x] = kMatrixC[x][y % 16]; break;
      default: limit[x] = 161; break;  // modes 1, 5 and anything else
    }
  }
}

const char *flag_name(uint32_t mode, uint32_t *flags) {
  switch (mode) {
    case 6: *flags = KVImageAlgoText; return "KVImageAlgoText";
    case 7: *flags = KVImageAlgoImage; return "KVImageAlgoImage";
    case 8: *flags = KVImageAlgoTextImageMixed; return "KVImageAlgoTextImageMixed";
    default: *flags = KVImageAlgoText; return "unknow";
  }
}

// The library path. On any failure the output is left blank and the failure logged: no plane is
// read that the conversion did not produce.
void library_gray2bytes(const uint8_t *gray, uint8_t *rows, uint32_t widthBytes, uint32_t height,
                        uint32_t mode) {
  const uint64_t width = static_cast<uint64_t>(widthBytes) * 8;
  const uint64_t out_size = static_cast<uint64_t>(widthBytes) * height;
  std::memset(rows, 0, out_size);

  KVImage *image = width <= UINT32_MAX ? creatKVImage(static_cast<uint32_t>(width), height) : nullptr;
  if (image == nullptr) {
    writeLogString("Gray2Bytes - creatKVImage failed: %u x %u", widthBytes, height);
    return;
  }
  const size_t plane = static_cast<size_t>(width) * height;
  image->gray = static_cast<uint8_t *>(std::malloc(plane));
  if (image->gray == nullptr) {
    writeLogString("Gray2Bytes - out of memory for %zu bytes", plane);
    std::free(image);
    return;
  }
  std::memcpy(image->gray, gray, plane);

  PrintSetting setting = creatDefaultPrintSetting();
  setting.threshold = 160;
  uint32_t flags = 0;
  writeLogString("%s", flag_name(mode, &flags));

  const uint32_t status = getKVImageProcessingForCustom(image, flags, setting);
  if (status == 0 && image->bin != nullptr && image->width == width) {
    std::memcpy(rows, image->bin, out_size);
    writeLogString("getPrintData");
  } else {
    writeLogString("Gray2Bytes - image processing failed, status %u: page left blank", status);
  }
  freeKVImageData(image);
  std::free(image);
}

}  // namespace

extern "C" void old_Gray2Bytes(const uint8_t *gray, uint8_t *rows, uint32_t widthBytes, uint32_t height,
                               uint32_t mode) {
  writeLogString("Gray2Bytes: Enter function\r\n");
  if (gray != nullptr && rows != nullptr) {
    const size_t width = static_cast<size_t>(widthBytes) * 8;
    uint8_t limit[16];
    for (uint32_t y = 0; y < height; ++y) {
      limits_for_row(mode, y, limit);
      const uint8_t *g = gray + y * width;
      uint8_t *out = rows + static_cast<size_t>(y) * widthBytes;
      // OR-ing whole bytes sets the dots and clears nothing.
      kelvo::image::pack_below<false>(g, limit, out, widthBytes);
    }
  }
  writeLogString("Gray2Bytes: Exit function11\r\n");
}

extern "C" void Gray2Bytes(const uint8_t *gray, uint8_t *rows, uint32_t widthBytes, uint32_t height,
                           uint32_t mode) {
  writeLogString("Gray2Bytes:%d", static_cast<int>(mode));
  if (mode <= 5) {
    writeLogString("Gray2Bytes - old");
    old_Gray2Bytes(gray, rows, widthBytes, height, mode);
    return;
  }
  writeLogString("Gray2Bytes - new");
  if (gray == nullptr || rows == nullptr) return;
  library_gray2bytes(gray, rows, widthBytes, height, mode);
}
