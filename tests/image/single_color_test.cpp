// Single-colour conversions of A, R, G, B pages and the grey kv_img2bin family: hand-worked
// values, and the library against literal step-by-step references on seeded random pages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "image_test_util.h"
#include "image/reference.h"

using namespace kvtest;

namespace {

// --- Literal references, one pixel and one step at a time ---

uint8_t ref_gray(int r, int g, int b) {
  // Each addition is rounded in double before the next, and the result is truncated, not rounded,
  // so the order of the three steps can decide the byte. Pure red 255 gives 76.5 and therefore 76.
  double v = r * 0.3;
  v = v + g * 0.59;
  v = v + b * 0.11;
  return static_cast<uint8_t>(std::trunc(v));
}

// The decision for the rand() value r.
int ref_nearest_for(int c1, int c2, int c3, int r) {
  // db and dw are the squared distances of the colour from black and from white. Their sum is
  // never zero, since no colour is at distance 0 from both, so the division below needs no check.
  const int db = static_cast<int>(std::pow(c1, 2.0) + std::pow(c2, 2.0) + std::pow(c3, 2.0));
  const int dw = static_cast<int>(std::pow(255 - c1, 2.0) + std::pow(255 - c2, 2.0) + std::pow(255 - c3, 2.0));
  // The draw becomes noise from -0.1 (r % 1000 = 0) to 0.0998 (r % 1000 = 999). The result is
  // white when q is at least (1 - n) / 2, so this noise alone moves the limit between about 0.45
  // and 0.55.
  float n = static_cast<float>(r % 1000) / 5000.0f - 0.1f;
  const float q = static_cast<float>(db) / static_cast<float>(db + dw);
  // Near the middle the noise is doubled, which spreads the limit over about 0.4 to 0.6. Grey 128
  // has db 49152 and dw 48387, so q is about 0.504, and it turns white for r % 1000 from 481 up.
  // The limits are doubles; float constants could decide differently for a q right at the edge.
  if (0.4 < q && q < 0.6) n = 2.0f * n;
  // A tie falls through to white.
  if (static_cast<float>(dw) * (1.0f - n) > static_cast<float>(db) * (1.0f + n)) return 0;
  return 1;
}

// Takes exactly one rand() per call. The comparisons with the library depend on this: after the
// same srand, both sides must use up the sequence at the same pace and in the same pixel order.
int ref_nearest(int c1, int c2, int c3) { return ref_nearest_for(c1, c2, c3, std::rand()); }

// In place, A R G B pixels.
void ref_dither(std::vector<uint8_t> &px, int w, int h) {
  // An offset from the current pixel and the share of its error that goes there.
  struct Neighbour {
    int dy, dx;
    float factor;
  };
  // The shares are 7, 5, 3 and 1 sixteenths and add up to 1. All four targets come later in row
  // order, so a pixel has received all its error by the time it is decided.
  const Neighbour around[4] = {{0, 1, 0.4375f}, {1, 0, 0.3125f}, {1, -1, 0.1875f}, {1, 1, 0.0625f}};
  for (int i = 0; i < w * h; ++i) {
    const int y = i / w, x = i % w;
    uint8_t *p = &px[4 * i];
    // The colours are copied out first because the pixel is overwritten before its error is passed
    // on.
    const int r = p[1], g = p[2], b = p[3];
    int err[3];
    // The three squares are summed, so the order b, g, r has no influence on the decision. The
    // error is then kept for each channel separately, while the pixel itself becomes pure black or
    // white with alpha 255.
    if (ref_nearest(b, g, r) == 1) {
      p[0] = p[1] = p[2] = p[3] = 255;
      err[0] = r - 255;
      err[1] = g - 255;
      err[2] = b - 255;
    } else {
      p[0] = 255;
      p[1] = p[2] = p[3] = 0;
      err[0] = r;
      err[1] = g;
      err[2] = b;
    }
    for (const Neighbour &nb : around) {
      const int ny = y + nb.dy, nx = x + nb.dx;
      // Shares that would land outside the page are dropped, not given to the other neighbours. No
      // test for ny < 0 is needed, as dy is 0 or 1.
      if (ny >= h || nx < 0 || nx >= w) continue;
      uint8_t *q = &px[4 * (ny * w + nx)];
      for (int c = 0; c < 3; ++c) {
        // The share is cut towards zero before it is added, and the sum is then clamped. 250 with
        // a share of -8.75 becomes 242, whereas cutting the sum would give 241. An error of 100 is
        // handed on as 43 + 31 + 18 + 6 = 98, so a little is lost on the way.
        const int moved = q[1 + c] + static_cast<int>(std::trunc(nb.factor * static_cast<float>(err[c])));
        q[1 + c] = static_cast<uint8_t>(std::clamp(moved, 0, 255));
      }
    }
  }
}

// Runs a grey page through the colour dither by repeating each value in R, G and B. The three
// channels get equal errors and stay equal, so reading back R alone is enough.
std::vector<uint8_t> ref_cq_dither(const std::vector<uint8_t> &g, int w, int h) {
  std::vector<uint8_t> argb;
  for (uint8_t v : g) argb.insert(argb.end(), {255, v, v, v});
  ref_dither(argb, w, h);
  std::vector<uint8_t> out(g.size());
  for (size_t i = 0; i < g.size(); ++i) out[i] = argb[4 * i + 1];
  return out;
}

// Tone tables as the library's band steps apply them.
std::vector<uint8_t> toned(std::vector<uint8_t> g, int w, int h, uint32_t (*step)(KVImage *)) {
  // The tone change is done by the library's own step function. The references built on this
  // helper therefore check which step is chosen and in what order, not the values in the step's
  // table.
  ImagePtr band = gray_image(w, h, g);
  EXPECT_EQ(step(band.get()), 0u);
  return gray_of(band.get());
}

// Picture tone table of print mode 11.
const uint8_t kMode11[256] = {
    10,  10,  11,  13,  14,  17,  18,  19,  21,  23,  25,  26,  27,  30,  31,  33,  34,  35,  38,  39,  41,  42,
    44,  46,  47,  49,  50,  52,  54,  55,  57,  58,  59,  62,  63,  65,  66,  67,  69,  70,  72,  74,  75,  77,
    78,  79,  81,  82,  83,  85,  86,  89,  90,  91,  93,  94,  95,  97,  98,  100, 101, 102, 103, 104, 105, 107,
    108, 108, 110, 111, 112, 113, 114, 116, 117, 117, 119, 120, 120, 122, 123, 123, 124, 125, 126, 127, 128, 129,
    129, 131, 132, 132, 133, 135, 136, 136, 138, 139, 139, 140, 142, 142, 143, 144, 145, 146, 147, 148, 149, 150,
    151, 151, 153, 154, 155, 154, 156, 157, 158, 158, 160, 161, 162, 162, 164, 165, 166, 167, 168, 169, 170, 171,
    172, 173, 174, 175, 176, 177, 178, 179, 179, 180, 181, 183, 184, 185, 186, 187, 188, 189, 190, 191, 192, 193,
    194, 195, 196, 197, 199, 200, 200, 201, 201, 202, 203, 204, 205, 206, 207, 209, 210, 210, 211, 212, 212, 213,
    214, 214, 215, 216, 216, 217, 218, 218, 219, 220, 220, 221, 221, 222, 223, 223, 225, 225, 226, 227, 227, 228,
    227, 228, 228, 229, 229, 231, 231, 232, 232, 233, 233, 234, 234, 235, 235, 236, 235, 237, 237, 238, 238, 239,
    239, 240, 240, 240, 241, 241, 242, 242, 244, 243, 243, 244, 244, 245, 245, 246, 246, 246, 247, 247, 248, 248,
    247, 249, 249, 250, 250, 250, 251, 251, 252, 252, 252, 253, 253, 255};

// Expected result for one image: choose text or picture, change the tone, then dither. Only some
// routes reach ref_cq_dither and use rand(): mode 8 does for text and pictures alike, modes 5 and
// 7 never do, and the others do for pictures only.
std::vector<uint8_t> ref_img2bin(std::vector<uint8_t> g, int w, int h, uint32_t mode) {
  // Mode 7 forces the text route without asking the run test.
  const bool text = mode == 7 || kvref::is_text(g) == 1;
  if (text) {
    g = toned(g, w, h, KVImageBrightnessReduce);
    return mode == 8 ? ref_cq_dither(g, w, h) : kvref::text_dither(g, w, h);
  }
  if (mode == 5) return kvref::text_dither(toned(g, w, h, KVImageBrightnessIncrease), w, h);
  // The table takes the place of the brightness increase; it is not applied on top of it.
  if (mode == 11) {
    for (auto &v : g) v = kMode11[v];
  } else {
    g = toned(g, w, h, KVImageBrightnessIncrease);
  }
  return ref_cq_dither(g, w, h);
}

// Page test on the histogram, separate from kvref::is_text, which judges the image inside
// ref_img2bin. Near-white values also count as bright, and one of the two shares is enough: 45
// pixels of 255 and 55 of 0 miss the 50 % but pass the 40 %, so the page is text. The shares are
// compared as whole-number products, which keeps the limits exact.
int ref_is_text_page(const std::vector<uint8_t> &g) {
  long hist[256] = {};
  for (uint8_t v : g) ++hist[v];
  long bright = 0, near_white = 0, middle = 0;
  for (int v = 239; v <= 255; ++v) bright += hist[v];
  for (int v = 253; v <= 255; ++v) near_white += hist[v];
  for (int v = 64; v <= 191; ++v) middle += hist[v];
  const long n = static_cast<long>(g.size());
  if (bright * 100 < n * 50 && near_white * 100 < n * 40) return 0;
  if (middle * 100 > n * 20) return 0;
  return 1;
}

// Expected result for a whole page. Mode 7 and text pages go through ref_img2bin in one piece; a
// picture page is cut into runs of rows that are handled one by one from the top.
std::vector<uint8_t> ref_cq_img2bin(std::vector<uint8_t> g, int w, int h, uint32_t mode) {
  if (mode == 7) return ref_img2bin(g, w, h, mode);
  // The lift comes before the page test and can change its answer: 235 becomes 240 and then counts
  // as bright, and 240 becomes 255 and counts as near-white. Values 201 to 239 end at 244 at most,
  // so nothing overflows.
  if (mode == 8) {
    for (auto &v : g) v = v >= 240 ? 255 : (v > 200 ? v + 5 : v);
  }
  if (ref_is_text_page(g) == 1) return ref_img2bin(g, w, h, mode);
  int row = 0;
  // Each entry is a number of rows, and row keeps the start of the current run. The order from top
  // to bottom matters because the runs share one rand() sequence.
  for (int rows : kvref::runs(g, w, h)) {
    const auto first = g.begin() + static_cast<ptrdiff_t>(row) * w;
    const auto last = first + static_cast<ptrdiff_t>(rows) * w;
    bool white = true;
    // The first row decides for the whole run.
    for (auto it = first; it != first + w; ++it) white = white && *it >= 253;
    if (white) {
      // White runs are filled without dithering and so use no rand() values.
      std::fill(first, last, 255);
    } else {
      // The run is treated as an image of its own: it gets its own text or picture decision, and
      // no dither error crosses into the next run.
      const auto done = ref_img2bin(std::vector<uint8_t>(first, last), w, rows, mode);
      std::copy(done.begin(), done.end(), first);
    }
    row += rows;
  }
  return g;
}

// --- Pages ---

std::vector<uint8_t> random_argb(std::mt19937 &rng, int w, int h) {
  // Alpha is random too, so a conversion that mixes it into the colours or loses it shows up.
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (auto &p : px) p = static_cast<uint8_t>(rng() % 256);
  return px;
}

// Bands of white rows, photo-like rows and text-like strokes, with content in the first and last
// rows: every kind of run the page cut meets.
std::vector<uint8_t> mixed_page(std::mt19937 &rng, int w, int h) {
  std::vector<uint8_t> g(static_cast<size_t>(w) * h);
  // Starts with the photo kind; 0 is white, 1 photo and 2 strokes.
  int kind = 1;
  for (int y = 0; y < h;) {
    const int rows = 1 + static_cast<int>(rng() % 7);
    for (int r = 0; r < rows && y < h; ++r, ++y) {
      for (int x = 0; x < w; ++x) {
        uint8_t &p = g[static_cast<size_t>(y) * w + x];
        // The first and last rows are always photo rows, whatever band they fall in.
        const bool edge = y == 0 || y == h - 1;
        const int k = edge ? 1 : kind;
        if (k == 0) p = static_cast<uint8_t>(253 + rng() % 3);                        // white
        // A ramp from left to right plus noise of 0 to 59, wrapping past 255. At width 64, column
        // 63 gives 251 + 59 = 310, which becomes 54, so bright areas also contain sudden dark
        // pixels.
        if (k == 1) p = static_cast<uint8_t>((x * 255 / w + rng() % 60) % 256);       // photo
        if (k == 2) p = (rng() % 5 == 0) ? static_cast<uint8_t>(rng() % 40) : 255;    // strokes
      }
    }
    // Steps on by 1 or 2 modulo 3, so two bands in a row never have the same kind.
    kind = (kind + 1 + static_cast<int>(rng() % 2)) % 3;
  }
  return g;
}

// Checks argb2SingleGray and gray against fixed values first, then against ref_gray on a larger
// page.
TEST(ArgbGray, WeightsInDoublePrecisionKeepAlpha) {
  struct Px { uint8_t a, r, g, b, gray; };
  const Px cases[] = {
      {7, 255, 255, 255, 255},   // 76.5 + 150.45 + 28.05 rounds to 255 in double
      {0, 253, 253, 253, 252},   // 252.99999999999997
      {255, 128, 128, 128, 127}, // 127.99999999999999
      {1, 255, 0, 0, 76},
      {2, 0, 255, 0, 150},
      {3, 0, 0, 255, 28},
      {4, 10, 200, 90, 130},     // 3 + 118 + 9.9
  };
  std::vector<uint8_t> argb;
  for (const Px &p : cases) argb.insert(argb.end(), {p.a, p.r, p.g, p.b});
  std::vector<uint8_t> single(std::size(cases));
  // This call has to come before the in-place one, which overwrites the colours it reads.
  argb2SingleGray(argb.data(), static_cast<int32_t>(std::size(cases)), 1, single.data());
  gray(argb.data(), static_cast<int32_t>(std::size(cases)), 1, argb.data());  // in place
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(single[i], cases[i].gray) << i;
    const uint8_t expected[4] = {cases[i].a, cases[i].gray, cases[i].gray, cases[i].gray};
    EXPECT_EQ(0, std::memcmp(&argb[4 * i], expected, 4)) << i;
  }

