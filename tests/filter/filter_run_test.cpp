// rastertokelvo as CUPS runs it: arguments, PPD, raster on standard input or in a file; exit
// status, standard error, printer bytes and the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>

#include "support/support.h"

using namespace kelvo_test;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

namespace {

// ESC/POS bytes of a job with cashDrawer 3, beeper 4 and cutting 2 (the escpos.ppd fixture).
const std::vector<uint8_t> kEscStart = bytes_of("1B 40  1B 42 04 01  1B 70 00 19 FF  1B 70 01 19 FF");
// The four bytes in front of the closing 1B 40 come from Cutting=2. With no cut, drawer or beeper
// set for the end, the job end is just 1B 40.
const std::vector<uint8_t> kEscEnd = bytes_of("1D 56 42 00  1B 40");

// Works on a copy of `a`, so the shared constants kEscStart and kEscEnd stay as they are between
// tests.
std::vector<uint8_t> concat(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  std::vector<uint8_t> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The length test has to come first: std::equal with three iterators takes it on trust that
// `bytes` is at least as long as `prefix`. An empty prefix matches.
bool starts_with(const std::vector<uint8_t> &bytes, const std::vector<uint8_t> &prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}
// Compares backwards from the last byte through reverse iterators, so no offset has to be worked
// out. The length test guards the read as in starts_with.
bool ends_with(const std::vector<uint8_t> &bytes, const std::vector<uint8_t> &suffix) {
  return bytes.size() >= suffix.size() && std::equal(suffix.rbegin(), suffix.rend(), bytes.rbegin());
}

// True when `expected` appears in `lines` in this order (other lines may come between).
testing::AssertionResult in_order(const std::vector<std::string> &lines, const std::vector<std::string> &expected) {
  // `at` only moves forward, so one pass over `lines` settles the order. With lines a, b, a the
  // expectation a, a matches indexes 0 and 2, while b, b fails.
  size_t at = 0;
  for (const std::string &want : expected) {
    while (at < lines.size() && lines[at] != want) ++at;
    // Reaching the end means `want` does not occur after the previous match. It may still stand
    // earlier in the log, hence the double wording of the message.
    if (at == lines.size()) return testing::AssertionFailure() << "missing or out of order: \"" << want << "\"";
    // Steps past the match so that one log line cannot stand for two expected entries.
    ++at;
  }
  return testing::AssertionSuccess();
}

// The two argument lists lie just outside the accepted counts: four arguments are one too few, and
// seven are one too many, since the file is optional. Neither may produce printer bytes, and the
// log must still record how far the run got.
TEST(FilterRun, WrongArgumentCountGivesTheUsageLine) {
  for (const auto &args : {std::vector<std::string>{"1", "u", "t", "1"},
                           std::vector<std::string>{"1", "u", "t", "1", "", "f", "extra"}}) {
    const FilterResult r = run_filter(args, data_path("escpos.ppd"));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "ERROR: rastertokelvo job-id user title copies options [file]\n");
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(in_order(log_messages(r.log), {"Enter main", "argv[0]:rastertokelvo", "argv[1]:1", "Begin main",
                                               "Input param is not enough"}));
  }
}

// `options` goes to job_args as the job's option string. `start` and `end` are the printer bytes
// wanted before and after the pages; with an empty raster they must follow each other directly.
struct JobBytesCase {
  const char *options;
  std::vector<uint8_t> start, end;
};

// CashDrawer 1, 2 and 3 send 1B 70 00, 1B 70 01 or both at the start, and 4, 5 and 6 send the same
// at the end. Beeper 4 sounds at the start and 3 at the end. The end has a fixed order, which the
// last case shows in full: drawers, cut, beeper, then 1B 40.
TEST(FilterRun, EscPosJobStartAndEndAroundNoPages) {
  const std::vector<JobBytesCase> cases = {
      {"CashDrawer=3 Beeper=4", kEscStart, bytes_of("1B 40")},
      {"CashDrawer=1 Beeper=3 Cutting=1", bytes_of("1B 40 1B 70 00 19 FF"), bytes_of("1B 42 04 01 1B 40")},
      {"CashDrawer=2", bytes_of("1B 40 1B 70 01 19 FF"), bytes_of("1B 40")},
      {"CashDrawer=4 Cutting=2", bytes_of("1B 40"), bytes_of("1B 70 00 19 FF 1D 56 42 00 1B 40")},
      {"CashDrawer=5", bytes_of("1B 40"), bytes_of("1B 70 01 19 FF 1B 40")},
      {"CashDrawer=6 Cutting=2 Beeper=3", bytes_of("1B 40"),
       bytes_of("1B 70 00 19 FF 1B 70 01 19 FF 1D 56 42 00 1B 42 04 01 1B 40")},
  };
  TempDir dir;
  // The lines given here set no drawer, beeper or cutter default, unlike the escpos.ppd fixture,
  // so the expected bytes follow from the options of each case.
  const std::string ppd = make_ppd(dir, {"*DefaultPrinterModel: 164", "*DefaultResolution: 203dpi"});
  for (const JobBytesCase &c : cases) {
    const FilterResult r = run_filter(job_args(c.options), ppd, empty_raster());
    EXPECT_EQ(r.exit_status, 0) << c.options << "\n" << r.err;
    // Comparing hex dumps instead of vectors makes a failure show the bytes in the notation of the
    // table above.
    EXPECT_EQ(hex_dump(r.out), hex_dump(concat(c.start, c.end))) << c.options;
    EXPECT_EQ(r.err, "") << c.options;
  }
}

// The same page goes in twice to show that the pages are counted separately on standard error,
// where CUPS reads "PAGE: number copies". The job bytes are checked at the two ends of the output,
// and the page data between them is left open.
TEST(FilterRun, EscPosJobBytesAroundPages) {
  const RasterPage page = grey_page(384, 40, 0x00);
  const std::vector<RasterPage> pages{page, page};
  const FilterResult r = run_filter(job_args(), data_path("escpos.ppd"), raster_bytes(pages));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(starts_with(r.out, kEscStart)) << hex_dump(r.out);
  EXPECT_TRUE(ends_with(r.out, kEscEnd)) << hex_dump(r.out);
  EXPECT_EQ(r.err, "PAGE: 1 1\nPAGE: 2 1\n");
}

// The options ask for a drawer and a beeper, yet a model without a generator must leave the output
// empty. The page is still counted and the job succeeds.
TEST(FilterRun, OtherModelsWriteNoJobBytes) {
  const FilterResult r = run_filter(job_args("CashDrawer=3 Beeper=4"), data_path("nogen.ppd"),
                                    raster_bytes(grey_page(64, 8)));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(r.out.empty()) << hex_dump(r.out);  // 165 has no generator
  EXPECT_EQ(r.err, "PAGE: 1 1\n");
}

TEST(FilterRun, LogShowsSettingsInOrder) {
  TempDir dir;
  // Three entries speak about the model: cupsModelNumber 164, DefaultPrinterModel 161 and the
  // KVAttr value ESC. The log must report each as read and then settle on 164, and the job start
  // checked at the end of this test must be ESC/POS.
  const std::string ppd = make_ppd(
      dir, {"*cupsModelNumber: 164", "*DefaultPageSize: w576h864", "*DefaultDarkness: 8", "*DefaultResolution: 203dpi",
            "*DefaultPrinterModel: 161", "*DefaultMaxWidthMM: 104", "*KVAttr PrinterModel/Model: \"ESC\"",
            "*KVAttr NoCompressie/N: \"500000\""});
  const FilterResult r =
      run_filter(job_args("PageSize=w576h864 Darkness=12 finishings=3 Beeper=4"), ppd, empty_raster());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::vector<std::string> lines = log_messages(r.log);
  // The defaults come first and the user's choices after them, so an override shows as a pair:
  // Darkness is 8 in the PPD and 12 in the options. An option may also be listed without changing
  // a setting: finishings=3 leaves Cutting at 0.
  const std::vector<std::string> expected = {
      "Enter main", "argv[0]:rastertokelvo", "argv[1]:1", "argv[2]:tester", "argv[3]:test job", "argv[4]:1",
      "argv[5]:PageSize=w576h864 Darkness=12 finishings=3 Beeper=4", "Begin main",
      "PPD=" + ppd, "module_number:164",
      "ppdfile DefaultPageSize:w576h864", "ppdfile DefaultDarkness:8", "ppdfile DefaultResolution:203dpi",
      "Printer Model DefaultPrinterModel:161", "ppdfile DefaultMaxWidthMM:104",
      "KVAttr: [PrinterModel] = [ESC]", "KVAttr: [NoCompressie] = [500000]",
      "Default PageSize:0x0", "Default Darkness:8", "Default Speed:0", "ppdfile Horizontal:0", "Default Vertical:0",
      "Default MediaTracking:0", "Default Mode:0", "Default ColourDarkness:0", "Default ColorPrintModel:0",
      "Default SilentPrint:0", "Default DefaultResolution:203", "Default isCompressie:0",
      "Default DefaultMaxWidthMM:104", "Default Printer Model:164", "Default Cash Drawer:0",
      "Default Blank Space:0", "Default Feed Dist:0", "Default Cutting:0", "Default Beeper:0",
      // cupsParseOptions keeps the options sorted by name
      "0、Beeper:4", "1、Darkness:12", "2、finishings:3", "3、PageSize:w576h864", "PageSize=PageSize",
      "page_size=w576h864",
      "User Choose PageSize:0x0", "User Choose Darkness:12", "User Choose Speed:0", "User Choose Horizontal:0",
      "User Choose Vertical:0", "User Choose MediaTracking:0", "User Choose Mode:0", "User Choose ColourDarkness:0",
      "User Choose ColorPrintModel:0", "User Choose SilentPrint:0", "User Choose  CashDrawer:0",
      "User Choose  BlankSpace:0", "User Choose  FeedDist:0", "User Choose  Cutting:0", "User Choose  Beeper:4",
      "cups_file is not null", "Exit main"};
  // Every line of the settings block, and nothing between them.
  const auto first = std::find(lines.begin(), lines.end(), "Enter main");
  // Has to be an ASSERT, because the next check builds a range from `first`.
  ASSERT_NE(first, lines.end());
  // The last two expected lines are left out of the exact comparison, since other lines may come
  // between the settings block and them. The in_order check below covers them.
  EXPECT_THAT(std::vector<std::string>(first, first + static_cast<long>(expected.size()) - 2),
              ElementsAreArray(expected.begin(), expected.end() - 2));
  EXPECT_TRUE(in_order(lines, expected));
  // in_order accepts further lines after its last match, so the end of the log needs a check of
  // its own.
  EXPECT_EQ(lines.back(), "Exit main");
  // Beeper=4 puts 1B 42 04 01 directly after the opening 1B 40, as no drawer is set.
  EXPECT_TRUE(starts_with(r.out, bytes_of("1B 40 1B 42 04 01"))) << hex_dump(r.out);
}

// The numbered log lines follow one page through the width steps. The grey page is 203 dots wide
// and is widened to 208, the next multiple of 8; the RGBA page has 600, already a multiple of 8,
// and keeps its 600 x 4 = 2400 bytes a line. maxWidth_mm is -1 where the PPD sets no maximum
// width.
TEST(FilterRun, PageLinesInTheLog) {
  RasterPage rgba;
  rgba.width = 600;
  rgba.height = 3;
  rgba.space = ColorSpace::RGBA;
  const std::vector<RasterPage> pages{grey_page(203, 10), rgba};
  TempDir dir;
  const std::string ppd = make_ppd(dir, {"*DefaultPrinterModel: 165", "*DefaultResolution: 203dpi"});
  const FilterResult r = run_filter(job_args(), ppd, raster_bytes(pages));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "PAGE: 1 1\nPAGE: 2 1\n");
  EXPECT_TRUE(in_order(log_messages(r.log),
                       {"cups_file is not null", "colorSpace = 0,CUPS_CSPACE_W",
                        "1、header.cupsWidth = 203, header.cupsBytesPerLine = 203,header.cupsHeight = 10",
                        "maxWidth_mm = -1", "2、bytesPerLine = 208,header.cupsHeight = 10", "3、Width = 208,height = 10",
                        "4、Width = 208,height = 10", "colorSpace = 2,CUPS_CSPACE_RGBA",
                        "1、header.cupsWidth = 600, header.cupsBytesPerLine = 2400,header.cupsHeight = 3",
                        "2、bytesPerLine = 2400,header.cupsHeight = 3", "3、Width = 600,height = 3",
                        "不是灰度图片？ PPD被篡改？", "Exit main"}));
}

