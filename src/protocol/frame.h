// The layout of a packet frame, in one place: its bytes, the command groups, the image-data
// packet header and budget, the frame writer and the frame parser that the stream reader and the
// reply decoder share.
//
//   [A3 1E]  variant  encryption  length(u16)  | kind<<4|flag  cmd  subCmd  dataLength(u16)  data |  CRC-32(u32)
//   prefix   (absent for the encrypted variant)  \------------- covered: `length` bytes ----------/   of the covered
//                                                  (AES-CBC, zero-padded to 16, when encrypted)        bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/models.h"
#include "common/status.h"
#include "kelvo/protocol.h"

namespace kelvo::protocol {

struct Secrets;

// ---- Frame bytes ----
inline constexpr uint8_t kPrefix0 = 0xA3;
inline constexpr uint8_t kPrefix1 = 0x1E;
inline constexpr uint32_t kPrefixBytes = 2;
inline constexpr uint32_t kOuterHeader = 4;  // variant, encryption, length
inline constexpr uint32_t kInnerHeader = 5;  // kind and flag, cmd, subCmd, dataLength
inline constexpr uint32_t kCrcBytes = 4;
inline constexpr uint32_t kMaxField = 0xFFFF;  // the 16-bit length fields
// The encryption byte: encryptType in its high nibble.
inline constexpr uint8_t kPlain = 0x00;
inline constexpr uint8_t kAes = 0x20;
inline constexpr uint8_t kAesEncryptType = 2;

// Every variant but the encrypted one starts its frames with the prefix.
constexpr bool has_prefix(uint32_t odm_type) { return odm_type != variant::kEncrypted; }
constexpr uint32_t prefix_bytes(uint32_t odm_type) { return has_prefix(odm_type) ? kPrefixBytes : 0; }
// The smallest frame: headers and checksum around an empty payload.
constexpr uint32_t min_frame_bytes(uint32_t prefix) { return prefix + kOuterHeader + kInnerHeader + kCrcBytes; }

// ---- Command groups ----
namespace group {
inline constexpr uint8_t kInfo = 1;  // printer information, power, buttons, connection
inline constexpr uint8_t kDownload = 2;
inline constexpr uint8_t kWiFi = 3;
inline constexpr uint8_t kBle = 4;  // Bluetooth, and one Wi-Fi setting
inline constexpr uint8_t kPrint = 5;
inline constexpr uint8_t kNfc = 7;
inline constexpr uint8_t kCustom = 8;  // one customer's custom printing
}  // namespace group
// Commands of the print group.
namespace print_cmd {
inline constexpr uint8_t kDarkness = 4;
inline constexpr uint8_t kSpeed = 7;
inline constexpr uint8_t kFeed = 8;
inline constexpr uint8_t kImageStart = 11;
inline constexpr uint8_t kImageEnd = 12;
inline constexpr uint8_t kImageData = 13;
inline constexpr uint8_t kImageTree = 14;
inline constexpr uint8_t kSilentMode = 35;
}  // namespace print_cmd
// Commands of the download group.
namespace download_cmd {
inline constexpr uint8_t kStart = 1;
inline constexpr uint8_t kEnd = 2;
inline constexpr uint8_t kData = 3;
}  // namespace download_cmd
// The custom-print download of the custom group.
namespace custom_cmd {
inline constexpr uint8_t kDownloadStart = 9;
inline constexpr uint8_t kDownloadEnd = 10;
inline constexpr uint8_t kDownloadData = 11;
}  // namespace custom_cmd

// Packet kind 1 with flag 1 (commands) or flag 0 (image data), as the kind-and-flag byte.
inline constexpr uint8_t kCommandKindFlag = 0x11;
inline constexpr uint8_t kImageDataKindFlag = 0x10;

// Little-endian fields.
inline void put_u16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get_u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get_u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The header of a print-group command under the current variant's encryption.
KVCmdHeader print_header(uint8_t subCmd, uint8_t packetFlag, uint32_t length);

// ---- Image-data packets ----
// Every data packet's payload starts with this header:
//   index(u16)  rest(u16) = block bytes + 7  type  rowBytes(u16)  firstRow(u16)  0(u16)
inline constexpr uint32_t kDataHeader = 11;
inline constexpr uint32_t kDataRestBias = 7;  // the rest field counts the header bytes after it
enum class DataType : uint8_t { PlainRows = 0x01, HuffmanRows = 0x11 };
void put_data_header(uint8_t *header, uint32_t index, uint32_t blockBytes, DataType type, uint32_t rowBytes,
                     uint32_t firstRow);
// Room for an image-data payload (and for a tree) in one frame below the package size. Unsigned
// as the package size is: no package size yet (0) leaves the packets unlimited.
uint32_t packet_budget();

// ---- Writing ----
// Size in bytes of the frame that HAL_KV_Protocol_PacketBuid builds for dataLength payload bytes
// under the current ODM type, or 0 when the length field cannot hold it.
uint32_t frame_size(uint32_t dataLength);
// Appends one frame to out; false when no frame can be built (nothing appended).
bool append_frame(std::vector<uint8_t> &out, KVCmdHeader header, const uint8_t *data);

// ---- Parsing ----
// How the frames of one stream look: the variant they must carry (or any), their prefix, the CRC
// seed, and the key for encrypted frames.
struct FrameFormat {
  bool prefixed = true;
  int32_t variant = -1;  // -1: any
  uint32_t crc_seed = 0;
  const Secrets *keys = nullptr;  // needed for encrypted frames
};

// The format of frames as the current ODM type writes them (secrets() must be usable).
FrameFormat current_format();

// What parse_frame() found. Only `Ok` gives a frame to act on; after any other value but
// NeedMoreInput and the header errors, `size` says how far to skip.
enum class FrameCheck {
  Ok,
  NeedMoreInput,    // the input ends inside the frame (or before its length is known)
  NoPrefix,         // no A3 1E where a frame must start
  BadLength,        // a length field below the inner header
  WrongVariant,
  BadCrc,
  BadBlocks,        // encrypted, but not whole AES blocks
  BadEncryption,    // an encryption byte other than plain or AES
  BadPayloadLength, // dataLength does not fit the covered bytes
};

struct Frame {
  size_t size = 0;       // bytes of the whole frame; 0 while its length is unknown
  uint32_t length = 0;   // the length field: covered bytes
  uint8_t variant = 0;
  uint8_t encryption = 0;
  uint8_t kind_flag = 0;
  uint8_t cmd = 0;
  uint8_t sub_cmd = 0;
  std::vector<uint8_t> inner;  // the covered bytes, decrypted
  std::span<const uint8_t> payload() const {
    return inner.size() >= kInnerHeader ? std::span<const uint8_t>(inner).subspan(kInnerHeader, data_length())
                                        : std::span<const uint8_t>();
  }
  uint32_t data_length() const { return inner.size() >= kInnerHeader ? get_u16(inner.data() + 3) : 0; }
};

// Parses the frame at the start of `input`. Checks, in this order: a whole frame is there, the
// prefix, the length field, the variant, the CRC, the encryption, the payload length.
FrameCheck parse_frame(std::span<const uint8_t> input, const FrameFormat &format, Frame &frame);

}  // namespace kelvo::protocol
