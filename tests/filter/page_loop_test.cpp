// The page loop in process: per-page settings, print-mode replacement, millimetre sizes, the width
// limit and the colour conversion the generators rely on.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "filter/filter_internal.h"
#include "filter/generators.h"
#include "kelvo/filter.h"
#include "kelvo/protocol.h"
#include "support/support.h"

using namespace kelvo_test;
using kelvo::filter::PageLayout;

namespace {

// Sends standard output to a file while alive; bytes() gives what arrived.
class StdoutToFile {
 public:
  // Works on descriptor 1 itself, so stdio output and direct writes are both caught. The
  // descriptor is duplicated first, since dup2 closes the old one and nothing could bring it back
  // afterwards.
  StdoutToFile() : saved_(dup(1)) {
    const int fd = ::open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Text still buffered in stdio belongs to the old output; without this flush it would be
    // written to the file later and mix with the captured bytes.
    std::fflush(stdout);
    dup2(fd, 1);
    ::close(fd);
  }
  // Flushes while descriptor 1 is still the file, so buffered output of the captured code lands
  // there and not in the test's own output, then puts the saved descriptor back.
  ~StdoutToFile() {
    std::fflush(stdout);
    dup2(saved_, 1);
    ::close(saved_);
  }
  // Reads the file by name without flushing, so anything still in the stdio buffer at that moment
  // is missing from the result.
  std::vector<uint8_t> bytes() const { return read_file(dir_.file("out")); }

 private:
  TempDir dir_;
  int saved_;
};

// One page and job with the settings expected afterwards. dev_type goes into the global devType,
// hw_dpi into the page, and print_mode, resolution and max_width_mm into the JobSettings handed to
// print_bitmap.
struct PageCase {
  const char *name;
  uint32_t dev_type;
  int16_t print_mode;
  int32_t resolution;
  uint32_t width, height, hw_dpi;
  int16_t want_mode;
  int32_t want_width_mm, want_height_mm;
  int32_t max_width_mm = -1;
};

void PrintTo(const PageCase &c, std::ostream *os) { *os << c.name; }

class PageSettings : public testing::TestWithParam<PageCase> {
 protected:
  // devType is a global that run_one_page leaves set, so it goes back to 1 for the tests that run
  // later in the process.
  void TearDown() override { devType = 1; }
  ScopedLogDir log_;
};

// Runs print_bitmap over one page and returns the settings after it.
JobSettings run_one_page(const PageCase &c) {
  TempDir dir;
  RasterPage page = grey_page(c.width, c.height, 0xFF, c.hw_dpi);
  // The page asks for 4 copies and the settings start with 9, so the results show which one
  // counts: the PAGE line must report the page's 4, and the record must end at 1, not 9.
  page.copies = 4;
  const std::string path = dir.file("page.ras");
  write_raster_file(path, std::vector<RasterPage>{page});
  JobSettings s{};
  s.printMode = c.print_mode;
  s.resolution = c.resolution;
  s.copies = 9;
  s.maxWidthMM = c.max_width_mm;
  devType = c.dev_type;
  cups_file_t *in = cupsFileOpen(path.c_str(), "r");
  testing::internal::CaptureStderr();
  {
    StdoutToFile out;
    EXPECT_EQ(print_bitmap(&s, in), 0);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "PAGE: 1 4\n");
  cupsFileClose(in);
  return s;
}

TEST_P(PageSettings, CompletedBeforeTheGeneratorRuns) {
  const PageCase &c = GetParam();
  const JobSettings s = run_one_page(c);
  EXPECT_EQ(s.copies, 1);
  EXPECT_EQ(s.printMode, c.want_mode);
  EXPECT_EQ(s.pageWidthMM, c.want_width_mm);
  EXPECT_EQ(s.pageHeightMM, c.want_height_mm);
}

// The replacement for mode 5 depends on devType: 6 at 165, 11 at 4 and 9 at 2, while mode 7 stays
// 7. ResolutionFromPage: 600 dots at 300 dpi are 50.8 mm, rounded to 51, and 300 rows are 25.4,
// rounded to 25. ResolutionDefault: with 0 dpi in both places, 808 dots at 203 dpi are 101.1 mm
// and 406 rows are 50.8, giving 101 and 51.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageSettings,
    testing::Values(
        // Nearest millimetre: 832 x 25.4 / 203 = 104.10, 1218 rows (6 in) = 152.4 mm; a 40 x 30 mm
        // label is 320 x 239 dots = 40.04 x 29.90 mm, 1 in is 25.4 mm.
        PageCase{"MillimetresRounded", 165, 8, 203, 832, 1218, 203, 8, 104, 152},
        PageCase{"MillimetresRoundedUp", 165, 8, 203, 320, 239, 203, 8, 40, 30},
        PageCase{"OneInch", 165, 8, 203, 208, 203, 203, 8, 26, 25},
        PageCase{"Mode5ForTextLanguages", 165, 5, 203, 8, 8, 203, 6, 1, 1},
        PageCase{"Mode5ForM22", 4, 5, 203, 8, 8, 203, 11, 1, 1},
        // The portable models need pages taller than their margins: the M30 25 rows and more.
        PageCase{"Mode5ForOtherPortables", 2, 5, 203, 8, 32, 203, 9, 1, 4},
        PageCase{"OtherModesKept", 165, 7, 203, 8, 8, 203, 7, 1, 1},
        // No resolution from the PPD: the page's HWResolution, else 203 dpi.
        PageCase{"ResolutionFromPage", 165, 8, 0, 600, 300, 300, 8, 51, 25},
        PageCase{"ResolutionDefault", 165, 8, 0, 808, 406, 0, 8, 101, 51},
        // The width limit (4 mm at 203 dpi = 31.9 -> 32 dots) only above devType 160: 32 dots are
        // 4 mm, the whole 64 are 8 mm.
        PageCase{"WidthLimitAbove160", 165, 8, 203, 64, 8, 203, 8, 4, 1, 4},
        PageCase{"WidthLimitForTspl", 161, 0, 203, 64, 8, 203, 0, 4, 1, 4},
        PageCase{"NoWidthLimitAt160", 160, 8, 203, 64, 8, 203, 8, 8, 1, 4},
        PageCase{"NoWidthLimitForPortables", 2, 8, 203, 64, 32, 203, 8, 8, 4, 4},
        // Without a resolution the limit uses the same fallback as the sizes, not 0 dots.
        PageCase{"WidthLimitAtFallbackResolution", 165, 8, 0, 64, 8, 0, 8, 4, 1, 4}),
    [](const testing::TestParamInfo<PageCase> &info) { return std::string(info.param.name); });

