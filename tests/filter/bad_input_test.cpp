// Bad input as CUPS would deliver it, through the built filter: every job either prints what it was
// given or says "ERROR: " why, sends no partial page and exits 1.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "decoders.h"
#include "support/support.h"

using namespace kelvo_test;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

// ESC/POS job bytes of the escpos.ppd fixture (cashDrawer 3, beeper 4, cutting 2).
const std::vector<uint8_t> kEscStart = bytes_of("1B 40  1B 42 04 01  1B 70 00 19 FF  1B 70 01 19 FF");
const std::vector<uint8_t> kEscEnd = bytes_of("1D 56 42 00  1B 40");

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string built_ppd(const std::string &name) { return std::string(KELVO_BINARY_DIR) + "/ppd/kelvo-" + name + ".ppd"; }

std::string text_of(const std::vector<uint8_t> &b) { return std::string(b.begin(), b.end()); }

// The printer data of one black 64 x 8 page on the ESC/POS fixture, without the job bytes.
std::vector<uint8_t> esc_page_stream() {
  const FilterResult r = run_filter(job_args(), data_path("escpos.ppd"), raster_bytes(grey_page(64, 8, 0x00)));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return std::vector<uint8_t>(r.out.begin() + static_cast<std::ptrdiff_t>(kEscStart.size()),
                              r.out.end() - static_cast<std::ptrdiff_t>(kEscEnd.size()));
}

struct BadInput {
  const char *name;
  std::function<void(FilterRun &)> setup;  // starts from the ESC/POS fixture and one good page
  int exit_status;
  std::string err;                         // standard error, exactly
  enum Out { Nothing, JobBytesOnly, JobWithOnePage } out;
};

void PrintTo(const BadInput &c, std::ostream *os) { *os << c.name; }

class BadInputs : public testing::TestWithParam<BadInput> {};

TEST_P(BadInputs, FailLoudlyAndSendNoPartialPage) {
  const BadInput &c = GetParam();
  FilterRun run;
  run.args = job_args();
  run.ppd = data_path("escpos.ppd");
  run.input = raster_bytes(grey_page(64, 8, 0x00));
  c.setup(run);
  const FilterResult r = run_filter(run);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, c.exit_status);
  EXPECT_EQ(r.err, c.err);
  switch (c.out) {
    case BadInput::Nothing: EXPECT_TRUE(r.out.empty()) << hex_dump(r.out); break;
    case BadInput::JobBytesOnly: EXPECT_EQ(hex_dump(r.out), hex_dump(cat({kEscStart, kEscEnd}))); break;
    case BadInput::JobWithOnePage:
      EXPECT_EQ(hex_dump(r.out), hex_dump(cat({kEscStart, esc_page_stream(), kEscEnd})));
      break;
  }
}

