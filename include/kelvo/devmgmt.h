/* Device management: command builders, download, handshake, reply decoding. Plain C99.

   Ownership: every KVSendPack returned here is the caller's and is released with freeSendPack()
   (kelvo/protocol.h). A builder that rejects its arguments returns the empty pack {NULL, 0}: there
   is nothing to send. Texts are NUL-terminated and only read during the call. Single-threaded use
   only. */
#ifndef KELVO_DEVMGMT_H
#define KELVO_DEVMGMT_H

#include <stddef.h>
#include <stdint.h>
#include "kelvo/export.h"
#include "kelvo/common.h"
#include "kelvo/protocol.h"

KELVO_BEGIN_DECLS

/* ---- Command builders -------------------------------------------------------------------------
   One frame a command, encrypted when the protocol variant asks for it (getEncryptType()). The
   meaning of each value (buttons, modes, units) is the printer's; values are sent unchanged unless
   a range is given. The print-setting builders of group 5 (speed, darkness, feed, silent mode) are
   in kelvo/protocol.h. */

/* Printer information, power and buttons (group 1). */
KELVO_API KVSendPack getPrinterInfoSystemData(void);
KELVO_API KVSendPack getPrinterInfoProductData(void);
KELVO_API KVSendPack getPrinterInfoMaxPxData(void);
KELVO_API KVSendPack getPrinterInfoSNData(void);
KELVO_API KVSendPack getPrinterInfoNameData(void);
KELVO_API KVSendPack getPrinterInfoHardwareData(void);
KELVO_API KVSendPack getPrinterInfoSoftwareData(void);
KELVO_API KVSendPack getPrinterInfoShutdownTimeData(void);
KELVO_API KVSendPack setPrinterInfoShutdownTimeData(uint16_t time);
KELVO_API KVSendPack getPrinterInfoBatteryData(void);
KELVO_API KVSendPack getPrinterInfoTEMPData(void);
KELVO_API KVSendPack getPrinterInfoStateData(void);
KELVO_API KVSendPack setPrinterInfoResetData(void);
KELVO_API KVSendPack setPrinterInfoSleepData(void);
KELVO_API KVSendPack setPrinterInfoShutdownData(void);
KELVO_API KVSendPack setPrinterInfoRestoreFactorySettingsData(void);
/* Sets the printer's clock. 0 sends the host's local wall-clock time now, counted in seconds since
   1970-01-01 00:00 as if it were UTC (daylight saving included), low 32 bits; any other value is
   sent unchanged. */
KELVO_API KVSendPack setPrinterInfoUTCData(uint32_t seconds);
KELVO_API KVSendPack getPrinterInfoOTAPathData(void);
KELVO_API KVSendPack setPrinterInfoButtonEnableData(uint8_t value1, uint8_t value2, uint8_t value3);
KELVO_API KVSendPack getPrinterInfoButtonEnableData(uint8_t button);
KELVO_API KVSendPack setPrinterInfoButtonData(uint8_t value1, uint8_t value2, uint8_t value3, uint16_t value4);
KELVO_API KVSendPack getPrinterInfoButtonData(uint8_t value1, uint8_t value2, uint8_t value3);

/* Wi-Fi (group 3). The network record carries both texts without terminators; the empty pack
   when a text is NULL or the record does not fit one frame. */
KELVO_API KVSendPack getPrinterWiFiListData(void);
KELVO_API KVSendPack setPrinterWiFiConfigData(const char *ssid, const char *password);
KELVO_API KVSendPack getPrinterWiFiStateData(void);
/* Six ':'-separated fields read as decimal numbers (low 8 bits each; a field starting with a letter
   reads as 0). With fewer than six fields the command goes without address bytes. The empty pack
   for NULL. */
KELVO_API KVSendPack setPrinterWiFiMacData(const char *mac);
KELVO_API KVSendPack getPrinterWiFiFWVersionData(void);
KELVO_API KVSendPack getPrinterWiFiConfigData(void);
KELVO_API KVSendPack getPrinterWiFiInfoData(void);