// print_bitmap may run more than once in a process: a failed read or write of one job does not
// fail the next.
TEST(PageLoop, EachJobStartsWithoutTheLastJobsErrors) {
  ScopedLogDir log;
  TempDir dir;
  write_raster_file(dir.file("page.ras"), std::vector<RasterPage>{grey_page(64, 8)});
  devType = 164;
  JobSettings s{};
  s.resolution = 203;
  // Runs one job with descriptor 1 on out_path and returns the status with the stderr text. s is
  // captured by reference, so the three jobs share one settings record as well as whatever state
  // the process keeps between them.
  auto run = [&](const std::string &input, const char *out_path, std::vector<uint8_t> *out) {
    cups_file_t *in = cupsFileOpen(input.c_str(), "r");
    EXPECT_NE(in, nullptr);
    const int saved = dup(1);
    const int fd = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    ::close(fd);
    testing::internal::CaptureStderr();
    const int status = print_bitmap(&s, in);
    const std::string err = testing::internal::GetCapturedStderr();
    dup2(saved, 1);
    ::close(saved);
    cupsFileClose(in);
    // Skipped for /dev/full, which on Linux gives endless zero bytes to a reader, so reading it to
    // the end would not finish.
    if (out != nullptr) *out = read_file(out_path);
    return std::make_pair(status, err);
  };
  const std::string out_file = dir.file("out");
  // Opening a directory read-only succeeds, so the failure comes at the first read, inside the
  // page loop, and not at cupsFileOpen.
  EXPECT_EQ(run(dir.path(), out_file.c_str(), nullptr).first, 1);  // a directory cannot be read
  EXPECT_EQ(run(dir.file("page.ras"), "/dev/full", nullptr).first, 1);
  std::vector<uint8_t> out;
  const auto [status, err] = run(dir.file("page.ras"), out_file.c_str(), &out);
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(err, "PAGE: 1 1\n");
  ASSERT_GT(out.size(), 4u);
  // ESC @, the ESC/POS initialise command, comes first: the third job starts its output from the
  // beginning, with nothing left over from the failed ones in front.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 2), bytes_of("1B 40"));
  devType = 1;
}

