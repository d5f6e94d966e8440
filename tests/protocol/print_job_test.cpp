// The portable models' print job: where each model puts the page, the frames of one page, and the
// built filter as CUPS runs it, its printer data decoded back to dots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo/image.h"
#include "kelvo/protocol.h"
#include "protocol/stream_reader.h"
#include "protocol_fixture.h"
#include "support/support.h"

// The time-seeded dithers of print mode 11 repeat only on a clock that stands still: the filter
// runs with fixed_time.so preloaded, and this process keeps the same time.
extern "C" time_t time(time_t *out) {
  const time_t fixed = 1767323045;
  if (out != nullptr) *out = fixed;
  return fixed;
}

namespace kelvo::test {
namespace {

using testing::HasSubstr;
using ZoomFn = uint8_t *(*)(const uint8_t *, uint32_t, uint32_t, uint32_t *, uint32_t *);

struct Grey {
  uint32_t width = 0, height = 0;
  Bytes px;
};

// A page with detail everywhere, so that a content of another size or place shows.
Grey busy_page(uint32_t w, uint32_t h) {
  Grey g{w, h, Bytes(size_t{w} * h)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) g.px[size_t{y} * w + x] = static_cast<uint8_t>((x * 7 + y * 13 + (x * y) % 31) & 0xFF);
  return g;
}

struct Model {
  const char *name;
  uint32_t dev_type;
  ZoomFn zoom;
  uint32_t package;
  uint8_t feed;
};

const Model kModels[] = {
    {"lm20", 0, driveBitmapZoomToLM20, 8192, 10}, {"m20", 1, driveBitmapZoomToM20, 2048, 28},
    {"m30", 2, driveBitmapZoomToM30, 4096, 14},   {"m21", 3, driveBitmapZoomToM21, 8192, 28},
    {"m22", 4, driveBitmapZoomToM22, 4096, 36},   {"m31", 5, driveBitmapZoomToM31, 4096, 14},
};

struct Placement {
  const Model &model;
  uint32_t w, h;                  // the page
  uint32_t canvas_w, canvas_h;    // what the zoom function returns
  uint32_t content_w, content_h;  // the page resized
  uint32_t row, col;              // where it goes
};

// Canvas, content size and place of each model for pages of the usual sizes.
const Placement kPlacements[] = {
    {kModels[0], 3000, 4000, 2592, 3456, 2574, 3432, 24, 9},   // wider than the head
    {kModels[0], 832, 1200, 832, 1200, 815, 1176, 24, 8},
    {kModels[2], 3000, 4000, 2592, 3456, 2574, 3432, 24, 9},   // as the LM20
    {kModels[1], 1664, 2336, 1664, 2128, 1498, 2104, 24, 83},  // height-bound
    {kModels[1], 2480, 3508, 1664, 3286, 1664, 2353, 478, 0},  // width-bound, centred down
    {kModels[1], 832, 1200, 1664, 1005, 680, 981, 24, 492},
    {kModels[3], 2480, 3508, 2496, 3300, 2315, 3276, 24, 90},
    {kModels[3], 832, 1200, 2496, 955, 645, 931, 24, 925},
    {kModels[4], 832, 1200, 1664, 1341, 832, 1170, 171, 416},  // mirrored
    {kModels[4], 2480, 3508, 1664, 3593, 1550, 2138, 171, 57},
    {kModels[5], 832, 1200, 753, 1200, 753, 1086, 57, 0},
    {kModels[5], 2480, 3508, 1646, 3508, 1646, 2328, 590, 0},
};

Bytes zoomed(const Grey &page, uint32_t w, uint32_t h) {
  uint8_t *z = bitmapZoom(page.px.data(), page.width, page.height, w, h);
  Bytes b(z, z + size_t{w} * h);
  std::free(z);
  return b;
}

TEST(PrintJobGeometry, EveryModelPlacesThePage) {
  for (const Placement &p : kPlacements) {
    SCOPED_TRACE(std::string(p.model.name) + " " + std::to_string(p.w) + "x" + std::to_string(p.h));
    const Grey page = busy_page(p.w, p.h);
    uint32_t w = 0, h = 0;
    uint8_t *canvas = p.model.zoom(page.px.data(), p.w, p.h, &w, &h);
    ASSERT_NE(canvas, nullptr);
    ASSERT_EQ(w, p.canvas_w);
    ASSERT_EQ(h, p.canvas_h);
    Bytes want(size_t{w} * h, 255);
    const Bytes content = zoomed(page, p.content_w, p.content_h);
    for (uint32_t r = 0; r < p.content_h; ++r)
      std::memcpy(want.data() + size_t{p.row + r} * w + p.col, content.data() + size_t{r} * p.content_w, p.content_w);
    if (p.model.dev_type == 4)  // the M22's head prints mirrored
      for (uint32_t r = 0; r < h; ++r) std::reverse(want.begin() + size_t{r} * w, want.begin() + size_t{r + 1} * w);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), canvas)) << "canvas differs";
    std::free(canvas);
  }
}

