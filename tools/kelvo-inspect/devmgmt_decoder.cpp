// kelvo-inspect's reader of captured device-management traffic: host commands and printer replies
// of the packet protocol in one stream. Every frame's CRC is checked (encrypted frames decrypted
// with the configured key); each reply goes through the library's reply decoder and analysis and
// is shown with the status and JSON a host application gets (before any handshake bookkeeping).
#include <cstdio>
#include <string>

#include "decoders.h"
#include "devmgmt/devmgmt_internal.h"
#include "kelvo/devmgmt.h"
#include "protocol/frame.h"
#include "protocol/state.h"

namespace kelvo::inspect {
namespace {

namespace kp = kelvo::protocol;
using kelvo::Status;

constexpr uint8_t kReplyKind = 0x20;  // packet kind 2: the printer's answer

const char *group_name(uint8_t cmd) {
  switch (cmd) {
    case 1: return "INFO";
    case 2: return "DOWNLOAD";
    case 3: return "WIFI";
    case 4: return "BLE";
    case 5: return "PRINT";
    case 7: return "NFC";
    case 8: return "CUSTOM";
    default: return "GROUP";
  }
}

// Host frames carry kind 1 (0x11 commands, 0x10 image data in the print group); everything else
// comes from the printer.
bool from_host(const kp::Frame &f) {
  return f.kind_flag == kp::kCommandKindFlag ||
         (f.kind_flag == kp::kImageDataKindFlag && f.cmd == kp::group::kPrint && f.sub_cmd == kp::print_cmd::kImageData);
}

// The variant and prefix of the stream's first frame.
bool stream_format(Bytes stream, kp::FrameFormat &format) {
  if (stream.size() < 2 || stream[0] != kp::kPrefix0) return false;
  const kp::Secrets *keys = kp::secrets();
  if (keys == nullptr) return false;
  format.keys = keys;
  format.prefixed = stream[1] == kp::kPrefix1;
  if (format.prefixed && stream.size() < 3) return false;
  format.variant = format.prefixed ? stream[2] : static_cast<int32_t>(kelvo::variant::kEncrypted);
  format.crc_seed = format.variant == static_cast<int32_t>(kelvo::variant::kAltSeed) ? keys->crcSeedAlt : keys->crcSeed;
  return true;
}

// Device-management traffic: its first frame is sound and is a reply, or a command outside the
// print group.
bool recognises_devmgmt(Bytes stream) {
  kp::FrameFormat format;
  if (!stream_format(stream, format)) return false;
  kp::Frame frame;
  if (kp::parse_frame(stream, format, frame) != kp::FrameCheck::Ok) return false;
  return !from_host(frame) || frame.cmd != kp::group::kPrint;
}

std::string hex(std::span<const uint8_t> bytes) {
  std::string s;
  char b[4];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, s.empty() ? "%02X" : " %02X", v);
    s += b;
  }
  return s;
}

const char *check_name(kp::FrameCheck c) {
  switch (c) {
    case kp::FrameCheck::NoPrefix: return "no frame prefix";
    case kp::FrameCheck::BadLength: return "length field below the inner header";
    case kp::FrameCheck::WrongVariant: return "frame of another ODM type";
    case kp::FrameCheck::BadCrc: return "CRC-32 mismatch";
    case kp::FrameCheck::BadBlocks: return "encrypted block not whole AES blocks";
    case kp::FrameCheck::BadEncryption: return "unknown encryption byte";
    case kp::FrameCheck::BadPayloadLength: return "data length does not fit the frame";
    default: return "truncated frame";
  }
}

// The analysis of one reply frame, as the reply decoder completes it.
void analyse_reply(Bytes frameBytes, uint32_t odm, Command &command) {
  const uint32_t savedOdm = ODMPrinterType;
  ODMPrinterType = odm;
  HAL_KVDecodeReset();
  Status last = Status::NeedMoreInput;
  for (uint8_t b : frameBytes) last = kelvo::devmgmt::decode_reply_byte(b);
  if (last == Status::Ok && HAL_KV_AckToAPP_Process() == 1) {
    const uint32_t status = analysisPack();
    const char *json = gstKVCmdDecodeInfo.json[0] != '\0' ? gstKVCmdDecodeInfo.json : "{}";
    command.detail = "status " + std::to_string(status) + ": " + json;
    if (status == 2) command.problem = "reply fails its analysis (status 2)";
  } else {
    command.problem = "the reply decoder drops this frame";
  }
  ODMPrinterType = savedOdm;
  HAL_KVDecodeReset();
}

void decode_devmgmt(Bytes stream, Result &result) {
  kp::FrameFormat format;
  if (!stream_format(stream, format)) {
    result.fault(0, "STREAM", kp::secrets() == nullptr ? "no usable protocol configuration" : "no frame at the start");
    return;
  }
  size_t at = 0;
  while (at < stream.size()) {
    kp::Frame frame;
    const kp::FrameCheck check = kp::parse_frame(stream.subspan(at), format, frame);
    if (check != kp::FrameCheck::Ok) {
      result.fault(at, "FRAME", check_name(check));
      if (check == kp::FrameCheck::NeedMoreInput || frame.size == 0) break;
      at += frame.size;
      continue;
    }
    Command c;
    c.offset = at;
    char name[48];
    const bool host = from_host(frame);
    std::snprintf(name, sizeof name, "%s %s %u/%u", host ? "SEND" : "REPLY", group_name(frame.cmd), frame.cmd,
                  frame.sub_cmd);
    c.name = name;
    if (host) {
      c.detail = "payload: " + (frame.payload().empty() ? std::string("none") : hex(frame.payload()));
    } else {
      char type[16];
      std::snprintf(type, sizeof type, "0x%02X ", frame.kind_flag);
      analyse_reply(stream.subspan(at, frame.size), static_cast<uint32_t>(format.variant), c);
      c.detail = "type " + std::string(type) + c.detail;
    }
    result.commands.push_back(std::move(c));
    at += frame.size;
  }
}

}  // namespace

const Decoder devmgmt_decoder = {"devmgmt", recognises_devmgmt, decode_devmgmt};

}  // namespace kelvo::inspect
