// Two-colour TSPL: the colour rule for each pixel, what each colorPrintModel sends, and pages whose
// raster width is not a whole number of bytes, through the filter.
#include "language_pages.h"
#include "support/support.h"

namespace lang_test {
namespace {

using testing::HasSubstr;

// Draws small RGBA pages, turns them into two-colour TSPL and compares the ink the decoder renders
// with the ink expected. The direct tests call the generator through two_colour and probe single
// pixels with ink_at; the filter tests send a raster through the whole filter, set up by a PPD
// made for the run, and compare the full canvas. A stream must decode without problems before its
// pixels are checked, so a pixel mismatch points to the colour rule or the row layout. The canvas
// holds one byte a pixel with a bit for each ink, so a pixel printed twice reads kBlack | kRed.
struct Rgba {
  uint8_t r, g, b, a;
};

// An RGBA page, every pixel transparent except those `pixel` sets.
std::vector<uint8_t> rgba_page(uint32_t w, uint32_t h, const std::vector<std::pair<uint32_t, Rgba>> &pixels) {
  std::vector<uint8_t> page(size_t{w} * h * 4, 0);
  // `at` counts pixels row by row, y * w + x, not bytes: on a page 16 wide, 17 is pixel (1, 1) and
  // its four bytes start at 68.
  for (const auto &[at, c] : pixels) {
    page[at * 4] = c.r;
    page[at * 4 + 1] = c.g;
    page[at * 4 + 2] = c.b;
    page[at * 4 + 3] = c.a;
  }
  return page;
}

// The page is taken by value because the generator wants a mutable pointer. The stride is in
// bytes, four a pixel with no padding, and the result is copied out before the array is freed.
std::vector<uint8_t> two_colour(std::vector<uint8_t> page, uint32_t w, uint32_t h, JobSettings s) {
  DynamicArray *a = getTSPLTwoColorPrintData(page.data(), w * 4, w, h, &s);
  std::vector<uint8_t> out = bytes_of(a);
  dynamic_array_free(a);
  return out;
}

// The ink bits the decoded stream puts on pixel (x, y).
uint8_t ink_at(const Result &r, uint64_t x, uint64_t y) {
  // A stream without a page gives 0xFF rather than 0, so it cannot pass for a blank pixel.
  if (r.pages.empty()) return 0xFF;
  uint64_t w = 0, h = 0;
  const std::vector<uint8_t> canvas = r.pages[0].render(w, h);
  // A position outside the canvas counts as no ink.
  return x < w && y < h ? canvas[y * w + x] : 0;
}

struct RuleCase {
  Rgba pixel;
  uint8_t ink;  // kelvo::inspect::kBlack | kRed
};

class ColourRule : public testing::TestWithParam<RuleCase> {};

TEST_P(ColourRule, SplitsThePixelIntoPlanes) {
  const RuleCase &c = GetParam();
  JobSettings s = label_settings();
  // The colour rule must not depend on how the planes are sent, so each pixel is checked with
  // compression off and on.
  for (const int16_t compress : {0, 1}) {
    s.isCompressie = compress;
    const Result r = decode(two_colour(rgba_page(16, 2, {{17, c.pixel}}), 16, 2, s));
    ASSERT_TRUE(r.ok()) << problems(r);
    EXPECT_EQ(ink_at(r, 1, 1), c.ink);
    EXPECT_EQ(ink_at(r, 0, 0), 0) << "transparent pixels print nothing";
  }
}

using kelvo::inspect::kBlack;
using kelvo::inspect::kRed;
// Several cases sit on either side of a boundary: grey 179 prints black and 180 nothing; at alpha
// 254, red 137 also gets black ink and 138 does not. Opacity counts too: red 100 is red alone at
// alpha 255 but lands in both planes at 128.
INSTANTIATE_TEST_SUITE_P(Pixels, ColourRule,
                         testing::Values(RuleCase{{255, 0, 0, 255}, kRed},            // pure red
                                         RuleCase{{100, 0, 0, 255}, kRed},            // dark red, opaque
                                         RuleCase{{100, 0, 0, 128}, kRed | kBlack},   // dark red, half opaque
                                         RuleCase{{0, 0, 0, 255}, kBlack},            // black
                                         RuleCase{{179, 179, 179, 255}, kBlack},      // dark grey
                                         RuleCase{{180, 180, 180, 255}, 0},           // light grey
                                         RuleCase{{100, 104, 106, 255}, kBlack},      // near neutral
                                         RuleCase{{0, 0, 0, 0}, 0},                   // transparent
                                         RuleCase{{137, 0, 0, 254}, kRed | kBlack},   // dark colour edge
                                         RuleCase{{138, 0, 0, 254}, kRed},            // not dark any more
                                         RuleCase{{255, 255, 255, 255}, 0}));         // white

// What one colorPrintModel must send: `commands` joins the expected lines with '|', and the three
// inks belong to a black, a red and a both-planes pixel.
struct ModelCase {
  int32_t colorPrintModel;
  const char *commands;  // the SETCOLOR lines, in order
  uint8_t black_pixel, red_pixel, both_pixel;
};

TEST(TwoColour, EachColorPrintModel) {
  // Models 1 and 3 send the same single SETCOLOR line and differ in the red pixel alone: 1 drops
  // it, 3 prints it black. Model 4 selects no colour and prints no ink.
  const ModelCase cases[] = {{0, "SETCOLOR BLACK\r\n|SETCOLOR RED 5\r\n", kBlack, kRed, kBlack | kRed},
                             {1, "SETCOLOR BLACK\r\n", kBlack, 0, kBlack},
                             {2, "SETCOLOR RED 5\r\n", 0, kRed, kRed},
                             {3, "SETCOLOR BLACK\r\n", kBlack, kBlack, kBlack},
                             {4, "", 0, 0, 0}};
  const auto page = rgba_page(16, 1, {{0, {0, 0, 0, 255}}, {1, {255, 0, 0, 255}}, {2, {100, 0, 0, 128}}});
  for (const ModelCase &c : cases) {
    SCOPED_TRACE("colorPrintModel " + std::to_string(c.colorPrintModel));
    JobSettings s = label_settings();
    s.colorPrintModel = c.colorPrintModel;
    // This value is the number expected after SETCOLOR RED.
    s.colourDarkness = 5;
    const std::vector<uint8_t> out = two_colour(page, 16, 1, s);
    const std::string text = text_of(out);
    std::string setcolors;
    for (size_t at = text.find("SETCOLOR"); at != std::string::npos; at = text.find("SETCOLOR", at + 1)) {
      if (!setcolors.empty()) setcolors += '|';
      // The length runs from the S through the line end, so "SETCOLOR BLACK" and its CR LF give 16
      // characters.
      setcolors.append(text, at, text.find("\r\n", at) + 2 - at);
    }
    EXPECT_EQ(setcolors, c.commands);
    // Finding the text at position 0 means the stream starts with it.
    EXPECT_EQ(text.find("SIZE 72mm,100mm\r\nGAP 3 mm,0 mm\r\n"), 0u);
    // The last 11 characters are the nine of "PRINT 1,1" plus CR LF.
    EXPECT_EQ(text.substr(text.size() - 11), "PRINT 1,1\r\n");
    const Result r = decode(out);
    ASSERT_TRUE(r.ok()) << problems(r);
    EXPECT_EQ(ink_at(r, 0, 0), c.black_pixel);
    EXPECT_EQ(ink_at(r, 1, 0), c.red_pixel);
    EXPECT_EQ(ink_at(r, 2, 0), c.both_pixel);
  }
}

// A 203-pixel raster: the page loop pads rows to 208 pixels; both planes keep every row aligned.
TEST(TwoColour, OddRasterWidthThroughTheFilter) {
  auto pixel = [](uint32_t x, uint32_t y) -> std::vector<uint8_t> {
    if (x == y) return {0, 0, 0, 255};           // black diagonal
    // With 40 rows the red line runs from column 202 down to 163 and the black one from 0 to 39,
    // so they never meet and no pixel expects both inks.
    if (x == 202 - y) return {255, 0, 0, 255};   // red anti-diagonal, to the last column
    return {255, 255, 255, 255};
  };
  const kelvo_test::RasterPage page = kelvo_test::page_of(203, 40, kelvo_test::ColorSpace::RGBA, pixel);
  for (const char *compress : {"0", "1"}) {
    kelvo_test::TempDir dir;
    const std::string ppd = kelvo_test::make_ppd(
        dir, {"*cupsModelNumber: 193", "*DefaultResolution: 203dpi", "*DefaultPrinterModel: 193",
              "*DefaultPrintMode: 0", std::string("*DefaultIsCompressie: ") + compress,
              "*KVAttr PrinterModel/Model: \"Two_Color_TSPL\""});
    const kelvo_test::FilterResult run = kelvo_test::run_filter(kelvo_test::job_args(), ppd, kelvo_test::raster_bytes(page));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const Result r = decode(run.out);
    ASSERT_TRUE(r.ok()) << problems(r);
    ASSERT_EQ(r.pages.size(), 1u);
    uint64_t w = 0, h = 0;
    const std::vector<uint8_t> canvas = r.pages[0].render(w, h);
    // 203 pixels need 26 whole bytes, hence 208 columns. The loop below also covers columns 203 to
    // 207, where neither line falls, so the padding must stay blank.
    ASSERT_EQ(w, 208u);
    ASSERT_EQ(h, 40u);
    for (uint64_t y = 0; y < h; ++y)
      for (uint64_t x = 0; x < w; ++x) {
        const uint8_t want = (x == y ? kBlack : 0) | (x == 202 - y ? kRed : 0);
        ASSERT_EQ(canvas[y * w + x], want) << "pixel " << x << "," << y;
      }
  }
}

// A width limit on the two-colour model keeps the left part of every row of 4-byte pixels.
TEST(TwoColour, WidthLimitKeepsTheLeftOfEachRow) {
  auto pixel = [](uint32_t x, uint32_t y) -> std::vector<uint8_t> {
    if (x == y) return {0, 0, 0, 255};
    // These marks shift with the row, and all lie at columns 400 to 407, right of the 384 kept.
    if (x == 400 + y % 8) return {255, 0, 0, 255};  // beyond the limit: cut away
    if (x == 300) return {255, 0, 0, 255};
    return {255, 255, 255, 255};
  };
  const kelvo_test::RasterPage page = kelvo_test::page_of(576, 30, kelvo_test::ColorSpace::RGBA, pixel);
  kelvo_test::TempDir dir;
  // 48 mm at 203 dpi: 383 dots, rounded up to 384.
  const std::string ppd = kelvo_test::make_ppd(
      dir, {"*cupsModelNumber: 193", "*DefaultResolution: 203dpi", "*DefaultPrinterModel: 193", "*DefaultPrintMode: 0",
            "*DefaultMaxWidthMM: 48", "*KVAttr PrinterModel/Model: \"Two_Color_TSPL\""});
  const kelvo_test::FilterResult run = kelvo_test::run_filter(kelvo_test::job_args(), ppd, kelvo_test::raster_bytes(page));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const Result r = decode(run.out);
  ASSERT_TRUE(r.ok()) << problems(r);
  ASSERT_EQ(r.pages.size(), 1u);
  uint64_t w = 0, h = 0;
  const std::vector<uint8_t> canvas = r.pages[0].render(w, h);
  // Each row keeps 384 * 4 = 1536 of its 2304 bytes. If rows were cut or stepped by another
  // length, the diagonal and the bar at column 300 would move from row to row.
  ASSERT_EQ(w, 384u);
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t x = 0; x < w; ++x)
      ASSERT_EQ(canvas[y * w + x], (x == y ? kBlack : 0) | (x == 300 ? kRed : 0)) << x << "," << y;
}

}  // namespace
}  // namespace lang_test