  // Every grey level, the cases above and random colours, on a page wide enough for the
  // several-pixel steps.
  std::mt19937 rng(11);
  auto page = random_argb(rng, 37, 23);
  // Pixels 0 to 255 take one grey level each, with alpha set to the same value.
  for (int v = 0; v < 256; ++v) std::memset(&page[4 * v], v, 4);
  std::copy(argb.begin(), argb.end(), page.begin() + 4 * 300);
  std::vector<uint8_t> out(page.size()), grey(37 * 23);
  gray(page.data(), 37, 23, out.data());
  argb2SingleGray(page.data(), 37, 23, grey.data());
  for (size_t i = 0; i < grey.size(); ++i) {
    const uint8_t g = ref_gray(page[4 * i + 1], page[4 * i + 2], page[4 * i + 3]);
    ASSERT_EQ(grey[i], g) << i;
    ASSERT_EQ(out[4 * i + 1], g) << i;
    ASSERT_EQ(out[4 * i], page[4 * i]) << i;
  }
}

TEST(NearestColor, BlackAndWhiteAreCertainMidGreyIsNoisy) {
  std::srand(5);
  // By the rule, grey 128 turns white for 519 of the 1000 noise draws, so about 208 of 400 are
  // expected. The limits of 40 and 360 are wide enough not to depend on how a particular rand()
  // behaves.
  int white_at_mid = 0;
  for (int i = 0; i < 400; ++i) {
    EXPECT_EQ(getNearstColor(0, 0, 0), 0);
    EXPECT_EQ(getNearstColor(255, 255, 255), 1);
    white_at_mid += getNearstColor(128, 128, 128);
  }
  EXPECT_GT(white_at_mid, 40);
  EXPECT_LT(white_at_mid, 360);

  // Every colour against the reference, from one generator state.
  std::mt19937 rng(3);
  std::vector<int> colours(3 * 5000);
  for (auto &c : colours) c = static_cast<int>(rng() % 256);
  for (int c = 0; c < 256; ++c) colours.insert(colours.end(), {c, c, c});
  // All library calls run first, then the generator is reset and the reference goes through the
  // same colours. The two line up only if each library call also takes one draw; an extra one
  // would shift every later decision.
  std::srand(77);
  std::vector<int> lib;
  for (size_t i = 0; i < colours.size(); i += 3) {
    lib.push_back(getNearstColor(static_cast<uint8_t>(colours[i]), static_cast<uint8_t>(colours[i + 1]),
                                 static_cast<uint8_t>(colours[i + 2])));
  }
  std::srand(77);
  for (size_t i = 0; i < colours.size(); i += 3) {
    ASSERT_EQ(lib[i / 3], ref_nearest(colours[i], colours[i + 1], colours[i + 2])) << i / 3;
  }
}

