// Fuzzes the reply entry getJsonString as a host application drives it, with the test
// configuration. Byte 0: bits 0-2 pick the ODM type, bit 3 starts a connection first (so that the
// handshake bookkeeping runs), bit 4 builds the rest into reply frames with right checksums and
// encryption (each: cmd, sub-command, reply type, payload length u16 little-endian, payload);
// otherwise the rest is the received stream as it stands.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_frames.h"
#include "kelvo/devmgmt.h"

namespace {

constexpr uint32_t kOdmTypes[] = {0, 27, 28, 30, 31, 163, 163, 28};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  kelvo::fuzz::load_test_config();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  setODMType(kOdmTypes[data[0] & 7]);
  std::memset(&gstKVCmdDecodeInfo, 0, sizeof gstKVCmdDecodeInfo);
  HAL_KVDecodeReset();
  if (data[0] & 8) freeSendPack(getProtocolData());
  std::vector<uint8_t> stream;
  if (data[0] & 16) {
    stream = kelvo::fuzz::build_frames(data + 1, size - 1);
  } else {
    stream.assign(data + 1, data + size);
  }
  for (uint8_t b : stream) {
    const KVReceivePack p = getJsonString(b);
    if (p.json == nullptr || std::strlen(p.json) >= KV_DECODE_JSON_SIZE || p.status > 3 ||
        p.isError != (p.status >= 2 ? 1 : 0) || (p.status == 0 && std::strcmp(p.json, "{}") != 0)) {
      std::abort();
    }
    freeReceivePack(p);
  }
  // A refused length stays in the record; only a block being received must fit the buffer.
  const KVCmdDecodeInfo &r = gstKVCmdDecodeInfo;
  if (r.state > 6 || (r.state == 5 && (r.frameLength > KV_DECODE_DATA_SIZE || r.index >= r.frameLength))) {
    std::abort();
  }
  return 0;
}