// Model 165 expects grey and 200 expects RGBA; RGB suits neither. The two texts ask whether the
// picture is not grey, or not RGBA, and whether the PPD was altered. They are warnings only: the
// exit status stays 0.
TEST(FilterRun, ColourSpaceWarningsByModelRange) {
  TempDir dir;
  RasterPage rgb;
  rgb.space = ColorSpace::RGB;
  RasterPage rgba;
  rgba.space = ColorSpace::RGBA;
  struct Case {
    const char *model;
    RasterPage page;
    const char *warning;  // nullptr: none
  } cases[] = {{"165", rgb, "不是灰度图片？ PPD被篡改？"}, {"165", grey_page(8, 8), nullptr},
               {"200", grey_page(8, 8), "不是RGBA图片？ PPD被篡改？"}, {"200", rgba, nullptr},
               {"200", rgb, "不是RGBA图片？ PPD被篡改？"}};
  for (const Case &c : cases) {
    const std::string ppd = make_ppd(dir, {std::string("*DefaultPrinterModel: ") + c.model});
    const FilterResult r = run_filter(job_args(), ppd, raster_bytes(c.page));
    EXPECT_EQ(r.exit_status, 0);
    const auto lines = log_messages(r.log);
    // Both texts are counted for each case, so a warning of the wrong kind fails just as a missing
    // one does. The count must be exactly 1, as the job has one page.
    for (const char *w : {"不是灰度图片？ PPD被篡改？", "不是RGBA图片？ PPD被篡改？"}) {
      const bool want = c.warning != nullptr && std::string(c.warning) == w;
      EXPECT_EQ(std::count(lines.begin(), lines.end(), w), want ? 1 : 0) << c.model << " " << w;
    }
  }
}

