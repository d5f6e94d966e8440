// Printer replies as a host application sees them through getJsonString: the status, the
// identifiers, the error flag and the JSON members of every group's replies, the decoder's
// handling of damaged and foreign frames, and the JSON-wrapped input path.
#include <functional>

#include "devmgmt/reply_fixture.h"

namespace kelvo::test {
namespace {

struct ReplyCase {
  // Becomes the test's name, so it must be unique and hold only letters and digits.
  const char *name;
  uint32_t odm;
  uint8_t type, cmd, subCmd;
  // The data behind the inner header. Numbers have their low byte first: 0x2D 0x04 is 1069, shown
  // as a paper length of 106.9.
  Bytes data;
  // In this table 0 is a reply kept quiet, 1 one that was analysed, 2 one refused for its type or
  // content, and 3 one whose command has no analysis.
  uint32_t status;
  // Compared in order, so the members must be listed as the reply writes them.
  Members json;                         // expected members; none means the text "{}"
  // Runs after the variant, decoder and connection flags are set and before the frame is fed.
  std::function<void()> setup = {};     // state the reply is analysed against
};

// The three items read 266, 1000 and 1, which the battery replies show as 2.66, 100.0 and 1. This
// and the constants below must stay above kReplies, since objects of one file are initialised from
// top to bottom.
const Bytes kBattery = cat({item(1, Bytes{0x0A, 0x01}), item(2, Bytes{0xE8, 0x03}), item(3, Bytes{0x01})});
const std::string kIdentity = R"({"DevName":"K1","Firmware":"1.0","HWVer":"A","SN":"SN9"})";
const std::string kIdentityMaker = R"({"DevName":"K1","Firmware":"1.0","HWVer":"A","SN":"SN9","Manufacturer":"Acme"})";
// The members the printer sent stay in front in the analysed identity; the renamed copies and the
// maker follow them.
const Members kIdentityOriginal = {{"DevName", "K1"}, {"Firmware", "1.0"}, {"HWVer", "A"}, {"SN", "SN9"}};
// Takes its first list by value and appends to that copy, so the shared constant is not changed.
Members with(Members m, const Members &more) {
  m.insert(m.end(), more.begin(), more.end());
  return m;
}
// Sets the counters from which the progress is worked out: 512 of 2048 gives 0.250 and 1 of 3
// gives 0.333. A total of 0 gives 0.000 and no division.
void download_at(uint32_t sent, uint32_t total) {
  fileAllLength = total;
  fileCurrentLength = sent;
}

// Many commands appear twice, once with the type they accept and once with another, which gives
// status 2. A download step of group 2 reports its state and progress even then. Texts are limited
// by their JSON form: a byte 0x01 is written as a six-character escape, so 675 of them take 4050
// characters and fit, while 1000 take 6000 and the reply is refused.
const ReplyCase kReplies[] = {
    // Group 1: texts, numbers, lists, fixed fields, copies.
    {"Firmware", 28, kAnswer, 1, 11, text_bytes("V1.2"), 1, {{"firmware", "V1.2"}}},
    {"FirmwareWrongType", 28, 0x22, 1, 11, text_bytes("V1.2"), 2, {}},
    {"Name", 28, kAnswer, 1, 8, text_bytes("Desk\0junk"), 1, {{"devName", "Desk"}}},
    {"Battery", 28, kAnswer, 1, 14, kBattery, 1,
     {{"batteryVoltage", "2.66"}, {"batteryPercent", "100.0"}, {"batteryState", "1"}}},
    {"BatteryReport", 28, kReport, 1, 15, kBattery, 1,
     {{"batteryVoltage", "2.66"}, {"batteryPercent", "100.0"}, {"batteryState", "1"}}},
    {"BatteryReportAsAnswer", 28, kAnswer, 1, 15, kBattery, 2, {}},
    {"ListItemPastTheEnd", 28, kAnswer, 1, 14, cat({item(1, Bytes{0x0A, 0x01}), Bytes{2, 0x05, 0x00, 0xE8}}), 2, {}},
    {"ListLengthCutOff", 28, kAnswer, 1, 14, cat({item(3, Bytes{0x01}), Bytes{2, 0x05}}), 2, {}},
    {"ListTagAlone", 28, kAnswer, 1, 14, cat({item(3, Bytes{0x01}), Bytes{2}}), 2, {}},
    {"ListUnknownTagAndEmptyValue", 28, kAnswer, 1, 10, cat({item(9, Bytes{1, 2}), item(3, Bytes{})}), 1,
     {{"powerMode", "0"}}},
    {"ModelNumbersInFull", 28, kAnswer, 1, 4,
     cat({item(1, Bytes{0xFF, 0xFF, 0xFF, 0xFF}), item(2, Bytes{0x10, 0x27, 0, 0}), item(3, Bytes{0xCB, 0x00}),
          item(4, Bytes{0x40, 0x06})}),
     1, {{"devProdType", "-1"}, {"supportPaperSize", "10000"}, {"dpi", "203"}, {"widthMaxDot", "1600"}}},
    {"Hardware", 28, kAnswer, 1, 10,
     cat({item(1, "H2"), item(2, "chip"), item(3, Bytes{2}), item(4, Bytes{0x88, 0x13})}), 1,
     {{"hwVer", "H2"}, {"mcuChip", "chip"}, {"powerMode", "2"}, {"powerVoltage", "5000"}}},
    {"Temperature", 28, kAnswer, 1, 16, Bytes{0x2D, 0x01}, 1, {{"devTemp", "30.1"}}},
    {"TemperatureReport", 28, kReport, 1, 17, Bytes{0x2D, 0x01}, 1, {{"devTemp", "30.1"}}},
    {"TemperatureReportAsAnswer", 28, kAnswer, 1, 17, Bytes{0x2D, 0x01}, 2, {}},
    {"PowerOffTimeBeyondFourBytes", 28, kAnswer, 1, 12, Bytes{0x2C, 0x01, 0, 0, 0x77}, 1,
     {{"devAutoPowerOffTime", "300"}}},
    {"PrintState", 28, kAnswer, 1, 19, cat({item(1, Bytes{0x82, 0x00}), item(2, Bytes{1})}), 1,
     {{"printStatus", "130"}, {"batteryPowerStatus", "1"}}},
    {"PrintStateReport", 28, kReport, 1, 18, cat({item(2, Bytes{0})}), 1, {{"batteryPowerStatus", "0"}}},
    {"BufferReport", 28, kReport, 1, 31, cat({item(1, Bytes{0x00, 0x04}), item(2, Bytes{0})}), 1,
     {{"devBuff", "1024"}, {"printStatus", "0"}}},
    {"Reset", 28, kAnswer, 1, 20, {}, 1, {}},
    {"OtaPath", 28, kAnswer, 1, 0x23, text_bytes("/ota"), 1, {{"otaPath", "/ota"}}},
    {"Button", 28, kAnswer, 1, 0x51, Bytes{1, 0, 3, 200}, 1,
     {{"btn", "1"}, {"btnState", "0"}, {"longClick", "3"}, {"shortClick", "200"}}},
    {"ButtonFunction", 28, kAnswer, 1, 0x53, Bytes{1, 7}, 1, {{"btnState", "1"}, {"btnFunction", "7"}}},
    {"PrinterJson", 28, kAnswer, 1, 5, text_bytes(R"({"maxPx":"384"})"), 1, {{"maxPx", "384"}}},
    {"IdentityKelvoUnder28", 28, kAnswer, 1, 3, text_bytes(kIdentity), 1,
     with(kIdentityOriginal, {{"devName", "K1"}, {"firmware", "1.0"}, {"hwVer", "A"}, {"sn", "SN9"},
                              {"manufacturer", "Kelvo"}})},
    {"IdentityEmptyMakerUnder27", 27, kAnswer, 1, 3, text_bytes(kIdentity), 1,
     with(kIdentityOriginal, {{"devName", "K1"}, {"firmware", "1.0"}, {"hwVer", "A"}, {"sn", "SN9"},
                              {"manufacturer", ""}})},
    {"IdentityWithMaker", 27, kAnswer, 1, 3, text_bytes(kIdentityMaker), 1,
     with(kIdentityOriginal, {{"Manufacturer", "Acme"}, {"devName", "K1"}, {"firmware", "1.0"}, {"hwVer", "A"},
                              {"sn", "SN9"}, {"manufacturer", "Acme"}})},
    // Group 2: download states, also on failure.
    {"DownloadStartAccepted", 28, kAnswer, 2, 1, Bytes{1, 0}, 1, {{"downFileState", "1"}, {"downFileProgress", "0.000"}}},
    {"DownloadStartState4", 28, kAnswer, 2, 1, Bytes{2, 0}, 1, {{"downFileState", "4"}, {"downFileProgress", "0.000"}}},
    {"DownloadStartRefused", 28, kAnswer, 2, 1, Bytes{7, 1}, 2, {{"downFileState", "263"}, {"downFileProgress", "0.000"}}},
    {"DownloadStartWrongType", 28, 0x22, 2, 1, Bytes{1, 0}, 2, {{"downFileState", "6"}, {"downFileProgress", "0.000"}}},
    {"DownloadPart", 28, kAnswer, 2, 3, Bytes{1, 0}, 1, {{"downFileState", "2"}, {"downFileProgress", "0.250"}},
     [] { download_at(512, 2048); }},
    {"DownloadPartResend", 28, kAnswer, 2, 3, Bytes{3, 0}, 1, {{"downFileState", "6"}, {"downFileProgress", "0.333"}},
     [] { download_at(1, 3); }},
    {"DownloadPartWrongType", 28, kReport, 2, 3, Bytes{1, 0}, 2, {{"downFileState", "6"}, {"downFileProgress", "0.500"}},
     [] { download_at(5, 10); }},
    {"DownloadPartWithoutDownload", 28, kAnswer, 2, 3, Bytes{1, 0}, 1,
     {{"downFileState", "2"}, {"downFileProgress", "0.000"}}},
    {"DownloadEnd", 28, kAnswer, 2, 2, {}, 1, {{"downFileState", "3"}, {"downFileProgress", "1.000"}}},
    {"DownloadEndWrongType", 28, 0x20, 2, 2, {}, 2, {{"downFileState", "6"}, {"downFileProgress", "1.000"}}},
    {"DownloadOtherCommand", 28, kAnswer, 2, 4, {}, 3, {}},
    // Group 3: Wi-Fi.
    {"WifiNetwork", 28, kAnswer, 3, 7,
     cat({item(1, Bytes{0xC0, 0xA8, 0x01, 0x64}), item(2, Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}),
          item(3, Bytes{255, 255, 255, 0}), item(4, Bytes{192, 168, 1}), item(5, Bytes{0x50, 0x00}),
          item(6, Bytes{1})}),
     1,
     {{"ip", "192.168.1.100"}, {"mac", "0:1a:2b:3c:4d:5e"}, {"netmask", "255.255.255.0"}, {"gateway", "192.168.1.0"},
      {"port", "80"}, {"DHCP", "1"}}},
    {"WifiLoginLongTextCut", 28, kAnswer, 3, 6, cat({item(1, std::string(300, 's')), item(2, "pw")}), 1,
     {{"ssid", std::string(199, 's')}, {"pwd", "pw"}}},
    {"WifiLoginText199Kept", 28, kAnswer, 3, 6, cat({item(1, std::string(199, 's'))}), 1, {{"ssid", std::string(199, 's')}}},
    {"WifiScan", 28, kAnswer, 3, 1, {}, 1, {}},
    {"WifiWillDisconnect", 28, kReport, 3, 8, Bytes{1}, 1, {{"wifiWillDisconnect", "1"}}},
    // Group 4: Bluetooth.
    {"BleName", 28, kAnswer, 4, 1, text_bytes("KV-BLE"), 1, {{"btName", "KV-BLE"}}},
    {"BleVersion", 28, kAnswer, 4, 9, text_bytes("5.0"), 1, {{"btVer", "5.0"}}},
    {"BleBaudRate", 28, kAnswer, 4, 7, Bytes{0x00, 0xC2, 0x01, 0x00}, 1, {{"btUartBaudRate", "115200"}}},
    {"BleWillDisconnect", 28, kReport, 4, 12, Bytes{1}, 1, {{"bluetoothWillDisconnect", "1"}}},
    {"BleState", 28, kAnswer, 4, 13, cat({item(1, Bytes{1}), item(2, Bytes{0})}), 1,
     {{"bleConnectState", "1"}, {"bleCommunicationEnable", "0"}}},
    {"BleSetName", 28, kAnswer, 4, 2, {}, 1, {}},
    // Group 5: print settings and actions.
    {"Colour", 28, kAnswer, 5, 1, Bytes{7, 255, 0, 16, 0, 128}, 1,
     {{"supportColourful", "1"}, {"colorR", "255"}, {"colorG", "0"}, {"colorB", "16"}, {"supportGray", "0"},
      {"colorGray", "128"}}},
    {"Darkness", 28, kAnswer, 5, 3, Bytes{12, 8}, 1, {{"coarseDarkness", "12"}, {"fineDarkness", "8"}}},
    {"Speed", 28, kAnswer, 5, 6, Bytes{3}, 1, {{"printSpeed", "3"}}},
    {"PrintHead", 28, kAnswer, 5, 15, cat({item(1, Bytes{2}), item(2, "TPH-1")}), 1,
     {{"tphFactory", "2"}, {"tphModel", "TPH-1"}}},
    {"Paper", 28, kAnswer, 5, 16, Bytes{0x01, 0x2D, 0x04}, 1, {{"paperType", "1"}, {"paperLength", "106.9"}}},
    {"PaperLearning", 28, kAnswer, 5, 18, Bytes{1, 2, 0, 0xF5, 0x01}, 1,
     {{"paperLearnState", "1"}, {"paperType", "2"}, {"paperHaveCarbonRibbon", "0"}, {"paperHeight", "50.1"}}},
    {"LackPaper", 28, kAnswer, 5, 20, Bytes{1, 0, 1}, 1,
     {{"correlationLackPaper", "1"}, {"reflexLackPaper", "0"}, {"FrontOptocouplerLackPaper", "1"}}},
    {"BadSpots", 28, kAnswer, 5, 21, Bytes{1, 0x2C, 0x01}, 1, {{"badSpotDetection", "1"}, {"badSpotNumber", "300"}}},
    {"Mileage", 28, kAnswer, 5, 23, Bytes{0x39, 0x30}, 1, {{"printMileage", "1234.5"}}},
    {"PaperTypeReport", 28, kReport, 5, 29, Bytes{2}, 1, {{"paperType", "2"}}},
    {"PaperTypeReportAsAnswer", 28, kAnswer, 5, 29, Bytes{2}, 2, {}},
    {"TaskStateReport", 28, kReport, 5, 31, Bytes{4}, 1, {{"printTaskState", "4"}}},
    {"BusyState", 28, kAnswer, 5, 0x20, Bytes{1}, 1, {{"printerBusyState", "1"}}},
    {"CuttingAlert", 28, kAnswer, 5, 0x24, Bytes{1}, 1, {{"getManualCuttingAlert", "1"}}},
    {"ImageStartQuiet", 28, kAnswer, 5, 11, {}, 0, {}},
    {"ImageDataQuietWhateverType", 28, 0x42, 5, 13, {}, 0, {}},
    {"PrintGroupNotHandled", 28, kAnswer, 5, 2, {}, 3, {}},
    {"PrintGroupNotHandledWrongType", 28, kReport, 5, 22, {}, 2, {}},
    {"PrintGroupUnknown", 28, kAnswer, 5, 5, {}, 3, {}},
    // Group 7: NFC.
    {"NfcReport", 28, kReport, 7, 1, cat({item(1, Bytes{1}), item(2, "TAG"), item(3, Bytes{0x10, 0x00})}), 1,
     {{"NFCStatus", "1"}, {"NFCCode", "TAG"}, {"NFCMileage", "16"}}},
    {"NfcAnswerWrongType", 28, kReport, 7, 2, cat({item(1, Bytes{1})}), 2, {}},
    // Group 8: ODM type 30 only.
    {"CustomUnder28", 28, kAnswer, 8, 4, Bytes{1, 2, 1}, 3, {}},
    {"CustomUnder30", 30, kAnswer, 8, 4, Bytes{1, 2, 1}, 1,
     {{"btn", "1"}, {"clickType", "2"}, {"getCustomPrintEnableState", "1"}}},
    {"CustomTimeFormat", 30, kAnswer, 8, 6, Bytes{1, 2, 3, 4}, 1,
     {{"btn", "1"}, {"clickType", "2"}, {"timeAccuracy", "3"}, {"timeSeparation", "4"}}},
    {"CustomOffset", 30, kAnswer, 8, 8, Bytes{1, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF}, 1,
     {{"btn", "1"}, {"clickType", "2"}, {"offsetSign", "1"}, {"offsetValue", "-1"}}},
    {"CustomEnable", 30, kAnswer, 8, 1, Bytes{1}, 1, {{"setOfflinePrintEnableState", "1"}}},
    {"CustomDownloadStart", 30, kAnswer, 8, 9, Bytes{3}, 1,
     {{"downCustomPrintState", "5"}, {"downCustomPrintProgress", "0.000"}}},
    {"CustomDownloadPart", 30, kAnswer, 8, 11, Bytes{2}, 1,
     {{"downCustomPrintState", "7"}, {"downCustomPrintProgress", "0.000"}}, [] { download_at(0, 0); }},
    {"CustomDownloadPartFailed", 30, kAnswer, 8, 11, Bytes{9}, 2, {}},
    {"CustomDownloadEnd", 30, kAnswer, 8, 10, {}, 1,
     {{"downCustomPrintState", "3"}, {"downCustomPrintProgress", "1.000"}}},
    {"CustomDownloadWrongType", 30, kReport, 8, 9, Bytes{1}, 2, {}},
    {"CustomOther", 30, kAnswer, 8, 12, {}, 3, {}},
    {"UnknownGroupUnder30", 30, kAnswer, 9, 1, {}, 3, {}},
    {"UnknownGroup", 28, kAnswer, 9, 1, {}, 3, {}},
    // Encrypted replies of ODM type 163.
    {"EncryptedFirmware", 163, kAnswer, 1, 11, text_bytes("E-1.0"), 1, {{"firmware", "E-1.0"}}},
    {"EncryptedIdentityNoMaker", 163, kAnswer, 1, 3, text_bytes(kIdentity), 1,
     with(kIdentityOriginal, {{"devName", "K1"}, {"firmware", "1.0"}, {"hwVer", "A"}, {"sn", "SN9"},
                              {"manufacturer", ""}})},
    // A text whose JSON form would not fit the record: refused, not cut.
    {"JsonTooLarge", 28, kAnswer, 1, 11, Bytes(1000, 0x01), 2, {}},
    {"JsonJustFits", 28, kAnswer, 1, 11, Bytes(675, 0x01), 1, {{"firmware", std::string(675, '\x01')}}},
};

// GoogleTest finds this function by the argument's namespace and prints the case's name instead of
// the bytes of the struct.
void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

class Replies : public ReplyTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, ReachTheHostAsStatusAndJson) {
  const ReplyCase &c = GetParam();
  setODMType(c.odm);
  // Comes after setODMType, because the byte a frame begins with depends on the variant: type 163
  // has no 0xA3 0x1E prefix.
  HAL_KVDecodeReset();
  mark_connected();
  if (c.setup) c.setup();
  // Only type 163 gets its inner block encrypted; the expected members are the same kind as for
  // plain replies.
  const Bytes frame = reply_frame(c.odm, c.type, c.cmd, c.subCmd, c.data, {.encrypted = c.odm == 163});
  const Result r = feed(frame);
  // Nothing may be reported before the frame's last byte, so a host can call getJsonString for
  // each byte as it arrives.
  EXPECT_TRUE(r.earlierQuiet);
  EXPECT_EQ(r.status, c.status);
  // The error flag goes with statuses 2 and 3. A quiet reply with status 0 is not an error.
  EXPECT_EQ(r.isError, c.status >= 2 ? 1 : 0);
  // The identifiers are those of the frame for refused and unhandled replies too, so a host can
  // tell which command failed.
  EXPECT_EQ(r.cmd, c.cmd);
  EXPECT_EQ(r.subCmd, c.subCmd);
  EXPECT_EQ(r.replyType, c.type);
  // The text itself is compared here, because members() would give an empty list for an empty
  // object however it is written.
  if (c.json.empty()) {
    EXPECT_EQ(r.json, "{}");
  } else {
    EXPECT_EQ(members(r.json), c.json) << r.json;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryGroup, Replies, testing::ValuesIn(kReplies),
                         [](const testing::TestParamInfo<ReplyCase> &i) { return std::string(i.param.name); });

using ReplyEntry = ReplyTest;

// The host gets cJSON's formatted text, and only with the byte that completes the frame.
TEST_F(ReplyEntry, FormattedTextWithTheLastCrcByte) {
  const Bytes frame = reply_frame(28, kAnswer, 1, 11, {});
  // Two prefix bytes, variant, flag byte, two length bytes, five bytes of inner header and four of
  // CRC make 15 when there is no data.
  ASSERT_EQ(frame.size(), 15u);
  // The outer length 0x05 0x00 counts the inner header alone. The inner block starts at 0x21 with
  // type, command, subcommand and a data length of 0.
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 11), (Bytes{0xA3, 0x1E, 0x1C, 0x00, 0x05, 0x00, 0x21, 0x01, 0x0B, 0x00, 0x00}));
  Result r = feed(frame);
  EXPECT_TRUE(r.earlierQuiet);
  EXPECT_EQ(r.status, 1u);
  // An empty text still gives its member, with an empty value, in cJSON's tab-indented form.
  EXPECT_EQ(r.json, "{\n\t\"firmware\":\t\"\"\n}");

  r = feed(reply_frame(28, kAnswer, 4, 1, text_bytes("KV")));
  EXPECT_EQ(r.json, "{\n\t\"btName\":\t\"KV\"\n}");
}

