// Job settings from the PPD and the job options, and the number parsing under them.
#include <climits>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/models.h"
#include "filter/filter_internal.h"
#include "kelvo/filter.h"
#include "support/support.h"

using namespace kelvo_test;
using kelvo::filter::parse_int;
using kelvo::filter::parse_long;

namespace {

// Field values by name, for compact expectations.
int64_t field(const JobSettings &s, const std::string &name) {
  // Built once, on the first call. Each entry widens its field to int64_t, so fields of different
  // widths compare in one table; a signed 32-bit value would not hold the devType of 4294967295
  // that one case expects. devType comes from the global and not from the record.
  static const std::map<std::string, std::function<int64_t(const JobSettings &)>> fields = {
      {"devType", [](const JobSettings &) { return int64_t{devType}; }},
      {"jobId", [](const JobSettings &s) { return s.jobId; }},
      {"copies", [](const JobSettings &s) { return s.copies; }},
      {"pageWidthMM", [](const JobSettings &s) { return s.pageWidthMM; }},
      {"pageHeightMM", [](const JobSettings &s) { return s.pageHeightMM; }},
      {"darkness", [](const JobSettings &s) { return s.darkness; }},
      {"printSpeed", [](const JobSettings &s) { return s.printSpeed; }},
      {"horizontal", [](const JobSettings &s) { return s.horizontal; }},
      {"vertical", [](const JobSettings &s) { return s.vertical; }},
      {"mediaTracking", [](const JobSettings &s) { return s.mediaTracking; }},
      {"printMode", [](const JobSettings &s) { return s.printMode; }},
      {"colourDarkness", [](const JobSettings &s) { return s.colourDarkness; }},
      {"isCompressie", [](const JobSettings &s) { return s.isCompressie; }},
      {"resolution", [](const JobSettings &s) { return s.resolution; }},
      {"maxWidthMM", [](const JobSettings &s) { return s.maxWidthMM; }},
      {"noCompressie", [](const JobSettings &s) { return static_cast<int64_t>(s.noCompressie); }},
      {"compressie", [](const JobSettings &s) { return static_cast<int64_t>(s.compressie); }},
      {"silentPrint", [](const JobSettings &s) { return s.silentPrint; }},
      {"cashDrawer", [](const JobSettings &s) { return s.cashDrawer; }},
      {"blankSpace", [](const JobSettings &s) { return s.blankSpace; }},
      {"feedDist", [](const JobSettings &s) { return s.feedDist; }},
      {"cutting", [](const JobSettings &s) { return s.cutting; }},
      {"beeper", [](const JobSettings &s) { return s.beeper; }},
      {"colorPrintModel", [](const JobSettings &s) { return s.colorPrintModel; }},
  };
  // at() throws on a name that is not in the table, so a misspelt field fails its test and cannot
  // pass as 0.
  return fields.at(name)(s);
}

// One PPD plus one option string and the fields they should give. Only the fields named in expect
// are compared, so a case says nothing about the others.
struct SettingsCase {
  const char *name;
  bool with_ppd;                   // false: PPD unset
  std::vector<std::string> ppd;    // PPD lines after the standard header
  std::string options;             // argument 5
  std::vector<std::pair<std::string, int64_t>> expect;
};

void PrintTo(const SettingsCase &c, std::ostream *os) { *os << c.name; }

class Settings : public testing::TestWithParam<SettingsCase> {
 protected:
  // Cases that name no model expect devType 1, so each starts from there whatever ran before.
  void SetUp() override { devType = 1; }
  void TearDown() override {
    devType = 1;
    // The variable belongs to the whole process and would otherwise point later tests at this
    // fixture's file.
    unsetenv("PPD");
  }
  // Runs set_pstops_options as the filter does and returns the settings.
  JobSettings fill(const SettingsCase &c) {
    // The variable is set or removed explicitly, because one inherited from the environment would
    // turn the case without a PPD into one with it.
    if (c.with_ppd)
      setenv("PPD", make_ppd(dir_, c.ppd).c_str(), 1);
    else
      unsetenv("PPD");
    // The filter's arguments in CUPS order: name, job id, user, title, copies, options. 42 and 3
    // come back as jobId and copies in the first case.
    std::vector<std::string> args{"rastertokelvo", "42", "alice", "label", "3", c.options};
    // Holds pointers into the strings of args, so args must neither grow nor be reassigned while
    // argv is in use.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    cups_option_t *options = nullptr;
    // Splits the same text that is passed as argument 5. The list is allocated by CUPS and freed
    // below, once the settings are filled from it.
    const int n = cupsParseOptions(c.options.c_str(), 0, &options);
    JobSettings s{};
    set_pstops_options(&s, argv.data(), n, options);
    cupsFreeOptions(n, options);
    // Compares addresses, not text. As user and title lead into args, which ends with this
    // function, callers may use only the numbers of the returned record.
    EXPECT_EQ(s.user, argv[2]);  // the argument itself, not a copy
    EXPECT_EQ(s.title, argv[3]);
    return s;
  }
  TempDir dir_;
  ScopedLogDir log_;
};

TEST_P(Settings, FillsTheRecord) {
  const SettingsCase &c = GetParam();
  const JobSettings s = fill(c);
  for (const auto &[name, value] : c.expect) EXPECT_EQ(field(s, name), value) << name;
}

// Start of a KVAttr line; a case appends the attribute's name, a slash with a text, and the quoted
// value. The text after the slash has no effect: PrinterModel/a and PrinterModel/Model both select
// a model.
const std::string kKv = "*KVAttr ";

// A PPD of `model` offering Darkness 0 to 15 (default 8) and PrintSpeed 1 to 6 (default 4).
std::vector<std::string> ranged_ppd(int model) {
  // The lowest and highest choices are the ends of the range, and the default is the point that
  // print-darkness 0 stands for. Each side is scaled separately: -50 gives 8 - 4 = 4, 50 gives 8 +
  // 3.5 = 11.5, rounded to 12, and 900 stops at 15. print-speed is turned into inches a second:
  // 5080 is 50.8 mm, so 2; 0 is raised to 1 and 99999 lowered to 6.
  return {"*DefaultPrinterModel: " + std::to_string(model),
          "*OpenUI *Darkness/Darkness: PickOne", "*DefaultDarkness: 8", "*Darkness 0/0: \"\"",
          "*Darkness 8/8: \"\"", "*Darkness 15/15: \"\"", "*CloseUI: *Darkness",
          "*OpenUI *PrintSpeed/Print Speed: PickOne", "*DefaultPrintSpeed: 4", "*PrintSpeed 1/1: \"\"",
          "*PrintSpeed 4/4: \"\"", "*PrintSpeed 6/6: \"\"", "*CloseUI: *PrintSpeed"};
}

// A KVAttr line wins over a PPD default, the last of two KVAttr lines over the first, and a job
// option over the PPD. The 16-bit fields drop the high bits: 70000 - 65536 = 4464 and 65537 -
// 65536 = 1. A PPD that names no limits gives maxWidthMM -1 and the byte thresholds 300000 and
// 64000, whereas no PPD at all leaves the three at 0. At devType 163 print-speed is ignored and
// printSpeed keeps the PPD's 4, though print-darkness still applies.
INSTANTIATE_TEST_SUITE_P(
    Cases, Settings,
    testing::Values(
        SettingsCase{"ArgumentsAndPpdDefaults", true,
                     {"*DefaultResolution: 203dpi", "*DefaultDarkness: 8", "*DefaultPrintSpeed: 4",
                      "*DefaultHorizontal: -16", "*DefaultVertical: 24", "*DefaultMediaTracking: 1",
                      "*DefaultPrintMode: 8", "*DefaultColourDarkness: 9", "*DefaultColorPrintModel: 2",
                      "*DefaultSilentPrint: 1", "*DefaultCashDrawer: 3", "*DefaultBlankSpace: 1",
                      "*DefaultFeedDist: 2", "*DefaultCutting: 2", "*DefaultBeeper: 4",
                      "*DefaultPrinterModel: 164", "*DefaultMaxWidthMM: 72", "*DefaultIsCompressie: 1"},
                     "",
                     {{"jobId", 42}, {"copies", 3}, {"resolution", 203}, {"darkness", 8}, {"printSpeed", 4},
                      {"horizontal", -16}, {"vertical", 24}, {"mediaTracking", 1}, {"printMode", 8},
                      {"colourDarkness", 9}, {"colorPrintModel", 2}, {"silentPrint", 1}, {"cashDrawer", 3},
                      {"blankSpace", 1}, {"feedDist", 2}, {"cutting", 2}, {"beeper", 4}, {"devType", 164},
                      {"maxWidthMM", 72}, {"isCompressie", 1}, {"noCompressie", 300000}, {"compressie", 64000},
                      {"pageWidthMM", 0}, {"pageHeightMM", 0}}},
        SettingsCase{"EveryJobOptionOverridesThePpd", true,
                     {"*DefaultDarkness: 8", "*DefaultPrintSpeed: 4", "*DefaultBeeper: 1"},
                     "Darkness=12 PrintSpeed=2 Horizontal=5 Vertical=6 MediaTracking=2 PrintMode=3 "
                     "ColourDarkness=7 ColorPrintModel=1 SilentPrint=1 CashDrawer=6 BlankSpace=1 FeedDist=4 "
                     "Cutting=1 Beeper=3",
                     {{"darkness", 12}, {"printSpeed", 2}, {"horizontal", 5}, {"vertical", 6},
                      {"mediaTracking", 2}, {"printMode", 3}, {"colourDarkness", 7}, {"colorPrintModel", 1},
                      {"silentPrint", 1}, {"cashDrawer", 6}, {"blankSpace", 1}, {"feedDist", 4}, {"cutting", 1},
                      {"beeper", 3}}},
        SettingsCase{"KvattrModelOverridesDefaultModel", true,
                     {"*DefaultPrinterModel: 161", kKv + "PrinterModel/Model: \"ZPL\""}, "", {{"devType", 162}}},
        SettingsCase{"EveryModelString", true,
                     {kKv + "PrinterModel/a: \"LM20\""}, "", {{"devType", 0}}},
        SettingsCase{"TwoColourModel", true, {kKv + "PrinterModel/a: \"Two_Color_TSPL\""}, "", {{"devType", 193}}},
        SettingsCase{"HxZplModel", true, {kKv + "PrinterModel/a: \"KV_HX_ZPL\""}, "", {{"devType", 191}}},
        SettingsCase{"LowerCaseModelStringIgnored", true,
                     {"*DefaultPrinterModel: 163", kKv + "PrinterModel/a: \"tspl\""}, "", {{"devType", 163}}},
        SettingsCase{"LastKvattrWins", true,
                     {kKv + "PrinterModel/a: \"TSPL\"", kKv + "PrinterModel/b: \"ESC\""}, "", {{"devType", 164}}},
        SettingsCase{"NegativeModelWraps", true, {"*DefaultPrinterModel: -1"}, "", {{"devType", 4294967295}}},
        SettingsCase{"NoMaxWidthMeansMinusOne", true, {"*DefaultDarkness: 8"}, "",
                     {{"maxWidthMM", -1}, {"devType", 1}}},
        SettingsCase{"KvattrWidthAndCompressionOverrideDefaults", true,
                     {"*DefaultMaxWidthMM: 104", "*DefaultIsCompressie: 0", kKv + "PrinterMaxWidthMM/w: \"48\"",
                      kKv + "CompressiePrint/c: \"1\"", kKv + "NoCompressie/n: \"500000\"",
                      kKv + "Compressie/c: \"100000\"", kKv + "Unknown/u: \"7\""},
                     "",
                     {{"maxWidthMM", 48}, {"isCompressie", 1}, {"noCompressie", 500000}, {"compressie", 100000}}},
        SettingsCase{"OptionOverridesPpdDarkness", true, {"*DefaultDarkness: 8"}, "Darkness=12", {{"darkness", 12}}},
        SettingsCase{"LowerCaseOptionIgnored", true, {"*DefaultDarkness: 8"}, "darkness=12", {{"darkness", 8}}},
        SettingsCase{"PageSizeOptionStoresNothing", true, {"*DefaultPageSize: w288h432"},
                     "PageSize=w576h864 media=w576h864",
                     {{"pageWidthMM", 0}, {"pageHeightMM", 0}, {"darkness", 0}}},
        SettingsCase{"SixteenBitFieldsKeepLowBits", true, {"*DefaultPrintSpeed: 65537"}, "Darkness=70000",
                     {{"darkness", 4464}, {"printSpeed", 1}}},
        SettingsCase{"NumbersParsedAsAtoi", true,
                     {"*DefaultDarkness: abc", "*DefaultPrintSpeed: \" 12xyz\"", "*DefaultCutting: 99999999999",
                      "*DefaultBeeper: -99999999999"},
                     "Vertical=+7mm",
                     {{"darkness", 0}, {"printSpeed", 12}, {"cutting", INT_MAX}, {"beeper", INT_MIN},
                      {"vertical", 7}}},
        SettingsCase{"UnknownOptionsIgnored", true, {"*DefaultDarkness: 8"},
                     "job-uuid=urn:uuid:1 finishings=3 number-up=1 Resolution=600dpi",
                     {{"darkness", 8}, {"resolution", 0}}},
        // IPP's print-darkness (0 the default, each side scaled to its end) and print-speed
        // (1/100 mm a second) on the PPD's ranges, unless the job gives Darkness or PrintSpeed.
        SettingsCase{"IppDarkest", true, ranged_ppd(161), "print-darkness=100 print-speed=5080",
                     {{"darkness", 15}, {"printSpeed", 2}}},
        SettingsCase{"IppLightest", true, ranged_ppd(161), "print-darkness=-100 print-speed=0",
                     {{"darkness", 0}, {"printSpeed", 1}}},
        SettingsCase{"IppBetween", true, ranged_ppd(161), "print-darkness=-50 print-speed=99999",
                     {{"darkness", 4}, {"printSpeed", 6}}},
        SettingsCase{"IppDefault", true, ranged_ppd(162), "print-darkness=0",
                     {{"darkness", 8}, {"printSpeed", 4}}},
        SettingsCase{"IppBeyondItsRange", true, ranged_ppd(161), "print-darkness=900",
                     {{"darkness", 15}}},
        SettingsCase{"JobOptionsWinOverIpp", true, ranged_ppd(161),
                     "print-darkness=100 Darkness=3 print-speed=15240 PrintSpeed=2",
                     {{"darkness", 3}, {"printSpeed", 2}}},
        SettingsCase{"IppSpeedNotForSpeedLevels", true, ranged_ppd(163), "print-darkness=50 print-speed=5080",
                     {{"darkness", 12}, {"printSpeed", 4}}},
        SettingsCase{"IppWithoutTheOption", true, {"*DefaultPrinterModel: 164"}, "print-darkness=100 print-speed=5080",
                     {{"darkness", 0}, {"printSpeed", 0}}},
        SettingsCase{"NoPpd", false, {}, "Darkness=3 Cutting=2",
                     {{"devType", 1}, {"maxWidthMM", 0}, {"noCompressie", 0}, {"compressie", 0}, {"darkness", 3},
                      {"cutting", 2}, {"resolution", 0}}}),
    [](const testing::TestParamInfo<SettingsCase> &info) { return std::string(info.param.name); });

TEST_F(Settings, MissingPpdFileKeepsModelAndLogsIt) {
  // Starts from 163 and not the fixture's 1, to show that the number survives when the file cannot
  // be opened. maxWidthMM then stays 0, as with no PPD, and does not become the -1 of a PPD
  // without a limit.
  devType = 163;
  setenv("PPD", dir_.file("absent.ppd").c_str(), 1);
  char *argv[] = {const_cast<char *>("rastertokelvo"), const_cast<char *>("1"), const_cast<char *>("u"),
                  const_cast<char *>("t"), const_cast<char *>("1"), const_cast<char *>("")};
  JobSettings s{};
  set_pstops_options(&s, argv, 0, nullptr);
  EXPECT_EQ(devType, 163u);
  EXPECT_EQ(s.maxWidthMM, 0);
  const auto lines = log_messages(log_.log());
  // Both the failure and the path that was tried must be logged, so that the log alone shows which
  // file is absent.
  EXPECT_THAT(lines, testing::Contains("can't param ppdfile"));
  EXPECT_THAT(lines, testing::Contains("PPD=" + dir_.file("absent.ppd")));
}

TEST_F(Settings, FirstOfTwoSameNamedOptionsWins) {
  setenv("PPD", make_ppd(dir_, {"*DefaultDarkness: 8"}).c_str(), 1);
  char *argv[] = {const_cast<char *>("rastertokelvo"), const_cast<char *>("1"), const_cast<char *>("u"),
                  const_cast<char *>("t"), const_cast<char *>("1"), const_cast<char *>("")};
  // Built by hand because cupsParseOptions replaces an earlier option of the same name and so
  // would not pass both on.
  cups_option_t options[] = {{const_cast<char *>("Darkness"), const_cast<char *>("5")},
                             {const_cast<char *>("Darkness"), const_cast<char *>("9")}};
  JobSettings s{};
  set_pstops_options(&s, argv, 2, options);
  EXPECT_EQ(s.darkness, 5);
  const auto lines = log_messages(log_.log());
  // Each entry is logged with its index, counted from 0, also the one that loses. The separator is
  // the ideographic comma, not an ASCII one, and must match exactly.
  EXPECT_THAT(lines, testing::Contains("0、Darkness:5"));
  EXPECT_THAT(lines, testing::Contains("1、Darkness:9"));
  EXPECT_THAT(lines, testing::Contains("User Choose Darkness:5"));
}

struct NumberCase {
  const char *text;
  int32_t value;
};

// Writing a null char pointer to a stream is undefined, so null is replaced with a word here and
// in the failure message below.
void PrintTo(const NumberCase &c, std::ostream *os) { *os << (c.text ? c.text : "null"); }

class Numbers : public testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, ParseAsAtoiWithinRange) {
  EXPECT_EQ(parse_int(GetParam().text), GetParam().value) << (GetParam().text ? GetParam().text : "null");
}