// A portable model's job without a usable protocol configuration reads no page, sends nothing and
// ends with one line that says which file needs which values, from whom, readable by whom.
TEST(PageLoop, PortableJobWithoutConfigurationSaysWhatToDo) {
  ScopedLogDir log;
  TempDir dir;
  write_raster_file(dir.file("page.ras"), std::vector<RasterPage>{grey_page(64, 8)});
  // The path must not exist for the rest of the test to mean anything, so a load that succeeds
  // stops it here, before the environment is touched.
  ASSERT_NE(kvLoadProtocolConfig("/nonexistent/kelvo.conf"), 0);
  const char *saved_conf = std::getenv("KELVO_CONF");
  // A copy is needed because setenv may invalidate the text getenv returned. saved_conf is later
  // used only to tell an unset variable from an empty one.
  const std::string old_conf = saved_conf != nullptr ? saved_conf : "";
  setenv("KELVO_CONF", "/nonexistent/kelvo.conf", 1);
  devType = 2;
  JobSettings s{};
  cups_file_t *in = cupsFileOpen(dir.file("page.ras").c_str(), "r");
  ASSERT_NE(in, nullptr);
  testing::internal::CaptureStderr();
  int status;
  std::vector<uint8_t> out;
  {
    StdoutToFile to;
    status = print_bitmap(&s, in);
    out = to.bytes();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  cupsFileClose(in);
  devType = 1;
  if (saved_conf != nullptr) setenv("KELVO_CONF", old_conf.c_str(), 1); else unsetenv("KELVO_CONF");
  // Comes after KELVO_CONF is back, so a reload that consults the variable sees its former value.
  // The checks on the result follow only after this clean-up.
  kvLoadProtocolConfig(nullptr);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_THAT(err, testing::StartsWith("ERROR: The portable printer needs the values of its firmware before it can print "
                                       "(protocol configuration /nonexistent/kelvo.conf: cannot be read"));
  for (const char *part : {"aes_key, aes_iv, crc_seed, crc_seed_alt and auth_key_text", "the printer's maker",
                           "into /nonexistent/kelvo.conf (owner root, group lp, mode 0640",
                           "chgrp lp /nonexistent/kelvo.conf", "kelvo.conf(5)"})
    EXPECT_THAT(err, testing::HasSubstr(part));
}

// Uses the fixture without a parameter, so GetParam must not be called. The cases are built here,
// with zeros for the expected sizes since run_one_page does not compare them. The first page has
// 300 dpi of its own, the second 0, which leads to the two different log lines.
TEST_F(PageSettings, MissingResolutionIsLogged) {
  run_one_page({"", 165, 8, 0, 600, 300, 300, 8, 0, 0});
  run_one_page({"", 165, 8, 0, 600, 300, 0, 8, 0, 0});
  const auto lines = log_messages(log_.log());
  EXPECT_THAT(lines, testing::Contains("resolution 0: page size from the page's HWResolution 300 dpi"));
  EXPECT_THAT(lines, testing::Contains("resolution 0: page size at 203 dpi"));
}

// A page whose pixel in row r, column x is (r * 31 + x) & 0xFF.
std::vector<uint8_t> numbered_page(int64_t width, int64_t height, unsigned bpp = 1) {
  // x counts bytes, not pixels, so neighbouring bytes of a wider pixel differ. Adding 31 per row
  // exposes a byte taken from the same column of the wrong row: row 0 starts with 0, row 1 with
  // 31, row 2 with 62.
  std::vector<uint8_t> page(static_cast<size_t>(width * height * bpp));
  for (int64_t r = 0; r < height; ++r)
    for (int64_t x = 0; x < width * bpp; ++x) page[r * width * bpp + x] = static_cast<uint8_t>(r * 31 + x);
  return page;
}

TEST(WidthLimit, KeepsTheLeftPartOfEveryRow) {
  ScopedLogDir log;
  JobSettings s{};
  s.resolution = 203;
  s.maxWidthMM = 48;  // 48 x 203 / 25.4 = 383.6 -> 383 -> 384
  std::vector<uint8_t> page = numbered_page(576, 5);
  // The call packs the rows together in the same buffer, so the comparison needs a copy: row 1
  // moves from byte 576 to byte 384.
  const std::vector<uint8_t> before = page;
  int64_t width = 576;
  subImageLessthenMaxPrintWidthMM(page.data(), &width, 5, &s);
  ASSERT_EQ(width, 384);
  for (int r = 0; r < 5; ++r)
    for (int x = 0; x < 384; ++x) ASSERT_EQ(page[r * 384 + x], before[r * 576 + x]) << r << "," << x;
  EXPECT_THAT(log_messages(log.log()), testing::Contains("maxPix = 384, *width = 576 "));
}

TEST(WidthLimit, LeavesNarrowPagesAndNoLimitAlone) {
  ScopedLogDir log;
  for (const int32_t mm : {80, 0, -1}) {  // 80 mm = 640 dots: wider than the page
    JobSettings s{};
    s.resolution = 203;
    s.maxWidthMM = mm;
    std::vector<uint8_t> page = numbered_page(576, 3);
    const std::vector<uint8_t> before = page;
    int64_t width = 576;
    subImageLessthenMaxPrintWidthMM(page.data(), &width, 3, &s);
    EXPECT_EQ(width, 576) << mm;
    EXPECT_EQ(page, before) << mm;
  }
}

TEST(WidthLimit, CutsWholePixelsOfWiderPixels) {
  ScopedLogDir log;
  // Four bytes a pixel: a row shrinks from 256 to 128 bytes while width, counted in pixels, goes
  // from 64 to 32. A cut that took the limit for bytes would keep only 8 pixels.
  std::vector<uint8_t> page = numbered_page(64, 3, 4);
  const std::vector<uint8_t> before = page;
  int64_t width = 64;
  kelvo::filter::limit_width(page.data(), &width, 3, 4, 203, 4);  // 4 mm = 31.9 -> 32 pixels
  ASSERT_EQ(width, 32);
  for (int r = 0; r < 3; ++r)
    for (int x = 0; x < 32 * 4; ++x) ASSERT_EQ(page[r * 128 + x], before[r * 256 + x]);
}

TEST(ColourConversion, GreyWeightsInSinglePrecision) {
  using kelvo::filter::grey_of;
  // The weights 0.2989, 0.587 and 0.114 add up to 0.9999 and the fraction is dropped, so white
  // gives 254.97 and thus 254, and 128 gives 127.99 and thus 127.
  EXPECT_EQ(grey_of(255, 255, 255), 254);
  EXPECT_EQ(grey_of(128, 128, 128), 127);
  EXPECT_EQ(grey_of(0, 0, 0), 0);
  EXPECT_EQ(grey_of(255, 0, 0), 76);   // 76.2195
  EXPECT_EQ(grey_of(0, 255, 0), 149);  // 149.685
  EXPECT_EQ(grey_of(0, 0, 255), 29);   // 29.07
}

TEST(ColourConversion, GivesTheGeneratorsTheirLayout) {
  const uint8_t rgb[] = {255, 0, 0, 10, 20, 30};
  auto grey = kelvo::filter::convert_page(rgb, 2, 1, 3, PageLayout::Grey);
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey[0], 76);
  EXPECT_EQ(grey[1], 18);  // 2.989 + 11.74 + 3.42 = 18.149
  const uint8_t rgba[] = {0, 0, 255, 0, 128, 128, 128, 7};
  grey = kelvo::filter::convert_page(rgba, 2, 1, 4, PageLayout::Grey);  // alpha ignored
  EXPECT_EQ(std::vector<uint8_t>(grey.get(), grey.get() + 2), (std::vector<uint8_t>{29, 127}));
  const uint8_t w[] = {0, 200};
  auto out = kelvo::filter::convert_page(w, 2, 1, 1, PageLayout::Rgba);
  EXPECT_EQ(std::vector<uint8_t>(out.get(), out.get() + 8), (std::vector<uint8_t>{0, 0, 0, 255, 200, 200, 200, 255}));
  out = kelvo::filter::convert_page(rgb, 2, 1, 3, PageLayout::Rgba);
  EXPECT_EQ(std::vector<uint8_t>(out.get(), out.get() + 8), (std::vector<uint8_t>{255, 0, 0, 255, 10, 20, 30, 255}));
}