// A dropped frame reports nothing and leaves the identifiers of the last completed frame.
TEST_F(ReplyEntry, DamagedFramesAreDroppedSilently) {
  // Command 4/9 leaves identifiers that the damaged frames do not carry, as those are 1/11.
  // Finding 4 and 9 afterwards shows that a dropped frame did not touch them.
  ASSERT_EQ(feed(reply_frame(28, kAnswer, 4, 9, text_bytes("1"))).status, 1u);
  struct Damage {
    const char *what;
    Bytes bytes;
    uint8_t error;  // decoder error left behind (0: none set)
  };
  Bytes longFrame = {0xA3, 0x1E, 0x1C, 0x00, 0x03, 0x08};  // length 2051
  // Adds the announced 2051 bytes and a CRC. The filler 0x21 is not the first prefix byte, so no
  // new frame can begin inside it.
  longFrame.resize(longFrame.size() + 2051 + 4, 0x21);
  // Kept as a variable because the case with the lost byte takes both iterators from it.
  const Bytes plain = reply_frame(28, kAnswer, 1, 11, text_bytes("x"));
  // The first three cases are recognised as frames and then rejected, which leaves an error
  // number. The last three never match the start of a frame: a second 0xA3 is not taken as a new
  // beginning, so that whole frame is lost.
  const Damage damages[] = {
      {"wrong CRC", reply_frame(28, kAnswer, 1, 11, text_bytes("x"), {.badCrc = true}), 3},
      {"other seed", reply_frame(28, kAnswer, 1, 11, text_bytes("x"), {.altSeed = true}), 3},
      {"length 2051", longFrame, 5},
      {"other ODM type", reply_frame(27, kAnswer, 1, 11, text_bytes("x")), 0},
      {"lost prefix byte", Bytes(plain.begin() + 1, plain.end()), 0},
      {"doubled first byte", cat({Bytes{0xA3}, reply_frame(28, kAnswer, 1, 11, text_bytes("x"))}), 0},
  };
  for (const Damage &d : damages) {
    // Cleared for each case, so a number found afterwards was set by this frame and not by the one
    // before.
    gstKVCmdDecodeInfo.error = 0;
    const Result r = feed(d.bytes);
    EXPECT_TRUE(r.earlierQuiet) << d.what;
    EXPECT_EQ(r.status, 0u) << d.what;
    EXPECT_EQ(r.isError, 0) << d.what;
    EXPECT_EQ(r.json, "{}") << d.what;
    EXPECT_EQ(r.cmd, 4) << d.what;
    EXPECT_EQ(r.subCmd, 9) << d.what;
    EXPECT_EQ(r.replyType, kAnswer) << d.what;
    // Bit 0 marks a complete frame waiting to be analysed.
    EXPECT_EQ(gstKVCmdDecodeInfo.flags & 1, 0) << d.what;
    EXPECT_EQ(gstKVCmdDecodeInfo.error, d.error) << d.what;
    // The decoder waits for the next frame, which arrives whole.
    EXPECT_EQ(feed(reply_frame(28, kAnswer, 4, 9, text_bytes("1"))).status, 1u) << d.what;
  }
}

