// Shared helpers of the device-management builders: one frame a command, payloads written
// little-endian.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kelvo/devmgmt.h"
#include "kelvo/protocol.h"

namespace kelvo::devmgmt {

// Command groups of the device-management frames.
constexpr uint8_t kGroupInfo = 1;
constexpr uint8_t kGroupDownload = 2;
constexpr uint8_t kGroupWiFi = 3;
constexpr uint8_t kGroupBle = 4;
constexpr uint8_t kGroupPrint = 5;
constexpr uint8_t kGroupNfc = 7;
constexpr uint8_t kGroupCustom = 8;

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

}  // namespace kelvo::devmgmt
