// Printing through CUPS's own filter chain: cupsfilter with the installed Debian filters
// (pdftopdf, gstoraster, imagetoraster, pdftoraster) and the built rastertokelvo, for every PPD.
// The streams must start and end as each language requires and decode back to the raster page.
#include <cups/raster.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "decoders.h"
#include "support/support.h"

namespace {

using kelvo_test::TempDir;
using testing::HasSubstr;
namespace inspect = kelvo::inspect;

enum class Lang { Protocol, Tspl, Zpl, HxZpl, Cpcl, EscPos, TwoColour };

struct Model {
  const char *name;  // kelvo-NAME.ppd
  int dev_type;
  Lang lang;
  int feed = 0;      // feed distance of the protocol models' closing frame
};

const Model kModels[] = {
    {"lm20", 0, Lang::Protocol, 10},  {"m20", 1, Lang::Protocol, 28},
    {"m30", 2, Lang::Protocol, 14},   {"m21", 3, Lang::Protocol, 28},
    {"m22", 4, Lang::Protocol, 36},   {"m31", 5, Lang::Protocol, 14},
    {"tspl", 161, Lang::Tspl},        {"zpl", 162, Lang::Zpl},
    {"cpcl", 163, Lang::Cpcl},        {"escpos", 164, Lang::EscPos},
    {"hx-zpl", 191, Lang::HxZpl},     {"two-color-tspl", 193, Lang::TwoColour},
};

std::string build_path(const std::string &rel) { return std::string(KELVO_BINARY_DIR) + "/" + rel; }
std::string ppd_path(const Model &m) { return build_path("ppd/kelvo-" + std::string(m.name) + ".ppd"); }
std::string label(const std::string &ext) { return build_path("ppd/test-label." + ext); }

std::string quoted(const std::string &text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Output {
  int status = -1;
  std::vector<uint8_t> out;
  std::string err;
  std::string log;  // rastertokelvo's MxxLog.log
};

// Runs a shell command line through the tests' command runner.
Output shell(const TempDir &dir, const std::string &command) {
  const kelvo_test::FilterResult run = kelvo_test::run_command("/bin/bash", {"-c", command});
  Output r;
  r.status = run.exit_status;
  r.out = run.out;
  r.err = run.err;
  r.log = kelvo_test::read_text(dir.file("log/MxxLog.log"));
  return r;
}

// cupsfilter through the PPD's whole chain, or up to the raster when `raster` is set.
Output cupsfilter(const TempDir &dir, const std::string &ppd, const std::string &document,
               const std::vector<std::string> &options = {}, bool raster = false) {
  std::string cmd = "bash " + quoted(std::string(KELVO_SOURCE_DIR) + "/scripts/kelvo-cupsfilter.sh") +
                    " " + quoted(KELVO_FILTER) + " " + quoted(dir.file("log"));
  for (const auto &o : options) cmd += " -o " + quoted(o);
  if (raster) cmd += " -m application/vnd.cups-raster";
  cmd += " -p " + quoted(ppd) + " " + quoted(document);
  return shell(dir, cmd);
}

bool starts_with(const std::vector<uint8_t> &s, const std::string &p) {
  return s.size() >= p.size() && std::equal(p.begin(), p.end(), s.begin());
}
bool ends_with(const std::vector<uint8_t> &s, const std::string &p) {
  return s.size() >= p.size() && std::equal(p.begin(), p.end(), s.end() - p.size());
}
bool contains(const std::vector<uint8_t> &s, const std::string &p) {
  return std::search(s.begin(), s.end(), p.begin(), p.end()) != s.end();
}
std::string head(const std::vector<uint8_t> &s) {
  return kelvo_test::hex_dump(std::span(s.data(), s.size()), 32);
}
std::string tail(const std::vector<uint8_t> &s) {
  const size_t n = std::min<size_t>(s.size(), 32);
  return kelvo_test::hex_dump(std::span(s.data() + s.size() - n, n));
}

using kelvo_test::ReadPage;

// The first page of a CUPS raster stream.
bool read_first_page(const std::vector<uint8_t> &stream, ReadPage &page) {
  const auto pages = kelvo_test::read_raster(stream);
  if (pages.empty() || pages[0].header.cupsBytesPerLine == 0) return false;
  page = pages[0];
  return true;
}

// A page of ink values (inspect::Ink bits), one byte a dot.
struct Dots {
  uint64_t width = 0, height = 0;
  std::vector<uint8_t> ink;
  uint8_t at(uint64_t x, uint64_t y) const { return x < width && y < height ? ink[y * width + x] : 0; }
};

Dots decoded_dots(const std::vector<uint8_t> &stream, std::string &problems) {
  const inspect::Result result = inspect::decode(stream);
  for (const auto &c : result.commands)
    if (!c.problem.empty()) problems += c.name + ": " + c.problem + "; ";
  Dots d;
  if (result.pages.empty()) {
    problems += "no page decoded";
    return d;
  }
  d.ink = result.pages[0].render(d.width, d.height);
  return d;
}

// Compares what the printer prints with the expected ink; describes the first differences.
std::string compare(const Dots &got, const Dots &want) {
  uint64_t wrong = 0;
  std::string first;
  const uint64_t w = std::max(got.width, want.width), h = std::max(got.height, want.height);
  for (uint64_t y = 0; y < h; ++y)
    for (uint64_t x = 0; x < w; ++x)
      if (got.at(x, y) != want.at(x, y) && wrong++ < 5)
        first += " (" + std::to_string(x) + "," + std::to_string(y) + "): " +
                 std::to_string(got.at(x, y)) + " not " + std::to_string(want.at(x, y));
  if (wrong == 0) return "";
  return std::to_string(wrong) + " dots differ, printed page " + std::to_string(got.width) + "x" +
         std::to_string(got.height) + ", expected " + std::to_string(want.width) + "x" +
         std::to_string(want.height) + ";" + first;
}

// Grey page with print mode 0: a dot where the grey is 128 or darker.
Dots threshold_dots(const ReadPage &page) {
  Dots d;
  d.width = page.header.cupsWidth;
  d.height = page.header.cupsHeight;
  d.ink.resize(d.width * d.height);
  for (unsigned y = 0; y < d.height; ++y)
    for (unsigned x = 0; x < d.width; ++x) d.ink[y * d.width + x] = page.at(x, y) <= 128 ? inspect::kBlack : 0;
  return d;
}

// The receipt printer keeps the left 72 mm and drops blank paper above and below the content.
Dots receipt_dots(Dots d, uint64_t head_dots) {
  Dots r;
  r.width = std::min(d.width, head_dots);
  auto blank = [&](uint64_t y) {
    for (uint64_t x = 0; x < r.width; ++x)
      if (d.at(x, y)) return false;
    return true;
  };
  uint64_t top = 0, bottom = d.height;
  while (top < bottom && blank(top)) ++top;
  while (bottom > top && blank(bottom - 1)) --bottom;
  if (top == bottom) top = 0, bottom = d.height;  // a blank page is sent whole
  r.height = bottom - top;
  r.ink.resize(r.width * r.height);
  for (uint64_t y = 0; y < r.height; ++y)
    for (uint64_t x = 0; x < r.width; ++x) r.ink[y * r.width + x] = d.at(x, y + top);
  return r;
}

// Two-colour rule for opaque pixels: dark neutral prints black, any colour prints red.
uint8_t two_colour_ink(uint8_t r, uint8_t g, uint8_t b) {
  const int mx = std::max({r, g, b}), mn = std::min({r, g, b});
  if (mx - mn < 8) return mn < 180 ? inspect::kBlack : inspect::kPaper;
  return inspect::kRed;
}

Dots two_colour_dots(const ReadPage &page) {
  Dots d;
  d.width = page.header.cupsWidth;
  d.height = page.header.cupsHeight;
  d.ink.resize(d.width * d.height);
  for (unsigned y = 0; y < d.height; ++y)
    for (unsigned x = 0; x < d.width; ++x)
      d.ink[y * d.width + x] = two_colour_ink(page.at(x, y, 0), page.at(x, y, 1), page.at(x, y, 2));
  return d;
}

// Protocol frames: A3 1E, variant, encryption, length L, then L bytes and a CRC-32.
struct Frame { uint8_t cmd, sub; std::vector<uint8_t> payload; };

bool split_frames(const std::vector<uint8_t> &s, std::vector<Frame> &frames, std::string &why) {
  for (size_t at = 0; at < s.size();) {
    if (s.size() - at < 15 || s[at] != 0xA3 || s[at + 1] != 0x1E) {
      why = "no frame at offset " + std::to_string(at);
      return false;
    }
    const size_t len = s[at + 4] | (s[at + 5] << 8);
    if (len < 5 || at + 6 + len + 4 > s.size()) {
      why = "frame at offset " + std::to_string(at) + " overruns the stream";
      return false;
    }
    frames.push_back({s[at + 7], s[at + 8], {s.begin() + at + 11, s.begin() + at + 6 + len}});
    at += 6 + len + 4;
  }
  return true;
}

// Checks the start and end a printer of the language needs; empty when they are right.
std::string check_framing(const Model &m, const std::vector<uint8_t> &s) {
  switch (m.lang) {
    case Lang::Tspl:
    case Lang::TwoColour:
      if (!starts_with(s, "SIZE ")) return "TSPL must start with SIZE: " + head(s);
      if (!ends_with(s, "PRINT 1,1\r\n")) return "TSPL must end with PRINT 1,1: " + tail(s);
      if (!contains(s, "\r\nCLS\r\nBITMAP ") && !contains(s, "\r\nCLS\r\nSETCOLOR BLACK\r\nBITMAP "))
        return "no bitmap after CLS";
      if (m.lang == Lang::TwoColour && !contains(s, "SETCOLOR RED 8\r\nBITMAP "))
        return "no red plane at the default red darkness 8";
      return "";
    case Lang::Zpl:
    case Lang::HxZpl:
      if (!starts_with(s, m.lang == Lang::HxZpl ? "^^XX\r\n^XA^LH0,0" : "^XA^LH0,0"))
        return "ZPL must start with ^XA (after ^^XX for the HX dialect): " + head(s);
      if (!ends_with(s, "^PQ1^XZ\r\n")) return "ZPL must end with ^PQ1^XZ: " + tail(s);
      if (!contains(s, "^GFA,")) return "no graphic field";
      return "";
    case Lang::Cpcl:
      if (!starts_with(s, "! 0 200 200 ")) return "CPCL must start with ! 0 200 200: " + head(s);
      if (!ends_with(s, "FORM\r\nPRINT\r\n")) return "CPCL must end with FORM and PRINT: " + tail(s);
      return "";
    case Lang::EscPos:
      // ESC @, then the page: 00 and GS v 0; the default cut at the job's end and ESC @.
      if (!starts_with(s, std::string("\x1b\x40\x00\x1d\x76\x30\x00", 7)))
        return "ESC/POS must start with ESC @ and the page image: " + head(s);
      if (!ends_with(s, std::string("\x1d\x56\x42\x00\x1b\x40", 6)))
        return "ESC/POS must end with the cut and ESC @: " + tail(s);
      return "";
    case Lang::Protocol: {
      std::vector<Frame> f;
      std::string why;
      if (!split_frames(s, f, why)) return why;
      if (f.size() < 4) return "only " + std::to_string(f.size()) + " frames";
      const uint8_t first = m.dev_type == 4 ? 35 : 7;  // silent mode on the M22, else the speed
      if (f[0].cmd != 5 || f[0].sub != first) return "the first frame is not the speed/silent setting";
      if (f[1].cmd != 5 || f[1].sub != 4 || f[1].payload != std::vector<uint8_t>{3, 8, 8})
        return "the second frame is not darkness 8,8";
      const Frame &feed = f.back();
      if (feed.cmd != 5 || feed.sub != 8 ||
          feed.payload != std::vector<uint8_t>{1, uint8_t(m.feed), 0})
        return "the last frame is not the model's feed";
      return "";
    }
  }
  return "unknown language";
}

struct ChainCase { Model model; const char *document; };
void PrintTo(const ChainCase &c, std::ostream *os) { *os << "kelvo-" << c.model.name << ".ppd, " << c.document; }

std::string case_name(const testing::TestParamInfo<ChainCase> &info) {
  std::string n = std::string(info.param.model.name) + "_" + info.param.document;
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
}

std::vector<ChainCase> all_chains() {
  std::vector<ChainCase> cases;
  for (const auto &m : kModels)
    for (const char *doc : {"pdf", "png"}) cases.push_back({m, doc});
  return cases;
}

class PrintThroughCups : public testing::TestWithParam<ChainCase> {};

// The test label as a PDF (pdftopdf, gstoraster) and as a PNG (imagetoraster) with the PPD's
// defaults: the job succeeds, the filter took its model from the PPD, the stream is well framed.
TEST_P(PrintThroughCups, WritesAWholeStream) {
  const ChainCase &c = GetParam();
  TempDir dir;
  const Output r = cupsfilter(dir, ppd_path(c.model), label(c.document));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, testing::Not(HasSubstr("ERROR: "))) << r.err;
  EXPECT_THAT(r.log, HasSubstr("Default Printer Model:" + std::to_string(c.model.dev_type)));
  EXPECT_THAT(r.log, HasSubstr("header.cupsWidth = ")) << "the filter read no page";
  ASSERT_FALSE(r.out.empty()) << "no printer data";
  EXPECT_EQ(check_framing(c.model, r.out), "");

  // kelvo-inspect, as a user would run it, accepts the stream and writes the page.
  const std::string inspect_cmd = quoted(build_path("tools/kelvo-inspect/kelvo-inspect")) + " -q -o " +
                                  quoted(dir.file("page")) + " " + quoted(dir.file("printer.bin"));
  ASSERT_TRUE(kelvo_test::write_file(dir.file("printer.bin"), r.out));
  const Output ins = shell(dir, inspect_cmd);
  EXPECT_EQ(ins.status, 0) << std::string(ins.out.begin(), ins.out.end()) << ins.err;
  EXPECT_FALSE(kelvo_test::read_file(dir.file("page-1.png")).empty()) << "no PNG of page 1";
}

INSTANTIATE_TEST_SUITE_P(EveryPpd, PrintThroughCups, testing::ValuesIn(all_chains()), case_name);

class DotsOfThePage : public testing::TestWithParam<ChainCase> {};

// In threshold mode every printed dot is a dark pixel of the raster that CUPS made for the page,
// and every dark pixel is printed (the receipt printer trims blank paper and keeps 72 mm).
TEST_P(DotsOfThePage, MatchTheRaster) {
  const ChainCase &c = GetParam();
  TempDir dir;
  const std::vector<std::string> options = {"PrintMode=0"};
  const Output ras = cupsfilter(dir, ppd_path(c.model), label(c.document), options, true);
  ASSERT_EQ(ras.status, 0) << ras.err;
  ReadPage page;
  ASSERT_TRUE(read_first_page(ras.out, page));

  const Output r = cupsfilter(dir, ppd_path(c.model), label(c.document), options);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string problems;
  const Dots got = decoded_dots(r.out, problems);
  EXPECT_EQ(problems, "");

  Dots want;
  if (c.model.lang == Lang::TwoColour) {
    ASSERT_EQ(page.header.cupsColorSpace, CUPS_CSPACE_RGB);
    want = two_colour_dots(page);
  } else {
    ASSERT_EQ(page.header.cupsColorSpace, CUPS_CSPACE_W);
    want = threshold_dots(page);
    if (c.model.lang == Lang::EscPos) want = receipt_dots(want, 576);
  }
  EXPECT_EQ(compare(got, want), "");
}

std::vector<ChainCase> text_language_chains() {
  std::vector<ChainCase> cases;
  for (const auto &c : all_chains())
    if (c.model.lang != Lang::Protocol) cases.push_back(c);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(TextLanguages, DotsOfThePage, testing::ValuesIn(text_language_chains()), case_name);

// A receipt laid out to the right edge of the queue's default page, as a till application does
// with its amounts: the page is the width the printer prints, so the last column is on paper.
TEST(ReceiptThroughCups, PrintsTheRightmostColumn) {
  TempDir dir;
  const std::string doc = dir.file("receipt.ps");
  ASSERT_TRUE(kelvo_test::write_text(doc, std::string(
      "%!PS\n"
      "currentpagedevice /PageSize get aload pop /h exch def /w exch def\n"
      "/Helvetica findfont 24 scalefont setfont\n"
      "(TOTAL) 4 h 60 sub moveto show\n"
      "(12.50) dup stringwidth pop w exch sub h 60 sub moveto show\n"
      "w 12 sub h 120 sub 12 40 rectfill\n"
      "showpage\n")));
  const Model &escpos = kModels[9];
  const Output ras = cupsfilter(dir, ppd_path(escpos), doc, {}, true);
  ASSERT_EQ(ras.status, 0) << ras.err;
  ReadPage page;
  ASSERT_TRUE(read_first_page(ras.out, page));
  EXPECT_LE(page.header.cupsWidth, 576u) << "the page is wider than the 72 mm the printer prints";

  // The queue's default mode is the threshold: every dark pixel of the page is a printed dot.
  const Output r = cupsfilter(dir, ppd_path(escpos), doc);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string problems;
  const Dots got = decoded_dots(r.out, problems);
  EXPECT_EQ(problems, "");
  EXPECT_EQ(compare(got, receipt_dots(threshold_dots(page), 576)), "");
  uint64_t rightmost = 0, bar_rows = 0;
  for (uint64_t y = 0; y < got.height; ++y)
    for (uint64_t x = 0; x < got.width; ++x)
      if (got.at(x, y) != 0) rightmost = std::max(rightmost, x);
  for (uint64_t y = 0; y < got.height; ++y) bar_rows += got.at(page.header.cupsWidth - 1, y) != 0;
  EXPECT_EQ(rightmost, page.header.cupsWidth - 1) << "the right edge is not printed";
  EXPECT_GE(bar_rows, 100u) << "the 40 pt bar at the right edge prints " << bar_rows << " rows";
}

// The two-colour queue with each raster converter CUPS may pick: Ghostscript for PDF (the one
// cupsfilter and cupsd choose), poppler's pdftoraster, and imagetoraster for pictures. All write
// the same RGB bytes, so the red block prints red, the black circle black and the paper nothing.
struct Converter { const char *name; const char *document; };
void PrintTo(const Converter &c, std::ostream *os) { *os << c.name << " on the " << c.document; }

class TwoColourConverters : public testing::TestWithParam<Converter> {};

TEST_P(TwoColourConverters, PrintRedAsRedAndBlackAsBlack) {
  const Converter &conv = GetParam();
  const Model &model = kModels[11];
  TempDir dir;
  Output ras;
  if (std::string(conv.name) == "pdftoraster") {
    const std::string bin = std::string(KELVO_CUPS_SERVERBIN) + "/filter/pdftoraster";
    ras = shell(dir, "PPD=" + quoted(ppd_path(model)) + " " + quoted(bin) + " 1 user title 1 '' " +
                         quoted(label(conv.document)));
  } else {
    ras = cupsfilter(dir, ppd_path(model), label(conv.document), {}, true);
    EXPECT_THAT(ras.err, HasSubstr("INFO: " + std::string(conv.name) + " (PID"));
  }
  ASSERT_EQ(ras.status, 0) << ras.err;
  ReadPage page;
  ASSERT_TRUE(read_first_page(ras.out, page));
  ASSERT_EQ(page.header.cupsColorSpace, CUPS_CSPACE_RGB);
  ASSERT_EQ(page.header.cupsBitsPerColor, 8u);

  kelvo_test::FilterRun run;
  run.args = kelvo_test::job_args();
  run.ppd = ppd_path(model);
  run.input = ras.out;
  const kelvo_test::FilterResult r = kelvo_test::run_filter(run);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::string problems;
  const Dots got = decoded_dots(r.out, problems);
  EXPECT_EQ(problems, "");
  EXPECT_EQ(compare(got, two_colour_dots(page)), "");

  // Points of the label in 1/72 in from its lower left corner, at 203 dpi on a 4 x 6 in page.
  auto at = [&](double px, double py) {
    return got.at(uint64_t(px * 203 / 72), uint64_t((432 - py) * 203 / 72));
  };
  EXPECT_EQ(at(110, 130), inspect::kRed) << "inside the red block";
  EXPECT_EQ(at(144, 40), inspect::kBlack) << "the centre of the black circle";
  EXPECT_EQ(at(250, 300), inspect::kPaper) << "blank paper";
}

INSTANTIATE_TEST_SUITE_P(EveryConverter, TwoColourConverters,
                         testing::Values(Converter{"gstoraster", "pdf"}, Converter{"pdftoraster", "pdf"},
                                         Converter{"imagetoraster", "png"}),
                         [](const testing::TestParamInfo<Converter> &info) { return std::string(info.param.name); });

}  // namespace
