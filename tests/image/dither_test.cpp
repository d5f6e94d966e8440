// Dithers and thresholding: hand-computed bands, and every method against the plain references
// of image/reference.h on seeded random bands.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <random>

#include "image/image_internal.h"
#include "image_test_util.h"
#include "image/reference.h"

using namespace kvtest;
using namespace kvref;

namespace {

// Draws from the caller's engine, so successive calls give different bands while a fixed seed
// keeps each run repeatable.
std::vector<uint8_t> random_pixels(std::mt19937 &rng, size_t n) {
  std::vector<uint8_t> px(n);
  for (auto &p : px) p = static_cast<uint8_t>(rng() % 256);
  return px;
}

using Method = std::function<uint32_t(KVImage *, uint32_t scan, uint32_t jitter)>;

struct Diffusion {
  const char *name;
  // Runs the dither in place on the band and returns 0 on success.
  Method run;
  // The weights handed to the reference for the same method. It is a pointer, so the vector has to
  // outlive the table.
  const std::vector<Entry> *kernel;
};

// The order matters: the flat band test picks Atkinson as entry 4.
const Diffusion kDiffusions[] = {
    {"FloydSteinberg", KVImageFloydSteinbergDither, &kFloyd},
    {"Burkes", KVImageBurkesDither, &kBurkes},
    {"Sierra", KVImageSierraDither, &kSierra},
    {"Jarvis", KVImageJarvisJudiceNinkeDither, &kJarvis},
    {"Atkinson", [](KVImage *b, uint32_t s, uint32_t j) {
       // This function takes signed arguments, so the lambda adapts it to the common signature.
       return KVImageAtkinsonDither(b, static_cast<int32_t>(s), static_cast<int32_t>(j));
     }, &kAtkinson},
};

class Dither : public testing::Test {
 protected:
  // The generator state is a global shared by all dithers. Resetting it keeps a test from
  // depending on which one ran before it.
  void SetUp() override { seed = 1; }
};

TEST_F(Dither, GeneratorFollowsItsRecurrence) {
  // The states that follow a seed of 1. Each draw returns the new state divided by 2^31, so both
  // the state and the returned value are checked.
  const uint32_t expected[4] = {1103527590u, 377401575u, 662824084u, 1147902781u};
  for (uint32_t e : expected) {
    const float r = simpleRand();
    EXPECT_EQ(seed, e);
    EXPECT_EQ(r, static_cast<float>(e / 2147483648.0));
  }
  seed = 0x7FFFFFFF;  // and the mask keeps it below 2^31
  simpleRand();
  EXPECT_LT(seed, 0x80000000u);
  // With a jitter argument of 0 the threshold is the plain middle value.
  EXPECT_EQ(getThreshold(0), 128.0f);
}

TEST_F(Dither, DiffusionsMatchTheReference) {
  std::mt19937 rng(11);
  for (const Diffusion &d : kDiffusions) {
    for (int w : {1, 2, 3, 5, 16}) {      // narrow bands drop the shares that fall outside
      for (int h : {1, 2, 3, 9, 64, 65, 130}) {  // and past the working rows' chunk
        for (uint32_t scan : {0u, 1u, 2u, 7u}) {
          const auto px = random_pixels(rng, size_t(w) * h);
          // The dither overwrites the band, so px stays behind as the input for the reference.
          ImagePtr band = gray_image(w, h, px);
          ASSERT_EQ(d.run(band.get(), scan, 0), 0u);
          // The null generator tells the reference to use no jitter.
          ASSERT_EQ(gray_of(band.get()), diffusion(px, w, h, *d.kernel, scan, nullptr))
              << d.name << " " << w << "x" << h << " scan " << scan;
        }
      }
    }
  }
}

TEST_F(Dither, WideBandsMatchTheReference) {
  // Page-wide rows: many groups of 16 pixels plus a tail, on photo-like, random and light content.
  std::mt19937 rng(23);
  // 33 is two groups of 16 and a tail of one pixel; 816 is exactly 51 groups.
  for (int w : {33, 816}) {
    const int h = 67;
    std::vector<uint8_t> px(size_t(w) * h);
    for (size_t i = 0; i < px.size(); ++i) {
      const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
      // Rows 0 to 19 hold a ramp from 0 to 255, rows 20 to 44 random levels and rows 45 to 66
      // light levels from 225 to 255.
      px[i] = static_cast<uint8_t>(y < 20 ? x * 255 / (w - 1) : y < 45 ? rng() % 256 : 225 + rng() % 31);
    }
    for (uint32_t scan : {0u, 1u}) {
      for (const Diffusion &d : kDiffusions) {
        ImagePtr band = gray_image(w, h, px);
        ASSERT_EQ(d.run(band.get(), scan, 0), 0u);
        EXPECT_EQ(gray_of(band.get()), diffusion(px, w, h, *d.kernel, scan, nullptr)) << d.name << " " << w;
      }
    }
    ImagePtr band = gray_image(w, h, px);
    ASSERT_EQ(KVImageTextImageDither(band.get()), 0u);
    EXPECT_EQ(gray_of(band.get()), text_dither(px, w, h)) << w;
  }
}

// Atkinson takes a signed mode, so -1 is possible here; the expected result is that of mode 2,
// every row from right to left.
TEST_F(Dither, NegativeAtkinsonScanModeRunsRightToLeft) {
  std::mt19937 rng(5);
  const auto px = random_pixels(rng, 12 * 4);
  ImagePtr band = gray_image(12, 4, px);
  ASSERT_EQ(KVImageAtkinsonDither(band.get(), -1, 0), 0u);
  EXPECT_EQ(gray_of(band.get()), diffusion(px, 12, 4, kAtkinson, 2, nullptr));
}

// A jittered run reseeds the generator from the clock in whole seconds. The test reads the clock
// first and seeds the reference with the same value.
TEST_F(Dither, JitterSeedsFromTheClock) {
  std::mt19937 rng(3);
  for (const Diffusion &d : kDiffusions) {
    const auto px = random_pixels(rng, 24 * 6);
    for (int attempt = 0;; ++attempt) {
      ImagePtr band = gray_image(24, 6, px);
      const auto before = static_cast<uint32_t>(std::time(nullptr));
      ASSERT_EQ(d.run(band.get(), 1, 0x10), 0u);
      // If the second changed during the call, the seed used is unknown and the run is repeated.
      // After three repeats the comparison is made regardless, so the loop always ends.
      if (static_cast<uint32_t>(std::time(nullptr)) != before && attempt < 3) continue;
      Rand r{before};
      EXPECT_EQ(gray_of(band.get()), diffusion(px, 24, 6, *d.kernel, 1, &r)) << d.name;
      // 144 draws, one a pixel.
      Rand after{before};
      for (int i = 0; i < 144; ++i) after.next();
      // Comparing the state as well as the pixels catches a surplus or missing draw after the last
      // visible decision.
      EXPECT_EQ(seed, after.state) << d.name;
      break;
    }
  }
}

TEST_F(Dither, NearWhiteAtkinsonBandsMatchTheReference) {
  // From 230 up a band comes out all paper; one pixel of 229 takes the full diffusion. Either way
  // the output and the generator's state after the band match the reference.
  std::mt19937 rng(8);
  for (const auto &[w, h] : {std::pair{16, 3}, std::pair{37, 70}, std::pair{1, 1}}) {
    for (bool dip : {false, true}) {
      std::vector<uint8_t> px(size_t(w) * h);
      for (auto &p : px) p = static_cast<uint8_t>(230 + rng() % 26);
      // A single darker pixel in the middle is enough to rule out the all-paper result; in the 1 x
      // 1 band it is the only pixel.
      if (dip) px[px.size() / 2] = 229;
      for (int32_t jitter : {0, 0x10}) {
        for (int attempt = 0;; ++attempt) {
          // A recognisable state: it must survive an unjittered run and be replaced by the clock
          // in a jittered one.
          seed = 4242;
          ImagePtr band = gray_image(w, h, px);
          const auto before = static_cast<uint32_t>(std::time(nullptr));
          ASSERT_EQ(KVImageAtkinsonDither(band.get(), 1, jitter), 0u);
          if (jitter && static_cast<uint32_t>(std::time(nullptr)) != before && attempt < 3) continue;
          Rand r{jitter ? before : 4242u};
          EXPECT_EQ(gray_of(band.get()), diffusion(px, w, h, kAtkinson, 1, jitter ? &r : nullptr))
              << w << "x" << h << " dip " << dip << " jitter " << jitter;
          // The reference has advanced r by its own draws, so an early exit for light bands must
          // still leave the generator where the full diffusion would.
          EXPECT_EQ(seed, jitter ? r.state : 4242u);
          break;
        }
      }
    }
  }
}

struct HandCase {
  // 0 scans every row left to right, 1 alternates starting left to right, and 2 scans every row
  // right to left.
  uint32_t scan;
  std::vector<uint8_t> result;
};

// 2 x 2 of grey 100 through Floyd-Steinberg, worked by hand: left to right the first pixel is a
// dot and pushes 7/16 of 100 right (143.75, paper); on a right-to-left row the same happens
// mirrored.
class FloydByHand : public testing::TestWithParam<HandCase> {};

TEST_P(FloydByHand, Direction) {
  ImagePtr band = flat_image(2, 2, 100);
  // For the second row, 131.25 is 100 plus 5/16 of 100, and 106.25 is 100 plus 1/16. The paper
  // pixel leaves 143.75 - 255 = -111.25, of which 3/16 and 5/16 are the two amounts subtracted in
  // the cases below.
  ASSERT_EQ(KVImageFloydSteinbergDither(band.get(), GetParam().scan, 0), 0u);
  EXPECT_EQ(gray_of(band.get()), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Scans, FloydByHand, testing::Values(
    // row 1 gets 131.25 - 20.859375 = 110.390625 and 106.25 - 34.765625 = 71.484375
    HandCase{0, {0, 255, 0, 0}},    // 110.39 -> dot; 71.48 + 48.30 = 119.78 -> dot
    HandCase{1, {0, 255, 255, 0}},  // 71.48 -> dot; 110.39 + 31.27 = 141.66 -> paper
    HandCase{2, {255, 0, 0, 0}}));  // both rows mirrored

TEST_F(Dither, OnePixelWideFloydKeepsOnlyTheDownwardShare) {
  // 100 -> dot, +31.25 below -> 131.25 -> paper, -38.671875 below -> 61.33 -> dot
  ImagePtr band = flat_image(1, 3, 100);
  ASSERT_EQ(KVImageFloydSteinbergDither(band.get(), 0, 0), 0u);
  EXPECT_EQ(gray_of(band.get()), (std::vector<uint8_t>{0, 255, 0}));
}

// Pure white and pure black leave no error to spread, so without jitter each method must return
// them unchanged.
TEST_F(Dither, FlatBandsAtTheExtremes) {
  const std::vector<std::pair<const char *, Method>> methods = {
      {"Floyd", KVImageFloydSteinbergDither}, {"Burkes", KVImageBurkesDither},
      {"Sierra", KVImageSierraDither}, {"Jarvis", KVImageJarvisJudiceNinkeDither},
      {"Atkinson", kDiffusions[4].run}, {"Ordered", KVImageOrderedBayerDither},
      {"Random", KVImageRandomDither},
      {"Text", [](KVImage *b, uint32_t, uint32_t) { return KVImageTextImageDither(b); }},
      {"Threshold128", [](KVImage *b, uint32_t, uint32_t) { return KVImageThresholding(b, 128); }}};
  for (const auto &[name, run] : methods) {
    for (uint32_t jitter : {0u, 0x10u}) {
      // Without jitter the random threshold is a draw times 255, and a strict comparison keeps 0
      // black even for a draw of 0.
      const bool random = std::string(name) == "Random";
      if (!(random && jitter)) {  // a jittered random threshold can pass 255
        ImagePtr white = flat_image(9, 5, 255);
        ASSERT_EQ(run(white.get(), 1, jitter), 0u);
        EXPECT_EQ(gray_of(white.get()), std::vector<uint8_t>(45, 255)) << name << " jitter " << jitter;
      }
      if (jitter == 0) {  // a jittered threshold can fall below 0
        ImagePtr black = flat_image(9, 5, 0);
        ASSERT_EQ(run(black.get(), 1, 0), 0u);
        EXPECT_EQ(gray_of(black.get()), std::vector<uint8_t>(45, 0)) << name;
      }
    }
  }
  ImagePtr black = flat_image(9, 5, 0);
  ASSERT_EQ(KVImageThresholding(black.get(), 0), 0u);  // 0 >= 0: paper
  EXPECT_EQ(gray_of(black.get()), std::vector<uint8_t>(45, 255));
}

TEST_F(Dither, ThresholdingIsGreaterOrEqual) {
  ImagePtr band = gray_image(8, 1, {0, 126, 127, 128, 129, 200, 254, 255});
  ASSERT_EQ(KVImageThresholding(band.get(), 128), 0u);
  EXPECT_EQ(gray_of(band.get()), (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 255}));
  // Every level against every threshold, on a band of 17 x 16 (whole and partial groups of 16).
  std::vector<uint8_t> px(17 * 16);
  // 7 and 256 share no factor, so the first 256 of the 272 pixels take every level once, in an
  // order that mixes dark and light within each group.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7);
  for (int t = 0; t < 256; ++t) {
    ImagePtr ramp = gray_image(17, 16, px);
    ASSERT_EQ(KVImageThresholding(ramp.get(), static_cast<uint8_t>(t)), 0u);
    for (size_t i = 0; i < px.size(); ++i) ASSERT_EQ(ramp->gray[i], px[i] >= t ? 255 : 0) << t << " " << i;
  }
}

TEST_F(Dither, OrderedThresholdsAreSixteenTimesTheMatrix) {
  const int m[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  // The levels sit around the thresholds 0, 128 and 240. As the comparison is strict, 240 still
  // leaves the cell of 15 black and 241 turns the whole band to paper.
  for (int g : {0, 1, 127, 128, 129, 240, 241}) {
    ImagePtr band = flat_image(8, 8, static_cast<uint8_t>(g));
    ASSERT_EQ(KVImageOrderedBayerDither(band.get(), 0, 0), 0u);
    int white = 0;
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        const bool paper = g > 16 * m[y % 4][x % 4];
        EXPECT_EQ(band->gray[y * 8 + x], paper ? 255 : 0) << g << " at " << x << "," << y;
        white += paper;
      }
    }
    if (g == 128) {
      // At 128 only the cells 0 to 7 lie below the level, and the 4 x 4 matrix fits four times
      // into the 8 x 8 band.
      EXPECT_EQ(white, 4 * 8);  // 8 of every 16
    }
  }
}

