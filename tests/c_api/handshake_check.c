/* A C99 host application connecting to a printer of ODM type 27 through the shared library: it
   sets its own protocol configuration, sends both handshake steps and feeds the printer's replies
   (built here byte by byte) to getJsonString until the connection is reported. */
#include <kelvo/devmgmt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Plays both ends of a connection in one process: main takes the host's packets from the library,
   and reply builds the printer's answers with item's lists and pushes them through getJsonString
   one byte at a time. The library keeps the connection state between calls, so the steps must run
   in this order: configuration and ODM type, first step with its replies, then the second step.
   The challenge drawn from the second step's packet has to come back in reply 23. A failed check
   only raises the counter, and main turns the count into the exit code. */
static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    ++failures;
    fprintf(stderr, "failed: %s\n", what);
  }
}

/* Given to kvSetProtocolConfig and used again by reply for its CRC; with two different values the
   library could not accept the frames built here. */
static const uint32_t kSeed = 0x1234ABCDu;

/* Feeds one reply frame (group 1, type 0x21) and returns the result of its last byte; every
   earlier byte must report nothing. */
static KVReceivePack reply(uint8_t subCmd, const uint8_t *data, uint16_t length) {
  uint8_t frame[600];
  uint32_t n = 0, i, crc;
  KVReceivePack last;
  /* Counts type, group, command and the two length bytes besides the payload, so an empty reply
     has inner 5 and is 6 + 5 + 4 = 15 bytes long. */
  const uint16_t inner = (uint16_t)(length + 5);
  frame[n++] = 0xA3;
  frame[n++] = 0x1E;
  frame[n++] = 27;
  frame[n++] = 0x00;
  frame[n++] = (uint8_t)inner;
  frame[n++] = (uint8_t)(inner >> 8);
  frame[n++] = 0x21;
  frame[n++] = 1;
  frame[n++] = subCmd;
  frame[n++] = (uint8_t)length;
  frame[n++] = (uint8_t)(length >> 8);
  if (length > 0) memcpy(frame + n, data, length);
  n += length;
  /* The CRC starts at the type byte, after the six bytes of prefix, variant and length, and is
     sent low byte first. */
  crc = HAL_KV_crc32(kSeed, frame + 6, inner);
  for (i = 0; i < 4; ++i) frame[n++] = (uint8_t)(crc >> (8 * i));
  for (i = 0; i + 1 < n; ++i) {
    KVReceivePack p = getJsonString(frame[i]);
    check(p.status == 0 && strcmp(p.json, "{}") == 0, "quiet until the last byte");
    freeReceivePack(p);
  }
  /* The caller owns this result and must release it with freeReceivePack; the results of the
     earlier bytes are released in the loop. */
  last = getJsonString(frame[n - 1]);
  return last;
}

/* Appends a list item (tag, u16 length, value) at *at. */
static void item(uint8_t *list, uint16_t *at, uint8_t tag, const void *value, uint16_t length) {
  /* A value of 80 01 under tag 4 becomes 04 02 00 80 01, and *at moves on by 5, ready for the next
     item. */
  list[(*at)++] = tag;
  list[(*at)++] = (uint8_t)length;
  list[(*at)++] = (uint8_t)(length >> 8);
  memcpy(list + *at, value, length);
  *at = (uint16_t)(*at + length);
}

int main(void) {
  static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static const uint8_t iv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  static const char identity[] = "{\"DevName\":\"K1\",\"Firmware\":\"1.0\",\"HWVer\":\"A\",\"SN\":\"S1\"}";
  uint8_t list[200];
  uint16_t at;
  char challenge[17];
  KVSendPack pack;
  KVReceivePack r;

  check(kvSetProtocolConfig(key, iv, kSeed, 0x55AA55AAu, "0123456789abcdef") == 0, "configuration");
  setODMType(27);

  pack = getProtocolData();
  check(pack.length == 30, "first step: two 15-byte frames");
  freeSendPack(pack);
  at = 0;
  item(list, &at, 1, "\x01", 1);
  item(list, &at, 2, "\x02", 1);
  item(list, &at, 3, "\x00\x08", 2);
  r = reply(1, list, at);
  check(r.status == 0, "version reply recorded");
  freeReceivePack(r);
  r = reply(6, (const uint8_t *)"S1", 2);
  check(r.status == 1 && r.cmd == 0 && r.subCmd == 0 && r.isError == 0, "first step complete");
  freeReceivePack(r);

  pack = getShakeData();
  /* Frames 1/2 (31 bytes) and 1/23, whose payload is 01 10 00 and the 16 challenge digits. */
  check(pack.length == 31 + 34 + 15 + 15 + 15, "second step: five frames");
  /* The copy below reads up to byte 31 + 11 + 3 + 16 = 61, so a packet without its first two
     frames ends the test here. */
  if (pack.length < 31 + 34) return 1;
  /* Skips the 31-byte first frame, then 11 bytes of frame header and the 3 bytes 01 10 00 before
     the digits. */
  memcpy(challenge, pack.data + 31 + 11 + 3, 16);
  challenge[16] = '\0';
  freeSendPack(pack);

  r = reply(2, NULL, 0);
  check(r.status == 0, "key accepted");
  freeReceivePack(r);
  at = 0;
  item(list, &at, 1, challenge, 16);
  item(list, &at, 2, "", 0);
  item(list, &at, 3, "S1", 2);
  item(list, &at, 4, "AC", 2);
  r = reply(23, list, at);
  check(r.status == 0, "challenge answered");
  freeReceivePack(r);
  r = reply(3, (const uint8_t *)identity, (uint16_t)strlen(identity));
  check(r.status == 0, "identity recorded");
  freeReceivePack(r);
  at = 0;
  item(list, &at, 1, "\x07", 1);
  item(list, &at, 2, "\x03", 1);
  item(list, &at, 3, "\xCB", 1);
  /* Low byte first, 80 01 is 0x0180 = 384, the width expected in the object and from
     getMaxWidthDot below. */
  item(list, &at, 4, "\x80\x01", 2);
  r = reply(4, list, at);
  check(r.status == 0, "model recorded");
  freeReceivePack(r);
  at = 0;
  item(list, &at, 1, "\x0A\x01", 2);
  item(list, &at, 2, "\xE8\x03", 2);
  item(list, &at, 3, "\x01", 1);
  r = reply(14, list, at);
  check(r.status == 1 && r.cmd == 0 && r.subCmd == 1, "connected");
  check(strstr(r.json, "\"shakeHandCode\":\t\"") != NULL && strstr(r.json, challenge) != NULL, "challenge in object");
  check(strstr(r.json, "\"widthMaxDot\":\t\"384\"") != NULL, "width in object");
  check(strstr(r.json, "0123456789abcdef") == NULL, "no key text in the object");
  freeReceivePack(r);
  check(isConnect() == 1 && gstKVCmdDecodeInfo.subCmd == 1, "connection state");
  check(getMaxWidthDot() == 384 && getDownFileOnePackage() == 1792, "sizes from the handshake");

  if (failures != 0) return 1;
  printf("handshake through libkelvo: connected\n");
  return 0;
}