// Pages shorter (or, on the M31, narrower) than the margins give no canvas; one row or column more
// is enough.
TEST(PrintJobGeometry, PagesSmallerThanTheMarginsGiveNoCanvas) {
  struct Limit {
    const Model &model;
    uint32_t w, h;       // too small
    uint32_t ok_w, ok_h; // the smallest that fits
  };
  const Limit limits[] = {
      {kModels[0], 64, 24, 64, 25},    {kModels[0], 3000, 28, 3000, 29},  // 2592 / 3000 of the height
      {kModels[2], 64, 24, 64, 25},    {kModels[1], 64, 207, 64, 208},
      {kModels[3], 64, 284, 64, 285},  {kModels[5], 72, 600, 80, 600},
      {kModels[4], 8, 0, 8, 1},
  };
  for (const Limit &l : limits) {
    SCOPED_TRACE(std::string(l.model.name) + " " + std::to_string(l.w) + "x" + std::to_string(l.h));
    const Grey small = busy_page(l.w, std::max(l.h, 1u)), ok = busy_page(l.ok_w, l.ok_h);
    uint32_t w = 7, h = 7;
    EXPECT_EQ(l.model.zoom(small.px.data(), l.w, l.h, &w, &h), nullptr);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(h, 0u);
    uint8_t *canvas = l.model.zoom(ok.px.data(), l.ok_w, l.ok_h, &w, &h);
    EXPECT_NE(canvas, nullptr);
    EXPECT_GT(size_t{w} * h, 0u);
    std::free(canvas);
  }
  EXPECT_EQ(driveBitmapZoomToM20(nullptr, 64, 400, nullptr, nullptr), nullptr);
}

// ---- The dots a page becomes --------------------------------------------------------------------

struct Canvas {
  uint32_t w = 0, h = 0;
  Bytes grey;
};

// The model's canvas, widened to whole bytes with paper on the right.
Canvas fitted(const Model &m, const Grey &page) {
  Canvas c;
  uint8_t *z = m.zoom(page.px.data(), page.width, page.height, &c.w, &c.h);
  if (z == nullptr) return c;
  const uint32_t padded = (c.w + 7) / 8 * 8;
  c.grey.assign(size_t{padded} * c.h, 255);
  for (uint32_t r = 0; r < c.h; ++r) std::memcpy(c.grey.data() + size_t{r} * padded, z + size_t{r} * c.w, c.w);
  std::free(z);
  c.w = padded;
  return c;
}

