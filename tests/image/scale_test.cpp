// Scaling: the grey zoom against its pixel-by-pixel reference on random images, its hand-worked
// values, and the two RGBA scalers at known points.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "image_test_util.h"
#include "zoom_reference.h"

namespace {

struct Owned {
  uint8_t *p;
  ~Owned() { std::free(p); }
};

std::vector<uint8_t> zoomed(const std::vector<uint8_t> &src, uint32_t sw, uint32_t sh, uint32_t tw, uint32_t th) {
  Owned out{bitmapZoom(src.data(), sw, sh, tw, th)};
  if (out.p == nullptr) return {};
  return std::vector<uint8_t>(out.p, out.p + size_t{tw} * th);
}

std::vector<uint8_t> random_image(std::mt19937 &rng, uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t{w} * h);
  // Flat runs, hard edges and noise: the kernel's negative lobes and both clamps are reached.
  for (auto &p : px) {
    const uint32_t kind = rng() % 4;
    p = static_cast<uint8_t>(kind == 0 ? 0 : kind == 1 ? 255 : rng() % 256);
  }
  return px;
}

struct ZoomCase {
  uint32_t sw, sh, tw, th;
};

// Odd sizes down, up, same size, one-dimensional and the A4-to-head ratio on a small scale.
TEST(BitmapZoom, GivesTheReferenceBytes) {
  std::mt19937 rng(3);
  for (const ZoomCase c : {ZoomCase{37, 29, 13, 11}, ZoomCase{13, 11, 41, 33}, ZoomCase{25, 19, 25, 19},
                           ZoomCase{1, 1, 2, 2}, ZoomCase{1, 17, 5, 3}, ZoomCase{31, 1, 7, 9},
                           ZoomCase{155, 219, 104, 147}, ZoomCase{248, 351, 166, 235}, ZoomCase{3, 5, 97, 61}}) {
    const auto src = random_image(rng, c.sw, c.sh);
    EXPECT_EQ(zoomed(src, c.sw, c.sh, c.tw, c.th), kvref::zoom(src, c.sw, c.sh, c.tw, c.th))
        << c.sw << "x" << c.sh << " to " << c.tw << "x" << c.th;
  }
}

// One pixel at a time, at positions inside, at the border and far outside the source.
TEST(BitmapZoom, ThreeOrder0MatchesTheReferenceAtAnyPosition) {
  std::mt19937 rng(5);
  const uint32_t w = 23, h = 17;
  auto src = random_image(rng, w, h);
  const KVPicRegion view{src.data(), w, w, h};
  std::uniform_real_distribution<float> pos(-3.0f, 26.0f);
  for (int n = 0; n < 2000; ++n) {
    const float x = pos(rng), y = pos(rng);
    uint8_t got = 0;
    ThreeOrder0(&view, &got, x, y);
    ASSERT_EQ(got, kvref::zoom_pixel(src, w, h, x, y)) << "at " << x << ", " << y;
  }
}

TEST(BitmapZoom, HandWorkedValues) {
  // Paper stays paper; a black square 1 x 1 doubled mixes with the paper around it.
  EXPECT_EQ(zoomed(std::vector<uint8_t>(30 * 20, 255), 30, 20, 17, 9), std::vector<uint8_t>(17 * 9, 255));
  EXPECT_EQ(zoomed({0}, 1, 1, 2, 2), std::vector<uint8_t>(4, 67));

  // Black: pixels whose neighbourhood lies inside come out 15; at the border the paper outside
  // pulls both ways, lighter and through the negative lobes down to 0.
  const auto black = zoomed(std::vector<uint8_t>(40 * 40, 0), 40, 40, 57, 57);
  EXPECT_EQ(black[28 * 57 + 28], 15);
  bool lighter = false, zero = false;
  for (uint8_t p : black) lighter |= p > 15, zero |= p == 0;
  EXPECT_TRUE(lighter);
  EXPECT_TRUE(zero);

  // Same size: every inner pixel is its source + 15 (clamped), or one less where the sum falls short.
  std::mt19937 rng(9);
  const auto src = random_image(rng, 21, 15);
  const auto same = zoomed(src, 21, 15, 21, 15);
  for (uint32_t y = 2; y < 13; ++y)
    for (uint32_t x = 2; x < 19; ++x) {
      const int want = std::min(255, src[y * 21 + x] + 15), got = same[y * 21 + x];
      EXPECT_TRUE(got == want || got == want - 1) << x << "," << y << ": " << got << " for " << int(src[y * 21 + x]);
    }

  // Any size 0: the new image is all zeros (one byte when it is empty).
  EXPECT_EQ(zoomed(std::vector<uint8_t>(4, 255), 2, 2, 3, 0), std::vector<uint8_t>());
  EXPECT_EQ(zoomed(std::vector<uint8_t>(4, 255), 0, 2, 3, 2), std::vector<uint8_t>(6, 0));
  Owned empty{bitmapZoom(nullptr, 2, 2, 0, 0)};
  EXPECT_NE(empty.p, nullptr);
}

