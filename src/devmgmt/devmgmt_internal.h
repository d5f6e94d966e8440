// Device management internals shared by the decoder, the reply analysis, the handshake and the
// reply entry: the connection state and the JSON writer that keeps texts within the record.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelvo/devmgmt.h"

// Connection state, written by the handshake (judgeShake, resetCacheWhenStartConnect). pBuffLength,
// pDownFileBuffLength and widthMaxDotStr belong to the protocol state (protocol/state.h).
extern int32_t pVer;
extern int32_t pAlgo;
extern uint32_t pImageBuffLength;
extern int32_t isGetProVer, isGetSN, isSetAlgo, isSetShake, isGetInfo, isGetModel, isGetBat, isSetUTC;

namespace kelvo::devmgmt {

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
enum class Reply : uint32_t { Nothing = 0, Success = 1, Failure = 2, NotHandled = 3 };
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

// String member of a parsed object, or "" when missing or not a string.
const char *member_text(const cJSON *object, const char *key);

}  // namespace kelvo::devmgmt
