// The reply analysis's tables: for every command group and sub-command the reply type it expects,
// its handler and the JSON member names, and how each value is printed. Data only; the handlers
// are in reply_json.cpp.
#pragma once

#include <cstdint>
#include <span>

namespace kelvo::devmgmt {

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

// The entry of (cmd, subCmd) in the tables of groups 1 to 7, or in the custom command set (group
// 8) of ODM type 30; nullptr when there is none.
const Entry *find_reply_entry(uint8_t cmd, uint8_t subCmd);
const Entry *find_custom_reply_entry(uint8_t cmd, uint8_t subCmd);

}  // namespace kelvo::devmgmt
