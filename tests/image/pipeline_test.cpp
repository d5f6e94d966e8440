// The flag-word conversion: validation, widening, plane choice, method precedence, tone-step
// precedence, bands, invert and threshold.
#include <gtest/gtest.h>

#include <ctime>

#include "image/image_internal.h"
#include "image/reference.h"
#include "image_test_util.h"

using namespace kvtest;

namespace {

// Converts small hand-made pages through the flag word and the two A4 presets, then checks the
// grey plane and the packed bits left in the image. Expected results are literal bytes or come
// from the plain kvref models, run band by band where the page is cut at white rows. A conversion
// overwrites the image, so each run starts from a freshly built one. Random dithers are matched by
// starting kvref::Rand from the state the library starts from: the global seed, or the clock
// second in which the preset runs.
PrintSetting defaults() { return creatDefaultPrintSetting(); }

// A white 16 x 8 page with ten black stroke pixels (a text band) and a few pixels of `grey`.
std::vector<uint8_t> text_page(uint8_t grey) {
  std::vector<uint8_t> px(16 * 8, 255);
  // Since 255 fills 114 of the 128 pixels, over 80 %, is_text calls the band text only if at least
  // eight pixels are 99 or darker; ten strokes meet that.
  for (int i = 0; i < 10; ++i) px[16 * 2 + i] = 0;
  for (int i = 0; i < 4; ++i) px[16 * 5 + i] = grey;
  return px;
}

TEST(Pipeline, FlagWordZeroThresholdsOneBandAt128) {
  std::vector<uint8_t> px(16 * 2);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(120 + i);  // 120 ... 151
  ImagePtr image = gray_image(16, 2, px);
  ASSERT_EQ(getKVImageProcessingForCustom(image.get(), 0, defaults()), 0u);
  EXPECT_EQ(bin_of(image.get()), (std::vector<uint8_t>{0xFF, 0x00, 0x00, 0x00}));  // 120 ... 127
  // The grey plane is left holding the two-level result too. The comparison is strict: the 128 at
  // index 8 is already paper.
  for (size_t i = 0; i < px.size(); ++i) EXPECT_EQ(image->gray[i], px[i] < 128 ? 0 : 255);
}

TEST(Pipeline, BadRecordsAreRefusedUnchanged) {
  EXPECT_EQ(getKVImageProcessingForCustom(nullptr, 0, defaults()), 1u);
  ImagePtr no_planes(creatKVImage(13, 2));
  EXPECT_EQ(getKVImageProcessingForCustom(no_planes.get(), 0, defaults()), 1u);
  // The width is still 13, not 16, so the refusal comes before any widening.
  EXPECT_EQ(no_planes->width, 13u);
  // This record has a grey plane, so a zero dimension is the only reason to refuse it. It is a
  // plain local, as its plane is a stack array that must not be freed.
  KVImage zero{0, 3, nullptr, nullptr, nullptr};
  uint8_t px[3] = {};
  zero.gray = px;
  EXPECT_EQ(getKVImageProcessingForCustom(&zero, 0, defaults()), 1u);
}

TEST(Pipeline, ThirteenWideIsWidenedWithWhite) {
  ImagePtr image = flat_image(13, 3, 0);
  ASSERT_EQ(getKVImageProcessingForCustom(image.get(), 0, defaults()), 0u);
  EXPECT_EQ(image->width, 16u);
  // A row of 13 black pixels fills one byte and the top five bits of the next (0xF8); the three
  // low bits are the white columns that bring the width to 16.
  EXPECT_EQ(bin_of(image.get()), (std::vector<uint8_t>{0xFF, 0xF8, 0xFF, 0xF8, 0xFF, 0xF8}));
  // Inverted, the added columns print too.
  ImagePtr inverted = flat_image(13, 3, 0);
  PrintSetting s = defaults();
  s.invert = 1;
  ASSERT_EQ(getKVImageProcessingForCustom(inverted.get(), 0, s), 0u);
  EXPECT_EQ(bin_of(inverted.get()), (std::vector<uint8_t>{0x00, 0x07, 0x00, 0x07, 0x00, 0x07}));
}

TEST(Pipeline, GreyPlaneWinsOverRGBA) {
  std::vector<uint8_t> black(8 * 2 * 4, 0);
  ImagePtr image(creatKVImageWithRGBAData(black.data(), 8, 2));
  // The two planes disagree: black RGBA would set every bit and white grey sets none, so the
  // packed bytes tell which plane was read.
  image->gray = static_cast<uint8_t *>(std::malloc(16));
  std::memset(image->gray, 255, 16);
  ASSERT_EQ(getKVImageProcessingForCustom(image.get(), 0, defaults()), 0u);
  EXPECT_EQ(bin_of(image.get()), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(image->rgba[0], 0);  // left as it was

  // Without a grey plane the RGBA one is converted.
  ImagePtr rgba_only(creatKVImageWithRGBAData(black.data(), 8, 2));
  ASSERT_EQ(getKVImageProcessingForCustom(rgba_only.get(), 0, defaults()), 0u);
  EXPECT_EQ(bin_of(rgba_only.get()), (std::vector<uint8_t>{0xFF, 0xFF}));
}

TEST(Pipeline, ThresholdZeroSetsNoBit) {
  ImagePtr image = flat_image(8, 4, 0);
  PrintSetting s = defaults();
  // A dot needs a grey value below the threshold, and nothing is below 0, so even this black page
  // stays paper.
  s.threshold = 0;
  ASSERT_EQ(getKVImageProcessingForCustom(image.get(), 0, s), 0u);
  EXPECT_EQ(bin_of(image.get()), std::vector<uint8_t>(4, 0));
}

TEST(Pipeline, LowestMethodBitWins) {
  std::vector<uint8_t> px(24 * 6);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 53) % 200 + 20);
  const auto floyd = kvref::diffusion(px, 24, 6, kvref::kFloyd, 0, nullptr);
  const auto atkinson = kvref::diffusion(px, 24, 6, kvref::kAtkinson, 0, nullptr);
  // If both kernels gave the same picture here, the cases below would pass whichever method bit
  // won.
  ASSERT_NE(floyd, atkinson);
  struct Case {
    uint32_t flags;
    const std::vector<uint8_t> *expected;
  } cases[] = {{0x00300000, &floyd}, {0x00200000, &atkinson}, {0x07E00000, &atkinson}};
  for (const Case &c : cases) {
    ImagePtr image = gray_image(24, 6, px);
    ASSERT_EQ(getKVImageProcessingForCustom(image.get(), c.flags, defaults()), 0u);
    EXPECT_EQ(gray_of(image.get()), *c.expected) << std::hex << c.flags;
  }
  // Each method bit alone reaches its own dither.
  const std::pair<uint32_t, const std::vector<kvref::Entry> *> kernels[] = {
      {0x00400000, &kvref::kBurkes}, {0x00800000, &kvref::kSierra}, {0x01000000, &kvref::kJarvis}};
  for (const auto &[flag, kernel] : kernels) {
    ImagePtr image = gray_image(24, 6, px);
    // The serpentine flag corresponds to scan 1 in the reference, which walks odd rows from right
    // to left and mirrors the kernel there. The null generator means a fixed threshold of 128,
    // without jitter.
    ASSERT_EQ(getKVImageProcessingForCustom(image.get(), flag | KVImageAlgoSerpentine, defaults()), 0u);
    EXPECT_EQ(gray_of(image.get()), kvref::diffusion(px, 24, 6, *kernel, 1, nullptr)) << std::hex << flag;
  }
}

