// Shared helpers of the reply-side tests: a builder of printer reply frames (any ODM type, plain or
// encrypted, right or wrong CRC), a feeder that hands bytes to getJsonString as a host does, and
// a reader of the JSON members a host application gets.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "devmgmt/devmgmt_internal.h"
#include "kelvo/devmgmt.h"
#include "protocol/protocol_fixture.h"

namespace kelvo::test {

constexpr uint8_t kAnswer = 0x21, kReport = 0x10;

struct ReplyOptions {
  bool encrypted = false;  // AES as ODM type 163 sends it
  bool badCrc = false;     // last CRC byte flipped
  bool altSeed = false;    // CRC made with the other configured seed
};

// One reply frame as the printer of the given ODM type sends it.
inline Bytes reply_frame(uint32_t odm, uint8_t type, uint8_t cmd, uint8_t subCmd, const Bytes &data,
                         ReplyOptions o = {}) {
  Bytes inner = {type, cmd, subCmd, static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
  inner.insert(inner.end(), data.begin(), data.end());
  if (o.encrypted) {
    inner.resize((inner.size() / 16 + 1) * 16, 0);
    AES_Init(test_secrets().aesKey);
    AES_Encrypt(inner.data(), inner.data(), static_cast<uint32_t>(inner.size()), test_secrets().aesIv);
  }
  Bytes f;
  if (odm != 163) f = {0xA3, 0x1E};
  f.push_back(static_cast<uint8_t>(odm));
  f.push_back(o.encrypted ? 0x20 : 0x00);
  f.push_back(static_cast<uint8_t>(inner.size()));
  f.push_back(static_cast<uint8_t>(inner.size() >> 8));
  f.insert(f.end(), inner.begin(), inner.end());
  const bool alt = (odm == 31) != o.altSeed;
  uint32_t crc = zlib_crc(alt ? test_secrets().crcSeedAlt : test_secrets().crcSeed, inner.data(), inner.size());
  if (o.badCrc) crc ^= 0xFF000000u;
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return f;
}

// A list item: tag, u16 length, value.
inline Bytes item(uint8_t tag, const Bytes &value) {
  Bytes b = {tag, static_cast<uint8_t>(value.size()), static_cast<uint8_t>(value.size() >> 8)};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}
inline Bytes item(uint8_t tag, const std::string &text) { return item(tag, Bytes(text.begin(), text.end())); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
inline Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// What getJsonString returned for the last byte of a feed.
struct Result {
  uint32_t status = 0;
  uint8_t replyType = 0, cmd = 0, subCmd = 0, isError = 0;
  std::string json;
  bool earlierQuiet = true;  // every earlier byte gave status 0, isError 0 and "{}"
};

inline Result feed(const Bytes &bytes) {
  Result r;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const KVReceivePack p = getJsonString(bytes[i]);
    EXPECT_NE(p.json, nullptr);
    if (i + 1 < bytes.size()) {
      if (p.status != 0 || p.isError != 0 || std::strcmp(p.json, "{}") != 0) r.earlierQuiet = false;
    } else {
      r = {p.status, p.replyType, p.cmd, p.subCmd, p.isError, p.json, r.earlierQuiet};
    }
    freeReceivePack(p);
  }
  return r;
}

using Members = std::vector<std::pair<std::string, std::string>>;

// The string members of a JSON object in their order; a member of another kind shows as "?".
inline Members members(const std::string &json) {
  Members m;
  cJSON *o = cJSON_Parse(json.c_str());
  if (o == nullptr) return {{"<not JSON>", json}};
  for (const cJSON *c = o->child; c != nullptr; c = c->next) {
    m.emplace_back(c->string != nullptr ? c->string : "", cJSON_IsString(c) ? c->valuestring : "?");
  }
  cJSON_Delete(o);
  return m;
}

// Resets the protocol state, the decoder and the connection; ODM type 28.
class ReplyTest : public ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    std::memset(&gstKVCmdDecodeInfo, 0, sizeof gstKVCmdDecodeInfo);
    HAL_KVDecodeJsonReset();
    resetCacheWhenStartConnect();
  }
  // Every handshake flag set, as after a completed connection.
  static void mark_connected() {
    isGetProVer = isGetSN = isSetAlgo = isSetShake = isGetInfo = isGetModel = isGetBat = isSetUTC = 1;
  }
};

}  // namespace kelvo::test
