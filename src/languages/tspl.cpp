// TSPL label jobs: the set-up block, the page as one raw bitmap or as zlib bands, and PRINT.
#include <cstdio>

#include "kelvo/languages.h"
#include "languages/common.h"

namespace kelvo::lang {
namespace {

// TSPL bands: "BITMAP x,y,widthBytes,rows,3,length," then the zlib data and "\r\n".
struct TsplBands final : BandWriter {
  // Held by reference, so the settings must outlive the writer. put_tspl_bands builds the writer
  // on its own stack and uses it only within that call.
  const JobSettings &settings;
  uint64_t widthBytes;
  TsplBands(const JobSettings &s, uint64_t wb) : settings(s), widthBytes(wb) {}
  // Each band is a complete BITMAP command placed below the rows already sent: with vertical 20
  // and 300 rows sent, its y is 320. The last argument, which ZplBands uses as band_bytes, has no
  // place in the TSPL header and stays unnamed.
  void write(Stream &out, uint64_t rows_sent, uint64_t band_rows, const uint8_t *zlib, uint64_t zlib_length,
             uint64_t) override {
    char header[256];
    std::snprintf(header, sizeof header, "BITMAP %d,%ld,%d,%d,3,%d,", settings.horizontal,
                  static_cast<long>(settings.vertical + static_cast<int64_t>(rows_sent)),
                  static_cast<int>(widthBytes), static_cast<int>(band_rows), static_cast<int>(zlib_length));
    out.put_text("%s", header);
    writeLogString("%s", header);
    // The zlib bytes can contain any value, including CR and LF, so the length in the header is
    // what marks their end.
    out.put(zlib, zlib_length);
    out.put("\r\n", 2);
  }
};

}  // namespace

void put_tspl_bands(Stream &out, uint64_t width, uint64_t height, uint64_t widthBytes, const uint8_t *rows,
                    const JobSettings &settings) {
  TsplBands writer(settings, widthBytes);
  cut_into_bands(out, width, height, widthBytes, rows, settings, writer);
}

}  // namespace kelvo::lang

using namespace kelvo::lang;

// compressedLength works both ways: its value on entry goes to find_band, and the band's
// compressed size replaces it, even when the band is not ok and the result is 0. A null argument
// returns 0 before anything is written.
extern "C" uint64_t getCutImageLength(uint64_t width, uint64_t rows, uint8_t *data, uint8_t *work,
                                      uint64_t *compressedLength, JobSettings *settings) {
  if (data == nullptr || work == nullptr || compressedLength == nullptr || settings == nullptr) return 0;
  const Band band = find_band(width, rows, data, work, *compressedLength, *settings);
  *compressedLength = band.compressed;
  return band.ok ? band.bytes : 0;
}

extern "C" void TSPL_Zlib_CutImage(DynamicArray *array, uint64_t width, uint64_t height, uint64_t widthBytes,
                                   uint8_t *rows, JobSettings *settings) {
  if (array == nullptr || rows == nullptr || settings == nullptr) return;
  Stream out(array);
  put_tspl_bands(out, width, height, widthBytes, rows, *settings);
}

extern "C" DynamicArray *getTSPLPrintData(uint8_t *page, int64_t width, int64_t height, JobSettings *settings) {
  DynamicArray *array = begin_page(page, width, height, settings, 1);
  if (array == nullptr) return nullptr;
  const auto [widthBytes, rowCount, total] = packed_size(width, height);
  Stream out(array);
  writeLogString("onePrintColorBuf,width = %d,height = %d", static_cast<int>(widthBytes), static_cast<int>(height));
  put_tspl_setup(out, *settings);
  // Only the value 1 selects zlib bands; every other value sends the raw bitmap.
  if (settings->isCompressie != 1) {
    // The bitmap is packed straight into the stream and inverted there: TSPL prints 0 bits.
    out.put_text("BITMAP %d,%d,%d,%d,0,", settings->horizontal, settings->vertical, static_cast<int>(widthBytes),
                 static_cast<int>(height));
    // An empty page appends nothing, and a failed append gives null. Both skip the packing, so
    // pack_rows never gets a null target.
    uint8_t *rows = total > 0 ? out.append(total, "allocating the page's rows") : nullptr;
    if (rows != nullptr) {
      pack_rows(page, rows, widthBytes, rowCount, *settings);
      // Flips every bit of the packed rows in place: 0xC0, two set dots, becomes 0x3F.
      for (uint64_t i = 0; i < total; ++i) rows[i] = static_cast<uint8_t>(~rows[i]);
    }
    writeLogString("TSPL-notZlib");
    out.put("\r\n", 2);
  } else {
    Buffer rows = packed_rows(out, page, widthBytes, rowCount, *settings);
    // The rows are touched only while the stream is ok, because a failure in packed_rows may leave
    // no buffer to index.
    if (out.ok())
      for (uint64_t i = 0; i < total; ++i) rows[i] = static_cast<uint8_t>(~rows[i]);
    writeLogString("TSPL-isZlib");
    if (out.ok())
      put_tspl_bands(out, static_cast<uint64_t>(width), rowCount, widthBytes, rows.get(), *settings);
  }
  out.put_text("PRINT 1,%d\r\n", settings->copies);
  return finish_page(out, true);
}
