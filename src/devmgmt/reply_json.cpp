// Reply analysis: turns the completed reply frame in the decode record into a status and a JSON
// object of string members, by the tables of reply_tables.cpp; also the printer status texts.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

#include "devmgmt/devmgmt_internal.h"
#include "devmgmt/reply_tables.h"
#include "common/models.h"
#include "protocol/state.h"

namespace kelvo::devmgmt {

// Once an add fails, ok_ stays false and later adds are skipped, so callers check only the result
// of print_into.
void JsonOut::add(const char *key, const char *value) {
  if (ok_ && cJSON_AddStringToObject(object_, key, value) == nullptr) ok_ = false;
}

void JsonOut::add_format(const char *key, const char *format, ...) {
  // Longer results are cut to 63 characters, which suits numbers and addresses; text of open
  // length goes through add instead.
  char text[64];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  add(key, text);
}

bool JsonOut::print_into(KVCmdDecodeInfo &record) const {
  // Cleared before any check, so a failure leaves an empty text and not the JSON of an earlier
  // reply.
  std::memset(record.json, 0, sizeof record.json);
  if (!ok_) return false;
  char *text = cJSON_Print(object_);
  if (text == nullptr) return false;
  const size_t length = std::strlen(text);
  // Strictly less, because memcpy leaves out the terminator and relies on a zero byte remaining
  // from the memset.
  const bool fits = length < sizeof record.json;
  if (fits) std::memcpy(record.json, text, length);
  cJSON_free(text);
  return fits;
}

// A null and an empty maker count as the same; the built-in name is used for one printer type, and
// others get an empty text.
const char *manufacturer_or_default(const char *maker) {
  if (maker != nullptr && *maker != '\0') return maker;
  return ODMPrinterType == variant::kPrintJob ? "Kelvo" : "";
}

// A missing member and one that is not a string both give "", so callers may read the first
// character without a null check. A found text belongs to object and must not be used after it is
// deleted. cJSON_GetObjectItem ignores case, so "SN" also finds "sn".
const char *member_text(const cJSON *object, const char *key) {
  const char *text = cJSON_GetStringValue(cJSON_GetObjectItem(object, key));
  return text != nullptr ? text : "";
}

namespace {

// Data bytes of the record, never more than its buffer holds.
std::span<const uint8_t> data_of(const KVCmdDecodeInfo &r) {
  return {r.data, std::min<size_t>(r.dataLength, sizeof r.data)};
}

uint32_t le_number(std::span<const uint8_t> bytes) {
  uint32_t v = 0;
  // The shift repeats every four bytes, which keeps it below the width of v; a fifth byte is
  // therefore ORed into the lowest one. Bytes 2C 01 give 300, and an empty span gives 0.
  for (size_t i = 0; i < bytes.size(); ++i) v |= static_cast<uint32_t>(bytes[i]) << (8 * (i % 4));
  return v;
}

// The integer reply: the first count data bytes, little-endian; bytes beyond the fourth shift out.
uint32_t integer_reply(const KVCmdDecodeInfo &r, uint32_t count) {
  uint32_t v = 0;
  // The limits on i hold for whatever count a caller passes, and a count of 0 gives 0. dataLength
  // is not consulted here, so count has to reflect it.
  for (uint32_t i = 0; i < count && i < 4 && i < sizeof r.data; ++i) v |= static_cast<uint32_t>(r.data[i]) << (8 * i);
  return v;
}

// One member from value bytes (list item or fixed field); text holds the bytes as a zero-ended
// text of at most kTextStoreSize - 1 bytes, zero-filled behind them.
void add_value(JsonOut &out, const Field &f, std::span<const uint8_t> value, const uint8_t (&text)[kTextStoreSize]) {
  const uint8_t *t = text;
  // number covers only the bytes value has, while the cases reading t use fixed positions and get
  // zeros where the value was shorter.
  const uint32_t number = le_number(value);
  switch (f.conv) {
    // The cast makes four bytes FF print as "-1"; a single FF stays "255", as shorter values are
    // not sign-extended.
    case Conv::Number: out.add_format(f.key, "%d", static_cast<int32_t>(number)); break;
    case Conv::Text: out.add(f.key, reinterpret_cast<const char *>(text)); break;
    case Conv::Hundredths: out.add_format(f.key, "%0.2lf", static_cast<double>(number) / 100); break;
    case Conv::Tenths: out.add_format(f.key, "%0.1lf", static_cast<double>(number) / 10); break;
    case Conv::Ip: out.add_format(f.key, "%d.%d.%d.%d", t[0], t[1], t[2], t[3]); break;
    // Bytes print without leading zeros, so 0A appears as "a".
    case Conv::Mac: out.add_format(f.key, "%x:%x:%x:%x:%x:%x", t[0], t[1], t[2], t[3], t[4], t[5]); break;
    case Conv::Port:
    case Conv::U16: out.add_format(f.key, "%d", t[0] | t[1] << 8); break;
    case Conv::Byte: out.add_format(f.key, "%d", t[0]); break;
    case Conv::Flag: out.add(f.key, t[0] != 0 ? "1" : "0"); break;
    case Conv::U16Tenths: out.add_format(f.key, "%0.1lf", static_cast<double>(t[0] | t[1] << 8) / 10); break;
    case Conv::U16Decimal: {
      // Splits the tenths with integers: 305 becomes "30.5".
      const int v = t[0] | t[1] << 8;
      out.add_format(f.key, "%d.%d", v / 10, v % 10);
      break;
    }
    case Conv::U32:
      // Only the top byte needs the cast, since shifting it by 24 as an int could overflow; the
      // other three fit.
      out.add_format(f.key, "%d", static_cast<int32_t>(t[0] | t[1] << 8 | t[2] << 16 | static_cast<uint32_t>(t[3]) << 24));
      break;
  }
}

void copy_value(uint8_t (&text)[kTextStoreSize], std::span<const uint8_t> value) {
  std::memset(text, 0, sizeof text);
  // Copying at most one byte less than the store keeps the terminator; a longer value is cut in
  // text, though le_number still sees all of it.
  std::memcpy(text, value.data(), std::min(value.size(), sizeof text - 1));
}

// Each item is a tag byte, a two-byte little-endian length and the value: 01 02 00 2C 01 is tag 1
// with the two value bytes 2C 01, or 300 as a Number. Empty data succeeds with an empty object. A
// malformed item fails the whole list, and nothing is printed from the items before it.
Reply parse_list(KVCmdDecodeInfo &r, std::span<const Field> tags, std::span<const uint8_t> data) {
  JsonOut out;
  uint8_t text[kTextStoreSize];
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 3) return Reply::Failure;  // tag or length cut off
    const uint8_t tag = data[at];
    const size_t length = data[at + 1] | data[at + 2] << 8;
    at += 3;
    // Compared with the bytes left rather than by adding to at, so subspan stays within data.
    if (length > data.size() - at) return Reply::Failure;
    const std::span<const uint8_t> value = data.subspan(at, length);
    at += length;
    copy_value(text, value);
    const auto named = std::find_if(tags.begin(), tags.end(), [tag](const Field &f) { return f.at == tag; });
    // Unknown tags are stepped over, so a list may carry items the table does not name. A repeated
    // tag adds its member again.
    if (named != tags.end()) add_value(out, *named, value, text);
  }
  return out.print_into(r) ? Reply::Success : Reply::Failure;
}

