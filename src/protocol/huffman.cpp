// Huffman codec of the compressed image transfer: tree construction with fixed tie-breaks, the
// tree's pre-order/in-order serialisation, the packet and single-block encoders and the decoder.
#include "protocol/huffman.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace kelvo::protocol {
namespace {

// Marks an absent child or parent; the same value is used in the node arrays exchanged through the
// C interface.
constexpr uint32_t kNone = KV_HFM_NONE;
// A tree over 256 byte values has at most 256 leaves and 255 inner nodes. Node indices and symbols
// therefore stay at or below 510.
constexpr uint32_t kMaxNodes = 511;
// The writer keeps up to 7 pending bits between calls, and 57 + 7 = 64 just fits its accumulator.
constexpr uint32_t kFastCodeBits = 57;

// MSB-first bit writer into a pre-sized, zeroed buffer.
struct BitWriter {
  uint8_t *out;
  // Only the low held bits are pending. Bits already written may remain above them; the cast to a
  // byte cuts them off.
  uint64_t acc = 0;
  // Below 8 between calls.
  uint32_t held = 0;

  // bits must have nothing set above length, as it is merged with a plain OR. With 5 bits held,
  // adding 6 makes 11: one byte goes out as acc >> 3 and 3 bits stay.
  void put(uint64_t bits, uint32_t length) {  // length <= 57
    acc = acc << length | bits;
    held += length;
    while (held >= 8) {
      held -= 8;
      *out++ = static_cast<uint8_t>(acc >> held);
    }
  }
  // For codes too long for put(): each array element carries one bit of the code, first bit first.
  void put_bit_array(const uint8_t *bits, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) put(bits[i] & 1u, 1);
  }
  void finish() {
    // The last bits move to the top of the byte and zeros fill the rest; 3 held bits are shifted
    // up by 5.
    if (held > 0) *out++ = static_cast<uint8_t>(acc << (8 - held));
    held = 0;
  }
};

}  // namespace