TEST(GeneratorTable, LayoutFollowsTheModelRange) {
  namespace model = kelvo::model;
  EXPECT_EQ(kelvo::filter::layout_for(model::kM20), PageLayout::Grey);
  EXPECT_EQ(kelvo::filter::layout_for(model::kEscPos), PageLayout::Grey);
  EXPECT_EQ(kelvo::filter::layout_for(model::kHxZpl), PageLayout::Grey);
  EXPECT_EQ(kelvo::filter::layout_for(model::kTwoColorTspl), PageLayout::Rgba);
  EXPECT_EQ(kelvo::filter::layout_for(200), PageLayout::Rgba);  // a number without a model
  // Numbers without a model have no generator, although layout_for still answers for 200. The
  // PageSettings cases use 165 for this reason among others: their settings can be looked at with
  // no generator involved.
  EXPECT_EQ(kelvo::filter::find_generator(165), nullptr);
  EXPECT_EQ(kelvo::filter::find_generator(160), nullptr);
  EXPECT_EQ(kelvo::filter::find_generator(200), nullptr);
  // Every model has its generator.
  for (const kelvo::Model &m : kelvo::models())
    EXPECT_NE(kelvo::filter::find_generator(m.dev_type), nullptr) << m.ppd_name;
}

}  // namespace

