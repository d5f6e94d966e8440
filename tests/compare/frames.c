/* Prints, as hex lines "name: bytes", what the public API returns for a fixed set of calls: the
   protocol frames of every variant, the image and Huffman transfers, the setting commands, the
   generators and the image conversions. Its output is compared between two builds. C99, only the
   public header. */
#include <kelvo/kelvo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Turns library results into repeatable text: main builds fixed patterns, runs the same calls for
   each variant, then the Huffman codec, the generators and the image conversions, and sends the
   results through hex. The helpers pack and array also release what they print. The chosen variant
   and packet size are state inside the library, so setODMType has to come before the frames that
   depend on it, and g_page has to be set before sized or save_stream runs. save_stream writes its
   bytes to files under streams/ instead of printing them. */
static void hex(const char *name, const uint8_t *data, uint64_t length) {
  uint64_t i;
  printf("%s [%llu]:", name, (unsigned long long)length);
  /* Null data prints the name and length with no bytes, so a failed call still leaves a line to
     compare. */
  for (i = 0; data != NULL && i < length; ++i) printf(" %02x", data[i]);
  printf("\n");
}

/* Takes over the pack and frees it; the caller must not use it afterwards. */
static void pack(const char *name, KVSendPack p) {
  hex(name, p.data, p.length);
  freeSendPack(p);
}

/* A whole-image call under its size counter: first the size, then the frames. */
typedef KVSendPack (*SizedCall)(const uint8_t *page, uint32_t width, uint32_t height, uint32_t *size);

/* Packed rows shared by sized and save_stream; it points at main's local page, which lives until
   the program ends. */
static const uint8_t *g_page;
/* Fixes the remaining arguments so that this call fits SizedCall; all_compress does the same for
   the compressed transfer. */
static KVSendPack all_image(const uint8_t *page, uint32_t w, uint32_t h, uint32_t *size) {
  return getAllImageData(page, w, h, 1, 2, 3, 0x0102, 4, size);
}
static KVSendPack all_compress(const uint8_t *page, uint32_t w, uint32_t h, uint32_t *size) {
  return getAllCompressImagePart(page, w, h, 1, 2, 3, size);
}
static void sized(const char *name, SizedCall call, uint32_t w, uint32_t h) {
  uint32_t size = 0;
  /* With size 0 the call reports the size it needs through the pointer; the second call passes
     that value back to get the frames. A size still 0 means there is nothing to build, and the
     second call is left out. */
  KVSendPack first = call(g_page, w, h, &size);
  char label[128];
  snprintf(label, sizeof label, "%s size", name);
  printf("%s: %u %s\n", label, size, first.data == NULL ? "empty" : "data");
  freeSendPack(first);
  if (size != 0) pack(name, call(g_page, w, h, &size));
}

/* Writes bytes to a file of the recording, for kelvo-inspect. */
static void save(const char *path, const uint8_t *data, size_t length) {
  FILE *f = fopen(path, "wb");
  /* A file that cannot be opened is skipped without a message, so the printed output stays the
     same. */
  if (f == NULL) return;
  if (length > 0) fwrite(data, 1, length, f);
  fclose(f);
}

/* A protocol stream as the print job sends it (speed, darkness, the compressed or plain image,
   feed) under one variant, saved whole and in three damaged forms. */
static void save_stream(uint32_t variant, int plain) {
  static uint8_t stream[1 << 16];
  size_t length = 0;
  char path[128];
  KVSendPack parts[4];
  uint32_t size = 0;
  int i;
  setODMType(variant);
  setMaxDataLengthOnePackage(2048);
  parts[0] = setPrinterPrintSpeedData(3);
  parts[1] = setPrinterPrintDarknessData("5,8");
  if (plain) {
    /* The same two calls as in sized: the first result is dropped and only its size is kept.
       Should the size stay 0, an empty pack takes the image's place, so parts[2] is set either
       way. */
    freeSendPack(getAllImageData(g_page, 64, 24, 0, 0, 1, 0, 0, &size));
    parts[2] = size != 0 ? getAllImageData(g_page, 64, 24, 0, 0, 1, 0, 0, &size) : kvGetEmptyProtocolPack();
  } else {
    freeSendPack(getAllCompressImagePart(g_page, 64, 24, 0, 0, 1, &size));
    parts[2] = size != 0 ? getAllCompressImagePart(g_page, 64, 24, 0, 0, 1, &size) : kvGetEmptyProtocolPack();
  }
  parts[3] = setPrinterPrintFeedData("1,28");
  for (i = 0; i < 4; ++i) {
    /* A part that is empty or would overrun the buffer is left out, and the parts after it are
       still joined on. It is freed in both cases. */
    if (parts[i].data != NULL && length + parts[i].length <= sizeof stream) {
      memcpy(stream + length, parts[i].data, parts[i].length);
      length += parts[i].length;
    }
    freeSendPack(parts[i]);
  }
  snprintf(path, sizeof path, "streams/protocol-%u%s.bin", variant, plain ? "-plain" : "");
  save(path, stream, length);
  /* Keeps length - 5 and stream[30] below inside the bytes really written. */
  if (length < 40) return;
  snprintf(path, sizeof path, "streams/protocol-%u%s-truncated.bin", variant, plain ? "-plain" : "");
  /* Saved before the buffer is altered, so this file differs from the whole one only in its
     missing tail. */
  save(path, stream, length - 5);
  /* The changes add up: the damaged file has both flipped bits, and the bad-start file has them as
     well as an inverted first byte. */
  stream[length - 1] ^= 0x40; /* the feed frame's CRC */
  stream[30] ^= 0x01;         /* a byte of the second frame */
  snprintf(path, sizeof path, "streams/protocol-%u%s-damaged.bin", variant, plain ? "-plain" : "");
  save(path, stream, length);
  stream[0] ^= 0xFF;
  snprintf(path, sizeof path, "streams/protocol-%u%s-bad-start.bin", variant, plain ? "-plain" : "");
  save(path, stream, length);
}

