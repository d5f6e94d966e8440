/* Packet protocol: frames, ciphers, setting commands, image transfer, Huffman codec. Plain C99.

   Ownership: every KVSendPack returned here is the caller's and is released with freeSendPack().
   Other returned buffers (frames of HAL_KV_Protocol_PacketBuid, base64_decode results, node arrays
   and symbol lists, coded and decoded blocks) are malloc'd and released with free(); bag arrays of
   KVHFMDGencoding are released with KVFreeSendDataBag(). The empty pack {NULL, 0} means "nothing to
   send". No function here keeps a pointer to caller memory. Single-threaded use only. */
#ifndef KELVO_PROTOCOL_H
#define KELVO_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>
#include "kelvo/export.h"
#include "kelvo/common.h"

KELVO_BEGIN_DECLS

/* ---- Protocol configuration -------------------------------------------------------------------
   The AES-128 key and IV, the two CRC-32 seeds and the 16-character authentication key text must
   equal the printers' firmware. They come from a configuration file ("name = value" lines, '#'
   comments): $KELVO_CONF, else <sysconfdir>/kelvo/kelvo.conf, read on first use. Until a usable
   configuration is present every frame builder returns the empty pack (no frame with a wrong
   checksum is ever built). */

/* Reads the configuration from path (NULL: $KELVO_CONF, else the installed file), replacing any
   values set before. 0 on success; -1 on an error, whose text kvGetProtocolConfigError() gives. */
KELVO_API int32_t kvLoadProtocolConfig(const char *path);
/* Sets the values directly (16-byte key, 16-byte IV, non-zero seeds, exactly 16 characters of
   key text); they take precedence over any file. 0 on success, 1 on a bad argument (the previous
   configuration then stays). */
KELVO_API int32_t kvSetProtocolConfig(const uint8_t *aesKey, const uint8_t *aesIv, uint32_t crcSeed,
                                      uint32_t crcSeedAlt, const char *authKeyText);
/* 1 when a usable configuration is present (loading the file on first call), else 0. */
KELVO_API int32_t kvProtocolConfigIsUsable(void);
/* The last configuration error, naming the file and line; "" when there is none. Never contains a
   configured value. The text stays valid until the next configuration call. */
KELVO_API const char *kvGetProtocolConfigError(void);

/* ---- Frames ------------------------------------------------------------------------------------ */

/* Command header filled by every command builder. Only the low four bits of encryptType,
   packetKind and packetFlag reach the frame. */
typedef struct KVCmdHeader {
  uint8_t cmd;
  uint8_t subCmd;
  uint8_t encryptType; /* 2 AES, 0 plain: getEncryptType() */
  uint8_t packetKind;  /* 1 */
  uint8_t packetFlag;  /* 1, 0 in image-data packets */
  uint16_t dataLength; /* payload bytes */
} KVCmdHeader;

/* One built frame; the empty pack is {NULL, 0}. */
typedef struct KVSendPack {
  uint8_t *data;
  uint32_t length;
} KVSendPack;

/* Builds one frame (free() it) and stores its size; NULL and size 0 when the configuration is not
   usable, when data is NULL with a non-zero dataLength, or when the frame's length field cannot
   hold the payload. */
KELVO_API uint8_t *HAL_KV_Protocol_PacketBuid(KVCmdHeader header, const uint8_t *data, uint32_t *outLength);
/* Updates the file-download progress, then builds one frame. Empty pack on the failures above. */
KELVO_API KVSendPack kvGetProtocolPack(KVCmdHeader header, const uint8_t *data);
KELVO_API KVSendPack kvGetEmptyProtocolPack(void);
/* Releases the pack's data; the empty pack is ignored. */
KELVO_API void freeSendPack(KVSendPack pack);

/* Reflected CRC-32 (as zlib's crc32) continued from seed, over one buffer or two concatenated. */
KELVO_API uint32_t HAL_KV_crc32(uint32_t seed, const uint8_t *buffer, uint32_t length);
KELVO_API uint32_t HAL_KV_crc32_twoBuff(uint32_t seed, const uint8_t *first, uint32_t firstLength,
                                        const uint8_t *second, uint32_t secondLength);

