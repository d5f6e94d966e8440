// Histogram equalisation against a literal reference that maps every pixel by itself, its
// argument checks and helpers; the speck remover, the level gamma shift and the random diffusion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "image_test_util.h"

using namespace kvtest;

namespace {

// --- Literal reference of the equalisation ---

struct Clahe {
  // Image size in pixels, then the number of regions across and down, which must divide the size
  // evenly. In bins, 0 stands for 128.
  int w, h, rx, ry, bins;
  // The case table leaves these at 0; the test fills them from each generated image.
  int min, max;
  // A multiple of the mean bin count, region pixels / bins. Zero or less selects the fixed limit
  // of 16384 instead.
  float clip;
};

// Cuts every bin to the limit and hands the excess back in two stages: an equal share for each
// bin, then single counts in sweeps. The histogram is taken by value, so the caller's copy stays
// as it was.
std::vector<uint64_t> ref_clip(std::vector<uint64_t> hist, uint64_t limit) {
  const uint64_t bins = hist.size();
  uint64_t excess = 0;
  for (uint64_t v : hist) excess += v > limit ? v - limit : 0;
  const uint64_t incr = excess / bins;
  // A bin above this level cannot take a full share without passing the limit, so it is filled up
  // to the limit and only the part it took leaves the excess.
  const uint64_t upper = limit - incr;
  for (uint64_t &v : hist) {
    if (v > limit) {
      v = limit;
    } else if (v > upper) {
      excess -= v - upper;
      v = limit;
    } else {
      // No bin takes more than incr, and incr * bins is at most the excess, so this unsigned value
      // cannot wrap below zero.
      excess -= incr;
      v += incr;
    }
  }
  // Repeats until the excess is used up or a whole pass places nothing, which means every bin is
  // at the limit. Without the second condition a full histogram would loop forever.
  while (true) {
    const uint64_t at_start = excess;
    uint64_t start = 0;
    while (excess != 0 && start < bins) {
      // Spreads a small remainder over the range: 3 counts over 128 bins land 42 apart. The floor
      // of 1 is needed because an excess larger than bins would give a step of 0 and the sweep
      // would never advance.
      const uint64_t step = std::max<uint64_t>(1, bins / excess);
      for (uint64_t i = start; i < bins && excess != 0; i += step) {
        if (hist[i] < limit) {
          hist[i] += 1;
          excess -= 1;
        }
      }
      start += 1;
    }
    if (!(excess != 0 && excess < at_start)) break;
  }
  return hist;
}

// Works out one grey mapping per region, then blends up to four of them for each pixel. It looks
// up the pixel's position on its own instead of walking blocks, so it shares no block arithmetic
// with the code under test.
std::vector<uint8_t> ref_clahe(const std::vector<uint8_t> &img, const Clahe &c) {
  const int bins = c.bins == 0 ? 128 : c.bins;
  const int xs = c.w / c.rx, ys = c.h / c.ry;
  const uint64_t n = static_cast<uint64_t>(xs) * ys;
  uint64_t limit = 16384;
  // For regions of 50 x 25 with clip 5 and 128 bins this is 5 * 1250 / 128 = 48.8, cut to 48. The
  // floor of 1 keeps small regions from getting a limit of 0.
  if (c.clip > 0.0f) limit = std::max<uint64_t>(1, static_cast<uint64_t>(c.clip * static_cast<float>(n) / static_cast<float>(bins)));
  // The added 1 keeps the top level inside the table: for 0 to 255 and 128 bins the size is 2 and
  // 255 falls in bin 127. With 300 bins the size is 1 and the upper bins stay empty.
  const int bin_size = (c.max - c.min) / bins + 1;
  auto bin_of = [&](int v) { return (std::clamp(v, c.min, c.max) - c.min) / bin_size; };
  // mapping[region y][region x][bin]
  std::vector<std::vector<std::vector<uint64_t>>> map(c.ry, std::vector<std::vector<uint64_t>>(c.rx));
  // Chosen so that a running sum of all n pixels lands on max.
  const float scale = static_cast<float>(c.max - c.min) / static_cast<float>(n);
  for (int y = 0; y < c.ry; ++y) {
    for (int x = 0; x < c.rx; ++x) {
      std::vector<uint64_t> hist(bins, 0);
      for (int j = 0; j < ys; ++j) {
        for (int i = 0; i < xs; ++i) hist[bin_of(img[(y * ys + j) * c.w + x * xs + i])] += 1;
      }
      hist = ref_clip(hist, limit);
      uint64_t sum = 0;
      for (auto &v : hist) {
        sum += v;
        const float f = static_cast<float>(c.min) + static_cast<float>(sum) * scale;
        // The float is truncated first and capped afterwards, so rounding in the sum cannot push a
        // level past max.
        v = std::min<uint64_t>(static_cast<uint64_t>(f), static_cast<uint64_t>(c.max));
      }
      map[y][x] = hist;
    }
  }
  // Per pixel: the sub-rectangle between region centres holding it, with its offset and size.
  struct Span {
    // lo and hi are the regions whose mappings are blended; offset is the distance from the start
    // of the stretch and size its length.
    int lo, hi, offset, size;
  };
  // Example for 2 regions of 25, where half is 12: position 5 gives {0, 0, 5, 12}, position 20
  // gives {0, 1, 8, 25} and position 40 gives {1, 1, 3, 13}. The outer stretches name the same
  // region twice, because there is no neighbour to blend with. For one-pixel regions half is 0 and
  // the first case is never taken.
  auto span = [](int p, int region, int count) {
    const int half = region / 2;
    if (p < half) return Span{0, 0, p, half};
    const int k = (p - half) / region;  // 0 ... count - 1 past the first half region
    if (k >= count - 1) return Span{count - 1, count - 1, p - half - (count - 1) * region, region - half};
    return Span{k, k + 1, p - half - k * region, region};
  };
  std::vector<uint8_t> out(img.size());
  for (int py = 0; py < c.h; ++py) {
    const Span sy = span(py, ys, c.ry);
    for (int px = 0; px < c.w; ++px) {
      const Span sx = span(px, xs, c.rx);
      const int b = bin_of(img[py * c.w + px]);
      const uint64_t xc = sx.offset, xi = sx.size - sx.offset, yc = sy.offset, yi = sy.size - sy.offset;
      // Bilinear blend in whole numbers. The four weights add up to sx.size * sy.size, so dividing
      // by that area once at the end truncates only once; dividing per axis could give a different
      // level.
      const uint64_t v = yi * (xi * map[sy.lo][sx.lo][b] + xc * map[sy.lo][sx.hi][b]) +
                         yc * (xi * map[sy.hi][sx.lo][b] + xc * map[sy.hi][sx.hi][b]);
      out[py * c.w + px] = static_cast<uint8_t>(v / (static_cast<uint64_t>(sx.size) * sy.size));
    }
  }
  return out;
}

// Levels rise from lo at the top left towards hi at the bottom right, with noise of -20 to 20
// clamped back into the range.
std::vector<uint8_t> random_image(std::mt19937 &rng, int w, int h, int lo, int hi) {
  std::vector<uint8_t> g(static_cast<size_t>(w) * h);
  // Smooth-ish content with noise, so regions differ.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int base = lo + (hi - lo) * (x + 2 * y) / (w + 2 * h);
      g[y * w + x] = static_cast<uint8_t>(std::clamp(base + static_cast<int>(rng() % 41) - 20, lo, hi));
    }
  }
  return g;
}

