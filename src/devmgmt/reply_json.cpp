// Reply analysis: turns the completed reply frame in the decode record into a status and a JSON
// object of string members, by command group and sub-command; also the printer status texts.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

#include "devmgmt/devmgmt_internal.h"
#include "common/models.h"
#include "protocol/state.h"

namespace kelvo::devmgmt {

void JsonOut::add(const char *key, const char *value) {
  if (ok_ && cJSON_AddStringToObject(object_, key, value) == nullptr) ok_ = false;
}

void JsonOut::add_format(const char *key, const char *format, ...) {
  char text[64];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  add(key, text);
}

bool JsonOut::print_into(KVCmdDecodeInfo &record) const {
  std::memset(record.json, 0, sizeof record.json);
  if (!ok_) return false;
  char *text = cJSON_Print(object_);
  if (text == nullptr) return false;
  const size_t length = std::strlen(text);
  const bool fits = length < sizeof record.json;
  if (fits) std::memcpy(record.json, text, length);
  cJSON_free(text);
  return fits;
}

const char *manufacturer_or_default(const char *maker) {
  if (maker != nullptr && *maker != '\0') return maker;
  return ODMPrinterType == variant::kPrintJob ? "Kelvo" : "";
}

const char *member_text(const cJSON *object, const char *key) {
  const char *text = cJSON_GetStringValue(cJSON_GetObjectItem(object, key));
  return text != nullptr ? text : "";
}

namespace {

constexpr uint8_t kAnswer = 0x21, kReport = 0x10;
constexpr int kAnyType = -1;

// How a list item's value or a fixed data field is printed.
enum class Conv : uint8_t {
  Number,     // little-endian number, "%d"
  Text,       // text up to the first zero byte
  Hundredths, // number / 100, "%0.2lf"
  Tenths,     // number / 10, "%0.1lf"
  Ip,         // four bytes "%d.%d.%d.%d"
  Mac,        // six bytes "%x:%x:%x:%x:%x:%x"
  Port,       // two bytes, unsigned little-endian
  Byte,       // one byte "%d"
  Flag,       // one byte, "1" when not zero
  U16,        // two bytes "%d"
  U16Tenths,  // two bytes / 10, "%0.1lf"
  U16Decimal, // two bytes v as "%d.%d" of v / 10 and v mod 10
  U32,        // four bytes "%d"
};

// A list item's tag, or a fixed field's byte offset, with its member name.
struct Field {
  uint8_t at;
  const char *key;
  Conv conv;
};

enum class Kind : uint8_t {
  Empty,       // status 1, json empty
  Quiet,       // status 0
  NotHandled,  // status 3
  TextKey,     // { key: data as text }
  IntKey,      // { key: integer reply }
  IntKeyTenths,
  List,        // tag-length-value items
  Fields,      // fixed byte fields
  Copy,        // the data is JSON text
  Info,        // identity JSON, completed with lower-case members
  FileDownload,
  CustomDownload,
};

struct Entry {
  uint8_t cmd, first, last;  // sub-commands first to last
  int type;                  // expected reply type, kAnyType for any
  Kind kind;
  const char *key = nullptr;
  std::span<const Field> fields = {};
};

constexpr Field kVersion[] = {{1, "pVer", Conv::Number}, {2, "pAlgo", Conv::Number}, {3, "pBuffLength", Conv::Number}};
constexpr Field kModel[] = {{1, "devProdType", Conv::Number},
                            {2, "supportPaperSize", Conv::Number},
                            {3, "dpi", Conv::Number},
                            {4, "widthMaxDot", Conv::Number}};
constexpr Field kHardware[] = {{1, "hwVer", Conv::Text},
                               {2, "mcuChip", Conv::Text},
                               {3, "powerMode", Conv::Number},
                               {4, "powerVoltage", Conv::Number}};
constexpr Field kBattery[] = {{1, "batteryVoltage", Conv::Hundredths},
                              {2, "batteryPercent", Conv::Tenths},
                              {3, "batteryState", Conv::Number}};
constexpr Field kPrintStatus[] = {{1, "printStatus", Conv::Number}, {2, "batteryPowerStatus", Conv::Number}};
constexpr Field kChallenge[] = {
    {1, "shakeCode", Conv::Text}, {2, "md5", Conv::Text}, {3, "sn", Conv::Text}, {4, "authCode", Conv::Text}};
constexpr Field kBuffer[] = {{1, "devBuff", Conv::Number}, {2, "printStatus", Conv::Number}};
constexpr Field kButton[] = {
    {0, "btn", Conv::Byte}, {1, "btnState", Conv::Byte}, {2, "longClick", Conv::Byte}, {3, "shortClick", Conv::Byte}};
constexpr Field kButtonFunction[] = {{0, "btnState", Conv::Byte}, {1, "btnFunction", Conv::Byte}};
constexpr Field kWifiLogin[] = {{1, "ssid", Conv::Text}, {2, "pwd", Conv::Text}};
constexpr Field kWifiNetwork[] = {{1, "ip", Conv::Ip},      {2, "mac", Conv::Mac},   {3, "netmask", Conv::Ip},
                                  {4, "gateway", Conv::Ip}, {5, "port", Conv::Port}, {6, "DHCP", Conv::Byte}};
constexpr Field kBle[] = {{1, "bleConnectState", Conv::Number}, {2, "bleCommunicationEnable", Conv::Number}};
constexpr Field kColour[] = {{0, "supportColourful", Conv::Flag}, {1, "colorR", Conv::Byte},
                             {2, "colorG", Conv::Byte},           {3, "colorB", Conv::Byte},
                             {4, "supportGray", Conv::Flag},      {5, "colorGray", Conv::Byte}};
constexpr Field kDarkness[] = {{0, "coarseDarkness", Conv::Byte}, {1, "fineDarkness", Conv::Byte}};
constexpr Field kPrintHead[] = {{1, "tphFactory", Conv::Number}, {2, "tphModel", Conv::Text}};
constexpr Field kPaper[] = {{0, "paperType", Conv::Byte}, {1, "paperLength", Conv::U16Decimal}};
constexpr Field kPaperLearning[] = {{0, "paperLearnState", Conv::Byte},
                                    {1, "paperType", Conv::Byte},
                                    {2, "paperHaveCarbonRibbon", Conv::Byte},
                                    {3, "paperHeight", Conv::U16Tenths}};
constexpr Field kLackPaper[] = {{0, "correlationLackPaper", Conv::Byte},
                                {1, "reflexLackPaper", Conv::Byte},
                                {2, "FrontOptocouplerLackPaper", Conv::Byte}};
constexpr Field kBadSpots[] = {{0, "badSpotDetection", Conv::Byte}, {1, "badSpotNumber", Conv::U16}};
constexpr Field kNfc[] = {{1, "NFCStatus", Conv::Number}, {2, "NFCCode", Conv::Text}, {3, "NFCMileage", Conv::Number}};
constexpr Field kCustomPrint[] = {
    {0, "btn", Conv::Byte}, {1, "clickType", Conv::Byte}, {2, "getCustomPrintEnableState", Conv::Byte}};
constexpr Field kTimeFormat[] = {{0, "btn", Conv::Byte},
                                 {1, "clickType", Conv::Byte},
                                 {2, "timeAccuracy", Conv::Byte},
                                 {3, "timeSeparation", Conv::Byte}};
constexpr Field kTimeOffset[] = {
    {0, "btn", Conv::Byte}, {1, "clickType", Conv::Byte}, {2, "offsetSign", Conv::Byte}, {3, "offsetValue", Conv::U32}};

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

const Entry *find_entry(std::span<const Entry> table, uint8_t cmd, uint8_t subCmd) {
  for (const Entry &e : table) {
    if (e.cmd == cmd && subCmd >= e.first && subCmd <= e.last) return &e;
  }
  return nullptr;
}

// Data bytes of the record, never more than its buffer holds.
std::span<const uint8_t> data_of(const KVCmdDecodeInfo &r) {
  return {r.data, std::min<size_t>(r.dataLength, sizeof r.data)};
}

uint32_t le_number(std::span<const uint8_t> bytes) {
  uint32_t v = 0;
  for (size_t i = 0; i < bytes.size(); ++i) v |= static_cast<uint32_t>(bytes[i]) << (8 * (i % 4));
  return v;
}

// The integer reply: the first count data bytes, little-endian; bytes beyond the fourth shift out.
uint32_t integer_reply(const KVCmdDecodeInfo &r, uint32_t count) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < count && i < 4 && i < sizeof r.data; ++i) v |= static_cast<uint32_t>(r.data[i]) << (8 * i);
  return v;
}

