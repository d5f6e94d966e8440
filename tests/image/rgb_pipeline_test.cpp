// The RGB print-data pipeline and its stages: literal references for the error diffusion, the
// threshold and the sharpening on seeded random images, and the hand-worked cases of each stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "image_test_util.h"
#include "image/reference.h"
#include "support/address_space.h"

using namespace kvtest;

namespace {

// --- Literal references ---

// Every target written only inside the image and never in column 0; shares (e * n) / d in integers.
void ref_err_diff(std::vector<uint8_t> &g, int w, int h, uint32_t kernel, uint32_t bilevel, int threshold) {
  if (bilevel == 1 && threshold == 0) threshold = 127;
  if (kernel > 1 || bilevel > 1) return;
  struct T {
    int dx, dy, n;
  };
  const std::vector<T> floyd = {{1, 0, 7}, {-1, 1, 3}, {0, 1, 5}, {1, 1, 1}};
  const std::vector<T> stucki = {{1, 0, 8},  {2, 0, 4},  {-2, 1, 2}, {-1, 1, 4}, {0, 1, 8}, {1, 1, 4},
                                 {2, 1, 2},  {-2, 2, 1}, {-1, 2, 2}, {0, 2, 4},  {1, 2, 2}, {2, 2, 1}};
  const auto &targets = kernel == 1 ? floyd : stucki;
  const int d = kernel == 1 ? 16 : 42;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int v = g[y * w + x];
      int e;
      if (bilevel == 1) {
        g[y * w + x] = v <= threshold ? 0 : 255;
        e = v <= threshold ? v : v - 255;
      } else {
        g[y * w + x] = static_cast<uint8_t>(16 * (v / 16));
        e = v % 16;
      }
      for (const T &t : targets) {
        const int tx = x + t.dx, ty = y + t.dy;
        if (tx < 1 || tx >= w || ty >= h) continue;
        g[ty * w + tx] = static_cast<uint8_t>(std::clamp(g[ty * w + tx] + e * t.n / d, 0, 255));
      }
    }
  }
}

uint8_t ref_luma(int r, int g, int b) {
  const float v = static_cast<float>(r) * 0.2989f + static_cast<float>(g) * 0.587f + static_cast<float>(b) * 0.114f;
  return static_cast<uint8_t>(std::min(255, static_cast<int>(v)));
}

std::vector<uint8_t> ref_grey(const std::vector<uint8_t> &rgb) {
  std::vector<uint8_t> g(rgb.size() / 3);
  for (size_t i = 0; i < g.size(); ++i) g[i] = ref_luma(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
  return g;
}

// Otsu from its formula: fresh sums for every t, values in increasing order.
int ref_otsu(const std::vector<uint8_t> &g) {
  long count[256] = {};
  for (uint8_t v : g) ++count[v];
  float p[256];
  for (int v = 0; v < 256; ++v) p[v] = static_cast<float>(count[v]) / static_cast<float>(g.size());
  float best = 0.0f;
  int best_t = 0;
  for (int t = 0; t < 256; ++t) {
    long n0 = 0, n1 = 0;
    float w0 = 0, w1 = 0, s0 = 0, s1 = 0;
    for (int v = 0; v < 256; ++v) {
      if (v <= t) {
        n0 += count[v];
        w0 += p[v];
        s0 += static_cast<float>(v) * p[v];
      }
    }
    for (int v = t + 1; v < 256; ++v) {
      n1 += count[v];
      w1 += p[v];
      s1 += static_cast<float>(v) * p[v];
    }
    if (n0 == 0 || n1 == 0) continue;
    const float diff = s0 / w0 - s1 / w1;
    const float sigma = w0 * w1 * (diff * diff);
    if (sigma > best) {
      best = sigma;
      best_t = t;
    }
  }
  return best_t;
}

// Neighbours outside the image repeat the edge pixel.
std::vector<uint8_t> ref_sharpen(const std::vector<uint8_t> &g, int w, int h, int r, int s) {
  std::vector<uint8_t> out(g.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      long sum = 0;
      for (int j = -r; j <= r; ++j) {
        for (int i = -r; i <= r; ++i) {
          if (i == 0 && j == 0) continue;
          sum += g[std::clamp(y + j, 0, h - 1) * w + std::clamp(x + i, 0, w - 1)];
        }
      }
      const long p = g[y * w + x];
      out[y * w + x] = static_cast<uint8_t>(std::clamp(p * (s + 1) - (sum * s) / (4L * r * r + 4L * r), 0L, 255L));
    }
  }
  return out;
}

