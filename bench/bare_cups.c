/* bare_cups: a process that links libcups and exits; the fixed cost of a job with no pages. */
#include <cups/raster.h>

int main(void) {
  cups_raster_t *ras = cupsRasterOpen(0, CUPS_RASTER_READ);
  cupsRasterClose(ras);
  return 0;
}
