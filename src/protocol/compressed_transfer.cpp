// Compressed image transfer: the page cut into segments whose Huffman tree fits one packet, each
// sent as image start, tree, Huffman-coded rows (one row a packet) and image end.
#include <bit>
#include <cstring>
#include <vector>

#include "protocol/huffman.h"
#include "protocol/frame.h"
#include "protocol/state.h"

namespace kp = kelvo::protocol;
using namespace kelvo::protocol;

namespace {

// Frame bytes of one segment's data packets are either counted or appended to `out`.
struct Output {
  std::vector<uint8_t> *out;  // nullptr while counting
  // Grows in both modes. The counting pass and the building pass must add the same amounts, since
  // the first tells the caller the size for the second.
  uint64_t size = 0;
};

// Data frames of rows x rowBytes bytes coded with the tree of `counts` (the bytes' counts, a
// partial row after the last included); false when a frame cannot be built.
bool data_frames(const uint8_t *rows, uint32_t rowBytes, uint32_t rowCount, const kp::HfmTree &tree,
                 const std::array<uint64_t, 256> &counts, Output &o) {
  uint32_t packetBytes = getPrintImageOnePackageWithImageWidthByte(rowBytes);
  const uint64_t count = static_cast<uint64_t>(rowBytes) * rowCount;
  // An input smaller than one packet lowers the packet size to its own length.
  if (count < packetBytes) packetBytes = static_cast<uint32_t>(count);
  std::vector<uint64_t> rowBits;
  std::vector<uint8_t> stream;
  // Counting needs just the bit length of each row, so the coded stream is not built.
  if (o.out == nullptr) {
    rowBits = kp::row_bits(tree.codes, rows, rowBytes, rowCount);
  } else {
    // Sums count times code length over the byte values. As counts may include a partial last row
    // that is not coded, this is an upper limit on the bits written, not always the exact number.
    uint64_t bound = 0;
    for (int v = 0; v < 256; ++v) bound += counts[v] * tree.codes[v].length;
    stream = kp::pack_rows(tree.codes, rows, rowBytes, rowCount, bound, rowBits);
  }
  const auto packets = kp::split_packets(rowBits, packetBytes);
  if (o.out == nullptr) {
    for (uint64_t bits : packets) {
      const uint32_t block = kp::block_length(bits);
      // The field limit is checked before frame_size is asked, and an oversized block is treated
      // like a size of 0. The building loop below applies the same limit, so both passes reject
      // the same block.
      const uint32_t size = block + kDataHeader > kMaxField ? 0 : kp::frame_size(block + kDataHeader);
      if (size == 0) return false;
      o.size += size;
    }
    return true;
  }
  std::vector<uint8_t> payload;
  uint64_t start = 0;
  for (size_t j = 0; j < packets.size(); ++j) {
    const uint32_t block = kp::block_length(packets[j]);
    if (block + kDataHeader > kMaxField) return false;
    payload.resize(kDataHeader + block);
    uint8_t *h = payload.data();
    // The packet number j starts again from 0 in each segment, because data_frames runs once per
    // segment.
    put_data_header(h, static_cast<uint32_t>(j), block, DataType::HuffmanRows, rowBytes, 0);
    kp::write_block(stream, start, packets[j], h + kDataHeader);
    // start is a position in bits, not bytes: a packet may begin in the middle of a byte of the
    // coded stream.
    start += packets[j];
    const size_t before = o.out->size();
    if (!kp::append_frame(*o.out, print_header(print_cmd::kImageData, 0, kDataHeader + block), h)) return false;
    o.size += o.out->size() - before;
  }
  return true;
}

// Takes over the pack and frees it once its bytes are copied or, when counting, just measured. A
// pack without data is how the builders report failure, and it ends the transfer.
bool append_pack(Output &o, KVSendPack pack) {
  if (pack.data == nullptr) return false;
  if (o.out != nullptr) o.out->insert(o.out->end(), pack.data, pack.data + pack.length);
  o.size += pack.length;
  freeSendPack(pack);
  return true;
}

// Which byte values occur in each row: four 64-bit words a row.
std::vector<uint64_t> row_presence(const uint8_t *page, uint32_t rowBytes, uint32_t rows) {
  std::vector<uint64_t> masks(static_cast<size_t>(rows) * 4, 0);
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t *row = page + static_cast<size_t>(r) * rowBytes;
    uint64_t *m = masks.data() + static_cast<size_t>(r) * 4;
    // The upper two bits of the value choose the word and the lower six the bit: value 200 sets
    // bit 8 of word 3.
    for (uint32_t i = 0; i < rowBytes; ++i) m[row[i] >> 6] |= uint64_t{1} << (row[i] & 63);
  }
  return masks;
}