// Noise between frames is skipped; ODM type 31 checks with its own seed.
TEST_F(ReplyEntry, NoiseBetweenFramesAndTheSecondSeed) {
  // The variant comes first, then the decoder reset, so the decoder waits for frames of type 31.
  setODMType(31);
  HAL_KVDecodeReset();
  mark_connected();
  // The noise holds 0x1E, the second prefix byte, which must not start a frame without 0xA3 before
  // it.
  const Bytes stream = cat({Bytes{0x00, 0x55, 0x1E}, reply_frame(31, kAnswer, 4, 9, text_bytes("1")), Bytes{0x00},
                            reply_frame(31, kAnswer, 1, 11, text_bytes("2"))});
  std::vector<std::string> texts;
  for (uint8_t b : stream) {
    const KVReceivePack p = getJsonString(b);
    // The bytes that complete no frame give status 0, so one text is collected for each of the two
    // frames.
    if (p.status != 0) texts.push_back(p.json);
    freeReceivePack(p);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"{\n\t\"btVer\":\t\"1\"\n}", "{\n\t\"firmware\":\t\"2\"\n}"}));
  // For type 31 the fixture's altSeed selects the ordinary seed, so this frame fails its check and
  // is dropped.
  EXPECT_EQ(feed(reply_frame(31, kAnswer, 1, 11, text_bytes("x"), {.altSeed = true})).status, 0u);
}

