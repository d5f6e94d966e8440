// ESC/POS receipts: the page trimmed of blank paper at top and bottom (and of all-black rows on
// request) as GS v 0 raster images, blank feed bands, the cut and the buzzer.
#include <algorithm>
#include <cstring>

#include "kelvo/languages.h"
#include "languages/common.h"
#include "languages/escpos.h"

namespace kelvo::lang {
namespace {

constexpr uint8_t posCashDrawer1[] = {0x1B, 0x70, 0x00, 0x19, 0xFF};  // ESC p 0: kick pin 2
constexpr uint8_t posCashDrawer2[] = {0x1B, 0x70, 0x01, 0x19, 0xFF};  // ESC p 1: kick pin 5
constexpr uint8_t posBeeper[] = {0x1B, 0x42, 0x04, 0x01};             // buzzer, 4 times
constexpr uint8_t posCutting[] = {0x1D, 0x56, 0x42, 0x00};            // GS V 66 0: feed and cut partially
constexpr uint8_t posInit[] = {0x1B, 0x40};                            // ESC @: initialise

// GS v 0 carries its height in 16 bits: taller images go out as several commands.
constexpr uint64_t kMaxImageRows = 65535;
// Its width in bytes has 16 bits too; no split helps there.
constexpr uint64_t kMaxWidthBytes = 65535;

void append_constant(DynamicArray *array, const uint8_t *bytes, size_t count) {
  if (array == nullptr) return;
  Stream out(array);
  out.put(bytes, count);
}

bool has_dot(const uint8_t *row, uint64_t widthBytes) {
  for (uint64_t i = 0; i < widthBytes; ++i)
    if (row[i] != 0) return true;
  return false;
}

// Black: every byte but the first and the last is 0xFF (so every row of 2 bytes or fewer).
bool is_black(const uint8_t *row, uint64_t widthBytes) {
  for (uint64_t i = 1; i + 1 < widthBytes; ++i)
    if (row[i] != 0xFF) return false;
  return true;
}

// Drops the blank rows above the first dot; returns the new height.
uint64_t trim_top(uint8_t *rows, uint64_t widthBytes, uint64_t height) {
  uint64_t first = 0;
  while (first < height && !has_dot(rows + first * widthBytes, widthBytes)) ++first;
  if (first == height || first == 0) return height;
  std::memmove(rows, rows + first * widthBytes, (height - first) * widthBytes);
  return height - first;
}

// Removes every black row, keeping the others in order; returns the new height.
uint64_t remove_black_rows(uint8_t *rows, uint64_t widthBytes, uint64_t height) {
  uint64_t kept = 0;
  for (uint64_t i = 0; i < height; ++i) {
    const uint8_t *row = rows + i * widthBytes;
    if (is_black(row, widthBytes)) {
      writeLogString("mid black: i = %ld", static_cast<long>(kept));
      continue;
    }
    if (kept != i) std::memcpy(rows + kept * widthBytes, row, widthBytes);
    ++kept;
  }
  return kept;
}

// The height that ends at the last row holding a dot (unchanged for a page without dots).
uint64_t trim_bottom(const uint8_t *rows, uint64_t widthBytes, uint64_t height) {
  for (uint64_t i = height; i > 0; --i)
    if (has_dot(rows + (i - 1) * widthBytes, widthBytes)) return i;
  return height;
}

void put_image(Stream &out, const uint8_t *rows, uint64_t widthBytes, uint64_t height) {
  uint64_t done = 0;
  do {
    const uint64_t n = std::min(height - done, kMaxImageRows);
    const uint8_t header[] = {0x1D, 0x76, 0x30, 0x00, static_cast<uint8_t>(widthBytes & 0xFF),
                              static_cast<uint8_t>((widthBytes >> 8) & 0xFF), static_cast<uint8_t>(n & 0xFF),
                              static_cast<uint8_t>((n >> 8) & 0xFF)};
    out.put(header, sizeof header);
    out.put(rows + done * widthBytes, n * widthBytes);
    done += n;
  } while (done < height);
}

void put_feed_band(Stream &out, uint64_t widthBytes, uint32_t band_rows, uint32_t band_bytes) {
  const uint8_t header[] = {0x1D, 0x76, 0x30, 0x30, static_cast<uint8_t>(widthBytes & 0xFF),
                            static_cast<uint8_t>((widthBytes >> 8) & 0xFF), static_cast<uint8_t>(band_rows), 0x00};
  out.put(header, sizeof header);
  uint8_t *zeros = out.append(band_bytes);
  if (zeros != nullptr) std::memset(zeros, 0, band_bytes);
}

}  // namespace

void put_escpos_job_start(DynamicArray *array, const JobSettings &s) {
  Stream out(array);
  out.put(posInit, sizeof posInit);
  if (s.beeper == 4) out.put(posBeeper, sizeof posBeeper);
  if (s.cashDrawer == 1 || s.cashDrawer == 3) out.put(posCashDrawer1, sizeof posCashDrawer1);
  if (s.cashDrawer == 2 || s.cashDrawer == 3) out.put(posCashDrawer2, sizeof posCashDrawer2);
}

void put_escpos_job_end(DynamicArray *array, const JobSettings &s) {
  Stream out(array);
  if (s.cashDrawer == 4 || s.cashDrawer == 6) out.put(posCashDrawer1, sizeof posCashDrawer1);
  if (s.cashDrawer == 5 || s.cashDrawer == 6) out.put(posCashDrawer2, sizeof posCashDrawer2);
  if (s.cutting == 2) out.put(posCutting, sizeof posCutting);
  if (s.beeper == 3) out.put(posBeeper, sizeof posBeeper);
  out.put(posInit, sizeof posInit);
}

}  // namespace kelvo::lang

