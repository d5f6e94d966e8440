/* A host's use of the image API in C99: build a record, attach a grey plane it allocated itself,
   convert, read the packed dots, release. Prints the closing count line. */
#include <kelvo/kelvo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int passed, failed;

static void check(int ok, const char *what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    printf("FAILED: %s\n", what);
  }
}

/* An A, R, G, B page to dots: grey, print-mode conversion, packing into a buffer the caller frees. */
static void check_single_colour(void) {
  uint8_t argb[16 * 2 * 4];
  uint8_t grey[16 * 2];
  uint8_t bits[4] = {0, 0, 0, 0};
  uint8_t *packed;
  uint32_t length = 0;
  int i;
  for (i = 0; i < 16 * 2; ++i) {
    argb[4 * i] = 255;
    argb[4 * i + 1] = argb[4 * i + 2] = argb[4 * i + 3] = (uint8_t)(i % 16 < 4 ? 0 : 255);
  }
  gray(argb, 16, 2, argb);
  check(grayRGBA2SingleColor(argb, 16, 2, bits, 142) == 2 && bits[0] == 0xF0 && bits[2] == 0xF0, "ARGB threshold");
  argb2SingleGray(argb, 16, 2, grey);
  check(kv_cq_img2bin(grey, 16, 2, 7) == 0, "kv_cq_img2bin");
  packed = kv_BinImg2PrinterData(grey, 16, 2, &length);
  check(packed != NULL && length == 4 && packed[0] == 0xF0 && packed[1] == 0 && packed[2] == 0xF0, "packed page");
  free(packed);
}

/* RGB to dots with only a print record, turned by 180 degrees. */
static void check_rgb_pipeline(void) {
  uint8_t rgb[16 * 3];
  uint8_t bits[2] = {0, 0};
  PrintParam print = creatDefaultPrintParam();
  memset(rgb, 255, sizeof rgb);
  rgb[0] = rgb[1] = rgb[2] = 0;
  print.reverse = 1;
  check(rgb2PrintData(rgb, bits, 16, 1, NULL, NULL, NULL, NULL, NULL, &print, NULL) == 1 && bits[0] == 0 &&
            bits[1] == 0x01,
        "rgb2PrintData turned");
}

/* The equalisation is exported under its own name. */
static void check_clahe(void) {
  uint8_t image[8 * 8];
  int i;
  for (i = 0; i < 64; ++i) image[i] = (uint8_t)(100 + i);
  check(_CLAHE(image, 8, 8, 100, 163, 2, 2, 0, 5.0f) == 0, "_CLAHE");
  check(_CLAHE(image, 8, 8, 100, 163, 3, 2, 0, 5.0f) == -3, "_CLAHE regions");
}

int main(void) {
  /* 13 x 2 grey: the first pixel of each row black, the rest white; widened to 16. */
  KVImage *image = creatKVImage(13, 2);
  PrintSetting setting = creatDefaultPrintSetting();
  uint8_t rows[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  uint8_t page[16 * 3];
  check(image != NULL, "creatKVImage");
  if (image == NULL) return 1;
  image->gray = (uint8_t *)malloc(13 * 2);
  check(image->gray != NULL, "grey plane");
  if (image->gray == NULL) return 1;
  memset(image->gray, 255, 13 * 2);
  image->gray[0] = 0;
  image->gray[13] = 0;
  check(getKVImageProcessingForCustom(image, KVImageAlgoText, setting) == 0, "conversion status");
  check(image->width == 16, "widened to 16");
  check(image->bin != NULL && image->bin[0] == 0x80 && image->bin[1] == 0 && image->bin[2] == 0x80 &&
            image->bin[3] == 0,
        "packed dots");
  freeKVImageData(image);
  check(image->gray == NULL && image->bin == NULL, "planes released");
  free(image);

  /* The raster-to-rows entry: mode 8 on a white page gives no dots and overwrites the output. */
  memset(page, 255, sizeof page);
  Gray2Bytes(page, rows, 2, 2, 8);
  check(rows[0] == 0 && rows[1] == 0 && rows[2] == 0 && rows[3] == 0, "mode 8 white page");
  memset(rows, 0, sizeof rows);
  page[0] = 0;
  Gray2Bytes(page, rows, 2, 2, 0);
  check(rows[0] == 0x80 && rows[1] == 0 && rows[2] == 0, "mode 0 dot");

  /* The older converters: the candidate table as data, a palette bitmap and a threshold. */
  {
    const uint8_t palette[8] = {0, 0, 0, 0, 255, 255, 255, 0};
    const uint8_t bits[1] = {0x40};
    float weights[66][3];
    uint8_t *grey;
    check(Wei(&weights[0][0]) == &weights[0][0] && weights[36][1] == kvWei[36][1] && kvWei[65][0] == 1.0f,
          "candidate weights");
    grey = RGB2Gray(bits, 1, palette, 2, 1, 3, 1, 0, 0.0f);
    check(grey != NULL && grey[0] == 0 && grey[1] == 255 && grey[2] == 0 && isExistMultiformat == 1,
          "one-bit palette bitmap");
    if (grey != NULL) {
      uint8_t *dots = Gray2SingleColor(grey, 3, 3, 1, 0);
      check(dots != NULL && dots[0] == 0 && dots[1] == 255 && dots[2] == 0, "threshold");
      free(dots);
    }
    free(grey);
  }
  check_single_colour();
  check_rgb_pipeline();
  check_clahe();

  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