Reply put_fields(KVCmdDecodeInfo &r, std::span<const Field> fields) {
  JsonOut out;
  uint8_t text[kTextStoreSize];
  for (const Field &f : fields) {
    // Four bytes are copied because Conv::U32 reads that many from its offset, while the one-byte
    // span below limits Conv::Number to a single byte.
    copy_value(text, {r.data + f.at, 4});  // fields lie within the zero-padded data buffer
    add_value(out, f, {r.data + f.at, 1}, text);
  }
  return out.print_into(r) ? Reply::Success : Reply::Failure;
}

Reply put_text_key(KVCmdDecodeInfo &r, const char *key) {
  const std::span<const uint8_t> data = data_of(r);
  // The extra zeroed element ends the text even when the data has no zero byte; a zero inside the
  // data ends it earlier.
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
    // With tenths, bytes E7 00 and count 2 make 231 and print as "23.1"; the other branch prints
    // "231".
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
  // This copy is also the fallback result: the early returns below report success and leave the
  // printer's own text in place.
  copy_data_as_json(r);
  cJSON *parsed = cJSON_Parse(r.json);
  if (parsed == nullptr) return Reply::Success;
  const char *name = member_text(parsed, "DevName"), *firmware = member_text(parsed, "Firmware"),
             *hw = member_text(parsed, "HWVer"), *sn = member_text(parsed, "SN");
  if (*name == '\0' || *firmware == '\0' || *hw == '\0' || *sn == '\0') {
    // The tree is deleted by hand here, since this path returns before it is handed to out.
    cJSON_Delete(parsed);
    return Reply::Success;
  }
  // out extends the parsed tree itself, so the printer's original members stay beside the added
  // ones. name, firmware, hw and sn point into that tree, which must outlive the adds.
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
  // Stays 6 when the reply type is wrong, so the JSON still carries a state although the result is
  // Failure.
  uint32_t state = 6;
  bool ok = false;
  JsonOut out;
  switch (r.subCmd) {
    case 1:
      // Replies 1, 2 and 3 become states 1, 4 and 5. Other values pass through, so reply 0 gives
      // state 0, which the next line rejects.
      if (rightType) state = reply == 1 ? 1 : reply == 2 ? 4 : reply == 3 ? 5 : reply;
      ok = rightType && (state == 1 || state == 4 || state == 5);
      out.add_format("downFileState", "%d", state);
      out.add("downFileProgress", "0.000");
      break;
    case 3:
      // The mapping differs from sub-command 1: here reply 1 means state 2, and both 2 and 3 mean
      // state 6.
      if (rightType) state = reply == 1 ? 2 : reply == 2 || reply == 3 ? 6 : reply;
      ok = rightType && (state == 2 || state == 6);
      out.add_format("downFileState", "%d", state);
      add_progress(out, "downFileProgress");
      break;
    // The table sends sub-commands 1 to 3 here, so this is 2; it ignores the reply value and
    // reports state 3 with full progress.
    default:
      if (rightType) state = 3;
      ok = rightType;
      out.add_format("downFileState", "%d", state);
      out.add("downFileProgress", "1.000");
      break;
  }
  // print_into comes first so that the JSON is written even when ok is false; getJsonString hands
  // the text of a status 2 reply to the host for command 2.
  return out.print_into(r) && ok ? Reply::Success : Reply::Failure;
}