std::vector<uint8_t> random_bytes(std::mt19937 &rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng() % 256);
  return v;
}

// Runs the pipeline on a flat RGB image of one grey-ish value and returns the dots.
std::vector<uint8_t> print_flat(uint32_t w, uint32_t h, uint8_t value, ErrDiffParam *ed, PrintParam *pp = nullptr) {
  std::vector<uint8_t> rgb(size_t{w} * h * 3, value), bits(size_t{w} * h / 8, 0);
  SingleColorDataParam sc = creatDefaultSingleColorDataParam();
  PrintParam dflt = creatDefaultPrintParam();
  EXPECT_EQ(rgb2PrintData(rgb.data(), bits.data(), w, h, nullptr, &sc, nullptr, nullptr, ed, pp ? pp : &dflt,
                          nullptr),
            1u);
  return bits;
}

TEST(ErrDiffImg, EveryKernelAndLevelMatchesTheReference) {
  std::mt19937 rng(41);
  const std::pair<int, int> sizes[] = {{1, 1}, {1, 13}, {13, 1}, {3, 3}, {17, 9}, {63, 21}};
  for (const auto &[w, h] : sizes) {
    for (uint32_t kernel : {0u, 1u, 2u}) {
      for (uint32_t bilevel : {0u, 1u, 3u}) {
        for (int threshold : {0, 90, 127, 200}) {
          auto g = random_bytes(rng, static_cast<size_t>(w) * h);
          auto expected = g;
          errDiffImg(g.data(), w, h, kernel, bilevel, static_cast<uint8_t>(threshold));
          ref_err_diff(expected, w, h, kernel, bilevel, threshold);
          ASSERT_EQ(g, expected) << w << " x " << h << " kernel " << kernel << " bilevel " << bilevel << " t "
                                 << threshold;
        }
      }
    }
  }
}

TEST(ErrDiffImg, HandWorkedPixels) {
  // Stucki, two levels, threshold 0 -> 127: a flat 127 gives a dot, then 127 + 127 * 8 / 42 = 151 is
  // paper.
  std::vector<uint8_t> flat(5 * 3, 127);
  errDiffImg(flat.data(), 5, 3, 0, 1, 0);
  EXPECT_EQ(flat[0], 0);
  EXPECT_EQ(flat[1], 255);
  // Floyd-Steinberg: 200 -> paper with error -55; its right neighbour 3 - 55 * 7 / 16 = -21 clamps
  // to 0 and prints, where a wrap to 235 would have been paper.
  std::vector<uint8_t> row = {200, 3, 255, 255};
  errDiffImg(row.data(), 4, 1, 1, 1, 127);
  EXPECT_EQ(row, (std::vector<uint8_t>{255, 0, 255, 255}));
  // The helpers one by one.
  uint8_t px = 130;
  EXPECT_EQ(getBinDiffFromErrDiff(&px, 130), 130);
  EXPECT_EQ(px, 0);
  px = 131;
  EXPECT_EQ(getBinDiffFromErrDiff(&px, 130), -124);
  EXPECT_EQ(px, 255);
  px = 0x9F;
  EXPECT_EQ(getGray16DiffFromErrDiff(&px), 15);
  EXPECT_EQ(px, 0x90);
  // Column 0 never receives a share; (x - 1, y + 1) does from x = 2 on.
  std::vector<uint8_t> g(3 * 2, 100);
  m2errDiff(g.data(), 3, 2, 1, 0, 16);
  EXPECT_EQ(g, (std::vector<uint8_t>{100, 100, 107, 100, 105, 101}));
  g.assign(6, 100);
  m2errDiff(g.data(), 3, 2, 2, 0, -16);  // right and below right lie outside
  EXPECT_EQ(g, (std::vector<uint8_t>{100, 100, 100, 100, 97, 95}));
  uint8_t one[1] = {250};
  errDiffWritePixel(one, 1, 0, 0, 100, 1, 1);
  EXPECT_EQ(one[0], 255);
  errDiffWritePixel(one, 1, 0, 0, -41, 1, 42);  // -41 / 42 truncates to 0
  EXPECT_EQ(one[0], 255);
}

