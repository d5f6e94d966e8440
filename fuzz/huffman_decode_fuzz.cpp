// Fuzzes the Huffman decoder with peer-supplied trees and blocks. Byte 0 selects the mode:
// even: byte 1-2 give n, then n pre-order and n in-order u16 symbols, the rest is the block;
// odd: a tree built from a prefix of the input (byte 1 its length) codes the rest, which must
// decode back to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kelvo/protocol.h"

namespace {

uint16_t u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void decode(const uint16_t *pre, const uint16_t *in, uint32_t count, const uint8_t *block, size_t length) {
  KVHfmDecodeNode *tree = KVMakeHfmTree(pre, static_cast<int32_t>(count), in, count);
  if (tree == nullptr) return;
  uint32_t out = 0;
  std::free(KVHFMdecoding(tree, block, static_cast<int32_t>(length), &out));
  std::free(tree);
}

void round_trip(const uint8_t *data, size_t size) {
  const size_t prefix = std::min<size_t>(data[0] + 1u, size);
  int32_t count = 0;
  KVHfmNode *nodes = KVGetHfmTree(data, static_cast<uint32_t>(prefix), &count, 0, 1);
  if (nodes == nullptr) return;
  uint16_t *pre = KVGetTreePreorder(nodes, static_cast<uint32_t>(count));
  uint16_t *in = KVGetTreeMiddleorder(nodes, static_cast<uint32_t>(count));
  if (pre != nullptr && in != nullptr) {
    uint32_t coded = 0;
    uint8_t *block = KVHFMencoding(nodes, static_cast<uint32_t>(count), data, static_cast<uint32_t>(prefix), &coded);
    KVHfmDecodeNode *tree = KVMakeHfmTree(pre, count, in, static_cast<uint32_t>(count));
    if (block != nullptr && tree != nullptr) {
      uint32_t length = 0;
      uint8_t *back = KVHFMdecoding(tree, block, static_cast<int32_t>(coded), &length);
      if (count > 1 && (back == nullptr || length != prefix || std::memcmp(back, data, prefix) != 0)) std::abort();
      std::free(back);
      // The rest of the input as a block for the same tree.
      if (size > prefix) decode(pre, in, static_cast<uint32_t>(count), data + prefix, size - prefix);
    }
    std::free(block);
    std::free(tree);
  }
  std::free(pre);
  std::free(in);
  std::free(nodes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  if (data[0] & 1) {
    round_trip(data + 1, size - 1);
    return 0;
  }
  const uint32_t count = u16(data + 1) % 512;
  size_t at = 3;
  if (size < at + 4 * size_t{count}) return 0;
  std::vector<uint16_t> pre(count), in(count);
  for (uint32_t i = 0; i < count; ++i, at += 2) pre[i] = u16(data + at);
  for (uint32_t i = 0; i < count; ++i, at += 2) in[i] = u16(data + at);
  decode(pre.data(), in.data(), count, data + at, size - at);
  return 0;
}
