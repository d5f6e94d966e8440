// Device-management command builders: printer information, Wi-Fi, Bluetooth, print settings,
// NFC and the custom-printing commands. Each returns one finished frame for the printer.
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "devmgmt/devmgmt_internal.h"
#include "protocol/command_text.h"

namespace kelvo::devmgmt {

// Builds request frames for the printer from a group number, a subcommand number and an optional
// payload. The exported functions check or pack their arguments and then go through command(),
// either directly, through with_bytes() for short fixed payloads, or through network_record() for
// an SSID and password. command() measures the payload against max_payload(), which depends on the
// encryption type set at that moment, so that setting has to be in place before a frame is built.
// Nothing is sent here and no reply is read. Rejected arguments give the pack from
// kvGetEmptyProtocolPack() instead of a frame.
uint32_t max_payload() {
  using namespace kelvo::protocol;
  // The 16-bit length field counts the inner header and the payload; encrypted, those are padded
  // with 1 to 16 bytes to whole blocks, so at most 65519 of them fit (65520 padded).
  constexpr uint32_t kEncryptedCovered = (kMaxField / 16 - 1) * 16 + 15;
  // The encrypted limit is worked out as 65535 / 16 = 4095 blocks, less one is 4094, times 16 is
  // 65504, plus 15 is 65519. One byte more would pad to 65536, which a 16-bit field cannot hold.
  return (getEncryptType() == kAesEncryptType ? kEncryptedCovered : kMaxField) - kInnerHeader;
}

KVSendPack command(uint8_t cmd, uint8_t subCmd, std::span<const uint8_t> payload) {
  // This test has to come before the cast to uint16_t below, which would silently wrap a larger
  // size and put a wrong length in the header.
  if (payload.size() > max_payload()) return kvGetEmptyProtocolPack();
  const KVCmdHeader header{cmd, subCmd, getEncryptType(), 1, 1, static_cast<uint16_t>(payload.size())};
  // An empty payload is passed as null, whatever pointer the empty span holds.
  return kvGetProtocolPack(header, payload.empty() ? nullptr : payload.data());
}

}  // namespace kelvo::devmgmt

namespace {

using namespace kelvo::devmgmt;
using kelvo::protocol::kFullWidthComma;
using kelvo::protocol::parse_int;

KVSendPack with_bytes(uint8_t cmd, uint8_t subCmd, std::initializer_list<uint8_t> bytes) {
  // The span only borrows the list's bytes. They live until the caller's whole return expression
  // is finished, which covers this call to command().
  return command(cmd, subCmd, std::span<const uint8_t>(bytes.begin(), bytes.size()));
}

// The SSID and password as tagged fields (1 SSID, 2 password, u16 lengths), closed by a zero byte.
KVSendPack network_record(uint8_t cmd, uint8_t subCmd, const char *ssid, const char *password) {
  // Null is refused, but empty strings are accepted: with both empty the record is just its 7
  // fixed bytes.
  if (ssid == nullptr || password == nullptr) return kvGetEmptyProtocolPack();
  const std::string_view s(ssid), p(password);
  // The record's length fields are 16 bits and the whole record goes in one frame.
  if (s.size() + p.size() + 7 > max_payload()) return kvGetEmptyProtocolPack();
  // The 7 in the size check is two tag bytes, two 2-byte lengths and the closing zero. An SSID of
  // 4 bytes and a password of 8 make a record of 19. Having passed that check, both lengths also
  // fit their 16-bit casts.
  return guarded([&] {
    Payload record;
    record.u8(0x01).u16(static_cast<uint16_t>(s.size()));
    record.bytes({reinterpret_cast<const uint8_t *>(s.data()), s.size()});
    record.u8(0x02).u16(static_cast<uint16_t>(p.size()));
    record.bytes({reinterpret_cast<const uint8_t *>(p.data()), p.size()});
    record.u8(0x00);
    return command(cmd, subCmd, record.view());
  });
}

// The host's local wall-clock time now, in seconds since 1970 counted as if it were UTC.
uint32_t local_clock_seconds() {
  const time_t now = std::time(nullptr);
  struct tm local {};
  // If the time zone cannot be worked out, the plain UTC count is used instead of failing.
  if (localtime_r(&now, &local) == nullptr) return static_cast<uint32_t>(now);
  // tm_gmtoff is the zone's offset in seconds, negative west of Greenwich, hence the signed 64-bit
  // sum. At UTC+2 a count of 1000000 becomes 1007200.
  return static_cast<uint32_t>(static_cast<int64_t>(now) + local.tm_gmtoff);
}

}  // namespace