namespace {

// Reads the first page of `bytes` the way the page loop does.
std::vector<uint8_t> read_first_page(const std::vector<uint8_t> &bytes, uint64_t *stride) {
  TempDir dir;
  write_file(dir.file("p.ras"), bytes);
  const int fd = ::open(dir.file("p.ras").c_str(), O_RDONLY);
  cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_READ);
  cups_page_header2_t header;
  std::vector<uint8_t> out;
  // If no header can be read, stride keeps the caller's value and the result is empty, which the
  // stride or size checks of the tests then report.
  if (cupsRasterReadHeader2(ras, &header)) {
    *stride = kelvo::filter::page_stride(header);
    const auto page = kelvo::filter::read_page(ras, header);
    out.assign(page.get(), page.get() + *stride * header.cupsHeight);
  }
  // Closing the raster stream does not close the descriptor it was opened on, so both are closed,
  // the stream first.
  cupsRasterClose(ras);
  ::close(fd);
  return out;
}

TEST(PageBuffer, PaddingColumnsAreWhite) {
  uint64_t stride = 0;
  // Black pixels make the white filling stand out. 203 pixels are rounded up to 208, the next
  // multiple of 8, so 5 white bytes end each row.
  const auto page = read_first_page(raster_bytes(grey_page(203, 3, 0x00)), &stride);
  ASSERT_EQ(stride, 208u);
  for (int r = 0; r < 3; ++r)
    for (int x = 0; x < 208; ++x) ASSERT_EQ(page[r * 208 + x], x < 203 ? 0x00 : 0xFF) << r << "," << x;
}

TEST(PageBuffer, RgbaRowsKeepTheirWidth) {
  RasterPage rgba = page_of(600, 2, ColorSpace::RGBA, [](uint32_t x, uint32_t) {
    return std::vector<uint8_t>{static_cast<uint8_t>(x), 1, 2, 3};
  });
  uint64_t stride = 0;
  const auto page = read_first_page(raster_bytes(rgba), &stride);
  EXPECT_EQ(stride, 2400u);
  EXPECT_EQ(page, rgba.pixels);
}