TEST(ArgbDither, MatchesTheReferenceOnRandomPages) {
  std::mt19937 rng(17);
  // The one-pixel, one-column and one-row pages leave out some or all of the neighbours that
  // receive error.
  const std::pair<int, int> sizes[] = {{1, 1}, {1, 9}, {9, 1}, {13, 5}, {31, 17}, {64, 3}, {101, 33}};
  for (const auto &[w, h] : sizes) {
    for (bool grey : {false, true}) {
      auto page = random_argb(rng, w, h);
      if (grey) gray(page.data(), w, h, page.data());
      auto expected = page;
      std::srand(static_cast<unsigned>(w * 100 + h));
      dither(page.data(), static_cast<uint32_t>(w), static_cast<uint32_t>(h), page.data());
      // The same seed again, so that the reference sees the draws the library just used.
      std::srand(static_cast<unsigned>(w * 100 + h));
      ref_dither(expected, w, h);
      ASSERT_EQ(page, expected) << w << " x " << h << (grey ? " grey" : " colour");
      for (size_t i = 0; i < page.size(); i += 4) {
        ASSERT_EQ(page[i], 255);
        // A remainder of 0 modulo 255 means the byte is 0 or 255.
        ASSERT_TRUE(page[i + 1] == page[i + 2] && page[i + 2] == page[i + 3] && (page[i + 1] % 255) == 0);
      }
    }
  }
}

