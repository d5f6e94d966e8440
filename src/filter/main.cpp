// rastertokelvo: the CUPS raster filter of the kelvo printers.
//   rastertokelvo job-id user title copies options [file]
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/log.h"
#include "filter/filter_internal.h"
#include "kelvo/filter.h"

int main(int argc, char *argv[]) {
  kelvo::filter::install_signal_handlers();
  kelvo::request_log();
  writeLogString("Enter main");
  for (int i = 0; i < argc; ++i) writeLogString("argv[%d]:%s", i, argv[i]);
  writeLogString("Begin main");
  if (argc != 6 && argc != 7) {
    writeLogString("Input param is not enough");
    std::fputs("ERROR: rastertokelvo job-id user title copies options [file]\n", stderr);
    closeDebugLog();
    return 1;
  }

  cups_file_t *input = argc == 6 ? cupsFileStdin() : cupsFileOpen(argv[6], "r");
  const int open_error = errno;

  cups_option_t *options = nullptr;
  const int num_options = cupsParseOptions(argv[5], 0, &options);
  JobSettings settings{};
  set_pstops_options(&settings, argv, num_options, options);
  cupsFreeOptions(num_options, options);

  int status = 0;
  const std::string refusal = kelvo::filter::portable_job_refusal();
  if (!refusal.empty()) {
    // A portable queue that cannot print says why and what to do, and the job ends: CUPS keeps a
    // job whose filter fails as a stopped job until someone cancels it. The raster is read to its
    // end, so that the filters before this one finish normally too.
    std::fprintf(stderr, "ERROR: %s\n", refusal.c_str());
    writeLogString("ERROR: %s", refusal.c_str());
    if (input != nullptr) {
      char discard[65536];
      while (cupsFileRead(input, discard, sizeof discard) > 0) {
      }
      cupsFileClose(input);
    }
  } else if (input != nullptr) {
    writeLogString("cups_file is not null");
    status = print_bitmap(&settings, input);
    cupsFileClose(input);
  } else {
    // Nothing was printed: the job must not look like a success.
    kelvo::filter::report_error("Unable to open raster file \"%s\": %s", argv[6], std::strerror(open_error));
    status = 1;
  }
  writeLogString("Exit main");
  closeDebugLog();
  return status;
}
