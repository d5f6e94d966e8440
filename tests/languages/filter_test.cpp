// Each text-language model through the filter as CUPS runs it: every page of the job comes out as
// a stream that decodes to the page's dots, raster widths padded to whole bytes.
#include "language_pages.h"
#include "support/support.h"

namespace lang_test {
namespace {

// One printer model: devType is written to the PPD as both cupsModelNumber and
// DefaultPrinterModel, language is the name the decoder must report, and offsets tells whether the
// job's Horizontal and Vertical options move the image.
struct ModelCase {
  const char *name;
  const char *model;  // KVAttr PrinterModel
  int devType;
  const char *language;
  bool offsets;
};

// Lets GoogleTest print a case by its name in failure messages.
std::ostream &operator<<(std::ostream &os, const ModelCase &c) { return os << c.name; }

// A grey raster page 203 dots wide and the padded page (208 wide) the generators see.
struct JobPage {
  kelvo_test::RasterPage raster;
  GreyPage padded;
};

// Takes content at least 203 dots wide and drops the columns beyond that. In the padded copy
// columns 203 to 207 stay blank, filling the last of 26 bytes, so stray dots in the padding make
// the comparison fail.
JobPage job_page(const GreyPage &content) {
  JobPage p;
  p.padded = blank_page(208, content.height);
  p.raster = kelvo_test::page_of(203, content.height, kelvo_test::ColorSpace::W,
                                 [&](uint32_t x, uint32_t y) -> std::vector<uint8_t> {
                                   return {content.grey[size_t{y} * content.width + x]};
                                 });
  for (uint32_t y = 0; y < content.height; ++y)
    for (uint32_t x = 0; x < 203; ++x) p.padded.grey[size_t{y} * 208 + x] = content.grey[size_t{y} * content.width + x];
  return p;
}

class Models : public testing::TestWithParam<ModelCase> {};

TEST_P(Models, EveryPageDecodesToItsDots) {
  const ModelCase &m = GetParam();
  // Three different kinds of page, so swapped or repeated pages do not match.
  const std::vector<JobPage> pages = {job_page(text_page(208, 120, 6)), job_page(bars_page(208, 64)),
                                      job_page(photo_page(208, 90, 7))};
  std::vector<kelvo_test::RasterPage> rasters;
  for (const JobPage &p : pages) rasters.push_back(p.raster);
  // The decoded dots must be the same with either compression setting.
  for (const char *compress : {"0", "1"}) {
    SCOPED_TRACE(std::string("DefaultIsCompressie ") + compress);
    kelvo_test::TempDir dir;
    const std::string ppd = kelvo_test::make_ppd(
        dir, {"*cupsModelNumber: " + std::to_string(m.devType), "*DefaultResolution: 203dpi",
              "*DefaultPrinterModel: " + std::to_string(m.devType), "*DefaultPrintMode: 8",
              std::string("*DefaultIsCompressie: ") + compress, "*DefaultMaxWidthMM: 104",
              std::string("*KVAttr PrinterModel/Model: \"") + m.model + "\"", "*KVAttr NoCompressie/Bands: \"3000\""});
    // PrintMode=2 differs from the PPD's default of 8, and the rows below are built for mode 2, so
    // the job's option has to win.
    const kelvo_test::FilterResult run = kelvo_test::run_filter(
        kelvo_test::job_args("PrintMode=2 Cutting=1 Horizontal=8 Vertical=16"), ppd, kelvo_test::raster_bytes(rasters));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    // Compares the whole error stream, so one extra message fails the test.
    EXPECT_EQ(run.err, "PAGE: 1 1\nPAGE: 2 1\nPAGE: 3 1\n");
    const Result r = decode(run.out);
    EXPECT_EQ(r.language, m.language);
    ASSERT_TRUE(r.ok()) << problems(r);
    ASSERT_EQ(r.pages.size(), pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
      std::vector<uint8_t> rows = expected_rows(pages[i].padded, 2);
      // ESC/POS output loses blank rows at top and bottom, so the expected rows must lose them
      // too.
      if (std::string(m.language) == "escpos") rows = trimmed(rows, 26);
      // Models without offsets must stay at 0, 0 although the job asks for 8 and 16.
      EXPECT_TRUE(graphics_are(r.pages[i], m.offsets ? 8 : 0, m.offsets ? 16 : 0, 26, rows)) << "page " << i + 1;
    }
    // The dump holds every page as sent; the ESC/POS job's start and end bytes are not pages.
    std::vector<uint8_t> pages_sent = run.out;
    // Drops two bytes at each end of the job.
    if (std::string(m.language) == "escpos") pages_sent = std::vector<uint8_t>(run.out.begin() + 2, run.out.end() - 2);
    EXPECT_EQ(run.dump, pages_sent);
  }
}

// HxZpl has its own model string and number but must decode as plain zpl.
INSTANTIATE_TEST_SUITE_P(Languages, Models,
                         testing::Values(ModelCase{"Tspl", "TSPL", 161, "tspl", true},
                                         ModelCase{"Zpl", "ZPL", 162, "zpl", true},
                                         ModelCase{"Cpcl", "CPCL", 163, "cpcl", true},
                                         ModelCase{"EscPos", "ESC", 164, "escpos", false},
                                         ModelCase{"HxZpl", "KV_HX_ZPL", 191, "zpl", true}),
                         [](const testing::TestParamInfo<ModelCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lang_test
