// Huffman codec: the known trees and blocks, the tie-breaks against a literal construction, the
// packet encoder against a one-byte-a-bit model of the code stream, round trips, hostile input.
#include <map>
#include <random>
#include <string>

#include "protocol/protocol_fixture.h"

namespace kelvo::test {
namespace {

struct Tree {
  KVHfmNode *nodes = nullptr;
  int32_t count = 0;
  explicit Tree(const Bytes &data) {
    nodes = KVGetHfmTree(data.data(), static_cast<uint32_t>(data.size()), &count, 0, 1);
  }
  ~Tree() { std::free(nodes); }
  Tree(const Tree &) = delete;
  Tree &operator=(const Tree &) = delete;
  const KVHfmNode *leaf(uint16_t symbol) const {
    for (int32_t i = 0; i < (count + 1) / 2; ++i)
      if (nodes[i].symbol == symbol) return &nodes[i];
    return nullptr;
  }
  std::string code(uint16_t symbol) const {
    const KVHfmNode *n = leaf(symbol);
    if (n == nullptr) return "?";
    std::string s;
    for (uint32_t i = 0; i < n->codeLength; ++i) s += static_cast<char>('0' + n->code[i]);
    return s;
  }
};

std::vector<uint16_t> order(const Tree &t, bool inorder) {
  uint16_t *list = inorder ? KVGetTreeMiddleorder(t.nodes, static_cast<uint32_t>(t.count))
                           : KVGetTreePreorder(t.nodes, static_cast<uint32_t>(t.count));
  if (list == nullptr) return {};
  std::vector<uint16_t> v(list, list + t.count);
  std::free(list);
  return v;
}

Bytes single_block(const Tree &t, const Bytes &data) {
  uint32_t length = 0;
  uint8_t *block = KVHFMencoding(t.nodes, static_cast<uint32_t>(t.count), data.data(),
                                 static_cast<uint32_t>(data.size()), &length);
  if (block == nullptr) return {};
  Bytes b(block, block + length);
  std::free(block);
  return b;
}

// Rebuilds the tree from a serialised tree (pre-order then in-order u16 symbols).
KVHfmDecodeNode *rebuild(const Bytes &serialised) {
  const size_t c = serialised.size() / 4;
  std::vector<uint16_t> pre(c), in(c);
  for (size_t i = 0; i < c; ++i) {
    pre[i] = u16(serialised.data() + 2 * i);
    in[i] = u16(serialised.data() + 2 * (c + i));
  }
  return KVMakeHfmTree(pre.data(), static_cast<int32_t>(c), in.data(), static_cast<uint32_t>(c));
}

Bytes decode(const KVHfmDecodeNode *tree, const Bytes &block) {
  uint32_t length = 0;
  uint8_t *out = KVHFMdecoding(tree, block.data(), static_cast<int32_t>(block.size()), &length);
  if (out == nullptr) return {0xDE, 0xAD};
  Bytes b(out, out + length);
  std::free(out);
  return b;
}

TEST(Huffman, TwoValues) {
  const Bytes data = {0x41, 0x41, 0x42};
  const Tree t(data);
  ASSERT_EQ(t.count, 3);
  EXPECT_EQ(t.nodes[2].symbol, 256);
  EXPECT_EQ(t.nodes[t.nodes[2].left].symbol, 0x42);
  EXPECT_EQ(t.nodes[t.nodes[2].right].symbol, 0x41);
  EXPECT_EQ(t.code(0x41), "1");
  EXPECT_EQ(t.code(0x42), "0");
  EXPECT_EQ(order(t, false), (std::vector<uint16_t>{256, 66, 65}));
  EXPECT_EQ(order(t, true), (std::vector<uint16_t>{66, 256, 65}));
  const Bytes serialised = take(getTreePack(data.data(), 3));
  EXPECT_EQ(serialised, (Bytes{0x00, 0x01, 0x42, 0x00, 0x41, 0x00, 0x42, 0x00, 0x00, 0x01, 0x41, 0x00}));
  const Bytes block = single_block(t, data);
  EXPECT_EQ(block, (Bytes{0x05, 0xC0}));
  KVHfmDecodeNode *dt = rebuild(serialised);
  ASSERT_NE(dt, nullptr);
  EXPECT_EQ(decode(dt, block), data);
  std::free(dt);
}

TEST(Huffman, LeafBeatsInnerNodeOnEqualWeight) {
  const Bytes data = {0x00, 0x00, 0x00, 0xFF, 0xFF, 0x0F};
  const Tree t(data);
  ASSERT_EQ(t.count, 5);
  EXPECT_EQ(t.nodes[3].symbol, 256);  // 0x0F with 0xFF
  EXPECT_EQ(t.nodes[t.nodes[3].left].symbol, 0x0F);
  EXPECT_EQ(t.nodes[t.nodes[4].left].symbol, 0x00);
  EXPECT_EQ(t.code(0x00), "0");
  EXPECT_EQ(t.code(0x0F), "10");
  EXPECT_EQ(t.code(0xFF), "11");
  EXPECT_EQ(single_block(t, data), (Bytes{0x07, 0x1F, 0x00}));
}

TEST(Huffman, LoneValueGetsAPartner) {
  const Tree low(Bytes{0x07, 0x07, 0x07});
  ASSERT_EQ(low.count, 3);
  EXPECT_EQ(low.nodes[1].symbol, 0x08);
  EXPECT_EQ(low.nodes[1].weight, 1u);
  EXPECT_EQ(low.code(0x07), "1");
  EXPECT_EQ(single_block(low, Bytes{0x07, 0x07, 0x07}), (Bytes{0x05, 0xE0}));
  const Tree high(Bytes{0xC8});  // 200: partner 199, still second
  EXPECT_EQ(high.nodes[0].symbol, 200);
  EXPECT_EQ(high.nodes[1].symbol, 199);
  const Tree blank(Bytes(208, 0x00));  // blank row: 0x00 is the heavier, right child
  EXPECT_EQ(blank.code(0x00), "1");
  EXPECT_EQ(take(getTreePack(Bytes(208, 0).data(), 208)).size(), 12u);
}

TEST(Huffman, AllByteValuesGive511Nodes) {
  Bytes data(256);
  for (int i = 0; i < 256; ++i) data[i] = static_cast<uint8_t>(i);
  const Tree t(data);
  EXPECT_EQ(t.count, 511);
  EXPECT_EQ(take(getTreePack(data.data(), 256)).size(), 2044u);
}

TEST(Huffman, RefusesWhatItCannotCode) {
  int32_t count = 0;
  const uint8_t one = 1;
  EXPECT_EQ(KVGetHfmTree(nullptr, 3, &count, 0, 1), nullptr);
  EXPECT_EQ(KVGetHfmTree(&one, 0, &count, 0, 1), nullptr);
  EXPECT_EQ(KVGetHfmTree(&one, 1, &count, 1, 1), nullptr);  // lossy modes are not offered
  const Tree t(Bytes{1, 1, 2});
  const uint8_t stranger[2] = {1, 9};  // 9 has no leaf in this tree
  uint32_t length = 0;
  EXPECT_EQ(KVHFMencoding(t.nodes, 3, stranger, 2, &length), nullptr);
  EXPECT_EQ(KVHFMDGencoding(t.nodes, 3, stranger, 1, 2, 0, &length), nullptr);
}

// The construction written out literally: repeated KVGetMinTreeNode over all parentless nodes.
TEST(Huffman, TieBreaksMatchTheLiteralConstruction) {
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    const int distinct = 1 + static_cast<int>(rng() % 256);
    const uint32_t maxCount = round % 3 == 0 ? 3 : (round % 3 == 1 ? 40 : 900);  // many ties, then few
    Bytes data;
    for (int v = 0; v < 256; ++v)
      if (static_cast<int>(rng() % 256) < distinct)
        data.insert(data.end(), 1 + rng() % maxCount, static_cast<uint8_t>(v));
    if (data.empty()) data.push_back(static_cast<uint8_t>(rng()));
    const Tree t(data);
    ASSERT_NE(t.nodes, nullptr);
    uint32_t counts[256] = {};
    for (uint8_t b : data) ++counts[b];
    std::vector<KVHfmNode> ref(static_cast<size_t>(t.count));
    const int32_t n = (t.count + 1) / 2;
    for (int32_t i = 0; i < t.count; ++i) {
      ref[i] = KVHfmNode{};
      ref[i].left = ref[i].right = ref[i].parent = KV_HFM_NONE;
      if (i < n) {
        ref[i].symbol = t.nodes[i].symbol;
        ref[i].weight = t.nodes[i].symbol < 256 ? counts[t.nodes[i].symbol] : 0;
        if (ref[i].weight == 0) ref[i].weight = 1;  // the added partner
      }
    }
    for (int32_t i = n; i < t.count; ++i) {
      uint32_t a = 0, b = 0;
      KVGetMinTreeNode(ref.data(), i, &a, &b);
      ref[i].left = a;
      ref[i].right = b;
      ref[i].weight = ref[a].weight + ref[b].weight;
      ref[a].parent = ref[b].parent = static_cast<uint32_t>(i);
    }
    for (int32_t i = 0; i < t.count; ++i) {
      ASSERT_EQ(t.nodes[i].weight, ref[i].weight) << "round " << round << " node " << i;
      ASSERT_EQ(t.nodes[i].left, ref[i].left) << "round " << round << " node " << i;
      ASSERT_EQ(t.nodes[i].right, ref[i].right) << "round " << round << " node " << i;
      ASSERT_EQ(t.nodes[i].parent, ref[i].parent) << "round " << round << " node " << i;
    }
  }
}

// Packets of whole rows with the following stream bits as padding, modelled one byte a bit.
std::vector<Bytes> model_packets(const Tree &t, const Bytes &data, uint32_t rowBytes, uint32_t rows,
                                 uint32_t packetBytes) {
  std::vector<uint8_t> stream;
  std::vector<int64_t> rowBits(rows, 0);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t i = 0; i < rowBytes; ++i) {
      const KVHfmNode *leaf = t.leaf(data[r * rowBytes + i]);
      rowBits[r] += leaf->codeLength;
      stream.insert(stream.end(), leaf->code, leaf->code + leaf->codeLength);
    }
  stream.insert(stream.end(), 8, 0);
  const int32_t limit = static_cast<int32_t>((packetBytes - 1) * 8);
  std::vector<int64_t> packets;
  int64_t acc = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    acc += rowBits[r];
    if (acc >= limit) {
      packets.push_back(acc - rowBits[r]);
      acc = rowBits[r];
    }
  }
  packets.push_back(acc);
  std::vector<Bytes> blocks;
  size_t at = 0;
  for (int64_t bits : packets) {
    const size_t bytes = static_cast<size_t>((bits + 7) / 8);
    Bytes block = {static_cast<uint8_t>(bytes * 8 - bits)};
    for (size_t i = 0; i < bytes; ++i) {
      uint8_t v = 0;
      for (size_t j = 0; j < 8; ++j) v = static_cast<uint8_t>(v << 1 | stream[at + 8 * i + j]);
      block.push_back(v);
    }
    blocks.push_back(block);
    at += static_cast<size_t>(bits);
  }
  return blocks;
}

