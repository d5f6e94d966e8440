// kelvo-device against kelvo-printer-sim, both run as a user runs them: the JSON on standard
// output, the messages on standard error, the exit status, and what the printer received.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <stdio.h>

#include <jpeglib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/filter_runner.h"
#include "support/fixtures.h"

namespace {

using kelvo_test::FilterResult;
using kelvo_test::TempDir;
using Object = std::map<std::string, std::string>;

// The simulator as a child process, on a TCP port of 127.0.0.1 or a pseudo-terminal; stopped
// (by its process id) when the test ends.
class Sim {
 public:
  // The constructor returns once the simulator has printed its address, so a test may connect at
  // once. It forks, points the child's standard output at a pipe and reads one line from it. If
  // the child cannot start, the pipe ends early and address() is left empty or cut short.
  explicit Sim(std::vector<std::string> args, bool pty = false) {
    // The program's path goes in front because args later becomes argv as it stands, and execv
    // takes argv[0] as the file to run.
    args.insert(args.begin(), {KELVO_PRINTER_SIM, "--out", out_.path()});
    if (pty)
      args.push_back("--pty");
    else
      args.insert(args.end(), {"--tcp", "0"});
    // A failing pipe or fork leaves pid_ at -1, which the destructor takes as nothing to stop.
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The simulator writes its address to standard output, so that becomes the pipe; its log
      // lines on standard error go to /dev/null and do not mix with the test's output.
      dup2(fds[1], STDOUT_FILENO);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      close(fds[0]);
      // execv wants a null-terminated array of mutable pointers. They point into args, which stays
      // alive in the child until execv replaces the process.
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // _exit skips the exit handlers and buffered output copied from the test process; a plain
      // exit here would run them a second time in the child.
      _exit(127);
    }
    // The parent must give up its write end before it reads. Otherwise read would never see the
    // end of the pipe when the child dies without printing a line, and the test would hang.
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(fds[0]);
  }
  ~Sim() {
    // SIGTERM ends the simulator, which sets no handler for it, and waitpid then reaps it. This
    // runs before the member out_ is destroyed, so the process is gone before its output directory
    // object is.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string &address() const { return address_; }
  std::string out(const std::string &name) const { return out_.file(name); }

 private:
  // Declared first, so it exists when the constructor body passes its path to the simulator, and
  // it is destroyed after the destructor body has stopped the process.
  TempDir out_;
  pid_t pid_ = -1;
  std::string address_;
};

// Runs the tool once to its end and returns both outputs and the exit status. The printer's state
// lives in the simulator, so several runs against one Sim act like one user typing several
// commands.
FilterResult tool(const std::vector<std::string> &args, const std::vector<std::pair<std::string, std::string>> &env = {},
                  std::function<void(pid_t, const FilterResult &)> on_output = {}) {
  kelvo_test::FilterRun run;
  run.program = KELVO_DEVICE_TOOL;
  run.argv0 = "kelvo-device";
  run.args = args;
  run.env = env;
  // A backstop against a tool that hangs, well above the --timeout values of half a second or less
  // that tests hand to the tool itself.
  run.timeout_ms = 20000;
  run.on_output = std::move(on_output);
  return kelvo_test::run_filter(run);
}

// Every JSON object of standard output, in order; fails the test on anything else.
std::vector<Object> objects(const FilterResult &r) {
  // Failures here are recorded without stopping the test, since gtest's ASSERT macros cannot be
  // used in a function that returns a value. The caller gets the objects read so far and checks
  // their number before it indexes them.
  std::vector<Object> out;
  const std::string text(r.out.begin(), r.out.end());
  const char *at = text.c_str();
  while (*at != '\0') {
    while (*at == '\n' || *at == ' ') ++at;
    if (*at == '\0') break;
    const char *end = nullptr;
    // The last argument allows more text after the value, and end is set just past it. For "{}"
    // and a newline and a second object, the first call stops at the newline and the next turn of
    // the loop starts from there.
    cJSON *root = cJSON_ParseWithOpts(at, &end, false);
    if (root == nullptr || !cJSON_IsObject(root)) {
      ADD_FAILURE() << "not JSON objects: " << text;
      // cJSON_Delete accepts null, so this covers both a parse error and a value that is no
      // object.
      cJSON_Delete(root);
      return out;
    }
    Object o;
    for (const cJSON *i = root->child; i != nullptr; i = i->next) {
      // The tool's answers hold strings alone, numbers included, such as "4.12". Another type
      // fails the test but is stored as "", so that a later at() still finds the key.
      EXPECT_TRUE(cJSON_IsString(i)) << i->string << " is not a string";
      o[i->string] = cJSON_IsString(i) ? i->valuestring : "";
    }
    out.push_back(o);
    cJSON_Delete(root);
    at = end;
  }
  return out;
}

std::string odm_arg(uint32_t odm) { return std::to_string(odm); }

// ---- Handshake of every protocol variant ----

struct HandshakeCase {
  // Given to both the simulator and the tool: each sets up its frame format from it, and the two
  // sides understand each other when the values agree.
  uint32_t odm;
  bool pty;
  bool shake_members;  // the challenge and battery members of the connection object
  // The exact value expected; in the table it is "Kelvo" for type 28 and empty for the others.
  const char *manufacturer;
};

class Handshake : public testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshake, ConnectPrintsTheConnectionObject) {
  const HandshakeCase c = GetParam();
  // The same test runs over TCP and over a pseudo-terminal; sim.address() is a host and port or a
  // terminal path, and the tool takes either in the same place.
  Sim sim({"--odm", odm_arg(c.odm)}, c.pty);
  const FilterResult r = tool({"--odm", odm_arg(c.odm), sim.address(), "connect"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::vector<Object> got = objects(r);
  ASSERT_EQ(got.size(), 1u);
  const Object &o = got[0];
  EXPECT_EQ(o.at("sn"), "KV20SIM0001");
  // Types 163 and 30 are the 96-dot printers, as in the simulator's max_width(); the others are
  // 384 dots wide.
  EXPECT_EQ(o.at("widthMaxDot"), c.odm == 163 || c.odm == 30 ? "96" : "384");
  EXPECT_EQ(o.at("manufacturer"), c.manufacturer);
  // Types 163 and 30 connect with the four-command handshake and the others with seven, and these
  // two members are expected from the longer one alone.
  EXPECT_EQ(o.count("shakeHandMD5"), c.shake_members ? 1u : 0u);
  EXPECT_EQ(o.count("batteryPercent"), c.shake_members ? 1u : 0u);
  EXPECT_EQ(r.err, "");
}

// Types 28 and 163 appear with both kinds of link, so each handshake length is tried over TCP and
// over a pseudo-terminal.
INSTANTIATE_TEST_SUITE_P(EveryVariant, Handshake,
                         testing::Values(HandshakeCase{28, false, true, "Kelvo"}, HandshakeCase{28, true, true, "Kelvo"},
                                         HandshakeCase{27, false, true, ""}, HandshakeCase{31, false, true, ""},
                                         HandshakeCase{30, false, false, ""}, HandshakeCase{163, true, false, ""},
                                         HandshakeCase{163, false, false, ""}, HandshakeCase{0, false, true, ""}));

// ---- Every command once ----

struct CommandCase {
  // What follows the address on the command line, one element for each word.
  std::vector<std::string> args;
  const char *key;    // a member of the (last) answer, or "" for the empty answer "{}"
  const char *value;  // its value, or nullptr for any
};

class EveryCommand : public testing::TestWithParam<uint32_t> {};

TEST_P(EveryCommand, AnswersWithTheLibrarysJson) {
  const uint32_t odm = GetParam();
  Sim sim({"--odm", odm_arg(odm)});
  // The order of the rows matters, because all of them talk to one simulator that keeps its state
  // between connections. A "set" comes before the "get" that reads it back, mileage goes from
  // 1234.5 to 0.0, and the speed set to 5 is 3 again after factory-reset. A new row must fit the
  // state left by those above it.
  const std::vector<CommandCase> cases = {
      {{"battery"}, "batteryVoltage", "4.12"},
      {{"status"}, "printStatusText", ""},
      {{"nfc"}, "NFCCode", "04A1B2C3"},
      {{"selftest"}, "", nullptr},
      {{"learn-label"}, "paperHeight", "40.0"},
      {{"learn-lack-paper"}, "", nullptr},
      {{"clock"}, "", nullptr},
      {{"clock", "1700000000"}, "", nullptr},
      {{"reset"}, "", nullptr},
      {{"sleep"}, "", nullptr},
      {{"power-off"}, "", nullptr},
      {{"wifi", "list"}, "", nullptr},
      {{"wifi", "state"}, "", nullptr},
      {{"wifi", "config", "lab", "pa55word"}, "", nullptr},
      {{"get", "wifi-config"}, "pwd", "pa55word"},
      {{"wifi", "info"}, "mac", "0:1a:2b:3c:4d:5e"},
      {{"set", "wifi-mac", "1:2:3:4:5:171"}, "", nullptr},
      {{"wifi", "info"}, "mac", "1:2:3:4:5:ab"},
      {{"bt", "name"}, "btName", "M20-SIM-BT"},
      {{"bt", "name", "desk"}, "", nullptr},
      {{"bt", "name"}, "btName", "desk"},
      {{"bt", "mac"}, "btMac", "DC:0D:30:12:34:56"},
      {{"bt", "version"}, "btVer", "BT5.0"},
      {{"bt", "state"}, "bleConnectState", "1"},
      {{"set", "darkness", "12,3"}, "", nullptr},
      {{"get", "darkness"}, "coarseDarkness", "12"},
      {{"set", "speed", "5"}, "", nullptr},
      {{"get", "speed"}, "printSpeed", "5"},
      {{"set", "shutdown-time", "300"}, "", nullptr},
      {{"get", "shutdown-time"}, "devAutoPowerOffTime", "300"},
      {{"set", "paper-type", "2"}, "", nullptr},
      {{"get", "paper-type"}, "paperType", "2"},
      {{"set", "silent", "1"}, "", nullptr},
      {{"set", "manual-cutting-alert", "1"}, "setManualCuttingAlert", "1"},
      {{"get", "manual-cutting-alert"}, "getManualCuttingAlert", "1"},
      {{"set", "button-enable", "2,1,0"}, "setBtnEnableState", "1"},
      {{"get", "button-enable", "2"}, "btnState", "1"},
      {{"set", "button", "1,2,3,1029"}, "setBtnState", "1"},
      {{"get", "button", "1,2,3"}, "btnFunction", "3"},
      {{"set", "fallback", "40"}, "", nullptr},
      {{"get", "fallback"}, "fallbackLength", "4.0"},
      {{"get", "mileage"}, "printMileage", "1234.5"},
      {{"set", "mileage", "0"}, "", nullptr},
      {{"get", "mileage"}, "printMileage", "0.0"},
      {{"set", "qr-code", "1"}, "", nullptr},
      {{"set", "feed", "1,28"}, "", nullptr},
      {{"set", "print-action", "3"}, "", nullptr},
      {{"get", "temperature"}, "devTemp", "30.1"},
      {{"get", "name"}, "devName", "M20-SIM"},
      {{"get", "max-px"}, "maxPx", nullptr},
      {{"get", "ota-path"}, "otaPath", "/ota/m20.bin"},
      {{"get", "color-support"}, "supportGray", "1"},
      {{"get", "print-head"}, "tphModel", "TPH-203"},
      {{"get", "lack-paper"}, "reflexLackPaper", "0"},
      {{"get", "bad-spots"}, "badSpotNumber", "0"},
      {{"get", "ad-value"}, "ADValue", "512"},
      {{"get", "busy"}, "printerBusyState", "0"},
      {{"get", "wifi-version"}, "", nullptr},
      {{"get", "bt-pin"}, "btPinCode", "0000"},
      {{"get", "bt-baud"}, "btUartBaudRate", "115200"},
      {{"factory-reset", "--yes"}, "", nullptr},
      {{"get", "speed"}, "printSpeed", "3"},
  };
  for (const CommandCase &c : cases) {
    std::vector<std::string> args = {"--odm", odm_arg(odm), sim.address()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The command goes into the trace, so a failure inside the loop names the row it belongs to.
    std::string line;
    for (const std::string &a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const FilterResult r = tool(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::vector<Object> got = objects(r);
    ASSERT_FALSE(got.empty());
    // For a command that carries no data back, the answer must be an object with no members at
    // all, not merely one without a certain key.
    if (*c.key == '\0') {
      EXPECT_TRUE(got.back().empty());
    } else {
      ASSERT_EQ(got.back().count(c.key), 1u);
      // A null value suits an answer that depends on the variant: max-px is 384 for type 28 and 96
      // for type 163.
      if (c.value != nullptr) {
        EXPECT_EQ(got.back().at(c.key), c.value);
      }
    }
  }
}

// One type from each handshake length and printer width, so each row is checked against both frame
// formats.
INSTANTIATE_TEST_SUITE_P(Variants, EveryCommand, testing::Values(28u, 163u));

TEST(DeviceTool, InfoAnswersEachQueryWithItsOwnObject) {
  // Without --odm the simulator plays type 28, which is also what the tool speaks by default.
  Sim sim({});
  const FilterResult r = tool({sim.address(), "info"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::vector<Object> got = objects(r);
  // An exact count, since the checks below go by position: the objects come in the order of the
  // queries.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0].at("manufacturer"), "Kelvo");
  EXPECT_EQ(got[1].at("dpi"), "203");
  EXPECT_EQ(got[2].at("sn"), "KV20SIM0001");
  EXPECT_EQ(got[4].at("mcuChip"), "KV32F1");
  EXPECT_EQ(got[5].at("firmware"), "V1.2.3");
}

TEST(DeviceTool, CustomPrintSettingsUnderTheirVariant) {
  // The rows share one simulator, so the first one switches offline printing on and the second
  // reads that 1 back.
  Sim sim({"--odm", "30"});
  for (const auto &[args, key, value] : std::vector<std::tuple<std::vector<std::string>, std::string, std::string>>{
           {{"set", "offline-print", "1"}, "setOfflinePrintEnableState", "1"},
           {{"get", "offline-print"}, "getOfflinePrintEnableState", "1"},
           {{"get", "custom-print", "1,2"}, "clickType", "2"},
           {{"get", "time-format", "1,2"}, "timeAccuracy", "2"},
           {{"get", "time-offset", "1,2"}, "offsetValue", "3600"},
       }) {
    std::vector<std::string> a = {"--odm", "30", sim.address()};
    a.insert(a.end(), args.begin(), args.end());
    const FilterResult r = tool(a);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // One object is required before the index below; objects() parses the same output again on
    // each call, which costs little here.
    ASSERT_EQ(objects(r).size(), 1u);
    EXPECT_EQ(objects(r)[0].at(key), value);
  }
  // The same query under a variant whose replies the library does not read: a clear failure.
  Sim other({});
  // The simulator answers this command whatever its type, so the failure arises when the tool
  // reads the reply. That gives status 1, not the 3 of a link that went silent.
  const FilterResult r = tool({other.address(), "get", "offline-print"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("not understood"), std::string::npos) << r.err;
}

TEST(DeviceTool, TextFormatForPeople) {
  Sim sim({});
  const FilterResult r = tool({sim.address(), "--format", "text", "battery"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The simulator holds 412 and 865 as whole numbers, which come out here as 4.12 and 86.5. The
  // comparison is exact, so it also fixes the order of the lines and the final newline.
  EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "batteryVoltage: 4.12\nbatteryPercent: 86.5\nbatteryState: 1\n");
}

TEST(DeviceTool, VerboseShowsEveryFrameOnStandardError) {
  Sim sim({});
  const FilterResult r = tool({"--verbose", sim.address(), "battery"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // Lines with > show what the host sent and lines with < what came back. The request is compared
  // in full, the reply by the four bytes with which both begin.
  EXPECT_NE(r.err.find("> A3 1E 1C 00 05 00 11 01 01 00 00"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("< A3 1E 1C 00"), std::string::npos);
  EXPECT_EQ(objects(r).size(), 1u);  // standard output holds the answer alone
}

// ---- Images: what the printer decodes is what the file holds ----

struct GreyImage {
  // One byte a dot, row after row without padding, so dot x,y is at y * width + x. In these tests
  // 0 is a black dot, and 0 x 0 stands for a file that could not be read.
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> grey;
};

bool write_png(const std::string &path, const GreyImage &g) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = g.width;
  img.height = g.height;
  img.format = PNG_FORMAT_GRAY;
  // The zero row stride tells libpng that the rows follow each other without gaps; the other zero
  // keeps the samples as they are given.
  return png_image_write_to_file(&img, path.c_str(), 0, g.grey.data(), 0, nullptr) != 0;
}

GreyImage read_png(const std::string &path) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  GreyImage g;
  // A missing or broken file gives an empty image and no failure here. The caller's check of width
  // and height then reports it.
  if (!png_image_begin_read_from_file(&img, path.c_str())) return g;
  // The format may be chosen only after the header has been read, and libpng converts to it. One
  // byte a dot then makes the buffer exactly width times height.
  img.format = PNG_FORMAT_GRAY;
  g.width = img.width;
  g.height = img.height;
  g.grey.resize(size_t(g.width) * g.height);
  if (!png_image_finish_read(&img, nullptr, g.grey.data(), 0, nullptr)) g = {};
  return g;
}

class PrintImage : public testing::TestWithParam<uint32_t> {};

TEST_P(PrintImage, DecodesInThePrinterToTheDotsOfTheFile) {
  const uint32_t odm = GetParam();
  Sim sim({"--odm", odm_arg(odm)});
  TempDir dir;
  // 77 dots need 10 bytes, 80 dots, so the last byte of each row has three dots that the file does
  // not hold.
  GreyImage in{77, 37, {}};  // not whole bytes: the tool pads with paper
  for (uint32_t y = 0; y < in.height; ++y)
    for (uint32_t x = 0; x < in.width; ++x) in.grey.push_back((x * 7 + y * 3) % 11 < 4 || x == y ? 0 : 255);
  ASSERT_TRUE(write_png(dir.file("in.png"), in));
  const FilterResult r = tool({"--odm", odm_arg(odm), sim.address(), "print", dir.file("in.png")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(objects(r).size(), 1u);
  EXPECT_EQ(objects(r)[0].count("printStatus"), 1u);
  // The simulator numbers pages from 1 and writes one when the first command after its image
  // frames arrives, before it answers that command.
  const GreyImage page = read_png(sim.out("page-1.png"));
  ASSERT_EQ(page.height, in.height);
  // Both sizes are checked before the arithmetic and the indexing below, which would otherwise
  // reach outside the arrays.
  ASSERT_GE(page.width, in.width);
  // A narrower image goes centred on the whole-byte width of the printer (plain transfer).
  const uint32_t left = (page.width / 8 - (in.width + 7) / 8) / 2 * 8;
  // The offset is counted in whole bytes, because dots are sent eight to a byte. A page of 80 dots
  // gives (10 - 10) / 2 * 8 = 0, one of 96 dots gives (12 - 10) / 2 * 8 = 8.
  for (uint32_t y = 0; y < page.height; ++y)
    for (uint32_t x = 0; x < page.width; ++x) {
      // x >= left has to come first: the numbers are unsigned, so x - left would wrap round to a
      // huge value in the left margin. Dots outside the file must be white.
      const bool want = x >= left && x - left < in.width && in.grey[y * in.width + x - left] == 0;
      ASSERT_EQ(page.grey[size_t(y) * page.width + x] == 0, want) << "dot " << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Transfers, PrintImage, testing::Values(28u, 163u));

TEST(DeviceTool, InformationPageAndDensityPatternReachThePrinter) {
  {
    // On a 96-dot printer the five lines of the 12 x 16 font run down the paper.
    Sim narrow({"--odm", "163"});
    const FilterResult r = tool({"--odm", "163", narrow.address(), "print-info"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const GreyImage info = read_png(narrow.out("page-1.png"));
    // Five lines of 16 dots are 80 and fit across the 96 dots. This check also catches a page that
    // could not be read, whose height of 0 would pass the next one.
    EXPECT_EQ(info.width, 96u);
    EXPECT_EQ(info.height % 24, 0u);  // 12 rows a character, an even count of them
  }
  Sim sim({});
  FilterResult r = tool({sim.address(), "print-info"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  GreyImage info = read_png(sim.out("page-1.png"));
  EXPECT_EQ(info.height, 80u);  // five lines of the 12 x 16 font, turned half a turn
  // The second run prints on the same simulator, which counts pages across connections, so its
  // output is page-2.png.
  r = tool({sim.address(), "--height", "16", "print-density", "0.125"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const GreyImage pattern = read_png(sim.out("page-2.png"));
  ASSERT_EQ(pattern.width, 384u);
  ASSERT_EQ(pattern.height, 16u);
  // A density of 0.125 is one dot in eight, moved one dot to the right on each row: row 0 is black
  // at 0, 8, 16 and row 1 at 1, 9, 17. That makes 48 black dots in a row of 384.
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 384; ++x) ASSERT_EQ(pattern.grey[y * 384 + x] == 0, x % 8 == y % 8);
}

// A JPEG goes through the same senders; blocks of 8 x 8 dots survive its compression intact.
TEST(DeviceTool, PrintsAJpegImage) {
  Sim sim({});
  TempDir dir;
  const uint32_t w = 64, h = 16;
  std::vector<uint8_t> grey(w * h);
  // Each square fills exactly one 8 x 8 block of the JPEG and has a single grey, so the coding
  // leaves no ringing at the edges that could tip a dot to the other side. Dot 0,0 is black and
  // dot 8,0 white.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) grey[y * w + x] = (x / 8 + y / 8) % 2 == 0 ? 0 : 255;
  FILE *f = fopen(dir.file("in.jpg").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  // libjpeg reports errors through this structure, even those of jpeg_create_compress, so it has
  // to be in place first and to outlive info.
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, f);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  // The defaults depend on the colour space, so that must be set before this call, and the quality
  // after it, or it would be overwritten.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  for (uint32_t y = 0; y < h; ++y) {
    JSAMPROW row = grey.data() + y * w;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // libjpeg leaves the file open. Closing it writes out what stdio still holds, which must happen
  // before the tool reads the file.
  fclose(f);
  const FilterResult r = tool({sim.address(), "print", dir.file("in.jpg")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const GreyImage page = read_png(sim.out("page-1.png"));
  // 64 dots are whole bytes, so the page is as wide as the file and the two arrays can be compared
  // index by index.
  ASSERT_EQ(page.width, w);
  ASSERT_EQ(page.height, h);
  for (uint32_t i = 0; i < w * h; ++i) ASSERT_EQ(page.grey[i] == 0, grey[i] == 0) << "dot " << i % w << "," << i / w;
}

// ---- Downloads ----

TEST(DeviceTool, DownloadArrivesWholeInPackets) {
  Sim sim({"--packet-size", "300"});  // 256 file bytes a packet
  TempDir dir;
  std::vector<uint8_t> file(1000);
  // The cast keeps the low byte: index 9 gives 9 * 31 + 7 = 286, stored as 30. Neighbouring bytes
  // differ, so data shifted by one does not match.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 31 + 7);
  ASSERT_TRUE(kelvo_test::write_file(dir.file("fw.bin"), file));
  const FilterResult r = tool({sim.address(), "download", dir.file("fw.bin"), "--type", "1"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::vector<Object> got = objects(r);
  // 1000 bytes at 256 a packet make three full parts and one of 232.
  ASSERT_EQ(got.size(), 6u);  // start, four parts, end
  EXPECT_EQ(got[0].at("downFileState"), "1");
  // Progress is still 0.000 on the first part and reaches 1.000 on the closing object alone, which
  // also has a state of its own, 3.
  EXPECT_EQ(got[1].at("downFileProgress"), "0.000");
  EXPECT_EQ(got[4].at("downFileState"), "2");
  EXPECT_EQ(got.back().at("downFileState"), "3");
  EXPECT_EQ(got.back().at("downFileProgress"), "1.000");
  EXPECT_EQ(kelvo_test::read_file(sim.out("download-fw.bin")), file);
}

// A download cut off or refused half way is never reported as done, and the printer keeps no file.
TEST(DeviceTool, DownloadCutOffIsNotDone) {
  struct Case {
    const char *fault;
    int status;
  };
  TempDir dir;
  // 2000 bytes at 256 a packet need eight parts, so a fault after two sound replies falls well
  // before the end.
  ASSERT_TRUE(kelvo_test::write_file(dir.file("fw.bin"), std::vector<uint8_t>(2000, 0x5A)));
  // Status 1 is for a printer that answered with a failure, 3 for a link that closed or went
  // silent.
  for (const Case c : {Case{"close", 3}, Case{"wrong-type", 1}, Case{"drop", 3}}) {
    SCOPED_TRACE(c.fault);
    Sim sim({"--packet-size", "300", "--fault", c.fault, "--fault-after", "2"});
    const FilterResult r = tool({"--timeout", "0.5", sim.address(), "download", dir.file("fw.bin"), "--type", "2"});
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_NE(r.err.find("incomplete"), std::string::npos) << r.err;
    // State 3 is what a finished download reports, so it must not appear among the objects printed
    // before the fault.
    for (const Object &o : objects(r)) EXPECT_NE(o.at("downFileState"), "3");
    EXPECT_TRUE(kelvo_test::read_file(sim.out("download-fw.bin")).empty());
  }
}

// ---- Faults of the printer ----

struct FaultCase {
  // Arguments for the simulator alone; the tool is run in the same way for each row.
  std::vector<std::string> sim;
  int status;
  const char *message;  // in standard error; "" for none
};

class PrinterFault : public testing::TestWithParam<FaultCase> {};

TEST_P(PrinterFault, GivesAClearMessageAndStatusWithinTheTimeout) {
  const FaultCase c = GetParam();
  Sim sim(c.sim);
  const auto start = std::chrono::steady_clock::now();
  // No --fault-after is given, so the fault hits the first reply after the handshake, here the one
  // to battery.
  const FilterResult r = tool({"--timeout", "0.5", sim.address(), "battery"});
  const auto took = std::chrono::steady_clock::now() - start;
  // timed_out concerns the 20-second limit of tool(), not the tool's own --timeout, which should
  // have ended the wait long before.
  EXPECT_FALSE(r.timed_out);
  EXPECT_LT(took, std::chrono::seconds(10));  // a hang, not a speed goal
  EXPECT_EQ(r.exit_status, c.status) << r.err;
  if (*c.message == '\0')
    EXPECT_EQ(r.err, "");
  else
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  // A failed command must leave standard output empty, so a script reading it cannot take part of
  // an answer for a result.
  if (c.status != 0) {
    EXPECT_TRUE(r.out.empty());
  }
}

// The two late rows lie on either side of the tool's 500 ms: 1500 ms is given up on, 100 ms is an
// ordinary answer. With noise the reply itself is sound, so the tool must find it among the stray
// bytes and succeed.
INSTANTIATE_TEST_SUITE_P(
    Faults, PrinterFault,
    testing::Values(FaultCase{{"--fault", "crc"}, 3, "failed its checksum"},
                    FaultCase{{"--fault", "challenge"}, 1, "handshake failed"},
                    FaultCase{{"--fault", "challenge", "--odm", "27"}, 3, "no answer"},  // the tool speaks 28
                    FaultCase{{"--fault", "drop"}, 3, "no reply to battery within 500 ms"},
                    FaultCase{{"--fault", "late", "--late-ms", "1500"}, 3, "no reply to battery"},
                    FaultCase{{"--fault", "late", "--late-ms", "100"}, 0, ""},
                    FaultCase{{"--fault", "noise"}, 0, ""},
                    FaultCase{{"--fault", "wrong-type"}, 1, "reported a failure"},
                    FaultCase{{"--fault", "close"}, 3, "link was closed"}));

// ---- Reports ----

TEST(DeviceTool, MonitorPrintsReportsAsTheyArrive) {
  Sim sim({"--reports", "4", "--report-interval", "20"});
  const FilterResult r = tool({sim.address(), "monitor", "--count", "4"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::vector<Object> got = objects(r);
  // The four objects follow the fixed order of the simulator's send_report(): battery, paper type,
  // print task, status. The 130 of the last is the 0x0082 sent there.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].at("batteryPercent"), "86.5");
  EXPECT_EQ(got[1].at("paperType"), "1");
  EXPECT_EQ(got[2].at("printTaskState"), "1");
  EXPECT_EQ(got[3].at("printStatus"), "130");
}

TEST(DeviceTool, MonitorRunsUntilInterrupted) {
  Sim sim({"--reports", "1"});
  bool sent = false;
  const FilterResult r = tool({sim.address(), "monitor"}, {}, [&](pid_t pid, const FilterResult &so_far) {
    // The signal waits for a finished line, so the one report is printed whole before the tool is
    // stopped, and the flag keeps later output from sending it twice.
    if (!sent && !so_far.out.empty() && so_far.out.back() == '\n') sent = true, kill(pid, SIGINT);
  });
  EXPECT_FALSE(r.timed_out);
  // Being interrupted is the normal end of monitor without --count, so it counts as success.
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(objects(r).size(), 1u);
}

// ---- Bad input ----

TEST(DeviceTool, BadInputIsRefusedBeforeAnythingIsSent) {
  TempDir dir;
  // The name ends in .png but the content is text, so the refusal has to come from looking into
  // the file. The same file serves the --type row, where it exists and the type alone is wrong.
  ASSERT_TRUE(kelvo_test::write_text(dir.file("notes.png"), "these are not pixels\n"));
  struct Case {
    std::vector<std::string> args;
    const char *message;
  };
  // The device does not exist: only checks made before the link is opened can give status 2.
  for (const Case &c : std::vector<Case>{
           {{"/dev/none", "frobnicate"}, "unknown command \"frobnicate\""},
           {{"/dev/none", "get", "colour"}, "unknown key for get: \"colour\""},
           {{"/dev/none", "set", "paper-type", "3"}, "out of range 0 to 2"},
           {{"/dev/none", "set", "darkness", "16"}, "out of range 0 to 15"},
           {{"/dev/none", "set", "shutdown-time", "70000"}, "out of range"},
           {{"/dev/none", "set", "speed", "fast"}, "not a number"},
           {{"/dev/none", "set", "silent"}, "needs one VALUE"},
           {{"/dev/none", "factory-reset"}, "--yes"},
           {{"/dev/none", "print", dir.file("notes.png")}, "not a PNG or JPEG image"},
           {{"/dev/none", "print", dir.file("missing.png")}, "cannot open"},
           {{"/dev/none", "download", dir.file("notes.png"), "--type", "5"}, "bad value \"5\" for --type"},
           {{"/dev/none", "--odm", "300", "battery"}, "bad value \"300\" for --odm"},
           {{"/dev/none", "--baud", "12345", "battery"}, "bad value"},
           {{"/dev/none"}, "no COMMAND"},
       }) {
    SCOPED_TRACE(c.args.back());
    const FilterResult r = tool(c.args);
    // Status 2 shows that the arguments were refused; had the tool tried to open /dev/none first,
    // it would have ended with 3.
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(DeviceTool, AMissingDeviceIsALinkError) {
  const FilterResult r = tool({"/dev/kelvo-none", "battery"});
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_NE(r.err.find("cannot open /dev/kelvo-none"), std::string::npos) << r.err;
  // Relies on nothing listening on port 1 of this machine, so that the connection is refused at
  // once.
  const FilterResult refused = tool({"127.0.0.1:1", "battery"});
  EXPECT_EQ(refused.exit_status, 3);
  EXPECT_NE(refused.err.find("cannot connect to 127.0.0.1:1"), std::string::npos) << refused.err;
}

TEST(DeviceTool, APseudoTerminalThatNeverAnswersIsNotAPrinter) {
  // The test holds the master side and never reads or writes it: the tool can open the terminal
  // and send, but nobody answers. The master must stay open until the tool has ended, or the tool
  // would see a hang-up in place of silence.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // ptsname returns a pointer to a buffer of its own, so the name is copied at once.
  const std::string slave = ptsname(master);
  const FilterResult r = tool({"--timeout", "0.3", slave, "battery"});
  close(master);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_NE(r.err.find("no answer to the connection request within 300 ms"), std::string::npos) << r.err;
}

TEST(DeviceTool, WithoutAUsableConfigurationNothingIsSent) {
  Sim sim({});
  // The variable is set for the tool alone. The simulator needs a usable configuration too and was
  // started before, with the test's own environment.
  const FilterResult r = tool({sim.address(), "battery"}, {{"KELVO_CONF", "/nonexistent/kelvo.conf"}});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find("no usable protocol configuration"), std::string::npos) << r.err;
}

}  // namespace