namespace {

// memcpy permits any alignment. Byte order does not matter because the callers only compare the
// word with zero.
uint64_t load_u64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// Counts how often each byte value occurs; empty input gives all zeros, which build_tree rejects.
std::array<uint64_t, 256> histogram(std::span<const uint8_t> data) {
  // Blank stretches are counted eight bytes at a time; four tables break the store-to-load chain
  // on runs of one value.
  std::array<std::array<uint32_t, 256>, 4> part{};
  std::array<uint64_t, 256> counts{};
  const uint8_t *p = data.data();
  size_t n = data.size();
  uint64_t zeros = 0;
  while (n > 0) {
    // At most 2^31 bytes a round so that the 32-bit tables cannot overflow.
    const size_t round = n < (size_t{1} << 31) ? n : (size_t{1} << 31);
    size_t i = 0;
    for (; i + 8 <= round; i += 8) {
      const uint64_t w = load_u64(p + i);
      // Such a word is eight bytes of value 0. They are summed apart and added to counts[0] at the
      // end.
      if (w == 0) {
        zeros += 8;
        continue;
      }
      ++part[0][p[i]];
      ++part[1][p[i + 1]];
      ++part[2][p[i + 2]];
      ++part[3][p[i + 3]];
      ++part[0][p[i + 4]];
      ++part[1][p[i + 5]];
      ++part[2][p[i + 6]];
      ++part[3][p[i + 7]];
    }
    for (; i < round; ++i) ++part[0][p[i]];
    // Folds the four tables into the 64-bit totals and clears them, so each round starts from
    // zero.
    for (int v = 0; v < 256; ++v) {
      counts[v] += uint64_t{part[0][v]} + part[1][v] + part[2][v] + part[3][v];
      part[0][v] = part[1][v] = part[2][v] = part[3][v] = 0;
    }
    p += round;
    n -= round;
  }
  counts[0] += zeros;
  return counts;
}

// Leaves keep indices 0 to n - 1, inner nodes follow in order of creation, and the root is last.
// walk, KVGetHfmTree and CallerCodes::load rely on this layout. Returns false for empty counts.
bool build_tree(const std::array<uint64_t, 256> &counts, HfmTree &tree) {
  tree.nodes.clear();
  tree.codes = {};
  for (int v = 0; v < 256; ++v)
    if (counts[v] != 0) tree.nodes.push_back({counts[v], kNone, kNone, kNone, static_cast<uint16_t>(v)});
  if (tree.nodes.empty()) return false;
  if (tree.nodes.size() == 1) {  // a lone value gets a partner of weight 1 so that it has a code
    const uint16_t s = tree.nodes[0].symbol;
    // The neighbour stays within a byte: 127 pairs with 128, 128 with 127 and 255 with 254. A
    // value seen five times has weight 5 against 1, so the partner is taken first and gets code 0,
    // and the value itself gets code 1.
    tree.nodes.push_back({1, kNone, kNone, kNone, static_cast<uint16_t>(s < 128 ? s + 1 : s - 1)});
  }
  const uint32_t n = static_cast<uint32_t>(tree.nodes.size());
  // Leaves by weight, lowest index first among equals; inner nodes come out in nondecreasing
  // weight, so two queues give the lowest-weight, lowest-index parentless node at every step.
  std::vector<uint32_t> leaves(n);
  std::iota(leaves.begin(), leaves.end(), 0u);
  // The sort must be stable: equal weights keep their index order, so the same counts give the
  // same tree every time.
  std::stable_sort(leaves.begin(), leaves.end(),
                   [&](uint32_t a, uint32_t b) { return tree.nodes[a].weight < tree.nodes[b].weight; });
  tree.nodes.resize(2 * n - 1);
  uint32_t nextLeaf = 0, nextInner = n;
  auto take = [&](uint32_t created) {
    // On equal weight the leaf wins, because its index is below that of any inner node. nextInner
    // == created means that no finished inner node is waiting. Weights 1, 1, 2 first join leaves 0
    // and 1 into node 3 of weight 2; then leaf 2 is taken before node 3, so the codes are 10, 11
    // and 0.
    if (nextLeaf < n && (nextInner == created || tree.nodes[leaves[nextLeaf]].weight <= tree.nodes[nextInner].weight))
      return leaves[nextLeaf++];
    return nextInner++;
  };
  for (uint32_t i = n; i < 2 * n - 1; ++i) {
    // The order of the two calls matters: the lighter node becomes the left child and gets bit 0,
    // the other gets bit 1.
    const uint32_t first = take(i), second = take(i);
    // Inner nodes are numbered from 256 in order of creation, so their symbols differ from byte
    // values and from each other, which the serialised form needs.
    tree.nodes[i] = {tree.nodes[first].weight + tree.nodes[second].weight, first, second, kNone,
                     static_cast<uint16_t>(256 + (i - n))};
    tree.nodes[first].parent = i;
    tree.nodes[second].parent = i;
  }
  // Codes top-down: a parent's index is above its children's.
  std::vector<HfmCode> all(2 * n - 1);
  // Runs from the root at 2n - 2 down to n, the first inner node. The root's entry starts as an
  // empty code, and each child extends its parent's code by one bit.
  for (uint32_t i = 2 * n - 1; i-- > n;) {
    const HfmCode c = all[i];
    if (c.length >= kFastCodeBits) return false;  // cannot happen below 2^32 input bytes
    all[tree.nodes[i].left] = {c.bits << 1, c.length + 1};
    all[tree.nodes[i].right] = {c.bits << 1 | 1, c.length + 1};
  }
  // Byte values without a leaf keep length 0, which the encoders read as "no code".
  for (uint32_t i = 0; i < n; ++i) tree.codes[tree.nodes[i].symbol] = all[i];
  return true;
}

namespace {

// Walks from the root (the last node); false when an index leaves the array or more than count
// nodes would be written.
template <typename Nodes>
bool walk(const Nodes &nodes, uint32_t count, bool inorder, std::vector<uint16_t> &out) {
  // Both orders require exactly count nodes to be reached. Fewer mean that some nodes are
  // detached, more mean shared nodes or a cycle; either way the result is false.
  out.clear();
  if (count == 0) return false;
  // Only a node without both children is a leaf; a node with a single child is walked like an
  // inner one.
  auto leaf = [&](uint32_t i) { return nodes[i].left == kNone && nodes[i].right == kNone; };
  std::vector<uint32_t> stack;
  if (!inorder) {
    stack.push_back(count - 1);
    while (!stack.empty()) {
      const uint32_t i = stack.back();
      stack.pop_back();
      // The size limit also ends the walk when the links form a cycle.
      if (i >= count || out.size() >= count) return false;
      out.push_back(nodes[i].symbol);
      if (leaf(i)) continue;
      // Right goes on the stack before left, so that left comes off first as pre-order demands.
      if (nodes[i].right != kNone) stack.push_back(nodes[i].right);
      if (nodes[i].left != kNone) stack.push_back(nodes[i].left);
    }
    return out.size() == count;
  }
  uint32_t i = count - 1;
  for (;;) {
    while (i != kNone) {
      // Left links that form a cycle would push forever without any output, so here the stack
      // depth is limited too.
      if (i >= count || stack.size() >= count) return false;
      stack.push_back(i);
      i = leaf(i) ? kNone : nodes[i].left;
    }
    if (stack.empty()) break;
    i = stack.back();
    stack.pop_back();
    if (out.size() >= count) return false;
    out.push_back(nodes[i].symbol);
    i = leaf(i) ? kNone : nodes[i].right;
  }
  return out.size() == count;
}

// Each symbol takes two bytes, low byte first, since inner symbols go up to 510.
void put_u16_list(std::vector<uint8_t> &out, const std::vector<uint16_t> &symbols) {
  for (uint16_t s : symbols) {
    out.push_back(static_cast<uint8_t>(s));
    out.push_back(static_cast<uint8_t>(s >> 8));
  }
}

}  // namespace

// The pre-order list followed by the in-order list. As the symbols are distinct, the two together
// fix the tree's shape, and KVMakeHfmTree rebuilds it from them. Three nodes take 12 bytes, the
// full 511 take 2044. An empty result means the nodes do not form one tree.
std::vector<uint8_t> serialise_tree(const HfmTree &tree) {
  const uint32_t count = static_cast<uint32_t>(tree.nodes.size());
  std::vector<uint16_t> pre, in;
  std::vector<uint8_t> out;
  if (!walk(tree.nodes, count, false, pre) || !walk(tree.nodes, count, true, in)) return out;
  out.reserve(4 * count);
  put_u16_list(out, pre);
  put_u16_list(out, in);
  return out;
}

// Gives the encoded size of each row without writing anything, so that split_packets can choose
// the cuts and the stream buffer can be sized beforehand.
std::vector<uint64_t> row_bits(const std::array<HfmCode, 256> &codes, const uint8_t *data, uint32_t rowBytes,
                               uint32_t rows) {
  uint32_t length[256];
  for (int v = 0; v < 256; ++v) length[v] = codes[v].length;
  // Eight blank bytes cost eight times the code length of value 0, so a blank word needs no
  // lookups.
  const uint64_t blankWord = 8 * uint64_t{length[0]};
  std::vector<uint64_t> bits(rows);
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t *row = data + static_cast<size_t>(r) * rowBytes;
    uint64_t sum = 0;
    uint32_t i = 0;
    for (; i + 8 <= rowBytes; i += 8) {
      if (load_u64(row + i) == 0) {
        sum += blankWord;
        continue;
      }
      sum += length[row[i]] + length[row[i + 1]] + length[row[i + 2]] + length[row[i + 3]] + length[row[i + 4]] +
             length[row[i + 5]] + length[row[i + 6]] + length[row[i + 7]];
    }
    for (; i < rowBytes; ++i) sum += length[row[i]];
    bits[r] = sum;
  }
  return bits;
}

