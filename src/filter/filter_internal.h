// What the filter's own files share: number parsing, the checked output, the raster header check,
// the width limit on any pixel size and the cancellation flag.
#pragma once

#include <cups/raster.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/memory.h"
#include "common/models.h"
#include "kelvo/filter.h"

namespace kelvo::filter {

using kelvo::ArrayPtr;
using kelvo::Block;
using kelvo::PageLayout;

// atoi without its overflow: leading blanks, sign, digits, anything after them ignored; no digits
// gives 0; values beyond the int range are clamped to it.
int32_t parse_int(const char *text);
// atol, clamped to the long range the same way.
long parse_long(const char *text);

// Bytes a pixel of a raster colour space: W 1, RGB 3, RGBA 4, any other 1.
unsigned bytes_per_pixel(unsigned color_space);

// The header's colour space and colour order as the stream's raw 32-bit values: a crafted header
// may hold any number there, which the enum types cannot carry.
unsigned color_space_of(const cups_page_header2_t &header);
unsigned color_order_of(const cups_page_header2_t &header);

// Largest page the filter accepts: width and height in pixels, page buffer in bytes.
inline constexpr uint64_t kMaxPageWidth = 65536;
inline constexpr uint64_t kMaxPageHeight = 1u << 20;
inline constexpr uint64_t kMaxPageBytes = uint64_t{1} << 30;

// Empty when the header describes a page the filter can read (8 bits a colour, chunked,
// cupsBytesPerLine = cupsWidth x bytes a pixel, within the bounds above, also once converted to
// the model's `model_bpp` bytes a pixel); otherwise why not.
std::string check_page_header(const cups_page_header2_t &header, unsigned model_bpp);

// The width limit on rows of `bpp` bytes a pixel, *width pixels a row: keeps the left
// maxWidthMM x resolution / 25.4 pixels (rounded up to 8), compacting the rows in place.
void limit_width(uint8_t *page, int64_t *width, int64_t height, int32_t maxWidthMM, int32_t resolution,
                 unsigned bpp);

// Dots at dpi in millimetres, to the nearest one (0 for a non-positive dpi).
int32_t millimetres(int64_t dots, int32_t dpi);

// Why a portable model's job cannot print, as one line that says what to do: its protocol
// configuration is missing or unusable. Empty when it can print, or the model is not a portable
// one.
std::string portable_job_refusal();

// Resolution for the page's millimetre sizes and width limit: settings->resolution, else the
// page's HWResolution, else 203 dpi (logged when it is not the PPD's).
int32_t page_resolution(const JobSettings &settings, const cups_page_header2_t &header);

// The page in the other layout: grey (one byte a pixel) from `bpp`-byte pixels (RGB or RGBA,
// alpha ignored), or R, G, B, A from grey (v, v, v, 255), RGB (alpha 255) or RGBA. Empty when no
// memory.
Block convert_page(const uint8_t *page, int64_t width, int64_t height, unsigned bpp, PageLayout layout);

// Bytes a row of the page buffer: cupsBytesPerLine padded to whole groups of 8 pixels.
uint64_t page_stride(const cups_page_header2_t &header);
// Reads the page after `header` into a new buffer of page_stride() x cupsHeight bytes, row r at
// r x stride; padding and rows the raster does not deliver are white (0xFF). Empty when no memory.
Block read_page(cups_raster_t *ras, const cups_page_header2_t &header);

// Grey of one pixel: trunc(R x 0.2989 + G x 0.587 + B x 0.114) in single precision, at most 255.
uint8_t grey_of(uint8_t r, uint8_t g, uint8_t b);

// Writes "ERROR: " and the formatted message as one line to standard error and to the log.
void report_error(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Writes to standard output and flushes. On failure writes an "ERROR: " line once, remembers the
// failure and returns false; later writes do nothing.
bool write_output(const void *bytes, size_t count);
bool output_failed();

// Set by SIGTERM: the raster input then reads as ended, and the page loop stops after the page it
// is writing.
extern volatile std::sig_atomic_t cancel_requested;
// Installs the SIGTERM handler and ignores SIGPIPE (so broken pipes show as write errors).
void install_signal_handlers();

}  // namespace kelvo::filter
