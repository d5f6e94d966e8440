// Fuzzes the filter's page loop: input byte 0 picks the printer model, the next 16 bytes the job
// settings, the rest is a CUPS raster stream handed to print_bitmap. Pages larger than a few megapixels are skipped so that every
// input runs quickly; the filter's own size limits are covered by its tests.
#include <cups/raster.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "common/models.h"
#include "kelvo/filter.h"

namespace {

namespace model = kelvo::model;
constexpr uint32_t kModels[] = {model::kM20,   model::kTspl,  model::kZpl,          model::kCpcl,
                                model::kEscPos, model::kHxZpl, model::kTwoColorTspl, 165};
constexpr uint64_t kMaxPixels = uint64_t{1} << 22;

struct Memory {
  std::span<const uint8_t> data;
  size_t pos = 0;
};

ssize_t read_memory(void *ctx, unsigned char *buffer, size_t length) {
  auto &m = *static_cast<Memory *>(ctx);
  const size_t n = std::min(length, m.data.size() - m.pos);
  std::memcpy(buffer, m.data.data() + m.pos, n);
  m.pos += n;
  return static_cast<ssize_t>(n);
}

// Reads the stream as the filter would and refuses it when a page it would print is too large.
bool small_enough(std::span<const uint8_t> stream) {
  Memory memory{stream};
  cups_raster_t *ras = cupsRasterOpenIO(read_memory, &memory, CUPS_RASTER_READ);
  if (ras == nullptr) return true;
  bool small = true;
  cups_page_header2_t h;
  static uint8_t row[65536 * 4 + 64];
  while (small && cupsRasterReadHeader2(ras, &h)) {
    if (h.cupsHeight == 0 || h.cupsBytesPerLine == 0) break;
    if (static_cast<uint64_t>(h.cupsWidth) * h.cupsHeight > kMaxPixels || h.cupsBytesPerLine > sizeof row) {
      small = false;
      break;
    }
    for (unsigned r = 0; r < h.cupsHeight; ++r)
      if (cupsRasterReadPixels(ras, row, h.cupsBytesPerLine) == 0) break;
  }
  cupsRasterClose(ras);
  return small;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The printed bytes go nowhere; the log cannot be opened (a path below a file), so none grows.
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);
  setenv("KELVO_LOG_DIR", "/dev/null", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr size_t kSettings = 16;
  if (size < 1 + kSettings) return 0;
  const uint8_t *k = data + 1;
  const std::span<const uint8_t> stream(data + 1 + kSettings, size - 1 - kSettings);
  if (!small_enough(stream)) return 0;
  devType = kModels[data[0] % 8];
  const int fd = memfd_create("raster", 0);
  if (fd < 0) return 0;
  if (write(fd, stream.data(), stream.size()) != static_cast<ssize_t>(stream.size())) {
    close(fd);
    return 0;
  }
  lseek(fd, 0, SEEK_SET);
  cups_file_t *input = cupsFileOpenFd(fd, "r");
  constexpr int32_t kResolutions[] = {0, 203, 300, 600, 1, 8, 203, -5};
  JobSettings settings{};
  char user[] = "fuzz", title[] = "page";
  settings.user = user;
  settings.title = title;
  settings.copies = 1;
  settings.noCompressie = 300000;  // the band thresholds every PPD read sets
  settings.compressie = 64000;
  settings.printMode = static_cast<int8_t>(k[0]);
  settings.darkness = static_cast<int8_t>(k[1]);
  settings.printSpeed = static_cast<int8_t>(k[2]);
  settings.horizontal = static_cast<int16_t>(k[3] | k[4] << 8);
  settings.vertical = static_cast<int16_t>(k[5] | k[6] << 8);
  settings.mediaTracking = k[7] % 4;
  settings.maxWidthMM = static_cast<int8_t>(k[8]);
  settings.resolution = kResolutions[k[9] % 8];
  settings.colourDarkness = static_cast<int8_t>(k[10]);
  settings.isCompressie = k[11] & 1;
  settings.cutting = k[11] >> 1 & 3;
  settings.beeper = k[11] >> 3 & 7;
  settings.cashDrawer = k[12] % 8;
  settings.blankSpace = static_cast<int8_t>(k[13]);
  settings.feedDist = static_cast<int8_t>(k[14]);
  settings.colorPrintModel = k[15] % 4;
  settings.silentPrint = k[15] >> 2 & 1;
  print_bitmap(&settings, input);
  cupsFileClose(input);
  return 0;
}
