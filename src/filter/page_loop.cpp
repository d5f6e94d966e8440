// The page loop: raster pages in, each page's command stream out, with the ESC/POS job start and
// end around them.
#include <cups/raster.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "filter/filter_internal.h"
#include "filter/generators.h"
#include "languages/escpos.h"
#include "kelvo/protocol.h"
#include "protocol/state.h"
#include "kelvo/filter.h"

namespace kelvo::filter {

// Written by the SIGTERM handler only.
volatile std::sig_atomic_t cancel_requested = 0;

namespace {

// Set once by write_output() when standard output fails; the job then writes nothing more.
bool g_output_failed = false;
// errno of a failed raster read (not the end of the input), 0 while reads succeed.
int g_read_error = 0;

// A page buffer. Large pages go into 2 MiB-aligned memory marked for huge pages: a whole A4 page
// is then a handful of page faults instead of thousands.
Block allocate_page(uint64_t count) {
  constexpr uint64_t kHuge = uint64_t{2} << 20;
  if (count < 2 * kHuge) return malloc_block(count);
  void *p = nullptr;
  const uint64_t rounded = (count + kHuge - 1) / kHuge * kHuge;
  if (posix_memalign(&p, kHuge, rounded) != 0) return malloc_block(count);
  madvise(p, rounded, MADV_HUGEPAGE);
  return Block(static_cast<uint8_t *>(p));
}

void on_sigterm(int) { cancel_requested = 1; }

// Raster input through a read-ahead buffer: libcups asks for one row at a time, the input is read
// 64 KiB at a time. Reads as ended once the job is cancelled, also when SIGTERM interrupts a read.
struct RasterInput {
  int fd;
  uint8_t buffer[65536];
  size_t pos = 0, end = 0;
};

// One read() of the input: bytes read, 0 at the end or after cancellation, -1 on error.
ssize_t read_input(int fd, void *buffer, size_t length) {
  for (;;) {
    if (cancel_requested) return 0;
    const ssize_t n = ::read(fd, buffer, length);
    if (n >= 0) return n;
    if (errno == EAGAIN) {  // a non-blocking input: wait for data rather than spin
      pollfd wait{fd, POLLIN, 0};
      poll(&wait, 1, -1);
    } else if (errno != EINTR) {
      g_read_error = errno;
      return -1;
    }
  }
}

ssize_t read_raster(void *ctx, unsigned char *buffer, size_t length) {
  auto &in = *static_cast<RasterInput *>(ctx);
  if (cancel_requested) return 0;
  if (in.pos == in.end) {
    if (length >= sizeof in.buffer) return read_input(in.fd, buffer, length);
    const ssize_t n = read_input(in.fd, in.buffer, sizeof in.buffer);
    if (n <= 0) return n;
    in.pos = 0;
    in.end = static_cast<size_t>(n);
  }
  const size_t count = std::min(length, in.end - in.pos);
  std::memcpy(buffer, in.buffer + in.pos, count);
  in.pos += count;
  return static_cast<ssize_t>(count);
}

const char *color_space_line(unsigned color_space) {
  switch (color_space) {
    case CUPS_CSPACE_W: return "colorSpace = %d,CUPS_CSPACE_W";
    case CUPS_CSPACE_RGB: return "colorSpace = %d,CUPS_CSPACE_RGB";
    case CUPS_CSPACE_RGBA: return "colorSpace = %d,CUPS_CSPACE_RGBA";
    default: return "colorSpace = %d";
  }
}

// Builds the job start or end in an array and sends it, for the ESC/POS model only.
void send_job_bytes(JobSettings *settings, void (*build)(DynamicArray *, const JobSettings &)) {
  ArrayPtr array(dynamic_array_init(2));
  if (!array || settings == nullptr) return;
  build(array.get(), *settings);
  if (devType == model::kEscPos) write_output(array->data, static_cast<size_t>(array->size));
}

// Why a portable model's job cannot be sent, as one line that says what to do: its protocol
// configuration is missing or unusable. Empty when it can (or the model is not a portable one).
std::string protocol_config_refusal() {
  if (!kelvo::speaks_protocol(devType) || kvProtocolConfigIsUsable() != 0) return {};
  const std::string path = kelvo::protocol::config_path();
  return "The portable printer needs the values of its firmware before it can print (" +
         std::string(kvGetProtocolConfigError()) + "). Put aes_key, aes_iv, crc_seed, crc_seed_alt and " +
         "auth_key_text, which the printer's maker gives for your printers, into " + path +
         " (owner root, group lp, mode 0640: chgrp lp " + path + "; chmod 640 " + path +
         "), see kelvo.conf(5), then print again.";
}

}  // namespace

std::string portable_job_refusal() { return protocol_config_refusal(); }

namespace {

// Refused: the page was not sent, the job goes on and fails at its end.
enum class PageResult { Printed, Refused, Failed, Cancelled };

PageResult no_memory() {
  report_error("Unable to allocate memory");
  return PageResult::Failed;
}

// Completes the page's settings (copies, print mode, millimetre sizes) and applies the width limit
// of the text-language models. Returns the page width in pixels after the limit.
int64_t prepare_page(JobSettings *settings, const cups_page_header2_t &header, uint8_t *page, uint64_t stride,
                     unsigned bpp) {
  const int64_t height = header.cupsHeight;
  writeLogString("maxWidth_mm = %d", settings->maxWidthMM);
  writeLogString("2、bytesPerLine = %d,header.cupsHeight = %d", static_cast<int>(stride), static_cast<int>(height));
  settings->copies = 1;
  if (settings->printMode == 5) settings->printMode = model_print_mode(devType);
  int64_t width = static_cast<int64_t>(stride / bpp);
  writeLogString("3、Width = %ld,height = %ld", static_cast<long>(width), static_cast<long>(height));
  const int32_t dpi = page_resolution(*settings, header);
  if (has_width_limit(devType) && settings->maxWidthMM > 0) limit_width(page, &width, height, settings->maxWidthMM, dpi, bpp);
  writeLogString("4、Width = %ld,height = %ld", static_cast<long>(width), static_cast<long>(height));
  settings->pageWidthMM = millimetres(width, dpi);
  settings->pageHeightMM = millimetres(height, dpi);
  return width;
}

// Hands the page to the model's generator in the layout it takes and sends the stream.
PageResult send_page(JobSettings *settings, Block page, unsigned color_space, int64_t width, int64_t height,
                     int page_number) {
  const PageLayout layout = layout_for(devType);
  const unsigned wanted_space = layout == PageLayout::Rgba ? CUPS_CSPACE_RGBA : CUPS_CSPACE_W;
  if (color_space != wanted_space)
    writeLogString(layout == PageLayout::Rgba ? "不是RGBA图片？ PPD被篡改？" : "不是灰度图片？ PPD被篡改？");
  const GeneratorEntry *generator = find_generator(devType);
  if (generator == nullptr) return PageResult::Printed;
  if (generator->check != nullptr) {
    const std::string why = generator->check({page.get(), 0, width, height, settings, devType});
    if (!why.empty()) {
      report_error("Page %d not printed: %s", page_number, why.c_str());
      return PageResult::Refused;
    }
  }

  const unsigned bpp = bytes_per_pixel(color_space);
  const unsigned wanted_bpp = layout == PageLayout::Rgba ? 4 : 1;
  if (bpp != wanted_bpp) {
    page = convert_page(page.get(), width, height, bpp, layout);
    if (!page) return no_memory();
  }
  const PageInput input{page.get(), static_cast<uint64_t>(width) * wanted_bpp, width, height, settings, devType};
  ArrayPtr stream(generator->generate(input));
  if (!stream) return no_memory();
  return write_output(stream->data, static_cast<size_t>(stream->size)) ? PageResult::Printed : PageResult::Failed;
}

// One page: read, complete the settings, limit, convert, generate, send.
PageResult print_page(JobSettings *settings, cups_raster_t *ras, const cups_page_header2_t &header,
                      int page_number) {
  const unsigned color_space = color_space_of(header);
  writeLogString(color_space_line(color_space), static_cast<int>(color_space));
  writeLogString("1、header.cupsWidth = %d, header.cupsBytesPerLine = %d,header.cupsHeight = %d",
                 static_cast<int>(header.cupsWidth), static_cast<int>(header.cupsBytesPerLine),
                 static_cast<int>(header.cupsHeight));
  Block page = read_page(ras, header);
  if (!page) return no_memory();
  if (cancel_requested) return PageResult::Cancelled;
  const int64_t width =
      prepare_page(settings, header, page.get(), page_stride(header), bytes_per_pixel(color_space));
  return send_page(settings, std::move(page), color_space, width, header.cupsHeight, page_number);
}

}  // namespace

Block convert_page(const uint8_t *page, int64_t width, int64_t height, unsigned bpp, PageLayout layout) {
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  const unsigned out_bpp = layout == PageLayout::Rgba ? 4 : 1;
  Block out = malloc_block(pixels * out_bpp);
  if (!out) return out;
  uint8_t *o = out.get();
  for (uint64_t i = 0; i < pixels; ++i, page += bpp) {
    const uint8_t r = page[0], g = bpp >= 3 ? page[1] : page[0], b = bpp >= 3 ? page[2] : page[0];
    if (layout == PageLayout::Grey) {
      *o++ = grey_of(r, g, b);
    } else {
      *o++ = r;
      *o++ = g;
      *o++ = b;
      *o++ = bpp == 4 ? page[3] : 255;
    }
  }
  return out;
}

uint64_t page_stride(const cups_page_header2_t &header) {
  const unsigned bpp = bytes_per_pixel(color_space_of(header));
  return (static_cast<uint64_t>(header.cupsBytesPerLine) / bpp + 7) / 8 * 8 * bpp;
}

Block read_page(cups_raster_t *ras, const cups_page_header2_t &header) {
  const uint64_t line = header.cupsBytesPerLine;
  const uint64_t stride = page_stride(header);
  const uint64_t rows = header.cupsHeight;
  Block page = allocate_page(stride * rows);
  if (!page) return page;
  // Every byte the raster does not deliver is white: each row's padding and the rows after a
  // failed read.
  uint64_t r = 0;
  for (; r < rows; ++r) {
    uint8_t *row = page.get() + r * stride;
    if (cupsRasterReadPixels(ras, row, static_cast<unsigned>(line)) == 0) break;
    if (stride > line) std::memset(row + line, 0xFF, stride - line);
  }
  if (r < rows) std::memset(page.get() + r * stride, 0xFF, (rows - r) * stride);
  return page;
}

unsigned color_space_of(const cups_page_header2_t &header) {
  unsigned value;
  std::memcpy(&value, &header.cupsColorSpace, sizeof value);
  return value;
}

unsigned color_order_of(const cups_page_header2_t &header) {
  unsigned value;
  std::memcpy(&value, &header.cupsColorOrder, sizeof value);
  return value;
}

unsigned bytes_per_pixel(unsigned color_space) {
  switch (color_space) {
    case CUPS_CSPACE_RGB: return 3;
    case CUPS_CSPACE_RGBA: return 4;
    default: return 1;
  }
}

uint8_t grey_of(uint8_t r, uint8_t g, uint8_t b) {
  float v = static_cast<float>(r) * 0.2989f + static_cast<float>(g) * 0.587f;
  v = v + static_cast<float>(b) * 0.114f;
  const int grey = static_cast<int>(v);
  return static_cast<uint8_t>(grey > 255 ? 255 : grey);
}

std::string check_page_header(const cups_page_header2_t &h, unsigned model_bpp) {
  char why[160];
  const unsigned bpp = bytes_per_pixel(color_space_of(h));
  if (h.cupsBitsPerColor != 8 || h.cupsBitsPerPixel != 8 * bpp) {
    std::snprintf(why, sizeof why, "unsupported pixel format: %u bits a colour, %u bits a pixel in colour space %u",
                  h.cupsBitsPerColor, h.cupsBitsPerPixel, color_space_of(h));
    return why;
  }
  if (bpp > 1 && color_order_of(h) != CUPS_ORDER_CHUNKED) {
    std::snprintf(why, sizeof why, "unsupported colour order %u", color_order_of(h));
    return why;
  }
  if (h.cupsWidth == 0 || h.cupsWidth > kMaxPageWidth || h.cupsHeight > kMaxPageHeight) {
    std::snprintf(why, sizeof why, "page size %ux%u out of range (1 to %llu wide, up to %llu high)", h.cupsWidth,
                  h.cupsHeight, static_cast<unsigned long long>(kMaxPageWidth),
                  static_cast<unsigned long long>(kMaxPageHeight));
    return why;
  }
  if (static_cast<uint64_t>(h.cupsWidth) * bpp != h.cupsBytesPerLine) {
    std::snprintf(why, sizeof why, "cupsBytesPerLine %u does not match cupsWidth %u at %u bytes a pixel",
                  h.cupsBytesPerLine, h.cupsWidth, bpp);
    return why;
  }
  // The page buffer, or the copy in the model's layout when that is larger.
  const uint64_t stride = (static_cast<uint64_t>(h.cupsWidth) + 7) / 8 * 8 * std::max(bpp, model_bpp);
  if (stride * h.cupsHeight > kMaxPageBytes) {
    std::snprintf(why, sizeof why, "page of %llu bytes is larger than %llu",
                  static_cast<unsigned long long>(stride * h.cupsHeight),
                  static_cast<unsigned long long>(kMaxPageBytes));
    return why;
  }
  return {};
}

void limit_width(uint8_t *page, int64_t *width, int64_t height, int32_t maxWidthMM, int32_t resolution,
                 unsigned bpp) {
  if (maxWidthMM <= 0 || page == nullptr || width == nullptr) return;
  int32_t maxPix = static_cast<int32_t>(static_cast<double>(static_cast<int32_t>(
                                            static_cast<uint32_t>(maxWidthMM) * static_cast<uint32_t>(resolution))) /
                                        25.4);
  maxPix = (maxPix + 7) / 8 * 8;
  writeLogString("maxPix = %d, *width = %d ", maxPix, static_cast<int>(*width));
  if (maxPix < 0 || maxPix >= *width) return;
  // Rows only move left, so each can be moved in place in ascending order.
  const size_t from = static_cast<size_t>(*width) * bpp, to = static_cast<size_t>(maxPix) * bpp;
  for (int64_t r = 1; r < height; ++r) std::memmove(page + r * to, page + r * from, to);
  *width = maxPix;
}

int32_t page_resolution(const JobSettings &settings, const cups_page_header2_t &header) {
  if (settings.resolution > 0) return settings.resolution;
  if (header.HWResolution[0] > 0 && header.HWResolution[0] <= 0x7FFFFFFF) {
    writeLogString("resolution %d: page size from the page's HWResolution %u dpi", settings.resolution,
                   header.HWResolution[0]);
    return static_cast<int32_t>(header.HWResolution[0]);
  }
  writeLogString("resolution %d: page size at 203 dpi", settings.resolution);
  return 203;
}

// Rounded to the nearest millimetre: truncation sent a 30 mm label as SIZE ...,29 mm.
int32_t millimetres(int64_t dots, int32_t dpi) {
  if (dpi <= 0) return 0;
  return static_cast<int32_t>(std::lround(static_cast<double>(dots) * 25.4 / dpi));
}

bool output_failed() { return g_output_failed; }

bool write_output(const void *bytes, size_t count) {
  if (g_output_failed) return false;
  const auto *p = static_cast<const uint8_t *>(bytes);
  while (count > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      report_error("Unable to write print data: %s", std::strerror(err));
      g_output_failed = true;
      return false;
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_sigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked raster read returns and sees the cancellation
  sigaction(SIGTERM, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace kelvo::filter

using namespace kelvo::filter;

extern "C" void subImageLessthenMaxPrintWidthMM(uint8_t *page, int64_t *width, int64_t height, JobSettings *settings) {
  if (settings == nullptr) return;
  limit_width(page, width, height, settings->maxWidthMM, settings->resolution, 1);
}

extern "C" void setupJobStart(JobSettings *settings) {
  send_job_bytes(settings, kelvo::lang::put_escpos_job_start);
}

extern "C" void setupJobEnd(JobSettings *settings) {
  send_job_bytes(settings, kelvo::lang::put_escpos_job_end);
}

namespace {

int print_job(JobSettings *settings, cups_file_t *input) {
  // A read or write failure belongs to the job it happened in.
  g_read_error = 0;
  g_output_failed = false;
  auto raster_input = std::make_unique<RasterInput>();
  raster_input->fd = cupsFileNumber(input);
  cups_raster_t *ras = cupsRasterOpenIO(read_raster, raster_input.get(), CUPS_RASTER_READ);
  bool failed = false;
  int page_number = 0;
  setupJobStart(settings);
  // The portable models check every frame against the configured seeds and key: without a usable
  // configuration no frame is sent at all.
  const std::string why_not = protocol_config_refusal();
  const bool protocol_unusable = !why_not.empty();
  if (protocol_unusable) {
    report_error("%s", why_not.c_str());
    failed = true;
  }
  cups_page_header2_t header;
  while (ras != nullptr && !protocol_unusable && !cancel_requested && !output_failed() && cupsRasterReadHeader2(ras, &header)) {
    if (header.cupsHeight == 0 || header.cupsBytesPerLine == 0) break;
    const std::string why = check_page_header(header, layout_for(devType) == PageLayout::Rgba ? 4 : 1);
    if (!why.empty()) {
      report_error("Page %d not printed: %s", page_number + 1, why.c_str());
      failed = true;
      break;
    }
    ++page_number;
    std::fprintf(stderr, "PAGE: %d %d\n", page_number, static_cast<int>(header.NumCopies));
    const PageResult result = print_page(settings, ras, header, page_number);
    if (result == PageResult::Refused) failed = true;
    if (result == PageResult::Failed) {
      failed = true;
      break;
    }
  }
  if (cancel_requested) {
    writeLogString("Job cancelled: SIGTERM");
  } else if (g_read_error != 0) {
    report_error("Unable to read raster data: %s", std::strerror(g_read_error));
    failed = true;
  }
  setupJobEnd(settings);
  if (ras != nullptr) cupsRasterClose(ras);
  return failed || output_failed() ? 1 : 0;
}

}  // namespace

extern "C" int print_bitmap(JobSettings *settings, cups_file_t *input) {
  if (settings == nullptr || input == nullptr) return 1;
  try {
    return print_job(settings, input);
  } catch (...) {  // the job's own containers out of memory: no exception reaches the caller
    report_error("Unable to allocate memory");
    return 1;
  }
}