/* Protocol variant (ODM type): 27, 28, 30, 31 and 163 change the frames and defaults. */
KELVO_API uint32_t getODMPrinterType(void);
KELVO_API void setODMPrinterType(uint32_t type);
KELVO_API void setODMType(uint32_t type);
/* 2 (AES) for ODM type 163, else 0. */
KELVO_API uint8_t getEncryptType(void);
/* Largest frame the printer accepts, bytes. */
KELVO_API uint32_t getMaxDataLengthOnePackage(void);
KELVO_API void setMaxDataLengthOnePackage(uint32_t length);
KELVO_API uint32_t getDownFileOnePackage(void);
/* Raw-image budget of one compressed data packet: 0 on this platform (one row a packet). */
KELVO_API uint32_t getPrintImageOnePackageWithImageWidthByte(uint32_t widthBytes);
/* Printer's maximum print width in dots: the width the printer reported, else the variant's
   default (96 for 163 and 30, 384 for 27, 2592 for 28, 0 otherwise). */
KELVO_API uint32_t getMaxWidthDot_l(void);
KELVO_API uint32_t getMaxWidthDot(void);

/* AES-128 in CBC mode. AES_Init expands the key for the calls that follow. AES_Encrypt and
   AES_Decrypt work on len / 16 whole blocks (in place when the buffers are the same) and leave
   trailing bytes as they are. AES_add_zeros pads buf with 1 to 16 zero bytes to the next multiple
   of 16 (buf needs room for 16 more bytes) and returns the new length. */
KELVO_API void AES_Init(const uint8_t *key);
KELVO_API void AES_Encrypt(const uint8_t *src, uint8_t *dst, uint32_t len, const uint8_t *iv);
KELVO_API void AES_Decrypt(uint8_t *dst, const uint8_t *src, uint32_t len, const uint8_t *iv);
KELVO_API uint32_t AES_add_zeros(uint8_t *buf, uint32_t len);

/* Strict base64 (standard alphabet, one or two '=' pads). New buffer (free()) and its length, or
   NULL for empty or malformed text. */
KELVO_API uint8_t *base64_decode(const char *text, uint64_t *outLength);

/* ---- Print-setting commands -------------------------------------------------------------------- */

/* Grey level at or below which a pixel becomes a dot in the threshold conversions; 142 at start. */
KELVO_API extern uint8_t imgThresholdValue;
KELVO_API uint8_t setThreshold(uint8_t value);
/* Replaces, in place, every occurrence of pattern by replacement. Nothing is changed when the
   pattern is empty or the replacement is longer than the pattern (the text may only shrink). */
KELVO_API void strReplece(char *text, const char *pattern, const char *replacement);
KELVO_API KVSendPack setPrinterPrintSpeedData(uint8_t speed);
KELVO_API KVSendPack setPrinterPrintSilentModelData(uint8_t value);
/* "first" or "first,second" (',' or the full-width comma); values capped at 15. Empty pack for a
   text without numbers. */
KELVO_API KVSendPack setPrinterPrintDarknessData(const char *text);
/* "mode,distance" with mode 1 or 2 and a distance of 0 to 65535; otherwise the empty pack. */
KELVO_API KVSendPack setPrinterPrintFeedData(const char *text);

/* ---- Image transfer ----------------------------------------------------------------------------
   Whole-image functions take a size counter: called with *size 0 they build everything, store the
   total frame bytes in *size and return the empty pack; called again with that size they return
   {frames, size}. A result of nothing to send (or of a payload the length fields cannot carry)
   is the empty pack with *size left alone. */

KELVO_API KVSendPack getSendImageStartData(uint32_t width, uint32_t height, uint8_t option1, uint8_t option2,
                                           uint8_t option3);
KELVO_API KVSendPack getSendImageEndData(uint16_t endValue1, uint8_t endValue2);
/* Plain data frames of total bytes of rows, as many whole rows a frame as budget allows; the empty
   pack when a packet that large cannot fit a frame's 16-bit length. */
KELVO_API KVSendPack getSendImageData(const uint8_t *rows, uint32_t rowBytes, uint32_t total, uint32_t budget,
                                      uint32_t *size);
/* Start, plain data and end frames of a page (1-bit rows of width / 8 bytes) fitted to the printer's
   width. */
KELVO_API KVSendPack getAllImageData(const uint8_t *page, uint32_t width, uint32_t height, uint8_t option1,
                                     uint8_t option2, uint8_t option3, uint16_t endValue1, uint8_t endValue2,
                                     uint32_t *size);

/* ---- Huffman codec ----------------------------------------------------------------------------- */

#define KV_HFM_NONE 0xFFFFFFFFu