// One row of the tone table. The value in after is not compared itself, only the side of 128 it
// falls on: 107 must come out as 0, 143 as 255.
struct ToneCase {
  const char *name;
  uint32_t flags;
  uint8_t grey;   // value of the grey pixels of the text page
  uint8_t after;  // what the threshold at 128 sees
};

class ToneChoice : public testing::TestWithParam<ToneCase> {};

TEST_P(ToneChoice, OnATextBand) {
  const ToneCase c = GetParam();
  ImagePtr image = gray_image(16, 8, text_page(c.grey));
  // The tone step depends on the kind of band, so the page must count as text or the expected
  // values do not apply.
  ASSERT_EQ(kvref::is_text(gray_of(image.get())), 1);
  ASSERT_EQ(getKVImageProcessingForCustom(image.get(), c.flags, defaults()), 0u);
  EXPECT_EQ(image->gray[16 * 5], c.after < 128 ? 0 : 255);
  // Whatever the tone step does to the grey pixels, the strokes must stay black.
  EXPECT_EQ(image->gray[16 * 2], 0);
}

// The combined flags show precedence: with contrast and darkening both set, 150 becomes 143 and
// stays paper, where darkening alone gives 107 and a dot. The lambda turns each name into a test
// name, so names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Flags, ToneChoice, testing::Values(
    ToneCase{"None", 0, 150, 150},
    ToneCase{"Darken", KVImageAlgoTextDarken, 150, 107},                // darkening table
    ToneCase{"LightenSkipsText", KVImageAlgoImageLighten, 120, 120},    // not a picture band
    ToneCase{"Contrast", KVImageAlgoContrastReduction, 150, 143},
    // the contrast curve hides both table bits
    ToneCase{"ContrastOverDarken", KVImageAlgoContrastReduction | KVImageAlgoTextDarken, 150, 143},
    ToneCase{"TattooThenDarken", KVImageAlgoSharpenTattoo | KVImageAlgoTextDarken, 236, 255}),
    [](const testing::TestParamInfo<ToneCase> &info) { return std::string(info.param.name); });