// The good page's stream with the rest of its page data cut off at `keep` bytes of the stream.
std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t keep) {
  bytes.resize(std::min(keep, bytes.size()));
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, BadInputs,
    testing::Values(
        // A queue's PPD that cannot be used: not the portable model's defaults, nothing at all.
        BadInput{"PpdMissing", [](FilterRun &r) { r.ppd = "/nonexistent/queue.ppd"; }, 1,
                 "ERROR: Unable to open the queue's PPD file \"/nonexistent/queue.ppd\": No such file or directory\n",
                 BadInput::Nothing},
        BadInput{"PpdNotAPpd", [](FilterRun &r) { r.ppd = data_path("../protocol/data/kelvo-test.conf"); }, 1,
                 "ERROR: Unable to open the queue's PPD file \"" KELVO_SOURCE_DIR
                 "/tests/data/../protocol/data/kelvo-test.conf\": Missing asterisk in column 1 on line 1\n",
                 BadInput::Nothing},
        // Input that is no raster at all is no job: not even the job bytes go out.
        BadInput{"EmptyInput", [](FilterRun &r) { r.input.clear(); }, 1, "ERROR: No raster data: the input is empty\n",
                 BadInput::Nothing},
        BadInput{"NotRaster",
                 [](FilterRun &r) {
                   const std::string ps = "%!PS-Adobe-3.0\nshowpage\n";
                   r.input.assign(ps.begin(), ps.end());
                 },
                 1, "ERROR: The input is not CUPS raster data\n", BadInput::Nothing},
        // Raster that breaks off: the pages before the damage print, the damage is an error.
        BadInput{"HeaderCutShort", [](FilterRun &r) { r.input = cut(raster_bytes(grey_page(64, 8), false), 4 + 1000); },
                 1, "ERROR: The raster data is damaged: no page header can be read\n", BadInput::JobBytesOnly},
        BadInput{"GarbageAfterAPage",
                 [](FilterRun &r) { r.input.insert(r.input.end(), 100, 0x5A); },
                 1, "PAGE: 1 1\nERROR: The raster data after page 1 is damaged\n", BadInput::JobWithOnePage},
        BadInput{"HeaderOfGarbageAfterAPage",
                 [](FilterRun &r) { r.input.insert(r.input.end(), 4000, 0xA5); },
                 1, "PAGE: 1 1\nERROR: The raster data after page 1 is damaged\n", BadInput::JobWithOnePage},
        BadInput{"HalfAHeaderAfterAPage",
                 [](FilterRun &r) {
                   const std::vector<uint8_t> two = raster_bytes(std::vector<RasterPage>{grey_page(64, 8, 0x00),
                                                                                          grey_page(64, 8, 0x00)});
                   r.input = cut(two, r.input.size() + 900);
                 },
                 1, "PAGE: 1 1\nERROR: The raster data after page 1 is damaged\n", BadInput::JobWithOnePage},
        // Rows of 64 different greys, each unlike the one before, compress to 66 bytes each: 15
        // whole rows and part of one arrive.
        BadInput{"CompressedRowsCutShort",
                 [](FilterRun &r) {
                   RasterPage page = grey_page(64, 100);
                   page.pixels.clear();
                   page.fill = [](uint32_t y, std::span<uint8_t> row) {
                     for (size_t x = 0; x < row.size(); ++x) row[x] = static_cast<uint8_t>(x * 4 + y);
                   };
                   r.input = cut(raster_bytes(page, true), 4 + 1796 + 66 * 15 + 30);
                 },
                 1, "ERROR: Page 1 not printed: raster data ended at row 15 of 100\n", BadInput::JobBytesOnly},
        // A valid sync word and a clean end stays a job without pages (the drawer still opens).
        BadInput{"NoPages", [](FilterRun &r) { r.input = empty_raster(); }, 0, "", BadInput::JobBytesOnly},
        // Printer data that cannot go anywhere: nothing may take descriptor 1 in its place.
        BadInput{"StandardOutputClosed", [](FilterRun &r) { r.stdout_closed = true; }, 1,
                 "ERROR: Standard output is closed: the printer data has nowhere to go\n", BadInput::Nothing},
        // Copies beyond the int range are reported as the largest count, not a negative one.
        BadInput{"HugeCopyCount",
                 [](FilterRun &r) {
                   RasterPage page = grey_page(64, 8, 0x00);
                   page.copies = 3000000000u;
                   r.input = raster_bytes(page);
                 },
                 0, "PAGE: 1 2147483647\n", BadInput::JobWithOnePage}),
    [](const testing::TestParamInfo<BadInput> &info) { return std::string(info.param.name); });

// A closed standard output leaves no log holding the printer data either.
TEST(BadInput, ClosedStandardOutputWritesNoLog) {
  FilterRun run;
  run.args = job_args();
  run.ppd = data_path("escpos.ppd");
  run.input = raster_bytes(grey_page(64, 8, 0x00));
  run.stdout_closed = true;
  const FilterResult r = run_filter(run);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.log.empty());
}