// One member from value bytes (list item or fixed field); text holds the bytes as a zero-ended
// text of at most kTextStoreSize - 1 bytes, zero-filled behind them.
void add_value(JsonOut &out, const Field &f, std::span<const uint8_t> value, const uint8_t (&text)[kTextStoreSize]) {
  const uint8_t *t = text;
  const uint32_t number = le_number(value);
  switch (f.conv) {
    case Conv::Number: out.add_format(f.key, "%d", static_cast<int32_t>(number)); break;
    case Conv::Text: out.add(f.key, reinterpret_cast<const char *>(text)); break;
    case Conv::Hundredths: out.add_format(f.key, "%0.2lf", static_cast<double>(number) / 100); break;
    case Conv::Tenths: out.add_format(f.key, "%0.1lf", static_cast<double>(number) / 10); break;
    case Conv::Ip: out.add_format(f.key, "%d.%d.%d.%d", t[0], t[1], t[2], t[3]); break;
    case Conv::Mac: out.add_format(f.key, "%x:%x:%x:%x:%x:%x", t[0], t[1], t[2], t[3], t[4], t[5]); break;
    case Conv::Port:
    case Conv::U16: out.add_format(f.key, "%d", t[0] | t[1] << 8); break;
    case Conv::Byte: out.add_format(f.key, "%d", t[0]); break;
    case Conv::Flag: out.add(f.key, t[0] != 0 ? "1" : "0"); break;
    case Conv::U16Tenths: out.add_format(f.key, "%0.1lf", static_cast<double>(t[0] | t[1] << 8) / 10); break;
    case Conv::U16Decimal: {
      const int v = t[0] | t[1] << 8;
      out.add_format(f.key, "%d.%d", v / 10, v % 10);
      break;
    }
    case Conv::U32:
      out.add_format(f.key, "%d", static_cast<int32_t>(t[0] | t[1] << 8 | t[2] << 16 | static_cast<uint32_t>(t[3]) << 24));
      break;
  }
}

