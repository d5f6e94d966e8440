// Device management internals: the builders' frame and payload helpers, the connection state,
// and the JSON writer that keeps texts within the decode record.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "kelvo/devmgmt.h"
#include "kelvo/protocol.h"
#include "protocol/frame.h"

// Connection state, written by the handshake (judgeShake, resetCacheWhenStartConnect). pBuffLength,
// pDownFileBuffLength and widthMaxDotStr belong to the protocol state (protocol/state.h).
extern int32_t pVer;
extern int32_t pAlgo;
extern uint32_t pImageBuffLength;
extern int32_t isGetProVer, isGetSN, isSetAlgo, isSetShake, isGetInfo, isGetModel, isGetBat, isSetUTC;


namespace kelvo::devmgmt {

// Command groups and the download commands, as the frame layout names them.
namespace group = kelvo::protocol::group;
namespace download_cmd = kelvo::protocol::download_cmd;
namespace custom_cmd = kelvo::protocol::custom_cmd;

// Largest payload one frame carries under the current protocol variant: the length field holds
// the inner header and the payload, padded to whole AES blocks when encrypted.
uint32_t max_payload();

// One frame of the command with the payload (none when empty); the empty pack when the payload
// does not fit one frame or the frame cannot be built.
KVSendPack command(uint8_t cmd, uint8_t subCmd, std::span<const uint8_t> payload = {});

// Runs a builder; an allocation failure (or any other exception) becomes the empty pack.
template <class Build>
KVSendPack guarded(Build build) noexcept {
  try {
    return build();
  } catch (...) {
    return kvGetEmptyProtocolPack();
  }
}

// A payload under construction: 8-bit values as single bytes, wider values little-endian.
class Payload {
 public:
  Payload &u8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Payload &u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
  Payload &u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
  Payload &bytes(std::span<const uint8_t> b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  std::span<const uint8_t> view() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// ---- Reply side ----

// Advances the reply decoder by one received byte: Ok when the byte completed a frame that passed
// its checksum (it now waits for HAL_KV_AckToAPP_Process), BadArgument when the byte ended a frame
// that is dropped, NeedMoreInput otherwise.
[[nodiscard]] Status decode_reply_byte(uint8_t byte);

// Size of every handshake text store and of the list parser's item buffer; texts keep at most
// kTextStoreSize - 1 bytes.
constexpr size_t kTextStoreSize = 200;

extern char encryptionKeyStr[kTextStoreSize], shakeCodeStr[kTextStoreSize], md5Str[kTextStoreSize],
    shakeSNStr[kTextStoreSize], authCodeStr[kTextStoreSize], devNameStr[kTextStoreSize],
    firmwareStr[kTextStoreSize], hwVerStr[kTextStoreSize], snStr[kTextStoreSize], manufacturerStr[kTextStoreSize],
    devProdTypeStr[kTextStoreSize], supportPaperSizeStr[kTextStoreSize], dpiStr[kTextStoreSize],
    batteryVoltageStr[kTextStoreSize], batteryPercentStr[kTextStoreSize], batteryStateStr[kTextStoreSize];

// Copies text into a store, cut to kTextStoreSize - 1 bytes; NULL stores the empty text.
void store_text(char (&store)[kTextStoreSize], const char *text);

// Statuses of the analysis and the handshake.
enum class [[nodiscard]] Reply : uint32_t { Nothing = 0, Success = 1, Failure = 2, NotHandled = 3 };
constexpr uint32_t as_status(Reply r) { return static_cast<uint32_t>(r); }

// A JSON object of string members under construction; the first failed addition sticks.
class JsonOut {
 public:
  JsonOut() : object_(cJSON_CreateObject()), ok_(object_ != nullptr) {}
  // Takes over a parsed object (NULL counts as a failure).
  explicit JsonOut(cJSON *object) : object_(object), ok_(object != nullptr) {}
  JsonOut(const JsonOut &) = delete;
  JsonOut &operator=(const JsonOut &) = delete;
  ~JsonOut() { cJSON_Delete(object_); }

  void add(const char *key, const char *value);
  void add_format(const char *key, const char *format, ...) __attribute__((format(printf, 3, 4)));
  // Prints the object into record.json, replacing its text. False, json left empty, when an
  // addition failed, printing failed or the text does not fit with its terminator.
  [[nodiscard]] bool print_into(KVCmdDecodeInfo &record) const;

 private:
  cJSON *object_;
  bool ok_;
};

// The printer's manufacturer text, or when it is empty the family's name under ODM type 28 and
// the empty text under any other.
const char *manufacturer_or_default(const char *maker);

// String member of a parsed object, or "" when missing or not a string.
const char *member_text(const cJSON *object, const char *key);

}  // namespace kelvo::devmgmt