// Leading blanks and one sign are accepted, and reading stops at the first character that is not a
// digit: "203dpi" gives 203, a lone "-" gives 0. Where atoi would be undefined, values are held at
// the ends of the range: 2147483648, one past INT_MAX, gives INT_MAX.
INSTANTIATE_TEST_SUITE_P(Texts, Numbers,
                         testing::Values(NumberCase{"12", 12}, NumberCase{"  -7x", -7}, NumberCase{"+5", 5},
                                         NumberCase{"\t\n 3", 3}, NumberCase{"203dpi", 203}, NumberCase{"abc", 0},
                                         NumberCase{"", 0}, NumberCase{"-", 0}, NumberCase{nullptr, 0},
                                         NumberCase{"2147483647", INT_MAX}, NumberCase{"2147483648", INT_MAX},
                                         NumberCase{"-2147483648", INT_MIN}, NumberCase{"-99999999999999999999", INT_MIN},
                                         NumberCase{"99999999999999999999", INT_MAX}));

// 5000000000 comes through whole, where parse_int would stop at 2147483647. That expected value
// needs a 64-bit long.
TEST(Numbers, LongParsingForByteThresholds) {
  EXPECT_EQ(parse_long("500000"), 500000);
  EXPECT_EQ(parse_long("5000000000"), 5000000000L);
  EXPECT_EQ(parse_long("999999999999999999999"), LONG_MAX);
  EXPECT_EQ(parse_long("x"), 0);
}

}  // namespace

// Each model's PPD name selects its model number, from any number the PPD defaulted to.
TEST_F(Settings, EveryModelNameSelectsItsNumber) {
  for (const kelvo::Model &m : kelvo::models()) {
    // The default 165 belongs to no model, so a name that is not recognised leaves a number that
    // differs from m.dev_type. It also replaces the number left by the round before, as devType is
    // not reset between rounds.
    const SettingsCase c{m.ppd_name, true,
                         {"*DefaultPrinterModel: 165", kKv + "PrinterModel/Model: \"" + m.ppd_name + "\""}, "", {}};
    fill(c);
    EXPECT_EQ(devType, m.dev_type) << m.ppd_name;
  }
}