TEST(BitmapZoom, ViewsRespectTheirStrides) {
  std::vector<uint8_t> src = {0, 0, 9, 0, 0, 9, 0, 0, 9};  // 2 x 3 in rows of 3
  std::vector<uint8_t> dst(4 * 5, 77);                        // 3 x 5 in rows of 4
  const KVPicRegion s{src.data(), 3, 2, 3}, d{dst.data(), 4, 3, 5};
  EXPECT_EQ(PicZoom_ThreeOrder0(&d, &s), 5u);
  const auto want = kvref::zoom({0, 0, 0, 0, 0, 0}, 2, 3, 3, 5);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(dst[y * 4 + x], want[y * 3 + x]) << x << "," << y;
    EXPECT_EQ(dst[y * 4 + 3], 77) << "the byte between rows is not the target's";
  }
  const KVPicRegion none{src.data(), 3, 0, 3};
  EXPECT_EQ(PicZoom_ThreeOrder0(&d, &none), 0u);

  EXPECT_EQ(Pixels_Bound(&s, -1, 0), 255);
  EXPECT_EQ(Pixels_Bound(&s, 2, 0), 255);  // x = width, though the row holds a 9 there
  EXPECT_EQ(Pixels_Bound(&s, 1, 3), 255);
  EXPECT_EQ(Pixels_Bound(&s, 1, 2), 0);
  EXPECT_EQ(Pixels(&s, 2, 1), 9);
  EXPECT_DOUBLE_EQ(SinXDivX(0.0), 1.0);
  EXPECT_DOUBLE_EQ(SinXDivX(-1.5), -0.125);
  EXPECT_DOUBLE_EQ(SinXDivX(2.5), 0.0);
}

std::vector<uint8_t> rgba(std::initializer_list<uint8_t> red) {
  std::vector<uint8_t> px;
  for (uint8_t r : red) px.insert(px.end(), {r, uint8_t(255 - r), 7, 255});
  return px;
}

TEST(RgbaScalers, BilinearAndBicubicAtKnownPoints) {
  // Bilinear 2 x 1 to 4 x 1: halfway values, the right edge clamped to the last pixel.
  const auto src = rgba({0, 200});
  std::vector<uint8_t> out(4 * 4, 1);
  scale_image(src.data(), 2, 1, out.data(), 4, 1);
  EXPECT_EQ(out, rgba({0, 100, 200, 200}));
  std::vector<uint8_t> untouched(4, 1);
  scale_image(src.data(), 2, 1, untouched.data(), 0, 1);
  EXPECT_EQ(untouched, std::vector<uint8_t>(4, 1));

  // Bicubic: the same size is the identity; a flat image stays flat at any size.
  std::mt19937 rng(2);
  std::vector<uint8_t> pic(7 * 5 * 4);
  for (auto &p : pic) p = static_cast<uint8_t>(rng());
  std::vector<uint8_t> same(pic.size());
  bicubic_scale_image(pic.data(), 7, 5, same.data(), 7, 5);
  EXPECT_EQ(same, pic);
  const std::vector<uint8_t> flat = rgba({90, 90, 90, 90, 90, 90});
  std::vector<uint8_t> big(11 * 7 * 4);
  bicubic_scale_image(flat.data(), 3, 2, big.data(), 11, 7);
  for (size_t i = 0; i < big.size(); i += 4)
    ASSERT_EQ(std::vector<uint8_t>(big.begin() + i, big.begin() + i + 4), rgba({90})) << "pixel " << i / 4;
  EXPECT_FLOAT_EQ(cubic_interpolate(0.0f), 1.0f);
  EXPECT_FLOAT_EQ(cubic_interpolate(0.5f), 0.5625f);
  EXPECT_FLOAT_EQ(cubic_interpolate(1.5f), -0.0625f);
  EXPECT_FLOAT_EQ(cubic_interpolate(2.0f), 0.0f);
}

}  // namespace