// Groups whole rows into packets and returns the bits of each; their sum equals the sum of all
// rows. A row is never divided, so one that is larger than the limit by itself ends up alone in an
// oversized packet. Empty input gives one packet of 0 bits.
std::vector<uint64_t> split_packets(std::span<const uint64_t> rowBits, uint32_t packetBytes) {
  // One byte of the packet is set aside for the padding count that write_block puts first: 101
  // bytes leave 800 bits.
  const int64_t limit = static_cast<int32_t>((packetBytes - 1u) * 8u);
  std::vector<uint64_t> packets;
  packets.reserve(rowBits.size() + 1);
  int64_t acc = 0;
  for (uint64_t bits : rowBits) {
    acc += static_cast<int64_t>(bits);
    // The row that reaches the limit opens the next packet. With a limit of 800 and three rows of
    // 300 bits the sum goes 300, 600, 900; the packet closes at 600 and the third row starts the
    // next one.
    if (acc >= limit) {
      packets.push_back(static_cast<uint64_t>(acc) - bits);
      acc = static_cast<int64_t>(bits);
    }
  }
  packets.push_back(static_cast<uint64_t>(acc));
  return packets;
}

namespace {

// Codes of at most 32 bits: 32 bits are written at a time. Rows of rowBytes bytes; when rowBits
// is given it receives each row's number of bits.
void pack_short_codes(const std::array<HfmCode, 256> &codes, const uint8_t *data, size_t rowBytes, size_t rows,
                      uint8_t *out, uint64_t *rowBits) {
  uint8_t *const begin = out;
  uint64_t acc = 0;
  uint32_t held = 0;
  // Fewer than 32 bits are held on entry and at most 32 are added, so the 64-bit accumulator
  // suffices and one flush per call is enough.
  auto put = [&](uint64_t bits, uint32_t n) {
    acc = acc << n | bits;
    held += n;
    if (held >= 32) {
      held -= 32;
      const uint32_t word = static_cast<uint32_t>(acc >> held);
      out[0] = static_cast<uint8_t>(word >> 24);
      out[1] = static_cast<uint8_t>(word >> 16);
      out[2] = static_cast<uint8_t>(word >> 8);
      out[3] = static_cast<uint8_t>(word);
      out += 4;
    }
  };
  // Eight blank bytes at once when their codes fit 32 bits.
  const HfmCode zero = codes[0];
  // Eight codes of up to 4 bits fit the 32 bits that put accepts. Length 0 means that the data has
  // no blank byte, so there is nothing to shorten.
  const bool blankWords = zero.length > 0 && zero.length <= 4;
  uint64_t zero8 = 0;
  // Repeats the code of value 0 eight times: the 2-bit code 10 becomes the 16 bits 0xAAAA. The
  // result is used only when blankWords is true.
  for (int k = 0; k < 8; ++k) zero8 = zero8 << zero.length | zero.bits;
  uint64_t before = 0;
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t *row = data + r * rowBytes;
    size_t i = 0;
    if (blankWords) {
      for (; i + 8 <= rowBytes; i += 8) {
        if (load_u64(row + i) == 0) {
          put(zero8, 8 * zero.length);
          continue;
        }
        for (size_t k = 0; k < 8; ++k) put(codes[row[i + k]].bits, codes[row[i + k]].length);
      }
    }
    for (; i < rowBytes; ++i) put(codes[row[i]].bits, codes[row[i]].length);
    if (rowBits != nullptr) {
      // Counts the bits still held as well as those written: 4 bytes out and 5 bits held is
      // position 37. Rows follow each other without byte alignment, so a row's size is the
      // difference between two positions.
      const uint64_t position = static_cast<uint64_t>(out - begin) * 8 + held;
      rowBits[r] = position - before;
      before = position;
    }
  }
  // Up to 31 bits can remain; whole bytes go out first, then the rest, filled up with zeros.
  while (held >= 8) {
    held -= 8;
    *out++ = static_cast<uint8_t>(acc >> held);
  }
  if (held > 0) *out = static_cast<uint8_t>(acc << (8 - held));
}

