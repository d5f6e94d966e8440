/* Preloaded into the filter and the library caller by record.sh: the clock stands still at
   2026-01-02 03:04:05 UTC, so the log's time stamps and the time-seeded dithers repeat. */
#include <time.h>

time_t time(time_t *out) {
  const time_t fixed = 1767323045;
  if (out != NULL) *out = fixed;
  return fixed;
}