// Grey pixels are decided from a table of every grey and noise draw: each of the 256 x 1000 pairs
// once, through one-pixel pages, the draw each call will get known beforehand.
TEST(ArgbDither, EveryGreyAndNoiseDrawDecidesAsTheRule) {
  constexpr unsigned kSeed = 99;
  // Each of the 1000 noise values needs 256 draws. 600000 draws give about 600 for each, which
  // leaves ample room for an uneven spread.
  constexpr size_t kDraws = 600000;
  std::srand(kSeed);
  std::vector<int> draws(kDraws);
  for (int &r : draws) r = std::rand();
  std::vector<std::vector<int>> todo(1000);  // greys not yet seen with each noise draw
  for (auto &greys : todo) {
    // Filled from 255 down, so that taking from the back visits the greys from 0 upwards.
    for (int c = 255; c >= 0; --c) greys.push_back(c);
  }
  size_t left = 256 * 1000;
  // Restarting from the same seed makes the i-th call of dither receive draws[i]. Nothing else in
  // the loop may call rand().
  std::srand(kSeed);
  for (size_t i = 0; i < kDraws && left > 0; ++i) {
    auto &greys = todo[draws[i] % 1000];
    // When all greys for this noise value are done, a filler grey is still dithered, since the
    // call must use up its draw to stay in step with the list.
    const int c = greys.empty() ? 128 : greys.back();
    uint8_t px[4] = {255, static_cast<uint8_t>(c), static_cast<uint8_t>(c), static_cast<uint8_t>(c)};
    dither(px, 1, 1, px);  // draws rand() once
    ASSERT_EQ(px[1], ref_nearest_for(c, c, c, draws[i]) == 1 ? 255 : 0) << "grey " << c << " draw " << draws[i];
    if (!greys.empty()) {
      greys.pop_back();
      --left;
    }
  }
  // Proves that the draws really covered all pairs; without it, the loop could run out of draws
  // unnoticed.
  EXPECT_EQ(left, 0u);
}