uint32_t longest_code(const std::array<HfmCode, 256> &codes) {
  uint32_t longest = 0;
  for (const HfmCode &c : codes) longest = c.length > longest ? c.length : longest;
  return longest;
}

}  // namespace

// Encodes everything into one continuous bit stream from which write_block cuts the packets.
// totalBits must be the exact sum of the code lengths, as it sizes the buffer. longCodes is needed
// only when a used code is longer than 57 bits.
std::vector<uint8_t> pack_stream(const std::array<HfmCode, 256> &codes, const uint8_t *data, size_t length,
                                 uint64_t totalBits, const std::array<const uint8_t *, 256> *longCodes) {
  // The zeroed extra bytes let write_block read one byte past the last code.
  std::vector<uint8_t> stream((totalBits + 7) / 8 + 16, 0);
  // One longer code anywhere in the table sends the whole buffer through the slower writer,
  // because the fast one takes at most 32 bits at a time.
  if (longest_code(codes) <= 32) {
    pack_short_codes(codes, data, length, 1, stream.data(), nullptr);
    return stream;
  }
  BitWriter w{stream.data()};
  for (size_t i = 0; i < length; ++i) {
    const HfmCode &c = codes[data[i]];
    if (c.length <= kFastCodeBits)
      w.put(c.bits, c.length);
    else
      w.put_bit_array((*longCodes)[data[i]], c.length);
  }
  w.finish();
  return stream;
}

// Same stream as pack_stream, but the row sizes come as a by-product of packing. Only codes above
// 32 bits need a separate row_bits pass. No long-code table is passed on, so the codes must be at
// most 57 bits, which build_tree ensures.
std::vector<uint8_t> pack_rows(const std::array<HfmCode, 256> &codes, const uint8_t *data, uint32_t rowBytes,
                               uint32_t rows, uint64_t totalBits, std::vector<uint64_t> &rowBits) {
  if (longest_code(codes) > 32) {
    rowBits = row_bits(codes, data, rowBytes, rows);
    return pack_stream(codes, data, static_cast<size_t>(rowBytes) * rows, totalBits);
  }
  rowBits.assign(rows, 0);
  std::vector<uint8_t> stream((totalBits + 7) / 8 + 16, 0);
  pack_short_codes(codes, data, rowBytes, rows, stream.data(), rowBits.data());
  return stream;
}

