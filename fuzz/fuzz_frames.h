// Helpers of the protocol fuzz targets: the test configuration, and frames built from fuzz input
// so that their checksums and encryption are right. Each frame description: cmd, sub-command,
// kind/flag byte, payload length (u16, little endian, cut to what remains), payload.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kelvo/protocol.h"

namespace kelvo::fuzz {

// Loads $KELVO_CONF, else the test configuration; a fuzz run without it would test nothing.
inline void load_test_config() {
  const char *conf = std::getenv("KELVO_CONF");
  if (kvLoadProtocolConfig(conf != nullptr ? conf : KELVO_TEST_CONF) != 0) std::abort();
}

// Calls each(frame, size, cmd) for every frame built under the current ODM type.
template <class Each>
void for_each_built_frame(const uint8_t *data, size_t size, Each each) {
  size_t at = 0;
  while (at + 5 <= size) {
    KVCmdHeader h{};
    h.cmd = data[at];
    h.subCmd = data[at + 1];
    h.encryptType = getEncryptType();
    h.packetKind = data[at + 2] >> 4;
    h.packetFlag = data[at + 2] & 15;
    const size_t length = std::min<size_t>(data[at + 3] | data[at + 4] << 8, size - at - 5);
    h.dataLength = static_cast<uint16_t>(length);
    at += 5;
    uint32_t out = 0;
    uint8_t *frame = HAL_KV_Protocol_PacketBuid(h, data + at, &out);
    if (frame != nullptr) each(frame, out, h.cmd);
    std::free(frame);
    at += length;
  }
}

// The built frames one after another.
inline std::vector<uint8_t> build_frames(const uint8_t *data, size_t size) {
  std::vector<uint8_t> stream;
  for_each_built_frame(data, size, [&](const uint8_t *frame, uint32_t n, uint8_t) {
    stream.insert(stream.end(), frame, frame + n);
  });
  return stream;
}

}  // namespace kelvo::fuzz