// No seed is set: pure black and white are certain for any noise and leave no error to pass on. In
// the second half the colours stay 0 while alpha goes from 9 to 255.
TEST(ArgbDither, FlatBlackAndWhiteStayPut) {
  std::vector<uint8_t> page(7 * 5 * 4, 255);
  dither(page.data(), 7, 5, page.data());
  EXPECT_EQ(page, std::vector<uint8_t>(7 * 5 * 4, 255));
  for (size_t i = 0; i < page.size(); ++i) page[i] = i % 4 == 0 ? 9 : 0;
  dither(page.data(), 7, 5, page.data());
  for (size_t i = 0; i < page.size(); ++i) ASSERT_EQ(page[i], i % 4 == 0 ? 255 : 0) << i;
}

TEST(ArgbPixel, GetAddsTruncatedShareSetWritesBack) {
  // A 2 x 2 page; pixel (row 1, column 0) is A 9, R 10, G 250, B 128.
  std::vector<uint8_t> page = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 250, 128, 13, 14, 15, 16};
  // The result holds A in the lowest byte, then R, G and B. The share 8.75 is cut to 8, giving R
  // 18, G 258 clamped to 255 and B 136, while A keeps its 9.
  EXPECT_EQ(getPixel(page.data(), 2, 2, 1, 0, 20, 0.4375f), 136u << 24 | 255u << 16 | 18u << 8 | 9u);   // +8.75
  EXPECT_EQ(getPixel(page.data(), 2, 2, 1, 0, -20, 0.4375f), 120u << 24 | 242u << 16 | 2u << 8 | 9u);   // -8.75
  EXPECT_EQ(getPixel(page.data(), 2, 2, 1, 0, -300, 1.0f), 0u << 24 | 0u << 16 | 0u << 8 | 9u);
  // A position outside the page reads as all ones, which is opaque white.
  for (auto [row, col] : {std::pair{-1, 0}, {0, -1}, {2, 0}, {0, 2}}) {
    EXPECT_EQ(getPixel(page.data(), 2, 2, row, col, 0, 1.0f), 0xFFFFFFFFu);
  }
  // The lowest byte goes to A, the first byte in memory, matching the order getPixel returns.
  setPixel(page.data(), 2, 2, 0, 1, 0xAABBCCDDu);
  EXPECT_EQ(std::vector<uint8_t>(page.begin() + 4, page.begin() + 8), (std::vector<uint8_t>{0xDD, 0xCC, 0xBB, 0xAA}));
  const auto before = page;
  // Writes outside the page are ignored.
  setPixel(page.data(), 2, 2, 2, 0, 0);
  setPixel(page.data(), 2, 2, 0, -1, 0);
  EXPECT_EQ(page, before);
}

