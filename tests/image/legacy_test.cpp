// The older converters against plain step-by-step references written here: the contrast-preserving
// grey (its permutation reproduced from the clock seed), palette bitmaps, thresholds and ordered
// matrices, error diffusions and the Atkinson dither.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "image_test_util.h"
#include "reference.h"
#include "kelvo/image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The fixed seed gives the same bytes on each run with the same standard library, so a failure can
// be repeated. The distribution draws int because the standard does not allow it for uint8_t.
Bytes random_bytes(size_t n, uint32_t seed, int lo = 0, int hi = 255) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  Bytes b(n);
  for (auto &v : b) v = static_cast<uint8_t>(d(rng));
  return b;
}

// Takes over a malloc'ed result and frees it at the end of the scope. It must not be copied, as
// both copies would free the same pointer. A null result reads as an empty vector, so a comparison
// fails instead of crashing; n is not checked against the buffer.
struct Owned {
  uint8_t *p;
  explicit Owned(uint8_t *q) : p(q) {}
  ~Owned() { std::free(p); }
  Bytes bytes(size_t n) const { return p ? Bytes(p, p + n) : Bytes{}; }
};

// ---- Contrast-preserving grey, as a literal sequence of its steps --------------------------------

// The candidate table built from its description: tenths, w1 outer, w2 inner, nearest f32 of the
// decimal text.
std::vector<std::array<float, 3>> candidates() {
  // The loops give 11 + 10 + ... + 1 = 66 rows, each adding up to ten tenths. The order matters
  // because ties go to the lower index: row 0 is (0, 0, 1), and row 36 = 11 + 10 + 9 + 6 is (0.3,
  // 0.6, 0.1).
  std::vector<std::array<float, 3>> c;
  for (int a = 0; a <= 10; ++a)
    for (int b = 0; b <= 10 - a; ++b) {
      // Parsing the decimal text gives the nearest float, where a product such as 3 * 0.1f could
      // round differently. Ten tenths would read as "0.10", so the callers replace that case by
      // 1.0f.
      const auto f = [](int tenths) { return std::strtof(("0." + std::to_string(tenths)).c_str(), nullptr); };
      c.push_back({a == 10 ? 1.0f : f(a), b == 10 ? 1.0f : f(b), 10 - a - b == 10 ? 1.0f : f(10 - a - b)});
    }
  return c;
}

// The permutation of n drawn after srand(seed).
std::vector<int> permutation(int n, unsigned seed) {
  // Draws without repeats: the last unused entry fills the gap of the one taken. For n = 3 and a
  // first r of 0, out[0] is 0 and the pool becomes 2, 1. One rand call per entry, in this order,
  // is needed to follow the library's sequence.
  std::srand(seed);
  std::vector<int> pool(n), out(n);
  for (int i = 0; i < n; ++i) pool[i] = i;
  for (int i = 0; i < n; ++i) {
    // The modulus runs from n down to 1, so it is never zero.
    const int r = std::rand() % (n - i);
    out[i] = pool[r];
    pool[r] = pool[n - 1 - i];
  }
  return out;
}

// The chosen table row travels with the pixels so that a failing comparison can name it.
struct Decolourised {
  int candidate;
  Bytes grey;
};