TEST(FilterRun, RasterFromAFileArgument) {
  TempDir dir;
  write_file(dir.file("job.ras"), raster_bytes(grey_page(64, 8)));
  FilterRun run;
  run.args = job_args();
  // The file name must come last, after the five arguments of job_args, because its position is
  // what marks it as the input file.
  run.args.push_back(dir.file("job.ras"));
  run.ppd = data_path("escpos.ppd");
  const FilterResult r = run_filter(run);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "PAGE: 1 1\n");
  EXPECT_TRUE(starts_with(r.out, kEscStart));
  EXPECT_TRUE(ends_with(r.out, kEscEnd));
}

// The file has to be opened before the first printer byte goes out. A failure at this point
// therefore leaves the output empty, whereas a failure while reading, as in
// UnreadableInputIsAnError, comes after the job start.
TEST(FilterRun, UnopenableFileIsAnError) {
  FilterRun run;
  run.args = job_args();
  run.args.push_back("/nonexistent/job.ras");
  run.ppd = data_path("escpos.ppd");
  const FilterResult r = run_filter(run);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, testing::StartsWith("ERROR: "));
  EXPECT_THAT(r.err, HasSubstr("/nonexistent/job.ras"));
  EXPECT_TRUE(r.out.empty()) << hex_dump(r.out);  // not even the job start
  const auto lines = log_messages(r.log);
  EXPECT_THAT(lines, testing::Contains("Exit main"));
  EXPECT_THAT(lines, Not(testing::Contains("cups_file is not null")));
}