TEST(ArgbThreshold, DotsUpToTheThresholdInRoundedUpRows) {
  // 10 x 2: row 0 alternates R 142 / 143, row 1 is all 0 but for the last pixel.
  std::vector<uint8_t> page;
  // Only R may count: G and B are 255 here and 0 in the next row, and alpha differs as well. R 142
  // is equal to the threshold and prints, 143 does not, so the ten columns give 10101010 10, or
  // 0xAA 0x80.
  for (int x = 0; x < 10; ++x) page.insert(page.end(), {0, static_cast<uint8_t>(x % 2 ? 143 : 142), 255, 255});
  for (int x = 0; x < 10; ++x) page.insert(page.end(), {255, static_cast<uint8_t>(x == 9 ? 255 : 0), 0, 0});
  std::vector<uint8_t> bits(4, 0);
  // The return value is the number of bytes per row, (10 + 7) / 8 = 2.
  EXPECT_EQ(grayRGBA2SingleColor(page.data(), 10, 2, bits.data(), 142), 2u);
  EXPECT_EQ(bits, (std::vector<uint8_t>{0xAA, 0x80, 0xFF, 0x80}));
  std::vector<uint8_t> untouched(4, 0x5A);
  EXPECT_EQ(grayRGBA2SingleColor(page.data(), 10, 0, untouched.data(), 142), 0u);
  EXPECT_EQ(grayRGBA2SingleColor(page.data(), 0, 2, untouched.data(), 142), 0u);
  EXPECT_EQ(untouched, std::vector<uint8_t>(4, 0x5A));
}

TEST(ArgbThreshold, MatchesTheRuleOnRandomPages) {
  std::mt19937 rng(13);
  for (const auto &[w, h] : {std::pair{16, 1}, {17, 3}, {37, 5}, {64, 2}}) {
    const auto page = random_argb(rng, w, h);
    for (int threshold : {0, 100, 142, 255}) {
      const size_t per_row = (w + 7) / 8;
      std::vector<uint8_t> bits(per_row * h, 0), expected(per_row * h, 0);
      // The preset bit belongs to column 7 of row 0 and must survive even where that pixel is no
      // dot.
      bits[0] = expected[0] = 0x01;  // dots are OR-ed in
      ASSERT_EQ(grayRGBA2SingleColor(page.data(), w, h, bits.data(), static_cast<uint8_t>(threshold)), per_row);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          if (page[4 * (y * w + x) + 1] <= threshold) expected[y * per_row + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
      }
      ASSERT_EQ(bits, expected) << w << " x " << h << " threshold " << threshold;
    }
  }
}

