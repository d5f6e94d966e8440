// The C++ face of the image library: handles release what they own (ASan checks), and a chain of
// steps gives what the same C calls give, stopping at the first failure.
#include <gtest/gtest.h>

#include <vector>

#include "image/image_handle.h"
#include "image_test_util.h"

namespace {

using kelvo::Status;
using kelvo::image::Image;

std::vector<uint8_t> rgba_gradient(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba(size_t{width} * height * 4);
  for (size_t i = 0; i < size_t{width} * height; ++i) {
    rgba[4 * i] = static_cast<uint8_t>(i * 7);
    rgba[4 * i + 1] = static_cast<uint8_t>(i * 3);
    rgba[4 * i + 2] = static_cast<uint8_t>(255 - i);
    rgba[4 * i + 3] = 255;
  }
  return rgba;
}

TEST(ImageHandle, ChainedStepsEqualTheCCalls) {
  const auto rgba = rgba_gradient(13, 5);  // widened to 16 by the first step
  const PrintSetting setting = creatDefaultPrintSetting();

  KVImage *c = creatKVImageWithRGBAData(rgba.data(), 13, 5);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(fixKVImageWidthTo8Multiple(c), 0u);
  ASSERT_EQ(KVImageConvertRGBA2Gray(c), 0u);
  ASSERT_EQ(KVImageFloydSteinbergDither(c, 1, 0), 0u);
  ASSERT_EQ(KVImageGray2BinByte(c, setting), 0u);
  const std::vector<uint8_t> expected(c->bin, c->bin + c->width * c->height / 8);
  freeKVImageData(c);
  std::free(c);

  Image image = kelvo::image::image_from_rgba(rgba.data(), 13, 5);
  ASSERT_TRUE(image);
  const Status status = kelvo::image::run_steps(
      *image, fixKVImageWidthTo8Multiple, KVImageConvertRGBA2Gray,
      [](KVImage &i) { return KVImageFloydSteinbergDither(&i, 1, 0); },
      [&](KVImage &i) { return KVImageGray2BinByte(&i, setting); });
  ASSERT_EQ(status, Status::Ok);
  EXPECT_EQ(std::vector<uint8_t>(image->bin, image->bin + expected.size()), expected);

  // A copy and a band array own their planes apart from the original.
  Image copy = kelvo::image::copy_image(*image);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->gray, image->gray);
  const auto bands = kelvo::image::cut_into_bands(*image);
  ASSERT_TRUE(bands);
  uint32_t rows = 0;
  for (const KVImage &band : bands.records()) rows += band.height;
  EXPECT_EQ(rows, 5u);
}

TEST(ImageHandle, StepsStopAtTheFirstFailure) {
  Image image = kelvo::image::make_image(8, 2);  // no planes: the grey step has nothing to work on
  ASSERT_TRUE(image);
  bool later_ran = false;
  const Status status = kelvo::image::run_steps(
      *image, [](KVImage &i) { return KVImageThresholding(&i, 128); },
      [&](KVImage &) {
        later_ran = true;
        return Status::Ok;
      });
  EXPECT_EQ(status, Status::BadArgument);
  EXPECT_FALSE(later_ran);
}

}  // namespace
