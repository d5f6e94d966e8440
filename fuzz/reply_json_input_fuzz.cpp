// Fuzzes the JSON-wrapped reply input HAL_KV_Packet_Decode_Json with the test configuration.
// Byte 0: bits 0-2 pick the ODM type; bit 3 set: the rest is reply frames to build (cmd,
// sub-command, reply type, payload length u16 little-endian, payload), each sent as
// {"Cmd":"<base64>"} with its cmd byte XOR-ed into one character of the text (0: none); otherwise
// the rest is the received text as it stands. Completed frames are analysed as the entry does.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_frames.h"
#include "kelvo/devmgmt.h"

namespace {

constexpr uint32_t kOdmTypes[] = {0, 27, 28, 30, 31, 163, 163, 28};

std::string base64(const uint8_t *p, size_t n) {
  static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t v = p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    s += alphabet[v >> 18 & 63];
    s += alphabet[v >> 12 & 63];
    s += i + 1 < n ? alphabet[v >> 6 & 63] : '=';
    s += i + 2 < n ? alphabet[v & 63] : '=';
  }
  return s;
}

std::string wrapped_frames(const uint8_t *data, size_t size) {
  std::string text;
  kelvo::fuzz::for_each_built_frame(data, size, [&](const uint8_t *frame, uint32_t n, uint8_t flip) {
    std::string one = "{\"Cmd\":\"" + base64(frame, n) + "\"}";
    if (flip != 0) one[flip % one.size()] ^= static_cast<char>(flip);
    text += one;
  });
  return text;
}

void check_records() {
  if (gstKVCmdDecodeJsonInfo.count >= KV_DECODE_DATA_SIZE || gstKVCmdDecodeJsonInfo.state > 1 ||
      gstKVCmdDecodeJsonInfo.text[KV_DECODE_DATA_SIZE - 1] != '\0' || gstKVCmdDecodeInfo.state > 6) {
    std::abort();
  }
}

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
  HAL_KVDecodeJsonReset();
  const std::string text = data[0] & 8 ? wrapped_frames(data + 1, size - 1)
                                       : std::string(reinterpret_cast<const char *>(data + 1), size - 1);
  for (char c : text) {
    HAL_KV_Packet_Decode_Json(static_cast<uint8_t>(c));
    check_records();
    if (HAL_KV_AckToAPP_Process() == 1 && analysisPack() == 1) (void)judgeShake();
    if (strnlen(gstKVCmdDecodeInfo.json, KV_DECODE_JSON_SIZE) >= KV_DECODE_JSON_SIZE) std::abort();
  }
  return 0;
}
