// Reply decoder: finds the printer's reply frames in a byte stream one byte at a time, checks
// their CRC-32, decrypts ODM type 163's frames and splits off the inner header. Also the input
// path of links that carry each frame as base64 inside a small JSON object.
//
// The frame layout is the protocol's (protocol/frame.h). Whole frames are checked there by
// parse_frame; here the printer's bytes arrive one at a time and the decoder keeps what the
// printers rely on: any encryption nibble but AES reads as plain, and a data length that does not
// fit its block is still delivered, the inner header left in front of the data.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "devmgmt/devmgmt_internal.h"
#include "kelvo/common.h"
#include "common/status.h"
#include "protocol/frame.h"
#include "protocol/state.h"

// Written by the decoder functions below; cmd, subCmd, replyType, dataLength and json are also
// rewritten by the reply analysis and the handshake.
KVCmdDecodeInfo gstKVCmdDecodeInfo{};
// Written by HAL_KV_Packet_Decode_Json and HAL_KVDecodeJsonReset.
KVCmdDecodeJsonInfo gstKVCmdDecodeJsonInfo{};

namespace {

namespace kp = kelvo::protocol;
using kp::kPrefix0;
using kp::kPrefix1;
constexpr uint16_t kMaxFrameLength = KV_DECODE_DATA_SIZE;
constexpr uint8_t kWaiting = 0x01;
constexpr uint8_t kErrorLength = 5, kErrorCrc = 3;
constexpr size_t kInnerHeader = kp::kInnerHeader;

// Set in state 6 of a frame that cannot be checked: its inner block is empty (no inner header to
// deliver), or there was no configured seed. Its checksum bytes are read and the frame dropped.
bool g_unchecked = false;

using kelvo::Status;

// A frame that ends here without being delivered.
Status drop() {
  HAL_KVDecodeReset();
  return Status::BadArgument;
}

Status take_length_byte(KVCmdDecodeInfo &r, uint8_t b) {
  if (r.index == 0) {
    r.frameLength = b;
    r.index = 1;
    return Status::NeedMoreInput;
  }
  r.frameLength = static_cast<uint16_t>(r.frameLength | b << 8);
  r.index = 0;
  if (r.frameLength > kMaxFrameLength) {
    r.error = kErrorLength;
    return drop();
  }
  if (r.frameLength == 0) {
    g_unchecked = true;
    r.rxCrc = 0;
    r.state = 6;
  } else {
    std::memset(r.data, 0, sizeof r.data);
    r.state = 5;
  }
  return Status::NeedMoreInput;
}

Status take_block_byte(KVCmdDecodeInfo &r, uint8_t b) {
  if (r.index >= r.frameLength || r.index >= sizeof r.data) return drop();  // a record changed from outside
  r.data[r.index++] = b;
  if (r.index < r.frameLength) return Status::NeedMoreInput;
  // Without a configuration there is no seed to check against: the frame is dropped.
  g_unchecked = kp::secrets() == nullptr;
  if (!g_unchecked) {
    r.crcSeed = kp::current_format().crc_seed;
    r.crc = HAL_KV_crc32(r.crcSeed, r.data, r.frameLength);
  }
  r.state = 6;
  r.index = 0;
  r.rxCrc = 0;
  return Status::NeedMoreInput;
}

Status take_crc_byte(KVCmdDecodeInfo &r, uint8_t b) {
  if (r.index >= 4) return drop();  // a record changed from outside
  r.rxCrc |= static_cast<uint32_t>(b) << (8 * r.index);
  if (++r.index < 4) return Status::NeedMoreInput;
  const bool unchecked = g_unchecked;
  g_unchecked = false;
  if (unchecked) return drop();
  if (r.rxCrc != r.crc) {
    r.error = kErrorCrc;
    return drop();
  }
  r.flags |= kWaiting;
  HAL_KVDecodeReset();
  return Status::Ok;
}

}  // namespace

extern "C" void HAL_KVDecodeReset(void) {
  // Frames without the prefix start at the variant byte.
  gstKVCmdDecodeInfo.state = kp::has_prefix(ODMPrinterType) ? 0 : 2;
  gstKVCmdDecodeInfo.index = 0;
}