// An inner block of length 0 has no header: its CRC bytes are read and the frame is dropped, even
// when they equal the checksum of the frame before.
TEST_F(ReplyEntry, EmptyInnerBlockIsNeverDelivered) {
  const Bytes before = reply_frame(28, kAnswer, 4, 9, text_bytes("1"));
  ASSERT_EQ(feed(before).status, 1u);
  // The last four bytes of a frame are its CRC, here the checksum the decoder has just computed
  // and might still hold.
  const Bytes crcBefore(before.end() - 4, before.end());
  for (const Bytes &crc : {crcBefore, Bytes{0, 0, 0, 0}}) {
    // Prefix, variant 28 and flag byte, then a length of 0, followed directly by the CRC.
    const Result r = feed(cat({Bytes{0xA3, 0x1E, 0x1C, 0x00, 0x00, 0x00}, crc}));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(gstKVCmdDecodeInfo.flags & 1, 0);
    // State 0 is the wait for a new frame: the four CRC bytes were consumed and did not leave the
    // decoder in the middle.
    EXPECT_EQ(gstKVCmdDecodeInfo.state, 0);
  }
  // A whole frame right afterwards still gets through.
  EXPECT_EQ(feed(reply_frame(28, kAnswer, 1, 11, text_bytes("2"))).status, 1u);
}

