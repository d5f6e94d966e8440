// Fuzzes the protocol stream reader with the test configuration. Byte 0 even: the rest is the
// stream as it stands. Byte 0 odd: the rest is a list of frames to build first (so that their
// checksums and encryption are right): cmd, sub-command, kind/flag, payload length (u16, little
// endian), payload.
// Bits 1-3 of byte 0 pick the ODM type the frames are built for.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz_frames.h"
#include "kelvo/protocol.h"
#include "protocol/stream_reader.h"

namespace {

constexpr uint32_t kOdmTypes[] = {0, 27, 28, 30, 31, 163, 163, 0};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  kelvo::fuzz::load_test_config();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> built;
  std::span<const uint8_t> stream(data + 1, size - 1);
  if (data[0] & 1) {
    setODMPrinterType(kOdmTypes[(data[0] >> 1) & 7]);
    built = kelvo::fuzz::build_frames(data + 1, size - 1);
    setODMPrinterType(0);
    stream = built;
  }
  kelvo::protocol::looks_like_protocol(stream);
  kelvo::protocol::read_protocol_stream(stream);
  return 0;
}
