// Packet frames (layout in frame.h): the writer, the parser and the frame builders; the protocol's
// process-wide variant, package sizes and download progress.
#include <cstdlib>
#include <cstring>
#include <new>

#include "protocol/frame.h"
#include "protocol/state.h"

// Selects the frame prefix, the CRC seed, the default encryption and the fallback print width.
// Frames carry only its low byte.
uint32_t ODMPrinterType = 0;
uint32_t pBuffLength = 0;
uint32_t pDownFileBuffLength = 0;
// A decimal number as text that overrides the width table in getMaxWidthDot_l; an empty string
// leaves the table in force.
char widthMaxDotStr[200] = {0};
uint32_t fileAllLength = 0;
uint32_t fileCurrentLength = 0;
// Offset given by the first data packet of a download; fileCurrentLength is counted from it.
uint32_t fileOffsetIndex = 0;

namespace kelvo::protocol {
namespace {

constexpr uint32_t kAesBlock = 16;

// AES_add_zeros pads to the next whole block, a whole block more when already whole.
uint32_t padded_length(uint32_t plain) { return (plain / kAesBlock + 1) * kAesBlock; }

// Returns 0 when there is no usable configuration or the covered bytes exceed the 16-bit length
// field; callers take that as "no frame". Encrypted, 10 data bytes make 15 with the inner header
// and pad to 16, while 11 make 16 and pad to 32. The largest payload is 65530 bytes plain and
// 65514 encrypted.
uint32_t frame_size_for(uint32_t dataLength, bool encrypted) {
  if (secrets() == nullptr) return 0;
  // The prefix follows the current type, while the encryption is the caller's choice, so the two
  // are handled separately.
  const uint32_t around = prefix_bytes(ODMPrinterType) + kOuterHeader + kCrcBytes;
  if (!encrypted) return dataLength + kInnerHeader > kMaxField ? 0 : around + kInnerHeader + dataLength;
  const uint32_t p = padded_length(dataLength + kInnerHeader);
  return p > kMaxField ? 0 : around + p;
}

// Writes the frame into dst, which holds frame_size_for() bytes.
void write_frame(uint8_t *dst, KVCmdHeader h, const uint8_t *data, bool encrypted) {
  // Dereferenced without a check: callers must first have got a non-zero size from frame_size_for,
  // which is 0 without a configuration.
  const Secrets &s = *secrets();
  const uint32_t seed = crc_seed_for_current_type();
  uint8_t *p = dst;
  if (has_prefix(ODMPrinterType)) {
    *p++ = kPrefix0;
    *p++ = kPrefix1;
  }
  *p++ = static_cast<uint8_t>(ODMPrinterType);
  *p++ = static_cast<uint8_t>((h.encryptType & 0x0F) << 4);
  // The position is remembered because the length to store is known only after padding.
  uint8_t *lengthField = p;
  p += 2;
  uint8_t *inner = p;  // kind and flag, cmd, subCmd, dataLength, data
  inner[0] = static_cast<uint8_t>((h.packetKind & 0x0F) << 4 | (h.packetFlag & 0x0F));
  inner[1] = h.cmd;
  inner[2] = h.subCmd;
  // The unpadded length, which lets parse_frame separate the data from the zeros added for AES.
  put_u16(inner + 3, h.dataLength);
  if (h.dataLength != 0) std::memcpy(inner + kInnerHeader, data, h.dataLength);
  uint32_t covered = h.dataLength + kInnerHeader;
  if (encrypted) {
    // Pads in place and returns the new length. dst has the room, since frame_size_for counted the
    // padded length.
    covered = AES_add_zeros(inner, covered);
    AES_Init(s.aesKey);
    AES_Encrypt(inner, inner, covered, s.aesIv);
  }
  put_u16(lengthField, covered);
  // Computed over the bytes as sent, after encryption, so a receiver can check them before it
  // decrypts.
  put_u32(inner + covered, HAL_KV_crc32(seed, inner, covered));
}

}  // namespace

uint32_t frame_size(uint32_t dataLength) { return frame_size_for(dataLength, getEncryptType() == kAesEncryptType); }

// data must not point into out, because the resize may move the vector's storage.
bool append_frame(std::vector<uint8_t> &out, KVCmdHeader header, const uint8_t *data) {
  if (header.dataLength != 0 && data == nullptr) return false;
  const bool encrypted = header.encryptType == kAesEncryptType;
  const uint32_t size = frame_size_for(header.dataLength, encrypted);
  if (size == 0) return false;
  // An offset and not a pointer, for the same reason: the address is taken only after the resize.
  const size_t at = out.size();
  out.resize(at + size);
  write_frame(out.data() + at, header, data, encrypted);
  return true;
}

// The length is cut to 16 bits, so callers have to keep it at 65535 or below.
KVCmdHeader print_header(uint8_t subCmd, uint8_t packetFlag, uint32_t length) {
  return {group::kPrint, subCmd, getEncryptType(), 1, packetFlag, static_cast<uint16_t>(length)};
}

// Fills the kDataHeader bytes in front of a block. A block of 100 bytes stores 107 as its rest
// field. Index, row size and first row keep their low 16 bits only.
void put_data_header(uint8_t *h, uint32_t index, uint32_t blockBytes, DataType type, uint32_t rowBytes,
                     uint32_t firstRow) {
  put_u16(h, index);
  put_u16(h + 2, blockBytes + kDataRestBias);
  h[4] = static_cast<uint8_t>(type);
  put_u16(h + 5, rowBytes);
  put_u16(h + 7, firstRow);
  put_u16(h + 9, 0);
}

// The 9 is the outer and inner header (4 + 5), the 11 adds the two prefix bytes. A package size of
// 512 leaves 512 - 11 - 4 - 10 = 487 payload bytes, or 489 for the encrypted variant.
uint32_t packet_budget() {
  // The frame around the payload and ten bytes to spare.
  return pBuffLength - (ODMPrinterType == variant::kEncrypted ? 9u : 11u) - kCrcBytes - 10u;
}

// Variant and seed are copied at the time of the call, but keys points to the shared configuration
// and follows its later changes.
FrameFormat current_format() {
  return {has_prefix(ODMPrinterType), static_cast<int32_t>(ODMPrinterType), crc_seed_for_current_type(), secrets()};
}

FrameCheck parse_frame(std::span<const uint8_t> input, const FrameFormat &format, Frame &frame) {
  frame.size = 0;
  frame.inner.clear();
  const size_t prefix = format.prefixed ? kPrefixBytes : 0;
  // Guarantees that the header reads below stay inside the input: 15 bytes with the prefix, 13
  // without. Shorter input is not yet judged, even if its first byte is wrong.
  if (input.size() < min_frame_bytes(static_cast<uint32_t>(prefix))) return FrameCheck::NeedMoreInput;
  const uint8_t *h = input.data();
  if (format.prefixed && (h[0] != kPrefix0 || h[1] != kPrefix1)) return FrameCheck::NoPrefix;
  h += prefix;
  frame.variant = h[0];
  frame.encryption = h[1];
  frame.length = get_u16(h + 2);
  // Set before the remaining checks, so that a caller can skip a complete but rejected frame.
  frame.size = prefix + kOuterHeader + frame.length + kCrcBytes;
  if (frame.length < kInnerHeader) return FrameCheck::BadLength;
  if (frame.size > input.size()) return FrameCheck::NeedMoreInput;
  if (format.variant >= 0 && frame.variant != static_cast<uint8_t>(format.variant)) return FrameCheck::WrongVariant;
  const uint8_t *covered = h + kOuterHeader;
  // Checked on the received bytes before decryption, so damaged data does not reach the AES code.
  if (HAL_KV_crc32(format.crc_seed, covered, frame.length) != get_u32(covered + frame.length)) return FrameCheck::BadCrc;
  frame.inner.assign(covered, covered + frame.length);
  if (frame.encryption == kAes) {
    // AES_Decrypt works on whole blocks, so the length must be a multiple of 16.
    if (frame.length % kAesBlock != 0) return FrameCheck::BadBlocks;
    if (format.keys == nullptr) return FrameCheck::BadEncryption;
    AES_Init(format.keys->aesKey);
    // Decrypts the copy in place; the caller's input stays unchanged.
    AES_Decrypt(frame.inner.data(), frame.inner.data(), frame.length, format.keys->aesIv);
  } else if (frame.encryption != kPlain) {
    return FrameCheck::BadEncryption;
  }
  const uint32_t dataLength = get_u16(frame.inner.data() + 3);
  // A plain frame must be filled exactly, while an encrypted one may have padding left over: 10
  // data bytes need 15 of the 16 covered bytes.
  if (dataLength + kInnerHeader > frame.length || (frame.encryption == kPlain && dataLength + kInnerHeader != frame.length))
    return FrameCheck::BadPayloadLength;
  frame.kind_flag = frame.inner[0];
  frame.cmd = frame.inner[1];
  frame.sub_cmd = frame.inner[2];
  return FrameCheck::Ok;
}

// Copies into malloc memory because freeSendPack releases packs with free. Empty input and a
// failed allocation give the same empty pack.
KVSendPack to_pack(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {nullptr, 0};
  auto *data = static_cast<uint8_t *>(std::malloc(bytes.size()));
  if (data == nullptr) return {nullptr, 0};
  std::memcpy(data, bytes.data(), bytes.size());
  return {data, static_cast<uint32_t>(bytes.size())};
}

// Follows a download from the packets passing through kvGetProtocolPack. The length tests ensure
// that the 32-bit field read in each branch lies inside the data.
void note_download_progress(KVCmdHeader h, const uint8_t *data) {
  if (h.cmd != group::kDownload || data == nullptr) return;
  if (h.subCmd == download_cmd::kStart && h.dataLength >= 12) {
    fileAllLength = get_u32(data + 8);
    fileCurrentLength = 0;
  } else if (h.subCmd == download_cmd::kData && h.dataLength >= 8) {
    const uint32_t off = get_u32(data + 4);
    // The first two bytes 1, 0 are the little-endian number 1 and mark the packet whose offset
    // becomes the base. If it has offset 4096, a later packet at 5120 gives a current length of
    // 1024.
    if (data[0] == 1 && data[1] == 0) fileOffsetIndex = off;
    fileCurrentLength = off - fileOffsetIndex;
  }
}

}  // namespace kelvo::protocol

