// The information page, the test pattern and the other senders as a printer receives them: the
// frames read back by the protocol stream reader into the page's dots, on 96-dot printers (plain
// and compressed transfer) and on wide ones; the page drawn by kelvo-inspect.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelvo/devmgmt.h"
#include "protocol/protocol_fixture.h"
#include "protocol/stream_reader.h"
#include "support/support.h"

namespace kelvo::test {
namespace {

using kelvo_test::TempDir;

// A page as the printer would print it: width dots across, one byte a dot.
struct Dots {
  uint32_t width = 0, height = 0;
  // Row by row: the dot at (x, y) is ink[y * width + x], 1 for ink and 0 for paper.
  Bytes ink;
  // The sizes take part in the comparison, so two pages with the same ink bytes but another shape
  // differ.
  bool operator==(const Dots &) const = default;
};

// Turns packed rows into dots, the highest bit of a byte being its leftmost dot: x = 10 reads bit
// 5 of the row's second byte. A row is taken as width / 8 bytes, so width must be a multiple of 8
// and rows must hold height such rows; neither is checked here.
Dots unpack(uint32_t width, uint32_t height, const Bytes &rows) {
  Dots d{width, height, Bytes(size_t{width} * height, 0)};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      d.ink[size_t{y} * width + x] = rows[size_t{y} * (width / 8) + x / 8] >> (7 - x % 8) & 1;
  return d;
}

// The single page of a stream, through the stream reader; fails the test on any problem.
Dots printed(const Bytes &stream) {
  const protocol::StreamReport report = protocol::read_protocol_stream(stream);
  // The problem text comes from the last command, which exists only if the stream gave one.
  EXPECT_TRUE(report.ok()) << (report.commands.empty() ? "no command" : report.commands.back().problem);
  EXPECT_EQ(report.pages.size(), 1u);
  // EXPECT_EQ lets the function go on, so this return keeps pages[0] from being read when there is
  // no page. The caller then gets a page of width 0 in a test that has already failed.
  if (report.pages.size() != 1) return {};
  const protocol::StreamPage &p = report.pages[0];
  EXPECT_EQ(p.filledRows, p.height);
  return unpack(p.width, p.height, p.dots);
}

// Draws a page for failure messages, cut to 120 columns and maxRows rows. On a 312-dot page two
// pictures can therefore look alike although the pages differ further right or down.
std::string picture(const Dots &d, uint32_t maxRows = 40) {
  std::string s;
  for (uint32_t y = 0; y < d.height && y < maxRows; ++y) {
    for (uint32_t x = 0; x < d.width && x < 120; ++x) s += d.ink[size_t{y} * d.width + x] ? '#' : '.';
    s += '\n';
  }
  return s;
}

struct Printer {
  const char *name;
  uint32_t odm;
  const char *maxWidth;  // what the handshake reported; "" for the variant's default
  bool narrow;           // a 96-dot printer
};

// Sets the process-wide variant and width the senders work from. An empty maxWidth overwrites a
// width left by an earlier printer, and the copy is cut to the buffer's size.
void use(const Printer &p) {
  setODMType(p.odm);
  std::snprintf(widthMaxDotStr, sizeof widthMaxDotStr, "%s", p.maxWidth);
}

// The names become test name suffixes, so they must be unique and made of letters and digits. ODM
// type 28 stands here twice because the reported width decides whether it is narrow.
// KelvoInspectDrawsThePage picks entries 0 and 3 by index as one narrow and one wide printer, so a
// new entry belongs at the end.
const Printer kPrinters[] = {
    {"Plain163", 163, "", true},   // encrypted frames, plain transfer
    {"Plain30", 30, "", true},
    {"Compressed96", 28, "96", true},
    {"Wide2592", 28, "", false},
    {"Wide384", 27, "", false},
};

// ---- The information page --------------------------------------------------------------------------

// Dot (column j, row p) of a character, straight from the font table's column layout.
bool font_dot(unsigned char ch, int j, int p) {
  // A glyph takes 24 bytes, two for each of its 12 columns: the first holds rows 0 to 7, the
  // second rows 8 to 15, top row in the highest bit. Column 3, row 10 is bit 5 of g[7]. ch must
  // lie in 0x20 to 0x7E, as the index is not checked.
  const uint8_t *g = ASCIICode12x16 + 24 * (ch - 0x20);
  return p < 8 ? (g[2 * j] >> (7 - p) & 1) != 0 : (g[2 * j + 1] >> (15 - p) & 1) != 0;
}

// The page the information texts describe, built from the page's definition.
Dots expected_info_page(const std::vector<std::string> &texts, bool narrow) {
  size_t n = 0;
  for (const auto &t : texts) n = std::max(n, t.size());
  // Six columns for the label, then one more if the count is odd. An even count of 12-dot columns
  // is a multiple of 24 dots, so a wide row fills whole bytes.
  n += 6;
  n += n % 2;
  // Each label is six characters long, which the 6 added to n relies on, and their order fixes the
  // order of the texts.
  const char *labels[] = {"TIME: ", " MAC: ", "  FW: ", "  SN: ", " APP: "};
  const uint32_t across = static_cast<uint32_t>(12 * n);
  // The text as one reads it, x along the line and y downwards: five lines of 16 dots make 80.
  std::vector<std::vector<bool>> T(across, std::vector<bool>(80, false));  // T[x][y]
  for (int l = 0; l < 5; ++l) {
    std::string line = labels[l] + texts[l];
    // Shorter lines are filled with spaces, so the loop below can read n characters from each.
    line.resize(n, ' ');
    for (size_t i = 0; i < n; ++i) {
      unsigned char ch = static_cast<unsigned char>(line[i]);
      // Replaced before the lookup, because font_dot would read outside the table for such a byte.
      if (ch < 0x20 || ch > 0x7E) ch = '?';
      for (int j = 0; j < 12; ++j)
        for (int p = 0; p < 16; ++p) T[12 * i + j][16 * l + p] = font_dot(ch, j, p);
    }
  }
  Dots d;
  // On a narrow printer the text runs along the paper, so its length becomes the page height: 26
  // columns give 96 x 312 there and 312 x 80 on a wide one.
  d.width = narrow ? 96 : across;
  d.height = narrow ? across : 80;
  d.ink.assign(size_t{d.width} * d.height, 0);
  for (uint32_t y = 0; y < d.height; ++y)
    for (uint32_t x = 0; x < d.width; ++x) {
      bool ink = false;
      // Wide pages are turned by 180 degrees, so with 26 columns page dot (0, 0) shows T[311][79].
      // Narrow pages get a quarter turn and a blank margin of 8 dots on both sides of the 80: dot
      // (8, 0) shows T[0][79] and dot (87, 0) shows T[0][0].
      if (!narrow) ink = T[across - 1 - x][79 - y];
      else if (x >= 8 && x < 88) ink = T[y][79 - (x - 8)];
      d.ink[size_t{y} * d.width + x] = ink;
    }
  return d;
}

// Time 19, MAC 17, firmware 8, serial 12 and app 5 characters: 25 columns, made 26.
const std::vector<std::string> kTexts = {"2026-12-18 19:05:33", "AA:BB:CC:DD:EE:FF", "V1.2.3.4", "KV2026123456",
                                         "3.1.0"};

// The vector is in the order of the printed lines, while the sender takes MAC, firmware, time,
// serial and app, hence the shuffled indexes. t must hold five texts.
Bytes info_page(const std::vector<std::string> &t) {
  return take(getPrintPrinterInfoData(t[1].c_str(), t[2].c_str(), t[0].c_str(), t[3].c_str(), t[4].c_str()));
}

class InfoPage : public ProtocolTest, public testing::WithParamInterface<Printer> {};

TEST_P(InfoPage, PrintsTheFiveLinesInTheFont) {
  use(GetParam());
  // Capturing starts before the stream is built, so anything the sender prints while it works is
  // caught.
  testing::internal::CaptureStdout();
  const Bytes stream = info_page(kTexts);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "standard output is the host application's";
  ASSERT_FALSE(stream.empty());
  const Dots got = printed(stream);
  const Dots want = expected_info_page(kTexts, GetParam().narrow);
  // Fixed numbers, apart from the size that expected_info_page computes: 26 columns of 12 dots are
  // 312, five lines of 16 are 80.
  EXPECT_EQ(got.width, GetParam().narrow ? 96u : 312u);
  EXPECT_EQ(got.height, GetParam().narrow ? 312u : 80u);
  EXPECT_TRUE(got == want) << "printed:\n" << picture(got) << "expected:\n" << picture(want);

  // The start frame's options: 0 for the text along the paper, 1 for the half turn.
  const auto frames = read_frames(stream, GetParam().odm);
  // These two assertions stop the test before payload bytes of a missing or different frame are
  // read.
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames[0].subCmd, 11);
  EXPECT_EQ(frames[0].payload[4], GetParam().narrow ? 0 : 1);
  EXPECT_EQ(frames[0].payload[5], 0);
  EXPECT_EQ(frames[0].payload[6], 1);
}

INSTANTIATE_TEST_SUITE_P(Printers, InfoPage, testing::ValuesIn(kPrinters),
                         [](const auto &info) { return std::string(info.param.name); });

class InfoPageText : public ProtocolTest {};

TEST_F(InfoPageText, BytesWithoutAGlyphPrintAsQuestionMarks) {
  // The bytes sit at the borders of the font's range: 0x1F and 0x7F lie just outside it, while the
  // space and the tilde, 0x20 and 0x7E, are its first and last characters and must stay.
  const std::vector<std::string> odd = {"\x01\x1F", "\x7F\x80\xFF", "", "tab\there", "~ "};
  const std::vector<std::string> asked = {"??", "???", "", "tab?here", "~ "};
  const Bytes a = info_page(odd), b = info_page(asked);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(printed(a), printed(b));
  // A missing text is an empty one.
  const Bytes missing = take(getPrintPrinterInfoData(nullptr, "FW", nullptr, nullptr, nullptr));
  const Bytes empty = take(getPrintPrinterInfoData("", "FW", "", "", ""));
  // Without this check a sender that gave nothing for missing texts would only show up as an
  // unreadable stream.
  ASSERT_FALSE(missing.empty());
  EXPECT_EQ(printed(missing), printed(empty));
}

TEST_F(InfoPageText, LinesGoToTheLog) {
  const kelvo_test::ScopedLogDir log;
  generatePix();
  info_page(kTexts);
  const auto lines = kelvo_test::log_messages(log.log());
  // Each logged line is the label and text filled with spaces to the page's 26 columns; the time
  // line needs a single one, 6 + 19 + 1.
  const std::vector<std::string> want = {"TIME: 2026-12-18 19:05:33 ", " MAC: AA:BB:CC:DD:EE:FF   ",
                                         "  FW: V1.2.3.4            ", "  SN: KV2026123456        ",
                                         " APP: 3.1.0               "};
  // Other messages may come first, so only the last five are compared; with fewer than five, end()
  // - 5 would point before the beginning.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()), want);
}

TEST(Font, ExpansionIsOneByteADotOfEveryGlyph) {
  generatePix();
  generatePix();  // the second call changes nothing
  // The expanded table keeps the column order: 192 bytes a glyph, 16 a column. Column 2, row 5 of
  // 'A' is at 192 * 33 + 37 = 6373.
  for (int ch = 0x20; ch <= 0x7E; ++ch)
    for (int j = 0; j < 12; ++j)
      for (int p = 0; p < 16; ++p)
        ASSERT_EQ(ASCIICode12x16Pix[192 * (ch - 0x20) + 16 * j + p], font_dot(static_cast<unsigned char>(ch), j, p) ? 1 : 0)
            << char(ch) << " column " << j << " row " << p;
  // Every printable glyph but the space has ink, and no two glyphs are the same.
  for (int a = 0x21; a <= 0x7E; ++a) {
    const uint8_t *ga = ASCIICode12x16 + 24 * (a - 0x20);
    EXPECT_TRUE(std::any_of(ga, ga + 24, [](uint8_t b) { return b != 0; })) << char(a);
    // Starting at a + 1 compares each pair once and never a glyph with itself.
    for (int b = a + 1; b <= 0x7E; ++b)
      EXPECT_NE(std::memcmp(ga, ASCIICode12x16 + 24 * (b - 0x20), 24), 0) << char(a) << " and " << char(b);
  }
}

// ---- The test pattern --------------------------------------------------------------------------------

struct PatternCase {
  uint32_t width, height;
  double ratio;
  // Expected rows, packed eight dots to a byte; empty when either side is 0.
  Bytes rows;
};

class RatePattern : public testing::TestWithParam<PatternCase> {};

TEST_P(RatePattern, Rows) {
  const PatternCase &c = GetParam();
  EXPECT_EQ(take(kvGetRateLinePack(c.width, c.height, c.ratio)), c.rows) << c.width << " x " << c.height << " " << c.ratio;
}

// The ratio counts in whole tenths, cut downwards: 0.125 gives one dot in ten, 0.05 none, and
// 0.999 nine, which leaves only dot 9 blank (0xBF). Ratios of 1 and above fill the row and
// negative ones leave it blank, even -3e300, which no int can hold. At width 10 the pattern also
// runs through the six dots that complete the second byte.
INSTANTIATE_TEST_SUITE_P(
    Ratios, RatePattern,
    testing::Values(PatternCase{8, 8, 0.125, {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01}},
                    PatternCase{10, 2, 0.5, {0xF8, 0x3E, 0x7C, 0x1F}},  // rows of 16 dots
                    PatternCase{16, 1, 1.0, {0xFF, 0xFF}}, PatternCase{16, 1, 7.5, {0xFF, 0xFF}},
                    PatternCase{16, 1, 0.05, {0x00, 0x00}}, PatternCase{16, 1, 0.0, {0x00, 0x00}},
                    PatternCase{16, 1, -3e300, {0x00, 0x00}}, PatternCase{16, 1, 0.1, {0x80, 0x20}},
                    PatternCase{16, 1, 0.999, {0xFF, 0xBF}}, PatternCase{0, 5, 0.5, {}},
                    PatternCase{5, 0, 0.5, {}}));

TEST(RatePattern, SlantedRunsOfTenths) {
  // k tenths: dots where (x mod 10 - y mod 10) mod 10 < k, one column further right every row.
  for (const double ratio : {0.1, 0.25, 0.3, 0.5, 0.77, 0.9}) {
    // Cut, not rounded: 0.25 gives 2 and 0.77 gives 7.
    const int k = static_cast<int>(10 * ratio);
    const Bytes rows = take(kvGetRateLinePack(37, 23, ratio));
    // 37 dots take 5 bytes a row, so the rows are unpacked as 40 dots and the added three are
    // checked too.
    ASSERT_EQ(rows.size(), 5u * 23);
    const Dots d = unpack(40, 23, rows);
    for (int y = 0; y < 23; ++y)
      for (int x = 0; x < 40; ++x)
        ASSERT_EQ(d.ink[y * 40 + x], ((x % 10 - y % 10) + 10) % 10 < k) << ratio << " at " << x << "," << y;
  }
}

class RateLineSender : public ProtocolTest, public testing::WithParamInterface<Printer> {};

TEST_P(RateLineSender, SendsTheRoundedPatternAsOnePage) {
  use(GetParam());
  const Bytes stream = take(getPrintRateLineImageData(10, 12, 3, 4, 0x0102, 5, 0.5));
  ASSERT_FALSE(stream.empty());
  const Dots got = printed(stream);
  // The sender is asked for 10 dots and rounds up to 16, so the reference is the pattern made for
  // 16.
  const Dots pattern = unpack(16, 12, take(kvGetRateLinePack(16, 12, 0.5)));
  const auto frames = read_frames(stream, GetParam().odm);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].payload[5], 4);  // option2 passed through
  if (GetParam().odm == 163 || GetParam().odm == 30) {
    // The plain transfer centres the 16-dot page on the printer's 96 dots.
    ASSERT_EQ(got.width, 96u);
    // (96 - 16) / 2 leaves 40 blank dots on the left. The compressed 96-dot printer is not in this
    // branch: its page stays 16 dots wide.
    Dots centred{96, 12, Bytes(96 * 12, 0)};
    for (uint32_t y = 0; y < 12; ++y)
      for (uint32_t x = 0; x < 16; ++x) centred.ink[y * 96 + 40 + x] = pattern.ink[y * 16 + x];
    EXPECT_TRUE(got == centred) << picture(got);
  } else {
    EXPECT_TRUE(got == pattern) << picture(got);
  }
}