TEST(Clahe, MatchesTheReference) {
  std::mt19937 rng(31);
  const Clahe cases[] = {
      {100, 50, 2, 2, 128, 0, 0, 5.0f},   // regions 50 x 25, clip limit 48
      {15, 9, 3, 3, 128, 0, 0, 5.0f},     // odd regions 5 x 3
      {21, 35, 3, 5, 64, 0, 0, 2.5f},
      {64, 64, 4, 4, 128, 0, 0, 5.0f},    // 16 x 16: power-of-two blocks, shifted
      {13, 26, 13, 2, 0, 0, 0, 0.0f},     // one-pixel-wide regions, no clipping, bins 0 = 128
      {6, 2, 2, 2, 7, 0, 0, 0.3f},        // one-row regions, clip limit 1
      {40, 24, 2, 3, 300, 0, 0, 8.0f},    // more bins than grey levels
      {33, 18, 3, 2, 1, 0, 0, 5.0f},      // one bin
  };
  // The case is copied, because min and max are overwritten in each round.
  for (Clahe c : cases) {
    for (int round = 0; round < 3; ++round) {
      const int lo = round == 2 ? 0 : static_cast<int>(rng() % 100);
      // Keeps hi at least 20 above lo and no higher than 255: lo 99 gives 119 plus 0 to 136.
      const int hi = round == 2 ? 255 : lo + 20 + static_cast<int>(rng() % (236 - lo));
      auto img = random_image(rng, c.w, c.h, lo, hi);
      c.min = *std::min_element(img.begin(), img.end());
      c.max = *std::max_element(img.begin(), img.end());
      if (round == 1) {  // extremes narrower than the image: its outer levels take the outer bins
        c.min += 5;
        c.max -= 5;
      }
      // Must be computed before the call below, which equalises img in place.
      const auto expected = ref_clahe(img, c);
      ASSERT_EQ(_CLAHE(img.data(), c.w, c.h, static_cast<uint8_t>(c.min), static_cast<uint8_t>(c.max), c.rx, c.ry,
                       c.bins, c.clip),
                0);
      ASSERT_EQ(img, expected) << c.w << " x " << c.h << " regions " << c.rx << " x " << c.ry << " bins " << c.bins
                               << " clip " << c.clip << " round " << round;
    }
  }
}