// Print mode 10: a dot where trunc(g * 0.3 + g * 0.59 + g * 0.11) is 222 or less.
Bytes threshold_222(const Canvas &c) {
  Bytes dots(size_t{c.w} * c.h / 8);
  for (size_t i = 0; i < c.grey.size(); ++i) {
    const double g = c.grey[i];
    if (static_cast<int>(g * 0.3 + g * 0.59 + g * 0.11) <= 222) dots[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  return dots;
}

int effective_mode(const Model &m, int mode) { return mode == 5 ? (m.dev_type == 4 ? 11 : 9) : mode; }

// What the printer must print for the page: the canvas through the mode's conversion, as a fresh
// filter process would run it (the C library's generator unseeded).
Bytes expected_dots(const Model &m, int mode, const Canvas &c) {
  mode = effective_mode(m, mode);
  if (mode != 9 && mode != 11) return threshold_222(c);
  Bytes argb(c.grey.size() * 4);
  for (size_t i = 0; i < c.grey.size(); ++i) std::memset(argb.data() + i * 4, c.grey[i], 4);
  std::srand(1);
  uint8_t *dots = getImageData(argb.data(), c.w, c.h, c.w, c.h, mode == 9 ? 6 : 10, 0, 0);
  if (dots == nullptr) return {};
  Bytes b(dots, dots + c.grey.size() / 8);
  std::free(dots);
  return b;
}

// ---- One page's stream from the library ----------------------------------------------------------

class PrintJobStream : public ProtocolTest {};

TEST_F(PrintJobStream, SettingsImageAndFeedFrames) {
  const Grey page = busy_page(576, 800);
  for (const Model &m : kModels) {
    SCOPED_TRACE(m.name);
    setODMType(31);
    setMaxDataLengthOnePackage(100);
    setThreshold(142);
    JobSettings s{};
    s.printSpeed = 3;
    s.silentPrint = 1;
    s.darkness = 11;
    s.printMode = 10;
    Bytes data = page.px;
    DynamicArray *a = getKVProtocolPrintData(data.data(), page.width, page.height, &s, m.dev_type);
    ASSERT_NE(a, nullptr);
    const Bytes stream(a->data, a->data + a->size);
    dynamic_array_free(a);
    EXPECT_EQ(getODMPrinterType(), 28u);
    EXPECT_EQ(getMaxDataLengthOnePackage(), m.package);
    EXPECT_EQ(imgThresholdValue, 222);

    const Canvas c = fitted(m, page);
    Bytes want = take(m.dev_type == 4 ? setPrinterPrintSilentModelData(1) : setPrinterPrintSpeedData(3));
    const Bytes darkness = take(setPrinterPrintDarknessData("11,8"));
    const Bytes dots = threshold_222(c);
    const Bytes image = take(driveGetPrintDataFromHex(dots.data(), c.w, c.h));
    const Bytes feed = take(setPrinterPrintFeedData(m.dev_type == 0 ? "1,10" : m.dev_type == 2 || m.dev_type == 5 ? "1,14"
                                                    : m.dev_type == 4 ? "1,36" : "1,28"));
    ASSERT_FALSE(image.empty());
    for (const Bytes *part : {&darkness, &image, &feed}) want.insert(want.end(), part->begin(), part->end());
    EXPECT_EQ(stream, want) << kelvo_test::hex_dump(stream);
    EXPECT_EQ(feed[feed.size() - 6], m.feed) << "the feed distance";
  }
}

// Modes 9 and 11 leave the threshold alone; 3 converts as 10 does.
TEST_F(PrintJobStream, PrintModesChooseTheConversion) {
  const Grey page = busy_page(576, 800);
  auto stream_of = [&](int16_t mode) {
    JobSettings s{};
    s.printMode = mode;
    Bytes data = page.px;
    DynamicArray *a = getKVProtocolPrintData(data.data(), page.width, page.height, &s, 1);
    Bytes b = a != nullptr ? Bytes(a->data, a->data + a->size) : Bytes();
    dynamic_array_free(a);
    return b;
  };
  setThreshold(142);
  EXPECT_FALSE(stream_of(9).empty());
  EXPECT_FALSE(stream_of(11).empty());
  EXPECT_EQ(imgThresholdValue, 142);
  EXPECT_EQ(stream_of(3), stream_of(10));
  EXPECT_EQ(imgThresholdValue, 222);
}

TEST_F(PrintJobStream, NoStreamWithoutAModelOrRoomForThePage) {
  JobSettings s{};
  Bytes small(64 * 100, 0), page(64 * 400, 0);
  EXPECT_EQ(getKVProtocolPrintData(small.data(), 64, 100, &s, 1), nullptr);  // M20: 208 rows and more
  EXPECT_EQ(getKVProtocolPrintData(page.data(), 64, 400, &s, 6), nullptr);
  EXPECT_EQ(getKVProtocolPrintData(page.data(), 64, 400, &s, 161), nullptr);
  EXPECT_EQ(getKVProtocolPrintData(page.data(), 64, 400, nullptr, 1), nullptr);
  EXPECT_EQ(getKVProtocolPrintData(page.data(), 0, 400, &s, 1), nullptr);
  EXPECT_EQ(getODMPrinterType(), 28u);
  EXPECT_EQ(getMaxDataLengthOnePackage(), 2048u) << "nothing changed for a page not printed";
  EXPECT_TRUE(take(driveGetPrintDataFromHex(nullptr, 64, 8)).empty());
}


// ---- The built filter, as CUPS runs it -----------------------------------------------------------

std::string ppd_of(const Model &m) { return std::string(KELVO_BINARY_DIR) + "/ppd/kelvo-" + m.name + ".ppd"; }

// The filter with the test configuration and the clock standing still.
kelvo_test::FilterResult run_job(const std::string &ppd, const std::vector<uint8_t> &raster,
                                 const std::string &options = "") {
  kelvo_test::FilterRun run;
  run.args = kelvo_test::job_args(options);
  run.ppd = ppd;
  run.input = raster;
  const char *asan = std::getenv("ASAN_OPTIONS");
  run.env = {{"KELVO_CONF", test_conf()},
             {"LD_PRELOAD", KELVO_FIXED_TIME},
             {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
  return kelvo_test::run_filter(run);
}

Grey page_of_raster(const kelvo_test::RasterPage &r) {
  Grey g{r.width, r.height, Bytes(size_t{r.width} * r.height, 255)};
  if (!r.pixels.empty()) {
    g.px = r.pixels;
  } else if (r.fill) {
    for (uint32_t y = 0; y < r.height; ++y) r.fill(y, std::span(g.px.data() + size_t{y} * r.width, r.width));
  }
  return g;
}

struct TestPage {
  std::string name;
  Grey grey;
  Bytes raster;
};

// The label drawn at a size, as CUPS raster.
TestPage label_page(const std::string &name, uint32_t w, uint32_t h, uint32_t dpi) {
  kelvo_test::RasterPage r;
  r.width = w;
  r.height = h;
  r.dpi = dpi;
  kelvo_test::pattern_page("label", r);
  return {name, page_of_raster(r), kelvo_test::raster_bytes(r)};
}

// The A4 page of the benchmarks when it has been rendered, else the label drawn on A4 at 300 dpi.
TestPage a4_page() {
  const Bytes raster = kelvo_test::read_file(KELVO_SOURCE_DIR "/build/bench-fixtures/a4-300-w8.ras");
  if (!raster.empty()) {
    kelvo_test::TempDir dir;
    kelvo_test::write_file(dir.file("a4.ras"), raster);
    cups_file_t *f = cupsFileOpen(dir.file("a4.ras").c_str(), "r");
    cups_raster_t *r = f != nullptr ? cupsRasterOpen(cupsFileNumber(f), CUPS_RASTER_READ) : nullptr;
    cups_page_header2_t h;
    TestPage page{"a4", {}, raster};
    if (r != nullptr && cupsRasterReadHeader2(r, &h) && h.cupsBitsPerPixel == 8 && h.cupsWidth % 8 == 0) {
      page.grey = {h.cupsWidth, h.cupsHeight, Bytes(size_t{h.cupsWidth} * h.cupsHeight)};
      for (uint32_t y = 0; y < h.cupsHeight; ++y)
        cupsRasterReadPixels(r, page.grey.px.data() + size_t{y} * h.cupsWidth, h.cupsBytesPerLine);
    }
    if (r != nullptr) cupsRasterClose(r);
    if (f != nullptr) cupsFileClose(f);
    if (!page.grey.px.empty()) return page;
  }
  return label_page("a4", 2480, 3508, 300);
}

const TestPage &test_page(const std::string &name) {
  static const TestPage small = label_page("small", 576, 800, 203);
  static const TestPage a4 = a4_page();
  return name == "a4" ? a4 : small;
}

struct JobCase {
  const Model *model;
  int mode;
  const char *page;
};
void PrintTo(const JobCase &c, std::ostream *os) { *os << c.model->name << " mode " << c.mode << " " << c.page; }

class PortableJob : public testing::TestWithParam<JobCase> {};

// Frames in order (speed or silent mode, darkness, image segments, feed), every CRC sound, the
// image frames decoding to the dots of the fitted page, and only those frames in the dump.
TEST_P(PortableJob, PrintsTheFittedPage) {
  const JobCase &c = GetParam();
  const TestPage &page = test_page(c.page);
  ASSERT_FALSE(page.grey.px.empty());
  const kelvo_test::FilterResult r = run_job(ppd_of(*c.model), page.raster, "PrintMode=" + std::to_string(c.mode));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "PAGE: 1 1\n");

  ASSERT_EQ(kvLoadProtocolConfig(test_conf().c_str()), 0);
  const protocol::StreamReport report = protocol::read_protocol_stream(r.out);
  ASSERT_TRUE(report.ok());
  ASSERT_GE(report.commands.size(), 4u);
  EXPECT_EQ(report.commands[0].name, c.model->dev_type == 4 ? "SILENT MODE" : "SPEED");
  EXPECT_EQ(report.commands[1].name, "DARKNESS");
  for (size_t i = 2; i + 1 < report.commands.size(); ++i) EXPECT_EQ(report.commands[i].name, "IMAGE") << i;
  EXPECT_EQ(report.commands.back().name, "FEED");
  const Bytes feed(r.out.begin() + static_cast<std::ptrdiff_t>(report.commands.back().offset), r.out.end());
  ASSERT_GE(feed.size(), 7u);
  EXPECT_EQ(feed[feed.size() - 6], c.model->feed);

  const Canvas canvas = fitted(*c.model, page.grey);
  ASSERT_EQ(report.pages.size(), 1u);
  EXPECT_EQ(report.pages[0].width, canvas.w);
  EXPECT_EQ(report.pages[0].height, canvas.h);
  EXPECT_TRUE(report.pages[0].dots == expected_dots(*c.model, c.mode, canvas)) << "the printed dots differ";

  const Bytes image(r.out.begin() + static_cast<std::ptrdiff_t>(report.commands[2].offset),
                    r.out.begin() + static_cast<std::ptrdiff_t>(report.commands.back().offset));
  EXPECT_TRUE(r.dump == image) << "the dump holds " << r.dump.size() << " bytes, the image frames " << image.size();
}

std::vector<JobCase> all_jobs() {
  std::vector<JobCase> cases;
  for (const Model &m : kModels)
    for (int mode : {5, 9, 10, 11})
      for (const char *page : {"small", "a4"}) cases.push_back({&m, mode, page});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryModel, PortableJob, testing::ValuesIn(all_jobs()),
                         [](const testing::TestParamInfo<JobCase> &info) {
                           return std::string(info.param.model->name) + "_mode" + std::to_string(info.param.mode) +
                                  "_" + info.param.page;
                         });

// A page the model cannot fit is not sent: the filter says why with the page number and the
// model's limit, prints the pages around it and fails the job.
TEST(PortableJobFailures, PagesTooSmallAreSkipped) {
  struct Case {
    const Model &model;
    uint32_t w, h;
    const char *why;
  };
  const Case cases[] = {
      {kModels[1], 576, 100, "a page of 100 rows is shorter than the M20's minimum height of 208 rows"},
      {kModels[0], 576, 24, "a page of 24 rows is shorter than the LM20's minimum height of 25 rows"},
      {kModels[0], 3000, 20, "a page of 20 rows is shorter than the LM20's minimum height of 29 rows"},
      {kModels[3], 576, 200, "a page of 200 rows is shorter than the M21's minimum height of 285 rows"},
      {kModels[5], 72, 400, "a page 72 dots wide is narrower than the M31's minimum width of 80 dots"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    kelvo_test::RasterPage good, bad;
    good.width = 576;
    good.height = 800;
    kelvo_test::pattern_page("label", good);
    bad.width = c.w;
    bad.height = c.h;
    kelvo_test::pattern_page("label", bad);
    const std::vector<kelvo_test::RasterPage> pages = {good, bad, good};
    const kelvo_test::FilterResult r = run_job(ppd_of(c.model), kelvo_test::raster_bytes(pages), "PrintMode=10");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "PAGE: 1 1\nPAGE: 2 1\nERROR: Page 2 not printed: " + std::string(c.why) + "\nPAGE: 3 1\n");
    ASSERT_EQ(kvLoadProtocolConfig(test_conf().c_str()), 0);
    const protocol::StreamReport report = protocol::read_protocol_stream(r.out);
    EXPECT_TRUE(report.ok());
    EXPECT_EQ(report.pages.size(), 2u);
    EXPECT_EQ(std::count_if(report.commands.begin(), report.commands.end(),
                            [](const protocol::StreamCommand &cmd) { return cmd.name == "FEED"; }),
              2);
  }
}

// A model number below 160 without a model: no printer data, the number named, the job failed.
TEST(PortableJobFailures, ModelNumbersWithoutAModelAreRefused) {
  kelvo_test::TempDir dir;
  const std::string ppd = kelvo_test::make_ppd(dir, {"*DefaultPrinterModel: 7"});
  kelvo_test::RasterPage page;
  page.width = 576;
  page.height = 800;
  const kelvo_test::FilterResult r = run_job(ppd, kelvo_test::raster_bytes(page));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "PAGE: 1 1\nERROR: Page 1 not printed: printer model 7 is not a portable model\n");
  EXPECT_TRUE(r.out.empty());
}

// A page whose conversion runs out of memory is not sent; the job fails as for any page buffer.
// Print mode 11 on a tall white page: the page and its canvas fit in the limit, the A4 tattoo
// conversion's grey record and bands do not.
TEST(PortableJobFailures, ConversionWithoutMemoryFailsTheJob) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#else
  kelvo_test::RasterPage page;
  page.width = 1664;
  page.height = 36000;  // 60 MB a copy
  kelvo_test::FilterRun run;
  run.args = kelvo_test::job_args("PrintMode=11");
  run.ppd = ppd_of(kModels[1]);
  run.input = kelvo_test::raster_bytes(page);
  run.env = {{"KELVO_CONF", test_conf()}};
  run.address_space_limit = 256u << 20;
  const kelvo_test::FilterResult r = run_filter(run);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "PAGE: 1 1\nERROR: Unable to allocate memory\n");
  EXPECT_TRUE(r.out.empty());
  EXPECT_THAT(r.log, testing::ContainsRegex("zoomW = 1664, zoomH = [1-9]")) << "the page was fitted";
#endif
}

}  // namespace
}  // namespace kelvo::test