TEST(Pipeline, PictureBandsAreLightened) {
  std::vector<uint8_t> px(16 * 4);
  // Values run from 100 to 129. With no near-white pixels the band fails the first test in is_text
  // and counts as a picture; without lightening, its values up to 127 would print.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(100 + i % 30);  // middle tones
  ASSERT_EQ(kvref::is_text(px), 0);
  ImagePtr image = gray_image(16, 4, px);
  // The darkening bit is set as well and must not pull the lifted pixels of a picture band back
  // below 128.
  ASSERT_EQ(getKVImageProcessingForCustom(image.get(), KVImageAlgoImageLighten | KVImageAlgoTextDarken, defaults()),
            0u);
  // Lightening lifts 100 to 130 and everything above it higher: no dot at 128.
  EXPECT_EQ(bin_of(image.get()), std::vector<uint8_t>(8, 0));
}

TEST(Pipeline, BandsKeepTheirErrorToThemselves) {
  // content, white gap, content: Floyd-Steinberg runs on each band alone.
  // Row 0's small positive errors, carried across the gap, would lift row 2's first pixel (128,
  // a dot on its own) to paper.
  std::vector<uint8_t> px(8 * 3, 255);
  for (int x = 0; x < 8; ++x) {
    // The value is 1 because pure black would leave no error: 0 printed as 0 has nothing to carry
    // over the gap.
    px[x] = 1;
    px[16 + x] = 128;
  }
  const auto flags = KVImageAlgoCutImage | KVImageAlgoFloydSteinberg;
  ImagePtr image = gray_image(8, 3, px);
  ASSERT_EQ(getKVImageProcessingForCustom(image.get(), flags, defaults()), 0u);
  std::vector<uint8_t> expected;
  size_t row = 0;
  // The runs here are one row each: content, white, content. The white run is diffused like the
  // others but stays 255, since its error is 0.
  for (int rows : kvref::runs(px, 8, 3)) {
    std::vector<uint8_t> band(px.begin() + row * 8, px.begin() + (row + rows) * 8);
    const auto out = kvref::diffusion(band, 8, rows, kvref::kFloyd, 0, nullptr);
    expected.insert(expected.end(), out.begin(), out.end());
    row += rows;
  }
  EXPECT_EQ(gray_of(image.get()), expected);
  EXPECT_EQ(image->gray[16], 0);
  // Counter-check: diffusing the page as a single band turns the same pixel to paper, so the
  // assertion above really depends on the cut.
  EXPECT_EQ(kvref::diffusion(px, 8, 3, kvref::kFloyd, 0, nullptr)[16], 255);

  // No white row: cutting gives the same as one band.
  std::vector<uint8_t> full(8 * 3);
  // Values run from 60 to 175, all under the 253 from which runs() counts a pixel as white, so
  // there is nowhere to cut.
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint8_t>(60 + 5 * i);
  ImagePtr cut = gray_image(8, 3, full);
  ImagePtr whole = gray_image(8, 3, full);
  ASSERT_EQ(getKVImageProcessingForCustom(cut.get(), flags, defaults()), 0u);
  ASSERT_EQ(getKVImageProcessingForCustom(whole.get(), KVImageAlgoFloydSteinberg, defaults()), 0u);
  EXPECT_EQ(bin_of(cut.get()), bin_of(whole.get()));
}

