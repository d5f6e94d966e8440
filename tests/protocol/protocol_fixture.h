// Shared helpers of the protocol tests: the test configuration, packs as byte vectors, and a
// reader of frame streams written from the frame layout (checksums checked with zlib).
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo/protocol.h"
#include "protocol/state.h"
#include "support/fixtures.h"

namespace kelvo::test {

inline std::string test_conf() { return KELVO_SOURCE_DIR "/tests/protocol/data/kelvo-test.conf"; }

using Bytes = std::vector<uint8_t>;

// The values of the test configuration, as the library parsed them.
inline const kelvo::protocol::Secrets &test_secrets() {
  static const kelvo::protocol::Secrets values = [] {
    kvLoadProtocolConfig(test_conf().c_str());
    const kelvo::protocol::Secrets *s = kelvo::protocol::secrets();
    return s != nullptr ? *s : kelvo::protocol::Secrets{};
  }();
  return values;
}

// Takes the pack's bytes and releases it.
inline Bytes take(KVSendPack pack) {
  Bytes b(pack.data, pack.data + pack.length);
  freeSendPack(pack);
  return b;
}

inline uint32_t zlib_crc(uint32_t seed, const uint8_t *p, size_t n) {
  return static_cast<uint32_t>(crc32(seed, p, static_cast<uInt>(n)));
}

// Resets the protocol's process-wide state and loads the test configuration.
class ProtocolTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kvLoadProtocolConfig(test_conf().c_str()), 0) << kvGetProtocolConfigError();
    setODMType(28);
    setMaxDataLengthOnePackage(2048);
    widthMaxDotStr[0] = '\0';
    fileAllLength = fileCurrentLength = fileOffsetIndex = 0;
    setThreshold(142);
  }
};

struct Frame {
  uint8_t variant = 0, encryption = 0, kindFlag = 0, cmd = 0, subCmd = 0;
  Bytes payload;
};

inline uint16_t u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Splits a stream into frames of the given ODM type, checking every CRC and length and decrypting
// encrypted frames. Reports a failure and stops at the first malformed frame.
inline std::vector<Frame> read_frames(const Bytes &s, uint32_t odm) {
  std::vector<Frame> frames;
  const uint32_t seed = odm == 31 ? test_secrets().crcSeedAlt : test_secrets().crcSeed;
  const size_t prefix = odm == 163 ? 0 : 2;
  size_t at = 0;
  while (at < s.size()) {
    if (s.size() - at < prefix + 8) {
      ADD_FAILURE() << "truncated frame at " << at;
      break;
    }
    if (prefix != 0 && (s[at] != 0xA3 || s[at + 1] != 0x1E)) {
      ADD_FAILURE() << "bad prefix at " << at;
      break;
    }
    Frame f;
    const uint8_t *h = s.data() + at + prefix;
    f.variant = h[0];
    f.encryption = h[1];
    const uint16_t length = u16(h + 2);
    if (s.size() - at < prefix + 4 + length + 4u || length < 5) {
      ADD_FAILURE() << "bad length " << length << " at " << at;
      break;
    }
    const uint8_t *body = h + 4;
    if (zlib_crc(seed, body, length) != u32(body + length)) {
      ADD_FAILURE() << "CRC mismatch in frame at " << at;
      break;
    }
    Bytes inner(body, body + length);
    if (f.encryption == 0x20) {
      AES_Init(test_secrets().aesKey);
      AES_Decrypt(inner.data(), inner.data(), length, test_secrets().aesIv);
    }
    f.kindFlag = inner[0];
    f.cmd = inner[1];
    f.subCmd = inner[2];
    const uint16_t dataLength = u16(inner.data() + 3);
    if (dataLength + 5u > inner.size() || (f.encryption == 0 && dataLength + 5u != length)) {
      ADD_FAILURE() << "payload length " << dataLength << " does not fit frame at " << at;
      break;
    }
    f.payload.assign(inner.begin() + 5, inner.begin() + 5 + dataLength);
    frames.push_back(std::move(f));
    at += prefix + 4 + length + 4;
  }
  return frames;
}

}  // namespace kelvo::test
