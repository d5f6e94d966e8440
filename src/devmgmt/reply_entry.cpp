// Reply entry: every byte the printer sends goes through the frame decoder; a completed frame is
// analysed into a status and JSON text and passed through the handshake bookkeeping.
#include <cstdlib>
#include <cstring>

#include "devmgmt/devmgmt_internal.h"

namespace {

// Handed out when no copy of a text can be allocated; freeReceivePack leaves it alone.
char g_noMemoryJson[] = "{}";

char *copy_text(const char *text) {
  const size_t length = strnlen(text, KV_DECODE_JSON_SIZE - 1);
  auto *copy = static_cast<char *>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

}  // namespace

extern "C" KVReceivePack getJsonString(uint8_t byte) {
  HAL_KV_Packet_Decode(byte);
  uint32_t status = 0;
  if (HAL_KV_AckToAPP_Process() == 1) {
    status = analysisPack();
    if (status == 1) status = judgeShake();
  }
  const KVCmdDecodeInfo &r = gstKVCmdDecodeInfo;
  // Results carry their text on success; of the failures only a download's state reaches the host.
  const bool withText = r.json[0] != '\0' && (status == 1 || (status == 2 && r.cmd == 2));
  char *json = copy_text(withText ? r.json : "{}");
  if (json == nullptr) {
    json = g_noMemoryJson;
    status = 2;
  }
  return {status, r.replyType, r.cmd, r.subCmd, static_cast<uint8_t>(status == 0 || status == 1 ? 0 : 1), json};
}

extern "C" void freeReceivePack(KVReceivePack pack) {
  if (pack.json != g_noMemoryJson) std::free(pack.json);
}
