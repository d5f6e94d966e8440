// What every text-language generator shares: zeroed work buffers, the page's entry and exit, the
// zlib band search and the TSPL label set-up block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/memory.h"
#include "common/stream.h"
#include "kelvo/common.h"

namespace kelvo::lang {

using kelvo::note_page_failure;

// A malloc'd block released on scope exit; empty when the allocation failed.
using Buffer = kelvo::Block;
using kelvo::Stream;

// count bytes, all zero; null when count is 0 or the allocation fails.
Buffer zeroed_buffer(size_t count);

// False (logged) when a page of width x height pixels, bytes_per_pixel each, cannot be addressed:
// its bytes overflow 64 bits, or its rows or row bytes exceed 32 bits.
bool page_fits(int64_t width, int64_t height, uint64_t bytes_per_pixel);

// A new output array (capacity 2), or null after logging when it cannot be made.
DynamicArray *new_page_array();

// How every generator starts: checks its arguments and that a page of width x height pixels,
// bytes_per_pixel each, can be addressed, then makes the page's output array. Null (logged where
// it is a size or memory failure) when the page cannot be sent.
DynamicArray *begin_page(const uint8_t *page, int64_t width, int64_t height, const JobSettings *settings,
                         uint64_t bytes_per_pixel);

// A grey page's packed size: width / 8 bytes a row, its rows, and their product.
struct PackedSize {
  uint64_t widthBytes;
  uint64_t rows;
  uint64_t total;
};
inline PackedSize packed_size(int64_t width, int64_t height) {
  const uint64_t widthBytes = static_cast<uint64_t>(width) / 8, rows = static_cast<uint64_t>(height);
  return {widthBytes, rows, widthBytes * rows};
}

// The grey page packed to widthBytes x height bytes of dots (1 = dot) by Gray2Bytes in the job's
// print mode, in a buffer of its own; null (the stream failed) when it cannot be allocated.
Buffer packed_rows(Stream &out, uint8_t *page, uint64_t widthBytes, uint64_t height, const JobSettings &settings);

// The same rows packed straight into `rows` (widthBytes x height bytes, zeroed here first).
void pack_rows(uint8_t *page, uint8_t *rows, uint64_t widthBytes, uint64_t height, const JobSettings &settings);

// Packs the page into the stream as hexadecimal text: two upper-case digits a byte, no separators,
// without a buffer of its own (the rows are packed into the second half of the text's room and
// spelt out in place).
void put_hex_rows(Stream &out, uint8_t *page, uint64_t widthBytes, uint64_t height, const JobSettings &settings);

// Logs the array's size and capacity, sends its bytes to the dump (when `dump`) and returns it;
// after a failure frees it and returns null, so the page loop reports the page as not printed.
DynamicArray *finish_page(Stream &out, bool dump);

// One compressed band found by the halving search: its uncompressed bytes and zlib length.
struct Band {
  uint64_t bytes = 0;
  uint64_t compressed = 0;
  bool ok = false;  // false: zlib failed (out of memory); the page cannot be sent
};

// The largest prefix of `rows` rows among the whole, its half, its quarter ... whose size is below
// noCompressie and whose zlib size is below compressie; one row is taken even when it is not.
// The compressed band is left in `work` (capacity bytes).
Band find_band(uint64_t width, uint64_t rows, const uint8_t *data, uint8_t *work, uint64_t capacity,
               const JobSettings &settings);

// Appends one language's header, the compressed band and its trailer for every band of a page.
struct BandWriter {
  virtual ~BandWriter() = default;
  virtual void write(Stream &out, uint64_t rows_sent, uint64_t band_rows, const uint8_t *zlib,
                     uint64_t zlib_length, uint64_t band_bytes) = 0;
};

// Cuts the packed rows into compressed bands and hands each to `writer`, top to bottom.
void cut_into_bands(Stream &out, uint64_t width, uint64_t height, uint64_t widthBytes, const uint8_t *rows,
                    const JobSettings &settings, BandWriter &writer);

// TSPL's compressed bitmap bands ("BITMAP x,y,widthBytes,rows,3,length," + zlib data + "\r\n").
void put_tspl_bands(Stream &out, uint64_t width, uint64_t height, uint64_t widthBytes, const uint8_t *rows,
                    const JobSettings &settings);

// The TSPL label set-up: SIZE, media line, SPEED, DENSITY, the fixed settings and CLS.
void put_tspl_setup(Stream &out, const JobSettings &settings);

}  // namespace kelvo::lang
