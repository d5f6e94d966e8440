// Pages a host application prints outside the filter's jobs: its own dot rows or image, the page of
// printer information in the 12 x 16 font, the density test pattern; each sent as one page of image
// frames. Diagnostic lines go to the library's log, never to standard output.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/models.h"
#include "kelvo/common.h"
#include "kelvo/devmgmt.h"
#include "kelvo/protocol.h"

// The font one byte a dot; filled once by generatePix, read by the information page.
uint8_t ASCIICode12x16Pix[18240];

namespace {

bool pixReady = false;

constexpr uint32_t kGlyphDots = 192;  // 12 columns of 16
constexpr uint32_t kInfoLines = 5;
constexpr uint32_t kInfoRows = kInfoLines * 16;
constexpr uint32_t kNarrowPrinter = 96;  // dots; such printers get the text along the paper
constexpr uint32_t kNarrowMargin = 8;

// One page of dot rows through the image transfer of the current ODM type, under the size counter:
// the first call counts, the second builds.
KVSendPack send_rows(const uint8_t *rows, uint32_t width, uint32_t height, uint8_t option1, uint8_t option2,
                     uint16_t endValue1, uint8_t endValue2) {
  const uint32_t odm = getODMPrinterType();
  const bool plain = odm == kelvo::variant::kEncrypted || odm == kelvo::variant::k30;
  const auto call = [&](uint32_t *size) {
    return plain ? getAllImageData(rows, width, height, option1, option2, 1, endValue1, endValue2, size)
                 : getAllCompressImagePart(rows, width, height, option1, option2, 1, size);
  };
  uint32_t size = 0;
  KVSendPack pack = call(&size);
  if (size == 0) return pack;
  freeSendPack(pack);
  return call(&size);
}

// The glyph of a text byte; bytes without one draw '?'.
const uint8_t *glyph_dots(char c) {
  const unsigned char ch = static_cast<unsigned char>(c);
  const unsigned index = ch >= 0x20 && ch <= 0x7E ? ch - 0x20u : '?' - 0x20u;
  return ASCIICode12x16Pix + index * kGlyphDots;
}

}  // namespace