TEST(Clahe, ChecksInOrderAndLeavesTheImage) {
  struct Case {
    uint32_t w, h, rx, ry;
    uint8_t min, max;
    float clip;
    int32_t status;
  };
  // The order of the checks shows in the first two rows: 101 regions do not divide 100 columns
  // either, yet -1 is expected and not -3, and 51 over 50 rows gives -2 and not -4.
  const Case cases[] = {
      {100, 50, 101, 2, 0, 255, 5, -1}, {100, 50, 2, 51, 0, 255, 5, -2}, {100, 50, 3, 2, 0, 255, 5, -3},
      {100, 50, 2, 3, 0, 255, 5, -4},   {100, 50, 2, 2, 9, 9, 5, -6},    {100, 50, 1, 2, 0, 255, 5, -7},
      {100, 50, 0, 2, 0, 255, 5, -7},   {100, 50, 2, 0, 0, 255, 5, -7},  {100, 50, 2, 2, 0, 255, 1.0f, 0},
      {16, 48, 2, 16, 0, 255, 1.0f, 0},  // 48 is a multiple of 16
  };
  std::mt19937 rng(2);
  for (const Case &c : cases) {
    std::vector<uint8_t> img(size_t{c.w} * c.h);
    for (auto &v : img) v = static_cast<uint8_t>(rng());
    // Compared even where the status is 0: a clip of exactly 1.0 succeeds and changes nothing.
    const auto before = img;
    EXPECT_EQ(_CLAHE(img.data(), c.w, c.h, c.min, c.max, c.rx, c.ry, 128, c.clip), c.status) << c.rx << " " << c.ry;
    EXPECT_EQ(img, before);
  }
  // These arguments are otherwise valid, so the -1 comes from the null image alone.
  EXPECT_EQ(_CLAHE(nullptr, 100, 50, 0, 255, 2, 2, 128, 5), -1);
}