TEST(Pipeline, SharpenUsesTheSettingsRadiusAndAmount) {
  std::vector<uint8_t> px(16 * 4, 128);
  ImagePtr image = gray_image(16, 4, px);
  PrintSetting s = defaults();
  // The threshold lies between the plain 128 and the sharpened 131, so the bits show whether the
  // gain was applied. At the default 128 both values would be paper.
  s.threshold = 130;  // a flat 128 sharpens to 131 (radius 6, amount 1.5): paper
  ASSERT_EQ(getKVImageProcessingForCustom(image.get(), KVImageAlgoSharpenNormal, s), 0u);
  EXPECT_EQ(bin_of(image.get()), std::vector<uint8_t>(8, 0));
  s.sharpenAmount = 0.0f;  // no gain: stays 128 and prints
  ImagePtr plain = gray_image(16, 4, px);
  ASSERT_EQ(getKVImageProcessingForCustom(plain.get(), KVImageAlgoSharpenNormal, s), 0u);
  EXPECT_EQ(bin_of(plain.get()), std::vector<uint8_t>(8, 0xFF));
}

TEST(Pipeline, A4PresetsRun) {
  std::vector<uint8_t> rgba(24 * 10 * 4, 255);
  for (size_t i = 0; i < 24 * 3 * 4; ++i) rgba[i] = static_cast<uint8_t>(i % 200);
  for (auto run : {getKVImageProcessingForA4, getKVImageProcessingForA4Tattoo}) {
    ImagePtr image(creatKVImageWithRGBAData(rgba.data(), 24, 10));
    ASSERT_EQ(run(image.get(), defaults()), 0u);
    ASSERT_NE(image->bin, nullptr);
    // These checks hold for any dither pattern: the grey plane has two levels only, and bytes 9 to
    // 29, the seven white rows, carry no dots.
    for (size_t i = 0; i < 24 * 10; ++i) ASSERT_TRUE(image->gray[i] == 0 || image->gray[i] == 255);
    // The white rows stay paper.
    for (size_t i = 24 * 3 / 8; i < 24 * 10 / 8; ++i) EXPECT_EQ(image->bin[i], 0) << i;
  }
}

TEST(Pipeline, OrderedAndRandomBitsReachTheirDithers) {
  std::vector<uint8_t> px(16 * 6);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 41) % 256);
  const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  std::vector<uint8_t> ordered(px.size()), random(px.size());
  // The library's generator state is this global, set to the same start as the reference. The
  // ordered runs below come before the random one, so they must not draw from it, or the random
  // comparison would be out of step.
  seed = 99;
  kvref::Rand r{99};
  for (int y = 0; y < 6; ++y) {
    for (int i = 0; i < 16; ++i) {
      const int x = y % 2 == 0 ? i : 15 - i;  // serpentine draw order for the random one
      const uint8_t v = px[y * 16 + x];
      // The ordered result depends only on position, so filling it in serpentine order does no
      // harm. Limits run from 0 to 240 and the comparison is strict: 0 is always a dot and 255
      // always paper.
      ordered[y * 16 + x] = v > 16 * bayer[y % 4][x % 4] ? 255 : 0;
      random[y * 16 + x] = static_cast<float>(v) > r.next() * 255.0f ? 255 : 0;
    }
  }
  // The ordered bit is below the random one, so it wins when both are set.
  for (uint32_t flags : {0x02000000u, 0x06000000u}) {
    ImagePtr image = gray_image(16, 6, px);
    ASSERT_EQ(getKVImageProcessingForCustom(image.get(), flags, defaults()), 0u);
    EXPECT_EQ(gray_of(image.get()), ordered) << std::hex << flags;
  }
  ImagePtr image = gray_image(16, 6, px);
  ASSERT_EQ(getKVImageProcessingForCustom(image.get(), KVImageAlgoRandom | KVImageAlgoSerpentine, defaults()), 0u);
  EXPECT_EQ(gray_of(image.get()), random);
  EXPECT_EQ(seed, r.state);  // no jitter: the sequence just continues
}