TEST(FilterRun, UnreadableInputIsAnError) {
  TempDir dir;  // a directory opens but cannot be read
  FilterRun run;
  run.args = job_args();
  run.args.push_back(dir.path());
  run.ppd = data_path("escpos.ppd");
  const FilterResult r = run_filter(run);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "ERROR: Unable to read raster data: Is a directory\n");
  // By the time the read fails the job start has been sent, so the job end must follow it even
  // though the exit status is 1.
  EXPECT_EQ(r.out, concat(kEscStart, kEscEnd));
}

// An empty PPD path shows up as PPD=(null) in the log. The options are still applied, and the
// resolution, 0 without a PPD, is taken from the page header instead. The 216 rows leave 9 beyond
// the margins.
TEST(FilterRun, NoPpdStillPrints) {
  // The default model, the M20, needs a page taller than its 207 rows of margins.
  const FilterResult r = run_filter(job_args("Darkness=4"), "", raster_bytes(grey_page(64, 216)));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const auto lines = log_messages(r.log);
  EXPECT_TRUE(in_order(lines, {"PPD=(null)", "can't param ppdfile", "User Choose Darkness:4",
                               "resolution 0: page size from the page's HWResolution 203 dpi", "Exit main"}));
}

// A portable model checks its frames against the configured seeds and key: without a usable
// configuration the job sends nothing and ends with one line that says what to do: which file,
// which values, where they come from, who must read it.
// It ends with status 0 after reading all its input: CUPS would hold a failed filter's job as
// stopped, and the filters before it would fail on a closed pipe.
TEST(FilterRun, PortableModelWithoutConfigurationSendsNothing) {
  FilterRun run;
  run.args = job_args();
  run.ppd = data_path("m20.ppd");
  run.input = raster_bytes(grey_page(64, 8));
  // Naming a path that does not exist keeps the result independent of a configuration installed on
  // the machine that runs the tests.
  run.env = {{"KELVO_CONF", "/nonexistent/kelvo.conf"}};
  const FilterResult r = run_filter(run);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(r.out.empty());
  // CUPS reads standard error line by line, so the whole advice has to fit into one ERROR line.
  // Counting the newlines enforces that.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_THAT(r.err, testing::StartsWith("ERROR: The portable printer needs the values of its firmware"));
  // The parts are looked up one by one and in no order, so the sentence around them may be
  // reworded. The path has to appear twice in different roles: with the reason, and in the chgrp
  // command to be typed.
  for (const char *part : {"/nonexistent/kelvo.conf: cannot be read", "aes_key, aes_iv, crc_seed, crc_seed_alt",
                           "the printer's maker", "group lp, mode 0640", "chgrp lp /nonexistent/kelvo.conf",
                           "kelvo.conf(5)"})
    EXPECT_THAT(r.err, HasSubstr(part));
}

TEST(FilterRun, UnwritableLogDirectoryDoesNotStopTheJob) {
  FilterRun run;
  run.args = job_args();
  run.ppd = data_path("escpos.ppd");
  run.input = empty_raster();
  // A log that cannot be written must change nothing else: the printer bytes are the full job
  // start and end, and standard error stays empty.
  run.log_dir = "/nonexistent/kelvo-log";
  const FilterResult r = run_filter(run);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, concat(kEscStart, kEscEnd));
  EXPECT_EQ(r.err, "");
}

TEST(FilterRun, TruncatedPageEndsTheJobNormally) {
  std::vector<uint8_t> bytes = raster_bytes(grey_page(64, 100, 0x00), false);
  // The page has 64 x 100 = 6400 bytes and loses 3840. Counting rows in steps of 64 holds only
  // while the raster stores them uncompressed at one byte a pixel.
  bytes.resize(bytes.size() - 64 * 60);  // 40 rows arrive
  const FilterResult r = run_filter(job_args(), data_path("escpos.ppd"), bytes);
  // A stream that ends inside a page counts as the end of the job, not as a read error, so the
  // status is 0 and the job end follows.
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "PAGE: 1 1\n");
  EXPECT_TRUE(ends_with(r.out, kEscEnd));
}

