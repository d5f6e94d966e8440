/* ref_threshold_deflate [file]: the least a compressed label job can do: read every raster row,
   threshold it at 128 into packed dots, compress the page with zlib's default level, write it. */
#include <cups/raster.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

int main(int argc, char **argv) {
  const int fd = argc > 1 ? open(argv[1], O_RDONLY) : 0;
  if (fd < 0) return 1;
  cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_READ);
  cups_page_header2_t h;
  while (cupsRasterReadHeader2(ras, &h)) {
    const size_t wb = (h.cupsWidth + 7) / 8;
    unsigned char *row = malloc(h.cupsBytesPerLine + 1);
    unsigned char *dots = calloc(wb * h.cupsHeight + 1, 1);
    if (row == NULL || dots == NULL) return 1;
    for (unsigned y = 0; y < h.cupsHeight; ++y) {
      if (cupsRasterReadPixels(ras, row, h.cupsBytesPerLine) == 0) break;
      unsigned char *out = dots + y * wb;
      for (unsigned x = 0; x < h.cupsWidth; ++x)
        if (row[x] < 128) out[x >> 3] |= (unsigned char)(0x80 >> (x & 7));
    }
    uLongf length = compressBound(wb * h.cupsHeight);
    unsigned char *z = malloc(length);
    if (z == NULL || compress(z, &length, dots, wb * h.cupsHeight) != Z_OK) return 1;
    fwrite(z, 1, length, stdout);
    free(z);
    free(dots);
    free(row);
  }
  cupsRasterClose(ras);
  return 0;
}
