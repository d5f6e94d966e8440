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

  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
