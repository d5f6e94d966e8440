// bare_read [file]: reads every row of a CUPS raster with cupsRasterReadPixels and nothing else.
// The baseline of bench/page_loop.sh.
#include <cups/raster.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

int main(int argc, char **argv) {
  const int fd = argc > 1 ? open(argv[1], O_RDONLY) : 0;
  if (fd < 0) return 1;
  cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_READ);
  cups_page_header2_t header;
  std::vector<unsigned char> row;
  unsigned long long sum = 0;
  while (cupsRasterReadHeader2(ras, &header)) {
    row.resize(header.cupsBytesPerLine);
    for (unsigned y = 0; y < header.cupsHeight; ++y) {
      if (cupsRasterReadPixels(ras, row.data(), header.cupsBytesPerLine) == 0) break;
      sum += row[0];
    }
  }
  cupsRasterClose(ras);
  std::printf("%llu\n", sum);  // keeps the reads from being optimised away
  return 0;
}