// Scores the 66 weight rows on a small copy of the picture, then converts the full picture with
// the winner. stride counts bytes and may include padding, and bpp is 24 or 32. A null light means
// the plain conversion. Float and double are mixed on purpose of equality: changing a type may
// change a rounding and then the chosen row.
Decolourised reference_grey(int rows, int cols, int stride, const Bytes &px, int bpp, unsigned seed,
                            const float *light = nullptr) {
  const auto wei = candidates();
  const float sigma = 0.05f;
  // Scales to about 64 x 64 pixels with the proportions kept: 200 x 200 gives 0.32 and 64 x 64,
  // while 2 x 3 grows to 52 x 78. A very flat picture can round to no rows at all, which leaves n
  // at 0.
  const float s = 64.0f / std::sqrt(static_cast<float>(rows * cols));
  const int rowsS = static_cast<int>(s * rows + 0.5);
  const int colsS = static_cast<int>(s * cols + 0.5);
  const int n = rowsS * colsS;
  const int bytes = bpp / 8;
  std::vector<std::array<float, 3>> small(n), d(n);
  for (int i = 0; i < rowsS; ++i)
    for (int j = 0; j < colsS; ++j) {
      // Integer division picks the source pixel at or before the scaled position. As i < rowsS,
      // the row stays below rows, and the column likewise. The stored order is byte 2, 1, 0,
      // matching w1, w2, w3.
      const uint8_t *p = &px[(i * rows / rowsS) * stride + (j * cols / colsS) * bytes];
      small[i * colsS + j] = {p[2] / 255.0f, p[1] / 255.0f, p[0] / 255.0f};
    }
  const std::vector<int> perm = n > 0 ? permutation(n, seed) : std::vector<int>{};
  // Each small pixel is compared with the one the permutation gives it, so n pairs stand for the
  // contrasts of the whole picture.
  for (int k = 0; k < n; ++k)
    for (int c = 0; c < 3; ++c) d[k][c] = small[k][c] - small[perm[k]][c];
  // delta is the colour distance of a pair, without a sign, that the grey difference should
  // reproduce.
  std::vector<float> delta(n);
  for (int k = 0; k < n; ++k)
    delta[k] = std::sqrt(d[k][0] * d[k][0] + d[k][1] * d[k][1] + d[k][2] * d[k][2]) / std::sqrt(2.0f);
  std::vector<double> score(66);
  for (int c = 0; c < 66; ++c) {
    double sum = 0;
    for (int k = 0; k < n; ++k) {
      // l is the grey difference under this candidate. The two terms below peak at l = -delta and
      // l = delta, so a pair scores well when its contrast survives in either direction.
      const float l = d[k][0] * wei[c][0] + d[k][1] * wei[c][1] + d[k][2] * wei[c][2];
      const float a = -((l + delta[k]) * (l + delta[k])) / (sigma * sigma);
      const float b = -((l - delta[k]) * (l - delta[k])) / (sigma * sigma);
      // The exponentials are taken in double, where large negative arguments reach zero later than
      // in float. Each logarithm is then narrowed to float before it joins the double sum.
      const float e = static_cast<float>(std::log(std::exp(static_cast<double>(a)) + std::exp(static_cast<double>(b))));
      sum += e;
    }
    // With n = 0 this is 0.0 / 0, a NaN, which loses every comparison below and leads to the
    // fallback row.
    score[c] = sum / n;
  }
  // best is a float, so a kept score is rounded before the next one is compared with it. The
  // strict comparison leaves the first of equal scores in place, and a score of minus infinity
  // never beats the start value.
  float best = -FLT_MAX;
  int chosen = -1;
  for (int c = 0; c < 66; ++c)
    if (score[c] > best) {
      best = static_cast<float>(score[c]);
      chosen = c;
    }
  if (chosen < 0) chosen = 36;
  // Weights become whole thousandths, 0.3 turning into 300. The three add up to 1000, so the
  // rounded division by 1000 below cannot pass 255.
  const int W1 = static_cast<int>(1000 * wei[chosen][0]);
  const int W2 = static_cast<int>(1000 * wei[chosen][1]);
  const int W3 = static_cast<int>(1000 * wei[chosen][2]);
  Bytes grey(static_cast<size_t>(rows) * cols);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const uint8_t *p = &px[y * stride + x * bytes];
      int g = (p[2] * W1 + p[1] * W2 + p[0] * W3 + 500) / 1000;
      // Only neutral pixels of 90 or 91 are lightened. With light 0.1 the shift is trunc(25.5) =
      // 25, so 90 becomes 115; the clamp keeps large shifts in byte range.
      if (light != nullptr && p[0] == p[1] && p[1] == p[2] && (p[2] == 90 || p[2] == 91))
        g = std::clamp(static_cast<int>(255 * *light) + g, 0, 255);
      grey[y * cols + x] = static_cast<uint8_t>(g);
    }
  return {chosen, grey};
}

// Runs the conversion inside one clock second, so that its seed is known.
template <typename Call>
unsigned within_one_second(Call call) {
  // Repeats the call until the clock shows the same second before and after it. The call may
  // therefore run several times and must be repeatable, and it has to take less than a second or
  // the loop cannot end.
  for (;;) {
    const time_t before = std::time(nullptr);
    call();
    if (std::time(nullptr) == before) return static_cast<unsigned>(before);
  }
}

// One picture of the parameterised test. stride is in bytes and may exceed cols * bpp / 8; make
// gets the record itself, so one generator serves several shapes.
struct ColourImage {
  const char *name;
  int rows, cols, stride, bpp;
  std::function<Bytes(const ColourImage &)> make;
};

// A picture with few colours, in blocks, where the weights decide what survives.
Bytes blocks(const ColourImage &c) {
  // Twelve bytes are four colours of three. Blocks are 7 wide and 5 high, so x = 7, y = 0 takes
  // colour 1, bytes 3 to 5. Padding and a fourth pixel byte keep 0xEE, which would show up in the
  // grey if they were read as colour.
  const Bytes colours = random_bytes(12, 5);
  Bytes px(static_cast<size_t>(c.rows) * c.stride, 0xEE);
  for (int y = 0; y < c.rows; ++y)
    for (int x = 0; x < c.cols; ++x)
      for (int k = 0; k < 3; ++k) px[y * c.stride + x * (c.bpp / 8) + k] = colours[((x / 7 + y / 5) % 4) * 3 + k];
  return px;
}

// Byte 2 carries most of the picture, byte 1 a little.
Bytes ramps(const ColourImage &c) {
  // For 120 x 90, byte 1 climbs to 39 and byte 2 to 252 while byte 0 stays at 60, so nearly all
  // contrast lies in byte 2.
  Bytes px(static_cast<size_t>(c.rows) * c.stride, 0);
  for (int y = 0; y < c.rows; ++y)
    for (int x = 0; x < c.cols; ++x) {
      uint8_t *p = &px[y * c.stride + x * (c.bpp / 8)];
      p[0] = 60;
      p[1] = static_cast<uint8_t>(y * 40 / c.rows);
      p[2] = static_cast<uint8_t>(x * 255 / c.cols);
    }
  return px;
}

// Row padding is random too, so reading it as pixels would disturb the result.
Bytes noise(const ColourImage &c) { return random_bytes(static_cast<size_t>(c.rows) * c.stride, 11 + c.cols); }