// Cuts bits from the stream at any bit position into a byte-aligned block and returns its size,
// which includes the leading byte. dst must have room for that many bytes.
uint32_t write_block(const std::vector<uint8_t> &stream, uint64_t start, uint64_t bits, uint8_t *dst) {
  const uint64_t bytes = (bits + 7) / 8;
  // The number of unused bits, 0 to 7, at the end of the last byte. They may hold the start of the
  // next packet, so the decoder needs this count to ignore them. For 20 bits there are 3 bytes and
  // the count is 4.
  dst[0] = static_cast<uint8_t>(bytes * 8 - bits);
  const uint8_t *src = stream.data() + start / 8;
  const unsigned shift = start % 8;
  if (shift == 0) {
    std::memcpy(dst + 1, src, bytes);
  } else {
    // Each output byte joins the end of one stream byte with the start of the next. From bit 13,
    // src is byte 1 and shift is 5: the low 3 bits of byte 1 go on top of the high 5 bits of byte
    // 2.
    for (uint64_t i = 0; i < bytes; ++i)
      dst[1 + i] = static_cast<uint8_t>(src[i] << shift | src[i + 1] >> (8 - shift));
  }
  return static_cast<uint32_t>(bytes + 1);
}

namespace {

// The codes of a caller's node array (leaves are its first (nodeCount + 1) / 2 nodes), for encoding.
struct CallerCodes {
  std::array<HfmCode, 256> codes{};
  // These point into the caller's nodes and are not copied, so the nodes must outlive the table.
  std::array<const uint8_t *, 256> longCodes{};
  std::array<bool, 256> present{};

  // False when the nodes are unusable or a byte of the data has no leaf.
  bool load(const KVHfmNode *nodes, uint32_t nodeCount, const uint8_t *data, size_t length) {
    if (nodes == nullptr || nodeCount == 0 || nodeCount > kMaxNodes) return false;
    // KVGetHfmTree puts the leaves first, and n leaves come with n - 1 inner nodes, so 511 nodes
    // give 256 leaves.
    for (uint32_t i = 0; i < (nodeCount + 1) / 2; ++i) {
      const KVHfmNode &leaf = nodes[i];
      // Entries that cannot serve as a code are skipped here; they matter only if the data
      // contains a byte that is then left without a code, which the check at the end finds.
      if (leaf.symbol > 255 || leaf.codeLength == 0 || leaf.codeLength > 255) continue;
      // Starts with empty bits and the full length. Codes of up to 57 bits are gathered into a
      // word below, while longer ones keep their bit array.
      HfmCode c{0, leaf.codeLength};
      if (leaf.codeLength <= kFastCodeBits)
        for (uint32_t j = 0; j < leaf.codeLength; ++j) c.bits = c.bits << 1 | (leaf.code[j] & 1u);
      else
        longCodes[leaf.symbol] = leaf.code;
      codes[leaf.symbol] = c;
      present[leaf.symbol] = true;
    }
    // Marks the values that occur first, so that presence is checked once per value and not once
    // per byte.
    bool used[256] = {};
    for (size_t i = 0; i < length; ++i) used[data[i]] = true;
    for (int v = 0; v < 256; ++v)
      if (used[v] && !present[v]) return false;
    return true;
  }
};

}  // namespace
}  // namespace kelvo::protocol

namespace kp = kelvo::protocol;

// Gives build_tree's result as a C array, with the leaves first and the root last. Only mode 0
// with flag 1 is accepted. The array comes from calloc and passes to the caller; null stands for
// bad arguments as well as failed allocations.
extern "C" KVHfmNode *KVGetHfmTree(const uint8_t *data, uint32_t length, int32_t *nodeCount, uint32_t mode,
                                   uint32_t flag) {
  if (data == nullptr || length < 1 || mode != 0 || flag != 1) return nullptr;
  try {
    kp::HfmTree tree;
    if (!kp::build_tree(kp::histogram({data, length}), tree)) return nullptr;
    const size_t count = tree.nodes.size();
    // calloc leaves codeLength and the code array zero for inner nodes, which the loop does not
    // fill.
    auto *nodes = static_cast<KVHfmNode *>(std::calloc(count, sizeof(KVHfmNode)));
    if (nodes == nullptr) return nullptr;
    const size_t leaves = (count + 1) / 2;
    for (size_t i = 0; i < count; ++i) {
      const auto &t = tree.nodes[i];
      KVHfmNode &n = nodes[i];
      n.weight = static_cast<uint32_t>(t.weight);
      n.left = t.left;
      n.right = t.right;
      n.parent = t.parent;
      n.symbol = t.symbol;
      if (i < leaves) {
        const kp::HfmCode &c = tree.codes[t.symbol];
        n.codeLength = c.length;
        // Spreads the code over one byte per bit, first bit first: bits 6 with length 3 become 1,
        // 1, 0.
        for (uint32_t j = 0; j < c.length; ++j) n.code[j] = static_cast<uint8_t>(c.bits >> (c.length - 1 - j) & 1);
      }
    }
    if (nodeCount != nullptr) *nodeCount = static_cast<int32_t>(count);
    return nodes;
  } catch (...) {
    return nullptr;
  }
}