/* Bluetooth, and one Wi-Fi setting (group 4). */
KELVO_API KVSendPack getPrinterBleNameData(void);
/* At most 32 bytes; the empty pack for a longer name or NULL. */
KELVO_API KVSendPack setPrinterBleNameData(const char *name);
KELVO_API KVSendPack getPrinterBleMacData(void);
KELVO_API KVSendPack getPrinterBlePinCodeData(void);
KELVO_API KVSendPack getPrinterBleUartRateData(void);
KELVO_API KVSendPack getPrinterBleVersionData(void);
KELVO_API KVSendPack getPrinterBleStateData(void);
/* The network record of setPrinterWiFiConfigData, sent over Bluetooth. */
KELVO_API KVSendPack setPrinterWiFiCFGData(const char *ssid, const char *password);

/* Print settings and actions (group 5). */
KELVO_API KVSendPack getPrinterPrintColorSupportData(void);
KELVO_API KVSendPack getPrinterPrintDarknessData(void);
KELVO_API KVSendPack getPrinterPrintSpeedData(void);
KELVO_API KVSendPack setPrinterPrintSelfTestData(void);
KELVO_API KVSendPack setPrinterPrintQRcodeData(uint8_t value);
KELVO_API KVSendPack getPrinterPrintTPHModelData(void);
KELVO_API KVSendPack getPrinterPrintPaperTypeData(void);
/* type 0 to 2; the empty pack otherwise. */
KELVO_API KVSendPack setPrinterPrintPaperTypeData(uint8_t type);
KELVO_API KVSendPack setPrinterPrintLabelLearnData(void);
KELVO_API KVSendPack setPrinterPrintLackPaperLearnData(void);
KELVO_API KVSendPack getPrinterPrintLackPaperData(void);
KELVO_API KVSendPack getPrinterPrintBadSpotDetectionData(void);
KELVO_API KVSendPack getPrinterPrintMileageData(void);
KELVO_API KVSendPack setPrinterPrintClearMileageData(void);
/* action 1 to 3; the empty pack otherwise. */
KELVO_API KVSendPack setPrinterPrintActionData(uint8_t action);
KELVO_API KVSendPack setPrinterPrintFallbackData(uint16_t length);
KELVO_API KVSendPack getPrinterPrintFallbackData(void);
KELVO_API KVSendPack getPrinterPrintADData(void);
KELVO_API KVSendPack getPrinterPrinterBusyStateData(void);
KELVO_API KVSendPack getPrinterPrintManualCuttingAlertData(void);
KELVO_API KVSendPack setPrinterPrintManualCuttingAlertData(uint8_t value);

/* NFC (group 7). */
KELVO_API KVSendPack getPrinterNFCInfoData(void);

/* Custom printing (group 8): per button and click type. */
KELVO_API KVSendPack QD_setPrinterCustomOfflinePrintEnableData(uint8_t enable);
KELVO_API KVSendPack QD_getPrinterCustomOfflinePrintEnableData(void);
KELVO_API KVSendPack QD_setPrinterCustomCustomPrintEnableData(uint8_t button, uint8_t clickType, uint8_t enable);
KELVO_API KVSendPack QD_getPrinterCustomCustomPrintEnableData(uint8_t button, uint8_t clickType);
KELVO_API KVSendPack QD_setPrinterCustomTimeFormatPrintData(uint8_t button, uint8_t clickType, uint8_t accuracy,
                                                            uint8_t separation);
KELVO_API KVSendPack QD_getPrinterCustomTimeFormatPrintData(uint8_t button, uint8_t clickType);
KELVO_API KVSendPack QD_setPrinterCustomTimePrintOffsetData(uint8_t button, uint8_t clickType, uint8_t sign,
                                                            uint32_t offset);
KELVO_API KVSendPack QD_getPrinterCustomTimePrintOffsetData(uint8_t button, uint8_t clickType);

/* ---- Downloads ---------------------------------------------------------------------------------
   A start packet, one data packet per next call (the host sends each after the printer's reply),
   and the end packet, which the next call hands out itself once every byte was sent. Each kind
   keeps one process-wide download: the file download (group 2) and the custom-print download
   (group 8) never touch each other. Packets carry getDownFileOnePackage() bytes each (capped to
   what one frame holds); until a connection has set that size, starts are refused (empty pack) and
   a next call ends the download. Data passed in is copied; the library's copy is released by the
   end packet, by the next start, or by the end builder called directly. */