class ContrastGrey : public testing::TestWithParam<ColourImage> {};

TEST_P(ContrastGrey, MatchesTheStepByStepReference) {
  const ColourImage &c = GetParam();
  const Bytes px = c.make(c);
  Bytes grey(static_cast<size_t>(c.rows) * c.cols, 0x5A);
  uint8_t status = 0;
  // The seed is known only after the call, so the reference runs second and draws the same
  // permutation from it.
  const unsigned seed = within_one_second(
      [&] { status = RealTimeRGB2gray(c.rows, c.cols, c.stride, px.data(), static_cast<uint16_t>(c.bpp), grey.data()); });
  EXPECT_EQ(status, 1);
  const Decolourised want = reference_grey(c.rows, c.cols, c.stride, px, c.bpp, seed);
  EXPECT_EQ(grey, want.grey) << c.name << ": reference chose candidate " << want.candidate;

  const float light = 0.3f;
  Bytes lit(grey.size(), 0x5A);
  const unsigned seed2 = within_one_second([&] {
    status = RealTimeRGB2grayAddlight(c.rows, c.cols, c.stride, px.data(), static_cast<uint16_t>(c.bpp),
                                      lit.data(), light);
  });
  // The two entry points report success differently: 0 here, 1 for the plain conversion above.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lit, reference_grey(c.rows, c.cols, c.stride, px, c.bpp, seed2, &light).grey) << c.name;
}

// The shapes cover padding (153 bytes for 37 pixels of 4, 1503 for 500 of 3), shrinking, enlarging
// and a single pixel, whose pairs all have zero difference.
INSTANTIATE_TEST_SUITE_P(
    Images, ContrastGrey,
    testing::Values(ColourImage{"Square200", 200, 200, 600, 24, blocks},  // scored on 64 x 64 = 4096 pairs
                    ColourImage{"Noise200", 200, 200, 600, 24, noise},
                    ColourImage{"Ramps", 120, 90, 270, 24, ramps},
                    ColourImage{"Tall32bitPadded", 301, 37, 37 * 4 + 5, 32, blocks},
                    ColourImage{"Wide", 9, 500, 1503, 24, blocks},
                    ColourImage{"Tiny", 2, 3, 12, 24, noise},  // upscaled to about 64 x 64
                    ColourImage{"OnePixel", 1, 1, 3, 24, noise}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ContrastGrey, UniformColourTakesTheFirstCandidateByteZero) {
  Bytes px;
  for (int i = 0; i < 50 * 40; ++i) px.insert(px.end(), {17, 200, 99});
  Bytes grey(50 * 40);
  // In a uniform picture all pair differences are 0, so each candidate scores the same log 2 and
  // the first one stays.
  ASSERT_EQ(RealTimeRGB2gray(40, 50, 150, px.data(), 24, grey.data()), 1);
  EXPECT_EQ(grey, Bytes(grey.size(), 17));  // weights (0, 0, 1000) win every tie
}

TEST(ContrastGrey, NoPairsFallsBackToTheMiddleCandidate) {
  // One row of 20000: the small copy has no row, no pair is scored, (0.3, 0.6, 0.1) is used.
  const Bytes px = random_bytes(20000 * 3, 3);
  Bytes grey(20000);
  // The scale is 64 / sqrt(20000) = 0.4525, and 0.4525 + 0.5 truncates to 0 rows.
  ASSERT_EQ(RealTimeRGB2gray(1, 20000, 60000, px.data(), 24, grey.data()), 1);
  for (int x = 0; x < 20000; x += 997)
    EXPECT_EQ(grey[x], (px[x * 3 + 2] * 300 + px[x * 3 + 1] * 600 + px[x * 3] * 100 + 500) / 1000) << x;
}

TEST(ContrastGrey, EmptyImageWritesNothing) {
  uint8_t grey[4] = {1, 2, 3, 4};
  const uint8_t px[3] = {0, 0, 0};
  // No rows and no columns both count as success, and the untouched bytes still add up to 10.
  EXPECT_EQ(RealTimeRGB2gray(0, 5, 15, px, 24, grey), 1);
  EXPECT_EQ(RealTimeRGB2gray(5, 0, 0, px, 24, grey), 1);
  EXPECT_EQ(grey[0] + grey[1] + grey[2] + grey[3], 10);
}

TEST(ContrastGrey, AddlightLiftsOnlyNeutralNinetyAndNinetyOne) {
  // Uniform images: candidate 0, so the grey is the pixel's byte 0 before lightening.
  struct Case { uint8_t b0, b1, b2; float light; int grey; };
  // The shift is trunc(0.1 * 255) = 25 for the first cases. 92 is outside the pair of values and
  // 90, 91, 90 is not neutral, so both stay; the last two cases reach the clamp at 255 and 0.
  for (const Case k : {Case{90, 90, 90, 0.1f, 115}, Case{91, 91, 91, 0.1f, 116}, Case{92, 92, 92, 0.1f, 92},
                       Case{90, 91, 90, 0.1f, 90}, Case{90, 90, 90, 1.0f, 255}, Case{91, 91, 91, -1.0f, 0}}) {
    Bytes px;
    for (int i = 0; i < 16; ++i) px.insert(px.end(), {k.b0, k.b1, k.b2});
    Bytes grey(16);
    EXPECT_EQ(RealTimeRGB2grayAddlight(4, 4, 12, px.data(), 24, grey.data(), k.light), 0);
    EXPECT_EQ(grey, Bytes(16, static_cast<uint8_t>(k.grey))) << int(k.b0) << " light " << k.light;
  }
}

TEST(ContrastGrey, CandidatesAndPermutation) {
  const auto want = candidates();
  float copy[66][3] = {};
  EXPECT_EQ(Wei(&copy[0][0]), &copy[0][0]);
  for (int c = 0; c < 66; ++c)
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(kvWei[c][k], want[c][k]) << c;
      EXPECT_EQ(copy[c][k], want[c][k]) << c;
    }
  EXPECT_EQ(kvWei[36][0], 0.3f);
  EXPECT_EQ(kvWei[36][1], 0.6f);

  int32_t *p = nullptr;
  const unsigned seed = within_one_second([&] {
    // A repeated attempt allocates again, so the array of the previous one is freed first.
    std::free(p);
    p = GetRandArray(1000);
  });
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<int>(p, p + 1000), permutation(1000, seed));
  std::free(p);
  EXPECT_EQ(GetRandArray(0), nullptr);
}

