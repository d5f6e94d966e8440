/* bare_read [file]: reads every row of a CUPS raster with cupsRasterReadPixels and nothing else.
   The floor of bench/page_loop.sh and bench/languages.sh; C, so that it loads no C++ runtime. */
#include <cups/raster.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
  const int fd = argc > 1 ? open(argv[1], O_RDONLY) : 0;
  if (fd < 0) return 1;
  cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_READ);
  cups_page_header2_t header;
  unsigned char *row = NULL;
  unsigned long long sum = 0;
  while (cupsRasterReadHeader2(ras, &header)) {
    unsigned char *bigger = realloc(row, header.cupsBytesPerLine ? header.cupsBytesPerLine : 1);
    if (bigger == NULL) break;
    row = bigger;
    for (unsigned y = 0; y < header.cupsHeight; ++y) {
      if (cupsRasterReadPixels(ras, row, header.cupsBytesPerLine) == 0) break;
      sum += row[0];
    }
  }
  free(row);
  cupsRasterClose(ras);
  printf("%llu\n", sum); /* keeps the reads from being optimised away */
  return 0;
}
