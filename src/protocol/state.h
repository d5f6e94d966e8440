// Process-wide state of the packet protocol and the configured secrets, for the library's own use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelvo/protocol.h"

// Protocol variant; set by setODMType (print job, host application).
extern uint32_t ODMPrinterType;
// Largest frame the printer accepts; set by the print job per model and by the handshake.
extern uint32_t pBuffLength;
// Payload of one file-download packet; set by the handshake.
extern uint32_t pDownFileBuffLength;
// Printer's maximum width in dots as decimal text; filled by the handshake, empty until then.
extern char widthMaxDotStr[200];
// File-download progress; kept by kvGetProtocolPack, read by the reply analysis.
extern uint32_t fileAllLength;
extern uint32_t fileCurrentLength;
extern uint32_t fileOffsetIndex;

namespace kelvo::protocol {

// The configured secrets. Never log them.
struct Secrets {
  uint8_t aesKey[16];
  uint8_t aesIv[16];
  uint32_t crcSeed;     // every ODM type but 31
  uint32_t crcSeedAlt;  // ODM type 31
  char authKeyText[17]; // 16 characters and a terminator
};

// The usable configuration (loaded on first call), or nullptr; kvGetProtocolConfigError says why.
const Secrets *secrets();
// CRC-32 seed of the current ODM type; only meaningful while secrets() is not nullptr.
uint32_t crc_seed_for_current_type();

// Size in bytes of the frame that HAL_KV_Protocol_PacketBuid builds for dataLength payload bytes
// under the current ODM type, or 0 when the length field cannot hold it.
uint32_t frame_size(uint32_t dataLength);
// Appends one frame to out; false when no frame can be built (nothing appended).
bool append_frame(std::vector<uint8_t> &out, KVCmdHeader header, const uint8_t *data);
// Copies bytes into a new malloc'd pack; the empty pack for no bytes or no memory.
KVSendPack to_pack(std::span<const uint8_t> bytes);

// Little-endian 16-bit field.
inline void put_u16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Room for an image packet's payload or tree in one frame of the package size: the package
// size less the frame and image headers; unlimited (UINT32_MAX) while no package size is set,
// 0 when the package size cannot even hold the headers.
uint32_t image_packet_budget();

// Header of the print group's image commands (start 11, end 12, data 13, tree 14 …).
constexpr uint8_t kGroupPrint = 5;
KVCmdHeader print_header(uint8_t subCmd, uint8_t packetFlag, uint32_t length);

}  // namespace kelvo::protocol
