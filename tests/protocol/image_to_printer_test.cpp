// Image to printer data: every algorithm on a real page, checked by what the printer would print
// (dots on black, none on paper, the 180° turn, the inversion), the grey page path against the
// four-byte path, the hand-worked values, and failures kept off standard output.
#include <algorithm>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo/image.h"
#include "kelvo/protocol.h"
#include "protocol_fixture.h"
#include "support/support.h"

namespace kelvo::test {
namespace {

struct GreyPage {
  uint32_t width = 0, height = 0;
  Bytes grey;
  uint8_t at(int64_t x, int64_t y) const { return grey[static_cast<size_t>(y) * width + x]; }
};

// The label of the benchmarks when it has been rendered (cut to whole bytes), else a label of the
// same kind drawn by the tests: frame, bars, a grey wedge and a fine texture.
GreyPage real_page() {
  GreyPage p;
  const char *path = KELVO_SOURCE_DIR "/build/bench-fixtures/label-4x6-203-w8.ras";
  const int fd = open(path, O_RDONLY);
  if (fd >= 0) {
    cups_raster_t *r = cupsRasterOpen(fd, CUPS_RASTER_READ);
    cups_page_header2_t h;
    if (r != nullptr && cupsRasterReadHeader2(r, &h) && h.cupsBitsPerPixel == 8) {
      p.width = h.cupsWidth / 8 * 8;
      p.height = h.cupsHeight;
      Bytes line(h.cupsBytesPerLine);
      for (uint32_t y = 0; y < p.height; ++y) {
        if (cupsRasterReadPixels(r, line.data(), h.cupsBytesPerLine) != h.cupsBytesPerLine) break;
        p.grey.insert(p.grey.end(), line.begin(), line.begin() + p.width);
      }
    }
    if (r != nullptr) cupsRasterClose(r);
    close(fd);
    // The rendered label serves only when it has solid black and paper to judge the dots by.
    const auto solid_black = std::count(p.grey.begin(), p.grey.end(), uint8_t{0});
    const auto paper = std::count(p.grey.begin(), p.grey.end(), uint8_t{255});
    if (p.grey.size() == size_t{p.width} * p.height && solid_black > 10000 && paper > 10000) return p;
  }
  // Drawn: a frame and bars wide enough to hold solid black, a grey wedge, a fine texture.
  p.width = 832;
  p.height = 1200;
  p.grey.assign(size_t{p.width} * p.height, 255);
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      uint8_t v = 255;
      if (x < 16 || y < 16 || x >= p.width - 16 || y >= p.height - 16) v = 0;
      else if (y < p.height / 3) v = (x / 24) % 2 == 0 ? 0 : 255;
      else if (y < 2 * p.height / 3) v = static_cast<uint8_t>(x * 255u / (p.width - 1));
      else v = (x / 3 + y / 3) % 4 == 0 ? 0 : 255;
      p.grey[size_t{y} * p.width + x] = v;
    }
  return p;
}

Bytes four_bytes(const GreyPage &p) {
  Bytes argb(p.grey.size() * 4);
  for (size_t i = 0; i < p.grey.size(); ++i) std::memset(argb.data() + i * 4, p.grey[i], 4);
  return argb;
}

Bytes take_dots(uint8_t *dots, size_t n) {
  if (dots == nullptr) return {};
  Bytes b(dots, dots + n);
  std::free(dots);
  return b;
}

// The dots of one conversion, the C library's generator seeded alike for every call.
Bytes convert(const Bytes &argb, const GreyPage &p, uint32_t algorithm, uint8_t invert, uint16_t rotation) {
  std::srand(7);
  return take_dots(getImageData(argb.data(), p.width, p.height, p.width, p.height, algorithm, invert, rotation),
                   size_t{p.width} * p.height / 8);
}

bool dot(const Bytes &dots, uint32_t width, uint32_t x, uint32_t y) {
  return dots[(size_t{y} * width + x) / 8] & (0x80 >> (x % 8));
}

// Pixels whose 9 x 9 neighbourhood is all one level.
bool solid(const GreyPage &p, uint32_t x, uint32_t y, uint8_t level) {
  if (x < 4 || y < 4 || x + 4 >= p.width || y + 4 >= p.height) return false;
  for (int dy = -4; dy <= 4; ++dy)
    for (int dx = -4; dx <= 4; ++dx)
      if (p.at(x + dx, y + dy) != level) return false;
  return true;
}

Bytes turned(const Bytes &dots) {
  Bytes t(dots.rbegin(), dots.rend());
  for (auto &b : t) b = priva_invertHex(b);
  return t;
}

class ImageToPrinter : public ProtocolTest {
 protected:
  static void SetUpTestSuite() {
    page_ = new GreyPage(real_page());
    argb_ = new Bytes(four_bytes(*page_));
  }
  static void TearDownTestSuite() {
    delete page_;
    delete argb_;
  }
  static GreyPage *page_;
  static Bytes *argb_;
};
GreyPage *ImageToPrinter::page_ = nullptr;
Bytes *ImageToPrinter::argb_ = nullptr;

TEST_F(ImageToPrinter, EveryAlgorithmPrintsTheDarkAndLeavesThePaper) {
  const GreyPage &p = *page_;
  for (uint32_t algorithm = 0; algorithm < 12; ++algorithm) {
    SCOPED_TRACE("algorithm " + std::to_string(algorithm));
    const Bytes dots = convert(*argb_, p, algorithm, 0, 0);
    ASSERT_EQ(dots.size(), size_t{p.width} * p.height / 8);
    uint64_t black = 0, black_dots = 0, paper_dots = 0;
    for (uint32_t y = 0; y < p.height; ++y)
      for (uint32_t x = 0; x < p.width; ++x) {
        if (solid(p, x, y, 0)) ++black, black_dots += dot(dots, p.width, x, y);
        if (solid(p, x, y, 255)) paper_dots += dot(dots, p.width, x, y);
      }
    ASSERT_GT(black, 1000u);
    EXPECT_GE(black_dots * 10, black * 9) << black_dots << " dots on " << black << " black pixels";
    EXPECT_EQ(paper_dots, 0u);

    // The page-level steps: the inversion complements, the 180° turn reverses bytes and bits;
    // the A4 conversions apply neither.
    const bool a4 = algorithm == 9 || algorithm == 10;
    Bytes inverted = dots;
    for (auto &b : inverted) b = static_cast<uint8_t>(~b);
    EXPECT_EQ(convert(*argb_, p, algorithm, 1, 0), a4 ? dots : inverted);
    EXPECT_EQ(convert(*argb_, p, algorithm, 0, 180), a4 ? dots : turned(dots));
    EXPECT_EQ(convert(*argb_, p, algorithm, 1, 180), a4 ? dots : turned(inverted));
    EXPECT_EQ(convert(*argb_, p, algorithm, 0, 90), dots) << "only 180 turns the page";
  }
  EXPECT_EQ(getImageData(argb_->data(), p.width, p.height, 0, 0, 12, 0, 0), nullptr);
}

// The print job converts its grey canvas without building the four-byte page; the dots are the
// same for every algorithm, turned or not.
TEST_F(ImageToPrinter, GreyPagesGiveTheDotsOfTheirFourBytePages) {
  const GreyPage &p = *page_;
  for (uint32_t algorithm = 0; algorithm < 12; ++algorithm) {
    for (uint16_t rotation : {0, 180}) {
      std::srand(7);
      const Bytes grey = take_dots(driveGetDataFromGrayImage(p.grey.data(), p.width, p.height, rotation, algorithm),
                                   size_t{p.width} * p.height / 8);
      EXPECT_EQ(grey, convert(*argb_, p, algorithm, 0, rotation)) << "algorithm " << algorithm << ", " << rotation;
    }
  }
  EXPECT_EQ(driveGetDataFromGrayImage(nullptr, 8, 8, 0, 0), nullptr);
  EXPECT_EQ(driveGetDataFromGrayImage(p.grey.data(), 0, 8, 0, 0), nullptr);
  EXPECT_EQ(driveGetDataFromGrayImage(p.grey.data(), 8, 8, 0, 12), nullptr);
}

// R, G, B, A pages go through algorithm 5 with the bytes reordered to A, R, G, B.
TEST_F(ImageToPrinter, RgbaPagesTakeAlgorithmFive) {
  const GreyPage &p = *page_;
  Bytes rgba(p.grey.size() * 4), argb(p.grey.size() * 4);
  for (size_t i = 0; i < p.grey.size(); ++i) {
    const uint8_t g = p.grey[i], r = static_cast<uint8_t>(g / 2 + i % 7), a = static_cast<uint8_t>(i);
    const uint8_t px[4] = {r, g, g, a};
    std::memcpy(rgba.data() + i * 4, px, 4);
    const uint8_t reordered[4] = {a, r, g, g};
    std::memcpy(argb.data() + i * 4, reordered, 4);
  }
  std::srand(7);
  const Bytes got = take_dots(driveGetDataFromRGBAImage(rgba.data(), p.width, p.height, 180), p.grey.size() / 8);
  EXPECT_EQ(got, convert(argb, p, 5, 0, 180));
  EXPECT_EQ(driveGetDataFromRGBAImage(nullptr, 8, 8, 0), nullptr);
}

Bytes argb_row(std::initializer_list<uint8_t> levels) {
  Bytes px;
  for (uint8_t v : levels) px.insert(px.end(), {255, v, v, v});
  return px;
}

TEST_F(ImageToPrinter, HandWorkedValues) {
  EXPECT_EQ(priva_invertHex(0x01), 0x80);
  EXPECT_EQ(priva_invertHex(0xB0), 0x0D);

  // 16 x 1, the first pixel black: 80 00, turned 00 01.
  Bytes one = argb_row({0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255});
  EXPECT_EQ(take_dots(getImageData(one.data(), 16, 1, 16, 1, 0, 0, 0), 2), (Bytes{0x80, 0x00}));
  EXPECT_EQ(take_dots(getImageData(one.data(), 16, 1, 16, 1, 0, 0, 180), 2), (Bytes{0x00, 0x01}));

  // White inverted: all dots with algorithm 0, none with algorithm 9 (which ignores invert).
  const Bytes white(8 * 4 * 4, 255);
  EXPECT_EQ(take_dots(getImageData(white.data(), 8, 4, 8, 4, 0, 1, 0), 4), Bytes(4, 0xFF));
  EXPECT_EQ(take_dots(getImageData(white.data(), 8, 4, 8, 4, 9, 1, 0), 4), Bytes(4, 0x00));

  // Threshold 142 by default, 222 after setThreshold: the grey of 223 truncates to 222.
  const Bytes levels = argb_row({142, 143, 222, 223, 224, 0, 255, 200});
  EXPECT_EQ(take_dots(getImageData(levels.data(), 8, 1, 8, 1, 0, 0, 0), 1), Bytes{0xC4});
  setThreshold(222);
  EXPECT_EQ(take_dots(getImageData(levels.data(), 8, 1, 8, 1, 0, 0, 0), 1), Bytes{0xF5});

  // The preview: 0xA0 is black, white, black, then five white pixels, all opaque.
  const Bytes a0 = argb_row({0, 255, 0, 255, 255, 255, 255, 255});
  const Bytes picture = take(getRGBAImageData(a0.data(), 8, 1, 8, 1, 0, 0, 0));
  Bytes want;
  for (int i = 0; i < 8; ++i) {
    const uint8_t v = (i == 0 || i == 2) ? 0 : 255;
    want.insert(want.end(), {v, v, v, 255});
  }
  EXPECT_EQ(picture, want);
  EXPECT_TRUE(take(getRGBAImageData(a0.data(), 8, 1, 8, 1, 12, 0, 0)).empty());

  EXPECT_EQ(getImageData(nullptr, 8, 1, 8, 1, 0, 0, 0), nullptr);
  EXPECT_EQ(getImageData(a0.data(), 0, 1, 8, 1, 0, 0, 0), nullptr);
  EXPECT_EQ(getImageData(a0.data(), 8, 0, 8, 1, 4, 0, 0), nullptr);
}

// A width that is no multiple of 8: the threshold packer writes rows of whole bytes, which the dot
// page has room for (the sanitizer build checks); the first row reads as the pixels say.
TEST_F(ImageToPrinter, NarrowPagesStayInsideTheDotPage) {
  Bytes page;
  for (int y = 0; y < 5; ++y) {
    const Bytes row = argb_row({0, 255, 255, 255, 255, 255, 255, 255, 255, 0});
    page.insert(page.end(), row.begin(), row.end());
  }
  for (uint32_t algorithm : {0u, 1u}) {
    uint8_t *dots = getImageData(page.data(), 10, 5, 10, 5, algorithm, 0, 0);
    ASSERT_NE(dots, nullptr);
    EXPECT_EQ(dots[0], 0x80);
    EXPECT_EQ(dots[1] & 0x40, 0x40) << "the tenth pixel of the first row";
    std::free(dots);
  }
}

// In a child process: standard output to a file, an address-space limit that leaves room for the
// grey copy of the page and little more, one conversion in mode 5 (whose text dither needs a
// window of rows); exits 0 when it gave no dots.
[[noreturn, maybe_unused]] void convert_near_the_limit(const Bytes &argb, uint32_t w, uint32_t h, const std::string &out) {
  if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::exit(3);
  mallopt(M_MMAP_THRESHOLD, 64 << 10);  // blocks from 64 KB on take new address space, also after frees
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  const uint64_t room = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + uint64_t{w} * h + (64u << 10);
  const rlimit limit{room, room};
  setrlimit(RLIMIT_AS, &limit);
  uint8_t *dots = getImageData(argb.data(), w, h, w, h, 5, 0, 0);
  std::fflush(stdout);
  std::exit(dots == nullptr ? 0 : 2);
}

// A conversion that runs out of memory says so on standard error and in the log, never on
// standard output (the printer's data), and gives no dots.
TEST_F(ImageToPrinter, FailuresStayOffStandardOutput) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#else
  kelvo_test::TempDir dir;
  const std::string out = dir.file("stdout");
  // A picture page: the text dither of mode 5 finds no room for its rows.
  const uint32_t w = 2048, h = 2048;
  Bytes argb(size_t{w} * h * 4);
  for (size_t i = 0; i < argb.size(); ++i) argb[i] = static_cast<uint8_t>(64 + (i / 4 * 37) % 128);
  // The child starts afresh (re-run, not forked), so its heap holds no free space of earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(convert_near_the_limit(argb, w, h, out), testing::ExitedWithCode(0), "图像二值化错误: -1");
  EXPECT_EQ(kelvo_test::read_text(out), "");
#endif
}

}  // namespace
}  // namespace kelvo::test
