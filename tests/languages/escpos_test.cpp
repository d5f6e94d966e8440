// ESC/POS receipts: blank paper trimmed at top and bottom, black rows removed on request, feed
// bands, cut and buzzer in their order, and pages taller than one raster command.
#include "language_pages.h"

namespace lang_test {
namespace {

using kelvo_test::bytes_of;

// A page of `rows` rows, each either white (false) or holding one dot in its middle (true).
GreyPage rows_page(uint32_t width, const std::vector<bool> &rows) {
  GreyPage p = blank_page(width, static_cast<uint32_t>(rows.size()));
  for (size_t y = 0; y < rows.size(); ++y)
    if (rows[y]) p.grey[y * width + width / 2] = 0;
  return p;
}

// Builds the eight bytes that open a raster image: three command bytes, the mode, then width in
// bytes and row count, each low byte first. 770 rows is 0x0302, so it is written 02 03. The casts
// drop everything above 16 bits, so neither value may exceed 65535 here.
std::vector<uint8_t> image_header(uint8_t mode, uint32_t wb, uint32_t rows) {
  return {0x1D, 0x76, 0x30, mode, static_cast<uint8_t>(wb), static_cast<uint8_t>(wb >> 8), static_cast<uint8_t>(rows),
          static_cast<uint8_t>(rows >> 8)};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(EscPos, TrimsBlankPaperAboveAndBelow) {
  // Content fills rows 10 to 779, so 10 blank rows above and 20 below must go, leaving 770. The
  // unequal margins would show up a mix-up of top and bottom.
  std::vector<bool> rows(800, false);
  for (size_t y = 10; y < 780; ++y) rows[y] = true;
  const GreyPage page = rows_page(576, rows);
  const std::vector<uint8_t> out = generate(getESCPrintData, page, label_settings());
  // Stops the test on a short stream, because begin() + 9 below would otherwise run past the end.
  ASSERT_GE(out.size(), 9u);
  // One 0x00 byte comes before the 8-byte header. 576 dots make 72 bytes a row.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 9), cat({{0x00}, image_header(0, 72, 770)}));
  EXPECT_EQ(out.size(), 1 + 8 + 72 * 770 + 4u);
  EXPECT_EQ(std::vector<uint8_t>(out.end() - 4, out.end()), bytes_of("0D 0A 0D 0A"));
}

TEST(EscPos, BlankPageKeepsItsHeight) {
  // With no printed row to trim towards, all 50 rows are expected as 3600 zero bytes, not an empty
  // image.
  const std::vector<uint8_t> out = generate(getESCPrintData, blank_page(576, 50), label_settings());
  EXPECT_EQ(out, cat({{0x00}, image_header(0, 72, 50), std::vector<uint8_t>(72 * 50, 0), bytes_of("0D 0A 0D 0A")}));
}

struct BlackRowCase {
  const char *name;
  uint32_t width;
  // 1 asks for black rows to be removed, 0 leaves them in.
  int32_t blankSpace;
  std::vector<std::vector<uint8_t>> rows;  // packed rows as Gray2Bytes would make them
  uint32_t kept;
};

// Unpacks rows into grey pixels, high bit leftmost: 0x10 in byte 1 is pixel 8 + 3 = 11. Each row
// must hold at least width / 8 bytes, since the loop indexes it without a check.
GreyPage page_of_rows(uint32_t width, const std::vector<std::vector<uint8_t>> &rows) {
  GreyPage p = blank_page(width, static_cast<uint32_t>(rows.size()));
  for (size_t y = 0; y < rows.size(); ++y)
    for (uint32_t x = 0; x < width; ++x)
      if (rows[y][x / 8] & (0x80 >> (x % 8))) p.grey[y * width + x] = 0;
  return p;
}

class BlackRows : public testing::TestWithParam<BlackRowCase> {};

TEST_P(BlackRows, RemovedOnlyWhenAsked) {
  const BlackRowCase &c = GetParam();
  JobSettings s = label_settings();
  s.blankSpace = c.blankSpace;
  const std::vector<uint8_t> out = generate(getESCPrintData, page_of_rows(c.width, c.rows), s);
  const Result r = decode(out);
  ASSERT_TRUE(r.ok()) << problems(r);
  ASSERT_EQ(r.pages.size(), 1u);
  // Guards the graphics[0] below. A page that loses every row must still yield one graphic, with 0
  // rows.
  ASSERT_FALSE(r.pages[0].graphics.empty());
  EXPECT_EQ(r.pages[0].graphics[0].rows, c.kept);
}

// A row with a single dot at pixel 11. Placed first and last, it keeps the trimming of blank paper
// from changing the count, so a missing row was removed for being black.
const std::vector<uint8_t> kDot = {0x00, 0x10, 0x00, 0x00};
// A row counts as black when all bytes between its first and last are 0xFF: 00 FF FF 00 goes,
// while FF FE FF FF stays because pixel 15 is white. A 16-dot row has no inner bytes, so nothing
// can disqualify it and both rows go.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlackRows,
    testing::Values(
        BlackRowCase{"AllBlackRowGoes", 32, 1, {kDot, {0xFF, 0xFF, 0xFF, 0xFF}, kDot}, 2},
        BlackRowCase{"EdgeBytesDoNotCount", 32, 1, {kDot, {0x00, 0xFF, 0xFF, 0x00}, {0x7F, 0xFF, 0xFF, 0xFE}, kDot}, 2},
        BlackRowCase{"AGapKeepsTheRow", 32, 1, {kDot, {0xFF, 0xFE, 0xFF, 0xFF}, kDot}, 3},
        BlackRowCase{"RunsOfBlackRowsGo", 32, 1,
                     {kDot, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}, kDot}, 2},
        BlackRowCase{"KeptWhenNotAsked", 32, 0, {kDot, {0xFF, 0xFF, 0xFF, 0xFF}, kDot}, 3},
        BlackRowCase{"NarrowRowsAllCountAsBlack", 16, 1, {{0x00, 0x10}, {0x80, 0x00}}, 0}),
    [](const testing::TestParamInfo<BlackRowCase> &info) { return std::string(info.param.name); });

struct FeedCase {
  int32_t feedDist;
  int32_t resolution;
  uint32_t width;
  uint32_t bands;
  uint8_t rows;  // rows of one band
};

TEST(EscPos, FeedBandsAfterThePage) {
  // 256 gives no band and 257 gives one, as when only the low eight bits of feedDist count. The
  // 2048-dot case makes rows of 256 bytes, which puts a 1 in the header's high width byte.
  const FeedCase cases[] = {{2, 203, 576, 2, 24}, {256, 203, 576, 0, 24}, {257, 203, 576, 1, 24},
                            {1, 300, 832, 1, 36}, {1, 200, 2048, 1, 24},  {0, 203, 576, 0, 24}};
  for (const FeedCase &c : cases) {
    SCOPED_TRACE("feedDist " + std::to_string(c.feedDist) + " at " + std::to_string(c.resolution));
    JobSettings s = label_settings();
    s.feedDist = c.feedDist;
    s.resolution = c.resolution;
    // The same page with default settings serves as the prefix, so the test also requires that
    // feedDist and resolution leave the page's own bytes unchanged.
    const std::vector<uint8_t> page_only = generate(getESCPrintData, rows_page(c.width, {true}), label_settings());
    const std::vector<uint8_t> out = generate(getESCPrintData, rows_page(c.width, {true}), s);
    const uint32_t wb = c.width / 8;
    std::vector<uint8_t> expected = page_only;
    for (uint32_t i = 0; i < c.bands; ++i) {
      // A band is a blank image whose mode byte is 0x30, where the page's own image has 0. At 576
      // dots and 24 rows it carries 72 * 24 = 1728 zero bytes.
      const std::vector<uint8_t> band = cat({{0x1D, 0x76, 0x30, 0x30, static_cast<uint8_t>(wb),
                                              static_cast<uint8_t>(wb >> 8), c.rows, 0x00},
                                             std::vector<uint8_t>(size_t{c.rows} * wb, 0)});
      expected.insert(expected.end(), band.begin(), band.end());
    }
    EXPECT_EQ(out, expected);
  }
}

TEST(EscPos, BuzzerBeforeAndCutAfter) {
  const GreyPage page = rows_page(16, {true});
  // The dot sits at column 16 / 2 = 8, the high bit of the second byte, hence 00 80.
  const std::vector<uint8_t> image = cat({image_header(0, 2, 1), {0x00, 0x80}, bytes_of("0D 0A 0D 0A")});
  struct Case {
    int32_t beeper, cutting, feedDist;
    std::vector<uint8_t> expected;
  };
  const std::vector<uint8_t> feed = cat({bytes_of("1D 76 30 30 02 00 18 00"), std::vector<uint8_t>(48, 0)});
  // Beeper 2 sounds after the leading 0x00 and before the image, beeper 1 after everything else,
  // even the cut. The feed comes between image and cut.
  const Case cases[] = {
      {2, 1, 1, cat({{0x00}, bytes_of("1B 42 04 01"), image, feed, bytes_of("1D 56 42 00")})},
      {1, 1, 0, cat({{0x00}, image, bytes_of("1D 56 42 00"), bytes_of("1B 42 04 01")})},
      {1, 0, 0, cat({{0x00}, image, bytes_of("1B 42 04 01")})},
      {3, 2, 0, cat({{0x00}, image})},  // job-end buzzer and cut: not in the page
      {4, 0, 0, cat({{0x00}, image})},
  };
  for (const Case &c : cases) {
    JobSettings s = label_settings();
    s.beeper = c.beeper;
    s.cutting = c.cutting;
    s.feedDist = c.feedDist;
    EXPECT_EQ(generate(getESCPrintData, page, s), c.expected)
        << "beeper " << c.beeper << " cutting " << c.cutting << "\n"
        << kelvo_test::hex_dump(generate(getESCPrintData, page, s));
  }
}

TEST(EscPos, FixedCommandsAppendTheirBytes) {
  // Starts at 2 although the four calls append 18 bytes, so the array has to grow on the way.
  DynamicArray *a = dynamic_array_init(2);
  ASSERT_NE(a, nullptr);
  addPosCashDrawer1(a);
  addPosCashDrawer2(a);
  addPosBeeper(a);
  addPosCutting(a);
  // The qualified name is needed: the using declaration in the unnamed namespace hides lang_test's
  // own bytes_of.
  EXPECT_EQ(lang_test::bytes_of(a), bytes_of("1B 70 00 19 FF 1B 70 01 19 FF 1B 42 04 01 1D 56 42 00"));
  dynamic_array_free(a);
}

// 70000 rows of content go as two raster commands, 65535 rows and then the rest, in order.
TEST(EscPos, TallPageSplitsIntoSeveralImages) {
  // No row is blank, so nothing is trimmed. Neighbouring rows differ, so a row lost or repeated at
  // the split shows: row 65535 has its dot at pixel 15, row 65536 at pixel 0.
  GreyPage page = blank_page(16, 70000);
  for (uint32_t y = 0; y < page.height; ++y) page.grey[size_t{y} * 16 + (y % 16)] = 0;  // a diagonal, every row
  const std::vector<uint8_t> out = generate(getESCPrintData, page, label_settings());
  const Result r = decode(out);
  ASSERT_TRUE(r.ok()) << problems(r);
  ASSERT_EQ(r.pages.size(), 1u);
  ASSERT_EQ(r.pages[0].graphics.size(), 2u);
  EXPECT_EQ(r.pages[0].graphics[0].rows, 65535u);
  EXPECT_EQ(r.pages[0].graphics[1].rows, 70000u - 65535u);
  EXPECT_TRUE(graphics_are(r.pages[0], 0, 0, 2, expected_rows(page, 0)));
}

// GS v 0 holds the row width in 16 bits: a page wider than 65535 bytes is not sent rather than
// sent with a wrapped width that the printer reads as another image.
TEST(EscPos, WidthBeyondTheSixteenBitFieldIsNotSent) {
  // 65536 bytes a row is the first width that does not fit, as its low 16 bits are 0. The result
  // must be wholly empty, without even the leading 0x00.
  GreyPage wide = blank_page(65536 * 8, 2);
  wide.grey[3] = 0;
  EXPECT_TRUE(generate(getESCPrintData, wide, label_settings()).empty());
  // The largest width that fits, 65535 bytes, must still print.
  GreyPage widest = blank_page(65535 * 8, 1);
  widest.grey[3] = 0;
  const Result r = decode(generate(getESCPrintData, widest, label_settings()));
  ASSERT_TRUE(r.ok()) << problems(r);
  ASSERT_EQ(r.pages.size(), 1u);
  EXPECT_EQ(r.pages[0].graphics.at(0).rows, 1u);
}

}  // namespace
}  // namespace lang_test