TEST(PageBuffer, RowsThatNeverArriveAreWhite) {
  std::vector<uint8_t> bytes = raster_bytes(grey_page(16, 10, 0x00), false);
  // The pixels take the last 160 bytes of the file, one byte each. Taking off 101 leaves 59: 48
  // for rows 0 to 2 and 11 of row 3. Those 11 must not show either; the check expects white from
  // byte 48 on.
  bytes.resize(bytes.size() - 16 * 6 - 5);  // rows 0-2 whole, row 3 cut short
  uint64_t stride = 0;
  const auto page = read_first_page(bytes, &stride);
  ASSERT_EQ(page.size(), 160u);
  for (size_t i = 0; i < page.size(); ++i) ASSERT_EQ(page[i], i < 48 ? 0x00 : 0xFF) << i;
}

}  // namespace

namespace {

// Seeded random headers and contents, valid and not, through the page loop of every model: no
// crash (the sanitizer build watches memory), a refused page always explained on stderr.
TEST(PageLoop, SurvivesRandomHeaders) {
  ScopedLogDir log;
  // A fixed seed gives the same pages on each run, so the round number in a failure message is
  // enough to find it again. Adding or removing a draw changes the rounds after it.
  std::mt19937 rng(20261218);
  namespace model = kelvo::model;
  const uint32_t models[] = {model::kTspl, model::kZpl, model::kCpcl, model::kEscPos, 165, model::kHxZpl,
                             model::kTwoColorTspl, 200};
  const unsigned spaces[] = {CUPS_CSPACE_W, CUPS_CSPACE_RGB, CUPS_CSPACE_RGBA, CUPS_CSPACE_K, CUPS_CSPACE_CMYK};
  TempDir dir;
  for (int i = 0; i < 150; ++i) {
    const uint32_t width = rng() % 70, height = rng() % 24;
    const unsigned space = spaces[rng() % std::size(spaces)];
    const unsigned bpp = space == CUPS_CSPACE_RGB ? 3 : (space == CUPS_CSPACE_RGBA || space == CUPS_CSPACE_CMYK) ? 4 : 1;
    RawPage page{page_header(grey_page(8, 8)), {}};
    page.header.cupsWidth = width;
    page.header.cupsHeight = height;
    page.header.cupsColorSpace = static_cast<cups_cspace_t>(space);
    page.header.cupsBitsPerPixel = 8 * bpp;
    page.header.cupsBytesPerLine = width * bpp + (rng() % 4 == 0 ? rng() % 5 : 0);
    page.header.HWResolution[0] = page.header.HWResolution[1] = rng() % 3 == 0 ? 0 : 203;
    page.pixels.resize(static_cast<size_t>(page.header.cupsBytesPerLine) * height);
    for (auto &b : page.pixels) b = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
    if (rng() % 4 == 0) page.pixels.resize(page.pixels.size() / 2);  // cut short
    write_file(dir.file("r.ras"), raw_raster(std::vector<RawPage>{page}));

    JobSettings s{};
    s.resolution = rng() % 3 == 0 ? 0 : 203;
    s.maxWidthMM = rng() % 2 == 0 ? -1 : static_cast<int32_t>(rng() % 12);
    // 0 to 11 takes in mode 5, which the loop replaces, and the modes 6, 9 and 11 that replace it.
    s.printMode = static_cast<int16_t>(rng() % 12);
    s.isCompressie = static_cast<int16_t>(rng() % 2);
    s.noCompressie = 300000;
    s.compressie = 64000;
    s.blankSpace = static_cast<int32_t>(rng() % 2);
    s.feedDist = static_cast<int32_t>(rng() % 3);
    s.colorPrintModel = static_cast<int32_t>(rng() % 4);
    devType = models[rng() % std::size(models)];
    cups_file_t *in = cupsFileOpen(dir.file("r.ras").c_str(), "r");
    ASSERT_NE(in, nullptr);
    testing::internal::CaptureStderr();
    int status;
    {
      StdoutToFile out;
      status = print_bitmap(&s, in);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    cupsFileClose(in);
    EXPECT_TRUE(status == 0 || status == 1);
    if (status == 1) {
      EXPECT_THAT(err, testing::HasSubstr("ERROR: ")) << i;
    }
  }
  devType = 1;
}

}  // namespace
