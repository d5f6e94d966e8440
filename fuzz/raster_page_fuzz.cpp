// Fuzzes the filter's page loop: input byte 0 picks the printer model, the next 16 bytes the job
// settings, the rest is a CUPS raster stream handed to print_bitmap. The job's printer data is
// read back with kelvo-inspect's decoders and checked against what the raster declared (see
// job_oracle.h): a wrong success is a finding as a crash is.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "common/models.h"
#include "job_oracle.h"
#include "kelvo/filter.h"

namespace {

namespace model = kelvo::model;
constexpr uint32_t kModels[] = {model::kM20,   model::kTspl,  model::kZpl,          model::kCpcl,
                                model::kEscPos, model::kHxZpl, model::kTwoColorTspl, 165};

fuzz_oracle::Output *g_output = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_output = new fuzz_oracle::Output();
  setenv("KELVO_LOG_DIR", "/dev/null", 1);  // a path below a file: no log is written
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr size_t kSettings = 16;
  if (size < 1 + kSettings) return 0;
  const uint8_t *k = data + 1;
  const std::span<const uint8_t> stream(data + 1 + kSettings, size - 1 - kSettings);
  devType = kModels[data[0] % 8];
  const fuzz_oracle::Declared declared = fuzz_oracle::read_declared(stream, devType);
  if (!declared.small) return 0;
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
  const JobSettings before = settings;
  g_output->reset();
  const int status = print_bitmap(&settings, input);
  cupsFileClose(input);
  fuzz_oracle::check_job(status, g_output->bytes(), declared, before, devType);
  return 0;
}