// A page the image pipeline cannot convert is not sent as a blank label: the job goes on with the
// next page and fails at its end.
TEST(BadInput, PageThePipelineCannotConvertIsNotSent) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#else
  TempDir dir;
  std::vector<std::string> lines;
  std::string text = read_text(data_path("tspl.ppd"));
  text = text.substr(text.find('\n') + 1);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (line.rfind("*DefaultMaxWidthMM", 0) != 0 && line.find("PrinterMaxWidthMM") == std::string::npos)
      lines.push_back(line);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  FilterRun run;
  run.args = job_args("PrintMode=8");
  run.ppd = make_ppd(dir, lines);
  RasterPage big = grey_page(6000, 6000);
  big.pixels.clear();
  big.fill = [](uint32_t, std::span<uint8_t> row) {
    for (size_t x = 0; x < row.size(); ++x) row[x] = static_cast<uint8_t>(x * 255 / row.size());
  };
  run.input = raster_bytes(std::vector<RasterPage>{big, grey_page(64, 8, 0x00)});
  run.address_space_limit = 84u << 20;  // the page fits, the pipeline's planes do not
  const FilterResult r = run_filter(run);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "ERROR: Page 1 not printed: the image pipeline ran out of memory\nPAGE: 2 1\n");
  const kelvo::inspect::Result decoded = kelvo::inspect::decode(r.out);
  EXPECT_TRUE(decoded.ok());
  ASSERT_EQ(decoded.pages.size(), 1u) << "only the second page";
  EXPECT_EQ(decoded.pages[0].graphics.at(0).widthBytes, 8u);
#endif
}

// A non-blocking standard output that fills up waits for the backend instead of failing.
TEST(BadInput, FullNonBlockingOutputWaits) {
  FilterRun run;
  run.args = job_args();
  run.ppd = data_path("escpos.ppd");
  run.input = raster_bytes(grey_page(576, 4000, 0x00));  // 288 KB of rows, more than a pipe holds
  run.stdout_nonblocking = true;
  run.stdout_read_delay_ms = 300;
  const FilterResult r = run_filter(run);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "PAGE: 1 1\n");
  const kelvo::inspect::Result decoded = kelvo::inspect::decode(r.out);
  EXPECT_TRUE(decoded.ok());
  uint64_t rows = 0;
  for (const auto &g : decoded.pages.at(0).graphics) rows += g.rows;
  EXPECT_EQ(rows, 4000u);
}

// Colour space K carries ink (255 = black): it prints as the grey page of the inverted values, so a
// page without ink stays white.
TEST(BadInput, BlackInkPagesPrintAsTheirGreyInverse) {
  const auto stream_of = [](uint8_t value, bool ink) {
    RasterPage page = grey_page(64, 8, value);
    page.pixels.clear();
    page.fill = [](uint32_t y, std::span<uint8_t> row) {
      for (size_t x = 0; x < row.size(); ++x) row[x] = static_cast<uint8_t>((x * 4 + y * 16) & 0xFF);
    };
    cups_page_header2_t h = page_header(page);
    std::vector<uint8_t> pixels(64 * 8);
    for (uint32_t y = 0; y < 8; ++y) page.fill(y, std::span<uint8_t>(pixels.data() + y * 64, 64));
    if (ink) {
      h.cupsColorSpace = CUPS_CSPACE_K;
    } else {
      for (uint8_t &p : pixels) p = static_cast<uint8_t>(255 - p);
    }
    const FilterResult r = run_filter(job_args("PrintMode=0"), data_path("tspl.ppd"),
                                      raw_raster(std::vector<RawPage>{{h, pixels}}));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
  };
  const std::vector<uint8_t> ink = stream_of(0, true), grey = stream_of(0, false);
  EXPECT_EQ(ink, grey);
  // No ink at all: a white label.
  RasterPage blank = grey_page(64, 8, 0x00);
  cups_page_header2_t h = page_header(blank);
  h.cupsColorSpace = CUPS_CSPACE_K;
  const FilterResult r = run_filter(job_args("PrintMode=0"), data_path("tspl.ppd"),
                                    raw_raster(std::vector<RawPage>{{h, std::vector<uint8_t>(64 * 8, 0x00)}}));
  const kelvo::inspect::Result decoded = kelvo::inspect::decode(r.out);
  ASSERT_EQ(decoded.pages.size(), 1u);
  for (const auto &g : decoded.pages[0].graphics)
    EXPECT_TRUE(std::all_of(g.dots.begin(), g.dots.end(), [](uint8_t b) { return b == 0; }));
}

