// The reply analysis's tables, one entry a sub-command (or run of sub-commands) of each group.
#include "devmgmt/reply_tables.h"

namespace kelvo::devmgmt {
namespace {

// In tables used with Kind::List the first number is the tag parse_list searches for, so rows may
// stand in any order; the JSON follows the order of the reply.
constexpr Field kVersion[] = {{1, "pVer", Conv::Number}, {2, "pAlgo", Conv::Number}, {3, "pBuffLength", Conv::Number}};
constexpr Field kModel[] = {{1, "devProdType", Conv::Number},
                            {2, "supportPaperSize", Conv::Number},
                            {3, "dpi", Conv::Number},
                            {4, "widthMaxDot", Conv::Number}};
// Mixes conversions: the first two values are copied as text up to their first zero byte, the
// other two are little-endian numbers.
constexpr Field kHardware[] = {{1, "hwVer", Conv::Text},
                               {2, "mcuChip", Conv::Text},
                               {3, "powerMode", Conv::Number},
                               {4, "powerVoltage", Conv::Number}};
// Raw values are scaled for the host: a voltage of 740 prints as "7.40" and a percentage of 855 as
// "85.5". Sub-commands 14 and 15 share this table, so a change affects both the answer and the
// report.
constexpr Field kBattery[] = {{1, "batteryVoltage", Conv::Hundredths},
                              {2, "batteryPercent", Conv::Tenths},
                              {3, "batteryState", Conv::Number}};
// Serves report 18 and answer 19 alike.
constexpr Field kPrintStatus[] = {{1, "printStatus", Conv::Number}, {2, "batteryPowerStatus", Conv::Number}};
constexpr Field kChallenge[] = {
    {1, "shakeCode", Conv::Text}, {2, "md5", Conv::Text}, {3, "sn", Conv::Text}, {4, "authCode", Conv::Text}};
constexpr Field kBuffer[] = {{1, "devBuff", Conv::Number}, {2, "printStatus", Conv::Number}};
// In tables used with Kind::Fields the first number is a byte offset into the reply data, counted
// from 0, not a tag. put_fields writes each row and does not look at dataLength, so the members
// appear even for a short reply.
constexpr Field kButton[] = {
    {0, "btn", Conv::Byte}, {1, "btnState", Conv::Byte}, {2, "longClick", Conv::Byte}, {3, "shortClick", Conv::Byte}};
constexpr Field kButtonFunction[] = {{0, "btnState", Conv::Byte}, {1, "btnFunction", Conv::Byte}};
constexpr Field kWifiLogin[] = {{1, "ssid", Conv::Text}, {2, "pwd", Conv::Text}};
constexpr Field kWifiNetwork[] = {{1, "ip", Conv::Ip},      {2, "mac", Conv::Mac},   {3, "netmask", Conv::Ip},
                                  {4, "gateway", Conv::Ip}, {5, "port", Conv::Port}, {6, "DHCP", Conv::Byte}};
constexpr Field kBle[] = {{1, "bleConnectState", Conv::Number}, {2, "bleCommunicationEnable", Conv::Number}};
// The two Flag rows turn a nonzero byte into "1", while the colour rows keep the byte's value.
constexpr Field kColour[] = {{0, "supportColourful", Conv::Flag}, {1, "colorR", Conv::Byte},
                             {2, "colorG", Conv::Byte},           {3, "colorB", Conv::Byte},
                             {4, "supportGray", Conv::Flag},      {5, "colorGray", Conv::Byte}};
constexpr Field kDarkness[] = {{0, "coarseDarkness", Conv::Byte}, {1, "fineDarkness", Conv::Byte}};
constexpr Field kPrintHead[] = {{1, "tphFactory", Conv::Number}, {2, "tphModel", Conv::Text}};
// paperLength takes the bytes at offsets 1 and 2 and counts in tenths: 2C 01 is 300 and prints as
// "30.0".
constexpr Field kPaper[] = {{0, "paperType", Conv::Byte}, {1, "paperLength", Conv::U16Decimal}};
// The last row covers offsets 3 and 4, so a field added behind it has to start at 5.
constexpr Field kPaperLearning[] = {{0, "paperLearnState", Conv::Byte},
                                    {1, "paperType", Conv::Byte},
                                    {2, "paperHaveCarbonRibbon", Conv::Byte},
                                    {3, "paperHeight", Conv::U16Tenths}};
constexpr Field kLackPaper[] = {{0, "correlationLackPaper", Conv::Byte},
                                {1, "reflexLackPaper", Conv::Byte},
                                {2, "FrontOptocouplerLackPaper", Conv::Byte}};
// badSpotNumber is two bytes wide, at offsets 1 and 2, and prints as a whole number.
constexpr Field kBadSpots[] = {{0, "badSpotDetection", Conv::Byte}, {1, "badSpotNumber", Conv::U16}};
// Used by both group 7 rows, the report and the answer.
constexpr Field kNfc[] = {{1, "NFCStatus", Conv::Number}, {2, "NFCCode", Conv::Text}, {3, "NFCMileage", Conv::Number}};
constexpr Field kCustomPrint[] = {
    {0, "btn", Conv::Byte}, {1, "clickType", Conv::Byte}, {2, "getCustomPrintEnableState", Conv::Byte}};
constexpr Field kTimeFormat[] = {{0, "btn", Conv::Byte},
                                 {1, "clickType", Conv::Byte},
                                 {2, "timeAccuracy", Conv::Byte},
                                 {3, "timeSeparation", Conv::Byte}};
// The sign travels in its own byte and is passed on as a separate member, so the host has to
// combine it with the value. offsetValue fills offsets 3 to 6, which is why put_fields copies four
// bytes for each field.
constexpr Field kTimeOffset[] = {
    {0, "btn", Conv::Byte}, {1, "clickType", Conv::Byte}, {2, "offsetSign", Conv::Byte}, {3, "offsetValue", Conv::U32}};

// Columns are command, first and last sub-command (both inclusive), expected reply type, kind,
// then the key or the field table. TextKey and the IntKey kinds need a key, List and Fields need a
// field table, and the other kinds here use neither. Ranges within a group do not overlap, so row
// order does not affect the lookup. Sub-commands in a gap, such as 26 to 30 of group 1, have no
// entry, and analysisPack then tries the custom table or reports NotHandled.
constexpr Entry kEntries[] = {
    // Group 1: printer information.
    {1, 1, 1, kAnswer, Kind::List, nullptr, kVersion},
    {1, 2, 2, kAnswer, Kind::Empty},
    {1, 3, 3, kAnswer, Kind::Info},
    {1, 4, 4, kAnswer, Kind::List, nullptr, kModel},
    {1, 5, 5, kAnswer, Kind::Copy},
    {1, 6, 6, kAnswer, Kind::TextKey, "sn"},
    {1, 7, 7, kAnswer, Kind::Empty},
    {1, 8, 8, kAnswer, Kind::TextKey, "devName"},
    {1, 9, 9, kAnswer, Kind::Empty},
    {1, 10, 10, kAnswer, Kind::List, nullptr, kHardware},
    {1, 11, 11, kAnswer, Kind::TextKey, "firmware"},
    {1, 12, 12, kAnswer, Kind::IntKey, "devAutoPowerOffTime"},
    {1, 13, 13, kAnswer, Kind::Empty},
    {1, 14, 14, kAnswer, Kind::List, nullptr, kBattery},
    {1, 15, 15, kReport, Kind::List, nullptr, kBattery},
    {1, 16, 16, kAnswer, Kind::IntKeyTenths, "devTemp"},
    {1, 17, 17, kReport, Kind::IntKeyTenths, "devTemp"},
    {1, 18, 18, kReport, Kind::List, nullptr, kPrintStatus},
    {1, 19, 19, kAnswer, Kind::List, nullptr, kPrintStatus},
    {1, 20, 22, kAnswer, Kind::Empty},
    {1, 23, 23, kAnswer, Kind::List, nullptr, kChallenge},
    {1, 24, 25, kAnswer, Kind::Empty},
    {1, 31, 31, kReport, Kind::List, nullptr, kBuffer},
    {1, 0x23, 0x23, kAnswer, Kind::TextKey, "otaPath"},
    {1, 0x50, 0x50, kAnswer, Kind::IntKey, "setBtnEnableState"},
    {1, 0x51, 0x51, kAnswer, Kind::Fields, nullptr, kButton},
    {1, 0x52, 0x52, kAnswer, Kind::IntKey, "setBtnState"},
    {1, 0x53, 0x53, kAnswer, Kind::Fields, nullptr, kButtonFunction},
    // Group 2: file download.
    {2, 1, 3, kAnswer, Kind::FileDownload},
    // Group 3: Wi-Fi.
    {3, 1, 5, kAnswer, Kind::Empty},
    {3, 6, 6, kAnswer, Kind::List, nullptr, kWifiLogin},
    {3, 7, 7, kAnswer, Kind::List, nullptr, kWifiNetwork},
    {3, 8, 8, kReport, Kind::IntKey, "wifiWillDisconnect"},
    // Group 4: Bluetooth.
    {4, 1, 1, kAnswer, Kind::TextKey, "btName"},
    {4, 2, 2, kAnswer, Kind::Empty},
    {4, 3, 3, kAnswer, Kind::TextKey, "btMac"},
    {4, 4, 4, kAnswer, Kind::Empty},
    {4, 5, 5, kAnswer, Kind::TextKey, "btPinCode"},
    {4, 6, 6, kAnswer, Kind::Empty},
    {4, 7, 7, kAnswer, Kind::IntKey, "btUartBaudRate"},
    {4, 8, 8, kAnswer, Kind::Empty},
    {4, 9, 9, kAnswer, Kind::TextKey, "btVer"},
    {4, 10, 11, kAnswer, Kind::Empty},
    {4, 12, 12, kReport, Kind::IntKey, "bluetoothWillDisconnect"},
    {4, 13, 13, kAnswer, Kind::List, nullptr, kBle},
    {4, 14, 14, kAnswer, Kind::IntKey, "setWiFiConfig"},
    // Group 5: print settings and actions.
    {5, 1, 1, kAnswer, Kind::Fields, nullptr, kColour},
    {5, 2, 2, kAnswer, Kind::NotHandled},
    {5, 3, 3, kAnswer, Kind::Fields, nullptr, kDarkness},
    {5, 4, 4, kAnswer, Kind::Empty},
    {5, 6, 6, kAnswer, Kind::IntKey, "printSpeed"},
    {5, 7, 10, kAnswer, Kind::Empty},
    {5, 11, 12, kAnswer, Kind::Quiet},
    {5, 13, 13, kAnyType, Kind::Quiet},
    {5, 14, 14, kAnswer, Kind::Quiet},
    {5, 15, 15, kAnswer, Kind::List, nullptr, kPrintHead},
    {5, 16, 16, kAnswer, Kind::Fields, nullptr, kPaper},
    {5, 17, 17, kAnswer, Kind::Empty},
    {5, 18, 18, kAnswer, Kind::Fields, nullptr, kPaperLearning},
    {5, 19, 19, kAnswer, Kind::Empty},
    {5, 20, 20, kAnswer, Kind::Fields, nullptr, kLackPaper},
    {5, 21, 21, kAnswer, Kind::Fields, nullptr, kBadSpots},
    {5, 22, 22, kAnswer, Kind::NotHandled},
    {5, 23, 23, kAnswer, Kind::IntKeyTenths, "printMileage"},
    {5, 24, 27, kAnswer, Kind::Empty},
    {5, 28, 28, kAnswer, Kind::IntKeyTenths, "fallbackLength"},
    {5, 29, 29, kReport, Kind::IntKey, "paperType"},
    {5, 30, 30, kAnswer, Kind::IntKey, "ADValue"},
    {5, 31, 31, kReport, Kind::IntKey, "printTaskState"},
    {5, 0x20, 0x20, kAnswer, Kind::IntKey, "printerBusyState"},
    {5, 0x23, 0x23, kAnswer, Kind::Empty},
    {5, 0x24, 0x24, kAnswer, Kind::IntKey, "getManualCuttingAlert"},
    {5, 0x25, 0x25, kAnswer, Kind::IntKey, "setManualCuttingAlert"},
    // Group 7: NFC.
    {7, 1, 1, kReport, Kind::List, nullptr, kNfc},
    {7, 2, 2, kAnswer, Kind::List, nullptr, kNfc},
};

// Group 8, the custom command set of ODM type 30.
constexpr Entry kCustomEntries[] = {
    {8, 1, 1, kAnswer, Kind::IntKey, "setOfflinePrintEnableState"},
    {8, 2, 2, kAnswer, Kind::IntKey, "getOfflinePrintEnableState"},
    {8, 3, 3, kAnswer, Kind::IntKey, "setCustomPrintEnableState"},
    {8, 4, 4, kAnswer, Kind::Fields, nullptr, kCustomPrint},
    {8, 5, 5, kAnswer, Kind::IntKey, "setTimeFormatPrintState"},
    {8, 6, 6, kAnswer, Kind::Fields, nullptr, kTimeFormat},
    {8, 7, 7, kAnswer, Kind::IntKey, "setTimePrintOffsetState"},
    {8, 8, 8, kAnswer, Kind::Fields, nullptr, kTimeOffset},
    {8, 9, 11, kAnswer, Kind::CustomDownload},
};

// A linear search that returns the first match, so if ranges ever overlapped the earlier row would
// win. The pointer refers to a constant table that lasts as long as the program; callers keep no
// ownership. Null means that no row covers the pair, and callers must test for it.
const Entry *find_entry(std::span<const Entry> table, uint8_t cmd, uint8_t subCmd) {
  for (const Entry &e : table) {
    if (e.cmd == cmd && subCmd >= e.first && subCmd <= e.last) return &e;
  }
  return nullptr;
}

}  // namespace

// Also used by analysisDatas to pick its tags, so a changed field table affects both ways of
// parsing a list.
const Entry *find_reply_entry(uint8_t cmd, uint8_t subCmd) { return find_entry(kEntries, cmd, subCmd); }
// Kept apart from find_reply_entry so that analysisPack can limit group 8 to one printer type;
// analysisDatas does not search this table.
const Entry *find_custom_reply_entry(uint8_t cmd, uint8_t subCmd) { return find_entry(kCustomEntries, cmd, subCmd); }

}  // namespace kelvo::devmgmt
