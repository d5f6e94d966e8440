// Shared pieces of the text-language generators.
#include "languages/common.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <climits>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "kelvo/languages.h"

namespace kelvo::lang {

Buffer zeroed_buffer(size_t count) {
  if (count == 0) return Buffer();
  return Buffer(static_cast<uint8_t *>(std::calloc(count, 1)));
}

bool page_fits(int64_t width, int64_t height, uint64_t bytes_per_pixel) {
  const uint64_t w = static_cast<uint64_t>(width), h = static_cast<uint64_t>(height);
  const bool fits = w / 8 <= UINT32_MAX && h <= UINT32_MAX && (h == 0 || w <= UINT64_MAX / bytes_per_pixel / h);
  if (!fits)
    writeLogString("ERROR: a page of %lld x %lld pixels is too large; the page is not sent",
                   static_cast<long long>(width), static_cast<long long>(height));
  return fits;
}

DynamicArray *new_page_array() {
  DynamicArray *array = dynamic_array_init(2);
  if (array == nullptr) {
    writeLogString("ERROR: the page stream cannot be created (out of memory); the page is not sent");
  }
  return array;
}

DynamicArray *finish_page(Stream &out, bool dump) {
  DynamicArray *array = out.array();
  if (!out.ok()) {
    dynamic_array_free(array);
    return nullptr;
  }
  writeLogString("array.size = %d,array.capacity = %d", array->size, array->capacity);
  if (dump) writeDebugData(array->data, static_cast<uint64_t>(array->size));
  return array;
}

DynamicArray *begin_page(const uint8_t *page, int64_t width, int64_t height, const JobSettings *settings,
                         uint64_t bytes_per_pixel) {
  if (page == nullptr || settings == nullptr || width < 0 || height < 0) return nullptr;
  if (!page_fits(width, height, bytes_per_pixel)) return nullptr;
  return new_page_array();
}

void pack_rows(uint8_t *page, uint8_t *rows, uint64_t widthBytes, uint64_t height, const JobSettings &settings) {
  std::memset(rows, 0, widthBytes * height);
  Gray2Bytes(page, rows, static_cast<uint32_t>(widthBytes), static_cast<uint32_t>(height),
             static_cast<uint32_t>(settings.printMode));
}

Buffer packed_rows(Stream &out, uint8_t *page, uint64_t widthBytes, uint64_t height, const JobSettings &settings) {
  const uint64_t total = widthBytes * height;
  Buffer rows = zeroed_buffer(total);
  if (!rows && total > 0) out.fail("allocating the page's rows");
  if (out.ok() && total > 0)
    Gray2Bytes(page, rows.get(), static_cast<uint32_t>(widthBytes), static_cast<uint32_t>(height),
               static_cast<uint32_t>(settings.printMode));
  return rows;
}

namespace {

// The two digits of every byte value, in stream order.
constexpr auto kHexPairs = [] {
  constexpr char digits[] = "0123456789ABCDEF";
  std::array<std::array<uint8_t, 2>, 256> pairs{};
  for (unsigned b = 0; b < 256; ++b) pairs[b] = {static_cast<uint8_t>(digits[b >> 4]), static_cast<uint8_t>(digits[b & 15])};
  return pairs;
}();

}  // namespace

void put_hex_rows(Stream &out, uint8_t *page, uint64_t widthBytes, uint64_t height, const JobSettings &settings) {
  const uint64_t total = widthBytes * height;
  if (total == 0 || !out.ok()) return;
  uint8_t *text = total <= SIZE_MAX / 2 ? out.append(2 * total, "allocating the page's rows") : nullptr;
  if (text == nullptr) {
    out.fail("allocating the page's rows");
    return;
  }
  uint8_t *rows = text + total;
  pack_rows(page, rows, widthBytes, height, settings);
  // Byte i is read before digits 2i and 2i + 1 are written; neither lies past it.
  for (uint64_t i = 0; i < total; ++i) std::memcpy(text + 2 * i, kHexPairs[rows[i]].data(), 2);
}

namespace {

// One deflate stream at zlib's default level, as compress() makes it.
struct Deflater {
  z_stream z{};
  bool live = false;
  bool init() { return live = deflateInit(&z, Z_DEFAULT_COMPRESSION) == Z_OK; }
  bool copy_of(Deflater &from) { return live = deflateCopy(&z, &from.z) == Z_OK; }
  ~Deflater() {
    if (live) deflateEnd(&z);
  }
};

// Feeds `count` more bytes with no flush; the output goes on into the stream's buffer.
bool feed(Deflater &d, const uint8_t *data, uint64_t count) {
  d.z.next_in = const_cast<uint8_t *>(data);
  while (count > 0) {
    const uInt chunk = static_cast<uInt>(std::min<uint64_t>(count, UINT_MAX));
    d.z.avail_in = chunk;
    if (deflate(&d.z, Z_NO_FLUSH) != Z_OK || d.z.avail_in != 0) return false;
    count -= chunk;
  }
  return true;
}

// Ends the stream into its own output buffer, or, with `sink`, chunk by chunk into a scratch
// area whose bytes are kept in `kept` when it is not null. Returns false unless the stream ended.
bool finish(Deflater &d, std::span<uint8_t> sink, std::vector<uint8_t> *kept) {
  for (;;) {
    if (!sink.empty()) {
      d.z.next_out = sink.data();
      d.z.avail_out = static_cast<uInt>(sink.size());
    }
    const int ret = deflate(&d.z, Z_FINISH);
    if (kept != nullptr) kept->insert(kept->end(), sink.data(), sink.data() + (sink.size() - d.z.avail_out));
    if (ret == Z_STREAM_END) return true;
    if (ret != Z_OK || sink.empty()) return false;
  }
}

// The zlib lengths of the candidates first..last (prefixes of `data`, sources[first] the largest)
// from one deflate pass over the largest: each smaller one is a copy of the stream at its end,
// finished on the copy, which gives the bytes compress() gives for that prefix alone. The bytes
// of candidate `last` are left in `work`. False if zlib failed (the caller compresses them one by one).
bool lengths_in_one_pass(const uint8_t *data, const uint64_t *sources, size_t first, size_t last,
                         uint8_t *work, uint64_t capacity, uint64_t *lengths) {
  try {
    Deflater main;
    if (!main.init()) return false;
    main.z.next_out = work;
    main.z.avail_out = static_cast<uInt>(std::min<uint64_t>(capacity, UINT_MAX));
    std::vector<uint8_t> scratch(64 * 1024);
    std::vector<uint8_t> tail;
    uint64_t tail_at = 0;
    uint64_t fed = 0;
    for (size_t i = last + 1; i-- > first;) {
      if (!feed(main, data + fed, sources[i] - fed)) return false;
      fed = sources[i];
      if (i == first) {
        if (!finish(main, {}, nullptr)) return false;
        lengths[i] = main.z.total_out;
        break;
      }
      Deflater copy;
      if (!copy.copy_of(main)) return false;
      if (i == last) tail_at = copy.z.total_out;
      if (!finish(copy, scratch, i == last ? &tail : nullptr)) return false;
      lengths[i] = copy.z.total_out;
    }
    if (last != first) std::memcpy(work + tail_at, tail.data(), tail.size());
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

}  // namespace

Band find_band(uint64_t width, uint64_t rows, const uint8_t *data, uint8_t *work, uint64_t capacity,
               const JobSettings &settings) {
  // The candidates, largest first; the first one below noCompressie is the first that can be
  // taken, and the larger ones are compressed only for their lengths in the log.
  uint64_t sources[66];
  size_t count = 0;
  for (uint64_t n = rows;; n /= 2) {
    sources[count++] = width * n / 8;
    if (n <= 1) break;
  }
  size_t first_fit = 0;
  while (first_fit + 1 < count && !(sources[first_fit] < settings.noCompressie)) ++first_fit;
  uint64_t lengths[66];
  size_t known = 0;  // candidates 0..known-1 have their lengths in `lengths`
  if (first_fit > 0 && sources[0] <= UINT_MAX / 2 &&
      compressBound(static_cast<uLong>(sources[0])) <= std::min<uint64_t>(capacity, UINT_MAX) &&
      lengths_in_one_pass(data, sources, 0, first_fit, work, capacity, lengths)) {
    known = first_fit + 1;
  }

  for (size_t i = 0;; ++i) {
    const uint64_t source = sources[i];
    const uint64_t n = rows >> i;
    const bool last = i + 1 == count;
    uLongf length = static_cast<uLongf>(capacity);
    int ret = Z_OK;
    if (i < known) {
      length = static_cast<uLongf>(lengths[i]);
    } else {
      ret = compress(work, &length, data, static_cast<uLong>(source));
    }
    writeLogString("compress ret = %d ", ret);
    writeLogString("compress length: compressByteLength = %d / width =%u / height = %u / allBytes = %lu ",
                   static_cast<int>(length), static_cast<unsigned>(width), static_cast<unsigned>(n),
                   static_cast<unsigned long>(source));
    // A band that does not fit the work buffer cannot be sent: try its half. Anything else that
    // zlib refuses (no memory) ends the page.
    if (ret != Z_OK && (ret != Z_BUF_ERROR || last)) return Band{source, 0, false};
    const bool size_ok = source < settings.noCompressie;
    const bool compressed_ok = ret == Z_OK && length < settings.compressie;
    writeLogString("allBytes = %lu < %ld ? %d ", static_cast<unsigned long>(source),
                   static_cast<long>(settings.noCompressie), size_ok ? 1 : 0);
    writeLogString("compressByteLength = %lu < %ld ? %d", static_cast<unsigned long>(length),
                   static_cast<long>(settings.compressie), compressed_ok ? 1 : 0);
    // A single row is sent even when it misses a threshold, so every page ends with all its rows.
    if ((size_ok && compressed_ok) || last) {
      writeLogString("===== end =====");
      return Band{source, length, true};
    }
  }
}

void cut_into_bands(Stream &out, uint64_t width, uint64_t height, uint64_t widthBytes, const uint8_t *rows,
                    const JobSettings &settings, BandWriter &writer) {
  const uint64_t total = widthBytes * height;
  const uint64_t capacity = compressBound(static_cast<uLong>(total));
  Buffer work(static_cast<uint8_t *>(std::malloc(capacity)));
  writeLogString("start： allBytes = %d/ compressByteLength = %ld / compressData == NULL ? %d ",
                 static_cast<int>(total), static_cast<long>(capacity), work ? 0 : 1);
  if (!work) {
    out.fail("allocating the zlib work buffer");
    return;
  }
  if (widthBytes == 0 || width == 0) return;
  // Bands are whole rows of widthBytes: a width past them would read beyond the rows.
  width = std::min(width, widthBytes * 8);
  uint64_t done = 0;
  uint64_t remaining = height;
  for (;;) {
    writeLogString("===== start =====");
    const Band band = find_band(width, remaining, rows + done, work.get(), capacity, settings);
    if (!band.ok) {
      out.fail("zlib compression");
      return;
    }
    writeLogString("cut image length:cutLength = %ld / allBytes = %d / compressByteLength = %ld ",
                   static_cast<long>(band.bytes), static_cast<int>(total), static_cast<long>(band.compressed));
    const uint64_t band_rows = band.bytes / widthBytes;
    writer.write(out, done * 8 / width, band_rows, work.get(), band.compressed, band.bytes);
    if (!out.ok()) return;
    done += band.bytes;
    if (done >= total || band_rows == 0) return;
    remaining -= band_rows;
  }
}

void put_tspl_setup(Stream &out, const JobSettings &settings) {
  out.put_text("SIZE %dmm,%dmm\r\n", settings.pageWidthMM, settings.pageHeightMM);
  switch (settings.mediaTracking) {
    case 0: out.put_text("GAP 0 mm,0 mm\r\n"); break;
    case 1: out.put_text("GAP 3 mm,0 mm\r\n"); break;
    case 2: out.put_text("BLINE 3 mm,0 mm\r\n"); break;
    default: break;
  }
  out.put_text("SPEED %d\r\n", settings.printSpeed);
  out.put_text("DENSITY %d\r\n", settings.darkness);
  static const char kFixed[] =
      "DIRECTION 0,0\r\nREFERENCE 0,0\r\nOFFSET 0.000\r\nSHIFT 0\r\nSET PEEL OFF\r\nSET CUTTER OFF\r\n"
      "SET PARTIAL_CUTTER OFF\r\nSET TEAR ON\r\nCLS\r\n";
  out.put(kFixed, sizeof kFixed - 1);
}

}  // namespace kelvo::lang
