/* Device management: command builders, download, handshake, reply decoding. Plain C99. */
#ifndef KELVO_DEVMGMT_H
#define KELVO_DEVMGMT_H

#include <stddef.h>
#include <stdint.h>
#include "kelvo/export.h"
#include "kelvo/filter.h"
#include "kelvo/protocol.h"

KELVO_BEGIN_DECLS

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

KELVO_END_DECLS

#endif