INSTANTIATE_TEST_SUITE_P(Printers, RateLineSender, testing::ValuesIn(kPrinters),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Plain senders and utilities ---------------------------------------------------------------------

class Senders : public ProtocolTest {};

TEST_F(Senders, DotRowsGoOutAsGiven) {
  const Bytes rows = {0x81, 0x7E, 0x00, 0xFF, 0x18, 0x24};  // 16 x 3
  const Dots got = printed(take(getPrintData(rows.data(), 16, 3, 0, 0, 1, 1)));
  EXPECT_TRUE(got == unpack(16, 3, rows)) << picture(got);
  // Missing rows give no stream, and the block test sender gives an empty pack.
  EXPECT_EQ(getPrintData(nullptr, 16, 3, 0, 0, 1, 1).data, nullptr);
  const KVSendPack block = getPrintBlockTestImageData(7);
  EXPECT_EQ(block.data, nullptr);
  EXPECT_EQ(block.length, 0u);
}

// A, R, G, B pixels: white, with black where ink says so.
Bytes argb_page(uint32_t width, uint32_t height, const std::vector<std::pair<uint32_t, uint32_t>> &ink) {
  Bytes px(size_t{width} * height * 4, 255);
  // The + 1 steps over the alpha byte, so the pixel stays opaque and only its three colour bytes
  // turn black. Coordinates must lie inside the image.
  for (const auto &[x, y] : ink) std::fill_n(px.begin() + (size_t{y} * width + x) * 4 + 1, 3, 0);
  return px;
}

TEST_F(Senders, ImagesAreConvertedThenSent) {
  const Bytes px = argb_page(24, 5, {{0, 0}, {23, 4}, {9, 2}, {10, 2}});
  // Neither rotation changes the 24 x 5 size, on which the 15 bytes and the unpacking below
  // depend.
  for (const uint16_t rotation : {0, 180}) {
    // The conversion run on its own is the reference for what the sender prints. Its buffer
    // belongs to the caller, so it is copied and then released with free.
    uint8_t *dots = getImageData(px.data(), 24, 5, 0, 0, 0, 0, rotation);
    ASSERT_NE(dots, nullptr);
    const Dots want = unpack(24, 5, Bytes(dots, dots + 15));
    std::free(dots);
    const Dots got = printed(take(getPrintImageData(px.data(), 24, 5, 0, 0, 0, 0, rotation, 1, 0, 1, 1)));
    EXPECT_TRUE(got == want) << picture(got);
  }
  // Algorithm 12 makes the conversion fail, and the sender then returns no data, as it does for
  // missing pixels.
  EXPECT_EQ(getPrintImageData(px.data(), 24, 5, 0, 0, 12, 0, 0, 1, 0, 1, 1).data, nullptr);
  EXPECT_EQ(getPrintImageData(nullptr, 24, 5, 0, 0, 0, 0, 0, 1, 0, 1, 1).data, nullptr);
}

TEST_F(Senders, MarginsOfTheConvertedImage) {
  struct Case { uint32_t width, height; std::vector<std::pair<uint32_t, uint32_t>> ink; uint32_t algorithm;
                KVImageGap gap; };
  // Gaps are top, bottom, left, right, counted in blank dots. In the first case the ink at (3, 1)
  // of a 16 x 2 image leaves 1 row above, none below, 3 dots on the left and 16 - 1 - 3 = 12 on
  // the right. Without ink the whole height counts as top and the whole width as left.
  const Case cases[] = {
      {16, 2, {{3, 1}}, 0, {1, 0, 3, 12}},
      {16, 2, {}, 0, {2, 0, 16, 0}},                         // no ink
      {24, 7, {{0, 6}, {23, 2}}, 0, {2, 0, 0, 0}},
      {32, 4, {{5, 1}, {7, 2}}, 0, {1, 1, 5, 24}},
      {16, 2, {{3, 1}}, 12, {0, 0, 0, 0}},                   // the conversion fails
  };
  for (const Case &c : cases) {
    const Bytes px = argb_page(c.width, c.height, c.ink);
    testing::internal::CaptureStdout();
    const KVImageGap g = getImageGap(px.data(), c.width, c.height, 0, 0, c.algorithm, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ((std::array{g.topGap, g.bottomGap, g.leftGap, g.rightGap}),
              (std::array{c.gap.topGap, c.gap.bottomGap, c.gap.leftGap, c.gap.rightGap}))
        << c.width << " x " << c.height << " algorithm " << c.algorithm;
  }
  // Inverted, every dot is ink.
  const Bytes white = argb_page(16, 3, {});
  const KVImageGap inverted = getImageGap(white.data(), 16, 3, 0, 0, 0, 1);
  EXPECT_EQ(inverted.topGap + inverted.bottomGap + inverted.leftGap + inverted.rightGap, 0u);
}

TEST(Xor, EveryByteOrTheSameBufferForNothing) {
  uint8_t data[4] = {0x00, 0x0F, 0xF0, 0xAA};
  uint8_t *x = xorWithByte(data, 4, 0x5A);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(Bytes(x, x + 4), (Bytes{0x5A, 0x55, 0xAA, 0xF0}));
  // The result is a new buffer that the caller frees, and the input keeps its bytes. For length 0
  // the input pointer itself comes back, so there is nothing extra to free.
  EXPECT_EQ(data[0], 0x00);
  std::free(x);
  EXPECT_EQ(xorWithByte(data, 0, 0x5A), data);
  EXPECT_EQ(xorWithByte(nullptr, 3, 1), nullptr);
}

// ---- The page drawn by kelvo-inspect -----------------------------------------------------------------

// The PNG's pixels as ink (dark) or paper; width 0 when it cannot be read.
Dots read_png(const std::string &path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Dots d;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return d;
  // The format is set between the two reads: libpng then converts to one grey byte a pixel, and
  // PNG_IMAGE_SIZE below depends on it.
  image.format = PNG_FORMAT_GRAY;
  Bytes grey(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr)) return d;
  // The size is filled in only after a complete read, so both failure returns leave width 0.
  d.width = image.width;
  d.height = image.height;
  for (const uint8_t g : grey) d.ink.push_back(g < 128 ? 1 : 0);
  return d;
}

TEST_F(InfoPageText, KelvoInspectDrawsThePage) {
  const TempDir dir;
  const std::string inspect = std::string(KELVO_BINARY_DIR) + "/tools/kelvo-inspect/kelvo-inspect";
  for (const Printer &p : {kPrinters[0], kPrinters[3]}) {
    use(p);
    const Bytes stream = info_page(kTexts);
    ASSERT_TRUE(kelvo_test::write_file(dir.file("info.bin"), stream));
    // The quotes keep paths with spaces whole. The -o value is a stem, to which the tool adds the
    // page number and .png.
    const std::string cmd = "'" + inspect + "' -q -o '" + dir.file(p.name) + "' '" + dir.file("info.bin") + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << p.name;
    const std::string png_path = dir.file(std::string(p.name) + "-1.png");
    const Dots png = read_png(png_path);
    EXPECT_TRUE(png == expected_info_page(kTexts, p.narrow)) << p.name << "\n" << picture(png);
    // KELVO_UPDATE_DOCS=1 refreshes the README's pictures.
    const std::string docs = std::string(KELVO_SOURCE_DIR) + "/docs/info-page-" + (p.narrow ? "96" : "wide") + ".png";
    // The docs picture is written before the comparison below, which then reads the new file.
    if (std::getenv("KELVO_UPDATE_DOCS") != nullptr) {
      ASSERT_TRUE(kelvo_test::write_file(docs, kelvo_test::read_file(png_path)));
    }
    // Dots are compared, not file bytes, so a PNG compressed differently still matches.
    EXPECT_TRUE(read_png(docs) == png) << docs << " is out of date: run this test with KELVO_UPDATE_DOCS=1";
  }
}

}  // namespace
}  // namespace kelvo::test
