// What each compiled PPD tells rastertokelvo (model, resolution, width limit, compression, numeric
// option choices) and what it tells CUPS (raster format, filter, copies, device ID, media).
#include <cups/ppd.h>
#include <cups/raster.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/models.h"

// The PPD API is marked deprecated, yet it is what CUPS itself reads a queue's PPD with.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// Opens each compiled PPD with libcups and compares what it holds with a table of expected values.
// The rows of kPpds drive the CompiledPpd suite, whose fixture opens one PPD for each test, and
// the test bodies read it through value_of or the libcups structures. Two further tests open their
// files themselves, to check the default print mode and the receipt media widths. The PPDs are
// read from the build directory, so they have to be built first. Defaults must be marked before
// the raster header or the current page size is asked for.
struct PpdCase {
  const char *name;        // kelvo-NAME.ppd
  uint32_t dev_type;       // DefaultPrinterModel; KVAttr PrinterModel is the model table's name
  int dpi;
  int max_width_mm;        // 0: no DefaultMaxWidthMM
  bool compressed;         // DefaultIsCompressie and KVAttr CompressiePrint 1
  unsigned color_space;    // of the raster the queue asks for
  std::set<std::string> options;  // besides PageSize, PageRegion, ColorModel and Resolution
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PpdCase. Failures then name the PPD instead of dumping the bytes of the struct.
void PrintTo(const PpdCase &c, std::ostream *os) { *os << "kelvo-" << c.name << ".ppd"; }

// These sets are compared for equality with what a PPD offers, so an option added to or removed
// from a PPD needs the same change here.
const std::set<std::string> kLabel = {"Darkness", "PrintSpeed", "Horizontal", "Vertical", "MediaTracking", "PrintMode"};
const std::set<std::string> kPortable = {"Darkness", "PrintSpeed", "PrintMode"};

// A new model needs a row here, or EveryModelHasItsPpd fails.
const PpdCase kPpds[] = {
    {"lm20", kelvo::model::kLM20, 300, 0, false, CUPS_CSPACE_W, kPortable},
    {"m20", kelvo::model::kM20, 203, 0, false, CUPS_CSPACE_W, kPortable},
    {"m30", kelvo::model::kM30, 300, 0, false, CUPS_CSPACE_W, kPortable},
    {"m21", kelvo::model::kM21, 300, 0, false, CUPS_CSPACE_W, kPortable},
    {"m22", kelvo::model::kM22, 203, 0, false, CUPS_CSPACE_W, {"Darkness", "SilentPrint", "PrintMode"}},
    {"m31", kelvo::model::kM31, 203, 0, false, CUPS_CSPACE_W, kPortable},
    {"tspl", kelvo::model::kTspl, 203, 104, true, CUPS_CSPACE_W, kLabel},
    {"zpl", kelvo::model::kZpl, 203, 104, true, CUPS_CSPACE_W, kLabel},
    {"cpcl", kelvo::model::kCpcl, 203, 104, false, CUPS_CSPACE_W,
     {"Darkness", "PrintSpeed", "Horizontal", "Vertical", "PrintMode"}},
    {"escpos", kelvo::model::kEscPos, 203, 72, false, CUPS_CSPACE_W,
     {"PrintMode", "Cutting", "Beeper", "CashDrawer", "FeedDist", "BlankSpace"}},
    {"hx-zpl", kelvo::model::kHxZpl, 203, 104, true, CUPS_CSPACE_W, kLabel},
    {"two-color-tspl", kelvo::model::kTwoColorTspl, 203, 0, true, CUPS_CSPACE_RGB,
     {"Darkness", "PrintSpeed", "Horizontal", "Vertical", "MediaTracking", "ColourDarkness",
      "ColorPrintModel"}},
};

// Every model of the table has its PPD.
TEST(ModelTable, EveryModelHasItsPpd) {
  // This covers only the direction from model to row; the opposite one, from row to model, is
  // covered by find_model in SelectsItsModelAndSettings.
  for (const kelvo::Model &m : kelvo::models())
    EXPECT_TRUE(std::any_of(std::begin(kPpds), std::end(kPpds), [&](const PpdCase &c) { return c.dev_type == m.dev_type; }))
        << m.ppd_name;
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed open never reaches
// ppdClose.
struct PpdCloser {
  void operator()(ppd_file_t *p) const { ppdClose(p); }
};
using Ppd = std::unique_ptr<ppd_file_t, PpdCloser>;

// A missing attribute and an empty one both give "", which lets callers test for absence by
// comparing with "". The key picks one of several attributes with the same name, as in KVAttr
// PrinterModel; without a key the first match counts.
std::string value_of(ppd_file_t *ppd, const char *name, const char *key = nullptr) {
  ppd_attr_t *a = ppdFindAttr(ppd, name, key);
  return a && a->value ? a->value : "";
}

// A choice the filter reads with atoi must be a plain decimal number, so atoi reads all of it.
bool is_number(const char *text) {
  // strtol leaves end at the first character it did not read: for "8" that is the terminator, for
  // "8mm" it is the "m". Empty text also leaves end at a terminator, hence the separate check for
  // it.
  char *end = nullptr;
  std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0';
}

// GoogleTest builds a new fixture object for each test, so choices marked in one test do not carry
// over to another.
class CompiledPpd : public testing::TestWithParam<PpdCase> {
 protected:
  void SetUp() override {
    path_ = std::string(KELVO_BINARY_DIR) + "/ppd/kelvo-" + GetParam().name + ".ppd";
    ppd_.reset(ppdOpenFile(path_.c_str()));
    // A fatal failure in SetUp keeps the test body from running, which is why the bodies use ppd_
    // without a null check.
    ASSERT_NE(ppd_, nullptr) << path_ << ": " << ppdErrorString(ppdLastError(nullptr));
  }
  std::string path_;
  Ppd ppd_;
};

TEST_P(CompiledPpd, SelectsItsModelAndSettings) {
  const PpdCase &c = GetParam();
  ppd_file_t *ppd = ppd_.get();
  EXPECT_EQ(value_of(ppd, "DefaultPrinterModel"), std::to_string(c.dev_type));
  const kelvo::Model *model = kelvo::find_model(c.dev_type);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(value_of(ppd, "KVAttr", "PrinterModel"), model->ppd_name);
  // atoi stops at the first non-digit, so a value such as "203dpi" compares as 203.
  EXPECT_EQ(std::atoi(value_of(ppd, "DefaultResolution").c_str()), c.dpi);
  // A width of 104 expects the text "104", while 0 expects "", that is, no value at all.
  EXPECT_EQ(value_of(ppd, "DefaultMaxWidthMM"), c.max_width_mm ? std::to_string(c.max_width_mm) : "");
  EXPECT_EQ(value_of(ppd, "DefaultIsCompressie"), c.compressed ? "1" : "");
  EXPECT_EQ(value_of(ppd, "KVAttr", "CompressiePrint"), c.compressed ? "1" : "");
}

TEST_P(CompiledPpd, AsksCupsForItsRasterAndFilter) {
  const PpdCase &c = GetParam();
  ppd_file_t *ppd = ppd_.get();
  EXPECT_EQ(value_of(ppd, "cupsFilter2"),
            "application/vnd.cups-raster application/vnd.kelvo-printer-data 100 rastertokelvo");
  EXPECT_EQ(ppd->manual_copies, 1) << "the streams carry one copy a page: CUPS must repeat the pages";
  const std::string id = value_of(ppd, "1284DeviceID");
  EXPECT_THAT(id, testing::StartsWith("MFG:Kelvo;MDL:"));
  EXPECT_THAT(id, testing::HasSubstr(";CMD:"));

  // The raster that the queue's defaults make CUPS's converters write.
  ppdMarkDefaults(ppd);
  cups_page_header2_t header;
  // The header is built from the choices marked in the PPD, so ppdMarkDefaults has to come first.
  // No job options are passed, and 0 means success.
  ASSERT_EQ(cupsRasterInterpretPPD(&header, ppd, 0, nullptr, nullptr), 0) << cupsRasterErrorString();
  EXPECT_EQ(header.cupsColorSpace, c.color_space);
  EXPECT_EQ(header.cupsBitsPerColor, 8u);
  EXPECT_EQ(header.HWResolution[0], unsigned(c.dpi));
  EXPECT_EQ(header.HWResolution[1], unsigned(c.dpi));
}

TEST_P(CompiledPpd, OffersNumericChoicesWithNames) {
  const PpdCase &c = GetParam();
  ppd_file_t *ppd = ppd_.get();
  std::set<std::string> offered;
  for (ppd_option_t *o = ppdFirstOption(ppd); o; o = ppdNextOption(ppd)) {
    const std::string kw = o->keyword;
    // The choices of these four need not be plain numbers, and the expected sets leave them out.
    if (kw == "PageSize" || kw == "PageRegion" || kw == "ColorModel" || kw == "Resolution") continue;
    offered.insert(kw);
    EXPECT_TRUE(is_number(o->defchoice)) << kw << " default " << o->defchoice;
    // The raw attribute, for example DefaultDarkness for Darkness, must agree with the default
    // libcups parsed for the option.
    EXPECT_EQ(value_of(ppd, ("Default" + kw).c_str()), o->defchoice) << kw;
    for (int i = 0; i < o->num_choices; ++i) {
      EXPECT_TRUE(is_number(o->choices[i].choice)) << kw << " choice " << o->choices[i].choice;
      EXPECT_STRNE(o->choices[i].text, "") << kw << " choice " << o->choices[i].choice;
    }
  }
  EXPECT_EQ(offered, c.options);
}

TEST_P(CompiledPpd, HasWholeMediaWithoutMargins) {
  ppd_file_t *ppd = ppd_.get();
  ASSERT_GE(ppd->num_sizes, 4);
  EXPECT_EQ(ppd->variable_sizes, 1) << "custom sizes";
  EXPECT_GT(ppd->custom_max[1], ppd->custom_min[1]);
  for (int i = 0; i < ppd->num_sizes; ++i) {
    const ppd_size_t &s = ppd->sizes[i];
    // libcups lists the custom size among the others, but its dimensions are not fixed until a
    // size is chosen, so the checks below cannot apply to it.
    if (std::strcmp(s.name, "Custom") == 0) continue;
    EXPECT_EQ(s.left, 0) << s.name;
    EXPECT_EQ(s.bottom, 0) << s.name;
    // The four edges are coordinates from the lower left corner, not margin widths, so a page
    // without margins has right equal to width and top equal to length.
    EXPECT_FLOAT_EQ(s.right, s.width) << s.name;
    EXPECT_FLOAT_EQ(s.top, s.length) << s.name;
    EXPECT_NE(ppdFindChoice(ppdFindOption(ppd, "PageRegion"), s.name), nullptr) << s.name;
  }
  ppdMarkDefaults(ppd);
  // With a null name ppdPageSize returns the marked size, so it finds one only after the defaults
  // are marked.
  EXPECT_NE(ppdPageSize(ppd, nullptr), nullptr) << "a default size";
}

INSTANTIATE_TEST_SUITE_P(EveryModel, CompiledPpd, testing::ValuesIn(kPpds),
                         [](const testing::TestParamInfo<PpdCase> &info) {
                           std::string n = info.param.name;
                           // GoogleTest does not accept a dash in a test name, so "hx-zpl" becomes
                           // "hx_zpl".
                           for (char &ch : n) ch = ch == '-' ? '_' : ch;
                           return n;
                         });

// Label and receipt queues print barcodes and text crisp by default (a fixed threshold); the
// other modes stay as choices named by what they suit.
TEST(LabelAndReceiptPpds, DefaultToAThreshold) {
  for (const char *name : {"tspl", "zpl", "hx-zpl", "cpcl", "escpos"}) {
    // Adds the queue's name to failures inside the loop, which otherwise would not show which PPD
    // was open.
    SCOPED_TRACE(name);
    const std::string path = std::string(KELVO_BINARY_DIR) + "/ppd/kelvo-" + name + ".ppd";
    Ppd ppd(ppdOpenFile(path.c_str()));
    ASSERT_NE(ppd, nullptr);
    ppd_option_t *mode = ppdFindOption(ppd.get(), "PrintMode");
    ASSERT_NE(mode, nullptr);
    EXPECT_STREQ(mode->defchoice, "0");
    ppd_choice_t *zero = ppdFindChoice(mode, "0"), *photo = ppdFindChoice(mode, "7");
    ASSERT_NE(zero, nullptr);
    ASSERT_NE(photo, nullptr);
    EXPECT_THAT(zero->text, testing::StartsWith("Barcodes and text"));
    EXPECT_THAT(photo->text, testing::StartsWith("Photos"));
  }
}

// Every receipt medium is the width the 72 mm head prints on that roll, so nothing an application
// lays out is cut off; the names still say which roll.
TEST(ReceiptPpd, EveryMediumIsThePrintedWidth) {
  const std::string path = std::string(KELVO_BINARY_DIR) + "/ppd/kelvo-escpos.ppd";
  Ppd ppd(ppdOpenFile(path.c_str()));
  ASSERT_NE(ppd, nullptr);
  // PPD sizes are in points, 72 to the inch, so one millimetre is about 2.835 points and the 72 mm
  // head about 204.09.
  const float mm = 72 / 25.4f;
  EXPECT_LE(ppd->custom_max[0], 72 * mm + 0.01f) << "custom sizes wider than the head";
  for (int i = 0; i < ppd->num_sizes; ++i) {
    const ppd_size_t &s = ppd->sizes[i];
    if (std::strcmp(s.name, "Custom") == 0) continue;
    // ppd_size_t holds only the keyword of a size; the readable text that names the roll belongs
    // to the PageSize choice of the same name.
    ppd_choice_t *c = ppdFindChoice(ppdFindOption(ppd.get(), "PageSize"), s.name);
    ASSERT_NE(c, nullptr) << s.name;
    const std::string text = c->text;
    // rfind with position 0 matches only at the start of the text. "80 mm roll" gives 72 mm, about
    // 204.09 points, and "58 mm roll" gives 48 mm, about 136.06 points; other text gives 0, which
    // the next check rejects.
    const float printed = text.rfind("80 mm roll", 0) == 0 ? 72 : text.rfind("58 mm roll", 0) == 0 ? 48 : 0;
    EXPECT_NE(printed, 0) << s.name << " \"" << text << "\" does not name its roll";
    EXPECT_NEAR(s.width, printed * mm, 0.01f) << s.name;
    EXPECT_FLOAT_EQ(s.right, s.width) << s.name;
  }
}

}  // namespace