/* Node of a code tree: leaves first (ascending byte value), then inner nodes; the root is last. */
typedef struct KVHfmNode {
  uint32_t weight;
  uint32_t left;   /* KV_HFM_NONE for none */
  uint32_t right;  /* KV_HFM_NONE for none */
  uint32_t parent; /* KV_HFM_NONE for none */
  uint32_t codeLength;
  uint16_t symbol;   /* byte value of a leaf; 256, 257, ... for inner nodes */
  uint8_t code[258]; /* one byte a bit, 0 or 1, the bit below the root first */
} KVHfmNode;

/* Node of a rebuilt tree; node 0 is the root. */
typedef struct KVHfmDecodeNode {
  uint32_t left;
  uint32_t right;
  uint16_t symbol;
} KVHfmDecodeNode;

/* One coded packet: data points into a buffer shared by all bags of one call. */
typedef struct KVSendDataBag {
  uint8_t *data;
  uint32_t length;
} KVSendDataBag;

/* Code tree of the bytes (mode 0, flag 1; other values give NULL). Stores the node count. */
KELVO_API KVHfmNode *KVGetHfmTree(const uint8_t *data, uint32_t length, int32_t *nodeCount, uint32_t mode,
                                  uint32_t flag);
/* The two lowest-weight parentless nodes among nodes 0 .. count - 1, lowest index on ties. */
KELVO_API void KVGetMinTreeNode(KVHfmNode *nodes, int32_t count, uint32_t *first, uint32_t *second);
/* count node symbols in pre-order / in-order, or NULL when the walk does not visit count nodes. */
KELVO_API uint16_t *KVGetTreePreorder(const KVHfmNode *nodes, uint32_t count);
KELVO_API uint16_t *KVGetTreeMiddleorder(const KVHfmNode *nodes, uint32_t count);
/* Coded packets of rows x rowBytes bytes, whole rows a packet, split at packetBytes. */
KELVO_API KVSendDataBag *KVHFMDGencoding(const KVHfmNode *nodes, uint32_t nodeCount, const uint8_t *data,
                                         uint32_t rowBytes, uint32_t rows, uint32_t packetBytes,
                                         uint32_t *bagCount);
KELVO_API void KVFreeSendDataBag(KVSendDataBag *bags);
/* One coded block (pad byte, then the code bits) of the whole data. */
KELVO_API uint8_t *KVHFMencoding(const KVHfmNode *nodes, uint32_t nodeCount, const uint8_t *data,
                                 uint32_t length, uint32_t *outLength);
/* Rebuilds a tree from its pre-order and in-order symbol lists; NULL unless they describe one code
   tree (equal lengths of 1 to 511 distinct symbols, leaves byte values, every inner node with two
   children). */
KELVO_API KVHfmDecodeNode *KVMakeHfmTree(const uint16_t *preorder, int32_t count, const uint16_t *inorder,
                                         uint32_t count2);
/* Decodes one coded block with a tree from KVMakeHfmTree into a new buffer of (length - 1) * 8
   bytes; stores the number of decoded bytes. Decoding stops at a missing child or at a code cut
   off by the end of the block. NULL for NULL arguments, length below 1 or a pad byte above 7. */
KELVO_API uint8_t *KVHFMdecoding(const KVHfmDecodeNode *nodes, const uint8_t *block, int32_t length,
                                 uint32_t *outLength);

/* ---- Compressed image transfer ----------------------------------------------------------------- */

/* Start, tree, Huffman data and end frames of every segment of a page, under the size counter. */
KELVO_API KVSendPack getAllCompressImagePart(const uint8_t *page, uint32_t width, uint32_t height,
                                             uint8_t option1, uint8_t option2, uint8_t option3, uint32_t *size);
/* The serialised tree of the bytes (pre-order then in-order u16 symbols), not a frame. */
KELVO_API KVSendPack getTreePack(const uint8_t *rows, uint32_t count);
KELVO_API KVSendPack getSendImageTreeData(const uint8_t *tree, uint64_t length);
KELVO_API KVSendPack getCompressSendImageStartData(uint32_t width, uint32_t height, uint8_t option1,
                                                   uint8_t option2, uint8_t option3);
/* All Huffman data frames of one segment, concatenated. */
KELVO_API KVSendPack getCompressSendImageData(const uint8_t *rows, uint32_t rowBytes, uint32_t count);

/* ---- Image to printer data --------------------------------------------------------------------- */