/* fileType 1 to 3: size bytes of data sent as they are. fileType 4: an image of 4-byte pixels
   (A, R, G, B) getMaxWidthDot_l() dots wide (low 16 bits) and (size / 4) / width rows high, sent
   as packed printer dots; its file length is that of the dots, width * height / 8 bytes. name: at most 256 bytes are sent; NULL or "" names the file "binName"
   ("imageModel" for type 4). startIndex is added to every data packet's position. The empty pack
   for a NULL or empty data block, another type, or an image that cannot be converted (no width, no whole row, more than 65535 rows). */
KELVO_API KVSendPack getStartDownFileData(uint16_t fileType, const char *name, const uint8_t *data, uint32_t size,
                                          uint32_t startIndex);
KELVO_API KVSendPack getDownFileNextPackData(void);
KELVO_API KVSendPack getDownFileEnd(void);

/* image: width x height pixels of 4 bytes (A, R, G, B), sent as width * height / 8 bytes of packed
   printer dots for the button and click type. The empty pack for NULL, a size of 0 or above 65535,
   or a failed conversion. */
KELVO_API KVSendPack QD_getStartDownCustomPrintData(uint8_t button, uint8_t clickType, const uint8_t *image,
                                                    uint32_t width, uint32_t height);
KELVO_API KVSendPack QD_getDownCustomPrintNextPackData(void);
KELVO_API KVSendPack QD_getDownCustomPrintEndPackData(void);

/* ---- Reply decoder -----------------------------------------------------------------------------
   The printer's reply frames arrive one byte at a time. The decoder finds each frame, checks its
   CRC-32 with the configured seed of the current ODM type, and leaves a checked frame waiting;
   HAL_KV_AckToAPP_Process decrypts it (ODM type 163, configured key) and splits off its inner
   header. All decoder state is process-wide and single-threaded; host applications may read the
   record but should change it only through these functions. */

#define KV_DECODE_DATA_SIZE 2050
#define KV_DECODE_JSON_SIZE 4096

typedef struct KVCmdDecodeInfo {
  uint8_t state;        /* 0 to 6 */
  uint32_t encryptType; /* high four bits of the frame's encryption byte */
  uint16_t frameLength; /* inner block length L */
  uint32_t rxCrc;       /* checksum as received */
  uint8_t cmd;          /* inner header of the last completed frame */
  uint8_t subCmd;
  uint8_t replyType;    /* 0x21 answer, 0x10 report */
  uint16_t dataLength;  /* data bytes of the last completed frame */
  uint8_t data[KV_DECODE_DATA_SIZE]; /* after completion: the data, then zeros */
  char json[KV_DECODE_JSON_SIZE];    /* JSON text of the last analysed frame, NUL-terminated */
  uint16_t index;       /* position within the current field */
  uint8_t error;        /* 5 length above 2050, 3 checksum mismatch; never cleared */
  uint8_t flags;        /* bit 0: a checked frame is waiting */
  uint32_t crc;         /* checksum computed over the received inner block */
  uint32_t crcSeed;
} KVCmdDecodeInfo;

KELVO_API extern KVCmdDecodeInfo gstKVCmdDecodeInfo;

/* Waiting state for the current ODM type (2 for 163, else 0); index 0. Nothing else changes. */
KELVO_API void HAL_KVDecodeReset(void);
/* Advances the frame decoder by one received byte. */
KELVO_API void HAL_KV_Packet_Decode(uint8_t byte);
/* 1 when a checked frame was waiting: it is then decrypted if needed, cmd/subCmd/replyType/
   dataLength are set and data holds the frame's data followed by zeros. 0 otherwise. */
KELVO_API uint32_t HAL_KV_AckToAPP_Process(void);

/* JSON-wrapped input: a link that carries each frame as {"Cmd": "<base64 of the frame>"}. */
typedef struct KVCmdDecodeJsonInfo {
  uint32_t state; /* 0 waiting for '{', 1 collecting */
  char text[KV_DECODE_DATA_SIZE]; /* collected characters, then zeros */
  uint32_t count;
} KVCmdDecodeJsonInfo;

KELVO_API extern KVCmdDecodeJsonInfo gstKVCmdDecodeJsonInfo;

