// Process-wide state of the packet protocol and the configured secrets, for the library's own use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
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
  uint32_t crcSeed;     // every ODM type but variant::kAltSeed
  uint32_t crcSeedAlt;  // variant::kAltSeed
  char authKeyText[17]; // 16 characters and a terminator
};

// The usable configuration (loaded on first call), or nullptr; kvGetProtocolConfigError says why.
const Secrets *secrets();
// The file the configuration is read from when none is given: $KELVO_CONF, else the installed one.
std::string config_path();
// CRC-32 seed of the current ODM type; only meaningful while secrets() is not nullptr.
uint32_t crc_seed_for_current_type();

// Copies bytes into a new malloc'd pack; the empty pack for no bytes or no memory.
KVSendPack to_pack(std::span<const uint8_t> bytes);

}  // namespace kelvo::protocol