Bytes random_rows(std::mt19937 &rng, uint32_t rowBytes, uint32_t rows, int kind) {
  Bytes data(static_cast<size_t>(rowBytes) * rows, 0);
  for (auto &b : data) {
    const uint32_t r = rng();
    if (kind == 0) b = static_cast<uint8_t>(r);                                       // noise
    if (kind == 1) b = r % 10 == 0 ? static_cast<uint8_t>(r >> 8) : 0;               // sparse text
    if (kind == 2) b = static_cast<uint8_t>(r % 4 == 0 ? 0xFF : (r % 7 == 0 ? 0x18 : 0));  // few values
  }
  return data;
}

TEST(Huffman, PacketEncoderMatchesTheStreamModelAndDecodes) {
  std::mt19937 rng(3);
  const uint32_t packetSizes[] = {0, 1, 2, 9, 40, 300, 100000};
  for (int round = 0; round < 60; ++round) {
    const uint32_t rowBytes = 1 + rng() % 40, rows = rng() % 30;
    const Bytes data = random_rows(rng, rowBytes, rows == 0 ? 1 : rows, round % 3);
    const Tree t(data);
    ASSERT_NE(t.nodes, nullptr);
    const uint32_t packetBytes = packetSizes[round % 7];
    uint32_t bagCount = 0;
    KVSendDataBag *bags =
        KVHFMDGencoding(t.nodes, static_cast<uint32_t>(t.count), data.data(), rowBytes, rows, packetBytes, &bagCount);
    ASSERT_NE(bags, nullptr);
    const auto expected = model_packets(t, data, rowBytes, rows, packetBytes);
    ASSERT_EQ(bagCount, expected.size()) << "round " << round;
    if (packetBytes == 0) {
      EXPECT_EQ(bagCount, rows + 1);
      EXPECT_EQ(Bytes(bags[0].data, bags[0].data + bags[0].length), Bytes{0x00});
    }
    KVHfmDecodeNode *dt = rebuild(take(getTreePack(data.data(), static_cast<uint32_t>(data.size()))));
    ASSERT_NE(dt, nullptr);
    Bytes decoded;
    for (uint32_t j = 0; j < bagCount; ++j) {
      const Bytes bag(bags[j].data, bags[j].data + bags[j].length);
      ASSERT_EQ(bag, expected[j]) << "round " << round << " bag " << j << ": " << kelvo_test::hex_dump(bag);
      const Bytes part = decode(dt, bag);
      decoded.insert(decoded.end(), part.begin(), part.end());
    }
    EXPECT_EQ(decoded, Bytes(data.begin(), data.begin() + static_cast<long>(rowBytes) * rows)) << "round " << round;
    std::free(dt);
    KVFreeSendDataBag(bags);
  }
}