// Malformed page headers: raw bytes libcups would not write.
struct HeaderCase {
  // Becomes part of the test's name through the generator at the end of INSTANTIATE_TEST_SUITE_P,
  // so it must be unique and consist of letters, digits or underscores.
  const char *name;
  // A plain function pointer, so the lambdas in the table cannot capture anything. Each one
  // changes a header that is valid beforehand.
  void (*mutate)(cups_page_header2_t &h);
  int exit_status;
  const char *error;  // expected in the ERROR line; nullptr: no error line
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of HeaderCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

class MalformedHeader : public testing::TestWithParam<HeaderCase> {};

// Sends a good page, the changed one and another good one. A refusal must come after page 1 was
// counted and before page 2 is, and must end the job so that page 3 is not reached. The job end is
// wanted in both outcomes, refused or quietly ended.
TEST_P(MalformedHeader, RefusedBeforeAllocation) {
  const HeaderCase &c = GetParam();
  RawPage page{page_header(grey_page(64, 4)), std::vector<uint8_t>(64 * 4, 0x00)};
  // Only the header is changed; the 256 data bytes stay. Where a case claims a larger page, the
  // refusal has to come from the header alone.
  c.mutate(page.header);
  // A good page first, then the bad one, then a good one that must not be read.
  const RawPage good{page_header(grey_page(64, 4)), std::vector<uint8_t>(64 * 4, 0x00)};
  const FilterResult r =
      run_filter(job_args(), data_path("escpos.ppd"), raw_raster(std::vector<RawPage>{good, page, good}));
  EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
  EXPECT_TRUE(starts_with(r.out, kEscStart));
  EXPECT_TRUE(ends_with(r.out, kEscEnd)) << "the job end is still written";
  if (c.error != nullptr) {
    // "PAGE: 1 1\n" is ten characters long. A shorter text gives a shorter substring and fails the
    // comparison rather than throwing.
    EXPECT_EQ(r.err.substr(0, 10), "PAGE: 1 1\n");
    EXPECT_THAT(r.err, HasSubstr(std::string("ERROR: Page 2 not printed: ") + c.error));
    EXPECT_THAT(r.err, Not(HasSubstr("PAGE: 2")));
  } else {
    // A case without an error text must leave nothing but the line of the first page, so the bad
    // header is passed over in silence.
    EXPECT_EQ(r.err, "PAGE: 1 1\n");
  }
  EXPECT_THAT(r.err, Not(HasSubstr("PAGE: 3")));
}

INSTANTIATE_TEST_SUITE_P(
    Headers, MalformedHeader,
    testing::Values(
        HeaderCase{"ZeroWidth", [](cups_page_header2_t &h) { h.cupsWidth = 0; }, 1, "page size 0x4 out of range"},
        HeaderCase{"BytesPerLineTooShort", [](cups_page_header2_t &h) { h.cupsWidth = 65; }, 1,
                   "cupsBytesPerLine 64 does not match cupsWidth 65 at 1 bytes a pixel"},
        HeaderCase{"BytesPerLineTooLong", [](cups_page_header2_t &h) { h.cupsWidth = 8; }, 1,
                   "cupsBytesPerLine 64 does not match cupsWidth 8"},
        HeaderCase{"RgbBytesPerLineOfGrey",
                   [](cups_page_header2_t &h) {
                     h.cupsColorSpace = CUPS_CSPACE_RGB;
                     h.cupsBitsPerPixel = 24;
                     // 66 divides evenly by 3, so a test for whole pixels would let it through.
                     // Only the product 64 x 3 = 192 reveals the mismatch.
                     h.cupsBytesPerLine = 66;  // 22 RGB pixels, but cupsWidth says 64
                   },
                   1, "cupsBytesPerLine 66 does not match cupsWidth 64 at 3 bytes a pixel"},
        HeaderCase{"SixteenBitsAColour",
                   [](cups_page_header2_t &h) {
                     // The line length is wrong too, since 64 pixels of 16 bits need 128 bytes.
                     // The expected message names the format, so that check must come before the
                     // one on the length.
                     h.cupsBitsPerColor = 16;
                     h.cupsBitsPerPixel = 16;
                   },
                   1, "unsupported pixel format: 16 bits a colour"},
        HeaderCase{"OneBitGrey",
                   [](cups_page_header2_t &h) {
                     h.cupsBitsPerColor = 1;
                     h.cupsBitsPerPixel = 1;
                     // 64 pixels of one bit fill exactly 8 bytes. The header agrees with itself
                     // and is refused for its depth alone.
                     h.cupsBytesPerLine = 8;
                   },
                   1, "unsupported pixel format: 1 bits a colour"},
        HeaderCase{"Cmyk",
                   [](cups_page_header2_t &h) {
                     // CMYK has 32 bits a pixel like RGBA, which is accepted, so the decision must
                     // look at the colour space as well. The 64 x 4 = 256 bytes a line are
                     // consistent.
                     h.cupsColorSpace = CUPS_CSPACE_CMYK;
                     h.cupsBitsPerPixel = 32;
                     h.cupsBytesPerLine = 256;
                   },
                   1, "unsupported pixel format: 8 bits a colour, 32 bits a pixel in colour space 6"},
        HeaderCase{"PlanarRgb",
                   [](cups_page_header2_t &h) {
                     h.cupsColorSpace = CUPS_CSPACE_RGB;
                     h.cupsBitsPerPixel = 24;
                     h.cupsBytesPerLine = 192;
                     // Size and depth are those of a valid RGB page, 64 x 3 = 192 bytes a line, so
                     // the planar order is the one thing left to refuse.
                     h.cupsColorOrder = CUPS_ORDER_PLANAR;
                   },
                   1, "unsupported colour order 2"},
        // Any 32-bit value may stand where the header's colour enums are: it is read, not trusted.
        HeaderCase{"ColourSpaceBeyondItsEnum",
                   [](cups_page_header2_t &h) {
                     const uint32_t space = 0x66666666;
                     // Copying the bytes puts the value into the field without converting an
                     // out-of-range integer to the enum type, which C++ does not define for such
                     // an enum. 0x66666666 is the 1717986918 of the message.
                     std::memcpy(&h.cupsColorSpace, &space, sizeof space);
                     h.cupsBitsPerPixel = 32;
                   },
                   1, "unsupported pixel format: 8 bits a colour, 32 bits a pixel in colour space 1717986918"},
        HeaderCase{"ColourOrderBeyondItsEnum",
                   [](cups_page_header2_t &h) {
                     const uint32_t order = 0x77777777;
                     h.cupsColorSpace = CUPS_CSPACE_RGB;
                     h.cupsBitsPerPixel = 24;
                     h.cupsBytesPerLine = 192;
                     // The fields set before this make a valid RGB page, so the header gets as far
                     // as the check of the colour order. 0x77777777 is 2004318071 in decimal.
                     std::memcpy(&h.cupsColorOrder, &order, sizeof order);
                   },
                   1, "unsupported colour order 2004318071"},
        HeaderCase{"TooWide",
                   [](cups_page_header2_t &h) {
                     // One more than the widest page accepted: FourGigabytePage uses 65536 and
                     // gets past this check. The line length is raised along with the width so
                     // that the two still agree.
                     h.cupsWidth = 65537;
                     h.cupsBytesPerLine = 65537;
                   },
                   1, "page size 65537x4 out of range"},
        HeaderCase{"TooHigh", [](cups_page_header2_t &h) { h.cupsHeight = (1u << 20) + 1; }, 1,
                   "page size 64x1048577 out of range"},
        HeaderCase{"FourGigabytePage",
                   [](cups_page_header2_t &h) {
                     h.cupsWidth = 65536;
                     h.cupsBytesPerLine = 65536;
                     // 65536 x 65537 is 2^32 + 65536, which would shrink to 65536 in 32 bits.
                     // Width and height are each within their own limits, so the refusal depends
                     // on a product computed in 64 bits.
                     h.cupsHeight = 65537;
                   },
                   1, "page of 4295032832 bytes is larger than 1073741824"},
        HeaderCase{"RgbaOverflowingThirtyTwoBits",
                   [](cups_page_header2_t &h) {
                     h.cupsColorSpace = CUPS_CSPACE_RGBA;
                     h.cupsBitsPerPixel = 32;
                     h.cupsWidth = 65536;
                     // 65536 pixels of 4 bytes, so the line length is correct and the page passes
                     // up to the bound on its total size.
                     h.cupsBytesPerLine = 262144;
                     h.cupsHeight = 16385;  // 2^32 + 2^18 bytes: wraps to 256 KiB in 32 bits
                   },
                   1, "page of 4295229440 bytes is larger than 1073741824"},
        // A header with no rows or no bytes ends the job like the end of the stream.
        HeaderCase{"ZeroHeightEndsTheJob", [](cups_page_header2_t &h) { h.cupsHeight = 0; }, 0, nullptr},
        HeaderCase{"ZeroBytesPerLineEndsTheJob", [](cups_page_header2_t &h) { h.cupsBytesPerLine = 0; }, 0,
                   nullptr}),
    [](const testing::TestParamInfo<HeaderCase> &info) { return std::string(info.param.name); });

// The bound applies to the page as the model needs it, not as it was sent. 32768 x 16384 =
// 536870912 bytes would pass as grey; four bytes a pixel make it 2147483648, twice the bound.
TEST(FilterRun, PageBoundCountsTheTwoColourCopy) {
  // 32768 x 16384 grey is 512 MiB; as RGBA for the two-colour model it would be 2 GiB.
  RawPage page{page_header(grey_page(8, 8)), {}};
  // The page carries no pixel data: the refusal must need nothing beyond the header.
  page.header.cupsWidth = page.header.cupsBytesPerLine = 32768;
  page.header.cupsHeight = 16384;
  const FilterResult r = run_filter(job_args(), data_path("two_color.ppd"), raw_raster(std::vector<RawPage>{page}));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "ERROR: Page 1 not printed: page of 2147483648 bytes is larger than 1073741824\n");
  EXPECT_TRUE(r.out.empty());
}

