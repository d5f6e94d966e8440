// rastertokelvo: the CUPS raster filter of the kelvo printers.
//   rastertokelvo job-id user title copies options [file]
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "filter/filter_internal.h"
#include "kelvo/filter.h"

int main(int argc, char *argv[]) {
  kelvo::filter::install_signal_handlers();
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
  if (input != nullptr) {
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