TEST(Huffman, SingleBlockRoundTripsRandomData) {
  std::mt19937 rng(9);
  for (int round = 0; round < 100; ++round) {
    const Bytes data = random_rows(rng, 1 + rng() % 500, 1 + rng() % 8, round % 3);
    const Tree t(data);
    const Bytes block = single_block(t, data);
    ASSERT_FALSE(block.empty());
    ASSERT_LE(block[0], 7);
    KVHfmDecodeNode *dt = rebuild(take(getTreePack(data.data(), static_cast<uint32_t>(data.size()))));
    ASSERT_NE(dt, nullptr);
    EXPECT_EQ(decode(dt, block), data) << "round " << round;
    std::free(dt);
  }
}

// Trees and blocks as a peer could send them, byte by byte. Each tree is the wire form: pre-order
// then in-order u16 symbols, little-endian.
struct Hostile {
  const char *what;
  Bytes tree;
  Bytes block;
  bool treeAccepted;
  Bytes decoded;  // when the tree is accepted; {0xDE, 0xAD} means a NULL result
};

const Hostile kHostile[] = {
    {"ValidTreeCutCode",
     {0x02, 0x01,  // pre: 258 root
      0x00, 0x00,  //      0x00 leaf (code 0)
      0x01, 0x01,  //      257 inner
      0x0F, 0x00,  //      0x0F leaf (code 10)
      0xFF, 0x00,  //      0xFF leaf (code 11)
      0x00, 0x00,  // in:  0x00
      0x02, 0x01,  //      258
      0x0F, 0x00,  //      0x0F
      0x01, 0x01,  //      257
      0xFF, 0x00}, //      0xFF
     {0x06,        // pad 6: two valid bits
      0x40},       // 0 1.. : 0x00, then a code cut off
     true, {0x00}},
    {"PadAboveSeven",
     {0x00, 0x01, 0x42, 0x00, 0x41, 0x00,   // pre: 256, 0x42, 0x41
      0x42, 0x00, 0x00, 0x01, 0x41, 0x00},  // in:  0x42, 256, 0x41
     {0x08,        // pad 8: impossible
      0xFF},
     true, {0xDE, 0xAD}},
    {"EmptyBlock",
     {0x00, 0x01, 0x42, 0x00, 0x41, 0x00, 0x42, 0x00, 0x00, 0x01, 0x41, 0x00},
     {0x00},       // pad 0, no bits
     true, {}},
    {"RootIsALeaf",
     {0x41, 0x00,  // pre: 0x41
      0x41, 0x00}, // in:  0x41
     {0x00, 0xFF}, // the first bit reaches a missing child
     true, {}},
    {"RepeatedSymbol",
     {0x00, 0x01, 0x41, 0x00, 0x41, 0x00,   // pre: 256, 0x41, 0x41
      0x41, 0x00, 0x00, 0x01, 0x41, 0x00},  // in:  0x41, 256, 0x41
     {}, false, {}},
    {"UnknownInOrderSymbol",
     {0x00, 0x01, 0x42, 0x00, 0x41, 0x00,   // pre: 256, 0x42, 0x41
      0x42, 0x00, 0x00, 0x01, 0x43, 0x00},  // in:  0x42, 256, 0x43 (not in pre)
     {}, false, {}},
    {"SymbolOutOfRange",
     {0xFF, 0x01, 0x42, 0x00, 0x41, 0x00,   // pre: 511 (no such node), 0x42, 0x41
      0x42, 0x00, 0xFF, 0x01, 0x41, 0x00},  // in:  0x42, 511, 0x41
     {}, false, {}},
    {"InnerNodeWithOneChild",
     {0x00, 0x01, 0x41, 0x00, 0x42, 0x00,   // pre: 256, 0x41, 0x42
      0x00, 0x01, 0x41, 0x00, 0x42, 0x00},  // in:  256 first: empty left subtree
     {}, false, {}},
    {"LeafCarriesInnerSymbol",
     {0x00, 0x01, 0x2C, 0x01, 0x41, 0x00,   // pre: 256, 300, 0x41
      0x2C, 0x01, 0x00, 0x01, 0x41, 0x00},  // in:  300, 256, 0x41: leaf 300 is no byte
     {}, false, {}},
    {"NotAPair",
     {0x00, 0x01, 0x42, 0x00, 0x41, 0x00,   // pre: 256, 0x42, 0x41
      0x42, 0x00, 0x41, 0x00, 0x00, 0x01},  // in:  0x42, 0x41, 256: root last
     {}, false, {}},
};

