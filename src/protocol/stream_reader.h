// Reading a stream of protocol frames back as a printer would: every checksum checked, encrypted
// frames decrypted with the configured key, each image segment's tree rebuilt and its rows
// decoded into pages. Used by kelvo-inspect and the tests; plain C++ types only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kelvo::protocol {

// One command as a summary shows it: a setting frame, or a whole image segment.
struct StreamCommand {
  size_t offset = 0;   // where its first frame starts
  std::string name;    // "SPEED", "DARKNESS", "FEED", "IMAGE", "CMD 1/6" ...
  bool graphic = false;
  uint64_t firstRow = 0, width = 0, rows = 0;  // dots and rows of an image segment
  uint64_t raw = 0;         // decoded image bytes
  uint64_t compressed = 0;  // image bytes as sent (data blocks)
  std::string problem;      // empty when sound
};

struct StreamPage {
  uint32_t width = 0, height = 0;  // dots, rows as the image start declares
  uint64_t filledRows = 0;
  std::vector<uint8_t> dots;       // height rows of width / 8 bytes, 1 = printed
};

struct StreamReport {
  uint32_t odmType = 0;  // the variant the frames carry (163 for unprefixed frames)
  std::vector<StreamCommand> commands;
  std::vector<StreamPage> pages;
  bool ok() const;
};

// True when the stream starts with a frame of the packet protocol.
bool looks_like_protocol(std::span<const uint8_t> stream);
// Reads the whole stream; needs a usable protocol configuration (else one command with the
// configuration error).
StreamReport read_protocol_stream(std::span<const uint8_t> stream);

}  // namespace kelvo::protocol