// ---- Bitmaps to grey ------------------------------------------------------------------------------

class BitmapGrey : public testing::Test {
 protected:
  // RGB2Gray sets this global when it converts a palette bitmap, and its 24-bit path depends on
  // it. Without the reset a test's result would depend on the tests run before it.
  void SetUp() override { isExistMultiformat = 0; }
};

TEST_F(BitmapGrey, PaletteFormatsThroughTheGreyTable) {
  // Entries: black, white, and a grey of trunc(10*.299 + 100*.587 + 200*.114) = 84 that the light
  // moves by trunc(0.1 * 255) = 25.
  const Bytes palette = {0, 0, 0, 0, 255, 255, 255, 0, 10, 100, 200, 0};
  // The highest bit is the leftmost pixel: 0xA0 starts with 101 and 0x40 with 010. Two bytes over
  // two rows make one byte a row.
  const Bytes one_bit = {0xA0, 0x40};  // 3 x 2: rows 101 and 010
  Owned mono(RGB2Gray(one_bit.data(), 2, palette.data(), 2, 1, 3, 2, 0, 0.1f));
  EXPECT_EQ(mono.bytes(6), (Bytes{255, 0, 255, 0, 255, 0}));
  EXPECT_EQ(isExistMultiformat, 1);
  Owned dark(RGB2Gray(one_bit.data(), 2, palette.data(), 2, 1, 3, 2, 0, -0.5f));  // black and white stay
  EXPECT_EQ(dark.bytes(6), (Bytes{255, 0, 255, 0, 255, 0}));
  Owned flagged(RGB2Gray(one_bit.data(), 2, palette.data(), 2, 1, 3, 2, 1, 0.0f));
  EXPECT_EQ(flagged.bytes(6), (Bytes{255, 0, 255, 0, 255, 0}));

  // The high nibble comes first, so 0x21 is entry 2, then entry 1. The F in 0x0F lies past the
  // third pixel and must be ignored. Entry 2 comes out as 84 + 25 = 109.
  const Bytes nibbles = {0x21, 0x0F, 0x12, 0x00};  // 3 x 2, rows of 2 bytes
  Owned four(RGB2Gray(nibbles.data(), 4, palette.data(), 3, 2, 3, 2, 0, 0.1f));
  EXPECT_EQ(four.bytes(6), (Bytes{109, 255, 0, 255, 109, 0}));
  // A negative light darkens the table's greys, never black or white.
  Owned lifted(RGB2Gray(nibbles.data(), 4, palette.data(), 3, 2, 3, 2, 0, -0.1f));
  EXPECT_EQ(lifted.bytes(6), (Bytes{59, 255, 0, 255, 59, 0}));
}