// The decode record after completion: the data at the front, zeros behind; a reply without data
// leaves it empty; a data length that does not fit leaves the inner header in front.
TEST_F(ReplyEntry, DecodeRecordAfterCompletion) {
  // Fed to the decoder directly, so the frame stays in the record until HAL_KV_AckToAPP_Process
  // takes it over.
  for (uint8_t b : reply_frame(28, kAnswer, 1, 11, text_bytes("ABCDEFGH"))) HAL_KV_Packet_Decode(b);
  ASSERT_EQ(HAL_KV_AckToAPP_Process(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(gstKVCmdDecodeInfo.data)), "ABCDEFGH");
  // A frame is handed over once; the second call finds nothing waiting and returns 0.
  EXPECT_EQ(HAL_KV_AckToAPP_Process(), 0u);

  for (uint8_t b : reply_frame(28, kAnswer, 3, 1, {})) HAL_KV_Packet_Decode(b);
  ASSERT_EQ(HAL_KV_AckToAPP_Process(), 1u);
  // The eight letters of the previous reply must not show through in a reply that has no data.
  EXPECT_EQ(gstKVCmdDecodeInfo.data[0], 0);
  EXPECT_EQ(gstKVCmdDecodeInfo.dataLength, 0);

  Bytes lying = reply_frame(28, kAnswer, 1, 11, text_bytes("AB"));
  lying[9] = 200;  // data length 200 in a block of 7 bytes: the CRC still matches after the fix below
  // Made anew over the five header bytes and two data bytes that start at offset 6, since the
  // changed length byte is part of the checked block. The CRC follows at offset 13, low byte
  // first.
  const uint32_t crc = zlib_crc(test_secrets().crcSeed, lying.data() + 6, 7);
  for (int i = 0; i < 4; ++i) lying[13 + i] = static_cast<uint8_t>(crc >> (8 * i));
  mark_connected();
  const Result r = feed(lying);
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(gstKVCmdDecodeInfo.dataLength, 200);
  // The data was not moved to the front, so the record still begins with the reply type 0x21.
  EXPECT_EQ(gstKVCmdDecodeInfo.data[0], 0x21);
  // The firmware text is the inner header read as characters: 0x21 is the exclamation mark, then
  // 1, 11 and 200, and the high length byte 0 ends it.
  EXPECT_EQ(members(r.json), (Members{{"firmware", "!\x01\x0b\xc8"}})) << r.json;
}