void copy_value(uint8_t (&text)[kTextStoreSize], std::span<const uint8_t> value) {
  std::memset(text, 0, sizeof text);
  std::memcpy(text, value.data(), std::min(value.size(), sizeof text - 1));
}

Reply parse_list(KVCmdDecodeInfo &r, std::span<const Field> tags, std::span<const uint8_t> data) {
  JsonOut out;
  uint8_t text[kTextStoreSize];
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 3) return Reply::Failure;  // tag or length cut off
    const uint8_t tag = data[at];
    const size_t length = data[at + 1] | data[at + 2] << 8;
    at += 3;
    if (length > data.size() - at) return Reply::Failure;
    const std::span<const uint8_t> value = data.subspan(at, length);
    at += length;
    copy_value(text, value);
    const auto named = std::find_if(tags.begin(), tags.end(), [tag](const Field &f) { return f.at == tag; });
    if (named != tags.end()) add_value(out, *named, value, text);
  }
  return out.print_into(r) ? Reply::Success : Reply::Failure;
}

Reply put_fields(KVCmdDecodeInfo &r, std::span<const Field> fields) {
  JsonOut out;
  uint8_t text[kTextStoreSize];
  for (const Field &f : fields) {
    copy_value(text, {r.data + f.at, 4});  // fields lie within the zero-padded data buffer
    add_value(out, f, {r.data + f.at, 1}, text);
  }
  return out.print_into(r) ? Reply::Success : Reply::Failure;
}

Reply put_text_key(KVCmdDecodeInfo &r, const char *key) {
  const std::span<const uint8_t> data = data_of(r);
  char text[KV_DECODE_DATA_SIZE + 1] = {};
  std::memcpy(text, data.data(), data.size());
  JsonOut out;
  out.add(key, text);
  return out.print_into(r) ? Reply::Success : Reply::Failure;
}

Reply put_int_key(KVCmdDecodeInfo &r, const char *key, uint32_t count, bool tenths) {
  const uint32_t v = integer_reply(r, count);
  JsonOut out;
  if (tenths) {
    out.add_format(key, "%0.1lf", static_cast<double>(v) / 10);
  } else {
    out.add_format(key, "%d", static_cast<int32_t>(v));
  }
  return out.print_into(r) ? Reply::Success : Reply::Failure;
}

void copy_data_as_json(KVCmdDecodeInfo &r) {
  std::memset(r.json, 0, sizeof r.json);
  const std::span<const uint8_t> data = data_of(r);
  std::memcpy(r.json, data.data(), std::min(data.size(), sizeof r.json - 1));
}