TEST_F(BitmapGrey, ColourFormatsGoThroughTheContrastGrey) {
  // Uniform images choose candidate 0: the grey is the colour pixel's byte 0.
  const Bytes palette = {10, 20, 30, 0, 40, 50, 60, 0};
  const Bytes indices = {1, 1, 1, 1, 1, 1};  // 3 x 2, one byte a pixel
  Owned eight(RGB2Gray(indices.data(), 6, palette.data(), 2, 3, 3, 2, 0, 0.0f));
  // The grey table would give trunc(40 * .299 + 50 * .587 + 60 * .114) = 48, so 60 shows that the
  // contrast grey was used.
  EXPECT_EQ(eight.bytes(6), Bytes(6, 60));  // palette byte 2 became the pixel's byte 0
  const Bytes nibbles = {0x11, 0x10, 0x11, 0x10};
  // For nibbles the flag decides the path: 1 takes the contrast grey, while 0 took the grey table
  // in the test above.
  Owned four(RGB2Gray(nibbles.data(), 4, palette.data(), 2, 2, 3, 2, 1, 0.0f));
  EXPECT_EQ(four.bytes(6), Bytes(6, 60));

  // 24 bits: before any palette bitmap the neutral 90 is lifted by the Addlight path, after one
  // by the finishing step; 91 only by the first.
  Bytes rgb;
  for (int i = 0; i < 4; ++i) rgb.insert(rgb.end(), {90, 90, 90});
  rgb.insert(rgb.end(), {0, 0, 0});  // row padding: 4 x 1 image, rows of 15 bytes
  Bytes rgb91 = rgb;
  for (int i = 0; i < 12; ++i) rgb91[i] = 91;
  // The palette calls above have set the global, so it is cleared again to reach the state before
  // any palette bitmap.
  isExistMultiformat = 0;
  EXPECT_EQ(Owned(RGB2Gray(rgb.data(), 15, nullptr, 0, 5, 4, 1, 0, 0.1f)).bytes(4), Bytes(4, 115));
  EXPECT_EQ(Owned(RGB2Gray(rgb91.data(), 15, nullptr, 0, 5, 4, 1, 0, 0.1f)).bytes(4), Bytes(4, 116));
  isExistMultiformat = 1;
  EXPECT_EQ(Owned(RGB2Gray(rgb.data(), 15, nullptr, 0, 5, 4, 1, 0, 0.1f)).bytes(4), Bytes(4, 115));
  EXPECT_EQ(Owned(RGB2Gray(rgb91.data(), 15, nullptr, 0, 5, 4, 1, 0, 0.1f)).bytes(4), Bytes(4, 91));

  const Bytes rgba = {7, 8, 9, 0, 7, 8, 9, 0};
  // With the flag at 1 the light also moves a grey other than 90: 7 + trunc(0.2 * 255) = 58.
  EXPECT_EQ(Owned(RGB2Gray(rgba.data(), 8, nullptr, 0, 6, 2, 1, 1, 0.2f)).bytes(2), Bytes(2, 7 + 51));
  EXPECT_EQ(Owned(RGB2Gray(rgba.data(), 8, nullptr, 0, 4, 2, 1, 0, 0.0f)).bytes(2), Bytes(2, 255));
}

TEST_F(BitmapGrey, NeverReadsOutsideItsArguments) {
  // Exactly sized buffers: AddressSanitizer sees any read past them.
  const Bytes palette(257 * 4, 0);
  const Bytes small_palette = {1, 2, 3, 0, 4, 5, 6, 0};
  const Bytes data = random_bytes(64, 9);
  // A palette of 257 entries is refused although its buffer really holds them.
  EXPECT_EQ(RGB2Gray(data.data(), 64, palette.data(), 257, 3, 8, 8, 0, 0), nullptr);
  struct Short { uint64_t format; uint32_t width; uint64_t size; };
  // Each row needs more than its share of the data: 65 bits, 17 nibbles, 9 bytes and 3 x 3 bytes
  // all take 9 bytes where 8 are there. The last case needs 8 x 8 bytes and is one short.
  for (const Short s : {Short{1, 65, 8 * 8}, Short{2, 17, 8 * 8}, Short{3, 9, 8 * 8}, Short{5, 3, 8 * 8},
                        Short{6, 2, 8 * 8 - 1}})
    EXPECT_EQ(RGB2Gray(data.data(), s.size, small_palette.data(), 2, s.format, s.width, 8, 0, 0), nullptr)
        << "format " << s.format;
  EXPECT_EQ(RGB2Gray(data.data(), 64, small_palette.data(), 2, 3, 8, 0, 0, 0), nullptr);
  EXPECT_EQ(RGB2Gray(data.data(), 64, small_palette.data(), 2, 3, 0, 8, 0, 0), nullptr);
  // Indices past the palette's two entries read as black entries.
  Owned grey(RGB2Gray(data.data(), 64, small_palette.data(), 2, 2, 16, 4, 0, 0));
  ASSERT_NE(grey.p, nullptr);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 16; ++x) {
      // 64 bytes over 4 rows make rows of 16 bytes, of which 16 nibbles use only the first 8.
      const uint8_t b = data[y * 16 + x / 2];
      const int index = x % 2 == 0 ? b >> 4 : b & 15;
      EXPECT_EQ(grey.p[y * 16 + x], index == 0 ? 1 : index == 1 ? 4 : 0) << x << "," << y;
    }
  Owned colour(RGB2Gray(data.data(), 64, small_palette.data(), 2, 3, 8, 8, 1, 0));
  EXPECT_NE(colour.p, nullptr);
}

// ---- Grey to single colour ------------------------------------------------------------------------