// One page is grey and one is RGBA, and both must be cut from 1000 to 832 dots with the same log
// lines. That shows the limit is counted in pixels, whatever the number of bytes each one takes.
TEST(FilterRun, WidthLimitOfTheTextModels) {
  TempDir dir;
  RasterPage rgba;
  rgba.width = 1000;
  rgba.height = 4;
  rgba.space = ColorSpace::RGBA;
  struct Case {
    std::string ppd;
    RasterPage page;
  } cases[] = {{data_path("tspl.ppd"), grey_page(1000, 4, 0x00)},  // 104 mm
               {make_ppd(dir, {"*DefaultResolution: 203dpi", "*KVAttr PrinterModel/M: \"Two_Color_TSPL\"",
                               "*KVAttr PrinterMaxWidthMM/W: \"104\""}),
                rgba}};
  for (const Case &c : cases) {
    const FilterResult r = run_filter(job_args(), c.ppd, raster_bytes(c.page));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    // 104 x 203 / 25.4 = 831.2 -> 832 dots
    EXPECT_TRUE(in_order(log_messages(r.log), {"maxWidth_mm = 104", "3、Width = 1000,height = 4",
                                               "maxPix = 832, *width = 1000 ", "4、Width = 832,height = 4"}))
        << c.ppd;
  }
}

