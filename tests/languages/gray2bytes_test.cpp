// Grey page to packed rows: every fixed mode against a reference written here from the mode's
// rule, the bit order, and the library modes' flag words.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image/reference.h"
#include "kelvo/image.h"
#include "kelvo/languages.h"
#include "support/address_space.h"
#include "support/fixtures.h"

namespace {

// The log goes to a private directory, never to the system's.
const std::string log_dir = kelvo_test::private_log_dir();

// Sends the log to this file's directory afresh (other tests may have moved it).
void use_own_log() {
  closeDebugLog();
  setenv("KELVO_LOG_DIR", log_dir.c_str(), 1);
}

std::string log_text() {
  std::ifstream in(log_dir + "/MxxLog.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Mode 2 prints with the dispersed matrix whose 0 is raised to 1, mode 3 with the clustered one.
int matrix_a(int y, int x) { return y == 0 && x == 0 ? 1 : kvref::kDispersed8[y][x]; }

// 16 x 16 Bayer value from the bits of (row, column): bit 3 - k of each picks a cell of
// [[0, 2], [3, 1]] weighted 4^k; the one 255 becomes 254.
int matrix_c(int row, int col) {
  static constexpr int cell[2][2] = {{0, 2}, {3, 1}};
  int v = 0;
  for (int k = 0, scale = 1; k < 4; ++k, scale *= 4) {
    v += scale * cell[(row >> (3 - k)) & 1][(col >> (3 - k)) & 1];
  }
  return (row == 15 && col == 0) ? 254 : v;
}

bool reference_dot(uint32_t mode, int g, int x, int y) {
  switch (mode) {
    case 0: return g <= 128;
    case 2: return g / 4 < matrix_a(y % 8, x % 8);
    case 3: return g / 4 < kvref::kClustered8[y % 8][x % 8];
    case 4: return g < matrix_c(x % 16, y % 16);
    default: return g <= 160;
  }
}

bool dot_at(const std::vector<uint8_t> &rows, uint32_t widthBytes, int x, int y) {
  return (rows[y * widthBytes + x / 8] >> (7 - x % 8)) & 1;
}

std::vector<uint8_t> convert(const std::vector<uint8_t> &gray, uint32_t widthBytes, uint32_t height,
                             uint32_t mode) {
  std::vector<uint8_t> rows(size_t{widthBytes} * height, 0);
  Gray2Bytes(gray.data(), rows.data(), widthBytes, height, mode);
  return rows;
}

TEST(MatrixC, RowsAsPrinted) {
  const int first[16] = {0, 128, 32, 160, 8, 136, 40, 168, 2, 130, 34, 162, 10, 138, 42, 170};
  const int last[16] = {254, 127, 223, 95, 247, 119, 215, 87, 253, 125, 221, 93, 245, 117, 213, 85};
  for (int c = 0; c < 16; ++c) {
    EXPECT_EQ(matrix_c(0, c), first[c]) << c;
    EXPECT_EQ(matrix_c(15, c), last[c]) << c;
  }
}

// Every grey level on a page of 3 x 16 pixels by 19 rows (an odd byte count and rows past one
// matrix tile), every fixed mode, checked dot by dot.
class FixedMode : public testing::TestWithParam<uint32_t> {};

TEST_P(FixedMode, MatchesTheRuleAtEveryLevelAndCell) {
  const uint32_t mode = GetParam();
  constexpr uint32_t kWidthBytes = 5, kHeight = 19;
  for (int g = 0; g < 256; ++g) {
    const std::vector<uint8_t> gray(kWidthBytes * 8 * kHeight, static_cast<uint8_t>(g));
    const auto rows = convert(gray, kWidthBytes, kHeight, mode);
    for (int y = 0; y < static_cast<int>(kHeight); ++y) {
      for (int x = 0; x < static_cast<int>(kWidthBytes * 8); ++x) {
        ASSERT_EQ(dot_at(rows, kWidthBytes, x, y), reference_dot(mode, g, x, y))
            << "mode " << mode << " grey " << g << " at (" << x << ", " << y << ")";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FixedMode, testing::Values(0u, 1u, 2u, 3u, 4u, 5u));

struct CountCase {
  uint32_t mode;
  uint8_t grey;
  int dots_per_tile;  // dots in one 16 x 16 tile
};

class DotCount : public testing::TestWithParam<CountCase> {};

TEST_P(DotCount, OnAUniformTile) {
  const CountCase c = GetParam();
  const std::vector<uint8_t> gray(16 * 16, c.grey);
  const auto rows = convert(gray, 2, 16, c.mode);
  int dots = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) dots += dot_at(rows, 2, x, y);
  EXPECT_EQ(dots, c.dots_per_tile);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, DotCount, testing::Values(
    CountCase{0, 128, 256}, CountCase{0, 129, 0},     // g <= 128
    CountCase{1, 160, 256}, CountCase{1, 161, 0},     // g <= 160
    CountCase{5, 160, 256}, CountCase{5, 161, 0},
    CountCase{2, 3, 256}, CountCase{2, 252, 0},       // A holds 1 twice and at most 63
    CountCase{3, 128, 4 * 31},                        // 31 cells of B exceed 32
    CountCase{4, 254, 0}, CountCase{4, 253, 2},       // 254 twice in C, no 255
    CountCase{4, 255, 0}));

TEST(Gray2Bytes, LeftmostPixelIsTheHighBit) {
  std::vector<uint8_t> gray(16, 255);
  gray[0] = 0;
  for (uint32_t mode : {0u, 1u}) {
    EXPECT_EQ(convert(gray, 2, 1, mode), (std::vector<uint8_t>{0x80, 0x00})) << mode;
  }
  gray[0] = 255;
  gray[15] = 0;
  EXPECT_EQ(convert(gray, 2, 1, 0), (std::vector<uint8_t>{0x00, 0x01}));
}

TEST(Gray2Bytes, RowsFollowEachOtherWithoutGaps) {
  // Row y is black only at pixel y of a 2-byte row.
  std::vector<uint8_t> gray(16 * 3, 255);
  for (int y = 0; y < 3; ++y) gray[y * 16 + y * 5] = 0;
  EXPECT_EQ(convert(gray, 2, 3, 0), (std::vector<uint8_t>{0x80, 0x00, 0x04, 0x00, 0x00, 0x20}));
}

// The log of one call, in order: the fixed modes' own texts end in CR LF, so an empty line follows.
TEST(Gray2Bytes, LogLinesInOrder) {
  struct Case {
    uint32_t mode;
    std::vector<std::string> lines;
  } cases[] = {
      {3, {"Gray2Bytes:3\r\n", "Gray2Bytes - old\r\n", "Gray2Bytes: Enter function\r\n\r\n",
           "Gray2Bytes: Exit function11\r\n\r\n"}},
      {7, {"Gray2Bytes:7\r\n", "Gray2Bytes - new\r\n", "KVImageAlgoImage\r\n", "getPrintData\r\n"}},
      {8, {"Gray2Bytes:8\r\n", "Gray2Bytes - new\r\n", "KVImageAlgoTextImageMixed\r\n", "getPrintData\r\n"}},
  };
  for (const Case &c : cases) {
    use_own_log();
    convert(std::vector<uint8_t>(16 * 2, 100), 2, 2, c.mode);
    const std::string log = log_text();
    size_t at = 0;
    for (const std::string &line : c.lines) {
      const size_t found = log.find(" " + line, at);  // after the time stamp
      ASSERT_NE(found, std::string::npos) << "mode " << c.mode << ": " << line << " in\n" << log;
      at = found + line.size();
    }
  }
}

TEST(OldGray2Bytes, UnknownModeBehavesAsFive) {
  std::vector<uint8_t> gray(8);
  for (int x = 0; x < 8; ++x) gray[x] = static_cast<uint8_t>(157 + x);  // 157 ... 164
  for (uint32_t mode : {5u, 6u, 99u, 0xFFFFFFFFu}) {
    std::vector<uint8_t> rows(1, 0);
    old_Gray2Bytes(gray.data(), rows.data(), 1, 1, mode);
    EXPECT_EQ(rows[0], 0xF0) << mode;  // 157 to 160 print
  }
}

// A 64 x 40 page: text rows, a white gap, a grey ramp like a photo, a gap, grey text.
std::vector<uint8_t> mixed_page() {
  std::vector<uint8_t> px(64 * 40, 255);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 64; ++x) {
      uint8_t &p = px[y * 64 + x];
      if (y < 10 && (x % 9 == 2 || y == 4)) p = 0;                       // strokes
      if (y >= 15 && y < 30) p = static_cast<uint8_t>(40 + 2 * x + y);   // ramp
      if (y >= 34 && x % 5 == 1) p = 90;                                 // grey strokes
    }
  }
  return px;
}

// Level after a table step of the library, for every grey value (the tables are checked on
// their own in the image tests).
std::vector<uint8_t> table_of(uint32_t (*step)(KVImage *)) {
  std::vector<uint8_t> ramp(256);
  for (int v = 0; v < 256; ++v) ramp[v] = static_cast<uint8_t>(v);
  KVImage band{16, 16, nullptr, ramp.data(), nullptr};
  step(&band);
  return ramp;
}

TEST(LibraryModes, TextAndUnknownModesThresholdAt160) {
  use_own_log();
  std::vector<uint8_t> gray(16 * 2);
  for (size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<uint8_t>(150 + i);  // 150 ... 181
  // 150 ... 159 print; 160 is paper here, unlike modes 1 and 5.
  const std::vector<uint8_t> expected = {0xFF, 0xC0, 0x00, 0x00};
  for (uint32_t mode : {6u, 9u, 200u, static_cast<uint32_t>(int16_t{-1})}) {
    EXPECT_EQ(convert(gray, 2, 2, mode), expected) << mode;
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("Gray2Bytes:-1\r\n"), std::string::npos);
  EXPECT_NE(log.find("Gray2Bytes - new\r\n"), std::string::npos);
  EXPECT_NE(log.find("KVImageAlgoText\r\n"), std::string::npos);
  EXPECT_NE(log.find("unknow\r\n"), std::string::npos);
  EXPECT_NE(log.find("getPrintData\r\n"), std::string::npos);
}

TEST(LibraryModes, OutputIsOverwritten) {
  const std::vector<uint8_t> gray(16, 255);
  std::vector<uint8_t> rows(2, 0xAB);
  Gray2Bytes(gray.data(), rows.data(), 2, 1, 6);
  EXPECT_EQ(rows, (std::vector<uint8_t>{0, 0}));
}

// Runs the page until the clock stays in one second, so the jittered dithers' seed is known.
template <typename Reference>
void expect_jittered(const std::vector<uint8_t> &page, uint32_t widthBytes, uint32_t height, uint32_t mode,
                     Reference reference) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const auto before = static_cast<uint32_t>(std::time(nullptr));
    const auto rows = convert(page, widthBytes, height, mode);
    if (static_cast<uint32_t>(std::time(nullptr)) != before) continue;
    EXPECT_EQ(rows, reference(before)) << "mode " << mode;
    return;
  }
  FAIL() << "the clock kept changing seconds";
}

TEST(LibraryModes, PictureModeIsOneSerpentineJitteredAtkinsonBand) {
  const auto page = mixed_page();
  expect_jittered(page, 8, 40, 7, [&](uint32_t clock) {
    kvref::Rand r{clock};
    return kvref::pack(kvref::diffusion(page, 64, 40, kvref::kAtkinson, 1, &r), 160);
  });
}

TEST(LibraryModes, MixedModeTreatsEachBandByItsKind) {
  const auto page = mixed_page();
  const auto darken = table_of(KVImageBrightnessReduce);
  const auto lighten = table_of(KVImageBrightnessIncrease);
  const std::vector<int> runs = kvref::runs(page, 64, 40);
  ASSERT_EQ(runs, (std::vector<int>{10, 5, 15, 4, 6}));
  int kinds = 0;  // text bands seen, to be sure both paths run
  expect_jittered(page, 8, 40, 8, [&](uint32_t clock) {
    std::vector<uint8_t> out;
    size_t row = 0;
    kinds = 0;
    for (int rows : runs) {
      std::vector<uint8_t> band(page.begin() + row * 64, page.begin() + (row + rows) * 64);
      const auto &table = kvref::is_text(band) ? darken : lighten;
      for (uint8_t &p : band) p = table[p];
      if (kvref::is_text(band)) {
        band = kvref::text_dither(band, 64, rows);
        ++kinds;
      } else {
        kvref::Rand r{clock};  // every jittered band reseeds from the clock
        band = kvref::diffusion(band, 64, rows, kvref::kAtkinson, 1, &r);
      }
      out.insert(out.end(), band.begin(), band.end());
      row += rows;
    }
    return kvref::pack(out, 160);
  });
  EXPECT_GT(kinds, 0);
  EXPECT_LT(kinds, 5);
}

#if !defined(__SANITIZE_ADDRESS__)
// Runs in a child: limits its address space to `headroom` bytes more than it uses, converts a
// 64 MiB page in mode 8, and exits 0 when the output is blank and `logged` is in the log.
[[noreturn]] void convert_without_memory(rlim_t headroom, const char *logged) {
  use_own_log();
  constexpr uint32_t kWidthBytes = 1024, kHeight = 8192;  // a 64 MiB page
  std::vector<uint8_t> gray(size_t{kWidthBytes} * 8 * kHeight, 0);
  std::vector<uint8_t> rows(size_t{kWidthBytes} * kHeight, 0xAB);
  if (!kvtest::limit_address_space(headroom)) std::_Exit(2);
  Gray2Bytes(gray.data(), rows.data(), kWidthBytes, kHeight, 8);
  for (uint8_t b : rows) {
    if (b != 0) std::_Exit(3);
  }
  std::_Exit(log_text().find(logged) != std::string::npos ? 0 : 4);
}

// When the library cannot run the output stays blank (no dots) and the failure is logged: when
// the page cannot be copied into a record, and when the conversion fails after it (cutting the
// bands needs another copy).
TEST(LibraryModesDeathTest, FailureLeavesThePageBlank) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(convert_without_memory(rlim_t{16} << 20, "Gray2Bytes - out of memory"), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(convert_without_memory(rlim_t{96} << 20, "image processing failed, status 2: page left blank"),
              testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