static void settings_defaults(JobSettings *s) {
  /* Clears fields not set below, so no stray stack bytes reach the generators and change the
     output. */
  memset(s, 0, sizeof *s);
  s->copies = 1;
  s->darkness = 8;
  s->printSpeed = 4;
  s->resolution = 203;
  s->pageWidthMM = 10;
  s->pageHeightMM = 5;
  s->noCompressie = 300000;
  s->compressie = 64000;
}

/* Prints and frees the generator's result; NULL gets its own text, which tells it apart from an
   empty array. */
static void array(const char *name, DynamicArray *a) {
  if (a == NULL) {
    printf("%s: NULL\n", name);
    return;
  }
  hex(name, a->data, (uint64_t)a->size);
  dynamic_array_free(a);
}

int main(void) {
  static const uint32_t variants[] = {0, 27, 28, 30, 31, 163};
  /* The third string holds a full-width comma in UTF-8 (EF BC 8C). It is split in two literals
     because \x takes as many hex digits as follow, and the 2 would otherwise be read as part of
     the escape. */
  static const char *darkness[] = {"3", "5,9", "20\xEF\xBC\x8C" "2", "x", ""};
  static const char *feed[] = {"1,30", "2,5", "3,1", "", "1"};
  uint8_t page[64 * 24];
  uint8_t gray[64 * 24];
  size_t v, i;
  char name[128];

  /* Patterned packed rows: 64 x 24 dots, 8 bytes a row. */
  for (i = 0; i < sizeof page; ++i) page[i] = (uint8_t)((i * 37u + (i / 8) * 11u) & 0xFF);
  /* Sets every third byte of the 192 image bytes to zero, so one value is far more frequent than
     the rest and the Huffman codes get different lengths. */
  for (i = 0; i < 24 * 8; ++i) page[i] = (uint8_t)(i % 3 == 0 ? 0 : page[i]);
  /* A slope of 4 per column and 3 per row that wraps at 256: column 63 of row 2 is 252 + 6 = 258,
     stored as 2. */
  for (i = 0; i < sizeof gray; ++i) gray[i] = (uint8_t)(((i % 64) * 4 + (i / 64) * 3) & 0xFF);
  g_page = page;

  /* A configuration that does not load is reported as a line of output, and the run continues. */
  if (kvLoadProtocolConfig(NULL) != 0) printf("config: %s\n", kvGetProtocolConfigError());

  for (v = 0; v < sizeof variants / sizeof variants[0]; ++v) {
    const uint32_t t = variants[v];
    setODMType(t);
    printf("variant %u: odm %u encrypt %u max %u down %u budget %u width %u %u\n", t, getODMPrinterType(),
           getEncryptType(), getMaxDataLengthOnePackage(), getDownFileOnePackage(),
           getPrintImageOnePackageWithImageWidthByte(8), getMaxWidthDot_l(), getMaxWidthDot());
/* Writes the label into the shared name buffer and yields that buffer. The next use overwrites it,
   so a call may contain only one NAMED and has to print the label before returning. */
#define NAMED(what) (snprintf(name, sizeof name, "%u %s", t, what), name)
    pack(NAMED("speed 3"), setPrinterPrintSpeedData(3));
    pack(NAMED("silent 1"), setPrinterPrintSilentModelData(1));
    for (i = 0; i < sizeof darkness / sizeof darkness[0]; ++i) {
      snprintf(name, sizeof name, "%u darkness '%s'", t, darkness[i]);
      pack(name, setPrinterPrintDarknessData(darkness[i]));
    }
    for (i = 0; i < sizeof feed / sizeof feed[0]; ++i) {
      snprintf(name, sizeof name, "%u feed '%s'", t, feed[i]);
      pack(name, setPrinterPrintFeedData(feed[i]));
    }
    pack(NAMED("image start"), getSendImageStartData(64, 24, 1, 2, 3));
    pack(NAMED("image end"), getSendImageEndData(0x0102, 3));
    pack(NAMED("compress start"), getCompressSendImageStartData(64, 24, 1, 0, 2));
    {
      uint32_t size = 0;
      KVSendPack p = getSendImageData(page, 8, 8 * 24, 40, &size);
      printf("%u plain data size: %u\n", t, size);
      freeSendPack(p);
      if (size != 0) pack(NAMED("plain data"), getSendImageData(page, 8, 8 * 24, 40, &size));
    }
    sized(NAMED("all image"), all_image, 64, 24);
    sized(NAMED("all image wide"), all_image, 64, 3);
    sized(NAMED("all compress"), all_compress, 64, 24);
    pack(NAMED("tree"), getTreePack(page, 8 * 24));
    pack(NAMED("compress data"), getCompressSendImageData(page, 8, 24));
    {
      /* The tree pack has to outlive the frame built from its bytes, so it is freed only after the
         frame has been printed. */
      KVSendPack tree = getTreePack(page, 8 * 24);
      pack(NAMED("tree frame"), getSendImageTreeData(tree.data, tree.length));
      freeSendPack(tree);
    }
    {
      /* The last field is the payload length and must match the five bytes below; the third
         follows the variant chosen at the top of the loop. */
      KVCmdHeader h = {0x11, 0x22, getEncryptType(), 1, 1, 5};
      static const uint8_t payload[5] = {1, 2, 3, 4, 5};
      uint32_t length = 0;
      uint8_t *frame = HAL_KV_Protocol_PacketBuid(h, payload, &length);
      hex(NAMED("packet"), frame, length);
      /* The frame is a bare buffer rather than a KVSendPack, hence plain free. */
      free(frame);
      /* The same header again with length 0, for which a NULL payload is passed. */
      h.dataLength = 0;
      pack(NAMED("pack empty payload"), kvGetProtocolPack(h, NULL));
    }
#undef NAMED
  }
  save_stream(28, 0);
  save_stream(31, 0);
  save_stream(163, 0);
  /* Variant 163 is saved in both forms; the "-plain" suffix keeps the second set from overwriting
     the first. */
  save_stream(163, 1);
  save_stream(27, 1);
  /* The last save_stream left variant 27 selected, so the calls below start from a stated variant
     instead. */
  setODMType(28);

  /* Huffman codec of the patterned rows. */
  {
    int32_t count = 0;
    uint32_t out = 0, bags = 0;
    /* The tree counts all 1536 bytes, so every value in the first 192, which the split encoding
       below takes as 24 rows of 8, has been seen by it. */
    KVHfmNode *nodes = KVGetHfmTree(page, sizeof page, &count, 0, 1);
    uint8_t *block = nodes != NULL ? KVHFMencoding(nodes, (uint32_t)count, page, sizeof page, &out) : NULL;
    KVSendDataBag *bag = nodes != NULL ? KVHFMDGencoding(nodes, (uint32_t)count, page, 8, 24, 50, &bags) : NULL;
    printf("huffman nodes %d\n", count);
    hex("huffman block", block, out);
    for (i = 0; bag != NULL && i < bags; ++i) {
      snprintf(name, sizeof name, "huffman bag %u", (unsigned)i);
      hex(name, bag[i].data, bag[i].length);
    }
    KVFreeSendDataBag(bag);
    free(block);
    free(nodes);
  }

  /* Gray2Bytes by mode, and every generator on a small grey page. */
  for (i = 0; i <= 12; ++i) {
    uint8_t rows[8 * 24];
    /* Each mode starts from zeroed rows, so dots from the mode before cannot show up in its line. */
    memset(rows, 0, sizeof rows);
    Gray2Bytes(gray, rows, 8, 24, (uint32_t)i);
    snprintf(name, sizeof name, "Gray2Bytes mode %u", (unsigned)i);
    hex(name, rows, sizeof rows);
  }
  {
    JobSettings s;
    uint8_t copy[64 * 24];
    uint8_t rgba[64 * 24 * 4];
    settings_defaults(&s);
    for (i = 0; i < 64 * 24; ++i) {
      rgba[4 * i] = gray[i];
      rgba[4 * i + 1] = (uint8_t)(255 - gray[i]);
      rgba[4 * i + 2] = (uint8_t)(gray[i] / 2);
      rgba[4 * i + 3] = 255;
    }
/* Refills copy before each call, since the generators get a writable page and a change by one must
   not reach the next. The comma operator guarantees that the copy is finished before the generator
   runs. */
#define GEN(label, call) (memcpy(copy, gray, sizeof copy), array(label, call))
    GEN("TSPL", getTSPLPrintData(copy, 64, 24, &s));
    GEN("ZPL", getZPLPrintData(copy, 64, 24, &s));
    GEN("HX ZPL", getHXZPLPrintData(copy, 64, 24, &s));
    GEN("CPCL", getCPCLPrintData(copy, 64, 24, &s));
    GEN("ESC", getESCPrintData(copy, 64, 24, &s));
    /* From here the settings build up: compression stays on, and the lower threshold and print
       mode 8 set below also apply to the two-colour calls. */
    s.isCompressie = 1;
    GEN("TSPL zlib", getTSPLPrintData(copy, 64, 24, &s));
    GEN("ZPL zlib", getZPLPrintData(copy, 64, 24, &s));
    GEN("CPCL zlib", getCPCLPrintData(copy, 64, 24, &s));
    /* Far below both the 1536 grey bytes and the 192 packed bytes of this page, where the default
       of 300000 lies far above them. */
    s.noCompressie = 100;
    GEN("TSPL zlib bands", getTSPLPrintData(copy, 64, 24, &s));
    s.printMode = 8;
    GEN("TSPL mode 8", getTSPLPrintData(copy, 64, 24, &s));
#undef GEN
    for (i = 0; i < 4; ++i) {
      s.colorPrintModel = (int32_t)i;
      snprintf(name, sizeof name, "two colour %u", (unsigned)i);
      /* The second argument is the row length in bytes, 64 pixels of 4 bytes each. */
      array(name, getTSPLTwoColorPrintData(rgba, 64 * 4, 64, 24, &s));
    }
  }

  /* Image conversions through the record. */
  {
    static const uint32_t flags[] = {KVImageAlgoText, KVImageAlgoImage, KVImageAlgoTextImageMixed,
                                     KVImageAlgoFloydSteinberg | KVImageAlgoSerpentine, KVImageAlgoBurkes,
                                     KVImageAlgoSierra, KVImageAlgoJarvisJudiceNinke, KVImageAlgoOrderedBayer,
                                     KVImageAlgoRandom | KVImageAlgoJitter, KVImageAlgoSharpenNormal | KVImageAlgoAtkinson,
                                     KVImageAlgoSharpenTattoo | KVImageAlgoContrastReduction};
    uint8_t rgba[64 * 24 * 4];
    for (i = 0; i < 64 * 24; ++i) {
      rgba[4 * i] = gray[i];
      /* Red, green and blue get different values, so swapped or wrongly weighted channels would
         change the output. */
      rgba[4 * i + 1] = (uint8_t)(gray[i] ^ 0x5A);
      rgba[4 * i + 2] = (uint8_t)(255 - gray[i]);
      /* Every seventh pixel is half transparent, which brings the handling of alpha into the
         recorded result. */
      rgba[4 * i + 3] = (uint8_t)(i % 7 == 0 ? 128 : 255);
    }
    for (i = 0; i < sizeof flags / sizeof flags[0]; ++i) {
      /* The result is stored in the image record, so each set of flags starts from a new one. */
      KVImage *image = creatKVImageWithRGBAData(rgba, 64, 24);
      uint32_t status = getKVImageProcessingForCustom(image, flags[i], creatDefaultPrintSetting());
      snprintf(name, sizeof name, "custom %08x status %u", flags[i], status);
      /* One bit per pixel makes 64 * 24 / 8 = 192 bytes; without an image or its dots the length
         is 0 and only the status tells what happened. */
      hex(name, image != NULL ? image->bin : NULL, image != NULL && image->bin != NULL ? 64 * 24 / 8 : 0);
      freeKVImageData(image);
      /* freeKVImageData releases what the record holds; the record itself is a separate allocation
         and goes last. */
      free(image);
    }
    {
      KVImage *image = creatKVImageWithRGBAData(rgba, 64, 24);
      uint32_t status = getKVImageProcessingForA4(image, creatDefaultPrintSetting());
      snprintf(name, sizeof name, "A4 status %u", status);
      hex(name, image != NULL ? image->bin : NULL, image != NULL && image->bin != NULL ? 64 * 24 / 8 : 0);
      freeKVImageData(image);
      free(image);
      /* Built anew, because the record of the first A4 call has just been freed. */
      image = creatKVImageWithRGBAData(rgba, 64, 24);
      status = getKVImageProcessingForA4Tattoo(image, creatDefaultPrintSetting());
      snprintf(name, sizeof name, "A4 tattoo status %u", status);
      hex(name, image != NULL ? image->bin : NULL, image != NULL && image->bin != NULL ? 64 * 24 / 8 : 0);
      freeKVImageData(image);
      free(image);
    }
  }
  /* Returns success whatever the calls gave; a difference shows only when two outputs are
     compared. */
  return 0;
}