// Finds the two lightest nodes that have no parent yet, in one pass. An output stays KV_HFM_NONE
// when there are too few such nodes.
extern "C" void KVGetMinTreeNode(KVHfmNode *nodes, int32_t count, uint32_t *first, uint32_t *second) {
  uint32_t a = KV_HFM_NONE, b = KV_HFM_NONE;
  for (int32_t i = 0; nodes != nullptr && i < count; ++i) {
    if (nodes[i].parent != KV_HFM_NONE) continue;
    const uint32_t u = static_cast<uint32_t>(i);
    // The strict comparison keeps the lower index among equals. A new minimum pushes the old one
    // into second place: for weights 5, 3, 3 the pass ends with nodes 1 and 2.
    if (a == KV_HFM_NONE || nodes[i].weight < nodes[a].weight) {
      b = a;
      a = u;
    } else if (b == KV_HFM_NONE || nodes[i].weight < nodes[b].weight) {
      b = u;
    }
  }
  if (first != nullptr) *first = a;
  if (second != nullptr) *second = b;
}

namespace {

uint16_t *symbols_to_heap(const std::vector<uint16_t> &symbols) {
  auto *out = static_cast<uint16_t *>(std::malloc(symbols.size() * sizeof(uint16_t)));
  if (out != nullptr) std::memcpy(out, symbols.data(), symbols.size() * sizeof(uint16_t));
  return out;
}

// Returns count symbols in malloc memory that the caller owns, or null when the nodes do not form
// a single tree of exactly count nodes.
uint16_t *tree_order(const KVHfmNode *nodes, uint32_t count, bool inorder) {
  if (nodes == nullptr || count < 1) return nullptr;
  try {
    std::vector<uint16_t> symbols;
    if (!kp::walk(nodes, count, inorder, symbols)) return nullptr;
    return symbols_to_heap(symbols);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

extern "C" uint16_t *KVGetTreePreorder(const KVHfmNode *nodes, uint32_t count) {
  return tree_order(nodes, count, false);
}

extern "C" uint16_t *KVGetTreeMiddleorder(const KVHfmNode *nodes, uint32_t count) {
  return tree_order(nodes, count, true);
}

// Encodes rows into blocks of limited size. Row sizes decide the cuts, the whole data is packed
// once as a single stream, and each block is then copied out of it. Blocks end at row boundaries.
extern "C" KVSendDataBag *KVHFMDGencoding(const KVHfmNode *nodes, uint32_t nodeCount, const uint8_t *data,
                                          uint32_t rowBytes, uint32_t rows, uint32_t packetBytes,
                                          uint32_t *bagCount) {
  if (bagCount != nullptr) *bagCount = 0;
  // Widened before multiplying, so that the product does not wrap at 32 bits where size_t is 64
  // bits wide.
  const size_t length = static_cast<size_t>(rowBytes) * rows;
  if (data == nullptr && length != 0) return nullptr;
  try {
    kp::CallerCodes table;
    if (!table.load(nodes, nodeCount, data, length)) return nullptr;
    const auto &codes = table.codes;
    const auto rowBits = kp::row_bits(codes, data, rowBytes, rows);
    const auto packets = kp::split_packets(rowBits, packetBytes);
    const uint64_t totalBits = std::accumulate(rowBits.begin(), rowBits.end(), uint64_t{0});
    const auto stream = kp::pack_stream(codes, data, length, totalBits, &table.longCodes);
    // All blocks share one allocation. This sum must match what write_block returns for each
    // packet, because the loop below writes them back to back.
    size_t shared = 0;
    for (uint64_t bits : packets) shared += kp::block_length(bits);
    auto *bags = static_cast<KVSendDataBag *>(std::malloc(packets.size() * sizeof(KVSendDataBag)));
    auto *buffer = static_cast<uint8_t *>(std::malloc(shared));
    // free accepts null, so one path handles either allocation failing.
    if (bags == nullptr || buffer == nullptr) {
      std::free(bags);
      std::free(buffer);
      return nullptr;
    }
    // A bit position, not a byte index: a packet begins right where the previous one ended in the
    // stream.
    uint64_t start = 0;
    uint8_t *at = buffer;
    for (size_t j = 0; j < packets.size(); ++j) {
      bags[j].data = at;
      bags[j].length = kp::write_block(stream, start, packets[j], at);
      at += bags[j].length;
      start += packets[j];
    }
    if (bagCount != nullptr) *bagCount = static_cast<uint32_t>(packets.size());
    return bags;
  } catch (...) {
    return nullptr;
  }
}

// Only the first bag's pointer is the start of an allocation; the others point into the same
// buffer and must not be freed separately.
extern "C" void KVFreeSendDataBag(KVSendDataBag *bags) {
  if (bags == nullptr) return;
  std::free(bags[0].data);
  std::free(bags);
}

// Encodes the data as one block of the same form as a bag, the padding count followed by the
// codes, without regard to rows or a packet size.
extern "C" uint8_t *KVHFMencoding(const KVHfmNode *nodes, uint32_t nodeCount, const uint8_t *data, uint32_t length,
                                  uint32_t *outLength) {
  if (outLength != nullptr) *outLength = 0;
  if (data == nullptr) return nullptr;
  try {
    kp::CallerCodes table;
    if (!table.load(nodes, nodeCount, data, length)) return nullptr;
    const auto &codes = table.codes;
    const auto counts = kp::histogram({data, length});
    uint64_t bits = 0;
    // The exact stream size follows from the counts: each value adds its number of occurrences
    // times its code length.
    for (int v = 0; v < 256; ++v) bits += counts[v] * codes[v].length;
    // The block size is reported in 32 bits, so larger results are refused.
    if ((bits + 7) / 8 + 1 > 0xFFFFFFFFull) return nullptr;
    const auto stream = kp::pack_stream(codes, data, length, bits, &table.longCodes);
    const uint32_t blockLength = kp::block_length(bits);
    auto *block = static_cast<uint8_t *>(std::malloc(blockLength));
    if (block == nullptr) return nullptr;
    kp::write_block(stream, 0, bits, block);
    if (outLength != nullptr) *outLength = blockLength;
    return block;
  } catch (...) {
    return nullptr;
  }
}

// Rebuilds a tree from the two lists written by serialise_tree. The pre-order list gives the root
// of each subtree; the place of that symbol in the in-order list separates its left part from its
// right part. The result comes from malloc and has its root at index 0.
extern "C" KVHfmDecodeNode *KVMakeHfmTree(const uint16_t *preorder, int32_t count, const uint16_t *inorder,
                                          uint32_t count2) {
  if (preorder == nullptr || inorder == nullptr || count < 1 || static_cast<uint32_t>(count) != count2 ||
      count2 > kp::kMaxNodes)
    return nullptr;
  // Symbols are distinct, at most 510, and the in-order list is a permutation of the pre-order one.
  int32_t position[kp::kMaxNodes];
  bool inPre[kp::kMaxNodes] = {};
  // -1 means not yet seen, which also exposes a symbol repeated in the in-order list.
  std::fill(std::begin(position), std::end(position), -1);
  for (int32_t i = 0; i < count; ++i) {
    if (preorder[i] >= kp::kMaxNodes || inPre[preorder[i]]) return nullptr;
    inPre[preorder[i]] = true;
  }
  for (int32_t i = 0; i < count; ++i) {
    // Equal counts, no repeats and no symbol foreign to the pre-order list together make this list
    // a permutation of the other.
    if (inorder[i] >= kp::kMaxNodes || !inPre[inorder[i]] || position[inorder[i]] >= 0) return nullptr;
    position[inorder[i]] = i;
  }
  auto *nodes = static_cast<KVHfmDecodeNode *>(std::malloc(static_cast<size_t>(count) * sizeof(KVHfmDecodeNode)));
  if (nodes == nullptr) return nullptr;
  // Nodes are stored in pre-order, so a pre-order index is also a node index. Children stay
  // KV_HFM_NONE unless the loop below finds a subtree.
  for (int32_t i = 0; i < count; ++i) nodes[i] = {KV_HFM_NONE, KV_HFM_NONE, preorder[i]};
  // Subtrees as (in-order low, in-order high, pre-order index of their root), an explicit stack.
  struct Range {
    int32_t inLow, inHigh, pre;
  };
  Range stack[kp::kMaxNodes];
  int32_t depth = 0;
  bool valid = true;
  stack[depth++] = {0, count - 1, 0};
  while (valid && depth > 0) {
    const Range r = stack[--depth];
    const uint16_t symbol = nodes[r.pre].symbol;
    if (r.inLow == r.inHigh) {
      valid = symbol <= 255;  // a leaf must carry a byte value
      continue;
    }
    const int32_t k = position[symbol];
    // k must lie strictly inside the range; at either end one child would have no nodes.
    if (k <= r.inLow || k >= r.inHigh) {  // every inner node has two children
      valid = false;
      break;
    }
    // The left child directly follows its parent in pre-order, and the right child comes after the
    // k - inLow nodes of the left subtree. For pre-order 257, 2, 256, 0, 1 and in-order 2, 257, 0,
    // 256, 1 the root has k = 1, so its children are nodes 1 and 2; node 2 then has k = 3 and
    // children 3 and 4.
    nodes[r.pre].left = static_cast<uint32_t>(r.pre + 1);
    nodes[r.pre].right = static_cast<uint32_t>(r.pre + (k - r.inLow) + 1);
    stack[depth++] = {r.inLow, k - 1, r.pre + 1};
    stack[depth++] = {k + 1, r.inHigh, r.pre + (k - r.inLow) + 1};
  }
  if (!valid) {
    std::free(nodes);
    return nullptr;
  }
  return nodes;
}

// Decodes one block by walking from the root, one bit per step, and returning there after each
// leaf. nodes must be laid out as KVMakeHfmTree builds them, root first. The output comes from
// malloc and belongs to the caller.
extern "C" uint8_t *KVHFMdecoding(const KVHfmDecodeNode *nodes, const uint8_t *block, int32_t length,
                                  uint32_t *outLength) {
  if (outLength != nullptr) *outLength = 0;
  if (nodes == nullptr || block == nullptr || length < 1 || block[0] > 7) return nullptr;
  // A code has at least one bit, so the output can have no more bytes than the block has bits.
  const size_t capacity = static_cast<size_t>(length - 1) * 8;
  auto *out = static_cast<uint8_t *>(std::malloc(capacity > 0 ? capacity : 1));
  if (out == nullptr) return nullptr;
  // The leading byte says how many bits at the end are padding. A block with that byte alone has
  // no valid bits and decodes to an empty, non-null result.
  const size_t valid = capacity >= block[0] ? capacity - block[0] : 0;
  size_t written = 0;
  // Kept across bytes, since a code may continue into the next one.
  uint32_t node = 0;
  bool stopped = false;
  // A one-bit code (the blank byte of a mostly white page) decodes eight at a time from the root.
  auto leaf_at = [&](uint32_t i) { return i < kp::kMaxNodes && (nodes[i].left & nodes[i].right) == KV_HFM_NONE; };
  // -1 says that the first bit does not yet reach a leaf, which turns the shortcut off for that
  // bit value.
  const int32_t oneBitZero = leaf_at(nodes[0].left) ? nodes[nodes[0].left].symbol : -1;
  const int32_t oneBitOne = leaf_at(nodes[0].right) ? nodes[nodes[0].right].symbol : -1;
  for (size_t byte = 0; byte * 8 < valid && !stopped; ++byte) {
    unsigned bits = block[1 + byte];
    const size_t count = valid - byte * 8 < 8 ? valid - byte * 8 : 8;
    // The shortcut needs a full byte and a position at the root. In the middle of a code, or in a
    // shortened last byte, the same bits mean something else.
    if (node == 0 && count == 8) {
      const int32_t run = bits == 0xFF ? oneBitOne : (bits == 0x00 ? oneBitZero : -1);
      if (run >= 0) {
        std::memset(out + written, run, 8);
        written += 8;
        continue;
      }
    }
    for (size_t k = 0; k < count; ++k, bits <<= 1) {
      const KVHfmDecodeNode &at = nodes[node];
      // The highest remaining bit chooses the child, in the order in which the encoders write: 0
      // goes left, 1 goes right.
      const uint32_t next = (bits & 0x80) ? at.right : at.left;
      if (next >= kp::kMaxNodes) {  // missing child: the stream does not fit the tree
        stopped = true;
        break;
      }
      const KVHfmDecodeNode &reached = nodes[next];
      if ((reached.left & reached.right) == KV_HFM_NONE) {
        out[written++] = static_cast<uint8_t>(reached.symbol);
        node = 0;
      } else {
        node = next;
      }
    }
  }
  // When the stream stops matching the tree, the bytes decoded so far are still returned. Bits of
  // an unfinished code at the end yield nothing.
  if (outLength != nullptr) *outLength = static_cast<uint32_t>(written);
  return out;
}
