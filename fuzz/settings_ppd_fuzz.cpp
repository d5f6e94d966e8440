// Fuzzes the job settings: the input up to its first NUL is the job's option text (as CUPS hands
// it to the filter), the rest is the PPD named by $PPD.
#include <cups/cups.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvo/filter.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("KELVO_LOG_DIR", "/dev/null", 1);  // a path below a file: no log is written
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
  const size_t text = nul != nullptr ? static_cast<size_t>(nul - data) : size;
  const std::string option_text(reinterpret_cast<const char *>(data), text);
  const int fd = memfd_create("ppd", 0);
  if (fd < 0) return 0;
  const size_t ppd = size - text - (nul != nullptr ? 1 : 0);
  if (write(fd, data + size - ppd, ppd) != static_cast<ssize_t>(ppd)) {
    close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  setenv("PPD", path.c_str(), 1);
  cups_option_t *options = nullptr;
  const int count = cupsParseOptions(option_text.c_str(), 0, &options);
  char job[] = "7", user[] = "fuzz", title[] = "t", copies[] = "1", empty[] = "";
  char *argv[] = {job, job, user, title, copies, empty, nullptr};
  JobSettings settings{};
  devType = 1;
  set_pstops_options(&settings, argv, count, options);
  cupsFreeOptions(count, options);
  close(fd);
  return 0;
}