// ORs the rows' masks before counting bits, so a value found in several rows counts once. Trying a
// shorter segment therefore needs four words a row instead of all its bytes.
uint32_t distinct_in_rows(const std::vector<uint64_t> &masks, uint64_t firstRow, uint64_t rowCount) {
  uint64_t m[4] = {};
  for (uint64_t r = firstRow; r < firstRow + rowCount; ++r)
    for (int w = 0; w < 4; ++w) m[w] |= masks[r * 4 + w];
  return static_cast<uint32_t>(std::popcount(m[0]) + std::popcount(m[1]) + std::popcount(m[2]) + std::popcount(m[3]));
}

uint32_t distinct_in_counts(const std::array<uint64_t, 256> &counts) {
  uint32_t d = 0;
  for (uint64_t c : counts) d += c != 0;
  return d;
}

// All segments of the page; false when the page cannot be sent.
bool compress_page(const uint8_t *page, uint32_t width, uint32_t height, uint8_t option1, uint8_t option2,
                   uint8_t option3, bool counting, Output &o) {
  const uint32_t rowBytes = width / 8;
  // Only whole bytes of a row are sent, also when the width is not a multiple of 8.
  const uint64_t total = static_cast<uint64_t>(rowBytes) * height;
  // The total must fit 32 bits because the sizes in the interface do; an empty page is refused as
  // well.
  if (page == nullptr || total == 0 || total > 0xFFFFFFFFu) return false;
  // A segment's tree must fit one packet.
  const uint32_t treeLimit = packet_budget();
  std::vector<uint64_t> masks;        // built on the first segment that must be cut
  kp::HfmTree tree;
  uint64_t offset = 0;
  // Each pass sends one segment. It first tries everything that is left and halves that until the
  // tree fits, so a page with few distinct byte values can go out as a single segment.
  while (offset < total) {
    uint64_t chunk = total - offset;
    std::array<uint64_t, 256> counts{};
    bool counted = false;
    for (;;) {
      kvPrintf(counting ? "0-->> 切图，位置 %d，长度 %d ，总长度%d , 剩余长度 %d  \n"
                        : "1-->> 切图，位置 %d，长度 %d ，总长度%d , 剩余长度 %d  \n",
               static_cast<int>(offset), static_cast<int>(chunk), static_cast<int>(total),
               static_cast<int>(total - offset - chunk));
      if (chunk == 0) return false;  // one row alone has too large a tree: nothing to send
      uint32_t distinct;
      // Until a cut is needed, a full histogram gives the distinct values and is kept for building
      // the tree. Once the row masks exist, they serve every later attempt, in the following
      // segments too.
      if (masks.empty()) {
        counts = kp::histogram({page + offset, static_cast<size_t>(chunk)});
        counted = true;
        distinct = distinct_in_counts(counts);
      } else {
        counted = false;
        // Both divisions are exact, because offset and chunk are kept at whole rows.
        distinct = distinct_in_rows(masks, offset / rowBytes, chunk / rowBytes);
      }
      const uint32_t treeBytes = 4 * kp::tree_nodes_for(distinct);
      // The comparison is strict: a tree of exactly the limit is still cut.
      if (treeBytes < treeLimit) {
        kvPrintf("-->> 二叉树合格.%d\n", static_cast<int>(treeBytes));
        break;
      }
      kvPrintf("-->> 二叉树过大.%d > %d\n", static_cast<int>(treeBytes), static_cast<int>(treeLimit));
      if (masks.empty()) masks = row_presence(page, rowBytes, height);
      chunk /= 2;
      // Rounds the half down to whole rows: with 100 bytes a row, 500 becomes 250 and then 200. A
      // single row of 100 becomes 50 and then 0, which ends the loop with a failure.
      chunk -= chunk % rowBytes;
    }
    // The masks tell which values occur but not how often, so a segment accepted through them
    // still needs its histogram before the tree is built.
    if (!counted) counts = kp::histogram({page + offset, static_cast<size_t>(chunk)});
    if (!kp::build_tree(counts, tree)) return false;
    const std::vector<uint8_t> treeBytes = kp::serialise_tree(tree);
    const uint64_t before = o.size;
    // Every segment is a full sequence of start, tree, data and end. The start frame is given the
    // width and height of the page, not those of the segment.
    if (!append_pack(o, getCompressSendImageStartData(width, height, option1, option2, option3))) return false;
    const uint64_t startLength = o.size - before;
    if (!append_pack(o, getSendImageTreeData(treeBytes.data(), treeBytes.size()))) return false;
    const uint64_t treeLength = o.size - before - startLength;
    if (!data_frames(page + offset, rowBytes, static_cast<uint32_t>(chunk / rowBytes), tree, counts, o)) return false;
    const uint64_t dataLength = o.size - before - startLength - treeLength;
    if (!append_pack(o, getSendImageEndData(0, 0))) return false;
    if (!counting) {
      kvPrintf("-->>1.%d\n", static_cast<int>(startLength));
      kvPrintf("-->>2.%d\n", static_cast<int>(treeLength));
      kvPrintf("-->>3.%d\n", static_cast<int>(dataLength));
      kvPrintf("-->>4.%d\n", static_cast<int>(o.size - before - startLength - treeLength - dataLength));
    }
    offset += chunk;
  }
  // The sum of all frames has to fit the 32-bit size that is handed back to the caller.
  return o.size <= 0xFFFFFFFFu;
}

}  // namespace