TEST_F(Dither, RandomContinuesTheSequenceWithoutJitter) {
  std::mt19937 rng(9);
  const auto px = random_pixels(rng, 16 * 3);
  for (uint32_t scan : {0u, 1u, 2u}) {
    // Without jitter the dither must carry on from this state and not reseed, so the reference
    // starts from the same 77.
    seed = 77;
    Rand r{77};
    ImagePtr band = gray_image(16, 3, px);
    ASSERT_EQ(KVImageRandomDither(band.get(), scan, 0), 0u);
    std::vector<uint8_t> expected(px.size());
    for (int y = 0; y < 3; ++y) {
      for (int i = 0; i < 16; ++i) {
        // Draws follow the order of the scan and not the column, so on a right-to-left row the
        // first draw belongs to column 15.
        const int x = left_to_right(scan, y) ? i : 15 - i;
        const float t = r.next() * 255.0f;
        expected[y * 16 + x] = static_cast<float>(px[y * 16 + x]) > t ? 255 : 0;
      }
    }
    EXPECT_EQ(gray_of(band.get()), expected) << scan;
    EXPECT_EQ(seed, r.state);
  }
}

TEST_F(Dither, OrderedAndRandomWithJitter) {
  std::mt19937 rng(21);
  const auto px = random_pixels(rng, 8 * 4);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ImagePtr ordered = gray_image(8, 4, px);
    ImagePtr random = gray_image(8, 4, px);
    const auto before = static_cast<uint32_t>(std::time(nullptr));
    ASSERT_EQ(KVImageOrderedBayerDither(ordered.get(), 1, 0x10), 0u);
    ASSERT_EQ(KVImageRandomDither(random.get(), 1, 0x10), 0u);
    // Both calls must fall into the second that was read, otherwise neither seed is known and the
    // whole attempt is dropped.
    if (static_cast<uint32_t>(std::time(nullptr)) != before) continue;
    const int m[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    // Two generators with the same start, because each call reseeds from the clock for itself.
    Rand ro{before}, rr{before};
    std::vector<uint8_t> eo(px.size()), er(px.size());
    for (int y = 0; y < 4; ++y) {
      for (int i = 0; i < 8; ++i) {
        const int x = left_to_right(1, y) ? i : 7 - i;
        const float v = static_cast<float>(px[y * 8 + x]);
        const float to = 16.0f * static_cast<float>(m[y % 4][x % 4]) + ro.jitter();
        eo[y * 8 + x] = v > to ? 255 : 0;
        float tr = rr.next() * 255.0f;
        // Kept as a separate statement so that the threshold is drawn before the jitter. Within a
        // single expression C++ leaves the order of the two calls open, and swapping them would
        // change the result.
        tr = tr + rr.jitter();
        er[y * 8 + x] = v > tr ? 255 : 0;
      }
    }
    EXPECT_EQ(gray_of(ordered.get()), eo);
    EXPECT_EQ(gray_of(random.get()), er);
    return;
  }
  // Without this the test would pass without having compared anything.
  FAIL() << "the clock kept changing seconds";
}