// The identity JSON the printer sends, with the lower-case members host applications read.
Reply put_info(KVCmdDecodeInfo &r) {
  copy_data_as_json(r);
  cJSON *parsed = cJSON_Parse(r.json);
  if (parsed == nullptr) return Reply::Success;
  const char *name = member_text(parsed, "DevName"), *firmware = member_text(parsed, "Firmware"),
             *hw = member_text(parsed, "HWVer"), *sn = member_text(parsed, "SN");
  if (*name == '\0' || *firmware == '\0' || *hw == '\0' || *sn == '\0') {
    cJSON_Delete(parsed);
    return Reply::Success;
  }
  JsonOut out(parsed);
  out.add("devName", name);
  out.add("firmware", firmware);
  out.add("hwVer", hw);
  out.add("sn", sn);
  const char *maker = member_text(parsed, "Manufacturer");
  out.add("manufacturer", manufacturer_or_default(maker));
  return out.print_into(r) ? Reply::Success : Reply::Failure;
}

// Bytes sent over total size of the running download; 0 before a download has a size.
void add_progress(JsonOut &out, const char *key) {
  const float progress =
      fileAllLength != 0 ? static_cast<float>(fileCurrentLength) / static_cast<float>(fileAllLength) : 0.0f;
  out.add_format(key, "%0.3lf", static_cast<double>(progress));
}

Reply put_file_download(KVCmdDecodeInfo &r, bool rightType) {
  const uint32_t reply = r.data[0] | r.data[1] << 8;
  uint32_t state = 6;
  bool ok = false;
  JsonOut out;
  switch (r.subCmd) {
    case 1:
      if (rightType) state = reply == 1 ? 1 : reply == 2 ? 4 : reply == 3 ? 5 : reply;
      ok = rightType && (state == 1 || state == 4 || state == 5);
      out.add_format("downFileState", "%d", state);
      out.add("downFileProgress", "0.000");
      break;
    case 3:
      if (rightType) state = reply == 1 ? 2 : reply == 2 || reply == 3 ? 6 : reply;
      ok = rightType && (state == 2 || state == 6);
      out.add_format("downFileState", "%d", state);
      add_progress(out, "downFileProgress");
      break;
    default:
      if (rightType) state = 3;
      ok = rightType;
      out.add_format("downFileState", "%d", state);
      out.add("downFileProgress", "1.000");
      break;
  }
  return out.print_into(r) && ok ? Reply::Success : Reply::Failure;
}

// The custom-print download keeps no progress: "0.000" until its end.
Reply put_custom_download(KVCmdDecodeInfo &r, bool rightType) {
  const uint32_t reply = r.data[0];
  uint32_t state = 6;
  bool ok = false;
  const char *progress = "0.000";
  switch (r.subCmd) {
    case 9:
      if (rightType) state = reply == 1 ? 1 : reply == 2 ? 4 : reply == 3 ? 5 : reply;
      ok = rightType && (state == 1 || state == 4 || state == 5);
      break;
    case 11:
      if (rightType) state = reply == 1 ? 2 : reply == 2 ? 7 : reply;
      ok = rightType && (state == 2 || state == 7);
      break;
    default:
      if (rightType) state = 3;
      ok = rightType;
      progress = "1.000";
      break;
  }
  JsonOut out;
  out.add_format("downCustomPrintState", "%d", state);
  out.add("downCustomPrintProgress", progress);
  return out.print_into(r) && ok ? Reply::Success : Reply::Failure;
}

Reply run(const Entry &e, KVCmdDecodeInfo &r) {
  const bool rightType = e.type == kAnyType || r.replyType == e.type;
  if (e.kind == Kind::FileDownload) return put_file_download(r, rightType);
  if (e.kind == Kind::CustomDownload) return put_custom_download(r, rightType);
  if (!rightType) return Reply::Failure;
  switch (e.kind) {
    case Kind::Empty: return Reply::Success;
    case Kind::Quiet: return Reply::Nothing;
    case Kind::NotHandled: return Reply::NotHandled;
    case Kind::TextKey: return put_text_key(r, e.key);
    case Kind::IntKey: return put_int_key(r, e.key, r.dataLength % 256, false);
    case Kind::IntKeyTenths: return put_int_key(r, e.key, r.dataLength % 256, true);
    case Kind::List: return parse_list(r, e.fields, data_of(r));
    case Kind::Fields: return put_fields(r, e.fields);
    case Kind::Copy: copy_data_as_json(r); return Reply::Success;
    case Kind::Info: return put_info(r);
    default: return Reply::NotHandled;
  }
}

}  // namespace
}  // namespace kelvo::devmgmt