// Meant to be called twice. With *size at 0 it only counts, stores the needed size and returns an
// empty pack; with that size passed in, it builds the frames. A failure also returns an empty pack
// but leaves *size unchanged, so after a counting call a *size still at 0 means failure.
extern "C" KVSendPack getAllCompressImagePart(const uint8_t *page, uint32_t width, uint32_t height, uint8_t option1,
                                              uint8_t option2, uint8_t option3, uint32_t *size) {
  if (size == nullptr || kvProtocolConfigIsUsable() == 0) return kvGetEmptyProtocolPack();
  try {
    const bool counting = *size == 0;
    std::vector<uint8_t> frames;
    // The caller's value only reserves memory; the length actually built replaces it afterwards.
    if (!counting) frames.reserve(*size);
    Output o{counting ? nullptr : &frames};
    if (!compress_page(page, width, height, option1, option2, option3, counting, o)) return kvGetEmptyProtocolPack();
    *size = static_cast<uint32_t>(o.size);
    if (counting) return kvGetEmptyProtocolPack();
    return kp::to_pack(frames);
  } catch (...) {
    return kvGetEmptyProtocolPack();
  }
}

// Builds the tree for the given bytes and returns its serialised form alone, without the frame
// that getSendImageTreeData puts around it.
extern "C" KVSendPack getTreePack(const uint8_t *rows, uint32_t count) {
  if (rows == nullptr || count == 0) return kvGetEmptyProtocolPack();
  try {
    kp::HfmTree tree;
    if (!kp::build_tree(kp::histogram({rows, count}), tree)) return kvGetEmptyProtocolPack();
    return kp::to_pack(kp::serialise_tree(tree));
  } catch (...) {
    return kvGetEmptyProtocolPack();
  }
}

extern "C" KVSendPack getSendImageTreeData(const uint8_t *tree, uint64_t length) {
  if (tree == nullptr || length == 0 || length > kMaxField) return kvGetEmptyProtocolPack();
  return kvGetProtocolPack(print_header(print_cmd::kImageTree, 1, static_cast<uint32_t>(length)), tree);
}

extern "C" KVSendPack getCompressSendImageStartData(uint32_t width, uint32_t height, uint8_t option1,
                                                    uint8_t option2, uint8_t option3) {
  return getSendImageStartData(width, height, option1, option2, option3);
}

// count is in bytes. With rowBytes 100 and count 250, two rows are coded, while the tree is built
// from all 250 bytes. Unlike compress_page, this does not cut the input when the tree is large,
// and it sends neither the tree nor the start and end frames.
extern "C" KVSendPack getCompressSendImageData(const uint8_t *rows, uint32_t rowBytes, uint32_t count) {
  if (rows == nullptr || rowBytes == 0 || count == 0) return kvGetEmptyProtocolPack();
  try {
    kp::HfmTree tree;
    const auto counts = kp::histogram({rows, count});
    if (!kp::build_tree(counts, tree)) return kvGetEmptyProtocolPack();
    std::vector<uint8_t> frames;
    Output o{&frames};
    if (!data_frames(rows, rowBytes, count / rowBytes, tree, counts, o)) return kvGetEmptyProtocolPack();
    return kp::to_pack(frames);
  } catch (...) {
    return kvGetEmptyProtocolPack();
  }
}
