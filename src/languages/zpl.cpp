// ZPL label formats: the set-up line, the page as one hexadecimal ^GFA field or as Z64 bands
// (zlib, Base64, CRC-16), and ^PQ/^XZ. The 191 model takes the same format after a "^^XX" line.
#include <array>
#include <cstring>

#include "kelvo/languages.h"
#include "languages/common.h"

namespace kelvo::lang {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// CRC-16/XMODEM table: polynomial 0x1021, most significant bit first.
constexpr auto kCrcTable = [] {
  // Entry i is the CRC of the single byte i, worked out at compile time. For i = 1 the value
  // starts as 0x0100, reaches 0x8000 after seven shifts, and the eighth shifts the top bit out and
  // leaves 0x1021.
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    table[i] = crc;
  }
  return table;
}();

// Rounds up to whole groups of three bytes, four characters each: 4 bytes give 8 characters, and 0
// bytes give 0.
uint64_t base64_length(uint64_t count) { return (count + 2) / 3 * 4; }

// Writes exactly base64_length(count) characters and no terminating zero, so the caller must
// provide that room and keep track of the length itself.
void encode_base64(const uint8_t *in, uint64_t count, char *out) {
  uint64_t i = 0;
  for (; i + 3 <= count; i += 3) {
    // Three bytes form one 24-bit number that is read back as four 6-bit indexes: 0x4D 0x61 0x6E
    // gives 19, 22, 5 and 46, which is "TWFu".
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *out++ = kBase64[v >> 18];
    *out++ = kBase64[(v >> 12) & 63];
    *out++ = kBase64[(v >> 6) & 63];
    *out++ = kBase64[v & 63];
  }
  const uint64_t left = count - i;
  if (left == 0) return;
  // One or two bytes remain, and the missing ones count as zero bits. A lone 0x4D gives indexes 19
  // and 16 and two pads, "TQ==". The second byte is read only when it exists.
  const uint32_t v = (uint32_t{in[i]} << 16) | (left == 2 ? uint32_t{in[i + 1]} << 8 : 0);
  out[0] = kBase64[v >> 18];
  out[1] = kBase64[(v >> 12) & 63];
  out[2] = left == 2 ? kBase64[(v >> 6) & 63] : '=';
  out[3] = '=';
}

// Starts from 0 and applies no final XOR, so an empty input yields 0. The top byte of the running
// value, combined with the next input byte, picks the table entry.
uint16_t crc16(const uint8_t *bytes, uint64_t count) {
  uint16_t crc = 0;
  for (uint64_t i = 0; i < count; ++i)
    crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ bytes[i]) & 0xFF]);
  return crc;
}

void put_graphic_origin(Stream &out, const JobSettings &settings, int64_t y) {
  out.put_text("^FO%d,%d,0\r\n", settings.horizontal, static_cast<int>(settings.vertical + y));
}

// Z64 bands: "^FOx,y,0", "^GFA,bytes,bytes,widthBytes,:Z64:<Base64>:<CRC>".
struct ZplBands final : BandWriter {
  const JobSettings &settings;
  uint64_t widthBytes;
  ZplBands(const JobSettings &s, uint64_t wb) : settings(s), widthBytes(wb) {}
  void write(Stream &out, uint64_t rows_sent, uint64_t, const uint8_t *zlib, uint64_t zlib_length,
             uint64_t band_bytes) override {
    put_graphic_origin(out, settings, static_cast<int64_t>(rows_sent));
    // Both counts are band_bytes, not the length of the zlib data or of its Base64 text.
    out.put_text("^GFA,%d,%d,%d,", static_cast<int>(band_bytes), static_cast<int>(band_bytes),
                 static_cast<int>(widthBytes));
    const uint64_t length = base64_length(zlib_length);
    writeLogString("base64Len == %d", static_cast<int>(length));
    // Reserves the whole field at once: 5 for ":Z64:", the text, 1 for the colon, 4 CRC digits and
    // 2 for the line end. With 10 zlib bytes the text takes 16 characters and the field 28.
    uint8_t *field = out.append(5 + length + 1 + 4 + 2);
    if (field == nullptr) return;
    std::memcpy(field, ":Z64:", 5);
    char *text = reinterpret_cast<char *>(field + 5);
    encode_base64(zlib, zlib_length, text);
    // The CRC covers the Base64 characters, not the zlib bytes behind them and not the ":Z64:"
    // mark, so the text must be encoded first.
    const uint16_t crc = crc16(field + 5, length);
    writeLogString("crc %ld", static_cast<long>(crc));
    uint8_t *tail = field + 5 + length;
    *tail++ = ':';
    // Sends the highest four bits first: a CRC of 0x1A2B becomes "1A2B".
    for (int shift = 12; shift >= 0; shift -= 4) *tail++ = static_cast<uint8_t>(charToHex((crc >> shift) & 15));
    *tail++ = '\r';
    *tail = '\n';
  }
};

}  // namespace
}  // namespace kelvo::lang

