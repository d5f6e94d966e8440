/* Compiles as C99 against the umbrella header and calls into the shared library as a host
   application would: a buffer, a page through a generator, a frame, the width limit, device commands
   and a download. */
#include <kelvo/kelvo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;
static int checks = 0;

static void check(int ok, const char *what) {
  ++checks;
  if (!ok) {
    ++failures;
    fprintf(stderr, "failed: %s\n", what);
  }
}

static void check_buffer(void) {
  DynamicArray *array = dynamic_array_init(2);
  check(array != NULL, "dynamic_array_init");
  if (array == NULL) return;
  dynamic_array_push(array, 0x1B);
  dynamic_array_push(array, 0x40);
  dynamic_array_push(array, 0x0A);
  check(array->size == 3 && array->capacity == 4, "buffer grows by doubling");
  dynamic_array_free(array);
}

/* A 16 x 2 page: the left half black. Thresholded to dots and sent as ESC/POS. */
static void check_generator(void) {
  uint8_t page[32];
  uint8_t rows[4] = {0, 0, 0, 0};
  JobSettings settings;
  DynamicArray *stream;
  memset(page, 255, sizeof page);
  memset(page, 0, 8);
  memset(page + 16, 0, 8);
  Gray2Bytes(page, rows, 2, 2, 0);
  check(rows[0] == 0xFF && rows[1] == 0x00 && rows[2] == 0xFF, "Gray2Bytes mode 0");

  memset(&settings, 0, sizeof settings);
  settings.copies = 1;
  settings.resolution = 203;
  stream = getTSPLPrintData(page, 16, 2, &settings);
  check(stream != NULL && stream->size > 0, "getTSPLPrintData");
  if (stream != NULL) check(memchr(stream->data, 'P', (size_t)stream->size) != NULL, "TSPL text");
  dynamic_array_free(stream);
}

static int starts_with(const DynamicArray *stream, const char *text) {
  const size_t n = strlen(text);
  return stream != NULL && (size_t)stream->size >= n && memcmp(stream->data, text, n) == 0;
}

static int ends_with(const DynamicArray *stream, const char *text) {
  const size_t n = strlen(text);
  return stream != NULL && (size_t)stream->size >= n && memcmp(stream->data + stream->size - n, text, n) == 0;
}

/* A C caller's settings from the initialiser: a 40 x 30 mm label (320 x 239 dots at 203 dpi) of
   one copy, not SIZE 0mm,0mm and PRINT 1,0. */
static void check_settings_initialiser(void) {
  static uint8_t page[320 * 239];
  JobSettings settings;
  DynamicArray *stream;
  memset(page, 255, sizeof page);
  memset(&settings, 0x5A, sizeof settings);
  initJobSettings(&settings, 320, 239, 203);
  check(settings.copies == 1 && settings.resolution == 203 && settings.maxWidthMM == -1, "initialiser defaults");
  check(settings.noCompressie == 300000 && settings.compressie == 64000 && settings.user == NULL,
        "initialiser compression thresholds, no user");
  check(settings.darkness == 0 && settings.printMode == 0 && settings.beeper == 0, "initialiser zero fields");
  stream = getTSPLPrintData(page, 320, 239, &settings);
  check(starts_with(stream, "SIZE 40mm,30mm\r\n"), "a 40 x 30 mm label");
  check(ends_with(stream, "PRINT 1,1\r\n"), "one copy");
  dynamic_array_free(stream);
  initJobSettings(&settings, 812, 1218, 0);
  check(settings.resolution == 203 && settings.pageWidthMM == 102 && settings.pageHeightMM == 152,
        "4 x 6 in at the default 203 dpi");
  initJobSettings(NULL, 8, 8, 203);
}

static void check_width_limit(void) {
  uint8_t page[16 * 2];
  int64_t width = 16;
  JobSettings settings;
  memset(&settings, 0, sizeof settings);
  memset(page, 7, sizeof page);
  settings.maxWidthMM = 1; /* 1 mm at 203 dpi: 7 dots, rounded up to 8 */
  settings.resolution = 203;
  subImageLessthenMaxPrintWidthMM(page, &width, 2, &settings);
  check(width == 8, "width limit keeps 8 dots");
}

static void check_frames(void) {
  static const uint8_t data[3] = {1, 2, 3};
  check(HAL_KV_crc32(0xFFFFFFFFu, data, 3) == HAL_KV_crc32_twoBuff(0xFFFFFFFFu, data, 1, data + 1, 2),
        "CRC-32 of one buffer equals that of its two halves");
  check(kvGetEmptyProtocolPack().data == NULL, "empty pack");
  /* Without a configuration no frame is built, and the error says why. */
  if (kvProtocolConfigIsUsable() == 0) {
    KVSendPack pack = setPrinterPrintSpeedData(3);
    check(pack.data == NULL && strlen(kvGetProtocolConfigError()) > 0, "no frame without configuration");
    freeSendPack(pack);
  }
}

/* A 64 x 400 grey page fitted to the M20 (1664 dots; 193 rows below the margins give 190 rows of
   content and 24 above) and turned into dots, as the print job does. */
