/* Raster page to 1-bit rows and the text command-language generators. Plain C99. */
#ifndef KELVO_LANGUAGES_H
#define KELVO_LANGUAGES_H

#include <stddef.h>
#include <stdint.h>
#include "kelvo/export.h"
#include "kelvo/common.h"

KELVO_BEGIN_DECLS

/* Packs a grey page (one byte a pixel, rows of widthBytes * 8 pixels) into 1-bit rows by print
   mode; 1 = printed dot, leftmost pixel in the most significant bit. `rows` holds
   widthBytes * height bytes, all zero on entry. */
KELVO_API void Gray2Bytes(const uint8_t *gray, uint8_t *rows, uint32_t widthBytes, uint32_t height,
                          uint32_t mode);
KELVO_API void old_Gray2Bytes(const uint8_t *gray, uint8_t *rows, uint32_t widthBytes, uint32_t height,
                              uint32_t mode);

/* Page generators: (page, width in pixels, height in rows, settings) -> a new array with the page's
   whole command stream, released by the caller with dynamic_array_free(). The page is grey, one
   byte a pixel, width a multiple of 8. NULL when the page cannot be built (no memory, a null or
   negative argument, sizes whose bytes overflow 64 bits or whose rows exceed 32 bits): then nothing
   of the page is to be sent. */
KELVO_API DynamicArray *getTSPLPrintData(uint8_t *page, int64_t width, int64_t height, JobSettings *settings);
/* Appends the packed rows (0 bit prints) as zlib-compressed BITMAP bands, one below the other. On
   failure the array is left as it was. */
KELVO_API void TSPL_Zlib_CutImage(DynamicArray *array, uint64_t width, uint64_t height, uint64_t widthBytes,
                                  uint8_t *rows, JobSettings *settings);
/* The band search: the largest of `rows`, rows / 2, rows / 4 ... rows from `data` whose size is
   below noCompressie and whose zlib size is below compressie (a single row is always taken).
   *compressedLength holds the size of `work` on entry and the band's zlib length on return; the band
   is left in `work`. Returns the band's uncompressed bytes, 0 when zlib fails. */
KELVO_API uint64_t getCutImageLength(uint64_t width, uint64_t rows, uint8_t *data, uint8_t *work,
                                     uint64_t *compressedLength, JobSettings *settings);
KELVO_API DynamicArray *getZPLPrintData(uint8_t *page, int64_t width, int64_t height, JobSettings *settings);
KELVO_API DynamicArray *getHXZPLPrintData(uint8_t *page, int64_t width, int64_t height, JobSettings *settings);
/* Appends the packed rows (1 bit prints) as ^FO/^GFA Z64 fields, one band below the other. On
   failure the array is left as it was. */
KELVO_API void ZPL_Zlib_CutImage(DynamicArray *array, uint64_t width, uint64_t height, uint64_t widthBytes,
                                 uint8_t *rows, JobSettings *settings);
/* Writes 4 * ceil(count / 3) bytes to output (no terminating zero) and returns output. */
KELVO_API char *Base64Encode(const uint8_t *bytes, int64_t count, char *output);
/* CRC-16/XMODEM (polynomial 0x1021, initial value 0). */
KELVO_API uint16_t CRC16(const uint8_t *bytes, uint32_t count);
/* "0"-"9", "A"-"F" for 0 to 15, "0" above. */
KELVO_API char charToHex(uint8_t value);
KELVO_API DynamicArray *getCPCLPrintData(uint8_t *page, int64_t width, int64_t height, JobSettings *settings);
KELVO_API DynamicArray *getESCPrintData(uint8_t *page, int64_t width, int64_t height, JobSettings *settings);
/* ESC/POS fixed commands: drawer kick on pin 2 or pin 5, buzzer, partial cut. */
KELVO_API void addPosCashDrawer1(DynamicArray *array);
KELVO_API void addPosCashDrawer2(DynamicArray *array);
KELVO_API void addPosBeeper(DynamicArray *array);
KELVO_API void addPosCutting(DynamicArray *array);
/* Two-colour page: 4 bytes a pixel (R, G, B, A), rows width * 4 bytes apart (width a multiple of
   8, as the page loop pads it); cupsBytesPerLine is the raster's own row length. */
KELVO_API DynamicArray *getTSPLTwoColorPrintData(uint8_t *page, uint64_t cupsBytesPerLine, int64_t width,
                                                 int64_t height, JobSettings *settings);

KELVO_END_DECLS

#endif