using namespace kelvo::lang;

extern "C" void addPosCashDrawer1(DynamicArray *array) { append_constant(array, posCashDrawer1, sizeof posCashDrawer1); }
extern "C" void addPosCashDrawer2(DynamicArray *array) { append_constant(array, posCashDrawer2, sizeof posCashDrawer2); }
extern "C" void addPosBeeper(DynamicArray *array) { append_constant(array, posBeeper, sizeof posBeeper); }
extern "C" void addPosCutting(DynamicArray *array) { append_constant(array, posCutting, sizeof posCutting); }

extern "C" DynamicArray *getESCPrintData(uint8_t *page, int64_t width, int64_t height, JobSettings *settings) {
  DynamicArray *array = begin_page(page, width, height, settings, 1);
  if (array == nullptr) return nullptr;
  const auto [widthBytes, rowCount, total] = packed_size(width, height);
  if (widthBytes > kMaxWidthBytes) {
    writeLogString("ERROR: a row of %llu bytes does not fit the raster command; the page is not sent",
                   static_cast<unsigned long long>(widthBytes));
    note_page_failure("a row of " + std::to_string(widthBytes) + " bytes does not fit the raster command");
    dynamic_array_free(array);
    return nullptr;
  }
  uint64_t rowsLeft = rowCount;
  const uint32_t dotsPerMM = (settings->resolution == 200 || settings->resolution == 203) ? 8 : 12;
  const uint32_t feedRows = dotsPerMM * 3;
  const uint32_t feedBytes = static_cast<uint32_t>(feedRows * widthBytes);
  Stream out(array);
  writeLogString("width = %ld, height = %ld", static_cast<long>(width), static_cast<long>(height));
  Buffer rows = packed_rows(out, page, widthBytes, rowsLeft, *settings);
  if (out.ok() && total > 0) rowsLeft = trim_top(rows.get(), widthBytes, rowsLeft);
  writeLogString("cut start white: bytesWidth = %ld, height = %ld", static_cast<long>(widthBytes),
                 static_cast<long>(rowsLeft));
  if (settings->blankSpace == 1 && rows) rowsLeft = remove_black_rows(rows.get(), widthBytes, rowsLeft);
  writeLogString("cut mid black: bytesWidth = %ld, height = %ld", static_cast<long>(widthBytes),
                 static_cast<long>(rowsLeft));
  if (rows) rowsLeft = trim_bottom(rows.get(), widthBytes, rowsLeft);
  writeLogString("cut end white: bytesWidth = %ld, height = %ld", static_cast<long>(widthBytes),
                 static_cast<long>(rowsLeft));
  out.put_byte(0x00);
  if (settings->beeper == 2) out.put(posBeeper, sizeof posBeeper);
  if (out.ok()) put_image(out, rows.get(), widthBytes, rowsLeft);
  static const uint8_t kLines[] = {0x0D, 0x0A, 0x0D, 0x0A};
  out.put(kLines, sizeof kLines);
  for (int32_t i = 0; i < settings->feedDist % 256 && out.ok(); ++i) put_feed_band(out, widthBytes, feedRows, feedBytes);
  if (settings->cutting == 1) out.put(posCutting, sizeof posCutting);
  if (settings->beeper == 1) out.put(posBeeper, sizeof posBeeper);
  return finish_page(out, true);
}
