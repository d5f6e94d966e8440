// The image record: creation, copy, release, widening, packing, inversion and the defaults.
#include <gtest/gtest.h>

#include "image_test_util.h"

using namespace kvtest;

namespace {

TEST(Record, EmptySizesAndMissingDataGiveNull) {
  EXPECT_EQ(creatKVImage(0, 5), nullptr);
  EXPECT_EQ(creatKVImage(5, 0), nullptr);
  const uint8_t px[4] = {1, 2, 3, 4};
  EXPECT_EQ(creatKVImageWithRGBAData(nullptr, 1, 1), nullptr);
  EXPECT_EQ(creatKVImageWithRGBAData(px, 0, 1), nullptr);
  EXPECT_EQ(deepCopyKVImage(nullptr), nullptr);
}

// creatKVImage leaves all three planes null, so a record for almost 4 GiB of pixels costs no pixel
// memory here; only the sizes decide.
TEST(Record, PlanesBeyond32BitSizesAreRefused) {
  // 65536 x 16384 x 4 is 2^32: one past the range; one row fewer fits.
  EXPECT_EQ(creatKVImage(65536, 16384), nullptr);
  ImagePtr fits(creatKVImage(65536, 16383));
  ASSERT_NE(fits, nullptr);
  EXPECT_EQ(fits->rgba, nullptr);
  EXPECT_EQ(fits->gray, nullptr);
  EXPECT_EQ(fits->bin, nullptr);

  // A caller-built record whose sizes wrap is refused before any plane is read.
  uint8_t tiny[8] = {};
  // 65535 x 65535 is 4294836225 and still fits 32 bits; only the 4 bytes a pixel take it past
  // 2^32. One plane points at 8 real bytes, so the refusals come from the size and not from a
  // record without planes.
  KVImage huge{65535, 65535, nullptr, tiny, nullptr};
  EXPECT_EQ(fixKVImageWidthTo8Multiple(&huge), 1u);
  EXPECT_EQ(KVImageGray2BinByte(&huge, creatDefaultPrintSetting()), 1u);
  EXPECT_EQ(getKVImageProcessingForCustom(&huge, 0, creatDefaultPrintSetting()), 1u);
  EXPECT_EQ(huge.width, 65535u);
  EXPECT_EQ(huge.bin, nullptr);
  // Widening 2^30 - 1 pixels a row to 2^30 would pass the range.
  KVImage wide{(1u << 30) - 1, 1, nullptr, tiny, nullptr};
  EXPECT_EQ(fixKVImageWidthTo8Multiple(&wide), 1u);
  // A refusal leaves the record as it was: a new width over planes with the old row length would
  // make later steps read past them.
  EXPECT_EQ(wide.width, (1u << 30) - 1);
}

TEST(Record, RGBADataIsCopied) {
  uint8_t px[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ImagePtr image(creatKVImageWithRGBAData(px, 2, 1));
  ASSERT_NE(image, nullptr);
  // Changing the source after the call tells a copy from a borrowed pointer.
  px[0] = 99;
  EXPECT_EQ(image->rgba[0], 1);
  EXPECT_EQ(image->rgba[7], 8);
  EXPECT_EQ(image->gray, nullptr);
  EXPECT_EQ(image->bin, nullptr);
}

TEST(Record, DeepCopyKeepsOnlyThePlanesPresent) {
  ImagePtr image = gray_image(8, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  ImagePtr copy(deepCopyKVImage(image.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->width, 8u);
  EXPECT_EQ(copy->height, 2u);
  EXPECT_EQ(copy->rgba, nullptr);
  EXPECT_EQ(copy->bin, nullptr);
  ASSERT_NE(copy->gray, nullptr);
  // The same content must sit at a different address, since each handle releases its own planes
  // and a shared one would be freed twice.
  EXPECT_NE(copy->gray, image->gray);
  EXPECT_EQ(gray_of(copy.get()), gray_of(image.get()));
}

TEST(Record, FreeingTwiceDoesNothingTheSecondTime) {
  ImagePtr image = flat_image(8, 1, 7);
  // Release sets the plane pointer to null, and that is what makes the second call harmless. The
  // record itself stays with the handle.
  freeKVImageData(image.get());
  EXPECT_EQ(image->gray, nullptr);
  freeKVImageData(image.get());
  freeKVImageData(nullptr);
  // The count of 3 must not start a walk over a null array.
  freeKVImageDataArray(nullptr, 3);
}

TEST(Record, DefaultsAsDocumented) {
  const PrintSetting s = creatDefaultPrintSetting();
  EXPECT_EQ(s.sharpenAmount, 1.5f);
  EXPECT_EQ(s.sharpenRadius, 6);
  EXPECT_EQ(s.invert, 0u);
  EXPECT_EQ(s.threshold, 128);
  const RGBHistogramParam rh = creatDefaultRGBHistogramParam();
  EXPECT_EQ(rh.buffer, nullptr);
  EXPECT_EQ(rh.tilesX, 2);
  EXPECT_EQ(rh.tilesY, 2);
  EXPECT_EQ(rh.bins, 128);
  EXPECT_EQ(rh.clipLimit, 5);
  const HistogramParam hp = creatDefaultHistogramParam();
  EXPECT_EQ(hp.tilesX + hp.tilesY + hp.bins + hp.clipLimit, 2 + 2 + 128 + 5);
  EXPECT_EQ(creatDefaultSingleColorDataParam().buffer, nullptr);
  const SharpeningParam sp = creatDefaultSharpeningParam();
  EXPECT_EQ(sp.radius, 2);
  EXPECT_EQ(sp.strength, 2);
  const ErrDiffParam ed = creatDefaultErrDiffParam();
  EXPECT_EQ(ed.kernel, 0u);
  EXPECT_EQ(ed.bilevel, 1u);
  EXPECT_EQ(ed.autoThreshold, 1u);
  const PrintParam pp = creatDefaultPrintParam();
  EXPECT_EQ(pp.threshold, 128);
  EXPECT_EQ(pp.invert, 0u);
  EXPECT_EQ(pp.reverse, 0u);
  const DebugParam dp = creatDefaultDebugParam();
  EXPECT_TRUE(!dp.rgbHistogram && !dp.gray && !dp.sharpened && !dp.grayHistogram && !dp.errDiff && !dp.dots);
}

TEST(Widening, ThirteenPixelsGainThreeWhiteOnes) {
  std::vector<uint8_t> px(13 * 2);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i);  // 0 ... 25, all dark
  std::vector<uint8_t> rgba(13 * 2 * 4, 0);
  ImagePtr image = gray_image(13, 2, px);
  // The plane comes from malloc because the record owns it from here on, and widening puts a new
  // one in its place.
  image->rgba = static_cast<uint8_t *>(std::malloc(rgba.size()));
  std::memcpy(image->rgba, rgba.data(), rgba.size());
  ASSERT_EQ(fixKVImageWidthTo8Multiple(image.get()), 0u);
  EXPECT_EQ(image->width, 16u);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Rows move as well as grow: the first pixel of row 1 is at index 13 in px but at 16 after
      // widening, hence the two row lengths.
      EXPECT_EQ(image->gray[y * 16 + x], x < 13 ? px[y * 13 + x] : 255) << x << "," << y;
      for (int c = 0; c < 4; ++c) EXPECT_EQ(image->rgba[(y * 16 + x) * 4 + c], x < 13 ? 0 : 255);
    }
  }
  ASSERT_EQ(KVImageGray2BinByte(image.get(), creatDefaultPrintSetting()), 0u);
  // Thirteen dots a row are 8 + 5 bits, 0xFF and then 11111000 = 0xF8. The three added white
  // pixels are the zero bits.
  EXPECT_EQ(bin_of(image.get()), (std::vector<uint8_t>{0xFF, 0xF8, 0xFF, 0xF8}));
  // Already a multiple of 8: nothing changes.
  uint8_t *gray = image->gray;
  EXPECT_EQ(fixKVImageWidthTo8Multiple(image.get()), 0u);
  // The same pointer shows that the plane was neither moved nor allocated again.
  EXPECT_EQ(image->gray, gray);
  EXPECT_EQ(fixKVImageWidthTo8Multiple(nullptr), 1u);
}

// With threshold 128 a grey of 127 is a dot and 128 is paper, so byte 0 is 0x80. Pixel 15 is the
// last of row 1 and lands in the lowest bit of byte 1.
TEST(Packing, ThresholdIsStrictAndBitsRunAcrossRows) {
  std::vector<uint8_t> px(16, 255);
  px[0] = 127;
  px[1] = 128;
  px[15] = 0;
  ImagePtr image = gray_image(8, 2, px);
  PrintSetting s = creatDefaultPrintSetting();
  ASSERT_EQ(KVImageGray2BinByte(image.get(), s), 0u);
  EXPECT_EQ(bin_of(image.get()), (std::vector<uint8_t>{0x80, 0x01}));
  // No grey is below 0, so even the black pixel 15 gives no dot, and inverting the packed plane
  // then sets every bit.
  s.threshold = 0;
  ASSERT_EQ(KVImageGray2BinByte(image.get(), s), 0u);  // replaces the old plane
  EXPECT_EQ(bin_of(image.get()), (std::vector<uint8_t>{0x00, 0x00}));
  ASSERT_EQ(KVImageInvertColors(image.get()), 0u);
  EXPECT_EQ(bin_of(image.get()), (std::vector<uint8_t>{0xFF, 0xFF}));

  ImagePtr no_gray(creatKVImage(8, 1));
  EXPECT_EQ(KVImageGray2BinByte(no_gray.get(), s), 1u);
  EXPECT_EQ(KVImageGray2BinByte(nullptr, s), 1u);
}

TEST(Packing, NarrowWidthPacksOnlyWholeBytes) {
  // 5 x 3 = 15 pixels: one whole byte; the last 7 pixels have no byte and are not written.
  ImagePtr image = flat_image(5, 3, 0);
  ASSERT_EQ(KVImageGray2BinByte(image.get(), creatDefaultPrintSetting()), 0u);
  // bin_of divides 15 by 8 the same way, so it reads just the one byte that exists.
  EXPECT_EQ(bin_of(image.get()), (std::vector<uint8_t>{0xFF}));
}

// The last argument chooses the input layout: 1 reads three bytes a pixel, 0 reads one and repeats
// it. Both write four bytes a pixel with alpha 255.
TEST(DebugOutput, GreyAndRGBPreviews) {
  const uint8_t rgb[6] = {10, 20, 30, 40, 50, 60};
  const uint8_t gray[2] = {7, 200};
  uint8_t out[8];
  outputDebugData(rgb, out, 2, 1, 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));
  outputDebugData(gray, out, 2, 1, 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{7, 7, 7, 255, 200, 200, 200, 255}));
}

}  // namespace
