/* Device management: command builders, download, handshake, reply decoding. Plain C99. */
#ifndef KELVO_DEVMGMT_H
#define KELVO_DEVMGMT_H

#include <stddef.h>
#include <stdint.h>
#include "kelvo/export.h"
#include "kelvo/common.h"
#include "kelvo/protocol.h"

KELVO_BEGIN_DECLS

/* ---- Information page and test images ---------------------------------------------------------
   Every sender returns the complete frames of one page: plain image transfer for ODM types 163 and
   30, compressed for every other type. The pack is the caller's (freeSendPack()); the empty pack
   when there is nothing to send. Dot rows are width / 8 bytes, the leftmost dot in the most
   significant bit, 1 = a printed dot. */

/* 12 x 16 dot font of 0x20 .. 0x7E, 24 bytes a glyph from 24 * (ch - 0x20): column j (left to right)
   is bytes 2j and 2j + 1, top dot in the first byte's bit 7, bottom dot in the second's bit 0. */
KELVO_API extern const uint8_t ASCIICode12x16[2280];
/* The font one byte a dot (1 ink, 0 blank): dot (column j, row p) of ch at 192 * (ch - 0x20) + 16j + p.
   Filled by generatePix(). */
KELVO_API extern uint8_t ASCIICode12x16Pix[18240];

/* Margins of a converted image, in dots or rows. */
typedef struct KVImageGap {
  uint32_t topGap;
  uint32_t bottomGap;
  uint32_t leftGap;
  uint32_t rightGap;
} KVImageGap;

/* Converts width * height pixels of 4 bytes (A, R, G, B) with getImageData() and sends the dots;
   the empty pack when the conversion fails. */
KELVO_API KVSendPack getPrintImageData(const uint8_t *image, uint32_t width, uint32_t height, uint32_t targetWidth,
                                       uint32_t targetHeight, uint32_t algorithm, uint8_t invert, uint16_t rotation,
                                       uint8_t option1, uint8_t option2, uint16_t endValue1, uint8_t endValue2);
/* Sends dot rows as they are; the empty pack when rows is NULL. */
KELVO_API KVSendPack getPrintData(const uint8_t *rows, uint32_t width, uint32_t height, uint8_t option1,
                                  uint8_t option2, uint16_t endValue1, uint8_t endValue2);
/* Sends the density test pattern of kvGetRateLinePack(), width rounded up to a multiple of 8. */
KELVO_API KVSendPack getPrintRateLineImageData(uint32_t width, uint32_t height, uint8_t option1, uint8_t option2,
                                               uint16_t endValue1, uint8_t endValue2, double ratio);
/* Sends a page of the five texts (time, MAC address, firmware, serial number, application version)
   in the 12 x 16 font: text running down the paper on a 96-dot printer, turned half a turn on any
   other. Bytes outside 0x20 .. 0x7E print as '?'; a NULL text is empty. The lines also go to the
   log. */
KELVO_API KVSendPack getPrintPrinterInfoData(const char *mac, const char *firmware, const char *time,
                                             const char *sn, const char *app);
/* Always the empty pack. */
KELVO_API KVSendPack getPrintBlockTestImageData(int32_t value);
/* The test pattern as dot rows (not a frame) of width rounded up to a multiple of 8: ratio 0.125 one
   dot in eight, slanted; below 1 trunc(10 * ratio) dots in each run of ten, slanted (blank below
   0.1); 1 or more every dot. The empty pack for an empty or too large pattern. */
KELVO_API KVSendPack kvGetRateLinePack(uint32_t width, uint32_t height, double ratio);
/* Blank margins of the image as getImageData() converts it (rotation 0); all 0 when the conversion
   fails. No ink: topGap = height, leftGap = width. */
KELVO_API KVImageGap getImageGap(const uint8_t *image, uint32_t width, uint32_t height, uint32_t targetWidth,
                                 uint32_t targetHeight, uint32_t algorithm, uint8_t invert);
/* Fills ASCIICode12x16Pix on its first call in the process. */
KELVO_API void generatePix(void);
/* New buffer (free()) of size bytes, each data byte XOR value; data itself for size 0; NULL when data
   is NULL or memory runs out. */
KELVO_API uint8_t *xorWithByte(uint8_t *data, uint32_t size, uint8_t value);

KELVO_END_DECLS

#endif