namespace kd = kelvo::devmgmt;
namespace variant = kelvo::variant;

extern "C" uint32_t analysisPack_QD(KVCmdDecodeInfo *record) {
  if (record == nullptr) return kd::as_status(kd::Reply::Failure);
  std::memset(record->json, 0, sizeof record->json);
  const kd::Entry *e = kd::find_entry(kd::kCustomEntries, record->cmd, record->subCmd);
  return kd::as_status(e != nullptr ? kd::run(*e, *record) : kd::Reply::NotHandled);
}

extern "C" uint32_t analysisPack(void) {
  KVCmdDecodeInfo &r = gstKVCmdDecodeInfo;
  std::memset(r.json, 0, sizeof r.json);
  const kd::Entry *e = kd::find_entry(kd::kEntries, r.cmd, r.subCmd);
  if (e != nullptr) return kd::as_status(kd::run(*e, r));
  if (ODMPrinterType == variant::k30) return analysisPack_QD(&r);
  return kd::as_status(kd::Reply::NotHandled);
}

extern "C" uint32_t analysisDatas(const uint8_t *data, uint32_t length) {
  KVCmdDecodeInfo &r = gstKVCmdDecodeInfo;
  std::memset(r.json, 0, sizeof r.json);
  if (data == nullptr && length != 0) return kd::as_status(kd::Reply::Failure);
  const kd::Entry *e = kd::find_entry(kd::kEntries, r.cmd, r.subCmd);
  const std::span<const kd::Field> tags =
      e != nullptr && e->kind == kd::Kind::List ? e->fields : std::span<const kd::Field>{};
  return kd::as_status(kd::parse_list(r, tags, {data, length}));
}

extern "C" char *jsonStrCopy(void) {
  kd::copy_data_as_json(gstKVCmdDecodeInfo);
  return gstKVCmdDecodeInfo.json;
}

extern "C" void setJsonStrKey(const char *key) {
  if (key == nullptr) return setJsonEmpty();
  (void)kd::put_text_key(gstKVCmdDecodeInfo, key);
}

extern "C" void setJsonIntValueWithKey(const char *key, uint8_t count, uint32_t mode) {
  if (key == nullptr) return setJsonEmpty();
  (void)kd::put_int_key(gstKVCmdDecodeInfo, key, count, mode == 1);
}

extern "C" void setJsonEmpty(void) { std::memset(gstKVCmdDecodeInfo.json, 0, sizeof gstKVCmdDecodeInfo.json); }

extern "C" void setJsonStrKeyValue(const char *key, const char *value) {
  if (key == nullptr || value == nullptr) return setJsonEmpty();
  kd::JsonOut out;
  out.add(key, value);
  (void)out.print_into(gstKVCmdDecodeInfo);
}

namespace {

struct StatusText {
  const char *chinese;
  const char *english;
};
constexpr StatusText kStatusTexts[] = {
    {"开盖;", "Lid Opened;"},
    {"缺纸;", "Lack Paper;"},
    {"卡纸;", "Paper Jammed;"},
    {"过温;", "Over Heated;"},
    {"无打印机片头;", "No Printer Header;"},
    {"电压过高;", "High Voltage;"},
    {"电压过低;", "Low Voltage;"},
    {"打印中;", "Printing;"},
    {"切刀错误;", "Cutter Error;"},
    {"字库存储器异常;", "Font Memory Error;"},
    {"PSRAM 异常;", "Psram Error;"},
    {"未缺纸学习;", "No Lack Paper Learn;"},
    {"即将关机;", "Will Shut Down;"},
    {"关机中;", "Shutting Down;"},
};

}  // namespace

extern "C" void PrinterStatusFill(uint32_t status, char *chineseText, char *englishText) {
  for (size_t bit = 0; bit < std::size(kStatusTexts); ++bit) {
    if ((status >> bit & 1) == 0) continue;
    if (chineseText != nullptr) std::strcat(chineseText, kStatusTexts[bit].chinese);
    if (englishText != nullptr) std::strcat(englishText, kStatusTexts[bit].english);
  }
}