// A page taller than the longest the queue's PPD allows is refused before its buffer is made:
// a 2.6 KB file declaring 832 x 1048576 once sent a 131-metre label.
TEST(BadInput, PageLongerThanThePpdAllowsIsRefused) {
  RawPage page{page_header(grey_page(832, 8)), {}};
  page.header.cupsHeight = 1u << 20;
  const FilterResult r = run_filter(job_args(), built_ppd("tspl"), raw_raster(std::vector<RawPage>{page}));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, StartsWith("ERROR: Page 1 not printed: page of 1048576 rows is longer than the longest page "
                                "the PPD allows ("));
  EXPECT_TRUE(r.out.empty());
  // The longest media itself still prints.
  const FilterResult ok = run_filter(job_args(), built_ppd("tspl"), raster_bytes(grey_page(832, 1218)));
  EXPECT_EQ(ok.exit_status, 0) << ok.err;
}

// Job options outside what the queue's PPD offers are clamped to its choices, with a warning; an
// option the PPD does not have is parsed as before.
struct OptionCase {
  const char *ppd;
  const char *options;
  const char *warning;  // nullptr: none
  const char *in_stream;
};

TEST(BadInput, OptionsAreClampedToThePpdsChoices) {
  const OptionCase cases[] = {
      {"tspl", "Darkness=999", "option Darkness=999 is outside the PPD's choices (0 to 15); 15 used", "DENSITY 15\r\n"},
      {"tspl", "PrintSpeed=-1", "option PrintSpeed=-1 is outside the PPD's choices (1 to 6); 1 used", "SPEED 1\r\n"},
      {"tspl", "Horizontal=99999", "option Horizontal=99999 is outside the PPD's choices (0 to 200); 200 used",
       "BITMAP 200,"},
      {"tspl", "Darkness=12", nullptr, "DENSITY 12\r\n"},
      {"tspl", "Beeper=7", nullptr, "DENSITY 8\r\n"},
      {"two-color-tspl", "ColorPrintModel=9", "option ColorPrintModel=9 is outside the PPD's choices (0 to 3); 3 used",
       "BITMAP"},
      {"escpos", "FeedDist=255", "option FeedDist=255 is outside the PPD's choices (0 to 10); 10 used", ""},
  };
  for (const OptionCase &c : cases) {
    const FilterResult r = run_filter(job_args(c.options), built_ppd(c.ppd), raster_bytes(grey_page(96, 16, 0x00)));
    EXPECT_EQ(r.exit_status, 0) << c.options << ": " << r.err;
    if (c.warning != nullptr) {
      EXPECT_EQ(r.err, std::string("WARNING: ") + c.warning + "\nPAGE: 1 1\n");
      EXPECT_THAT(log_messages(r.log), testing::Contains(std::string("WARNING: ") + c.warning));
    } else {
      EXPECT_EQ(r.err, "PAGE: 1 1\n") << c.options;
    }
    EXPECT_THAT(text_of(r.out), HasSubstr(c.in_stream)) << c.options;
  }
  // The clamped feed: 10 blank bands after the page, not 255.
  const FilterResult feed = run_filter(job_args("FeedDist=255"), built_ppd("escpos"), raster_bytes(grey_page(96, 16, 0x00)));
  const kelvo::inspect::Result decoded = kelvo::inspect::decode(feed.out);
  size_t bands = 0;
  for (const auto &command : decoded.commands) bands += command.name == "GS v 0 raster";
  EXPECT_EQ(bands, 1u + 10u);
}