TEST(BestThreshold, OtsuMatchesTheReference) {
  // Half 50, half 200: every t from 50 to 199 splits alike; the first one wins.
  std::vector<uint8_t> two(40, 50);
  two.insert(two.end(), 40, 200);
  EXPECT_EQ(getBestThreshold(two.data(), 8, 10), 50);
  std::vector<uint8_t> flat(64, 77);
  EXPECT_EQ(getBestThreshold(flat.data(), 8, 8), 0);
  std::mt19937 rng(5);
  for (int i = 0; i < 30; ++i) {
    const int w = 1 + static_cast<int>(rng() % 40), h = 1 + static_cast<int>(rng() % 40);
    std::vector<uint8_t> g(static_cast<size_t>(w) * h);
    const int a = static_cast<int>(rng() % 256), b = static_cast<int>(rng() % 256), spread = 1 + static_cast<int>(rng() % 80);
    for (auto &v : g) v = static_cast<uint8_t>(std::clamp((rng() % 2 ? a : b) + static_cast<int>(rng() % spread) - spread / 2, 0, 255));
    ASSERT_EQ(getBestThreshold(g.data(), w, h), ref_otsu(g)) << i;
  }
}

TEST(Sharpening, MatchesTheReference) {
  std::mt19937 rng(9);
  for (const auto &[w, h] : {std::pair{1, 1}, {7, 3}, {19, 11}}) {
    const auto g = random_bytes(rng, static_cast<size_t>(w) * h);
    for (const auto &[r, s] : {std::pair{1, 2}, {2, 2}, {3, -1}, {2, 127}, {5, 3}}) {
      std::vector<uint8_t> out(g.size());
      sharpening(g.data(), out.data(), w, h, static_cast<int8_t>(r), static_cast<int8_t>(s));
      ASSERT_EQ(out, ref_sharpen(g, w, h, r, s)) << w << " x " << h << " r " << r << " s " << s;
    }
    std::vector<uint8_t> same = g;  // in place
    sharpening(same.data(), same.data(), w, h, 2, 2);
    ASSERT_EQ(same, ref_sharpen(g, w, h, 2, 2));
    // A radius of 0 (a divisor of 0) copies instead of dividing by zero.
    std::vector<uint8_t> copy(g.size(), 1);
    sharpening(g.data(), copy.data(), w, h, 0, 2);
    EXPECT_EQ(copy, g);
  }
}