// Neither the PPD, which is not given, nor the page header supplies a resolution, so 203 dpi must
// be assumed. The second page shows that the job carries on after the fallback.
TEST(FilterRun, ZeroHardwareResolutionPrintsAllPages) {
  RawPage page{page_header(grey_page(64, 216)), std::vector<uint8_t>(64 * 216, 0x00)};
  page.header.HWResolution[0] = page.header.HWResolution[1] = 0;
  const FilterResult r = run_filter(job_args(), "", raw_raster(std::vector<RawPage>{page, page}));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "PAGE: 1 1\nPAGE: 2 1\n");
  EXPECT_THAT(log_messages(r.log), testing::Contains("resolution 0: page size at 203 dpi"));
}

TEST(FilterRun, PageBufferAllocationFailure) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves a very large range of addresses for its shadow memory, far more than
  // the limit this test sets.
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#else
  RawPage page{page_header(grey_page(8, 8)), {}};
  page.header.cupsWidth = page.header.cupsBytesPerLine = 20000;
  page.header.cupsHeight = 50000;  // 1e9 bytes: within the page bound, beyond the memory limit
  FilterRun run;
  run.args = job_args();
  run.ppd = data_path("escpos.ppd");
  run.input = raw_raster(std::vector<RawPage>{page});
  // 256 MiB leaves room for the filter itself but not for the page of 1e9 bytes, so the allocation
  // fails on machines with plenty of memory too.
  run.address_space_limit = 256u << 20;
  const FilterResult r = run_filter(run);
  EXPECT_EQ(r.exit_status, 1);
  // The page is counted before its buffer is allocated, so its PAGE line stands in front of the
  // error.
  EXPECT_EQ(r.err, "PAGE: 1 1\nERROR: Unable to allocate memory\n");
  EXPECT_EQ(r.out, concat(kEscStart, kEscEnd));
#endif
}

TEST(FilterRun, BrokenPipeIsAWriteError) {
  FilterRun run;
  run.args = job_args();
  run.ppd = data_path("escpos.ppd");
  run.input = raster_bytes(grey_page(64, 8));
  run.close_stdout = true;
  const FilterResult r = run_filter(run);
  // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. The write
  // can report "Broken pipe" only if the filter does not die of the signal.
  EXPECT_EQ(r.term_signal, 0) << "SIGPIPE must not end the filter";
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, HasSubstr("ERROR: Unable to write print data: Broken pipe\n"));
}

TEST(FilterRun, FullDiskIsAWriteError) {
  FilterRun run;
  run.args = job_args();
  run.ppd = data_path("escpos.ppd");
  run.input = raster_bytes(grey_page(64, 8));
  // On Linux /dev/full refuses writes with ENOSPC, which gives a full disk without filling one.
  run.stdout_path = "/dev/full";
  const FilterResult r = run_filter(run);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, HasSubstr("ERROR: Unable to write print data: No space left on device\n"));
  // One error line, however many writes were refused.
  EXPECT_EQ(r.err.find("ERROR:"), r.err.rfind("ERROR:"));
}

// SIGTERM while the filter waits for more raster: the job end follows and the filter exits.
FilterResult cancel_when(const std::vector<uint8_t> &input, const std::string &trigger) {
  FilterRun run;
  run.args = job_args();
  run.ppd = data_path("escpos.ppd");
  run.input = input;
  // Keeps standard input open after `input` is used up. Otherwise the filter would see the end of
  // the stream and finish by itself before the signal.
  run.hold_stdin = true;
  // Turns a filter that ignores the signal into a result with timed_out set instead of a test that
  // hangs.
  run.timeout_ms = 20000;
  // The callback can run again as more output arrives; this flag limits it to one signal.
  bool sent = false;
  // Capturing by reference is fine here, since run_filter is called before `sent` and `trigger` go
  // out of scope.
  run.on_output = [&](pid_t pid, const FilterResult &so_far) {
    if (!sent && so_far.err.find(trigger) != std::string::npos && so_far.out.size() >= kEscStart.size()) {
      sent = true;
      kill(pid, SIGTERM);
    }
  };
  return run_filter(run);
}

