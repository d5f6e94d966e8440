// Fuzzes the protocol stream reader with the test configuration. Byte 0 even: the rest is the
// stream as it stands. Byte 0 odd: the rest is a list of frames to build first (so that their
// checksums and encryption are right): cmd, sub-command, kind/flag, payload length (u16, little
// endian), payload.
// Bits 1-3 of byte 0 pick the ODM type the frames are built for.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kelvo/protocol.h"
#include "protocol/stream_reader.h"

namespace {

constexpr uint32_t kOdmTypes[] = {0, 27, 28, 30, 31, 163, 163, 0};

std::vector<uint8_t> build_frames(const uint8_t *data, size_t size) {
  std::vector<uint8_t> stream;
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
    if (frame != nullptr) stream.insert(stream.end(), frame, frame + out);
    std::free(frame);
    at += length;
  }
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *conf = std::getenv("KELVO_CONF");
  if (kvLoadProtocolConfig(conf != nullptr ? conf : KELVO_TEST_CONF) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> built;
  std::span<const uint8_t> stream(data + 1, size - 1);
  if (data[0] & 1) {
    setODMPrinterType(kOdmTypes[(data[0] >> 1) & 7]);
    built = build_frames(data + 1, size - 1);
    setODMPrinterType(0);
    stream = built;
  }
  kelvo::protocol::looks_like_protocol(stream);
  kelvo::protocol::read_protocol_stream(stream);
  return 0;
}