/* Packed dot page (rows of width / 8 bytes, first pixel in bit 7, 1 a dot; free()) of a page of
   A, R, G, B pixels by algorithm: 0 threshold at imgThresholdValue, 1 dither then threshold,
   2 and 3 the RGB print-data pipeline with and without error diffusion, 4 to 8 and 11 the
   kv_img2bin conversions in that mode, 9 and 10 the A4 and A4 tattoo conversions. invert non-zero
   complements the dots and rotation 180 turns the page (neither for 9 and 10). The second width
   and height are not used. NULL for NULL pixels, a size 0, an algorithm of 12 or more, or a failed
   conversion. */
KELVO_API uint8_t *getImageData(const uint8_t *pixels, uint32_t width, uint32_t height, uint32_t width2,
                                uint32_t height2, uint32_t algorithm, uint8_t invert, uint16_t rotation);
/* The same dots as an RGBA picture of width * height * 4 bytes (a dot black, else white, opaque);
   the empty pack when getImageData gives nothing. */
KELVO_API KVSendPack getRGBAImageData(const uint8_t *pixels, uint32_t width, uint32_t height, uint32_t width2,
                                      uint32_t height2, uint32_t algorithm, uint8_t invert, uint16_t rotation);
/* The byte with its bit order reversed. */
KELVO_API uint8_t priva_invertHex(uint8_t value);

/* ---- Print job of the portable models (devType 0 LM20, 1 M20, 2 M30, 3 M21, 4 M22, 5 M31) ------- */

/* The page's whole stream (release with dynamic_array_free()): the speed frame (the silent-mode
   frame on the M22), the darkness frame, the page fitted to the model's head as compressed image
   frames (also written to the send-data dump), and the model's feed frame. Print mode 9 converts
   with algorithm 6, 11 with algorithm 10, any other with algorithm 0 after setThreshold(222).
   Sets the protocol variant (28) and the model's package size. NULL for a devType without a model,
   a page too small for the model's margins, or when memory runs out. */
KELVO_API DynamicArray *getKVProtocolPrintData(uint8_t *page, int64_t width, int64_t height,
                                               JobSettings *settings, uint32_t devType);
/* The model's canvas for a grey page (free()), its size stored in *outWidth and *outHeight: the page
   resized with bitmapZoom and placed on paper (255) by the model's margins. NULL (sizes 0) for a NULL
   page, a size 0, a page too small for the margins, or when memory runs out. */
KELVO_API uint8_t *driveBitmapZoomToLM20(const uint8_t *source, uint32_t width, uint32_t height,
                                         uint32_t *outWidth, uint32_t *outHeight);
KELVO_API uint8_t *driveBitmapZoomToM20(const uint8_t *source, uint32_t width, uint32_t height,
                                        uint32_t *outWidth, uint32_t *outHeight);
KELVO_API uint8_t *driveBitmapZoomToM30(const uint8_t *source, uint32_t width, uint32_t height,
                                        uint32_t *outWidth, uint32_t *outHeight);
KELVO_API uint8_t *driveBitmapZoomToM21(const uint8_t *source, uint32_t width, uint32_t height,
                                        uint32_t *outWidth, uint32_t *outHeight);
KELVO_API uint8_t *driveBitmapZoomToM22(const uint8_t *source, uint32_t width, uint32_t height,
                                        uint32_t *outWidth, uint32_t *outHeight);
KELVO_API uint8_t *driveBitmapZoomToM31(const uint8_t *source, uint32_t width, uint32_t height,
                                        uint32_t *outWidth, uint32_t *outHeight);
/* getImageData of the grey page (one byte a pixel) with all four bytes of each pixel the grey
   value, invert 0. NULL for a NULL page or a size 0. */
KELVO_API uint8_t *driveGetDataFromGrayImage(const uint8_t *gray, uint32_t width, uint32_t height,
                                             uint16_t rotation, uint32_t algorithm);
/* getImageData of an R, G, B, A page with algorithm 5. */
KELVO_API uint8_t *driveGetDataFromRGBAImage(const uint8_t *rgba, uint32_t width, uint32_t height,
                                             uint16_t rotation);
/* All image frames of a dot page: plain transfer for protocol variant 163, compressed otherwise.
   The empty pack for a NULL page or nothing to send. */
KELVO_API KVSendPack driveGetPrintDataFromHex(const uint8_t *bits, uint32_t width, uint32_t height);

KELVO_END_DECLS

#endif