TEST(Clahe, Helpers) {
  uint8_t table[256];
  MakeLut(table, 0, 255, 128);  // bins of 2
  EXPECT_EQ(table[0], 0);
  EXPECT_EQ(table[1], 0);
  EXPECT_EQ(table[2], 1);
  EXPECT_EQ(table[254], 127);
  EXPECT_EQ(table[255], 127);
  MakeLut(table, 0, 255, 1);  // one bin of 256 levels: no division by zero
  EXPECT_EQ(*std::max_element(table, table + 256), 0);
  MakeLut(table, 10, 20, 4);  // bins of 3; outside the range the outer bins
  EXPECT_EQ(table[9], 0);
  EXPECT_EQ(table[13], 1);
  EXPECT_EQ(table[20], 3);
  EXPECT_EQ(table[21], 3);

  // Excess 6 over 4 bins: one each, the high bin topped up, then one sweep.
  std::vector<uint64_t> h = {10, 0, 0, 2};
  ClipHistogram(h.data(), 4, 4);
  EXPECT_EQ(h, (std::vector<uint64_t>{4, 2, 2, 4}));
  h = {10, 0, 0, 2};
  // Ties the reference to the same hand-worked counts, so that it cannot drift together with the
  // function it judges.
  EXPECT_EQ(ref_clip(h, 4), (std::vector<uint64_t>{4, 2, 2, 4}));

  std::vector<uint64_t> m = {1, 1, 2, 0};
  MapHistogram(m.data(), 10, 20, 4, 4);  // scale 2.5
  // The running sums 1, 2, 4, 4 give 12.5, 15, 20 and 20, and the first is truncated to 12.
  EXPECT_EQ(m, (std::vector<uint64_t>{12, 15, 20, 20}));

  std::vector<uint8_t> bytes = {9, 3, 200, 3, 0};
  std::qsort(bytes.data(), bytes.size(), 1, compare);
  // 200 in last place shows that bytes compare as unsigned; as a signed char it would sort first.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 3, 3, 9, 200}));
}

// A dark pixel survives only where the median of its 3 x 3 neighbourhood is dark, which takes at
// least 5 dark pixels out of 9.
TEST(Tattoo, RemovesLoneDarkSpecks) {
  const int w = 9, h = 7;
  std::vector<uint8_t> g(w * h, 255);
  g[1 * w + 1] = 0;                          // a lone speck
  for (int y = 3; y <= 5; ++y) {
    for (int x = 4; x <= 6; ++x) g[y * w + x] = 10;  // a 3 x 3 block
  }
  g[0 * w + 5] = 0;                          // on the border: never looked at
  tattooImageAlgo(g.data(), w, h);
  EXPECT_EQ(g[1 * w + 1], 255);
  EXPECT_EQ(g[4 * w + 5], 10);   // centre: its neighbourhood is all dark
  EXPECT_EQ(g[3 * w + 5], 10);   // edge middle: 6 of 9 dark
  EXPECT_EQ(g[3 * w + 4], 255);  // corner: 4 of 9 dark, the median is white
  EXPECT_EQ(g[0 * w + 5], 0);
  // Decisions read the image as it was: a 1 x 2 pair of specks both go.
  std::vector<uint8_t> pair(5 * 3, 255);
  pair[1 * 5 + 1] = pair[1 * 5 + 2] = 0;
  tattooImageAlgo(pair.data(), 5, 3);
  EXPECT_EQ(pair, std::vector<uint8_t>(15, 255));
  // Null data and a zero width only have to return without touching memory.
  tattooImageAlgo(nullptr, 5, 3);
  tattooImageAlgo(pair.data(), 0, 3);
}

TEST(BrightenHistogram, GammaShiftOfTheCounts) {
  std::vector<uint8_t> levels(256, 0), out(256, 0);
  // Non-zero counts sit on every third level, so an identity mapping that moved by one level would
  // show.
  for (int i = 0; i < 256; i += 3) levels[i] = static_cast<uint8_t>(i % 200);
  brighten_histogram(levels.data(), out.data(), 0.0f);  // g = 1
  EXPECT_EQ(out, levels);
  brighten_histogram(levels.data(), out.data(), -3.0f);  // clamped to 0
  EXPECT_EQ(out, levels);
  std::vector<uint8_t> one(256, 0);
  one[64] = 100;
  brighten_histogram(one.data(), out.data(), 1.0f);  // 255 * sqrt(64 / 255) = 127.75
  // The target 127.75 lies between two levels, so the count of 100 is split by distance: a quarter
  // to 127 and three quarters to 128.
  EXPECT_EQ(out[127], 25);
  EXPECT_EQ(out[128], 75);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), 254);
  std::vector<uint8_t> clamped(256);
  brighten_histogram(one.data(), clamped.data(), 7.0f);
  // An amount of 7 must equal the earlier result for 1, the upper end of the range.
  EXPECT_EQ(clamped, out);
}