// Literal error diffusion over a full error image, as the packed rows are defined.
Bytes reference_diffusion(const Bytes &grey, int w, int h, Bytes out, const std::vector<int> &kernel, int kr, int kc,
                          double divisor) {
  // Packed rows are rounded up to whole 32-bit words: 33 pixels take 8 bytes. Bits past the width
  // keep what the caller put in out.
  const int L = (w + 31) / 32 * 4;
  std::vector<std::vector<double>> error(h, std::vector<double>(w, 0.0));
  const int half = kc / 2;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The sum is cut to a whole number but not clamped, so it may be negative or above 255 and
      // the excess travels on in e. A grey of 100 without earlier error is a dot and passes on
      // 100; 200 is paper and passes on -55.
      const int iv = static_cast<int>(grey[y * w + x] + error[y][x]);
      int e;
      if (iv < 127) {
        out[y * L + x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
        e = iv;
      } else {
        out[y * L + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        e = iv - 255;
      }
      if (e == 0) continue;
      for (int r = 0; r < kr; ++r)
        for (int k = -half; k <= half; ++k) {
          // In its own row a pixel may pass error only to the right, since those at its left are
          // already decided.
          if (r == 0 && k <= 0) continue;
          if (half + k >= kc) continue;  // an even kernel has no column there
          const int wgt = kernel[r * kc + half + k];
          if (wgt != 0 && x + k >= 0 && x + k < w && y + r < h) error[y + r][x + k] += wgt / divisor * e;
        }
    }
  return out;
}

// One mode on one picture. expected builds the whole output buffer, so bytes that must stay
// unwritten are compared as well.
struct SingleColourCase {
  const char *name;
  int32_t mode;
  uint32_t width, height;
  std::function<Bytes(uint32_t, uint32_t)> grey;
  std::function<Bytes(const Bytes &, uint32_t, uint32_t)> expected;  // the whole output buffer
};

Bytes flat(uint32_t w, uint32_t h, uint8_t g) { return Bytes(size_t{w} * h, g); }

// Turns a rule for single pixels into an expected buffer with one byte a pixel, 0 for a dot and
// 255 for paper.
std::function<Bytes(const Bytes &, uint32_t, uint32_t)> dots_where(std::function<bool(int, int, int)> dot) {
  return [dot](const Bytes &g, uint32_t w, uint32_t h) {
    Bytes out(g.size(), 255);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        if (dot(g[y * w + x], static_cast<int>(x), static_cast<int>(y))) out[y * w + x] = 0;
    return out;
  };
}

const auto kThreshold = dots_where([](int g, int, int) { return g < 143; });
// g / 4 brings a grey into 0 to 63, and the 8 x 8 matrix repeats over the picture through the two
// remainders.
const auto kDispersed = dots_where([](int g, int x, int y) { return g / 4 < kvref::kDispersed8[y % 8][x % 8]; });
const auto kClustered = dots_where([](int g, int x, int y) { return g / 4 < kvref::kClustered8[y % 8][x % 8]; });
// The buffer keeps one byte per pixel although packed rows need less. For 40 x 9 only 72 of 360
// bytes belong to rows, and the rest must stay 255.
Bytes diffused(const Bytes &g, uint32_t w, uint32_t h) {
  return reference_diffusion(g, static_cast<int>(w), static_cast<int>(h), Bytes(g.size(), 255), {0, 0, 3, 7, 5, 1},
                             2, 3, 16.0);
}

class SingleColour : public testing::TestWithParam<SingleColourCase> {};

TEST_P(SingleColour, EachModeMarksItsDots) {
  const SingleColourCase &c = GetParam();
  const Bytes grey = c.grey(c.width, c.height);
  Owned out(Gray2SingleColor(grey.data(), grey.size(), c.width, c.height, c.mode));
  ASSERT_NE(out.p, nullptr);
  EXPECT_EQ(out.bytes(grey.size()), c.expected(grey, c.width, c.height));
}

// At 16 x 16 each grey from 0 to 255 occurs once, so both sides of the threshold are met.
const auto kRamp = [](uint32_t w, uint32_t h) {
  Bytes g(size_t{w} * h);
  for (size_t i = 0; i < g.size(); ++i) g[i] = static_cast<uint8_t>(i);
  return g;
};
const auto kNoise = [](uint32_t w, uint32_t h) { return random_bytes(size_t{w} * h, w * 31 + h); };

INSTANTIATE_TEST_SUITE_P(
    Modes, SingleColour,
    testing::Values(
        SingleColourCase{"Mode0EveryGrey", 0, 16, 16, kRamp, kThreshold},  // 142 a dot, 143 paper
        SingleColourCase{"Mode1", 1, 16, 16, kRamp, kThreshold},
        SingleColourCase{"Mode7", 7, 16, 16, kRamp, kThreshold},
        SingleColourCase{"Mode2Noise", 2, 27, 19, kNoise, kDispersed},
        SingleColourCase{"ModeMinus1Noise", -1, 27, 19, kNoise, kDispersed},
        SingleColourCase{"Mode3Noise", 3, 27, 19, kNoise, kClustered},
        SingleColourCase{"Mode2Flat128", 2, 8, 8, [](uint32_t w, uint32_t h) { return flat(w, h, 128); },
                         kDispersed},
        SingleColourCase{"Mode3Flat128", 3, 8, 8, [](uint32_t w, uint32_t h) { return flat(w, h, 128); },
                         kClustered},
        SingleColourCase{"Mode4Width40", 4, 40, 9, kNoise, diffused},  // 8 bytes a row, 3 never written
        SingleColourCase{"Mode4Width33", 4, 33, 7, kNoise, diffused},
        SingleColourCase{"Mode4Width64", 4, 64, 5, kNoise, diffused}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SingleColour, FlatGrey128PrintsThirtyOneCellsOfEachMatrix) {
  const Bytes grey = flat(8, 8, 128);  // g / 4 = 32
  for (const int32_t mode : {2, 3}) {
    Owned out(Gray2SingleColor(grey.data(), 64, 8, 8, mode));
    ASSERT_NE(out.p, nullptr);
    // Strictly greater than 32 leaves the cells 33 to 63, which are 31; a comparison that let
    // equality through would count 32.
    EXPECT_EQ(std::count(out.p, out.p + 64, 0), 31) << "mode " << mode;
  }
}

TEST(SingleColour, MethodsWriteOnlyDotsAndCountPixels) {
  using Method = int64_t (*)(const uint8_t *, int32_t, int32_t, uint8_t *);
  const Bytes grey = random_bytes(15 * 6, 2);
  for (const Method m : {Gray2SingleColorTSC, BitmapDiffuse, BitmapFocuse, wartermarkBitmapDiffuse}) {
    // The prefill of 0x77 shows that paper pixels are left alone rather than set to 255, so a
    // caller has to fill the buffer first. The return value is the pixel count, 15 x 6 = 90, or 0
    // for a size that is not positive.
    Bytes out(grey.size(), 0x77);
    EXPECT_EQ(m(grey.data(), 15, 6, out.data()), 90);
    for (const uint8_t b : out) EXPECT_TRUE(b == 0 || b == 0x77);
    EXPECT_EQ(m(grey.data(), 0, 6, out.data()), 0);
    EXPECT_EQ(m(grey.data(), 15, -1, out.data()), 0);
  }
}

TEST(SingleColour, SizeTooSmallForTheModeGivesNull) {
  const Bytes grey(64, 0);
  EXPECT_EQ(Gray2SingleColor(grey.data(), 63, 8, 8, 0), nullptr);
  // Packed rows of one pixel still take a 32-bit word: 4 bytes a row.
  EXPECT_EQ(Gray2SingleColor(grey.data(), 7, 1, 2, 4), nullptr);
  Owned packed(Gray2SingleColor(grey.data(), 8, 1, 2, 4));
  // Grey 0 clears the top bit of each row, giving 0x7F, and the unused bits of the word stay 1.
  EXPECT_EQ(packed.bytes(8), (Bytes{0x7F, 255, 255, 255, 0x7F, 255, 255, 255}));
  Owned larger(Gray2SingleColor(grey.data(), 70, 8, 8, 0));
  // The 6 bytes beyond the picture are paper, not dots.
  EXPECT_EQ(larger.bytes(70), [] { Bytes b(70, 255); std::fill(b.begin(), b.begin() + 64, 0); return b; }());
}

TEST(ErrorDiffusion, CallerKernelsAgainstTheReference) {
  struct Kernel { const char *name; std::vector<int> weights; int rows, cols; double divisor; };
  const std::vector<Kernel> kernels = {
      {"Stucki", {0, 0, 0, 8, 4, 2, 4, 8, 4, 2, 1, 2, 4, 2, 1}, 3, 5, 42.0},
      {"OneRow", {0, 0, 1}, 1, 3, 1.0},
      {"EvenColumns", {0, 3, 2, 5}, 2, 2, 10.0},  // offset +1 has no column: never read
      {"Wide", {0, 0, 0, 0, 9, 0, 0, 1, 1, 1, 1, 1, 1, 1}, 2, 7, 16.0},
  };
  for (const Kernel &k : kernels) {
    // Width 1 has no neighbour at the side, 5 and 31 end inside a byte, and 40 needs a second
    // word.
    for (const int w : {1, 5, 31, 40}) {
      const int h = 6;
      const Bytes grey = random_bytes(static_cast<size_t>(w) * h, 100 + w);
      const int L = (w + 31) / 32 * 4;
      // Random old content shows that each pixel sets or clears its own bit and that bits past the
      // width survive.
      const Bytes prefill = random_bytes(static_cast<size_t>(L) * h, 7);
      Bytes out = prefill;
      ErrorDisffusion(grey.data(), w, h, out.data(), k.weights.data(), k.rows, k.cols, k.divisor);
      EXPECT_EQ(out, reference_diffusion(grey, w, h, prefill, k.weights, k.rows, k.cols, k.divisor))
          << k.name << " width " << w;
    }
  }
  // A divisor of 0 makes every share infinite; the result stays defined.
  Bytes out(8, 0);
  const Bytes grey = {10, 200, 30, 40};
  const int32_t kernel[3] = {0, 0, 1};
  ErrorDisffusion(grey.data(), 4, 1, out.data(), kernel, 1, 3, 0.0);
  EXPECT_EQ(out[0] & 0x80, 0);
}

// Literal nibble diffusion and packing.
Bytes reference_nibble(Bytes g, int w, int h, Bytes out) {
  // Works in two passes: low nibbles are spread over the greys first, then the changed greys are
  // packed. The picture is taken by value, so the caller's stays as it was.
  const int L = (w + 31) / 32 * 4;
  // Only even rows with a row below them spread anything, so a picture of one row goes straight to
  // packing.
  for (int y = 0; y < h - 1; y += 2)
    for (int x = 0; x < w - 2;) {
      // The amount comes from the pixel to the right of x. For e = 15 the shares are 13, 5, 9 and
      // 1. Sums wrap at 256 as bytes, so 250 + 13 becomes 7, and the walk then skips four pixels
      // instead of one.
      const int e = g[y * w + x + 1] % 16;
      if (e > 0) {
        g[y * w + x + 2] = static_cast<uint8_t>(g[y * w + x + 2] + 7 * e / 8);
        g[(y + 1) * w + x] = static_cast<uint8_t>(g[(y + 1) * w + x] + 3 * e / 8);
        g[(y + 1) * w + x + 1] = static_cast<uint8_t>(g[(y + 1) * w + x + 1] + 5 * e / 8);
        g[(y + 1) * w + x + 2] = static_cast<uint8_t>(g[(y + 1) * w + x + 2] + e / 8);
        x += 4;
      } else {
        x += 1;
      }
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t &b = out[y * L + x / 8];
      // Bits are only cleared, never set, so the result relies on a buffer filled with 0xFF. The
      // flip at every eighth pixel turns a finished byte round; an incomplete last byte never
      // reaches it.
      if (g[y * w + x] < 127) b &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
      if (x % 8 == 7) b = static_cast<uint8_t>(~b);
    }
  return out;
}

TEST(NibblePack, MatchesTheReferenceAndReturnsTheRowLength) {
  for (const auto &[w, h] : {std::pair{1, 1}, {3, 2}, {12, 5}, {33, 9}, {64, 4}}) {
    Bytes grey = random_bytes(static_cast<size_t>(w) * h, 50 + w);
    const int L = (w + 31) / 32 * 4;
    Bytes out(static_cast<size_t>(L) * h, 0xFF);
    // The reference is computed before the call, which gets a writable pointer to the same greys.
    const Bytes want = reference_nibble(grey, w, h, out);
    EXPECT_EQ(BitmapNibbleDiffusePack(grey.data(), w, h, out.data()), L);
    EXPECT_EQ(out, want) << w << " x " << h;
  }
  // Whole bytes end with 1 for a dot; the last incomplete byte keeps 0 for a dot.
  Bytes grey(10, 0);
  Bytes out(4, 0xFF);
  EXPECT_EQ(BitmapNibbleDiffusePack(grey.data(), 10, 1, out.data()), 4);
  // Eight black pixels clear a byte and the flip makes it 0xFF. The other two clear the top bits
  // of the next, 0x3F, which is not flipped.
  EXPECT_EQ(out, (Bytes{0xFF, 0x3F, 0xFF, 0xFF}));
  EXPECT_EQ(BitmapNibbleDiffusePack(grey.data(), 0, 1, out.data()), 0);
}

// Literal serpentine Atkinson on RGBA.
Bytes reference_atkinson(const Bytes &src, int w, int h) {
  // Starting from a copy carries the alpha bytes over, as the loops write only the three colour
  // bytes.
  Bytes dst = src;
  std::vector<float> work(static_cast<size_t>(w) * h * 3);
  for (int i = 0; i < w * h; ++i)
    for (int c = 0; c < 3; ++c) work[i * 3 + c] = src[i * 4 + c];
  for (int y = 0; y < h; ++y) {
    // Even rows run left to right and odd rows right to left; the two neighbours in the same row
    // follow the direction so that they are still undecided.
    const int d = y % 2 == 0 ? 1 : -1;
    for (int i = 0; i < w; ++i) {
      const int x = d == 1 ? i : w - 1 - i;
      float v[3];
      for (int c = 0; c < 3; ++c) v[c] = std::clamp(work[(y * w + x) * 3 + c], 0.0f, 255.0f);
      // One decision serves all three channels, but each keeps its own error. Six neighbours get
      // an eighth each, so a quarter is dropped: a paper pixel with a channel at 200 hands on
      // -6.875 six times.
      const bool dot = 0.299 * v[0] + 0.587 * v[1] + 0.114 * v[2] < 128;
      for (int c = 0; c < 3; ++c) {
        dst[(y * w + x) * 4 + c] = dot ? 0 : 255;
        const float err = (dot ? v[c] : v[c] - 255) / 8;
        for (const auto &[dx, dy] : {std::pair{d, 0}, {2 * d, 0}, {-1, 1}, {0, 1}, {1, 1}, {0, 2}}) {
          const int nx = x + dx, ny = y + dy;
          if (nx >= 0 && nx < w && ny < h) work[(ny * w + nx) * 3 + c] += err;
        }
      }
    }
  }
  return dst;
}

TEST(AtkinsonRGBA, SerpentineAgainstTheReference) {
  for (const auto &[w, h] : {std::pair{1, 1}, {2, 3}, {17, 11}, {64, 40}}) {
    const Bytes src = random_bytes(static_cast<size_t>(w) * h * 4, 70 + w);
    // The prefill differs from the source's alpha, so the comparison also covers that alpha is
    // written.
    Bytes dst(src.size(), 0x33);
    atkinsonDither(src.data(), w, h, dst.data());
    EXPECT_EQ(dst, reference_atkinson(src, w, h)) << w << " x " << h;
  }
  Bytes white(12 * 4, 255), black(12 * 4, 0), out(12 * 4);
  atkinsonDither(white.data(), 4, 3, out.data());
  EXPECT_EQ(out, white);
  // Alpha gets a different value in each pixel, 3, 7, 11 and so on, so a constant or misplaced
  // alpha would be noticed.
  for (size_t i = 3; i < black.size(); i += 4) black[i] = static_cast<uint8_t>(i);
  atkinsonDither(black.data(), 4, 3, out.data());
  EXPECT_EQ(out, black);  // every dot black, alpha kept
}

}  // namespace