// ODM type 163: the decoder waits at the variant byte, and the first reply decrypts before this
// process has encrypted any command.
TEST_F(ReplyEntry, EncryptedReplyBeforeAnyEncryptedCommand) {
  setODMType(163);
  HAL_KVDecodeReset();
  mark_connected();
  const Bytes frame = reply_frame(163, kAnswer, 1, 11, text_bytes("E"), {.encrypted = true});
  // The frame starts with the variant byte itself, 163 being 0xA3, and 0x20 marks the encrypted
  // block.
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 2), (Bytes{0xA3, 0x20}));
  uint8_t other[16] = {0x55};
  // Must come after reply_frame, which loads the configured key to encrypt. The reply can then be
  // read only if the decoder sets up that key itself.
  AES_Init(other);  // a key schedule other than the configured one
  EXPECT_EQ(members(feed(frame).json), (Members{{"firmware", "E"}}));
}

TEST(PrinterStatus, TextsOfTheSetBitsInOrder) {
  // Both buffers start as empty strings and have the size the header gives for such texts.
  char chinese[KV_PRINTER_STATUS_TEXT_SIZE] = "", english[KV_PRINTER_STATUS_TEXT_SIZE] = "";
  // 0x0082 has bits 1 and 7 set, which stand for the second and the eighth text of the full list
  // below. Each text ends with its own semicolon.
  PrinterStatusFill(0x0082, chinese, english);
  EXPECT_STREQ(chinese, "缺纸;打印中;");
  EXPECT_STREQ(english, "Lack Paper;Printing;");
  char allChinese[KV_PRINTER_STATUS_TEXT_SIZE] = "", allEnglish[KV_PRINTER_STATUS_TEXT_SIZE] = "";
  // All 32 bits give fourteen texts; the bits without a text add nothing.
  PrinterStatusFill(0xFFFFFFFF, allChinese, allEnglish);
  EXPECT_EQ(std::string(allEnglish),
            "Lid Opened;Lack Paper;Paper Jammed;Over Heated;No Printer Header;High Voltage;Low Voltage;Printing;"
            "Cutter Error;Font Memory Error;Psram Error;No Lack Paper Learn;Will Shut Down;Shutting Down;");
  EXPECT_TRUE(std::string(allChinese).starts_with("开盖;缺纸;卡纸;"));
  EXPECT_TRUE(std::string(allChinese).ends_with("即将关机;关机中;"));
}