// Random diffusion from its rules, the copy and evolving values as plain arrays.
std::vector<uint8_t> ref_random_diffusion(std::vector<uint8_t> g, int w, int h) {
  // Two spare columns on each side and two spare rows below catch the shares that leave the image,
  // so no write needs a bounds check. Pixel x is therefore stored at x + 2.
  std::vector<std::vector<int>> v(h + 2, std::vector<int>(w + 4, 0));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) v[y][x + 2] = g[y * w + x];
  }
  // Edges are measured on the untouched levels; the evolving values would turn spread error into
  // false edges.
  const auto copy = v;
  bool ltr = true;
  for (int y = 0; y < h; ++y) {
    int edges = 0;
    for (int i = 0; i < w; ++i) {
      const int x = ltr ? i : w - 1 - i;
      int m = 0, n = 0;
      for (int p = x - 2; p <= x + 2; ++p) {
        if (p < 0 || p >= w) continue;
        // At p = 0 the left neighbour is zero padding, so a bright first pixel counts as an edge.
        const int d = std::abs(copy[y][p + 2] - copy[y][p + 1]);
        m = std::max(m, d);
        n += d > 50;
      }
      int t;
      if (m > 100 && n >= 2 && n < 7) {
        ++edges;
        t = 225;
      } else {
        // Threshold 230 to 240. The draw happens only for pixels outside busy edges, so the number
        // of rand calls depends on the content and both versions must agree on every branch to
        // stay in step.
        t = 230 + std::rand() % 11;
      }
      const int val = v[y][x + 2];
      const int out = val > t ? 255 : 0;
      g[y * w + x] = static_cast<uint8_t>(out);
      // Eight cells get one share each: two ahead in scan direction and three in each of the next
      // two rows. The division truncates toward zero, so 200 turned black spreads 25, and 230
      // turned white spreads -3.
      const int s = (val - out) / 8;
      const int dir = ltr ? 1 : -1;
      v[y][x + 2 + dir] += s;
      v[y][x + 2 + 2 * dir] += s;
      for (int dy = 1; dy <= 2; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) v[y + dy][x + 2 + dx] += s;
      }
    }
    // More than 30 edge pixels in a row flip the direction for the next one; a calmer row resets
    // it to left to right.
    ltr = edges > 30 ? !ltr : true;
  }
  return g;
}

TEST(RandomDiffusion, MatchesTheReference) {
  std::vector<uint8_t> white(13 * 5, 255);
  // 255 exceeds even the highest threshold of 240 and leaves no error, so white stays white
  // whatever is drawn.
  EXPECT_EQ(kv_imgdiff_random(white.data(), 13, 5), 0);
  EXPECT_EQ(white, std::vector<uint8_t>(13 * 5, 255));
  std::mt19937 rng(37);
  for (const auto &[w, h] : {std::pair{1, 1}, {5, 3}, {37, 11}, {120, 9}}) {
    for (int kind = 0; kind < 2; ++kind) {
      std::vector<uint8_t> g(static_cast<size_t>(w) * h);
      // kind 1: hard stripes, so rows are busy with edges and the scan turns.
      for (size_t i = 0; i < g.size(); ++i) g[i] = kind == 1 ? ((i / 2) % 2 ? 255 : 0) : static_cast<uint8_t>(180 + rng() % 76);
      std::srand(static_cast<unsigned>(w + h + kind));
      const auto expected = ref_random_diffusion(g, w, h);
      // Restarts the C generator so that the function sees the same draws the reference has just
      // used.
      std::srand(static_cast<unsigned>(w + h + kind));
      ASSERT_EQ(kv_imgdiff_random(g.data(), w, h), 0);
      ASSERT_EQ(g, expected) << w << " x " << h << " kind " << kind;
    }
  }
  EXPECT_EQ(kv_imgdiff_random(nullptr, 4, 4), -1);
  EXPECT_EQ(kv_imgdiff_random(white.data(), 4, -1), -1);
}

}  // namespace
