/* ref_floyd [file]: read every raster row and Floyd-Steinberg it (single precision, two rows of
   error) into packed dots, then write them: the reference of the photo modes' cost. */
#include <cups/raster.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Handles the raster as a stream: each row is read, dithered and written before the next, so the
   buffers grow with the page width but not its height. They are allocated anew for each page,
   whose header may differ. */
int main(int argc, char **argv) {
  const int fd = argc > 1 ? open(argv[1], O_RDONLY) : 0;
  if (fd < 0) return 1;
  cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_READ);
  cups_page_header2_t h;
  while (cupsRasterReadHeader2(ras, &h)) {
    const unsigned w = h.cupsWidth;
    const size_t wb = (w + 7) / 8;
    unsigned char *row = malloc(h.cupsBytesPerLine + 1);
    float *err = calloc(2 * (size_t)w + 4, sizeof(float));
    unsigned char *dots = malloc(wb + 1);
    if (row == NULL || err == NULL || dots == NULL) return 1;
    for (unsigned y = 0; y < h.cupsHeight; ++y) {
      if (cupsRasterReadPixels(ras, row, h.cupsBytesPerLine) == 0) break;
      /* The two rows swap roles by the parity of y. Each has w + 2 floats, with a spare one at
         index -1 and at w, so the edge pixels can spread error without a bounds test. */
      float *cur = err + 1 + (y & 1) * (w + 2), *next = err + 1 + ((y + 1) & 1) * (w + 2);
      memset(next - 1, 0, (w + 2) * sizeof(float));
      memset(dots, 0, wb);
      for (unsigned x = 0; x < w; ++x) {
        const float v = row[x] + cur[x];
        const float out = v < 128.0f ? 0.0f : 255.0f;
        if (out == 0.0f) dots[x >> 3] |= (unsigned char)(0x80 >> (x & 7));
        const float e = v - out;
        cur[x + 1] += e * (7.0f / 16);
        /* x is unsigned; the cast makes the index -1 at x = 0 instead of wrapping. */
        next[(long)x - 1] += e * (3.0f / 16);
        next[x] += e * (5.0f / 16);
        next[x + 1] += e * (1.0f / 16);
      }
      fwrite(dots, 1, wb, stdout);
    }
    free(dots);
    free(err);
    free(row);
  }
  cupsRasterClose(ras);
  return 0;
}
