// The inspector finds what is wrong in damaged streams, and kelvo-inspect reports it in its exit
// status; the generators' dump and log lines.
#include <sys/wait.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "language_pages.h"
#include "support/filter_runner.h"

namespace lang_test {
namespace {

using testing::HasSubstr;

std::vector<uint8_t> stream_of(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::string replace_once(std::string text, const std::string &from, const std::string &to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A compressed TSPL and ZPL page of several bands to damage.
std::string tspl_bands() {
  JobSettings s = label_settings();
  s.isCompressie = 1;
  s.noCompressie = 3000;
  return text_of(generate(getTSPLPrintData, text_page(816, 60, 4), s));
}

std::string zpl_page(int16_t compress) {
  JobSettings s = label_settings();
  s.isCompressie = compress;
  s.noCompressie = 3000;
  return text_of(generate(getZPLPrintData, text_page(816, 60, 4), s));
}

struct Damage {
  const char *name;
  std::string stream;
  const char *problem;  // part of the first problem's text
};

std::vector<Damage> damages() {
  std::vector<Damage> d;
  const std::string tspl = tspl_bands();
  // The second band (rows 15 to 36) claims one row more than its zlib data holds, or sits too low.
  d.push_back({"TsplBandClaimsTooManyRows", replace_once(tspl, "BITMAP 0,15,102,22,3,", "BITMAP 0,15,102,23,3,"),
               "inflates to 2244 bytes, header claims 2346"});
  d.push_back({"TsplBandOutOfPlace", replace_once(tspl, "BITMAP 0,15,102,22,3,", "BITMAP 0,17,102,22,3,"),
               "band does not follow the previous band (expected 0,15)"});
  d.push_back({"TsplCutShort", tspl.substr(0, tspl.size() - 40), "data cut short"});
  d.push_back({"TsplNoPrint", tspl.substr(0, tspl.find("PRINT 1,1")), "no PRINT"});
  const std::string z64 = zpl_page(1);
  const size_t colon = z64.find(":", z64.find(":Z64:") + 5);
  std::string bad_crc = z64;
  bad_crc[colon + 1] = bad_crc[colon + 1] == '0' ? '1' : '0';
  d.push_back({"ZplCrcMismatch", bad_crc, "CRC mismatch"});
  std::string bad_b64 = z64;
  bad_b64[z64.find(":Z64:") + 9] = '#';
  d.push_back({"ZplBadBase64", bad_b64, "CRC mismatch"});
  const std::string hex = zpl_page(0);
  d.push_back({"ZplHexShort", replace_once(hex, "\r\n^PQ1", "\r\n^PQ1").erase(hex.find("\r\n^PQ1") - 1, 1),
               "hex field holds 12239 digits, expected 12240"});
  d.push_back({"ZplNoEnd", hex.substr(0, hex.find("^PQ1")), "not closed by ^XZ"});
  JobSettings s = label_settings();
  const std::string cpcl = text_of(generate(getCPCLPrintData, text_page(64, 8, 1), s));
  d.push_back({"CpclHexShort", replace_once(cpcl, "\r\n\r\nFORM", "\r\nFORM").erase(cpcl.find("\r\n\r\nFORM") - 2, 2),
               "hex data holds 126 digits, expected 128"});
  const std::string esc = text_of(generate(getESCPrintData, text_page(64, 8, 1), s));
  d.push_back({"EscPosCutShort", esc.substr(0, 30), "data cut short"});
  d.push_back({"Unknown", "hello printer\r\n", "not a stream of a known language"});
  return d;
}

class Damaged : public testing::TestWithParam<Damage> {};

TEST_P(Damaged, InspectorNamesTheFault) {
  const Result r = decode(stream_of(GetParam().stream));
  ASSERT_FALSE(r.ok());
  const auto bad = std::find_if(r.commands.begin(), r.commands.end(), [](const auto &c) { return !c.problem.empty(); });
  ASSERT_NE(bad, r.commands.end());
  EXPECT_THAT(bad->problem, HasSubstr(GetParam().problem));
}

INSTANTIATE_TEST_SUITE_P(Streams, Damaged, testing::ValuesIn(damages()),
                         [](const testing::TestParamInfo<Damage> &info) { return std::string(info.param.name); });

TEST(Inspector, UndamagedStreamsPass) {
  EXPECT_THAT(tspl_bands(), HasSubstr("BITMAP 0,15,102,22,3,")) << "the damaged cases edit this band";
  for (const std::string &s : {tspl_bands(), zpl_page(0), zpl_page(1)}) {
    const Result r = decode(stream_of(s));
    EXPECT_TRUE(r.ok()) << problems(r);
  }
}

// kelvo-inspect as a user runs it: exit 0 and a PNG for a sound stream, 1 for a damaged one.
TEST(Inspector, CommandExitStatusAndPng) {
  kelvo_test::TempDir dir;
  const std::string tool = std::string(KELVO_BINARY_DIR) + "/tools/kelvo-inspect/kelvo-inspect";
  const std::string good = dir.file("good.tspl"), bad = dir.file("bad.zpl");
  ASSERT_TRUE(kelvo_test::write_text(good, tspl_bands()));
  std::string damaged = zpl_page(1);
  damaged[damaged.find(":", damaged.find(":Z64:") + 5) + 1] ^= 1;
  ASSERT_TRUE(kelvo_test::write_text(bad, damaged));
  std::string output;
  auto run = [&](const std::vector<std::string> &args, const std::vector<uint8_t> &input = {}) {
    const kelvo_test::FilterResult r = kelvo_test::run_command(tool, args, input);
    output = std::string(r.out.begin(), r.out.end()) + r.err;
    return r.exit_status;
  };
  EXPECT_EQ(run({"-o", dir.file("page"), good}), 0) << output;
  EXPECT_THAT(output, HasSubstr("BITMAP zlib"));
  const std::vector<uint8_t> png = kelvo_test::read_file(dir.file("page-1.png"));
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(png.begin(), png.begin() + 4), (std::vector<uint8_t>{0x89, 'P', 'N', 'G'}));
  EXPECT_EQ(run({"-q", "-"}, kelvo_test::read_file(bad)), 1);
  EXPECT_THAT(output, HasSubstr("zpl: "));
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_EQ(run({"-l", "nosuch", good}), 2);
  EXPECT_EQ(run({dir.file("missing")}), 2);
}

// Every text-language page goes to the dump as sent (the 191 prefix first); two-colour pages do not.
TEST(Dump, HoldsEachPageAsSent) {
  const GreyPage page = text_page(64, 16, 2);
  for (const Gen gen : {Gen(getTSPLPrintData), Gen(getZPLPrintData), Gen(getHXZPLPrintData), Gen(getCPCLPrintData),
                        Gen(getESCPrintData)}) {
    kelvo_test::ScopedLogDir logs;
    const std::vector<uint8_t> out = generate(gen, page, label_settings());
    EXPECT_EQ(logs.dump(), out);
  }
  kelvo_test::ScopedLogDir logs;
  std::vector<uint8_t> rgba(64 * 16 * 4, 0);
  JobSettings s = label_settings();
  DynamicArray *a = getTSPLTwoColorPrintData(rgba.data(), 64 * 4, 64, 16, &s);
  ASSERT_NE(a, nullptr);
  dynamic_array_free(a);
  EXPECT_TRUE(logs.dump().empty());
}

// The closing log line carries the stream's size and the capacity a doubling array from 2 reaches.
TEST(Log, ArraySizeAndDoubledCapacity) {
  const GreyPage page = text_page(64, 16, 2);
  for (const Gen gen : {Gen(getTSPLPrintData), Gen(getZPLPrintData), Gen(getCPCLPrintData), Gen(getESCPrintData)}) {
    kelvo_test::ScopedLogDir logs;
    const size_t size = generate(gen, page, label_settings()).size();
    size_t capacity = 2;
    while (capacity < size) capacity *= 2;
    EXPECT_THAT(kelvo_test::log_messages(logs.log()),
                testing::Contains("array.size = " + std::to_string(size) + ",array.capacity = " + std::to_string(capacity)));
  }
}

TEST(Log, BandSearchLines) {
  kelvo_test::ScopedLogDir logs;
  JobSettings s = label_settings();
  s.isCompressie = 1;
  s.noCompressie = 1000;  // 102 * 16 = 1632 bytes: the whole page fails, its half (8 rows) fits
  generate(getTSPLPrintData, text_page(816, 16, 2), s);
  const std::vector<std::string> lines = kelvo_test::log_messages(logs.log());
  std::vector<std::string> marks;
  for (const std::string &l : lines)
    if (l == "TSPL-isZlib" || l == "===== start =====" || l == "===== end =====" || l.starts_with("BITMAP ") ||
        l.starts_with("allBytes = ") || l.starts_with("start："))
      marks.push_back(l.substr(0, l.find(" / ")));
  ASSERT_GE(marks.size(), 2u);
  EXPECT_EQ(marks[0], "onePrintColorBuf,width = 102,height = 16" == marks[0] ? marks[0] : "TSPL-isZlib");
  EXPECT_THAT(lines, testing::Contains("onePrintColorBuf,width = 102,height = 16"));
  EXPECT_THAT(lines, testing::Contains("allBytes = 1632 < 1000 ? 0 "));
  EXPECT_THAT(lines, testing::Contains("allBytes = 816 < 1000 ? 1 "));
  EXPECT_THAT(lines, testing::Contains(testing::StartsWith("BITMAP 0,8,102,8,3,")));
  EXPECT_THAT(lines, testing::Contains(testing::StartsWith("array.size = ")));
}

// Every attempt of the band search is compressed and logged, also the ones too large to be a band.
TEST(Log, BandSearchLogsEveryAttempt) {
  kelvo_test::ScopedLogDir logs;
  JobSettings s = label_settings();
  s.isCompressie = 1;
  s.noCompressie = 1000;  // 1632 bytes: the page fails, each half of 8 rows fits
  const GreyPage page = text_page(816, 16, 2);
  generate(getTSPLPrintData, page, s);
  std::vector<uint8_t> rows = expected_rows(page, s.printMode);
  for (uint8_t &b : rows) b = static_cast<uint8_t>(~b);
  auto zlen = [&](size_t from, size_t count) {
    std::vector<uint8_t> z(compressBound(count));
    uLongf n = z.size();
    EXPECT_EQ(compress(z.data(), &n, rows.data() + from, count), Z_OK);
    return std::to_string(n);
  };
  auto attempt = [](const std::string &z, int height, int bytes, bool fits) {
    const std::string b = std::to_string(bytes);
    return std::vector<std::string>{"compress ret = 0 ",
                                    "compress length: compressByteLength = " + z + " / width =816 / height = " +
                                        std::to_string(height) + " / allBytes = " + b + " ",
                                    "allBytes = " + b + " < 1000 ? " + (fits ? "1 " : "0 "),
                                    "compressByteLength = " + z + " < 64000 ? 1"};
  };
  const std::string whole = zlen(0, 1632), top = zlen(0, 816), bottom = zlen(816, 816);
  std::vector<std::string> expected = {"TSPL-isZlib",
                                       "start： allBytes = 1632/ compressByteLength = " +
                                           std::to_string(compressBound(1632)) + " / compressData == NULL ? 0 ",
                                       "===== start ====="};
  for (const auto &l : attempt(whole, 16, 1632, false)) expected.push_back(l);
  for (const auto &l : attempt(top, 8, 816, true)) expected.push_back(l);
  expected.push_back("===== end =====");
  expected.push_back("cut image length:cutLength = 816 / allBytes = 1632 / compressByteLength = " + top + " ");
  expected.push_back("BITMAP 0,0,102,8,3," + top + ",");
  expected.push_back("===== start =====");
  for (const auto &l : attempt(bottom, 8, 816, true)) expected.push_back(l);
  expected.push_back("===== end =====");
  expected.push_back("cut image length:cutLength = 816 / allBytes = 1632 / compressByteLength = " + bottom + " ");
  expected.push_back("BITMAP 0,8,102,8,3," + bottom + ",");
  const std::vector<std::string> lines = kelvo_test::log_messages(logs.log());
  const auto from = std::find(lines.begin(), lines.end(), "TSPL-isZlib");
  ASSERT_NE(from, lines.end());
  const auto to = std::find_if(from, lines.end(), [](const std::string &l) { return l.starts_with("array.size"); });
  EXPECT_EQ(std::vector<std::string>(from, to), expected);
}

// A page too large to hold in memory is not sent at all: no half stream, a null result.
TEST(Memory, PageThatCannotBeHeldIsNotSent) {
  kelvo_test::ScopedLogDir logs;
  uint8_t tiny[8] = {};
  JobSettings s = label_settings();
  const int64_t width = int64_t{1} << 24, height = int64_t{1} << 20;  // 2 TiB of packed rows
  for (const Gen gen : {Gen(getTSPLPrintData), Gen(getZPLPrintData), Gen(getHXZPLPrintData), Gen(getCPCLPrintData),
                        Gen(getESCPrintData)})
    EXPECT_EQ(gen(tiny, width, height, &s), nullptr);
  EXPECT_EQ(getTSPLTwoColorPrintData(tiny, 4 * width, width, height, &s), nullptr);
  EXPECT_THAT(logs.log(), HasSubstr("out of memory"));
}

// Sizes whose byte counts wrap around 64 bits, or whose rows exceed 32 bits, are refused before any
// buffer is sized from them.
TEST(Memory, SizesPastTheAddressRangeAreRefused) {
  kelvo_test::ScopedLogDir logs;
  uint8_t tiny[8] = {};
  JobSettings s = label_settings();
  const struct {
    int64_t width, height;
  } cases[] = {{int64_t{1} << 40, int64_t{1} << 30}, {int64_t{1} << 36, 1}, {8, int64_t{1} << 33},
               {int64_t{1} << 34, int64_t{1} << 31}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    for (const Gen gen : {Gen(getTSPLPrintData), Gen(getZPLPrintData), Gen(getHXZPLPrintData), Gen(getCPCLPrintData),
                          Gen(getESCPrintData)})
      EXPECT_EQ(gen(tiny, c.width, c.height, &s), nullptr);
    EXPECT_EQ(getTSPLTwoColorPrintData(tiny, 32, c.width, c.height, &s), nullptr);
  }
  EXPECT_THAT(logs.log(), HasSubstr("too large"));
}

}  // namespace
}  // namespace lang_test

// Sanitizer builds: let a failed allocation return null as it does in a normal build.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace lang_test {
namespace {

// The inspector reads files from anywhere: cut and damaged streams are reported, never a crash or
// a read past the data (the sanitizer build checks the latter).
TEST(Inspector, SurvivesCutAndFlippedStreams) {
  JobSettings s = label_settings();
  s.noCompressie = 600;
  std::vector<std::vector<uint8_t>> streams;
  const GreyPage page = text_page(64, 40, 11);
  for (const int16_t compress : {0, 1})
    for (const Gen gen : {Gen(getTSPLPrintData), Gen(getZPLPrintData), Gen(getHXZPLPrintData), Gen(getCPCLPrintData),
                          Gen(getESCPrintData)}) {
      s.isCompressie = compress;
      streams.push_back(generate(gen, page, s));
    }
  std::mt19937 rng(5);
  size_t decoded = 0;
  for (const auto &stream : streams) {
    for (size_t cut = 0; cut < stream.size(); cut += 1 + stream.size() / 97) {
      const Result r = decode(std::vector<uint8_t>(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)));
      ++decoded;
      // A cut stream never passes as the whole page (ZPL's last line end is not part of a format).
      EXPECT_TRUE(!r.ok() || r.pages.empty() || cut + 2 >= stream.size()) << r.language << " cut at " << cut << " of " << stream.size();
    }
    for (int k = 0; k < 100; ++k) {
      std::vector<uint8_t> damaged = stream;
      for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips)
        damaged[rng() % damaged.size()] = static_cast<uint8_t>(rng());
      (void)decode(damaged);
      ++decoded;
    }
  }
  EXPECT_GT(decoded, 1000u);
}

}  // namespace
}  // namespace lang_test