namespace kp = kelvo::protocol;

// The frame comes from malloc and belongs to the caller. On failure the result is null and
// *outLength is 0.
extern "C" uint8_t *HAL_KV_Protocol_PacketBuid(KVCmdHeader header, const uint8_t *data, uint32_t *outLength) {
  if (outLength != nullptr) *outLength = 0;
  if (header.dataLength != 0 && data == nullptr) return nullptr;
  const bool encrypted = header.encryptType == kp::kAesEncryptType;
  const uint32_t size = kp::frame_size_for(header.dataLength, encrypted);
  if (size == 0) return nullptr;
  auto *frame = static_cast<uint8_t *>(std::malloc(size));
  if (frame == nullptr) return nullptr;
  kp::write_frame(frame, header, data, encrypted);
  if (outLength != nullptr) *outLength = size;
  return frame;
}

// Progress is noted before the frame is built and does not depend on whether building succeeds.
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
// The result goes into a header's encryptType and is the value frame_size and print_header use, so
// sizes computed ahead match the frames built from such headers.
extern "C" uint8_t getEncryptType(void) { return ODMPrinterType == kelvo::variant::kEncrypted ? kp::kAesEncryptType : 0; }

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
    // Works on a copy with a forced terminator, so strtoll stops inside the buffer even if all 200
    // characters were filled.
    char text[sizeof widthMaxDotStr];
    std::memcpy(text, widthMaxDotStr, sizeof text);
    text[sizeof text - 1] = '\0';
    // Text without a leading number gives 0, the same result as an unknown type below.
    return static_cast<uint32_t>(std::strtoll(text, nullptr, 10));
  }
  switch (ODMPrinterType) {
    case kelvo::variant::kEncrypted:
    case kelvo::variant::k30: return 96;
    case kelvo::variant::k27: return 384;
    case kelvo::variant::kPrintJob: return 2592;
    default: return 0;
  }
}

extern "C" uint32_t getMaxWidthDot(void) { return getMaxWidthDot_l(); }
