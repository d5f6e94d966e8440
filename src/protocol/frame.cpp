// Packet frames: header, payload and CRC-32, AES-encrypted for ODM type 163; the protocol's
// process-wide variant, package sizes and download progress.
#include <cstdlib>
#include <cstring>
#include <new>

#include "protocol/state.h"

uint32_t ODMPrinterType = 0;
uint32_t pBuffLength = 0;
uint32_t pDownFileBuffLength = 0;
char widthMaxDotStr[200] = {0};
uint32_t fileAllLength = 0;
uint32_t fileCurrentLength = 0;
uint32_t fileOffsetIndex = 0;

namespace kelvo::protocol {
namespace {

constexpr uint32_t kMaxField = 0xFFFF;

bool has_prefix() { return ODMPrinterType != 163; }

uint32_t padded_length(uint32_t plain) { return (plain / 16 + 1) * 16; }

uint32_t frame_size_for(uint32_t dataLength, bool encrypted) {
  if (secrets() == nullptr) return 0;
  const uint32_t prefix = has_prefix() ? 2 : 0;
  if (!encrypted) return dataLength + 5 > kMaxField ? 0 : prefix + 4 + 5 + dataLength + 4;
  const uint32_t p = padded_length(dataLength + 5);
  return p > kMaxField ? 0 : prefix + 4 + p + 4;
}

void put_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Writes the frame into dst, which holds frame_size_for() bytes.
void write_frame(uint8_t *dst, KVCmdHeader h, const uint8_t *data, bool encrypted) {
  const Secrets &s = *secrets();
  const uint32_t seed = crc_seed_for_current_type();
  uint8_t *p = dst;
  if (has_prefix()) {
    *p++ = 0xA3;
    *p++ = 0x1E;
  }
  *p++ = static_cast<uint8_t>(ODMPrinterType);
  *p++ = static_cast<uint8_t>((h.encryptType & 0x0F) << 4);
  uint8_t *lengthField = p;
  p += 2;
  uint8_t *inner = p;
  inner[0] = static_cast<uint8_t>((h.packetKind & 0x0F) << 4 | (h.packetFlag & 0x0F));
  inner[1] = h.cmd;
  inner[2] = h.subCmd;
  put_u16(inner + 3, h.dataLength);
  if (h.dataLength != 0) std::memcpy(inner + 5, data, h.dataLength);
  uint32_t covered = h.dataLength + 5u;
  if (encrypted) {
    covered = AES_add_zeros(inner, covered);
    AES_Init(s.aesKey);
    AES_Encrypt(inner, inner, covered, s.aesIv);
  }
  put_u16(lengthField, covered);
  put_u32(inner + covered, HAL_KV_crc32(seed, inner, covered));
}

}  // namespace

uint32_t frame_size(uint32_t dataLength) { return frame_size_for(dataLength, getEncryptType() == 2); }

bool append_frame(std::vector<uint8_t> &out, KVCmdHeader header, const uint8_t *data) {
  if (header.dataLength != 0 && data == nullptr) return false;
  const bool encrypted = header.encryptType == 2;
  const uint32_t size = frame_size_for(header.dataLength, encrypted);
  if (size == 0) return false;
  const size_t at = out.size();
  out.resize(at + size);
  write_frame(out.data() + at, header, data, encrypted);
  return true;
}

uint32_t image_packet_budget() {
  const uint32_t overhead = (ODMPrinterType == 163 ? 9u : 11u) + 4u + 10u;
  if (pBuffLength == 0) return UINT32_MAX;
  return pBuffLength > overhead ? pBuffLength - overhead : 0;
}

KVCmdHeader print_header(uint8_t subCmd, uint8_t packetFlag, uint32_t length) {
  return {kGroupPrint, subCmd, getEncryptType(), 1, packetFlag, static_cast<uint16_t>(length)};
}

KVSendPack to_pack(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {nullptr, 0};
  auto *data = static_cast<uint8_t *>(std::malloc(bytes.size()));
  if (data == nullptr) return {nullptr, 0};
  std::memcpy(data, bytes.data(), bytes.size());
  return {data, static_cast<uint32_t>(bytes.size())};
}

void note_download_progress(KVCmdHeader h, const uint8_t *data) {
  if (h.cmd != 2 || data == nullptr) return;
  if (h.subCmd == 1 && h.dataLength >= 12) {
    fileAllLength = get_u32(data + 8);
    fileCurrentLength = 0;
  } else if (h.subCmd == 3 && h.dataLength >= 8) {
    const uint32_t off = get_u32(data + 4);
    if (data[0] == 1 && data[1] == 0) fileOffsetIndex = off;
    fileCurrentLength = off - fileOffsetIndex;
  }
}

}  // namespace kelvo::protocol

namespace kp = kelvo::protocol;

extern "C" uint8_t *HAL_KV_Protocol_PacketBuid(KVCmdHeader header, const uint8_t *data, uint32_t *outLength) {
  if (outLength != nullptr) *outLength = 0;
  if (header.dataLength != 0 && data == nullptr) return nullptr;
  const bool encrypted = header.encryptType == 2;
  const uint32_t size = kp::frame_size_for(header.dataLength, encrypted);
  if (size == 0) return nullptr;
  auto *frame = static_cast<uint8_t *>(std::malloc(size));
  if (frame == nullptr) return nullptr;
  kp::write_frame(frame, header, data, encrypted);
  if (outLength != nullptr) *outLength = size;
  return frame;
}

extern "C" KVSendPack kvGetProtocolPack(KVCmdHeader header, const uint8_t *data) {
  kp::note_download_progress(header, data);
  uint32_t length = 0;
  uint8_t *frame = HAL_KV_Protocol_PacketBuid(header, data, &length);
  return {frame, frame != nullptr ? length : 0};
}

extern "C" KVSendPack kvGetEmptyProtocolPack(void) { return {nullptr, 0}; }

extern "C" void freeSendPack(KVSendPack pack) { std::free(pack.data); }

extern "C" uint32_t getODMPrinterType(void) { return ODMPrinterType; }
extern "C" void setODMPrinterType(uint32_t type) { ODMPrinterType = type; }
extern "C" void setODMType(uint32_t type) { setODMPrinterType(type); }
extern "C" uint8_t getEncryptType(void) { return ODMPrinterType == 163 ? 2 : 0; }

extern "C" uint32_t getMaxDataLengthOnePackage(void) { return pBuffLength; }
extern "C" void setMaxDataLengthOnePackage(uint32_t length) { pBuffLength = length; }
extern "C" uint32_t getDownFileOnePackage(void) { return pDownFileBuffLength; }

// On this platform every compressed data packet carries one row.
extern "C" uint32_t getPrintImageOnePackageWithImageWidthByte(uint32_t widthBytes) {
  (void)widthBytes;
  return 0;
}

extern "C" uint32_t getMaxWidthDot_l(void) {
  if (widthMaxDotStr[0] != '\0') {
    char text[sizeof widthMaxDotStr];
    std::memcpy(text, widthMaxDotStr, sizeof text);
    text[sizeof text - 1] = '\0';
    return static_cast<uint32_t>(std::strtoll(text, nullptr, 10));
  }
  switch (ODMPrinterType) {
    case 163:
    case 30: return 96;
    case 27: return 384;
    case 28: return 2592;
    default: return 0;
  }
}

extern "C" uint32_t getMaxWidthDot(void) { return getMaxWidthDot_l(); }