namespace lang_test {
namespace {

// Sizes claimed by a damaged header are checked before memory is taken for them.
TEST(Inspector, HugeClaimsAreFaultsNotAllocations) {
  const std::string zlib_header = "BITMAP 0,0,65535,16777215,3,10,0123456789\r\nPRINT 1,1\r\n";
  const Result tspl = decode(stream_of("SIZE 10mm,10mm\r\nCLS\r\n" + zlib_header));
  ASSERT_FALSE(tspl.ok());
  EXPECT_THAT(problems(tspl), HasSubstr("more than 10 bytes of zlib data can hold"));
  const Result far = decode(stream_of("^XA^PW99999999^LL99999999\r\n^FO2000000000,0,0\r\n^GFA,1,1,1,80\r\n^XZ\r\n"));
  ASSERT_TRUE(far.ok()) << problems(far);
  ASSERT_EQ(far.pages.size(), 1u);
  uint64_t w = 1, h = 1;
  EXPECT_TRUE(far.pages[0].render(w, h).empty());
  EXPECT_EQ(w, 0u);
  std::string error;
  kelvo_test::TempDir dir;
  EXPECT_FALSE(kelvo::inspect::write_png(dir.file("far.png"), far.pages[0], error));
  EXPECT_EQ(error, "the page is empty or too large to draw");
}

}  // namespace
}  // namespace lang_test