namespace kelvo::devmgmt {

Status decode_reply_byte(uint8_t b) {
  KVCmdDecodeInfo &r = gstKVCmdDecodeInfo;
  kvPrintf("%d-%x\r\n", r.state, b);
  switch (r.state) {
    case 0:
      if (b == kPrefix0) r.state = 1;
      return Status::NeedMoreInput;
    case 1:
      if (b != kPrefix1) return drop();
      r.state = 2;
      return Status::NeedMoreInput;
    case 2:
      if (b != static_cast<uint8_t>(ODMPrinterType)) return drop();
      r.state = 3;
      return Status::NeedMoreInput;
    case 3:
      r.encryptType = b >> 4;
      r.state = 4;
      r.index = 0;
      return Status::NeedMoreInput;
    case 4: return take_length_byte(r, b);
    case 5: return take_block_byte(r, b);
    case 6: return take_crc_byte(r, b);
    default: return drop();
  }
}

}  // namespace kelvo::devmgmt

extern "C" void HAL_KV_Packet_Decode(uint8_t b) { (void)kelvo::devmgmt::decode_reply_byte(b); }

extern "C" uint32_t HAL_KV_AckToAPP_Process(void) {
  KVCmdDecodeInfo &r = gstKVCmdDecodeInfo;
  if ((r.flags & kWaiting) == 0) return 0;
  r.frameLength = std::min<uint16_t>(r.frameLength, kMaxFrameLength);
  if (r.encryptType == kp::kAesEncryptType) {
    // The key schedule is set up here, so a reply decrypts even before any command was encrypted.
    const kp::Secrets *s = kp::secrets();
    if (s != nullptr) {
      AES_Init(s->aesKey);
      AES_Decrypt(r.data, r.data, r.frameLength, s->aesIv);
    }
    kvPrintf("decode-> ");
    for (uint16_t i = 0; i < r.frameLength; ++i) kvPrintf("%02x ", r.data[i]);
    kvPrintf("\r\n");
  }
  r.replyType = r.data[0];
  r.cmd = r.data[1];
  r.subCmd = r.data[2];
  r.dataLength = kp::get_u16(r.data + 3);
  if (r.dataLength + kInnerHeader <= r.frameLength) {
    std::memmove(r.data, r.data + kInnerHeader, r.dataLength);
    const size_t tail = std::min<size_t>(kInnerHeader, sizeof r.data - r.dataLength);
    std::memset(r.data + r.dataLength, 0, tail);
  }
  r.flags = static_cast<uint8_t>(r.flags & ~kWaiting);
  return 1;
}

extern "C" void HAL_KVDecodeJsonReset(void) {
  gstKVCmdDecodeJsonInfo.state = 0;
  gstKVCmdDecodeJsonInfo.count = 0;
  std::memset(gstKVCmdDecodeJsonInfo.text, 0, sizeof gstKVCmdDecodeJsonInfo.text);
}

namespace {

// Feeds the frame that the "Cmd" member of a complete object carries to the frame decoder.
void feed_wrapped_frame(const char *text) {
  cJSON *object = cJSON_Parse(text);
  if (object == nullptr) {
    kvPrintf("不符合json格式，%s\n", text);
    return;
  }
  kvPrintf("符合json格式\n");
  const char *cmd = cJSON_GetStringValue(cJSON_GetObjectItem(object, "Cmd"));
  if (cmd == nullptr) {
    kvPrintf("找不到Cmd key\n");
  } else {
    kvPrintf("找到Cmd key\n");
    uint64_t length = 0;
    uint8_t *frame = base64_decode(cmd, &length);
    if (frame == nullptr) {
      kvPrintf("base64解码失败\n");
    } else {
      kvPrintf("base64解码完成，-->0x");
      for (uint64_t i = 0; i < length; ++i) kvPrintf("%x", frame[i]);
      kvPrintf("<<---解码完成\n");
      HAL_KVDecodeReset();
      for (uint64_t i = 0; i < length; ++i) HAL_KV_Packet_Decode(frame[i]);
      std::free(frame);
    }
  }
  cJSON_Delete(object);
}

}  // namespace

extern "C" void HAL_KV_Packet_Decode_Json(uint8_t b) {
  KVCmdDecodeJsonInfo &j = gstKVCmdDecodeJsonInfo;
  if (j.state == 0) {
    if (b != '{') return;
    j.text[0] = '{';
    j.count = 1;
    j.state = 1;
    return;
  }
  // A text that would take the terminator's place is dropped.
  if (j.state != 1 || j.count >= sizeof j.text - 1) {
    HAL_KVDecodeJsonReset();
    return;
  }
  j.text[j.count++] = static_cast<char>(b);
  if (b != '}') return;
  feed_wrapped_frame(j.text);
  HAL_KVDecodeJsonReset();
}