extern "C" {

void generatePix(void) {
  if (pixReady) return;
  pixReady = true;
  writeLogString("=============isInit==============");
  for (size_t i = 0; i < sizeof ASCIICode12x16; ++i)
    for (int b = 0; b < 8; ++b) ASCIICode12x16Pix[i * 8 + b] = static_cast<uint8_t>(ASCIICode12x16[i] >> (7 - b) & 1);
}

uint8_t *xorWithByte(uint8_t *data, uint32_t size, uint8_t value) {
  if (size == 0) return data;
  if (data == nullptr) return nullptr;
  uint8_t *out = static_cast<uint8_t *>(std::malloc(size));
  if (out == nullptr) return nullptr;
  for (uint32_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(data[i] ^ value);
  return out;
}

KVSendPack getPrintBlockTestImageData(int32_t) { return kvGetEmptyProtocolPack(); }

KVSendPack getPrintImageData(const uint8_t *image, uint32_t width, uint32_t height, uint32_t targetWidth,
                             uint32_t targetHeight, uint32_t algorithm, uint8_t invert, uint16_t rotation,
                             uint8_t option1, uint8_t option2, uint16_t endValue1, uint8_t endValue2) {
  uint8_t *dots = getImageData(image, width, height, targetWidth, targetHeight, algorithm, invert, rotation);
  if (dots == nullptr) return kvGetEmptyProtocolPack();
  const KVSendPack frames = send_rows(dots, width, height, option1, option2, endValue1, endValue2);
  std::free(dots);
  return frames;
}

KVImageGap getImageGap(const uint8_t *image, uint32_t width, uint32_t height, uint32_t targetWidth,
                       uint32_t targetHeight, uint32_t algorithm, uint8_t invert) {
  KVImageGap gap{0, 0, 0, 0};
  uint8_t *dots = getImageData(image, width, height, targetWidth, targetHeight, algorithm, invert, 0);
  if (dots == nullptr) return gap;
  const size_t rowBytes = width / 8;
  const auto row_has_ink = [&](uint32_t y) {
    const uint8_t *row = dots + y * rowBytes;
    return std::any_of(row, row + rowBytes, [](uint8_t b) { return b != 0; });
  };
  const auto column_has_ink = [&](size_t x) {
    for (uint32_t y = 0; y < height; ++y)
      if ((dots[y * rowBytes + x / 8] & (0x80 >> (x % 8))) != 0) return true;
    return false;
  };
  kvPrintf("上\n");
  uint32_t top = 0;
  while (top < height && !row_has_ink(top)) ++top;
  gap.topGap = top;
  if (top < height) {
    kvPrintf("下\n");
    uint32_t last = height - 1;
    while (!row_has_ink(last)) --last;
    gap.bottomGap = height - 1 - last;
  }
  kvPrintf("左\n");
  const size_t columns = rowBytes * 8;
  size_t left = 0;
  while (left < columns && !column_has_ink(left)) ++left;
  if (left == columns) {
    gap.leftGap = width;
  } else {
    gap.leftGap = static_cast<uint32_t>(left);
    kvPrintf("右\n");
    size_t last = columns - 1;
    while (!column_has_ink(last)) --last;
    gap.rightGap = static_cast<uint32_t>(columns - 1 - last);
  }
  std::free(dots);
  return gap;
}

KVSendPack getPrintData(const uint8_t *rows, uint32_t width, uint32_t height, uint8_t option1, uint8_t option2,
                        uint16_t endValue1, uint8_t endValue2) {
  if (rows == nullptr) return kvGetEmptyProtocolPack();
  return send_rows(rows, width, height, option1, option2, endValue1, endValue2);
}

KVSendPack kvGetRateLinePack(uint32_t width, uint32_t height, double ratio) {
  const uint64_t rowBytes = (static_cast<uint64_t>(width) + 7) / 8;
  const uint64_t total = rowBytes * height;
  if (total == 0 || total > UINT32_MAX) return kvGetEmptyProtocolPack();
  uint8_t *data = static_cast<uint8_t *>(std::calloc(total, 1));
  if (data == nullptr) return kvGetEmptyProtocolPack();
  // Dots a run of ten; a ratio of -1 or below gives none as any negative count does.
  const int k = ratio > -1.0 && ratio < 1.0 ? static_cast<int>(10 * ratio) : 0;
  for (uint64_t y = 0; y < height; ++y) {
    uint8_t *row = data + y * rowBytes;
    for (uint64_t x = 0; x < rowBytes * 8; ++x) {
      bool dot;
      if (ratio == 0.125) dot = x % 8 == y % 8;
      else if (ratio < 1.0) dot = static_cast<int>((x % 10 + 10 - y % 10) % 10) < k;
      else dot = true;
      if (dot) row[x / 8] = static_cast<uint8_t>(row[x / 8] | 0x80 >> (x % 8));
    }
  }
  return KVSendPack{data, static_cast<uint32_t>(total)};
}

KVSendPack getPrintRateLineImageData(uint32_t width, uint32_t height, uint8_t option1, uint8_t option2,
                                     uint16_t endValue1, uint8_t endValue2, double ratio) {
  if (width > UINT32_MAX - 7) return kvGetEmptyProtocolPack();
  const uint32_t rounded = (width + 7) / 8 * 8;
  KVSendPack pattern = kvGetRateLinePack(rounded, height, ratio);
  if (pattern.data == nullptr) return pattern;
  const KVSendPack frames = send_rows(pattern.data, rounded, height, option1, option2, endValue1, endValue2);
  freeSendPack(pattern);
  return frames;
}

KVSendPack getPrintPrinterInfoData(const char *mac, const char *firmware, const char *time, const char *sn,
                                   const char *app) {
  generatePix();
  const char *labels[kInfoLines] = {"TIME: ", " MAC: ", "  FW: ", "  SN: ", " APP: "};
  const char *texts[kInfoLines] = {time, mac, firmware, sn, app};
  size_t longest = 0;
  for (const char *&t : texts) {
    if (t == nullptr) t = "";
    longest = std::max(longest, std::strlen(t));
  }
  size_t n = longest + 6;
  if (n % 2 != 0) ++n;  // 12 n dots is then a multiple of 8
  if (n * 12 > UINT32_MAX / kInfoRows) return kvGetEmptyProtocolPack();
  const uint32_t across = static_cast<uint32_t>(n * 12);
  try {
    // T: the text, across dots wide and 80 rows down, one byte a dot.
    std::vector<uint8_t> text(static_cast<size_t>(across) * kInfoRows, 0);
    for (uint32_t l = 0; l < kInfoLines; ++l) {
      std::string line = std::string(labels[l]) + texts[l];
      line.resize(n, ' ');
      writeLogString("%s", line.c_str());
      for (size_t i = 0; i < n; ++i) {
        const uint8_t *g = glyph_dots(line[i]);
        for (uint32_t j = 0; j < 12; ++j)
          for (uint32_t p = 0; p < 16; ++p)
            text[(static_cast<size_t>(16 * l + p)) * across + 12 * i + j] = g[16 * j + p];
      }
    }
    const auto T = [&](uint32_t x, uint32_t y) { return text[static_cast<size_t>(y) * across + x] != 0; };
    const bool narrow = getMaxWidthDot_l() == kNarrowPrinter;
    const uint32_t width = narrow ? kNarrowPrinter : across;
    const uint32_t height = narrow ? across : kInfoRows;
    std::vector<uint8_t> rows(static_cast<size_t>(width / 8) * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        bool ink;
        if (narrow)  // a quarter turn clockwise, 8 blank dots on each side
          ink = x >= kNarrowMargin && x < kNarrowMargin + kInfoRows && T(y, kInfoRows - 1 - (x - kNarrowMargin));
        else  // half a turn
          ink = T(across - 1 - x, kInfoRows - 1 - y);
        if (ink) rows[static_cast<size_t>(y) * (width / 8) + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
    }
    return send_rows(rows.data(), width, height, narrow ? 0 : 1, 0, 1, 1);
  } catch (const std::bad_alloc &) {
    return kvGetEmptyProtocolPack();
  }
}

}  // extern "C"