// ---- Group 1: printer information, power and buttons ----

extern "C" KVSendPack getPrinterInfoSystemData(void) { return command(group::kInfo, 3); }
// Queries of this form pass no payload; the group and subcommand numbers alone say what is asked.
extern "C" KVSendPack getPrinterInfoProductData(void) { return command(group::kInfo, 4); }
extern "C" KVSendPack getPrinterInfoMaxPxData(void) { return command(group::kInfo, 5); }
extern "C" KVSendPack getPrinterInfoSNData(void) { return command(group::kInfo, 6); }
extern "C" KVSendPack getPrinterInfoNameData(void) { return command(group::kInfo, 8); }
extern "C" KVSendPack getPrinterInfoHardwareData(void) { return command(group::kInfo, 10); }
extern "C" KVSendPack getPrinterInfoSoftwareData(void) { return command(group::kInfo, 11); }
extern "C" KVSendPack getPrinterInfoShutdownTimeData(void) { return command(group::kInfo, 12); }
extern "C" KVSendPack setPrinterInfoShutdownTimeData(uint16_t time) {
  // 16-bit values go out low byte first: 300 is 0x012C and is sent as 0x2C, 0x01.
  return with_bytes(group::kInfo, 13, {static_cast<uint8_t>(time), static_cast<uint8_t>(time >> 8)});
}
extern "C" KVSendPack getPrinterInfoBatteryData(void) { return command(group::kInfo, 14); }
extern "C" KVSendPack getPrinterInfoTEMPData(void) { return command(group::kInfo, 16); }
extern "C" KVSendPack getPrinterInfoStateData(void) { return command(group::kInfo, 19); }
// This and the three payload-free set commands after it carry no value: the subcommand number is
// the whole instruction.
extern "C" KVSendPack setPrinterInfoResetData(void) { return command(group::kInfo, 20); }
extern "C" KVSendPack setPrinterInfoSleepData(void) { return command(group::kInfo, 21); }
extern "C" KVSendPack setPrinterInfoShutdownData(void) { return command(group::kInfo, 22); }
extern "C" KVSendPack setPrinterInfoRestoreFactorySettingsData(void) { return command(group::kInfo, 24); }
extern "C" KVSendPack setPrinterInfoUTCData(uint32_t seconds) {
  // Zero asks for the host's local time, so a count of zero cannot itself be sent. Other values go
  // out unchanged, with no time zone shift; a caller wanting local time must add the offset first.
  const uint32_t t = seconds == 0 ? local_clock_seconds() : seconds;
  // Low byte first, so 0x12345678 is sent as 0x78, 0x56, 0x34, 0x12.
  return with_bytes(group::kInfo, 25,
                    {static_cast<uint8_t>(t), static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t >> 16),
                     static_cast<uint8_t>(t >> 24)});
}
extern "C" KVSendPack getPrinterInfoOTAPathData(void) { return command(group::kInfo, 0x23); }
extern "C" KVSendPack setPrinterInfoButtonEnableData(uint8_t value1, uint8_t value2, uint8_t value3) {
  return with_bytes(group::kInfo, 0x50, {value1, value2, value3});
}
extern "C" KVSendPack getPrinterInfoButtonEnableData(uint8_t button) { return with_bytes(group::kInfo, 0x51, {button}); }
extern "C" KVSendPack setPrinterInfoButtonData(uint8_t value1, uint8_t value2, uint8_t value3, uint16_t value4) {
  // Three single bytes are followed by the 16-bit value4, low byte first, for a payload of 5
  // bytes.
  return with_bytes(group::kInfo, 0x52,
                    {value1, value2, value3, static_cast<uint8_t>(value4), static_cast<uint8_t>(value4 >> 8)});
}
extern "C" KVSendPack getPrinterInfoButtonData(uint8_t value1, uint8_t value2, uint8_t value3) {
  return with_bytes(group::kInfo, 0x53, {value1, value2, value3});
}

// ---- Group 3: Wi-Fi ----