// Grey value after a table-like step, for every level.
std::vector<uint8_t> level_map(uint32_t (*step)(KVImage *)) {
  std::vector<uint8_t> ramp(256);
  for (int v = 0; v < 256; ++v) ramp[v] = static_cast<uint8_t>(v);
  // Pixel v holds level v, so the returned plane can be indexed by grey value. That is valid only
  // for steps that treat each pixel without its neighbours.
  ImagePtr band = gray_image(16, 16, ramp);
  // EXPECT is used because the ASSERT macros return without a value and so cannot appear in a
  // function that returns one.
  EXPECT_EQ(step(band.get()), 0u);
  return gray_of(band.get());
}

TEST(Pipeline, TattooPresetLiftsThenCurvesThenSharpensPerBand) {
  // Rows 0-5 a light photo-like ramp, two white rows, rows 8-11 strokes on grey.
  constexpr uint32_t kW = 24, kH = 12;
  std::vector<uint8_t> px(kW * kH, 255);
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      // The brightest value is 150 + 4 * 23 + 5 = 247, below 253, so no row of the ramp is taken
      // for a white gap.
      if (y < 6) px[y * kW + x] = static_cast<uint8_t>(150 + 4 * x + y);
      if (y >= 8) px[y * kW + x] = x % 4 == 0 ? 20 : 200;
    }
  }
  const auto lift = level_map(KVImageSharpenTattoo);
  const auto curve = level_map(KVImageBrightnessContrastReduction);
  const std::vector<int> runs = kvref::runs(px, kW, kH);
  ASSERT_EQ(runs, (std::vector<int>{6, 2, 4}));
  // The expected jitter starts from the clock second, so an attempt during which the second
  // changed is repeated with a new image. After three repeats the fourth attempt is compared
  // regardless.
  for (int attempt = 0;; ++attempt) {
    ImagePtr image = gray_image(kW, kH, px);
    const auto clock = static_cast<uint32_t>(std::time(nullptr));
    ASSERT_EQ(getKVImageProcessingForA4Tattoo(image.get(), defaults()), 0u);
    if (static_cast<uint32_t>(std::time(nullptr)) != clock && attempt < 3) continue;
    std::vector<uint8_t> expected;
    size_t row = 0;
    for (int rows : runs) {
      std::vector<uint8_t> band(px.begin() + row * kW, px.begin() + (row + rows) * kW);
      // Order matters: the lift is looked up first and its result goes through the contrast curve.
      for (uint8_t &p : band) p = curve[lift[p]];
      // Sharpening reads neighbouring pixels, so each band is sharpened as an image of its own; on
      // the whole page, rows from the next band would leak in at the edges.
      ImagePtr sharpened = gray_image(kW, rows, band);
      ASSERT_EQ(KVImageSharpenNormal(sharpened.get(), 6, 1.5f), 0u);
      // The generator restarts from the same second for each band; one generator shared by all
      // bands would give later bands different jitter.
      kvref::Rand r{clock};
      const auto out = kvref::diffusion(gray_of(sharpened.get()), kW, rows, kvref::kAtkinson, 1, &r);
      expected.insert(expected.end(), out.begin(), out.end());
      row += rows;
    }
    EXPECT_EQ(gray_of(image.get()), expected);
    EXPECT_EQ(bin_of(image.get()), kvref::pack(expected, 128));
    break;
  }
}

}  // namespace
