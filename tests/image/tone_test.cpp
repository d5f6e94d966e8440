// Tone steps: the tables and curve at known points, the blur and unsharp mask on flat and
// stepped bands.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "image_test_util.h"

using namespace kvtest;

namespace {

std::vector<uint8_t> ramp() {
  std::vector<uint8_t> px(256);
  for (int v = 0; v < 256; ++v) px[v] = static_cast<uint8_t>(v);
  return px;
}

// The step's value for every grey level, through a 16 x 16 band holding 0 ... 255.
std::vector<uint8_t> mapped(uint32_t (*step)(KVImage *)) {
  ImagePtr band = gray_image(16, 16, ramp());
  EXPECT_EQ(step(band.get()), 0u);
  return gray_of(band.get());
}

struct Point {
  int in, out;
};

void expect_points(const std::vector<uint8_t> &table, std::initializer_list<Point> points, const char *what) {
  for (const Point &p : points) EXPECT_EQ(table[p.in], p.out) << what << " at " << p.in;
}

TEST(Tone, HighlightLift) {
  expect_points(mapped(KVImageSharpenTattoo),
                {{0, 0}, {230, 230}, {231, 236}, {235, 240}, {239, 244}, {240, 255}, {254, 255}, {255, 255}},
                "lift");
}

TEST(Tone, LighteningAndDarkeningTables) {
  const auto light = mapped(KVImageBrightnessIncrease);
  const auto dark = mapped(KVImageBrightnessReduce);
  expect_points(light, {{0, 0}, {5, 8}, {64, 96}, {128, 161}, {143, 177}, {254, 253}, {255, 255}}, "lighten");
  expect_points(dark, {{0, 0}, {2, 1}, {64, 45}, {128, 93}, {204, 159}, {254, 251}, {255, 255}}, "darken");
  for (int v = 1; v < 256; ++v) {
    EXPECT_GE(light[v], light[v - 1]) << v;
    EXPECT_GE(dark[v], dark[v - 1]) << v;
    EXPECT_LE(dark[v], v) << v;
  }
}

TEST(Tone, ContrastCurve) {
  expect_points(mapped(KVImageBrightnessContrastReduction),
                {{0, 0}, {25, 30}, {26, 41}, {64, 78}, {128, 127}, {192, 177}, {229, 213}, {230, 205}, {255, 255}},
                "curve");
}

TEST(Tone, BadBandsAreRefused) {
  ImagePtr no_gray(creatKVImage(4, 4));
  for (KVImage *b : {static_cast<KVImage *>(nullptr), no_gray.get()}) {
    EXPECT_EQ(KVImageSharpenTattoo(b), 1u);
    EXPECT_EQ(KVImageBrightnessIncrease(b), 1u);
    EXPECT_EQ(KVImageBrightnessReduce(b), 1u);
    EXPECT_EQ(KVImageBrightnessContrastReduction(b), 1u);
    EXPECT_EQ(KVImageSharpenNormal(b, 6, 1.5f), 1u);
  }
  uint8_t a[4] = {}, b[4] = {};
  EXPECT_EQ(gaussianBlur(nullptr, b, 2, 2, 1), 1u);
  EXPECT_EQ(gaussianBlur(a, nullptr, 2, 2, 1), 1u);
  EXPECT_EQ(gaussianBlur(a, b, 0, 2, 1), 1u);
  EXPECT_EQ(gaussianBlur(a, b, 2, 0, 1), 1u);
}

// The radius is a 16-bit setting; a larger one is refused at once (2^24 on 64 x 64 once ran for
// minutes), and the band is left as it was.
TEST(Tone, RadiiBeyondSixteenBitsAreRefused) {
  ImagePtr band = flat_image(64, 64, 100);
  std::vector<uint8_t> out(64 * 64, 7);
  for (uint32_t radius : {65536u, 1u << 24, 1u << 28, 0xFFFFFFFFu})
    EXPECT_EQ(gaussianBlur(band->gray, out.data(), 64, 64, radius), 1u) << radius;
  EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 7));
  for (int32_t radius : {65536, 1 << 24, INT32_MAX})
    EXPECT_EQ(KVImageSharpenNormal(band.get(), radius, 1.5f), 1u) << radius;
  EXPECT_EQ(gray_of(band.get()), std::vector<uint8_t>(out.size(), 100));
  EXPECT_EQ(gaussianBlur(band->gray, out.data(), 64, 64, 300), 0u);  // beyond the image, still a blur
}

struct FlatCase {
  uint8_t in, blurred, sharpened;
};

class Flat : public testing::TestWithParam<FlatCase> {};

// The normalised kernel sums to just under 1 and each pass truncates.
TEST_P(Flat, BlurAndUnsharpMask) {
  const FlatCase c = GetParam();
  ImagePtr band = flat_image(20, 15, c.in);
  std::vector<uint8_t> out(20 * 15);
  ASSERT_EQ(gaussianBlur(band->gray, out.data(), 20, 15, 6), 0u);
  EXPECT_EQ(out, std::vector<uint8_t>(out.size(), c.blurred));
  ASSERT_EQ(KVImageSharpenNormal(band.get(), 6, 1.5f), 0u);
  EXPECT_EQ(gray_of(band.get()), std::vector<uint8_t>(out.size(), c.sharpened));
}