extern "C" KVSendPack getPrinterWiFiListData(void) { return command(group::kWiFi, 1); }
extern "C" KVSendPack setPrinterWiFiConfigData(const char *ssid, const char *password) {
  // Shares its record layout with setPrinterWiFiCFGData, which sends the same fields under the
  // Bluetooth group. A change to network_record() affects both.
  return network_record(group::kWiFi, 2, ssid, password);
}
extern "C" KVSendPack getPrinterWiFiStateData(void) { return command(group::kWiFi, 3); }
extern "C" KVSendPack setPrinterWiFiMacData(const char *mac) {
  if (mac == nullptr) return kvGetEmptyProtocolPack();
  return guarded([&] {
    // strReplece edits its text in place, so it works on a copy and the caller's string is left
    // alone.
    std::string text(mac);
    strReplece(text.data(), kFullWidthComma, ",");
    // The replacement works on the raw characters and does not update the std::string's own size,
    // so the size is set again from the terminator. Otherwise leftover bytes could be taken as
    // part of the last field.
    text.resize(std::strlen(text.c_str()));
    uint8_t address[6];
    size_t fields = 0, at = 0;
    for (;;) {
      const size_t colon = text.find(':', at);
      // Fields past the sixth are counted but not stored, which keeps the writes inside address.
      // For the last field colon is npos, and substr cuts the resulting huge count at the end of
      // the text. The cast keeps the low 8 bits of the parsed number.
      if (fields < 6) address[fields] = static_cast<uint8_t>(parse_int(text.substr(at, colon - at)));
      ++fields;
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
    // Fewer than six fields: the command still goes, without an address.
    if (fields < 6) return command(group::kWiFi, 4);
    // Reached with six or more fields, so all of address has been filled. Text with seven fields
    // sends its first six.
    return command(group::kWiFi, 4, address);
  });
}
extern "C" KVSendPack getPrinterWiFiFWVersionData(void) { return command(group::kWiFi, 5); }
extern "C" KVSendPack getPrinterWiFiConfigData(void) { return command(group::kWiFi, 6); }
extern "C" KVSendPack getPrinterWiFiInfoData(void) { return command(group::kWiFi, 7); }

// ---- Group 4: Bluetooth, and the Wi-Fi record over Bluetooth ----

extern "C" KVSendPack getPrinterBleNameData(void) { return command(group::kBle, 1); }
extern "C" KVSendPack setPrinterBleNameData(const char *name) {
  constexpr size_t kMaxName = 32;
  if (name == nullptr) return kvGetEmptyProtocolPack();
  const size_t length = std::strlen(name);
  // The limit counts bytes, not characters, so a name in UTF-8 with multi-byte letters reaches it
  // sooner. A longer name is refused, not shortened.
  if (length > kMaxName) return kvGetEmptyProtocolPack();
  // The terminating zero is not sent; the payload length marks the end of the name. An empty name
  // gives a frame without payload.
  return command(group::kBle, 2, {reinterpret_cast<const uint8_t *>(name), length});
}
extern "C" KVSendPack getPrinterBleMacData(void) { return command(group::kBle, 3); }
extern "C" KVSendPack getPrinterBlePinCodeData(void) { return command(group::kBle, 5); }
extern "C" KVSendPack getPrinterBleUartRateData(void) { return command(group::kBle, 7); }
extern "C" KVSendPack getPrinterBleVersionData(void) { return command(group::kBle, 9); }
extern "C" KVSendPack getPrinterBleStateData(void) { return command(group::kBle, 13); }
extern "C" KVSendPack setPrinterWiFiCFGData(const char *ssid, const char *password) {
  return network_record(group::kBle, 14, ssid, password);
}

// ---- Group 5: print settings and actions ----

extern "C" KVSendPack getPrinterPrintColorSupportData(void) { return command(group::kPrint, 1); }
extern "C" KVSendPack getPrinterPrintDarknessData(void) { return command(group::kPrint, 3); }
extern "C" KVSendPack getPrinterPrintSpeedData(void) { return command(group::kPrint, 6); }
extern "C" KVSendPack setPrinterPrintSelfTestData(void) { return command(group::kPrint, 9); }
extern "C" KVSendPack setPrinterPrintQRcodeData(uint8_t value) { return with_bytes(group::kPrint, 10, {value}); }
extern "C" KVSendPack getPrinterPrintTPHModelData(void) { return command(group::kPrint, 15); }
extern "C" KVSendPack getPrinterPrintPaperTypeData(void) { return command(group::kPrint, 16); }
extern "C" KVSendPack setPrinterPrintPaperTypeData(uint8_t type) {
  // Types 0, 1 and 2 are accepted; anything higher gives the empty pack.
  if (type > 2) return kvGetEmptyProtocolPack();
  return with_bytes(group::kPrint, 17, {type});
}
extern "C" KVSendPack setPrinterPrintLabelLearnData(void) { return command(group::kPrint, 18); }
extern "C" KVSendPack setPrinterPrintLackPaperLearnData(void) { return command(group::kPrint, 19); }
extern "C" KVSendPack getPrinterPrintLackPaperData(void) { return command(group::kPrint, 20); }
extern "C" KVSendPack getPrinterPrintBadSpotDetectionData(void) { return command(group::kPrint, 21); }
extern "C" KVSendPack getPrinterPrintMileageData(void) { return command(group::kPrint, 23); }
extern "C" KVSendPack setPrinterPrintClearMileageData(void) { return command(group::kPrint, 24); }
extern "C" KVSendPack setPrinterPrintActionData(uint8_t action) {
  // Unlike the paper type, 0 is not a valid action: the accepted values are 1, 2 and 3.
  if (action < 1 || action > 3) return kvGetEmptyProtocolPack();
  return with_bytes(group::kPrint, 26, {action});
}
extern "C" KVSendPack setPrinterPrintFallbackData(uint16_t length) {
  // The 16-bit length is split low byte first, as in the shutdown time command.
  return with_bytes(group::kPrint, 27, {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
}
extern "C" KVSendPack getPrinterPrintFallbackData(void) { return command(group::kPrint, 28); }
extern "C" KVSendPack getPrinterPrintADData(void) { return command(group::kPrint, 30); }
extern "C" KVSendPack getPrinterPrinterBusyStateData(void) { return command(group::kPrint, 0x20); }
extern "C" KVSendPack getPrinterPrintManualCuttingAlertData(void) { return command(group::kPrint, 0x24); }
extern "C" KVSendPack setPrinterPrintManualCuttingAlertData(uint8_t value) {
  // The value is passed on without a range check.
  return with_bytes(group::kPrint, 0x25, {value});
}

// ---- Group 7: NFC ----

extern "C" KVSendPack getPrinterNFCInfoData(void) { return command(group::kNfc, 2); }

// ---- Group 8: custom printing ----

extern "C" KVSendPack QD_setPrinterCustomOfflinePrintEnableData(uint8_t enable) {
  return with_bytes(group::kCustom, 1, {enable});
}
extern "C" KVSendPack QD_getPrinterCustomOfflinePrintEnableData(void) { return command(group::kCustom, 2); }
extern "C" KVSendPack QD_setPrinterCustomCustomPrintEnableData(uint8_t button, uint8_t clickType, uint8_t enable) {
  // In subcommands 3 to 8 button and clickType come first and select the entry; a setter's new
  // values follow them.
  return with_bytes(group::kCustom, 3, {button, clickType, enable});
}
extern "C" KVSendPack QD_getPrinterCustomCustomPrintEnableData(uint8_t button, uint8_t clickType) {
  // The getter sends the same selecting pair as its setter and uses the next subcommand number: 3
  // sets and 4 reads, then 5 and 6, 7 and 8.
  return with_bytes(group::kCustom, 4, {button, clickType});
}
extern "C" KVSendPack QD_setPrinterCustomTimeFormatPrintData(uint8_t button, uint8_t clickType, uint8_t accuracy,
                                                             uint8_t separation) {
  return with_bytes(group::kCustom, 5, {button, clickType, accuracy, separation});
}
extern "C" KVSendPack QD_getPrinterCustomTimeFormatPrintData(uint8_t button, uint8_t clickType) {
  return with_bytes(group::kCustom, 6, {button, clickType});
}
extern "C" KVSendPack QD_setPrinterCustomTimePrintOffsetData(uint8_t button, uint8_t clickType, uint8_t sign,
                                                             uint32_t offset) {
  // The offset is unsigned, so its direction travels in the separate sign byte, which is not
  // checked here. The payload is 7 bytes; an offset of 3600 (0x0E10) ends it with 0x10, 0x0E,
  // 0x00, 0x00.
  return with_bytes(group::kCustom, 7,
                    {button, clickType, sign, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                     static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 24)});
}
extern "C" KVSendPack QD_getPrinterCustomTimePrintOffsetData(uint8_t button, uint8_t clickType) {
  return with_bytes(group::kCustom, 8, {button, clickType});
}
