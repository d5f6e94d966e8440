// Huffman code trees of the compressed image transfer, for the library's own use.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kelvo/protocol.h"

namespace kelvo::protocol {

// A code of at most 57 bits, right-aligned, its first bit the highest.
struct HfmCode {
  uint64_t bits = 0;
  uint32_t length = 0;
};

struct HfmTree {
  struct Node {
    uint64_t weight;
    uint32_t left, right, parent;
    uint16_t symbol;
  };
  std::vector<Node> nodes;           // leaves by byte value, then inner nodes; root last
  std::array<HfmCode, 256> codes{};  // by byte value; length 0 for bytes without a leaf
};

// Byte counts of data.
std::array<uint64_t, 256> histogram(std::span<const uint8_t> data);
// The code tree of the counts; false when no byte occurs.
bool build_tree(const std::array<uint64_t, 256> &counts, HfmTree &tree);
// Pre-order symbols followed by in-order symbols, each little-endian u16.
std::vector<uint8_t> serialise_tree(const HfmTree &tree);
// Number of nodes of the tree of data holding `distinct` different byte values.
inline uint32_t tree_nodes_for(uint32_t distinct) { return distinct == 0 ? 0 : 2 * (distinct < 2 ? 2 : distinct) - 1; }

// Bit lengths of each row of rows x rowBytes bytes.
std::vector<uint64_t> row_bits(const std::array<HfmCode, 256> &codes, const uint8_t *data, uint32_t rowBytes,
                               uint32_t rows);
// Packets of whole rows split at packetBytes: bit count of each packet.
std::vector<uint64_t> split_packets(std::span<const uint64_t> rowBits, uint32_t packetBytes);
// The code stream of data, packed eight bits a byte, first bit highest, followed by at least
// sixteen zero bytes. longCodes, when given, holds one-byte-a-bit codes of the bytes whose codes
// are longer than 57 bits.
std::vector<uint8_t> pack_stream(const std::array<HfmCode, 256> &codes, const uint8_t *data, size_t length,
                                 uint64_t totalBits, const std::array<const uint8_t *, 256> *longCodes = nullptr);
// pack_stream of rows x rowBytes bytes that also gives each row's bits; totalBits is at least the
// bits of the rows.
std::vector<uint8_t> pack_rows(const std::array<HfmCode, 256> &codes, const uint8_t *data, uint32_t rowBytes,
                               uint32_t rows, uint64_t totalBits, std::vector<uint64_t> &rowBits);
// Writes the coded block of `bits` stream bits starting at bit `start`: the pad byte, then the
// bytes. Returns the block length, (bits + 7) / 8 + 1.
uint32_t write_block(const std::vector<uint8_t> &stream, uint64_t start, uint64_t bits, uint8_t *dst);
inline uint32_t block_length(uint64_t bits) { return static_cast<uint32_t>((bits + 7) / 8 + 1); }

}  // namespace kelvo::protocol