static void check_portable_page(void) {
  uint8_t *page = (uint8_t *)malloc(64 * 400);
  uint32_t width = 0, height = 0;
  uint8_t *canvas, *dots;
  if (page == NULL) return;
  memset(page, 0, 64 * 400);
  canvas = driveBitmapZoomToM20(page, 64, 400, &width, &height);
  check(canvas != NULL && width == 1664 && height == 214, "M20 canvas of 1664 x 214");
  if (canvas != NULL) {
    dots = driveGetDataFromGrayImage(canvas, width, height, 0, 0);
    check(dots != NULL && dots[0] == 0 && dots[30 * 208 + 104] == 0xFF, "paper at the top, dots in the middle");
    free(dots);
    free(canvas);
  }
  check(driveBitmapZoomToM20(page, 64, 100, &width, &height) == NULL && width == 0, "too short for the M20");
  check(getImageData(page, 8, 8, 8, 8, 12, 0, 0) == NULL, "no algorithm 12");
  check(priva_invertHex(0xB0) == 0x0D, "bit order reversed");
  free(page);
}

/* The information page's helpers: the test pattern as rows, the font, a byte-wise XOR. */
static void check_info_helpers(void) {
  KVSendPack pattern = kvGetRateLinePack(8, 2, 0.125);
  uint8_t data[2] = {0x0F, 0xF0};
  uint8_t *x = xorWithByte(data, 2, 0xFF);
  KVSendPack none = getPrintBlockTestImageData(1);
  check(pattern.length == 2 && pattern.data != NULL && pattern.data[0] == 0x80 && pattern.data[1] == 0x40,
        "test pattern rows");
  freeSendPack(pattern);
  check(x != NULL && x[0] == 0xF0 && x[1] == 0x0F, "xorWithByte");
  free(x);
  check(none.data == NULL && none.length == 0, "block test image is empty");
  generatePix();
  check(ASCIICode12x16Pix[192 * ('I' - 0x20) + 16 * 5 + 8] == 1, "expanded font: the stem of I");
}

/* Device commands with a configuration of the program's own (test values, not a printer's). */
static void check_device_commands(void) {
  static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static const uint8_t iv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  static const uint8_t record[12] = {0x01, 0x02, 0x00, 'a', 'b', 0x02, 0x03, 0x00, 'x', 'y', 'z', 0x00};
  static const uint8_t file[4] = {1, 2, 3, 4};
  KVSendPack pack;
  check(kvSetProtocolConfig(key, iv, 0x12345678u, 0x9ABCDEF0u, "0123456789abcdef") == 0, "configuration set");
  setODMType(28);
  pack = getPrinterInfoSystemData();
  check(pack.length == 15 && pack.data != NULL && pack.data[7] == 1 && pack.data[8] == 3 && pack.data[9] == 0,
        "system information query: group 1, command 3, no payload");
  freeSendPack(pack);
  pack = setPrinterWiFiConfigData("ab", "xyz");
  check(pack.length == 12 + 15 && pack.data != NULL && pack.data[9] == 12 && memcmp(pack.data + 11, record, 12) == 0,
        "Wi-Fi network record");
  freeSendPack(pack);
  pack = setPrinterPrintActionData(0);
  check(pack.data == NULL && pack.length == 0, "action 0 refused");
  pack = setPrinterInfoUTCData(0x01020304u);
  check(pack.length == 19 && pack.data != NULL && pack.data[11] == 4 && pack.data[14] == 1, "clock value");
  freeSendPack(pack);
  /* No connection has set a download size yet: the start is refused and a next call ends. */
  pack = getStartDownFileData(1, "fw.bin", file, 4, 0);
  check(pack.data == NULL, "download refused before a connection");
  pack = getDownFileNextPackData();
  check(pack.length == 15 && pack.data != NULL && pack.data[7] == 2 && pack.data[8] == 2, "download end packet");
  freeSendPack(pack);
  pack = QD_getStartDownCustomPrintData(1, 2, file, 1, 1);
  check(pack.data == NULL, "custom-print download refused before a connection");
  pack = QD_getDownCustomPrintNextPackData();
  check(pack.length == 15 && pack.data != NULL && pack.data[7] == 8 && pack.data[8] == 10,
        "custom-print end packet");
  freeSendPack(pack);
  pack = QD_setPrinterCustomTimePrintOffsetData(1, 2, 1, 0x01020304u);
  check(pack.length == 7 + 15 && pack.data != NULL && pack.data[7] == 8 && pack.data[8] == 7 && pack.data[14] == 4 &&
            pack.data[17] == 1,
        "custom-print time offset");
  freeSendPack(pack);
}

/* With --log the program asks for the log as an application does; without it, and without
   $KELVO_LOG_DIR, the library must write no file anywhere (host_writes_no_log.sh looks). */
int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "--log") == 0) check(InitLogData() != NULL, "InitLogData opens the log");
  check_buffer();
  check_portable_page();
  check_info_helpers();
  check_generator();
  check_settings_initialiser();
  check_width_limit();
  check_frames();
  check_device_commands();
  closeDebugLog();
  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