TEST(BinToPrinterData, PacksDarkPixelsMsbFirst) {
  // Each pixel adds only the bit of 255 - p that belongs to its own column. In the last row, 100
  // gives 155 and has bit 0x80, 128 gives 127 and has 0x10, and the two zeros add 0x04 and 0x02.
  // 127 gives 128, which lacks 0x20, and so prints nothing.
  const std::vector<uint8_t> grey = {0, 255, 0, 255, 0, 255, 0, 255,       // 0xAA
                                     255, 255, 255, 255, 255, 255, 255, 0, // 0x01
                                     100, 200, 127, 128, 255, 0, 0, 255};  // bit 7 - k of 255 - p: 0x96
  // The starting value 99 shows that the call really writes the length, also when it fails and
  // sets it to 0.
  uint32_t length = 99;
  uint8_t *bits = kv_BinImg2PrinterData(grey.data(), 8, 3, &length);
  ASSERT_NE(bits, nullptr);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(std::vector<uint8_t>(bits, bits + 3), (std::vector<uint8_t>{0xAA, 0x01, 0x96}));
  std::free(bits);
  length = 99;
  EXPECT_EQ(kv_BinImg2PrinterData(nullptr, 8, 3, &length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(kv_BinImg2PrinterData(grey.data(), -8, 3, &length), nullptr);

  // Any grey values, rows of several groups, and a width that leaves pixels over.
  std::mt19937 rng(43);
  // Width 61 has 7 full groups, and its last 5 pixels are dropped. The length is still 61 * 4 / 8
  // = 30, while the rows fill only 4 * 7 = 28 bytes packed without gaps, so the last two stay 0.
  for (const auto &[w, h] : {std::pair{16, 2}, {24, 3}, {61, 4}, {128, 1}}) {
    std::vector<uint8_t> page(static_cast<size_t>(w) * h);
    for (auto &p : page) p = rng() % 3 == 0 ? static_cast<uint8_t>(rng()) : (rng() % 2 ? 255 : 0);
    bits = kv_BinImg2PrinterData(page.data(), w, h, &length);
    ASSERT_NE(bits, nullptr);
    ASSERT_EQ(length, static_cast<uint32_t>(w * h / 8));
    std::vector<uint8_t> expected(length, 0);
    for (int y = 0; y < h; ++y) {
      for (int k = 0; k < w / 8; ++k) {
        int sum = 0;
        for (int j = 0; j < 8; ++j) sum += (255 - page[y * w + 8 * k + j]) & (0x80 >> j);
        expected[y * (w / 8) + k] = static_cast<uint8_t>(sum);
      }
    }
    EXPECT_EQ(std::vector<uint8_t>(bits, bits + length), expected) << w << " x " << h;
    std::free(bits);
  }
}

// Null pixels and negative sizes give -1, but an empty page of 0 x 0 is a success.
TEST(KvImg2Bin, BadArguments) {
  uint8_t px[8] = {};
  EXPECT_EQ(isText(nullptr, 8, 1), -1);
  EXPECT_EQ(kv_img2bin(nullptr, 8, 1, 6), -1);
  EXPECT_EQ(kv_cq_img2bin(nullptr, 8, 1, 6), -1);
  EXPECT_EQ(kv_cq_img2bin(nullptr, 8, 1, 7), -1);
  EXPECT_EQ(kv_imgdiff(nullptr, 8, 1), -1);
  EXPECT_EQ(kv_cq_dither(nullptr, 8, 1), -1);
  EXPECT_EQ(kv_cq_img2bin(px, -8, 1, 6), -1);
  EXPECT_EQ(kv_img2bin(px, 8, -1, 6), -1);
  EXPECT_EQ(kv_cq_img2bin(px, 0, 0, 6), 0);
}

TEST(KvImg2Bin, WhiteAndNearWhitePagesComeOutAsPaper) {
  for (uint32_t mode : {5u, 6u, 7u, 8u, 11u}) {
    std::vector<uint8_t> white(24 * 9, 255);
    EXPECT_EQ(kv_img2bin(white.data(), 24, 9, mode), 0);
    EXPECT_EQ(white, std::vector<uint8_t>(24 * 9, 255)) << mode;
    // All 250: a text page for the page test, a picture for the run test (one dominant value,
    // nothing dark); every pixel paper either way.
    std::vector<uint8_t> pale(24 * 9, 250);
    EXPECT_EQ(isText(pale.data(), 24, 9), 1);
    EXPECT_EQ(kv_cq_img2bin(pale.data(), 24, 9, mode), 0);
    EXPECT_EQ(pale, std::vector<uint8_t>(24 * 9, 255)) << mode;
  }
}

// Pairs of pages just on either side of each limit. The counts in a case must add up to 100,
// because the pixels are read as a 10 x 10 page.
TEST(KvImg2Bin, PageTestThresholds) {
  struct Case {
    std::vector<std::pair<uint8_t, int>> runs;  // (value, count) of 100 pixels
    int text;
  };
  const Case cases[] = {
      {{{255, 100}}, 1},
      {{{239, 50}, {0, 50}}, 1},              // 50 % bright passes
      {{{239, 49}, {0, 51}}, 0},              // 49 % bright, none near-white: picture
      {{{253, 40}, {0, 60}}, 1},              // 40 % near-white passes
      {{{255, 80}, {64, 20}}, 1},             // 20 % middle tones is not more than 20 %
      {{{255, 79}, {191, 21}}, 0},            // 21 %: picture
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> px;
    for (auto [v, n] : c.runs) px.insert(px.end(), n, v);
    EXPECT_EQ(isText(px.data(), 10, 10), c.text) << int(c.runs[0].first) << " x " << c.runs[0].second;
  }
}

TEST(KvImg2Bin, Mode11PictureRunsMatchTheReference) {
  // Pictures with no white at all: the mode-11 tone table, then the noisy dither.
  std::mt19937 rng(23);
  for (int i = 0; i < 20; ++i) {
    auto page = mixed_page(rng, 17, 13);
    for (auto &v : page) v = static_cast<uint8_t>(v % 200);  // a picture for both tests
    auto expected = page;
    // Both sides start from the same seed, since the noisy dither takes one draw per pixel.
    std::srand(40 + i);
    ASSERT_EQ(kv_img2bin(page.data(), 17, 13, 11), 0);
    std::srand(40 + i);
    expected = ref_img2bin(expected, 17, 13, 11);
    ASSERT_EQ(page, expected) << i;
  }
}

TEST(KvCqImg2Bin, EveryModeMatchesTheReferenceOnMixedPages) {
  std::mt19937 rng(29);
  const std::pair<int, int> sizes[] = {{8, 1}, {9, 7}, {23, 41}, {64, 57}, {129, 33}};
  for (const auto &[w, h] : sizes) {
    // Modes 4 and 6 have no branch of their own in the reference and must both follow its default
    // routes.
    for (uint32_t mode : {4u, 5u, 6u, 7u, 8u, 11u}) {
      for (int variant = 0; variant < 3; ++variant) {
        std::vector<uint8_t> page = mixed_page(rng, w, h);
        if (variant == 1) {  // mostly paper with strokes: a text page
          for (auto &v : page) v = v < 60 ? v : 255;
        }
        if (variant == 2) {  // highlights for the tattoo lift
          // Values now lie between 195 and 255, which reaches all three cases of the mode 8 lift:
          // unchanged up to 200, plus 5 up to 239, and 255 above.
          for (auto &v : page) v = static_cast<uint8_t>(195 + v % 61);
        }
        const unsigned s = static_cast<unsigned>(w * 1000 + h * 10 + mode);
        std::srand(s);
        const auto expected = ref_cq_img2bin(page, w, h, mode);
        std::srand(s);
        ASSERT_EQ(kv_cq_img2bin(page.data(), w, h, mode), 0);
        ASSERT_EQ(page, expected) << w << " x " << h << " mode " << mode << " variant " << variant;
      }
    }
  }
}

TEST(KvCqImg2Bin, WhiteGapsBecomeExactlyWhite) {
  // Content on rows 0-2 and 6-7, near-white (253/254) rows between: a picture page.
  const int w = 16, h = 8;
  std::vector<uint8_t> page(w * h);
  for (int y = 0; y < h; ++y) {
    // The ramp runs from 0 to 240. Of 128 pixels, 48 are near-white (37.5 %), and with the five of
    // value 240 there are 53 bright ones (41 %). Both shares miss their limits, so the page is a
    // picture and is cut into runs.
    for (int x = 0; x < w; ++x) page[y * w + x] = (y >= 3 && y <= 5) ? static_cast<uint8_t>(253 + x % 2) : static_cast<uint8_t>(x * 16);
  }
  ASSERT_EQ(isText(page.data(), w, h), 0);
  ASSERT_EQ(kv_cq_img2bin(page.data(), w, h, 6), 0);
  // Without the cut, the 253 and 254 values could pick up dither error from the rows above and
  // print dots.
  for (int i = 3 * w; i < 6 * w; ++i) ASSERT_EQ(page[i], 255) << i;
  int dots = 0;
  for (int i = 0; i < w * h; ++i) {
    ASSERT_TRUE(page[i] == 0 || page[i] == 255);
    dots += page[i] == 0;
  }
  EXPECT_GT(dots, 0);  // the dark columns of the first and last rows print
  EXPECT_EQ(page[0], 0);
  EXPECT_EQ(page[7 * w], 0);
}

}  // namespace