INSTANTIATE_TEST_SUITE_P(Levels, Flat, testing::Values(
    FlatCase{255, 253, 255},   // 255 + trunc(1.5 * 2) clamps
    FlatCase{128, 126, 131},   // 128 + trunc(1.5 * 2)
    FlatCase{0, 0, 0}));

// Reference blur: the same kernel, clamped edges, sums in single precision.
std::vector<uint8_t> reference_blur(const std::vector<uint8_t> &src, int w, int h, int radius) {
  const float sigma = radius / 2.0f;
  std::vector<float> k(2 * radius + 1);
  float s = 0;
  for (int i = 0; i <= 2 * radius; ++i) {
    const float d = static_cast<float>(i - radius);
    k[i] = static_cast<float>(std::exp(static_cast<double>(-(d * d) / (2 * sigma * sigma))));
    s += k[i];
  }
  for (float &v : k) v /= s;
  auto pass = [&](const std::vector<uint8_t> &in, bool rows) {
    std::vector<uint8_t> out(in.size());
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        float sum = 0;
        for (int i = 0; i <= 2 * radius; ++i) {
          int cx = x, cy = y;
          (rows ? cx : cy) += i - radius;
          cx = std::clamp(cx, 0, w - 1);
          cy = std::clamp(cy, 0, h - 1);
          sum += static_cast<float>(in[cy * w + cx]) * k[i];
        }
        out[y * w + x] = static_cast<uint8_t>(std::clamp(static_cast<int>(sum), 0, 255));
      }
    }
    return out;
  };
  return pass(pass(src, true), false);
}

TEST(Tone, BlurMatchesTheReferenceAtEdgesAndOddRadii) {
  std::vector<uint8_t> px(23 * 9);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 37 + i / 23 * 91) % 256);
  for (int radius : {1, 2, 3, 6, 15}) {
    std::vector<uint8_t> out(px.size());
    ASSERT_EQ(gaussianBlur(px.data(), out.data(), 23, 9, radius), 0u);
    EXPECT_EQ(out, reference_blur(px, 23, 9, radius)) << radius;
  }
  std::vector<uint8_t> same(px.size());
  ASSERT_EQ(gaussianBlur(px.data(), same.data(), 23, 9, 0), 0u);  // no neighbours: a copy
  EXPECT_EQ(same, px);
}

TEST(Tone, UnsharpMaskAtAStep) {
  // Columns 0-11 black, 12-23 white, 4 rows: next to the step the values clamp; further away
  // each pixel moves by trunc(1.5 * (p - blurred)).
  std::vector<uint8_t> px(24 * 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 24; ++x) px[y * 24 + x] = x < 12 ? 0 : 255;
  ImagePtr band = gray_image(24, 4, px);
  const auto blurred = reference_blur(px, 24, 4, 6);
  ASSERT_EQ(KVImageSharpenNormal(band.get(), 6, 1.5f), 0u);
  for (int x = 0; x < 24; ++x) {
    const int p = px[x];
    const int expect = std::clamp(p + static_cast<int>(1.5f * static_cast<float>(p - blurred[x])), 0, 255);
    EXPECT_EQ(band->gray[x], expect) << x;
  }
  EXPECT_EQ(band->gray[11], 0);
  EXPECT_EQ(band->gray[12], 255);
  // The mid-grey version shows the truncation toward zero on both sides.
  ImagePtr grey = gray_image(24, 1, std::vector<uint8_t>(24, 100));
  for (int x = 12; x < 24; ++x) grey->gray[x] = 150;
  const auto g_px = gray_of(grey.get());
  const auto g_blur = reference_blur(g_px, 24, 1, 6);
  ASSERT_EQ(KVImageSharpenNormal(grey.get(), 6, 1.5f), 0u);
  for (int x = 0; x < 24; ++x) {
    const int d = g_px[x] - g_blur[x];
    EXPECT_EQ(grey->gray[x], g_px[x] + static_cast<int>(std::trunc(1.5 * d))) << x;
  }
  EXPECT_LT(grey->gray[11], 100);
  EXPECT_GT(grey->gray[12], 150);
}

TEST(Tone, UnsharpMaskWithAHugeGainStillClamps) {
  // Columns 0-11 at 100, 12-23 at 150: with a gain far beyond 255 every pixel that differs from
  // its blur goes to 0 or 255 by the sign of the difference, however large the product.
  std::vector<uint8_t> px(24, 100);
  for (int x = 12; x < 24; ++x) px[x] = 150;
  const auto blurred = reference_blur(px, 24, 1, 6);
  for (float amount : {1e6f, 1e12f, -1e12f, 3.0e38f}) {
    ImagePtr band = gray_image(24, 1, px);
    ASSERT_EQ(KVImageSharpenNormal(band.get(), 6, amount), 0u);
    for (int x = 0; x < 24; ++x) {
      const int d = px[x] - blurred[x];
      const int expect = d == 0 ? px[x] : ((d > 0) == (amount > 0) ? 255 : 0);
      EXPECT_EQ(band->gray[x], expect) << "amount " << amount << " at " << x;
    }
  }
}

}  // namespace