// The exported helpers write the record's text directly.
// An identity text without every required member, or not JSON, passes unchanged.
TEST_F(ReplyEntry, IdentityTextPassesUnchanged) {
  // The first text lacks Firmware and HWVer, the second cannot be parsed. Both still count as
  // analysed, with status 1.
  for (const char *text : {R"({"DevName":"K1","SN":""})", "not json"}) {
    // The record is filled by hand, without a frame, so only analysisPack is at work here.
    gstKVCmdDecodeInfo.cmd = 1;
    gstKVCmdDecodeInfo.subCmd = 3;
    gstKVCmdDecodeInfo.replyType = kAnswer;
    gstKVCmdDecodeInfo.dataLength = static_cast<uint16_t>(std::strlen(text));
    // Zeros behind the text end it, since the copy below leaves out the terminator.
    std::memset(gstKVCmdDecodeInfo.data, 0, sizeof gstKVCmdDecodeInfo.data);
    std::memcpy(gstKVCmdDecodeInfo.data, text, std::strlen(text));
    EXPECT_EQ(analysisPack(), 1u);
    EXPECT_STREQ(gstKVCmdDecodeInfo.json, text);
  }
}

TEST_F(ReplyEntry, JsonHelpers) {
  setJsonStrKeyValue("k", "v");
  EXPECT_EQ(members(gstKVCmdDecodeInfo.json), (Members{{"k", "v"}}));
  // A value too long for the record leaves an empty text and not a shortened one, which would no
  // longer be valid JSON.
  setJsonStrKeyValue("k", std::string(5000, 'v').c_str());
  EXPECT_EQ(gstKVCmdDecodeInfo.json[0], '\0');
  // These three bytes serve both readings: as a number the first two are 0x3039, 12345, and as
  // text they are the characters 9 and 0 with a terminator.
  gstKVCmdDecodeInfo.dataLength = 3;
  std::memcpy(gstKVCmdDecodeInfo.data, "\x39\x30\x00", 3);
  // The second argument is the number of bytes to read. With 1 as the last argument the value is
  // given in tenths, 1234.5; with 0 it is given as it is.
  setJsonIntValueWithKey("n", 2, 1);
  EXPECT_EQ(members(gstKVCmdDecodeInfo.json), (Members{{"n", "1234.5"}}));
  setJsonIntValueWithKey("n", 2, 0);
  EXPECT_EQ(members(gstKVCmdDecodeInfo.json), (Members{{"n", "12345"}}));
  EXPECT_STREQ(jsonStrCopy(), "90");
  setJsonEmpty();
  EXPECT_EQ(gstKVCmdDecodeInfo.json[0], '\0');
  // The command and subcommand choose the meaning of the tags: under 1/14, tag 3 is the battery
  // state.
  gstKVCmdDecodeInfo.cmd = 1;
  gstKVCmdDecodeInfo.subCmd = 14;
  const Bytes list = cat({item(3, Bytes{2})});
  EXPECT_EQ(analysisDatas(list.data(), static_cast<uint32_t>(list.size())), 1u);
  EXPECT_EQ(members(gstKVCmdDecodeInfo.json), (Members{{"batteryState", "2"}}));
  // Two bytes hold the tag and only half of its length. The list is refused with status 2, and the
  // text of the previous call is cleared.
  EXPECT_EQ(analysisDatas(list.data(), 2), 2u);
  EXPECT_EQ(gstKVCmdDecodeInfo.json[0], '\0');
}