using namespace kelvo::lang;

// Adds no terminating zero. A null pointer or a count of zero or less returns output with nothing
// written to it; otherwise output needs four characters for every three bytes begun.
extern "C" char *Base64Encode(const uint8_t *bytes, int64_t count, char *output) {
  if (bytes == nullptr || output == nullptr || count <= 0) return output;
  encode_base64(bytes, static_cast<uint64_t>(count), output);
  return output;
}

extern "C" uint16_t CRC16(const uint8_t *bytes, uint32_t count) {
  if (bytes == nullptr) return 0;
  return crc16(bytes, count);
}

// Gives upper-case digits, and '0' for values above 15. ZplBands masks its argument to four bits
// and so stays within range.
extern "C" char charToHex(uint8_t value) {
  if (value < 10) return static_cast<char>('0' + value);
  if (value < 16) return static_cast<char>('A' + value - 10);
  return '0';
}

extern "C" void ZPL_Zlib_CutImage(DynamicArray *array, uint64_t width, uint64_t height, uint64_t widthBytes,
                                  uint8_t *rows, JobSettings *settings) {
  if (array == nullptr || rows == nullptr || settings == nullptr) return;
  Stream out(array);
  ZplBands writer(*settings, widthBytes);
  cut_into_bands(out, width, height, widthBytes, rows, *settings, writer);
}

extern "C" DynamicArray *getZPLPrintData(uint8_t *page, int64_t width, int64_t height, JobSettings *settings) {
  DynamicArray *array = begin_page(page, width, height, settings, 1);
  if (array == nullptr) return nullptr;
  const auto [widthBytes, rowCount, total] = packed_size(width, height);
  Stream out(array);
  writeLogString("onePrintColorBuf,width = %d,height = %d", static_cast<int>(widthBytes), static_cast<int>(height));
  out.put_text("^XA");
  out.put_text("^LH0,0");
  // An unlisted mediaTracking value sends no ^MN command at all, so the format then says nothing
  // about the media type.
  switch (settings->mediaTracking) {
    case 0: out.put_text("^MNN"); break;
    case 1: out.put_text("^MNW"); break;
    case 2: out.put_text("^MNM"); break;
    default: break;
  }
  out.put_text("^LS0");
  out.put_text("^POI");
  out.put_text("^PW%d", static_cast<int>(width));
  out.put_text("^LL%d\r\n", static_cast<int>(height));
  out.put_text("^PR%d\r\n", settings->printSpeed);
  out.put_text("~SD%d\r\n", settings->darkness);
  if (settings->isCompressie != 1) {
    put_graphic_origin(out, *settings, 0);
    // The counts are bitmap bytes, not hexadecimal characters, of which each byte takes two.
    out.put_text("^GFA,%d,%d,%d,", static_cast<int>(total), static_cast<int>(total), static_cast<int>(widthBytes));
    put_hex_rows(out, page, widthBytes, rowCount, *settings);
    out.put("\r\n", 2);
  } else if (Buffer rows = packed_rows(out, page, widthBytes, rowCount, *settings); out.ok()) {
    // The writer refers to the settings and the bands read from rows, whose scope is this branch;
    // cut_into_bands has to finish before the branch ends.
    ZplBands writer(*settings, widthBytes);
    cut_into_bands(out, static_cast<uint64_t>(width), rowCount, widthBytes, rows.get(), *settings, writer);
  }
  // Sent after either form of the image, since ^XZ closes the format that ^XA opened.
  out.put_text("^PQ%d^XZ\r\n", settings->copies);
  return finish_page(out, true);
}

// Uses two arrays: one starts with the prefix line, and getZPLPrintData returns the other, which
// is copied behind the prefix and freed. The caller gets one array to free, or null when either
// step fails.
extern "C" DynamicArray *getHXZPLPrintData(uint8_t *page, int64_t width, int64_t height, JobSettings *settings) {
  DynamicArray *array = begin_page(page, width, height, settings, 1);
  if (array == nullptr) return nullptr;
  // A byte array rather than a string literal, so sizeof is exactly 6 and no terminating zero is
  // sent to the printer.
  static const uint8_t kPrefix[] = {'^', '^', 'X', 'X', '\r', '\n'};
  Stream out(array);
  out.put(kPrefix, sizeof kPrefix);
  writeDebugData(kPrefix, sizeof kPrefix);
  DynamicArray *zpl = getZPLPrintData(page, width, height, settings);
  if (zpl == nullptr) {
    // The format could not be built (already logged): no prefix alone either.
    dynamic_array_free(array);
    return nullptr;
  }
  out.put(zpl->data, static_cast<size_t>(zpl->size));
  dynamic_array_free(zpl);
  // A failed copy would leave a truncated format, so the array is freed and null returned instead.
  if (!out.ok()) {
    dynamic_array_free(array);
    return nullptr;
  }
  return array;
}