KELVO_API void HAL_KVDecodeJsonReset(void);
/* Collects one character; a complete object's frame is fed to the frame decoder and left waiting.
   A text that would not leave room for its terminator is dropped. */
KELVO_API void HAL_KV_Packet_Decode_Json(uint8_t byte);

/* ---- Reply analysis ----------------------------------------------------------------------------
   Statuses: 0 nothing to report, 1 success, 2 failure (wrong reply type, malformed data, or a JSON
   text that does not fit the record's 4096-byte json field, which is then left empty), 3 command
   not handled. Every JSON value is a string; objects are printed in cJSON's formatted form. */

/* Analyses the completed frame in gstKVCmdDecodeInfo into its json field. */
KELVO_API uint32_t analysisPack(void);
/* Parses list data (tag, u16 length, value items) of the current cmd/subCmd into json. 1, or 2 on
   malformed data (json then stays empty). */
KELVO_API uint32_t analysisDatas(const uint8_t *data, uint32_t length);
/* Group 8 (ODM type 30's custom printing) of the given record; 3 for anything else. */
KELVO_API uint32_t analysisPack_QD(KVCmdDecodeInfo *record);
/* Copies the frame's data (JSON text from the printer) into json and returns json. */
KELVO_API char *jsonStrCopy(void);
/* json becomes { key: data as text } / { key: the first count data bytes as a little-endian number,
   mode 1 divided by 10 } / { key: value }; empty when the object would not fit. */
KELVO_API void setJsonStrKey(const char *key);
KELVO_API void setJsonIntValueWithKey(const char *key, uint8_t count, uint32_t mode);
KELVO_API void setJsonStrKeyValue(const char *key, const char *value);
/* Clears json. */
KELVO_API void setJsonEmpty(void);
/* Appends the texts of the set bits 0 to 13 of status to the two NUL-terminated buffers, which
   must have room for every text (KV_PRINTER_STATUS_TEXT_SIZE bytes is enough). */
#define KV_PRINTER_STATUS_TEXT_SIZE 512
KELVO_API void PrinterStatusFill(uint32_t status, char *chineseText, char *englishText);

/* ---- Connection handshake ----------------------------------------------------------------------
   getProtocolData starts a connection (clearing the connection state and the decoder); once
   getJsonString reports event cmd 0 / subCmd 0 with status 1 the host sends getShakeData; event
   0/1 with status 1 carries the connection object. Both return several frames in one pack
   (release it with freeSendPack), or the empty pack when no frame can be built (no usable
   configuration, no random source, no memory). */
KELVO_API KVSendPack getProtocolData(void);
KELVO_API KVSendPack getShakeData(void);
/* Handshake bookkeeping of the frame analysed last; returns the final status. */
KELVO_API uint32_t judgeShake(void);
KELVO_API uint32_t isFirstStepDone(void);
KELVO_API uint32_t isConnect(void);
/* Writes the connection object into gstKVCmdDecodeInfo.json. */
KELVO_API void setConnectSuccessData(void);
KELVO_API void resetCacheWhenStartConnect(void);
/* The 16-character key derived from the printer's serial number (malloc'd, free() it), or NULL
   without a usable configuration or memory. */
KELVO_API char *getMD5(void);
/* 1 when md5 is the right answer to the challenge shakeCode (checked under ODM type 28 only). */
KELVO_API uint32_t isCheckMD5Success(const char *shakeCode, const char *md5);

/* ---- Reply entry -------------------------------------------------------------------------------- */

/* Result of one received byte. json is a NUL-terminated JSON text, never NULL; release it with
   freeReceivePack. cmd/subCmd/replyType describe the last completed frame. */
typedef struct KVReceivePack {
  uint32_t status; /* 0 nothing to report, 1 success, 2 failure, 3 not handled */
  uint8_t replyType;
  uint8_t cmd;
  uint8_t subCmd;
  uint8_t isError; /* 1 for status 2 and 3 */
  char *json;
} KVReceivePack;

/* Feeds one byte the printer sent; call for every byte, in order. */
KELVO_API KVReceivePack getJsonString(uint8_t byte);
KELVO_API void freeReceivePack(KVReceivePack pack);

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