TEST(RgbPrintData, ThresholdOnlyIsTheGreyBelowIt) {
  std::mt19937 rng(3);
  const uint32_t w = 24, h = 7;
  const auto rgb = random_bytes(rng, size_t{w} * h * 3);
  for (uint8_t threshold : {0, 1, 128, 200, 255}) {
    std::vector<uint8_t> bits(w * h / 8, 0);
    PrintParam pp{threshold, 0, 0};
    ASSERT_EQ(rgb2PrintData(rgb.data(), bits.data(), w, h, nullptr, nullptr, nullptr, nullptr, nullptr, &pp, nullptr),
              1u);
    EXPECT_EQ(bits, kvref::pack(ref_grey(rgb), threshold)) << int(threshold);
  }
  // No print record: the default threshold 128.
  std::vector<uint8_t> bits(w * h / 8, 0);
  ASSERT_EQ(rgb2PrintData(rgb.data(), bits.data(), w, h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            1u);
  EXPECT_EQ(bits, kvref::pack(ref_grey(rgb), 128));
}

TEST(RgbPrintData, ErrorDiffusionStage) {
  ErrDiffParam stucki{0, 1, 0};
  EXPECT_EQ(print_flat(16, 4, 0, &stucki), std::vector<uint8_t>(8, 0xFF));
  EXPECT_EQ(print_flat(16, 4, 255, &stucki), std::vector<uint8_t>(8, 0x00));
  // Uniform grey: the automatic threshold is 0, which two levels turn into 127.
  ErrDiffParam automatic{0, 1, 1};
  for (uint8_t v : {40, 127, 128, 250}) EXPECT_EQ(print_flat(16, 4, v, &automatic), print_flat(16, 4, v, &stucki));
  // Kernel 2: no diffusion, the threshold alone decides (grey 127 of 128 < 128: all dots).
  ErrDiffParam none{2, 1, 0};
  EXPECT_EQ(print_flat(16, 4, 128, &none), std::vector<uint8_t>(8, 0xFF));
  // Sixteen levels: multiples of 16, and the print threshold 128 leaves 128 and up as paper.
  std::mt19937 rng(7);
  const uint32_t w = 32, h = 9;
  const auto rgb = random_bytes(rng, size_t{w} * h * 3);
  std::vector<uint8_t> grey(w * h), bits(w * h / 8, 0);
  SingleColorDataParam sc{grey.data()};
  ErrDiffParam sixteen{1, 0, 0};
  PrintParam pp = creatDefaultPrintParam();
  ASSERT_EQ(rgb2PrintData(rgb.data(), bits.data(), w, h, nullptr, &sc, nullptr, nullptr, &sixteen, &pp, nullptr), 1u);
  auto expected = ref_grey(rgb);
  ref_err_diff(expected, w, h, 1, 0, 0);
  EXPECT_EQ(grey, expected);  // the caller's grey buffer holds the stage's image
  for (uint8_t v : grey) ASSERT_EQ(v % 16, 0);
  EXPECT_EQ(bits, kvref::pack(expected, 128));
}

TEST(RgbPrintData, InvertAndTurn) {
  // 16 x 1, only the first pixel dark: 0x80 0x00; turned, 0x00 0x01; inverted too, 0xFF 0xFE.
  std::vector<uint8_t> rgb(16 * 3, 255);
  rgb[0] = rgb[1] = rgb[2] = 0;
  for (const auto &[invert, reverse, expected] :
       {std::tuple{0u, 0u, std::vector<uint8_t>{0x80, 0x00}}, {0u, 1u, {0x00, 0x01}}, {1u, 0u, {0x7F, 0xFF}},
        {1u, 1u, {0xFF, 0xFE}}}) {
    std::vector<uint8_t> bits(2, 0);
    PrintParam pp{128, invert, reverse};
    ASSERT_EQ(rgb2PrintData(rgb.data(), bits.data(), 16, 1, nullptr, nullptr, nullptr, nullptr, nullptr, &pp, nullptr), 1u);
    EXPECT_EQ(bits, expected) << invert << reverse;
  }
  std::vector<uint8_t> odd = {0x01, 0x02, 0x80};
  invertDirection(odd.data(), 3);
  EXPECT_EQ(odd, (std::vector<uint8_t>{0x01, 0x40, 0x80}));
  EXPECT_EQ(invertHex(0x01), 0x80);
  EXPECT_EQ(invertHex(0xB0), 0x0D);
}

TEST(RgbPrintData, RefusesBadInputAndLeavesTheOutput) {
  std::vector<uint8_t> rgb(12 * 2 * 3, 0), bits(3, 0x5A);
  EXPECT_EQ(rgb2PrintData(rgb.data(), bits.data(), 12, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(rgb2PrintData(nullptr, bits.data(), 8, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(rgb2PrintData(rgb.data(), nullptr, 8, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(bits, std::vector<uint8_t>(3, 0x5A));
}

TEST(RgbPrintData, StagesChainAndPreview) {
  std::mt19937 rng(13);
  const uint32_t w = 40, h = 30;
  const size_t n = size_t{w} * h;
  const auto rgb = random_bytes(rng, n * 3);
  std::vector<uint8_t> colour(n * 6), sharp(n), equal(n), bits(n / 8, 0);
  std::vector<std::vector<uint8_t>> previews(6, std::vector<uint8_t>(n * 4, 1));
  RGBHistogramParam rh = creatDefaultRGBHistogramParam();
  rh.buffer = colour.data();
  SharpeningParam sp = creatDefaultSharpeningParam();
  sp.buffer = sharp.data();
  HistogramParam hp = creatDefaultHistogramParam();
  hp.buffer = equal.data();
  ErrDiffParam ed = creatDefaultErrDiffParam();
  PrintParam pp = creatDefaultPrintParam();
  DebugParam dbg{previews[0].data(), previews[1].data(), previews[2].data(),
                 previews[3].data(), previews[4].data(), previews[5].data()};
  ASSERT_EQ(rgb2PrintData(rgb.data(), bits.data(), w, h, &rh, nullptr, &sp, &hp, &ed, &pp, &dbg), 1u);

  // Each stage from the previous one's output, through the library's own stage functions.
  std::vector<uint8_t> c(n * 6);
  rgbHeightenHistogram(rgb.data(), c.data(), w, h, 2, 2, 128, 5);
  EXPECT_EQ(colour, c);
  const auto grey = ref_grey(std::vector<uint8_t>(c.begin(), c.begin() + static_cast<ptrdiff_t>(n * 3)));
  EXPECT_EQ(sharp, ref_sharpen(grey, w, h, 2, 2));
  std::vector<uint8_t> e(n);
  imageHeightenHistogram(sharp.data(), e.data(), w, h, 2, 2, 128, 5);
  const auto before_diffusion = e;
  ref_err_diff(e, w, h, 0, 1, ref_otsu(before_diffusion));
  EXPECT_EQ(equal, e);  // diffused in place in the histogram stage's buffer
  EXPECT_EQ(bits, kvref::pack(e, 128));

  auto rgba_of = [&](const std::vector<uint8_t> &g) {
    std::vector<uint8_t> out;
    for (uint8_t v : g) out.insert(out.end(), {v, v, v, 255});
    return out;
  };
  std::vector<uint8_t> colour_preview;
  for (size_t i = 0; i < n; ++i) colour_preview.insert(colour_preview.end(), {c[3 * i], c[3 * i + 1], c[3 * i + 2], 255});
  EXPECT_EQ(previews[0], colour_preview);
  EXPECT_EQ(previews[1], rgba_of(grey));
  EXPECT_EQ(previews[2], rgba_of(sharp));
  EXPECT_EQ(previews[3], rgba_of(before_diffusion));
  EXPECT_EQ(previews[4], rgba_of(e));
  std::vector<uint8_t> dots(n);
  for (size_t i = 0; i < n; ++i) dots[i] = (bits[i / 8] & (0x80 >> (i % 8))) ? 0 : 255;
  EXPECT_EQ(previews[5], rgba_of(dots));
}

TEST(HeightenHistogram, RegionCountsAndRefusals) {
  std::mt19937 rng(19);
  // 100 x 50 with 2 x 2 tiles: _CLAHE itself with the image's extremes.
  auto g = random_bytes(rng, 100 * 50);
  for (auto &v : g) v = static_cast<uint8_t>(60 + v % 100);
  std::vector<uint8_t> out(g.size()), direct = g;
  imageHeightenHistogram(g.data(), out.data(), 100, 50, 2, 2, 128, 5);
  ASSERT_EQ(_CLAHE(direct.data(), 100, 50, 60, 159, 2, 2, 128, 5.0f), 0);
  EXPECT_EQ(out, direct);
  EXPECT_NE(out, g);
  // 27 x 10 with tilesX 2: 3 regions across, the first divisor from 2.
  auto h = random_bytes(rng, 27 * 10);
  std::vector<uint8_t> mine(h.size());
  imageHeightenHistogram(h.data(), mine.data(), 27, 10, 2, 2, 128, 5);
  auto lo = *std::min_element(h.begin(), h.end()), hi = *std::max_element(h.begin(), h.end());
  direct = h;
  ASSERT_EQ(_CLAHE(direct.data(), 27, 10, lo, hi, 3, 2, 128, 5.0f), 0);
  EXPECT_EQ(mine, direct);
  // Refused: a prime width (its only divisor is itself, so 2 stays and does not divide), a
  // uniform image (min = max), tiles 0. The image comes through unchanged, in place too.
  for (const auto &[w, ht, flat, tiles] : {std::tuple{7, 4, false, 2}, {8, 4, true, 2}, {8, 4, false, 0}}) {
    auto src = random_bytes(rng, static_cast<size_t>(w) * ht);
    if (flat) std::fill(src.begin(), src.end(), 90);
    std::vector<uint8_t> dst(src.size(), 3);
    imageHeightenHistogram(src.data(), dst.data(), w, ht, static_cast<uint8_t>(tiles), 2, 128, 5);
    EXPECT_EQ(dst, src) << w << " x " << ht;
    auto same = src;
    imageHeightenHistogram(same.data(), same.data(), w, ht, static_cast<uint8_t>(tiles), 2, 128, 5);
    EXPECT_EQ(same, src);
  }
  // Colour: each channel by itself, interleaved back, the planes kept after it.
  const auto rgb = random_bytes(rng, 16 * 12 * 3);
  std::vector<uint8_t> buffer(16 * 12 * 6);
  rgbHeightenHistogram(rgb.data(), buffer.data(), 16, 12, 2, 2, 128, 5);
  for (int c = 0; c < 3; ++c) {
    std::vector<uint8_t> plane(16 * 12), eq(16 * 12);
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = rgb[3 * i + c];
    imageHeightenHistogram(plane.data(), eq.data(), 16, 12, 2, 2, 128, 5);
    for (size_t i = 0; i < plane.size(); ++i) {
      ASSERT_EQ(buffer[3 * i + c], eq[i]);
      ASSERT_EQ(buffer[(3 + c) * plane.size() + i], eq[i]);
    }
  }
}

TEST(PipelineHelpers, PackingLevelsAndPreviews) {
  // Bits are OR-ed and run on across row ends (a 12 x 2 image: 24 pixels, 3 bytes).
  std::vector<uint8_t> g(24, 255);
  g[0] = g[11] = g[12] = g[23] = 10;
  std::vector<uint8_t> bits = {0x02, 0x00, 0x00};
  gray2BinByte(g.data(), bits.data(), 12, 2, 128);
  EXPECT_EQ(bits, (std::vector<uint8_t>{0x82, 0x18, 0x01}));
  // A pixel count that is not a multiple of 8 still sets its last bits.
  std::vector<uint8_t> tail(2, 0);
  const uint8_t five[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 255};
  gray2BinByte(five, tail.data(), 5, 2, 1);
  EXPECT_EQ(tail, (std::vector<uint8_t>{0xFF, 0x80}));

  std::vector<uint8_t> levels(256);
  for (int v = 0; v < 256; ++v) levels[v] = static_cast<uint8_t>(v);
  gray256ToGray16(levels.data(), 16, 16);
  for (int v = 0; v < 256; ++v) ASSERT_EQ(levels[v], 16 * (v / 16) + 8) << v;

  std::vector<uint8_t> bytes = {0x0F, 0xF0};
  invertColors(bytes.data(), 2);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0xF0, 0x0F}));

  const uint8_t grey[2] = {7, 200};
  const uint8_t rgb[6] = {1, 2, 3, 4, 5, 6};
  uint8_t out3[6], out4[8];
  singleColor2GrayRGB(grey, out3, 2, 1);
  EXPECT_EQ(std::vector<uint8_t>(out3, out3 + 6), (std::vector<uint8_t>{7, 7, 7, 200, 200, 200}));
  singleColor2GrayRGBA(grey, out4, 2, 1);
  EXPECT_EQ(std::vector<uint8_t>(out4, out4 + 8), (std::vector<uint8_t>{7, 7, 7, 255, 200, 200, 200, 255}));
  rgb2RGBA(rgb, out4, 2, 1);
  EXPECT_EQ(std::vector<uint8_t>(out4, out4 + 8), (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  uint8_t three_px[9] = {255, 255, 255, 128, 128, 128, 0, 0, 0};
  uint8_t gr[3];
  EXPECT_EQ(rgb2Gray(three_px, gr, 3, 1), 3u);
  EXPECT_EQ(std::vector<uint8_t>(gr, gr + 3), (std::vector<uint8_t>{254, 127, 0}));
}

#if !defined(__SANITIZE_ADDRESS__)
// Runs in a child with its address space limited to 16 MiB more than it uses: the pipeline's
// colour stage (6 bytes a pixel of a 4096 x 2048 image, 48 MiB), equalisation mappings of 2^28
// bins and the box sums of a 2048 x 1024 sharpening cannot be allocated. Exits 0 when the first
// two report it with their output untouched and the sharpening is right all the same.
[[noreturn]] void pipeline_without_memory() {
  const uint32_t w = 4096, h = 2048;
  std::vector<uint8_t> rgb(size_t{w} * h * 3, 90), bits(size_t{w} * h / 8, 0xAB);
  std::vector<uint8_t> small(64, 7);
  if (!limit_address_space(rlim_t{16} << 20)) std::_Exit(2);
  RGBHistogramParam rh = creatDefaultRGBHistogramParam();
  if (rgb2PrintData(rgb.data(), bits.data(), w, h, &rh, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
    std::_Exit(3);
  }
  for (uint8_t b : bits) {
    if (b != 0xAB) std::_Exit(4);
  }
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(i * 3);
  const auto before = small;
  if (_CLAHE(small.data(), 8, 8, 0, 189, 2, 2, 1u << 28, 5.0f) != -8 || small != before) std::_Exit(5);
  // Sharpening without room for its box sums (8 bytes a pixel) adds the neighbours one by one.
  std::mt19937 rng(4);
  const auto grey = random_bytes(rng, size_t{2048} * 1024);
  std::vector<uint8_t> sharp(grey.size());
  sharpening(grey.data(), sharp.data(), 2048, 1024, 2, 2);
  if (sharp != ref_sharpen(grey, 2048, 1024, 2, 2)) std::_Exit(6);
  std::_Exit(0);
}

TEST(OutOfMemoryDeathTest, PipelineAndEqualisationReportIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(pipeline_without_memory(), testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
