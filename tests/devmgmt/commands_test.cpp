// Device-management command builders: group, command and payload of every builder, plain and
// encrypted; the rejected arguments; the network record, the address and name rules; the clock.
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "kelvo/devmgmt.h"
#include "protocol/protocol_fixture.h"

namespace kelvo::test {
namespace {

// The one frame of a pack, read back with its checksum checked (and decrypted for ODM type 163).
Frame only_frame(KVSendPack pack) {
  const uint32_t odm = getODMPrinterType();
  const Bytes bytes = take(pack);
  const auto frames = read_frames(bytes, odm);
  if (frames.size() != 1) {
    ADD_FAILURE() << "expected one frame: " << kelvo_test::hex_dump(bytes);
    return {};
  }
  EXPECT_EQ(frames[0].variant, static_cast<uint8_t>(odm));
  EXPECT_EQ(frames[0].encryption, odm == 163 ? 0x20 : 0x00);
  EXPECT_EQ(frames[0].kindFlag, 0x11);
  return frames[0];
}

struct BuilderCase {
  const char *name;
  std::function<KVSendPack()> build;
  uint8_t cmd, subCmd;
  Bytes payload;
};

const BuilderCase kBuilders[] = {
    {"InfoSystem", getPrinterInfoSystemData, 1, 3, {}},
    {"InfoProduct", getPrinterInfoProductData, 1, 4, {}},
    {"InfoMaxPx", getPrinterInfoMaxPxData, 1, 5, {}},
    {"InfoSN", getPrinterInfoSNData, 1, 6, {}},
    {"InfoName", getPrinterInfoNameData, 1, 8, {}},
    {"InfoHardware", getPrinterInfoHardwareData, 1, 10, {}},
    {"InfoSoftware", getPrinterInfoSoftwareData, 1, 11, {}},
    {"InfoShutdownTime", getPrinterInfoShutdownTimeData, 1, 12, {}},
    {"SetShutdownTime", [] { return setPrinterInfoShutdownTimeData(300); }, 1, 13, {0x2C, 0x01}},
    {"InfoBattery", getPrinterInfoBatteryData, 1, 14, {}},
    {"InfoTEMP", getPrinterInfoTEMPData, 1, 16, {}},
    {"InfoState", getPrinterInfoStateData, 1, 19, {}},
    {"Reset", setPrinterInfoResetData, 1, 20, {}},
    {"Sleep", setPrinterInfoSleepData, 1, 21, {}},
    {"Shutdown", setPrinterInfoShutdownData, 1, 22, {}},
    {"RestoreFactory", setPrinterInfoRestoreFactorySettingsData, 1, 24, {}},
    {"UTCGiven", [] { return setPrinterInfoUTCData(0x01020304); }, 1, 25, {0x04, 0x03, 0x02, 0x01}},
    {"OTAPath", getPrinterInfoOTAPathData, 1, 0x23, {}},
    {"SetButtonEnable", [] { return setPrinterInfoButtonEnableData(1, 2, 3); }, 1, 0x50, {1, 2, 3}},
    {"ButtonEnable", [] { return getPrinterInfoButtonEnableData(9); }, 1, 0x51, {9}},
    {"SetButton", [] { return setPrinterInfoButtonData(1, 2, 3, 0x0405); }, 1, 0x52, {1, 2, 3, 0x05, 0x04}},
    {"Button", [] { return getPrinterInfoButtonData(4, 5, 6); }, 1, 0x53, {4, 5, 6}},
    {"WiFiList", getPrinterWiFiListData, 3, 1, {}},
    {"WiFiConfig",
     [] { return setPrinterWiFiConfigData("ab", "xyz"); },
     3, 2, {0x01, 0x02, 0x00, 'a', 'b', 0x02, 0x03, 0x00, 'x', 'y', 'z', 0x00}},
    {"WiFiConfigEmptyTexts", [] { return setPrinterWiFiConfigData("", ""); }, 3, 2, {1, 0, 0, 2, 0, 0, 0}},
    {"WiFiState", getPrinterWiFiStateData, 3, 3, {}},
    {"WiFiMac", [] { return setPrinterWiFiMacData("12:34:56:78:90:171"); }, 3, 4, {12, 34, 56, 78, 90, 171}},
    {"WiFiFWVersion", getPrinterWiFiFWVersionData, 3, 5, {}},
    {"WiFiGetConfig", getPrinterWiFiConfigData, 3, 6, {}},
    {"WiFiInfo", getPrinterWiFiInfoData, 3, 7, {}},
    {"BleName", getPrinterBleNameData, 4, 1, {}},
    {"SetBleName", [] { return setPrinterBleNameData("KV-1"); }, 4, 2, {'K', 'V', '-', '1'}},
    {"SetBleNameEmpty", [] { return setPrinterBleNameData(""); }, 4, 2, {}},
    {"BleMac", getPrinterBleMacData, 4, 3, {}},
    {"BlePinCode", getPrinterBlePinCodeData, 4, 5, {}},
    {"BleUartRate", getPrinterBleUartRateData, 4, 7, {}},
    {"BleVersion", getPrinterBleVersionData, 4, 9, {}},
    {"BleState", getPrinterBleStateData, 4, 13, {}},
    {"WiFiCFG",
     [] { return setPrinterWiFiCFGData("ab", "xyz"); },
     4, 14, {0x01, 0x02, 0x00, 'a', 'b', 0x02, 0x03, 0x00, 'x', 'y', 'z', 0x00}},
    {"ColorSupport", getPrinterPrintColorSupportData, 5, 1, {}},
    {"Darkness", getPrinterPrintDarknessData, 5, 3, {}},
    {"Speed", getPrinterPrintSpeedData, 5, 6, {}},
    {"SelfTest", setPrinterPrintSelfTestData, 5, 9, {}},
    {"QRcode", [] { return setPrinterPrintQRcodeData(0xAB); }, 5, 10, {0xAB}},
    {"TPHModel", getPrinterPrintTPHModelData, 5, 15, {}},
    {"PaperType", getPrinterPrintPaperTypeData, 5, 16, {}},
    {"SetPaperType2", [] { return setPrinterPrintPaperTypeData(2); }, 5, 17, {2}},
    {"SetPaperType0", [] { return setPrinterPrintPaperTypeData(0); }, 5, 17, {0}},
    {"LabelLearn", setPrinterPrintLabelLearnData, 5, 18, {}},
    {"LackPaperLearn", setPrinterPrintLackPaperLearnData, 5, 19, {}},
    {"LackPaper", getPrinterPrintLackPaperData, 5, 20, {}},
    {"BadSpot", getPrinterPrintBadSpotDetectionData, 5, 21, {}},
    {"Mileage", getPrinterPrintMileageData, 5, 23, {}},
    {"ClearMileage", setPrinterPrintClearMileageData, 5, 24, {}},
    {"Action1", [] { return setPrinterPrintActionData(1); }, 5, 26, {1}},
    {"Action3", [] { return setPrinterPrintActionData(3); }, 5, 26, {3}},
    {"SetFallback", [] { return setPrinterPrintFallbackData(0xBEEF); }, 5, 27, {0xEF, 0xBE}},
    {"Fallback", getPrinterPrintFallbackData, 5, 28, {}},
    {"AD", getPrinterPrintADData, 5, 30, {}},
    {"BusyState", getPrinterPrinterBusyStateData, 5, 0x20, {}},
    {"ManualCuttingAlert", getPrinterPrintManualCuttingAlertData, 5, 0x24, {}},
    {"SetManualCuttingAlert", [] { return setPrinterPrintManualCuttingAlertData(7); }, 5, 0x25, {7}},
    {"NFCInfo", getPrinterNFCInfoData, 7, 2, {}},
    {"QDSetOffline", [] { return QD_setPrinterCustomOfflinePrintEnableData(1); }, 8, 1, {1}},
    {"QDOffline", QD_getPrinterCustomOfflinePrintEnableData, 8, 2, {}},
    {"QDSetCustom", [] { return QD_setPrinterCustomCustomPrintEnableData(1, 2, 1); }, 8, 3, {1, 2, 1}},
    {"QDCustom", [] { return QD_getPrinterCustomCustomPrintEnableData(3, 4); }, 8, 4, {3, 4}},
    {"QDSetTimeFormat", [] { return QD_setPrinterCustomTimeFormatPrintData(1, 2, 3, 4); }, 8, 5, {1, 2, 3, 4}},
    {"QDTimeFormat", [] { return QD_getPrinterCustomTimeFormatPrintData(5, 6); }, 8, 6, {5, 6}},
    {"QDSetTimeOffset",
     [] { return QD_setPrinterCustomTimePrintOffsetData(1, 2, 1, 0x01020304); },
     8, 7, {0x01, 0x02, 0x01, 0x04, 0x03, 0x02, 0x01}},
    {"QDTimeOffset", [] { return QD_getPrinterCustomTimePrintOffsetData(7, 8); }, 8, 8, {7, 8}},
};

class Builders : public ProtocolTest, public testing::WithParamInterface<std::tuple<uint32_t, BuilderCase>> {};

TEST_P(Builders, CarryTheirCommandAndPayload) {
  const auto &[odm, c] = GetParam();
  setODMType(odm);
  const Frame f = only_frame(c.build());
  EXPECT_EQ(f.cmd, c.cmd);
  EXPECT_EQ(f.subCmd, c.subCmd);
  EXPECT_EQ(f.payload, c.payload) << kelvo_test::hex_dump(f.payload);
}

INSTANTIATE_TEST_SUITE_P(Odm, Builders, testing::Combine(testing::Values(28u, 163u), testing::ValuesIn(kBuilders)),
                         [](const auto &info) {
                           return std::string(std::get<1>(info.param).name) + "_" +
                                  std::to_string(std::get<0>(info.param));
                         });

TEST_F(ProtocolTest, CommandWithoutPayloadIsFifteenBytes) {
  const Bytes frame = take(getPrinterInfoSystemData());
  ASSERT_EQ(frame.size(), 15u);
  const Bytes head(frame.begin(), frame.begin() + 11);
  EXPECT_EQ(head, (Bytes{0xA3, 0x1E, 0x1C, 0x00, 0x05, 0x00, 0x11, 0x01, 0x03, 0x00, 0x00}));
  EXPECT_EQ(u32(frame.data() + 11), zlib_crc(test_secrets().crcSeed, frame.data() + 6, 5));
}

// Arguments the builders refuse: nothing to send.
TEST_F(ProtocolTest, RejectedArgumentsGiveTheEmptyPack) {
  const std::string name33(33, 'n');
  const std::function<KVSendPack()> rejected[] = {
      [] { return setPrinterPrintPaperTypeData(3); },
      [] { return setPrinterPrintPaperTypeData(255); },
      [] { return setPrinterPrintActionData(0); },
      [] { return setPrinterPrintActionData(4); },
      [&] { return setPrinterBleNameData(name33.c_str()); },
      [] { return setPrinterBleNameData(nullptr); },
      [] { return setPrinterWiFiConfigData(nullptr, "pw"); },
      [] { return setPrinterWiFiCFGData("ssid", nullptr); },
      [] { return setPrinterWiFiMacData(nullptr); },
  };
  for (size_t i = 0; i < std::size(rejected); ++i) {
    const KVSendPack pack = rejected[i]();
    EXPECT_EQ(pack.data, nullptr) << "case " << i;
    EXPECT_EQ(pack.length, 0u) << "case " << i;
    freeSendPack(pack);
  }
}

TEST_F(ProtocolTest, BleNameOf32BytesIsSent) {
  const std::string name(32, 'n');
  EXPECT_EQ(only_frame(setPrinterBleNameData(name.c_str())).payload, Bytes(name.begin(), name.end()));
}

struct MacCase {
  const char *text;
  Bytes payload;
};

class MacAddress : public ProtocolTest, public testing::WithParamInterface<MacCase> {};
TEST_P(MacAddress, ReadsSixDecimalFields) {
  const Frame f = only_frame(setPrinterWiFiMacData(GetParam().text));
  EXPECT_EQ(f.cmd, 3);
  EXPECT_EQ(f.subCmd, 4);
  EXPECT_EQ(f.payload, GetParam().payload) << GetParam().text;
}
INSTANTIATE_TEST_SUITE_P(
    Texts, MacAddress,
    testing::Values(MacCase{"12:34:56:78:90:171", {12, 34, 56, 78, 90, 171}},
                    MacCase{"ab:cd:ef:AB:CD:EF", {0, 0, 0, 0, 0, 0}},           // letters read as 0
                    MacCase{"1:2:3:4:5:6:7:8", {1, 2, 3, 4, 5, 6}},             // extra fields ignored
                    MacCase{"256:257:-1:1a:+7: 9", {0, 1, 255, 1, 7, 9}},       // low 8 bits, leading digits
                    MacCase{"1\xEF\xBC\x8C" "9:2:3:4:5:6", {1, 2, 3, 4, 5, 6}}, // full-width comma, then "1,9"
                    MacCase{"99999999999:2:3:4:5:6", {255, 2, 3, 4, 5, 6}},     // clamped, not undefined
                    MacCase{":::::", {0, 0, 0, 0, 0, 0}},                       // six empty fields
                    MacCase{"1:2:3", {}},                                        // too few: no address
                    MacCase{"", {}}));

// Texts as long as one frame allows, and one byte more.
TEST_F(ProtocolTest, NetworkRecordFillsAtMostOneFrame) {
  for (const uint32_t odm : {28u, 163u}) {
    setODMType(odm);
    const size_t room = (odm == 163 ? 65514u : 65530u) - 7;
    const std::string ssid(room / 2, 's'), password(room - room / 2, 'p');
    const Frame f = only_frame(setPrinterWiFiConfigData(ssid.c_str(), password.c_str()));
    ASSERT_EQ(f.payload.size(), room + 7) << odm;
    EXPECT_EQ(u16(f.payload.data() + 1), ssid.size());
    EXPECT_EQ(u16(f.payload.data() + 4 + ssid.size()), password.size());
    const std::string longer = password + "p";
    const KVSendPack over = setPrinterWiFiCFGData(ssid.c_str(), longer.c_str());
    EXPECT_EQ(over.data, nullptr) << odm;
    freeSendPack(over);
  }
}

// Sets TZ for one test and puts the previous value back.
class Clock : public ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    const char *tz = std::getenv("TZ");
    had_ = tz != nullptr;
    if (had_) saved_ = tz;
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  bool had_ = false;
  std::string saved_;
};

TEST_F(Clock, ZeroSendsLocalWallClockAsIfUtc) {
  const struct {
    const char *tz;
    int64_t offset;
  } zones[] = {
      {"UTC-8", 28800},
      {"UTC+5", -18000},
      {"XST-8XDT,J1/0,J365/25", 32400},  // daylight saving the whole year: UTC+9
  };
  for (const auto &z : zones) {
    setenv("TZ", z.tz, 1);
    tzset();
    const int64_t before = std::time(nullptr);
    const Frame f = only_frame(setPrinterInfoUTCData(0));
    const int64_t after = std::time(nullptr);
    ASSERT_EQ(f.payload.size(), 4u);
    const uint32_t sent = u32(f.payload.data());
    EXPECT_GE(sent, static_cast<uint32_t>(before + z.offset)) << z.tz;
    EXPECT_LE(sent, static_cast<uint32_t>(after + z.offset)) << z.tz;
  }
}

}  // namespace
}  // namespace kelvo::test