void PrintTo(const Hostile &h, std::ostream *os) { *os << h.what; }

class HostileInput : public testing::TestWithParam<Hostile> {};
TEST_P(HostileInput, NullOrStopsInsideTheArrays) {
  const Hostile &h = GetParam();
  KVHfmDecodeNode *dt = rebuild(h.tree);
  ASSERT_EQ(dt != nullptr, h.treeAccepted);
  if (dt == nullptr) return;
  EXPECT_EQ(decode(dt, h.block), h.decoded);
  std::free(dt);
}
INSTANTIATE_TEST_SUITE_P(Peers, HostileInput, testing::ValuesIn(kHostile),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(Huffman, RebuildRefusesBadCountsAndTakesDeepChains) {
  const uint16_t pre[3] = {256, 66, 65}, in[3] = {66, 256, 65};
  EXPECT_EQ(KVMakeHfmTree(pre, 3, in, 2), nullptr);
  EXPECT_EQ(KVMakeHfmTree(pre, 0, in, 0), nullptr);
  EXPECT_EQ(KVMakeHfmTree(pre, -3, in, static_cast<uint32_t>(-3)), nullptr);
  EXPECT_EQ(KVMakeHfmTree(nullptr, 3, in, 3), nullptr);
  std::vector<uint16_t> big(513, 0);
  EXPECT_EQ(KVMakeHfmTree(big.data(), 513, big.data(), 513), nullptr);
  // The deepest tree: 255 inner nodes in a chain, each with a leaf on its right.
  // Node at depth d (symbol 256 + d) has the next one on its left and leaf d + 1 on its right; the
  // deepest has leaves 0 and 255.
  std::vector<uint16_t> chainPre, chainIn;
  for (int d = 0; d < 255; ++d) chainPre.push_back(static_cast<uint16_t>(256 + d));
  chainPre.push_back(0);
  for (int d = 254; d >= 0; --d) chainPre.push_back(static_cast<uint16_t>(d + 1));
  chainIn.push_back(0);
  for (int d = 254; d >= 0; --d) {
    chainIn.push_back(static_cast<uint16_t>(256 + d));
    chainIn.push_back(static_cast<uint16_t>(d + 1));
  }
  ASSERT_EQ(chainPre.size(), 511u);
  ASSERT_EQ(chainIn.size(), 511u);
  KVHfmDecodeNode *dt = KVMakeHfmTree(chainPre.data(), 511, chainIn.data(), 511);
  ASSERT_NE(dt, nullptr);
  Bytes block(1 + 32, 0x00);  // pad 0; 255 zero bits reach leaf 0, then bit 1 reaches leaf 1
  block.back() = 0x01;
  EXPECT_EQ(decode(dt, block), (Bytes{0x00, 0x01}));
  std::free(dt);
}

}  // namespace
}  // namespace kelvo::test