TEST_F(Dither, TextDitherByHandAndReference) {
  // 130 is a dot and pushes 130 * 8 / 42 = 24 right: 154 is paper, and so on.
  ImagePtr flat = flat_image(4, 1, 130);
  ASSERT_EQ(KVImageTextImageDither(flat.get()), 0u);
  EXPECT_EQ(flat->gray[0], 0);
  EXPECT_EQ(flat->gray[1], 255);
  // The second pixel goes below zero, which shows that negative sums are carried and still come
  // out as a dot.
  ImagePtr neg = gray_image(2, 1, {131, 0});  // e = -124: -23 (toward zero) right: -23 -> dot
  ASSERT_EQ(KVImageTextImageDither(neg.get()), 0u);
  EXPECT_EQ(gray_of(neg.get()), (std::vector<uint8_t>{255, 0}));

  std::mt19937 rng(17);
  for (int w : {1, 2, 3, 7, 24}) {
    for (int h : {1, 2, 5, 64, 66, 131}) {
      const auto px = random_pixels(rng, size_t(w) * h);
      ImagePtr band = gray_image(w, h, px);
      ASSERT_EQ(KVImageTextImageDither(band.get()), 0u);
      // Covers widths too narrow for some of the shares, and heights up to 131 rows, against the
      // plain reference.
      EXPECT_EQ(gray_of(band.get()), text_dither(px, w, h)) << w << "x" << h;
    }
  }
}

// Each method returns 1 for a null band and for one that has a size but no grey plane, and does so
// before reading a pixel.
TEST_F(Dither, BadBandsAreRefused) {
  ImagePtr no_gray(creatKVImage(4, 4));
  // The cast gives both list elements the same type; a bare nullptr beside a KVImage pointer would
  // not let the list's type be deduced.
  for (KVImage *b : {static_cast<KVImage *>(nullptr), no_gray.get()}) {
    EXPECT_EQ(KVImageFloydSteinbergDither(b, 0, 0), 1u);
    EXPECT_EQ(KVImageBurkesDither(b, 0, 0), 1u);
    EXPECT_EQ(KVImageSierraDither(b, 0, 0), 1u);
    EXPECT_EQ(KVImageJarvisJudiceNinkeDither(b, 0, 0), 1u);
    EXPECT_EQ(KVImageAtkinsonDither(b, 0, 0), 1u);
    EXPECT_EQ(KVImageOrderedBayerDither(b, 0, 0), 1u);
    EXPECT_EQ(KVImageRandomDither(b, 0, 0), 1u);
    EXPECT_EQ(KVImageThresholding(b, 128), 1u);
    EXPECT_EQ(KVImageTextImageDither(b), 1u);
  }
}

}  // namespace
