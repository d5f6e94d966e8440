// Grey conversion, the text test's branches and the cutting of pages into bands.
#include <gtest/gtest.h>

#include "image_test_util.h"

using namespace kvtest;

namespace {

TEST(RGBAToGray, WeightsTruncateAndIgnoreAlpha) {
  struct Px { uint8_t r, g, b, a, gray; };
  const Px cases[] = {
      {255, 255, 255, 255, 254},  // the weights sum to just under 1
      {128, 128, 128, 0, 127},
      {0, 0, 0, 255, 0},
      {255, 0, 0, 255, 76},       // 76.2195
      {0, 255, 0, 255, 149},      // 149.685
      {0, 0, 255, 255, 29},       // 29.07
      {10, 200, 90, 17, 130},     // 2.989 + 117.4 + 10.26 = 130.649
  };
  std::vector<uint8_t> rgba;
  for (const Px &p : cases) rgba.insert(rgba.end(), {p.r, p.g, p.b, p.a});
  ImagePtr image(creatKVImageWithRGBAData(rgba.data(), 7, 1));
  ASSERT_EQ(KVImageConvertRGBA2Gray(image.get()), 0u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(image->gray[i], cases[i].gray) << i;

  ImagePtr no_rgba(creatKVImage(2, 2));
  EXPECT_EQ(KVImageConvertRGBA2Gray(no_rgba.get()), 1u);
  EXPECT_EQ(KVImageConvertRGBA2Gray(nullptr), 1u);
}

TEST(WhiteLine, From253Up) {
  const uint8_t row[4] = {255, 254, 253, 253};
  EXPECT_EQ(isWhiteLine(row, 4), 1u);
  const uint8_t dark[4] = {255, 254, 252, 255};
  EXPECT_EQ(isWhiteLine(dark, 4), 0u);
  EXPECT_EQ(isWhiteLine(dark, 2), 1u);
  EXPECT_EQ(isWhiteLine(dark, 0), 1u);
  EXPECT_EQ(isWhiteLine(nullptr, 4), 0u);  // nothing to read is no white row
  EXPECT_EQ(isWhiteLine(nullptr, 0), 1u);
}

// A band of 100 pixels from (value, count) runs.
std::vector<uint8_t> histogram_band(std::initializer_list<std::pair<uint8_t, int>> runs) {
  std::vector<uint8_t> px;
  for (const auto &[value, count] : runs) px.insert(px.end(), count, value);
  return px;
}

struct TextCase {
  const char *name;
  std::vector<uint8_t> pixels;  // 100 of them, as a 10 x 10 band
  uint32_t text;
};

class TextTest : public testing::TestWithParam<TextCase> {};

TEST_P(TextTest, Branch) {
  const TextCase &c = GetParam();
  ASSERT_EQ(c.pixels.size(), 100u);
  ImagePtr band = gray_image(10, 10, c.pixels);
  EXPECT_EQ(KVImageIsText(band.get()), c.text);
}

INSTANTIATE_TEST_SUITE_P(Branches, TextTest, testing::Values(
    // every pixel white: one dominant value, nothing dark
    TextCase{"AllWhite", histogram_band({{255, 100}}), 0},
    // white dominates (> 80 %) and 8 pixels are darker than 100
    TextCase{"DominantAndDark", histogram_band({{255, 90}, {0, 8}, {150, 2}}), 1},
    // only 7 dark pixels: a near-white picture
    TextCase{"DominantFewDark", histogram_band({{255, 90}, {99, 7}, {200, 3}}), 0},
    // 44 % bright and 39 % near-white: picture whatever else
    TextCase{"TooLittleBright", histogram_band({{255, 39}, {240, 5}, {0, 56}}), 0},
    // 45 % bright is enough to pass that step (near-white 0)
    TextCase{"BrightEnough", histogram_band({{240, 45}, {0, 55}}), 1},
    // 40 % near-white alone also passes it
    TextCase{"NearWhiteEnough", histogram_band({{253, 40}, {0, 60}}), 1},
    // passes the first step, but 41 % in 64 ... 191
    TextCase{"MiddleTones", histogram_band({{255, 59}, {64, 20}, {191, 21}}), 0},
    // exactly 40 % middle is not more than 40 %
    TextCase{"MiddleAtForty", histogram_band({{255, 60}, {64, 40}}), 1},
    // no dominant value, dark strokes
    TextCase{"NoDominantDark", histogram_band({{255, 50}, {254, 30}, {0, 20}}), 1},
    // no dominant value, nothing dark: still text
    TextCase{"NoDominantNoDark", histogram_band({{255, 50}, {254, 40}, {192, 10}}), 1},
    // 80 % exactly is not dominant
    TextCase{"EightyIsNotDominant", histogram_band({{255, 80}, {200, 20}}), 1}),
    [](const testing::TestParamInfo<TextCase> &info) { return std::string(info.param.name); });

TEST(TextTest, BadBandsArePictures) {
  EXPECT_EQ(KVImageIsText(nullptr), 0u);
  ImagePtr empty(creatKVImage(4, 4));
  EXPECT_EQ(KVImageIsText(empty.get()), 0u);
}

// Rows of an 8-pixel-wide page: 'w' white (255, or 253 in a varied row), '#' content.
ImagePtr page_of(const std::string &rows) {
  std::vector<uint8_t> px;
  for (size_t y = 0; y < rows.size(); ++y) {
    for (int x = 0; x < 8; ++x) {
      if (rows[y] == 'w') px.push_back(x == 3 ? 253 : 255);
      else px.push_back(static_cast<uint8_t>(x == 5 ? 252 : 10 * y + x));
    }
  }
  return gray_image(8, static_cast<uint32_t>(rows.size()), px);
}

struct CutCase {
  const char *rows;
  std::vector<uint32_t> heights;
};

class Cut : public testing::TestWithParam<CutCase> {};

TEST_P(Cut, BandsAlternateAndTileThePage) {
  ImagePtr page = page_of(GetParam().rows);
  uint32_t count = 99;
  KVImage *bands = KVImageCutImage(page.get(), &count);
  ASSERT_NE(bands, nullptr);
  ASSERT_EQ(count, GetParam().heights.size());
  std::vector<uint8_t> joined;
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(bands[i].width, 8u);
    EXPECT_EQ(bands[i].height, GetParam().heights[i]) << i;
    ASSERT_NE(bands[i].gray, nullptr);
    EXPECT_EQ(bands[i].bin, nullptr);
    joined.insert(joined.end(), bands[i].gray, bands[i].gray + 8 * bands[i].height);
  }
  EXPECT_EQ(joined, gray_of(page.get()));
  freeKVImageDataArray(bands, count);
}

INSTANTIATE_TEST_SUITE_P(Pages, Cut, testing::Values(
    CutCase{"##www#", {2, 3, 1}},     // content, white, content
    CutCase{"ww##", {2, 2}},          // white first
    CutCase{"w", {1}},                // one white row
    CutCase{"#", {1}},                // one content row: no white row at all
    CutCase{"####", {4}},             // no white row
    CutCase{"#w#w#w", {1, 1, 1, 1, 1, 1}}));

TEST(Cut, NoWhiteRowCopiesEveryPlane) {
  ImagePtr page = page_of("###");
  page->rgba = static_cast<uint8_t *>(std::calloc(8 * 3 * 4, 1));
  page->bin = static_cast<uint8_t *>(std::calloc(3, 1));
  uint32_t count = 0;
  KVImage *bands = KVImageCutImage(page.get(), &count);
  ASSERT_EQ(count, 1u);
  EXPECT_NE(bands->rgba, nullptr);
  EXPECT_NE(bands->bin, nullptr);
  EXPECT_EQ(gray_of(bands), gray_of(page.get()));
  freeKVImageDataArray(bands, count);

  // With one white row only grey planes are cut.
  ImagePtr gap = page_of("#w#");
  gap->rgba = static_cast<uint8_t *>(std::calloc(8 * 3 * 4, 1));
  bands = KVImageCutImage(gap.get(), &count);
  ASSERT_EQ(count, 3u);
  for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(bands[i].rgba, nullptr);
  freeKVImageDataArray(bands, count);
}

TEST(Cut, BadInputGivesNullAndZeroCount) {
  uint32_t count = 7;
  EXPECT_EQ(KVImageCutImage(nullptr, &count), nullptr);
  EXPECT_EQ(count, 0u);
  ImagePtr no_gray(creatKVImage(8, 2));
  count = 7;
  EXPECT_EQ(KVImageCutImage(no_gray.get(), &count), nullptr);
  EXPECT_EQ(count, 0u);
  ImagePtr page = page_of("#w");
  EXPECT_EQ(KVImageCutImage(page.get(), nullptr), nullptr);
}

TEST(Cut, WhiteRGBAPageStaysWhiteAfterGrey) {
  std::vector<uint8_t> rgba(8 * 2 * 4, 255);
  ImagePtr image(creatKVImageWithRGBAData(rgba.data(), 8, 2));
  ASSERT_EQ(KVImageConvertRGBA2Gray(image.get()), 0u);
  EXPECT_EQ(image->gray[0], 254);
  EXPECT_EQ(isWhiteLine(image->gray, 8), 1u);
  ImagePtr band = gray_image(10, 10, std::vector<uint8_t>(100, 254));
  EXPECT_EQ(KVImageIsText(band.get()), 0u);  // bright, near-white, dominant, no dark
}

}  // namespace