// The custom-print download keeps no progress: "0.000" until its end.
Reply put_custom_download(KVCmdDecodeInfo &r, bool rightType) {
  // One byte here, where put_file_download reads two.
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
      // Reply 2 becomes state 7 here, not 6, and 3 has no mapping, so it fails.
      if (rightType) state = reply == 1 ? 2 : reply == 2 ? 7 : reply;
      ok = rightType && (state == 2 || state == 7);
      break;
    // Sub-command 10, given the table's range of 9 to 11.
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
  // Both downloads run before the type check because they write a state text even for a wrong
  // reply type; other kinds fail without touching the JSON.
  if (e.kind == Kind::FileDownload) return put_file_download(r, rightType);
  if (e.kind == Kind::CustomDownload) return put_custom_download(r, rightType);
  if (!rightType) return Reply::Failure;
  switch (e.kind) {
    case Kind::Empty: return Reply::Success;
    case Kind::Quiet: return Reply::Nothing;
    case Kind::NotHandled: return Reply::NotHandled;
    case Kind::TextKey: return put_text_key(r, e.key);
    // The remainder keeps the count within one byte: a dataLength of 256 gives count 0 and the
    // value 0, and 258 reads two bytes.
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

// Works on the record passed in and searches only the custom table. The text is cleared before the
// lookup, so an unlisted command leaves it empty.
extern "C" uint32_t analysisPack_QD(KVCmdDecodeInfo *record) {
  if (record == nullptr) return kd::as_status(kd::Reply::Failure);
  std::memset(record->json, 0, sizeof record->json);
  const kd::Entry *e = kd::find_custom_reply_entry(record->cmd, record->subCmd);
  return kd::as_status(e != nullptr ? kd::run(*e, *record) : kd::Reply::NotHandled);
}

extern "C" uint32_t analysisPack(void) {
  KVCmdDecodeInfo &r = gstKVCmdDecodeInfo;
  std::memset(r.json, 0, sizeof r.json);
  const kd::Entry *e = kd::find_reply_entry(r.cmd, r.subCmd);
  if (e != nullptr) return kd::as_status(kd::run(*e, r));
  // The custom table is tried only after the common one has no entry, and only for this printer
  // type.
  if (ODMPrinterType == variant::k30) return analysisPack_QD(&r);
  return kd::as_status(kd::Reply::NotHandled);
}

// Parses a caller's list with the tags of the command now in the record, without checking the
// reply type. If that command has no List entry the tags are empty: the framing is still checked,
// and the result is an empty object.
extern "C" uint32_t analysisDatas(const uint8_t *data, uint32_t length) {
  KVCmdDecodeInfo &r = gstKVCmdDecodeInfo;
  // data must not point into the record's json, which is wiped here before data is read.
  std::memset(r.json, 0, sizeof r.json);
  // Null is accepted with length 0 and parses as an empty list.
  if (data == nullptr && length != 0) return kd::as_status(kd::Reply::Failure);
  const kd::Entry *e = kd::find_reply_entry(r.cmd, r.subCmd);
  const std::span<const kd::Field> tags =
      e != nullptr && e->kind == kd::Kind::List ? e->fields : std::span<const kd::Field>{};
  return kd::as_status(kd::parse_list(r, tags, {data, length}));
}

extern "C" char *jsonStrCopy(void) {
  kd::copy_data_as_json(gstKVCmdDecodeInfo);
  // Points into the global record, so the caller must not free it, and the next analysis or setter
  // overwrites it.
  return gstKVCmdDecodeInfo.json;
}

// Rewrites the record's data as one member named key; a null key or a failed print leaves the JSON
// empty.
extern "C" void setJsonStrKey(const char *key) {
  if (key == nullptr) return setJsonEmpty();
  (void)kd::put_text_key(gstKVCmdDecodeInfo, key);
}

// count is the number of data bytes to read, of which integer_reply uses at most four; mode 1
// divides by ten, and other modes print the whole number.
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
// The row number is the status bit, so rows must not be reordered and a new text goes at the end.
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

// Appends, so each buffer must already hold a zero-ended string and have room for the texts of the
// set bits; with all 14 bits the English ones take 191 characters plus the terminator. Either
// pointer may be null. Status 3 adds "Lid Opened;Lack Paper;", and bits beyond the table are
// ignored.
extern "C" void PrinterStatusFill(uint32_t status, char *chineseText, char *englishText) {
  for (size_t bit = 0; bit < std::size(kStatusTexts); ++bit) {
    if ((status >> bit & 1) == 0) continue;
    if (chineseText != nullptr) std::strcat(chineseText, kStatusTexts[bit].chinese);
    if (englishText != nullptr) std::strcat(englishText, kStatusTexts[bit].english);
  }
}