// Frames carried as {"Cmd": base64} texts.
std::string wrapped(const Bytes &frame) {
  static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < frame.size(); i += 3) {
    // Three bytes make a group of 24 bits, with 0 for those past the end. The single byte 0xA3
    // gives the indexes 40 and 48, so its text is ow and two equals signs.
    const uint32_t n = frame[i] << 16 | (i + 1 < frame.size() ? frame[i + 1] << 8 : 0) |
                       (i + 2 < frame.size() ? frame[i + 2] : 0);
    s += alphabet[n >> 18 & 63];
    s += alphabet[n >> 12 & 63];
    // A group with only one or two bytes left is completed with equals signs, so the length stays
    // a multiple of four.
    s += i + 1 < frame.size() ? alphabet[n >> 6 & 63] : '=';
    s += i + 2 < frame.size() ? alphabet[n & 63] : '=';
  }
  return R"({"Cmd":")" + s + R"("})";
}

void feed_json(const std::string &text) {
  for (char c : text) HAL_KV_Packet_Decode_Json(static_cast<uint8_t>(c));
}

TEST_F(ReplyEntry, WrappedFrameIsLeftWaiting) {
  // The characters before the opening brace are not part of an object and are skipped.
  feed_json("noise " + wrapped(reply_frame(28, kAnswer, 1, 11, text_bytes("W"))));
  // The wrapped path decodes the frame but does not analyse it, so it stays marked as waiting.
  EXPECT_EQ(gstKVCmdDecodeInfo.flags & 1, 1);
  // The text decoder is back at its start, ready for the next object.
  EXPECT_EQ(gstKVCmdDecodeJsonInfo.state, 0u);
  EXPECT_EQ(gstKVCmdDecodeJsonInfo.count, 0u);
  // The next byte through getJsonString completes it.
  mark_connected();
  // The 0 byte belongs to no frame. The call delivers the one already waiting, and its status and
  // text come back with this byte.
  const KVReceivePack p = getJsonString(0x00);
  EXPECT_EQ(p.status, 1u);
  EXPECT_EQ(members(p.json), (Members{{"firmware", "W"}}));
  freeReceivePack(p);
}

TEST_F(ReplyEntry, WrappedTextsThatCarryNoFrame) {
  // A frame half received stays as it is.
  const Bytes frame = reply_frame(28, kAnswer, 1, 11, text_bytes("W"));
  // Eight bytes reach into the inner header, up to the command byte. The state and index taken
  // here are the values each rejected text must leave alone.
  for (size_t i = 0; i < 8; ++i) HAL_KV_Packet_Decode(frame[i]);
  const uint8_t state = gstKVCmdDecodeInfo.state;
  const uint16_t index = gstKVCmdDecodeInfo.index;
  // In turn: no Cmd member, a Cmd that is not base64, one that is not a string, a text that is not
  // JSON, and one longer than the text buffer.
  for (const std::string &text : {std::string(R"({"Other":"oxw="})"), std::string(R"({"Cmd":"not base64!"})"),
                                  std::string(R"({"Cmd":5})"), std::string("{not json}"),
                                  "{\"Cmd\":\"" + std::string(3000, 'A') + "\"}"}) {
    feed_json(text);
    EXPECT_EQ(gstKVCmdDecodeInfo.state, state) << text.substr(0, 40);
    EXPECT_EQ(gstKVCmdDecodeInfo.index, index) << text.substr(0, 40);
    EXPECT_EQ(gstKVCmdDecodeInfo.flags & 1, 0) << text.substr(0, 40);
    EXPECT_EQ(gstKVCmdDecodeJsonInfo.count, 0u) << text.substr(0, 40);
    // The buffer's last byte stays a terminator even after the 3000-character text.
    EXPECT_EQ(gstKVCmdDecodeJsonInfo.text[KV_DECODE_DATA_SIZE - 1], '\0');
  }
  // After an overlong text the next object is read whole.
  feed_json(wrapped(frame));
  // The frame completes although the eight bytes from the beginning were still pending, so the
  // wrapped path does not continue the half frame but starts a new one.
  EXPECT_EQ(gstKVCmdDecodeInfo.flags & 1, 1);
}

// A wrapped text of 2049 characters still fits with its terminator.
TEST_F(ReplyEntry, WrappedTextUpToTheBufferEnd) {
  // The spaces go in front of the closing brace, where JSON allows them, so the text grows to 2049
  // characters and keeps its meaning.
  const std::string base = wrapped(reply_frame(28, kAnswer, 1, 11, text_bytes("W")));
  const std::string padded = base.substr(0, base.size() - 1) + std::string(2049 - base.size(), ' ') + "}";
  ASSERT_EQ(padded.size(), 2049u);
  feed_json(padded);
  EXPECT_EQ(gstKVCmdDecodeInfo.flags & 1, 1);
  // Takes the waiting frame and so clears bit 0; otherwise the last check would see the flag of
  // the first text.
  HAL_KV_AckToAPP_Process();
  // One more space makes 2050 characters, which no longer fit with the terminator, so no frame
  // comes out.
  feed_json(padded.substr(0, padded.size() - 1) + " }");
  EXPECT_EQ(gstKVCmdDecodeInfo.flags & 1, 0);
}

}  // namespace
}  // namespace kelvo::test