// Without a resolution in the PPD, only a plausible HWResolution sizes the page: 1 dpi once cut a
// 104 mm label to 8 dots, 2e9 dpi gave SIZE 0mm,0mm.
TEST(BadInput, ImplausibleResolutionsFallBackTo203Dpi) {
  TempDir dir;
  const std::string ppd = make_ppd(dir, {"*DefaultPrinterModel: 161", "*DefaultMaxWidthMM: 104", "*DefaultPrintMode: 0",
                                         "*KVAttr PrinterModel/Printer Model: \"TSPL\""});
  for (uint32_t dpi : {1u, 8u, 2000000000u}) {
    RasterPage page = grey_page(832, 16, 0x00, dpi);
    const FilterResult r = run_filter(job_args(), ppd, raster_bytes(page));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_THAT(text_of(r.out), HasSubstr("SIZE 104mm,2mm\r\n")) << dpi;
    EXPECT_THAT(text_of(r.out), HasSubstr("BITMAP 0,0,104,16,")) << dpi;
    EXPECT_THAT(log_messages(r.log), testing::Contains("resolution 0: page size at 203 dpi")) << dpi;
  }
}

// The log and dump: replaced, never followed through a link, never blocking, 0600, and no value
// can forge a log line.
TEST(BadInput, LogAndDumpAreFreshPrivateFiles) {
  TempDir logs, elsewhere;
  const std::string victim = elsewhere.file("victim");
  write_text(victim, "keep me");
  ASSERT_EQ(symlink(victim.c_str(), logs.file("MxxLog.log").c_str()), 0);
  ASSERT_EQ(mkfifo(logs.file("MxxSendData.bin").c_str(), 0644), 0);
  FilterRun run;
  run.args = {"1", "tester", "title\r\n2026-01-01 00:00:00 forged line", "1", ""};
  run.ppd = data_path("tspl.ppd");
  run.input = raster_bytes(grey_page(64, 8, 0x00));
  run.log_dir = logs.path();
  run.timeout_ms = 10000;
  const FilterResult r = run_filter(run);
  EXPECT_FALSE(r.timed_out) << "a FIFO at the dump's name must not hang the job";
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_text(victim), "keep me");
  for (const char *name : {"MxxLog.log", "MxxSendData.bin"}) {
    struct stat st {};
    ASSERT_EQ(lstat(logs.file(name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(r.dump, r.out);
  const auto lines = log_messages(r.log);
  EXPECT_THAT(lines, testing::Contains("argv[3]:title\\x0D\\x0A2026-01-01 00:00:00 forged line"));
  EXPECT_THAT(lines, Not(testing::Contains("forged line")));
}

// A job that finds another holding the log writes files of its own, named after its queue: the
// other job's log and dump stay intact.
TEST(BadInput, ConcurrentJobsKeepTheirOwnLogs) {
  TempDir logs;
  const int lock = ::open(logs.file("MxxLog.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);  // the other job
  write_text(logs.file("MxxLog.log"), "the other job's log\n");
  FilterRun run;
  run.args = job_args();
  run.ppd = data_path("tspl.ppd");
  run.input = raster_bytes(grey_page(64, 8, 0x00));
  run.log_dir = logs.path();
  run.env = {{"PRINTER", "label/2"}};
  const FilterResult r = run_filter(run);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_text(logs.file("MxxLog.log")), "the other job's log\n");
  EXPECT_THAT(log_messages(read_text(logs.file("MxxLog-label_2.log"))), testing::Contains("Exit main"));
  EXPECT_EQ(read_file(logs.file("MxxSendData-label_2.bin")), r.out);
  ::close(lock);
  // Once the lock is free, the next job takes the documented names again.
  const FilterResult next = [&] { return run_filter(run); }();
  EXPECT_THAT(log_messages(next.log), testing::Contains("Exit main"));
}

}  // namespace