// The signal arrives after a complete page, while the filter waits for the next. A cancelled job
// counts as success, so the status is 0, and the reason is found only in the log.
TEST(FilterRun, SigtermBetweenPagesWritesTheJobEnd) {
  const FilterResult r = cancel_when(raster_bytes(grey_page(64, 8, 0x00)), "PAGE: 1 1\n");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(starts_with(r.out, kEscStart));
  EXPECT_TRUE(ends_with(r.out, kEscEnd)) << hex_dump(r.out);
  EXPECT_THAT(log_messages(r.log), testing::Contains("Job cancelled: SIGTERM"));
}

TEST(FilterRun, SigtermInsideAPageDropsThatPage) {
  std::vector<uint8_t> bytes = raster_bytes(grey_page(64, 100, 0x00), false);
  // 50 of the 100 rows arrive. The trigger still works because the PAGE line is written before the
  // page is complete.
  bytes.resize(bytes.size() - 64 * 50);  // the rest of the page never comes
  const FilterResult r = cancel_when(bytes, "PAGE: 1 1\n");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // An exact comparison, as no byte of the unfinished page may reach the printer between the job
  // start and its end.
  EXPECT_EQ(hex_dump(r.out), hex_dump(concat(kEscStart, kEscEnd)));
}

// With no page there is no PAGE line to wait for, hence the empty trigger.
TEST(FilterRun, SigtermBeforeAnyPage) {
  const FilterResult r = cancel_when(empty_raster(), "");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, concat(kEscStart, kEscEnd));
}

}  // namespace

namespace {

// The generator sees the layout its model takes, whatever the raster's colour space: a page sent
// as RGB or RGBA prints exactly as the grey page of the same greys (and the other way round for the
// two-colour model).
TEST(FilterRun, ColourSpacesAreConvertedForTheModel) {
  // Changes along both axes, so a shifted row or column alters the result. For x = 10 and y = 5 it
  // gives 70 + 65 = 135.
  auto grey_at = [](uint32_t x, uint32_t y) { return static_cast<uint8_t>((x * 7 + y * 13) % 256); };
  const RasterPage rgb = page_of(96, 40, ColorSpace::RGB, [&](uint32_t x, uint32_t y) {
    // The three channels differ, so taking them in the wrong order would change the grey.
    return std::vector<uint8_t>{grey_at(x, y), static_cast<uint8_t>(255 - grey_at(x, y)), 40};
  });
  const RasterPage rgb_as_grey = page_of(96, 40, ColorSpace::W, [&](uint32_t x, uint32_t y) {
    const uint8_t g = grey_at(x, y);
    // For g = 100 this is 29.89 + 155 x 0.587 = 120.875; blue adds 4.56 and the cast cuts 125.435
    // down to 125. Rounding to nearest instead would shift some pixels by one and could break the
    // comparison of the output.
    const float v = static_cast<float>(g) * 0.2989f + static_cast<float>(255 - g) * 0.587f;
    return std::vector<uint8_t>{static_cast<uint8_t>(v + 40.0f * 0.114f)};
  });
  const RasterPage grey = page_of(96, 40, ColorSpace::W, [&](uint32_t x, uint32_t y) {
    return std::vector<uint8_t>{grey_at(x, y)};
  });
  const RasterPage grey_as_rgba = page_of(96, 40, ColorSpace::RGBA, [&](uint32_t x, uint32_t y) {
    const uint8_t g = grey_at(x, y);
    // The grey value goes into all three colours with full alpha, which is what the two-colour
    // model must make of a grey page.
    return std::vector<uint8_t>{g, g, g, 255};
  });
  struct Case {
    const char *ppd;
    // References to the pages above, which outlive the table. `sent` is in the layout the model
    // does not expect, `reference` in the one it does.
    const RasterPage &sent, &reference;
    const char *warning;
  } cases[] = {{"tspl.ppd", rgb, rgb_as_grey, "不是灰度图片？ PPD被篡改？"},
               {"escpos.ppd", rgb, rgb_as_grey, "不是灰度图片？ PPD被篡改？"},
               {"two_color.ppd", grey, grey_as_rgba, "不是RGBA图片？ PPD被篡改？"}};
  for (const Case &c : cases) {
    // Both runs share the options and the PPD, so a difference in the output can come only from
    // the raster.
    const FilterResult sent = run_filter(job_args("PrintMode=1"), data_path(c.ppd), raster_bytes(c.sent));
    const FilterResult reference = run_filter(job_args("PrintMode=1"), data_path(c.ppd), raster_bytes(c.reference));
    ASSERT_EQ(sent.exit_status, 0) << c.ppd << sent.err;
    ASSERT_EQ(reference.exit_status, 0) << c.ppd << reference.err;
    // Two empty outputs would be equal as well, so the reference has to contain something for the
    // next comparison to mean anything.
    EXPECT_FALSE(reference.out.empty()) << c.ppd;
    EXPECT_EQ(sent.out, reference.out) << c.ppd;
    // The conversion does not silence the warning: the layout is still reported although the page
    // prints correctly.
    EXPECT_THAT(log_messages(sent.log), testing::Contains(c.warning)) << c.ppd;
  }
}

}  // namespace
