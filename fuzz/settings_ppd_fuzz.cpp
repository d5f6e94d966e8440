// Fuzzes the PPD and job options path and the job it sets up: the input up to its first NUL is the
// job's option text (as CUPS hands it to the filter), up to the second NUL the PPD named by $PPD,
// and the rest a CUPS raster (a built-in two-page raster when there is none). The settings are read
// as the filter's main reads them; a PPD the filter cannot use must leave it nothing to print.
// Otherwise the job runs and its printer data is checked as in the raster target (job_oracle.h).
#include <cups/cups.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "job_oracle.h"
#include "kelvo/filter.h"

namespace {

fuzz_oracle::Output *g_output = nullptr;
std::vector<uint8_t> *g_default_raster = nullptr;

ssize_t write_vector(void *ctx, unsigned char *buffer, size_t length) {
  static_cast<std::vector<uint8_t> *>(ctx)->insert(static_cast<std::vector<uint8_t> *>(ctx)->end(), buffer,
                                                   buffer + length);
  return static_cast<ssize_t>(length);
}

// Two grey pages of 96 x 24 pixels at 203 dpi, a gradient and a checker.
std::vector<uint8_t> default_raster() {
  std::vector<uint8_t> out;
  cups_raster_t *ras = cupsRasterOpenIO(write_vector, &out, CUPS_RASTER_WRITE_COMPRESSED);
  for (int page = 0; page < 2; ++page) {
    cups_page_header2_t h{};
    h.cupsWidth = 96;
    h.cupsHeight = 24;
    h.cupsBitsPerColor = 8;
    h.cupsBitsPerPixel = 8;
    h.cupsBytesPerLine = 96;
    h.cupsColorSpace = CUPS_CSPACE_W;
    h.cupsColorOrder = CUPS_ORDER_CHUNKED;
    h.HWResolution[0] = h.HWResolution[1] = 203;
    h.NumCopies = 1;
    cupsRasterWriteHeader2(ras, &h);
    uint8_t row[96];
    for (unsigned y = 0; y < h.cupsHeight; ++y) {
      for (unsigned x = 0; x < 96; ++x)
        row[x] = static_cast<uint8_t>(page == 0 ? x * 255 / 95 : (((x / 8) + (y / 8)) % 2) * 255);
      cupsRasterWritePixels(ras, row, sizeof row);
    }
  }
  cupsRasterClose(ras);
  return out;
}

int memory_file(const char *name, const uint8_t *bytes, size_t count) {
  const int fd = memfd_create(name, 0);
  if (fd < 0) return -1;
  if (write(fd, bytes, count) != static_cast<ssize_t>(count)) {
    close(fd);
    return -1;
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_output = new fuzz_oracle::Output();
  g_default_raster = new std::vector<uint8_t>(default_raster());
  setenv("KELVO_LOG_DIR", "/dev/null", 1);  // a path below a file: no log is written
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto *first = static_cast<const uint8_t *>(std::memchr(data, 0, size));
  const size_t text = first != nullptr ? static_cast<size_t>(first - data) : size;
  const std::string option_text(reinterpret_cast<const char *>(data), text);
  const uint8_t *ppd = first != nullptr ? first + 1 : data + size;
  const uint8_t *end = data + size;
  const auto *second = static_cast<const uint8_t *>(std::memchr(ppd, 0, static_cast<size_t>(end - ppd)));
  const uint8_t *ppd_end = second != nullptr ? second : end;
  std::span<const uint8_t> raster(*g_default_raster);
  if (second != nullptr && second + 1 < end) raster = {second + 1, static_cast<size_t>(end - second - 1)};

  const int ppd_fd = memory_file("ppd", ppd, static_cast<size_t>(ppd_end - ppd));
  if (ppd_fd < 0) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(ppd_fd);
  setenv("PPD", path.c_str(), 1);
  cups_option_t *options = nullptr;
  const int count = cupsParseOptions(option_text.c_str(), 0, &options);
  char job[] = "7", user[] = "fuzz", title[] = "t", copies[] = "1", empty[] = "";
  char *argv[] = {job, job, user, title, copies, empty, nullptr};
  JobSettings settings{};
  devType = 1;
  set_pstops_options(&settings, argv, count, options);
  cupsFreeOptions(count, options);
  close(ppd_fd);
  if (!kelvo::filter::g_ppd_error.empty()) return 0;  // the filter stops before printing anything

  const uint32_t model = devType;
  const fuzz_oracle::Declared declared = fuzz_oracle::read_declared(raster, model);
  if (!declared.small) return 0;
  const int raster_fd = memory_file("raster", raster.data(), raster.size());
  if (raster_fd < 0) return 0;
  cups_file_t *input = cupsFileOpenFd(raster_fd, "r");
  const JobSettings before = settings;
  g_output->reset();
  const int status = print_bitmap(&settings, input);
  cupsFileClose(input);
  fuzz_oracle::check_job(status, g_output->bytes(), declared, before, model);
  return 0;
}
